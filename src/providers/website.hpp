// The website and API check: is an address answering with the expected HTTP status, and how fast?
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/status.hpp"
#include "providers/client.hpp"

namespace tarvelo::providers {
struct CheckDescriptor;
}

namespace tarvelo::http {

// A GET judged by its status line alone and timed to its head; the body is read only when it is short,
// to keep the connection. Healthy on `expect`, or on any 2xx without it. The link is always `url` as
// written.
providers::Status check_website(const providers::HttpClient& client, const std::string& url,
                                std::optional<uint64_t> expect);

// The check as the status fetch knows it: its catalog row and branch.
extern const providers::CheckDescriptor WEBSITE_CHECK;

}  // namespace tarvelo::http

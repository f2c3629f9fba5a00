// The status fetch: one question per item, "what is its state right now?", answered by the branch of
// its kind; plus the helpers every branch shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/status.hpp"

namespace tarvelo::providers {

// The row of item `index` for the status list, from its key and the result of its check.
StatusRow status_row(const config::Config& config, size_t index, std::string key, const Status& status,
                     uint64_t checked_at);

// The first line of a text, without a carriage return before its line feed, trimmed; "" when absent.
std::string first_line(std::optional<std::string_view> text);

}  // namespace tarvelo::providers

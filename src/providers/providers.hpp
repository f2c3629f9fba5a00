// The status fetch: one question per item, "what is its state right now?", answered by the branch of
// its kind's descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/status.hpp"
#include "providers/client.hpp"
#include "providers/descriptor.hpp"
#include "providers/service.hpp"

namespace tarvelo::providers {

// The state of one item: a service kind needs an account ("account missing") of its own kind ("it
// doesn't belong to that account"), its kind's required parameters are checked in order ("{} is
// missing"), an account `host` must pass check_host, a word without a branch is "unknown provider {}".
// All of these come before any token is read.
Result<Status> fetch_status(const HttpClient& client, const config::Service& item,
                            const config::Account* account);

// The rule for an account's `host` wherever a token is sent to it: https, or plain http to this machine
// only (the configuration's rule); otherwise "the host must start with https://". No `host`, no rule.
Result<void> check_host(const Extras& params);

// fetch_status for item `index`, with the first account whose id the item names.
Result<Status> check_item(const HttpClient& client, const config::Config& config, size_t index);

// The row of item `index` for the status list, from its key and the result of its check.
StatusRow status_row(const config::Config& config, size_t index, std::string key, const Status& status,
                     uint64_t checked_at);

}  // namespace tarvelo::providers

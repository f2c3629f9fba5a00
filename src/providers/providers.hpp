// The status fetch: one question per item, "what is its state right now?", answered by the branch of
// its kind; plus the helpers every branch shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/status.hpp"
#include "providers/client.hpp"

namespace tarvelo::providers {

// A kind's code. `account` is null only for the program's own checks. An error text is only for
// configuration problems found before any request; everything met while checking is a Status.
using Branch = Result<Status> (*)(const HttpClient& client, const config::Service& item,
                                  const config::Account* account);

struct Param {
    enum class From : uint8_t { Item, Account };
    std::string_view key;
    From from;
    bool required;
};

struct KindEntry {
    std::string_view kind;
    bool own_check;                 // needs no account
    std::span<const Param> params;  // in reading order
    Branch branch;                  // null while the kind has no code: "unknown provider {}"
};

// Every kind word the status fetch knows, in the order it is matched.
std::span<const KindEntry> kinds();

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

// The first line of a text, without a carriage return before its line feed, trimmed; "" when absent.
std::string first_line(std::optional<std::string_view> text);

}  // namespace tarvelo::providers

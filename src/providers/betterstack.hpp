// Better Stack: an uptime monitor's state, the token's check and the team's monitors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::betterstack {

// Every attribute is marked opt, so a reply lacking any of them still decodes. fetch_status reads
// status, and list_remote reads the name and url.
struct Attributes {
    std::optional<std::string> pronounceable_name;
    std::optional<std::string> url;
    std::optional<std::string> status;
};
TARVELO_RECORD(Attributes, opt(pronounceable_name), opt(url), opt(status))

struct Monitor {
    // id and attributes are marked req, unlike the attributes inside.
    std::string id;
    Attributes attributes;
};
TARVELO_RECORD(Monitor, req(id), req(attributes))

struct Monitors {
    std::vector<Monitor> data;
};
TARVELO_RECORD(Monitors, req(data))

struct One {
    // Wraps a single monitor under data, the shape that fetch_status decodes from the reply for
    // one monitor id.
    Monitor data;
};
TARVELO_RECORD(One, req(data))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& monitor_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::betterstack

// UptimeRobot: a monitor's state, the key's check and the account's monitors, all through one form post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::uptimerobot {

struct Failure {
    std::optional<std::string> message;
};
TARVELO_RECORD(Failure, opt(message))

struct Monitor {
    uint64_t id = 0;
    std::string friendly_name;
    std::optional<std::string> url;
    uint8_t status = 0;
};
TARVELO_RECORD(Monitor, req(id), req(friendly_name), opt(url), req(status))

struct Reply {
    std::string stat;
    std::optional<Failure> error;
    std::optional<std::vector<Monitor>> monitors;  // absent or null: none
};
TARVELO_RECORD(Reply, req(stat), opt(error), opt(monitors))

// One getMonitors call: at most 50 monitors from `offset`, only those of `monitors` when given.
Result<std::vector<Monitor>> get_monitors(const providers::HttpClient& client, const std::string& api_key,
                                          const std::optional<std::string>& monitors, uint64_t offset);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& monitor_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::uptimerobot

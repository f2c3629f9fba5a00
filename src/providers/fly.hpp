// Fly.io: the machines of an app and their health checks, the token's organization, its apps.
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

namespace tarvelo::fly {

// One entry of the apps listing; name is required and machine_count is optional.
struct App {
    std::string name;
    std::optional<uint64_t> machine_count;
};
TARVELO_RECORD(App, req(name), opt(machine_count))

struct Apps {
    // The apps of one organization, as returned by get_apps.
    std::vector<App> apps;
};
TARVELO_RECORD(Apps, req(apps))

struct Check {
    // fetch_status compares this against "critical" and "warning"; any other value counts as
    // passing.
    std::string status;
};
TARVELO_RECORD(Check, req(status))

struct Machine {
    // fetch_status compares this against "started", "failed", "created", "starting" and
    // "replacing".
    std::string state;
    // Read with dflt rather than req, unlike state.
    std::vector<Check> checks;
};
TARVELO_RECORD(Machine, req(state), dflt(checks))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& app,
                               const std::string& account_id);

// Needs an "org" field; its only result on success is one scope for that organization.
Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::fly

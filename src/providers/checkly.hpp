// Checkly: the status of a check, the key's check and the account's checks, all from its check statuses.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::checkly {

struct Status {
    std::string name;
    std::string checkId;
    bool hasFailures = false;
    bool hasErrors = false;
    bool isDegraded = false;
    std::optional<double> sslDaysRemaining;
};
TARVELO_RECORD(Status, req(name), req(checkId), dflt(hasFailures), dflt(hasErrors), dflt(isDegraded),
               opt(sslDaysRemaining))

// The authorised GET of a Checkly path ("/check-statuses"): the base address already ends in its API
// version, so the path is appended as it is.
providers::Request request(const providers::HttpClient& client, const std::string& path,
                           const std::string& account_id, const std::string& api_key);

template <class T>
Result<T> get_json(const providers::HttpClient& client, const std::string& path,
                   const std::string& account_id, const std::string& api_key) {
    return providers::send_json<T>(client, request(client, path, account_id, api_key), "Checkly");
}

providers::Status fetch_status(const providers::HttpClient& client, const std::string& account_id,
                               const std::string& check_id, const std::string& account);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::checkly

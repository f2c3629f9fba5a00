// Stripe: whether a webhook endpoint still gets events, the key's check and the account's endpoints.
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

namespace tarvelo::stripe {

// One webhook endpoint from a reply. id and url are required, while status may be missing, in
// which case fetch_status shows an empty text.
struct Endpoint {
    std::string id;
    std::string url;
    std::optional<std::string> status;
};
TARVELO_RECORD(Endpoint, req(id), req(url), opt(status))

struct Endpoints {
    // The endpoints sit under the reply's "data" key, which is required for the reply to decode.
    std::vector<Endpoint> data;
};
TARVELO_RECORD(Endpoints, req(data))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& endpoint_id,
                               const std::string& account_id);

// verify_account and list_remote both ignore their Extras argument.
Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::stripe

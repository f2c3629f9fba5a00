// Netlify: the newest deploy of a site, the token's user, its sites.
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

namespace tarvelo::netlify {

// The token's user: only `id` is a plain string, while the name and email are optional, so a user
// without them can still be represented.
struct User {
    std::string id;
    std::optional<std::string> full_name;
    std::optional<std::string> email;
};
TARVELO_RECORD(User, req(id), opt(full_name), opt(email))

struct Site {
    // A site as listed: both `id` and `name` are plain strings, neither optional.
    std::string id;
    std::string name;
};
TARVELO_RECORD(Site, req(id), req(name))

struct Deploy {
    std::string id;
    // Kept as whatever text arrives, since it is a string rather than an enum of known states.
    std::string state;
    std::optional<std::string> branch;
    std::optional<std::string> title;
    // Empty when no error is reported; std::optional keeps an absent message apart from an empty
    // one.
    std::optional<std::string> error_message;
    std::optional<std::string> admin_url;
};
TARVELO_RECORD(Deploy, req(id), req(state), opt(branch), opt(title), opt(error_message), opt(admin_url))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& site_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::netlify

// Google Play: the state of one release track of an app, read inside a short-lived edit. The account's
// token is a Google service-account key file; each call trades a signed RS256 assertion for an OAuth
// access token, which a process-wide cache keeps until shortly before it expires.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::googleplay {

// The key file; its other members are ignored.
struct ServiceAccount {
    std::string client_email;
    std::string private_key;
    std::optional<std::string> token_uri;
};
TARVELO_RECORD(ServiceAccount, req(client_email), req(private_key), opt(token_uri))

// The token endpoint's reply.
struct Grant {
    std::string access_token;
    std::optional<uint64_t> expires_in;
};
TARVELO_RECORD(Grant, req(access_token), opt(expires_in))

struct Edit {
    std::string id;
};
TARVELO_RECORD(Edit, req(id))

struct Release {
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> versionCodes;
    std::optional<double> userFraction;
};
TARVELO_RECORD(Release, opt(name), opt(status), opt(versionCodes), opt(userFraction))

struct Track {
    std::vector<Release> releases;
};
TARVELO_RECORD(Track, dflt(releases))

// The Android Publisher API's OAuth scope, asked for in every assertion.
inline constexpr std::string_view PUBLISHER_SCOPE = "https://www.googleapis.com/auth/androidpublisher";
inline constexpr uint64_t ASSERTION_LIFETIME = 3600;
// A grant that names no lifetime.
inline constexpr uint64_t DEFAULT_LIFETIME = 3000;
// A cached token is used only while it has more than this many seconds left.
inline constexpr uint64_t EXPIRY_MARGIN = 60;

struct AccessToken {
    std::string token;
    std::string client_email;
};

// An access token for the key file `key_text`, from the cache while it has more than a minute left,
// else from the key's token endpoint (its https `token_uri`, or the client's `google_token`). The cache
// is keyed by the e-mail, the private key and the endpoint together, so another key naming the same
// e-mail never gets this key's token.
Result<AccessToken> access_token(const providers::HttpClient& client, std::string_view key_text,
                                 const clock::Source& wall_clock = {});

providers::Status fetch_status(const providers::HttpClient& client, const std::string& package,
                               const std::string& track, const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& key, const Extras& fields);

}  // namespace tarvelo::googleplay

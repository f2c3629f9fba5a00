// App Store Connect: the review state of an app's newest store version, the key's apps. Every request
// carries a token signed just before it from the account's .p8 key (ES256); nothing is cached.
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

namespace tarvelo::appstore {

struct AppAttributes {
    std::optional<std::string> name;
    std::optional<std::string> bundleId;
};
TARVELO_RECORD(AppAttributes, opt(name), opt(bundleId))

struct App {
    std::string id;
    AppAttributes attributes;
};
TARVELO_RECORD(App, req(id), req(attributes))

struct Apps {
    std::vector<App> data;
};
TARVELO_RECORD(Apps, req(data))

struct VersionAttributes {
    std::optional<std::string> versionString;
    std::optional<std::string> appVersionState;
    std::optional<std::string> appStoreState;
    std::optional<std::string> createdDate;
};
TARVELO_RECORD(VersionAttributes, opt(versionString), opt(appVersionState), opt(appStoreState),
               opt(createdDate))

struct Version {
    VersionAttributes attributes;
};
TARVELO_RECORD(Version, req(attributes))

struct Versions {
    std::vector<Version> data;
};
TARVELO_RECORD(Versions, req(data))

// The .p8 text rebuilt into one PEM block: the marker texts and every white space character removed
// wherever they stand, the rest cut into 64-byte lines between fresh marker lines.
std::string normalise_key(std::string_view key_text);

// A signed bearer token for the API, valid for ten minutes from `now` (Unix seconds).
Result<std::string> token(const std::string& key_id, const std::string& issuer_id,
                          const std::string& key_text, uint64_t now);
// The same, from the system clock.
Result<std::string> token(const std::string& key_id, const std::string& issuer_id,
                          const std::string& key_text);

Health review_health(std::string_view state);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& key_id,
                               const std::string& issuer_id, const std::string& app_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& key, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& key, const Extras& params);

}  // namespace tarvelo::appstore

#include "providers/appstore.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::appstore {

// Base addresses, listed by the descriptor below.
constexpr providers::Address APPSTORE{"appstore", "https://api.appstoreconnect.apple.com/v1",
                                      providers::Address::Requested};
constexpr providers::Address APPSTORE_WEB{"appstore_web", "https://appstoreconnect.apple.com",
                                          providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "App Store Connect";
constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
constexpr uint64_t kLifetime = 600;

void remove_all(std::string& text, std::string_view marker) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.erase(at, marker.size());
}

// The newest version by createdDate, compared byte by byte; an undated one is older than any dated one,
// and of equal dates the later in the reply wins.
const Version* newest(const std::vector<Version>& versions) {
    const Version* best = nullptr;
    for (const auto& v : versions)
        if (!best || v.attributes.createdDate >= best->attributes.createdDate) best = &v;
    return best;
}

Result<Apps> get_apps(const providers::HttpClient& client, const std::string& key, const Extras& params,
                      const char* limit) {
    auto signed_token = token(providers::param_str(params, "key_id").value_or(""),
                              providers::param_str(params, "issuer_id").value_or(""), key);
    if (!signed_token) return signed_token.failure();
    return providers::get_json<Apps>(client, kName, client.address(APPSTORE) + "/apps", *signed_token,
                                     {{"limit", limit}});
}

}  // namespace

std::string normalise_key(std::string_view key_text) {
    std::string text(key_text);
    remove_all(text, kBegin);
    remove_all(text, kEnd);
    text = text::strip_space(text);

    std::string pem = std::string(kBegin) + '\n';
    for (size_t at = 0; at < text.size(); at += 64) {
        if (at > 0) pem += '\n';
        const std::string_view piece = std::string_view(text).substr(at, 64);
        // A piece that splits a character can't be a line of Base64 anyway.
        if (text::is_utf8(piece)) pem += piece;
    }
    pem += '\n';
    pem += kEnd;
    pem += '\n';
    return pem;
}

Result<std::string> token(const std::string& key_id, const std::string& issuer_id,
                          const std::string& key_text, uint64_t now) {
    auto key = jwt::read_ec_key(normalise_key(key_text));
    if (!key) return fail("that isn't a valid App Store Connect .p8 key");
    Value header = Value::object();
    header["typ"] = "JWT";
    header["alg"] = "ES256";
    header["kid"] = key_id;
    Value claims = Value::object();
    claims["iss"] = issuer_id;
    claims["iat"] = now;
    claims["exp"] = now > UINT64_MAX - kLifetime ? UINT64_MAX : now + kLifetime;
    claims["aud"] = "appstoreconnect-v1";
    auto signed_token = jwt::sign(jwt::Alg::ES256, *key, header, claims);
    if (!signed_token) return fail("couldn't sign the request with that key");
    return signed_token;
}

Result<std::string> token(const std::string& key_id, const std::string& issuer_id,
                          const std::string& key_text) {
    return token(key_id, issuer_id, key_text, clock::unix_secs());
}

Health review_health(std::string_view state) {
    for (const char* ok : {"ACCEPTED", "READY_FOR_SALE", "READY_FOR_DISTRIBUTION"})
        if (state == ok) return Health::Ok;
    for (const char* running : {"IN_REVIEW", "WAITING_FOR_REVIEW", "PENDING_APPLE_RELEASE",
                                "PROCESSING_FOR_APP_STORE", "PROCESSING_FOR_DISTRIBUTION"})
        if (state == running) return Health::Running;
    if (state == "PENDING_DEVELOPER_RELEASE" || state == "WAITING_FOR_EXPORT_COMPLIANCE")
        return Health::Warning;
    for (const char* failing : {"REJECTED", "INVALID_BINARY", "METADATA_REJECTED", "DEVELOPER_REJECTED"})
        if (state == failing) return Health::Failing;
    return Health::Unknown;
}

Status fetch_status(const providers::HttpClient& client, const std::string& key_id,
                    const std::string& issuer_id, const std::string& app_id, const std::string& account_id) {
    const std::string app = providers::path_param(app_id);
    const std::string link = fmt::format("{}/apps/{}/distribution", client.address(APPSTORE_WEB), app);
    auto key = secrets::token(account_id);
    if (!key) return {key.error(), Health::Unknown, link};
    auto signed_token = token(key_id, issuer_id, *key);
    if (!signed_token) return {signed_token.error(), Health::Unknown, link};

    auto versions = providers::get_json<Versions>(
        client, kName, fmt::format("{}/apps/{}/appStoreVersions", client.address(APPSTORE), app),
        *signed_token, {{"limit", "10"}});
    if (!versions) return {versions.error(), Health::Unknown, link};
    const Version* version = newest(versions->data);
    if (!version) return {"no version yet", Health::Unknown, link};

    const VersionAttributes& a = version->attributes;
    const std::string state = a.appVersionState.value_or(a.appStoreState.value_or("UNKNOWN"));
    std::string text = providers::spaced(text::lower(state));
    if (a.versionString) text = fmt::format("{} {}", *a.versionString, text);
    return {std::move(text), review_health(state), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& key, const Extras& fields) {
    auto apps = get_apps(client, key, fields, "1");
    if (!apps) return apps.failure();
    return std::vector<providers::Scope>{
        {providers::param_str(fields, "issuer_id").value_or(""), "App Store Connect"}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& key, const Extras& params) {
    auto apps = get_apps(client, key, params, "200");
    if (!apps) return apps.failure();
    std::vector<providers::RemoteItem> items;
    for (auto& app : apps->data)
        items.push_back({std::move(app.id), app.attributes.name.value_or("App"), std::nullopt,
                         std::move(app.attributes.bundleId)});
    return items;
}

namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"key_id", "Key ID", "Listed next to the key in App Store Connect.", "", "", false},
    {"issuer_id", "Issuer ID", "Shown above the list of keys.", "", "", false},
};

Extras scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["key_id"] = text_of(fields, "key_id");
    e["issuer_id"] = scope;
    return e;
}

SummaryRows summary(const Extras& p) {
    return {{"Key ID", text_of(p, "key_id")}, {"Issuer ID", text_of(p, "issuer_id")}};
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    return fetch_status(client, *param_str(a->extras, "key_id"), *param_str(a->extras, "issuer_id"),
                        *param_str(item.extras, "app_id"), a->id);
}

constexpr std::string_view KEY_FIELDS[] = {"key_id", "issuer_id"};
constexpr Param PARAMS[] = {required_account("key_id"), required_account("issuer_id"),
                            required_item("app_id")};
constexpr Address ADDRESSES[] = {APPSTORE, APPSTORE_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "appstore",
            .name = "App Store Connect",
            .description = "Review status of your apps",
            .token_label = "Private key (.p8)",
            .token_help =
                "In App Store Connect, open Users and Access \u2192 Integrations \u2192 App Store Connect "
                "API, create a key with the App Manager role and download its .p8 file. Paste the file's "
                "contents below (in a terminal: xclip -selection clipboard < AuthKey_XXXX.p8, or "
                "wl-copy < AuthKey_XXXX.p8 on Wayland).",
            .token_note = "The private key stays in your keyring.",
            .multiline_token = true,
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_params = scope,
            .account_summary = summary,
            .noun = "apps",
            .picker_title = "App Store Connect \u00b7 choose apps",
            .remote_item_params = store_id<"app_id">,
            .matches_remote = id_matches<"app_id">,
            .item_subtitle = fixed_subtitle<"App Store review status">,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = KEY_FIELDS,
    .verify = verify_account,
    .list_params = KEY_FIELDS,
    .list = list_remote,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::appstore

/*
 * Reports the state of one release track of a Google Play app. access_token parses a
 * service-account key and reuses a token from a process-wide cache, keyed by that key and its
 * endpoint, while it has more than EXPIRY_MARGIN seconds left. Otherwise it signs an RS256
 * assertion, posts it to the token endpoint and caches the grant. fetch_status opens an edit for
 * the package, reads the track inside it, sends a DELETE for the edit, and describes the track's
 * most telling release. verify_account only proves that a token can be obtained and uses the key's
 * e-mail as the scope.
 */
#include "providers/googleplay.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "providers/service.hpp"

namespace tarvelo::googleplay {

// Base addresses, listed by the descriptor below.
constexpr providers::Address GOOGLEPLAY{
    "googleplay", "https://androidpublisher.googleapis.com/androidpublisher/v3/applications",
    providers::Address::Requested};
// LinkOnly: used as the link of every status row, failures included, and never requested.
constexpr providers::Address GOOGLEPLAY_WEB{"googleplay_web", "https://play.google.com/console",
                                            providers::Address::LinkOnly};
// The token endpoint used when a key file has no token_uri of its own.
constexpr providers::Address GOOGLE_TOKEN{"google_token", "https://oauth2.googleapis.com/token",
                                          providers::Address::Requested};

namespace {

using providers::Status;

constexpr const char* kName = "Google Play";
// Token-endpoint exchanges are reported under this name, and Play API calls under kName.
constexpr const char* kTokenName = "Google";
constexpr const char* kNotAKey = "that isn't a Google service account key (the JSON file)";
constexpr const char* kUnreadable = "the service account key's private key is unreadable";
constexpr const char* kCantSign = "couldn't sign the request";
constexpr const char* kPlainEndpoint = "the service account key's token_uri must start with https://";

// Saturating addition: add(UINT64_MAX - 10, 60) gives UINT64_MAX instead of wrapping to 49, so a
// huge expires_in can't make a fresh token look expired.
uint64_t add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// expiry is an absolute Unix time in seconds, compared against the clock in access_token.
struct Entry {
    std::string token;
    uint64_t expiry = 0;
};

// Lives for the whole process and only grows: one entry per key and endpoint that ever got a token.
// The lock is held for a look-up or an insertion only, never across a request.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
};

// A function-local static: built on first use, with its initialization guarded by the language.
Cache& cache() {
    static Cache c;
    return c;
}

// SHA-256 over the e-mail, the private key and the endpoint, each after its length so that no two
// different triples give the same bytes. Empty when hashing fails: then nothing is cached.
std::string cache_key(const ServiceAccount& key, std::string_view endpoint) {
    // The deleter frees the context on every early return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    const std::string_view parts[] = {key.client_email, key.private_key, endpoint};
    for (std::string_view part : parts) {
        // Each length goes in as 8 bytes, most significant first, so a 300-byte part is prefixed
        // by 00 00 00 00 00 00 01 2C.
        unsigned char size[8];
        for (int i = 0; i < 8; ++i)
            size[i] = static_cast<unsigned char>(static_cast<uint64_t>(part.size()) >> (56 - 8 * i));
        if (EVP_DigestUpdate(ctx.get(), size, sizeof size) != 1 ||
            EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    // The raw binary digest, not hex, serves directly as the map key.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// A copy is returned so the caller can use it after the lock is released.
std::optional<Entry> cached(const std::string& key) {
    if (key.empty()) return std::nullopt;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return std::nullopt;
    return it->second;
}

void remember(const std::string& key, Entry entry) {
    if (key.empty()) return;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // A newer token for the same slot replaces the older one.
    c.entries.insert_or_assign(key, std::move(entry));
}

// Builds and signs the JWT-bearer assertion. The issuer is the key's e-mail and the audience is
// the endpoint it will be posted to. It is issued at now and expires ASSERTION_LIFETIME later,
// saturated by add.
Result<std::string> assertion(const ServiceAccount& key, const std::string& audience, uint64_t now) {
    auto rsa = jwt::read_rsa_key(key.private_key);
    if (!rsa) return fail(kUnreadable);
    Value header = Value::object();
    header["typ"] = "JWT";
    header["alg"] = "RS256";
    Value claims = Value::object();
    claims["iss"] = key.client_email;
    claims["scope"] = PUBLISHER_SCOPE;
    claims["aud"] = audience;
    claims["iat"] = now;
    claims["exp"] = add(now, ASSERTION_LIFETIME);
    auto signed_token = jwt::sign(jwt::Alg::RS256, *rsa, header, claims);
    if (!signed_token) return fail(kCantSign);
    return signed_token;
}

// The track's most telling release: any halted one, else one rolling out, else the live one, else a draft.
const Release* telling(const std::vector<Release>& releases) {
    // The status word decides, not the position: with releases [completed, inProgress] the second
    // is picked. A release with no status or with another word never matches, and an empty list
    // gives null.
    for (const char* word : {"halted", "inProgress", "completed", "draft"})
        for (const Release& r : releases)
            if (r.status == word) return &r;
    return nullptr;
}

Status track_status(const Track& track, const std::string& link) {
    const Release* release = telling(track.releases);
    if (!release) return {"no release on that track", Health::Unknown, link};
    std::string label;
    // The label is the release name, else "build" with the first version code, else empty so that
    // only the state shows.
    if (release->name)
        label = *release->name;
    else if (release->versionCodes && !release->versionCodes->empty())
        label = fmt::format("build {}", release->versionCodes->front());

    std::string state;
    Health health = Health::Unknown;
    if (release->status == "halted") {
        state = "rollout halted";
        health = Health::Failing;
    } else if (release->status == "inProgress") {
        // Example: userFraction 0.125 becomes 12.5, rounded to 13, giving "rolling out (13%)"; a
        // release with no userFraction shows just "rolling out".
        state = "rolling out";
        // std::round takes halves away from zero; the whole number prints without a fraction.
        if (release->userFraction) state += fmt::format(" ({}%)", std::round(*release->userFraction * 100.0));
        health = Health::Running;
    } else if (release->status == "completed") {
        state = "live";
        health = Health::Ok;
    } else {
        // Only "draft" reaches here, since telling returns no other status; health stays Unknown.
        state = "draft, not released";
    }
    return {label.empty() ? state : fmt::format("{} {}", label, state), health, link};
}

}  // namespace

Result<AccessToken> access_token(const providers::HttpClient& client, std::string_view key_text,
                                 const clock::Source& wall_clock) {
    // An injected wall_clock wins when set; otherwise the system's Unix seconds are used.
    auto now = [&] { return wall_clock ? wall_clock() : clock::unix_secs(); };
    auto key = decode::parse<ServiceAccount>(key_text);
    if (!key) return fail(kNotAKey);
    // A key file may name its own endpoint, but a signed assertion never travels in clear text to
    // another machine.
    if (key->token_uri && !config::is_allowed_host(*key->token_uri)) return fail(kPlainEndpoint);
    const std::string endpoint = key->token_uri.value_or(client.address(GOOGLE_TOKEN));

    // An empty slot, from a failed hash, makes both cached and remember do nothing, so every call
    // then goes to the endpoint.
    const std::string slot = cache_key(*key, endpoint);
    const uint64_t issued = now();
    // The margin is strict: with issued at 1000, a cached expiry of 1061 is reused and 1060 is
    // not.
    if (auto entry = cached(slot); entry && entry->expiry > add(issued, EXPIRY_MARGIN))
        return AccessToken{std::move(entry->token), std::move(key->client_email)};

    auto signed_token = assertion(*key, endpoint, issued);
    if (!signed_token) return signed_token.failure();
    auto request = providers::Request::post(endpoint).form(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *signed_token}},
        /*carries_credential=*/true);
    auto grant = providers::send_json<Grant>(client, std::move(request), kTokenName);
    if (!grant) return grant.failure();

    // The expiry uses a fresh clock reading taken after the reply; a grant that names no
    // expires_in counts as DEFAULT_LIFETIME seconds.
    remember(slot, {grant->access_token, add(now(), grant->expires_in.value_or(DEFAULT_LIFETIME))});
    return AccessToken{std::move(grant->access_token), std::move(key->client_email)};
}

Status fetch_status(const providers::HttpClient& client, const std::string& package, const std::string& track,
                    const std::string& account_id) {
    // The console link is computed first so that every return, failures included, carries it.
    const std::string link = client.address(GOOGLEPLAY_WEB);
    auto key = secrets::token(account_id);
    if (!key) return {key.error(), Health::Unknown, link};
    auto access = access_token(client, *key);
    if (!access) return {access.error(), Health::Unknown, link};

    const std::string app = fmt::format("{}/{}", client.address(GOOGLEPLAY), providers::path_param(package));
    // POSTing an empty JSON object to {app}/edits opens an edit, and its id scopes the track read
    // below.
    auto edit = providers::send_json<Edit>(
        client, providers::Request::post(app + "/edits").bearer(access->token).json(Value::object()), kName);
    if (!edit) return {edit.error(), Health::Unknown, link};

    const std::string edit_url = fmt::format("{}/edits/{}", app, providers::path_param(edit->id));
    auto reply = providers::send_json<Track>(
        client,
        providers::Request::get(edit_url + "/tracks/" + providers::path_param(track)).bearer(access->token),
        kName);

    // The edit is given back whatever the track read brought; how that goes changes nothing shown.
    providers::Request done = providers::Request::get(edit_url);
    // Built as a GET with its method rewritten to DELETE, and sent with the same access token.
    done.method = "DELETE";
    done.bearer(access->token);
    (void)providers::send(client, done);

    if (!reply) return {reply.error(), Health::Unknown, link};
    return track_status(*reply, link);
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& key, const Extras&) {
    // Getting an access token is the whole check; the form fields are ignored and the key's e-mail
    // becomes the scope.
    auto access = access_token(client, key);
    if (!access) return access.failure();
    return std::vector<providers::Scope>{
        {access->client_email, fmt::format("Google Play \u00b7 {}", access->client_email)}};
}

namespace {

using namespace providers;

constexpr FieldSpec MANUAL_FIELDS[] = {
    {"package", "Package name", "Google Play can't list your apps, so type it.", "com.example.app", "",
     false},
    {"track", "Track", "production, beta, alpha or internal.", "production", "", true},
};

std::string subtitle(const Extras& p) {
    std::string track = text_of(p, "track");
    // An empty track shows as production, the same default status uses, as in "com.example.app ·
    // production".
    if (track.empty()) track = "production";
    return text_of(p, "package") + " \u00b7 " + track;
}

// Its required parameter was checked before it runs; `account` is never null. A track is sent as typed.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    return fetch_status(client, *param_str(item.extras, "package"),
                        param_str(item.extras, "track").value_or("production"), a->id);
}

// Only package is required, and nothing is read from the account's extras.
constexpr Param PARAMS[] = {required_item("package"), optional_item("track")};
constexpr Address ADDRESSES[] = {GOOGLEPLAY, GOOGLEPLAY_WEB, GOOGLE_TOKEN};

}  // namespace

// No listing: Google Play can't list a service account's apps, so its items are typed by hand.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "googleplay",
            .name = "Google Play",
            .description = "Release status of your apps",
            .token_label = "Service account key (JSON)",
            .token_help =
                "In Google Cloud, create a service account and download its JSON key. In Play Console, "
                "open Users and permissions and invite the service account's email with permission to "
                "view app information. Paste the JSON below.",
            .token_note = "The key stays in your keyring.",
            .multiline_token = true,
            .scope_params = scope_as<"client_email">,
            .account_summary = summary_of<"Service account", "client_email">,
            .noun = "apps",
            .picker_title = "Google Play \u00b7 add an app by package name",
            .manual_fields = MANUAL_FIELDS,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::googleplay

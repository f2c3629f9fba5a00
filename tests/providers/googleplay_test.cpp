// test-session: --keyring --no-watcher --no-notify
#include "providers/googleplay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/config.hpp"
#include "fixture_support.hpp"
#include "key_support.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

constexpr const char* kApp = "/androidpublisher/v3/applications/com.example.tides";
constexpr const char* kEdits = "/androidpublisher/v3/applications/com.example.tides/edits";
constexpr const char* kEdit =
    "/androidpublisher/v3/applications/com.example.tides/edits/07381524418452817463";
constexpr const char* kProduction =
    "/androidpublisher/v3/applications/com.example.tides/edits/07381524418452817463/tracks/production";
constexpr const char* kLink = "https://play.google.com/console";
constexpr const char* kNotAKey = "that isn't a Google service account key (the JSON file)";
constexpr const char* kUnreadable = "the service account key's private key is unreadable";
constexpr const char* kCantSign = "couldn't sign the request";
constexpr const char* kPlain = "the service account key's token_uri must start with https://";
// Fixed start of every token request body: the form-encoded grant_type field, then the field name
// whose value is the signed assertion; assertion_of strips exactly this prefix.
constexpr const char* kFormStart =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
// Start time of the test clock; expected claims use it as iat, so iat is T and exp is T + 3600.
constexpr uint64_t T = 1765800000;

// A service account e-mail no other test (nor another run of the same test) uses: the token cache lives
// as long as the test program.
std::string fresh(std::string_view name) {
    // The counter is static and atomic, so every call in the program gets a new number, even from
    // concurrent threads; for example, the first fresh("status") gives "status-1@…" and the next
    // call with any name gets 2.
    static std::atomic<int> n{0};
    return fmt::format("{}-{}@tide-tables.iam.gserviceaccount.com", name, ++n);
}

// A key file shaped like Google's.
std::string key_file(const std::string& email, const std::string& pem = signing_keys().text("rsa.p8")) {
    // The fixture supplies the other members, such as token_uri; only the e-mail and the PEM are
    // replaced. dump(2) indents, so the text differs in layout from a compact dump of the same
    // value.
    Value key = fixture("googleplay", "key");
    key["client_email"] = email;
    key["private_key"] = pem;
    return key.dump(2);
}

// Parses and dumps again with the same indentation as key_file, so only token_uri differs from the
// input.
std::string with_token_uri(const std::string& key_text, const std::string& token_uri) {
    Value key = Value::parse(key_text);
    key["token_uri"] = token_uri;
    return key.dump(2);
}

// The token endpoint at `path` of `server`: every exchange gets a new token, "tok-1", "tok-2", ..., with
// `lifetime` (JSON members, such as "expires_in":30) in place of the fixture's expires_in.
void serve_tokens(HttpServer& server, const std::string& lifetime = R"("expires_in":3599)",
                  const std::string& path = "/token") {
    // The counter is shared by the handler copies the server keeps, so it outlives this call. Each
    // install starts at 0, which is why serving tokens again on the same server makes the next
    // exchange "tok-1" once more.
    auto issued = std::make_shared<std::atomic<int>>(0);
    server.on("POST", path, [issued, lifetime](const tarvelo::testing::Request&) {
        // The fixture's expires_in is removed before `lifetime` is merged, so an empty `lifetime`
        // gives a reply with no expires_in at all.
        Value reply =
            tarvelo::testing::with_members(without(fixture("googleplay", "token"), "/expires_in"), lifetime);
        reply["access_token"] = fmt::format("tok-{}", ++*issued);
        return Reply::json(reply.dump());
    });
}

// Counts only requests to `path`, so edit, track and delete requests on the same server are not
// counted.
size_t exchanges(const HttpServer& server, const std::string& path = "/token") {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
}

// The signed assertion of a token request.
std::string assertion_of(const tarvelo::testing::Request& r) {
    // rfind with position 0 is a prefix test; any other body yields an empty string, which callers
    // treat as "no assertion".
    if (r.body.rfind(kFormStart, 0) != 0) return {};
    return r.body.substr(std::string_view(kFormStart).size());
}

// The exact claims text the signer must produce, member order included; exp is always iat plus
// 3600. The doubled braces are fmt escapes for literal braces.
std::string claims_at(const std::string& email, const std::string& aud, uint64_t iat) {
    return fmt::format(
        R"({{"iss":"{}","scope":"https://www.googleapis.com/auth/androidpublisher","aud":"{}","iat":{},"exp":{}}})",
        email, aud, iat, iat + 3600);
}

// The releases text goes between brackets, so "" gives an empty array and comma-separated objects
// give several releases in that order.
std::string track_of(const std::string& releases) {
    Value reply = fixture("googleplay", "track");
    reply["releases"] = Value::parse("[" + releases + "]");
    return reply.dump();
}

// Fixture for direct access_token calls: requests land on `server`, and the clock source reads
// `now`, which starts at T and is moved with now.set.
class GooglePlayToken : public ::testing::Test {
protected:
    HttpServer server;
    providers::HttpClient client = client_for(server);
    tarvelo::clock::TestClock now{T};
    tarvelo::clock::Source clock = now.source();
};

class GooglePlay : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh e-mail keeps the program-wide token cache from already holding a token for this
        // key, so the first fetch of each test makes an exchange.
        store_token("googleplay-1", key_file(fresh("status")));
        serve_tokens(server);
        server.on("POST", kEdits, Reply::json(fixture("googleplay", "edit").dump()));
        server.on("GET", kProduction, Reply::json(fixture("googleplay", "track").dump()));
        server.on("DELETE", kEdit, Reply::with_status(204));
    }

    providers::Status fetch(const std::string& track = "production") {
        return googleplay::fetch_status(client, "com.example.tides", track, "googleplay-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Each case says whether the JSON decodes. Missing members decode as nullopt, but a null releases
// member or a member of the wrong type, such as numeric version codes or a numeric status, makes
// the whole decode fail.
TEST(GooglePlayRecords, DecodeAsReplied) {
    const struct {
        std::string json;
        bool track;
    } tracks[] = {
        {R"({})", true},
        {R"({"releases":[]})", true},
        {R"({"releases":[{}]})", true},
        {R"({"releases":[{"userFraction":1}]})", true},
        {R"({"releases":null})", false},
        {R"({"releases":[{"versionCodes":[12]}]})", false},
        {R"({"releases":[{"status":3}]})", false},
    };
    for (const auto& c : tracks) EXPECT_EQ(decode::parse<googleplay::Track>(c.json).ok(), c.track) << c.json;
    auto empty = decode::parse<googleplay::Track>(R"({"releases":[{}]})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->releases[0].name, std::nullopt);
    EXPECT_EQ(empty->releases[0].status, std::nullopt);
    EXPECT_EQ(empty->releases[0].versionCodes, std::nullopt);
    EXPECT_EQ(empty->releases[0].userFraction, std::nullopt);
    // An edit needs its id; an object that has only the expiry member is refused.
    EXPECT_FALSE(decode::parse<googleplay::Edit>(R"({"expiryTimeSeconds":"1765803600"})"));

    // A grant needs a string access_token, even an empty one. expires_in may be null, absent or
    // any unsigned 64-bit integer up to the maximum, but a negative, fractional or string value is
    // refused.
    const struct {
        std::string json;
        bool grant;
    } grants[] = {
        {R"({"access_token":""})", true},
        {R"({"access_token":"t","expires_in":null})", true},
        {R"({"access_token":"t","expires_in":18446744073709551615})", true},
        {R"({"expires_in":3599})", false},
        {R"({"access_token":"t","expires_in":-1})", false},
        {R"({"access_token":"t","expires_in":1.5})", false},
        {R"({"access_token":"t","expires_in":"3599"})", false},
    };
    for (const auto& c : grants) EXPECT_EQ(decode::parse<googleplay::Grant>(c.json).ok(), c.grant) << c.json;
}

// Both the PKCS#8 and the PKCS#1 PEM forms must sign. The signature must verify with the matching
// public key and fail with the other one.
TEST_F(GooglePlayToken, SignsAnAssertionWithEitherKeyForm) {
    serve_tokens(server);
    // The audience claim must be the full URL of the token endpoint the request went to.
    const std::string aud = server.origin() + "/token";
    for (const char* pem : {"rsa.p8", "rsa.pkcs1"}) {
        const std::string email = fresh(pem);
        auto token = googleplay::access_token(client, key_file(email, signing_keys().text(pem)), clock);
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(token->client_email, email);
        const auto r = server.last();
        // Each pass uses a new e-mail, so each pass makes one exchange; the token number therefore
        // equals the count so far: tok-1 on the first pass and tok-2 on the second.
        EXPECT_EQ(token->token, fmt::format("tok-{}", exchanges(server)));
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/token");
        EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.header("accept"), "application/json");
        // The exchange carries no bearer header; the signed assertion in the body is the only
        // credential.
        EXPECT_FALSE(r.has_header("authorization"));
        const std::string jwt = assertion_of(r);
        ASSERT_FALSE(jwt.empty()) << r.body;
        const auto parts = split_token(jwt);
        // Header text is compared exactly, including member order.
        EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"RS256"})");
        EXPECT_EQ(parts.claims, claims_at(email, aud, T));
        EXPECT_TRUE(openssl_verifies(signing_keys().path("rsa.pub"), parts.signing_input, parts.signature));
        EXPECT_FALSE(openssl_verifies(signing_keys().path("rsa2.pub"), parts.signing_input, parts.signature));
    }

    // A clock before 1970 reads 0.
    now.set(0);
    // A new e-mail forces a new assertion, so its claims show iat 0 and exp 3600.
    const std::string early_email = fresh("early");
    auto early = googleplay::access_token(client, key_file(early_email), clock);
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(split_token(assertion_of(server.last())).claims, claims_at(early_email, aud, 0));
}

// The lifetime column is the number of seconds the cache may count on. A null or absent expires_in
// counts as 3000, and lifetimes of 60 or less are never reused. Example: with 3599, last_reuse is
// T+3538, which leaves 61 seconds and reuses the token; T+3539 leaves 60 and makes a new exchange.
TEST_F(GooglePlayToken, KeepsATokenUntilAMinuteBeforeItExpires) {
    const struct {
        std::string members;
        std::optional<uint64_t> lifetime;  // none: never reused
    } cases[] = {
        {R"("expires_in":3599)", 3599},
        {R"("expires_in":null)", 3000},
        {"", 3000},
        {R"("expires_in":61)", 61},
        {R"("expires_in":60)", std::nullopt},
        {R"("expires_in":30)", std::nullopt},
        {R"("expires_in":0)", std::nullopt},
        // The expiry saturates instead of wrapping round into the past.
        {R"("expires_in":18446744073709551615)", UINT64_MAX - T},
    };
    // Each case gets its own server and key, so token numbering and cache entries start from
    // nothing.
    for (const auto& c : cases) {
        HttpServer endpoint;
        auto at = client_for(endpoint);
        serve_tokens(endpoint, c.members);
        const std::string key = key_file(fresh("life"));
        // Returns the error text on failure, so a failed call shows up as a mismatching string
        // rather than a crash.
        auto token_at = [&](uint64_t time) {
            now.set(time);
            auto token = googleplay::access_token(at, key, clock);
            return token ? token->token : token.error();
        };
        EXPECT_EQ(token_at(T), "tok-1") << c.members;
        if (!c.lifetime) {
            // A second call at the same instant makes a new exchange, showing nothing was kept.
            EXPECT_EQ(token_at(T), "tok-2") << c.members;
            continue;
        }
        // Reused while more than 60 seconds are left; at 60 left or fewer, exchanged again.
        const uint64_t last_reuse = T + *c.lifetime - 61;
        EXPECT_EQ(token_at(T), "tok-1") << c.members;
        EXPECT_EQ(token_at(last_reuse), "tok-1") << c.members;
        EXPECT_EQ(exchanges(endpoint), 1u) << c.members;
        // For the saturated case, last_reuse + 1 and T + 10 * lifetime would overflow, so the
        // remaining steps are skipped.
        if (*c.lifetime == UINT64_MAX - T) continue;
        EXPECT_EQ(token_at(last_reuse + 1), "tok-2") << c.members;
        // Repeating the call returns tok-2, so the new token replaced the old entry rather than
        // being used once.
        EXPECT_EQ(token_at(last_reuse + 1), "tok-2") << c.members;
        // Far past any expiry, a third exchange happens.
        EXPECT_EQ(token_at(T + 10 * *c.lifetime), "tok-3") << c.members;
    }
}

// The cache is keyed by e-mail, private key and endpoint together, but not by the layout of the
// key text.
TEST_F(GooglePlayToken, OneEntryPerKeyAndEndpoint) {
    serve_tokens(server);
    HttpServer other;
    // The second server uses a different path, so its exchanges are counted separately with that
    // path.
    serve_tokens(other, R"("expires_in":3599)", "/oauth2/token");
    const std::string email = fresh("shared");
    const std::string first = key_file(email, signing_keys().text("rsa.p8"));
    const std::string second = key_file(email, signing_keys().text("rsa2.p8"));
    // The same key as `first`, except that token_uri points at the second server.
    const std::string elsewhere = with_token_uri(first, other.url("/oauth2/token"));
    auto token = [&](const std::string& key) {
        auto t = googleplay::access_token(client, key, clock);
        return t ? t->token : t.error();
    };

    // The same e-mail with another private key gets a token of its own, signed by its own key.
    EXPECT_EQ(token(first), "tok-1");
    EXPECT_EQ(token(second), "tok-2");
    const auto parts = split_token(assertion_of(server.last()));
    EXPECT_TRUE(openssl_verifies(signing_keys().path("rsa2.pub"), parts.signing_input, parts.signature));
    EXPECT_EQ(token(first), "tok-1");
    EXPECT_EQ(token(second), "tok-2");
    // Four calls made two exchanges, so each key reused only its own token.
    EXPECT_EQ(exchanges(server), 2u);
    // The same key at another endpoint too; that endpoint is also the audience.
    EXPECT_EQ(token(elsewhere), "tok-1");
    EXPECT_EQ(split_token(assertion_of(other.last())).claims,
              claims_at(email, other.url("/oauth2/token"), T));
    EXPECT_EQ(token(elsewhere), "tok-1");
    EXPECT_EQ(exchanges(other, "/oauth2/token"), 1u);
    EXPECT_EQ(exchanges(server), 2u);
    // A key text that differs only in its layout is the same key.
    EXPECT_EQ(token(Value::parse(first).dump()), "tok-1");
    EXPECT_EQ(exchanges(server), 2u);
}

// An http token_uri is followed only to a loopback host. Hosts that merely begin with a loopback
// address, or that carry one in the userinfo part, are refused, as are other schemes, a leading
// space and an empty value. Each refusal happens before any request is sent.
TEST_F(GooglePlayToken, FollowsOnlyASafeTokenUri) {
    serve_tokens(server);
    const struct {
        std::string token_uri;
        std::string result;
    } cases[] = {
        {"http://example.invalid/", kPlain},
        {"http://127.0.0.1.example.invalid/token", kPlain},
        {"http://127.0.0.1@example.invalid/token", kPlain},
        {"http://localhost:80@example.invalid/", kPlain},
        {"ftp://127.0.0.1/token", kPlain},
        {" " + server.url("/token"), kPlain},
        {"", kPlain},
        // Another loopback endpoint is followed; a bad https address is no reply.
        {server.url("/token"), "tok-1"},
        {"https://", "Google unreachable"},
    };
    const std::string uri_email = fresh("uri");
    for (const auto& c : cases) {
        const size_t sent = server.request_count();
        auto token =
            googleplay::access_token(client, with_token_uri(key_file(uri_email), c.token_uri), clock);
        EXPECT_EQ(token ? token->token : token.error(), c.result) << c.token_uri;
        if (c.result == kPlain) {
            EXPECT_EQ(server.request_count(), sent) << c.token_uri;
        }
    }
    // A null token_uri is the default endpoint.
    Value key = Value::parse(key_file(fresh("uri-null")));
    key["token_uri"] = nullptr;
    auto token = googleplay::access_token(client, key.dump(), clock);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(server.last().path, "/token");
}

// kNotAKey covers anything that is not a single JSON object with a string client_email and a
// string private_key, including a non-string token_uri, trailing text and a JSON string that
// contains JSON. kUnreadable covers PEM text that is not one unencrypted RSA private key.
// kCantSign covers public-key PEMs.
TEST_F(GooglePlayToken, RefusesWhatIsNoKey) {
    serve_tokens(server);
    const auto& keys = signing_keys();
    const std::string email = fresh("refused");
    Value no_private_key = Value::parse(key_file(email));
    no_private_key.erase("private_key");
    Value no_email = Value::parse(key_file(email));
    no_email.erase("client_email");
    const struct {
        std::string key;
        const char* text;
    } cases[] = {
        {"42", kNotAKey},
        {R"("{\"client_email\":\"a\"}")", kNotAKey},
        {"", kNotAKey},
        {no_private_key.dump(), kNotAKey},
        {no_email.dump(), kNotAKey},
        {key_file(email) + " {}", kNotAKey},
        {key_file(email) + "x", kNotAKey},
        {R"({"client_email":"a","private_key":7})", kNotAKey},
        {R"({"client_email":"a","private_key":"","token_uri":7})", kNotAKey},
        {key_file(email, keys.text("ec256.p8")), kUnreadable},
        {key_file(email, ""), kUnreadable},
        {key_file(email, "not a key"), kUnreadable},
        {key_file(email, keys.text("rsa.enc.p8")), kUnreadable},
        {key_file(email, keys.text("rsa.enc.pkcs1")), kUnreadable},
        {key_file(email, keys.text("rsa.p8") + keys.text("rsa2.p8")), kUnreadable},
        {key_file(email, keys.text("rsa.pub")), kCantSign},
        {key_file(email, keys.text("rsa.rsapub")), kCantSign},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(googleplay::access_token(client, c.key, clock)), c.text) << c.key;
    // Every refusal above happens before any request.
    EXPECT_EQ(server.request_count(), 0u);
    // White space around the key file is fine.
    EXPECT_EQ(error_of(googleplay::access_token(client, "\n " + key_file(email) + "\n", clock)), "ok");
}

// failure_cases supplies server replies with the error text and cause they must produce; a grant
// without access_token serves as the malformed body.
TEST_F(GooglePlayToken, AFailedExchangeLeavesTheCacheAsItWas) {
    const std::string key = key_file(fresh("failing"));
    for (const auto& c : tarvelo::testing::failure_cases(
             "Google", without(fixture("googleplay", "token"), "/access_token").dump())) {
        // Installing a handler for the same method and path replaces the previous one, so each
        // case sees only its own reply.
        server.on("POST", "/token", c.reply);
        const auto token = googleplay::access_token(client, key, clock);
        EXPECT_EQ(error_of(token), c.text);
        // The cause is checked only when the call actually failed.
        if (!token) {
            EXPECT_EQ(token.failure().cause, c.cause) << c.text;
        }
    }
    // Grants with a bad expires_in fail to decode and read as an unexpected response, like any
    // other malformed body.
    for (const char* members : {R"("expires_in":-1)", R"("expires_in":1.5)", R"("expires_in":"3599")"}) {
        server.on(
            "POST", "/token",
            Reply::json(tarvelo::testing::with_members(fixture("googleplay", "token"), members).dump()));
        EXPECT_EQ(error_of(googleplay::access_token(client, key, clock)), "unexpected Google response");
    }

    // After an expired entry, a failure keeps nothing and the next call asks again.
    serve_tokens(server);
    auto token = [&] {
        auto t = googleplay::access_token(client, key, clock);
        return t ? t->token : t.error();
    };
    EXPECT_EQ(token(), "tok-1");
    // At T+3599, the 3599-second token has 0 seconds left, so the entry is stale and an exchange
    // is attempted.
    now.set(T + 3599);
    server.on("POST", "/token", Reply::with_status(503));
    EXPECT_EQ(token(), "Google API 503");
    serve_tokens(server);
    // The re-installed counter starts again at 1. Getting tok-1 twice shows the 503 stored nothing
    // and the new token was cached.
    EXPECT_EQ(token(), "tok-1");
    EXPECT_EQ(token(), "tok-1");
}

// Eight threads ask for one key at once. Simultaneous cache misses may each make an exchange, so
// anywhere from 1 to 8 exchanges is allowed, but every thread must get one of the issued tokens.
TEST_F(GooglePlayToken, ConcurrentCallsForOneKeyAllGetAToken) {
    serve_tokens(server);
    const std::string key = key_file(fresh("concurrent"));
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (auto& t : tokens)
        threads.emplace_back([&] {
            auto got = googleplay::access_token(client, key, clock);
            t = got ? got->token : got.error();
        });
    for (auto& t : threads) t.join();
    const size_t issued = exchanges(server);
    EXPECT_GE(issued, 1u);
    EXPECT_LE(issued, tokens.size());
    for (const auto& t : tokens) {
        // An error text does not start with "tok-", so any failed thread shows up here.
        EXPECT_EQ(t.rfind("tok-", 0), 0u) << t;
        EXPECT_LE(std::stoul(t.substr(4)), issued) << t;
    }
    // Whichever insertion came last, the cache now answers without another exchange.
    auto again = googleplay::access_token(client, key, clock);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(exchanges(server), issued);
}

// Observed precedence: a halted release wins over an in-progress one, which wins over completed,
// which wins over draft; among several halted releases the first is shown. Statuses are compared
// case-sensitively, and unknown or missing statuses count as no release. Percentages round half
// up: 0.055 gives 6% and 0.125 gives 13%. An in-progress release without a name is labelled by its
// first version code, but a completed one with an empty name gets no label.
TEST_F(GooglePlay, MapsTheTrack) {
    const struct {
        std::string releases;
        std::string text;
        Health health;
    } cases[] = {
        {R"j({"name":"1.2.0 (12)","versionCodes":["12"],"status":"completed"})j", "1.2.0 (12) live",
         Health::Ok},
        {R"j({"name":"1.2.0","status":"completed"},{"versionCodes":["345","344"],"status":"inProgress","userFraction":0.2})j",
         "build 345 rolling out (20%)", Health::Running},
        {R"j({"name":"a","status":"completed"},{"name":"b","status":"inProgress"},{"name":"c","status":"halted"},{"name":"d","status":"halted"})j",
         "c rollout halted", Health::Failing},
        {R"j({"name":"3","status":"inProgress"})j", "3 rolling out", Health::Running},
        {R"j({"status":"inProgress","userFraction":0.1})j", "rolling out (10%)", Health::Running},
        {R"j({"status":"inProgress","userFraction":0.055})j", "rolling out (6%)", Health::Running},
        {R"j({"status":"inProgress","userFraction":0.0})j", "rolling out (0%)", Health::Running},
        {R"j({"status":"inProgress","userFraction":0.125})j", "rolling out (13%)", Health::Running},
        {R"j({"status":"inProgress","userFraction":1})j", "rolling out (100%)", Health::Running},
        {R"j({"name":"4","status":"draft"})j", "4 draft, not released", Health::Unknown},
        {R"j({"name":"5","status":"draft"},{"name":"4","status":"completed"})j", "4 live", Health::Ok},
        {R"j({"name":"","versionCodes":["12"],"status":"completed"})j", "live", Health::Ok},
        {R"j({"versionCodes":[],"status":"completed"})j", "live", Health::Ok},
        {R"j({"name":"6","status":"Completed"},{"name":"7","status":"statusUnspecified"},{"name":"8"})j",
         "no release on that track", Health::Unknown},
        {"", "no release on that track", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", kProduction, Reply::json(track_of(c.releases)));
        // Every result carries the console link, whatever its text and health.
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.releases;
    }
    // A track with no releases member reads like an empty list.
    server.on("GET", kProduction, Reply::json("{}"));
    EXPECT_EQ(fetch(), (providers::Status{"no release on that track", Health::Unknown, kLink}));
}

// A fetch is exactly four requests in order: token exchange, edit open, track read and edit
// delete. The last three each carry the bearer token from the exchange.
TEST_F(GooglePlay, OpensReadsAndDeletesAnEdit) {
    EXPECT_EQ(fetch(), (providers::Status{"1.2.0 (12) live", Health::Ok, kLink}));
    const auto all = server.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].path, "/token");
    const auto& open = all[1];
    EXPECT_EQ(open.method, "POST");
    EXPECT_EQ(open.target, kEdits);
    // The edit open sends an empty JSON object as its body.
    EXPECT_EQ(open.body, "{}");
    EXPECT_EQ(open.header("content-type"), "application/json");
    EXPECT_EQ(open.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(open.header("accept"), "application/json");
    const auto& read = all[2];
    EXPECT_EQ(read.method, "GET");
    EXPECT_EQ(read.target, kProduction);
    EXPECT_EQ(read.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(read.body, "");
    const auto& done = all[3];
    EXPECT_EQ(done.method, "DELETE");
    EXPECT_EQ(done.target, kEdit);
    EXPECT_EQ(done.header("authorization"), "Bearer tok-1");
    // The delete expects no reply body, so it sends no accept header.
    EXPECT_FALSE(done.has_header("accept"));
    EXPECT_EQ(done.body, "");

    // The next fetch reuses the token.
    EXPECT_EQ(fetch().text, "1.2.0 (12) live");
    EXPECT_EQ(exchanges(server), 1u);
    // Seven requests is the four above plus three more; there is no second exchange.
    EXPECT_EQ(server.request_count(), 7u);
}

// Each name is percent-encoded as a single path segment. Edit id "a/b?c d" becomes a%2Fb%3Fc%20d,
// and package "../../x" becomes ..%2F..%2Fx, so dot segments cannot climb to another path.
TEST_F(GooglePlay, TypedNamesStayInTheirSegments) {
    const std::string edits = kEdits;
    const std::string other = "/androidpublisher/v3/applications/..%2F..%2Fx/edits";
    const struct {
        std::string package, track, edit_id;
        std::string opened, read, done;
    } cases[] = {
        {"com.example.tides", "internal", "a/b?c d", edits, edits + "/a%2Fb%3Fc%20d/tracks/internal",
         edits + "/a%2Fb%3Fc%20d"},
        {"../../x", "internal", "1", other, other + "/1/tracks/internal", other + "/1"},
    };
    // The fallback answers every unstubbed path with the track fixture, so reads and deletes at
    // the encoded paths succeed.
    server.fallback(Reply::json(fixture("googleplay", "track").dump()));
    for (const auto& c : cases) {
        // The edit open at each case's path returns that case's edit id, which then appears in the
        // read and delete targets.
        server.on("POST", c.opened, Reply::json(fmt::format(R"({{"id":"{}"}})", c.edit_id)));
        server.clear_requests();
        EXPECT_EQ(googleplay::fetch_status(client, c.package, c.track, "googleplay-1"),
                  (providers::Status{"1.2.0 (12) live", Health::Ok, kLink}));
        auto all = server.requests();
        // The token request is present only if the cache lacked a token; later cases reuse the
        // token of the same key.
        if (!all.empty() && all[0].path == "/token") all.erase(all.begin());
        ASSERT_EQ(all.size(), 3u) << c.track;
        EXPECT_EQ(all[0].target, c.opened);
        EXPECT_EQ(all[1].target, c.read);
        EXPECT_EQ(all[2].method, "DELETE");
        EXPECT_EQ(all[2].target, c.done);
    }

    // The package and the track each stay one segment of the track read.
    server.fallback([](const tarvelo::testing::Request& r) {
        return Reply::json(r.method == "POST" ? R"({"id":"1"})" : fixture("googleplay", "track").dump());
    });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& package) {
            (void)googleplay::fetch_status(client, package, "production", "googleplay-1");
        },
        [](const std::string& package) {
            return "/androidpublisher/v3/applications/" + package + "/edits/1/tracks/production";
        },
        "GET");
    // The track rule needs the standard edit open to return id "1" so the expected read path
    // matches.
    server.on("POST", kEdits, Reply::json(R"({"id":"1"})"));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& track) { (void)fetch(track); },
        [](const std::string& track) { return std::string(kEdits) + "/1/tracks/" + track; }, "GET");
}

// Every failure keeps the console link and Unknown health. The edit body without an id stands in
// as the malformed case.
TEST_F(GooglePlay, FailuresKeepTheLink) {
    const std::string no_id = without(fixture("googleplay", "edit"), "/id").dump();
    expect_failures(server, "POST", kEdits, failure_cases("Google Play", no_id),
                    [&](const std::string& text) {
                        server.clear_requests();
                        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
                        // Nothing follows an edit that didn't open.
                        EXPECT_EQ(server.last().target, kEdits);
                    });
    // Restores the edit open so the next part reaches the track read.
    server.on("POST", kEdits, Reply::json(fixture("googleplay", "edit").dump()));

    // A failing track read still gives the edit back.
    expect_failures(server, "GET", kProduction, failure_cases("Google Play", R"({"releases":null})"),
                    [&](const std::string& text) {
                        server.clear_requests();
                        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
                        EXPECT_EQ(server.last().method, "DELETE");
                        EXPECT_EQ(server.last().target, kEdit);
                    });
    // Restores the track read so the delete outcomes below are tested on a successful fetch.
    server.on("GET", kProduction, Reply::json(fixture("googleplay", "track").dump()));

    // How the delete goes is not reported.
    for (auto reply :
         {Reply::with_status(500), Reply::with_status(404), Reply::with_status(200).close_before_reply()}) {
        server.on("DELETE", kEdit, reply);
        EXPECT_EQ(fetch(), (providers::Status{"1.2.0 (12) live", Health::Ok, kLink}));
    }

    // Key problems are caught before the network: a missing secret passes the secret store's own
    // error through, a bare PEM is no key file, and an EC key is unreadable.
    const size_t sent = server.request_count();
    EXPECT_EQ(googleplay::fetch_status(client, "com.example.tides", "production", "googleplay-without-key"),
              (providers::Status{secrets::token("googleplay-without-key").error(), Health::Unknown, kLink}));
    store_token("googleplay-p8", signing_keys().text("rsa.p8"));
    EXPECT_EQ(googleplay::fetch_status(client, "com.example.tides", "production", "googleplay-p8"),
              (providers::Status{kNotAKey, Health::Unknown, kLink}));
    store_token("googleplay-ec", key_file(fresh("ec"), signing_keys().text("ec256.p8")));
    EXPECT_EQ(googleplay::fetch_status(client, "com.example.tides", "production", "googleplay-ec"),
              (providers::Status{kUnreadable, Health::Unknown, kLink}));
    EXPECT_EQ(server.request_count(), sent);

    // The token endpoint's failures read with its own name.
    store_token("googleplay-refused", key_file(fresh("refused-status")));
    server.on("POST", "/token", Reply::with_status(401));
    EXPECT_EQ(googleplay::fetch_status(client, "com.example.tides", "production", "googleplay-refused"),
              (providers::Status{"Google rejected the credentials", Health::Unknown, kLink}));
    EXPECT_EQ(server.last().path, "/token");
}

// Eight threads fetch with one stored key, and each must get the full success status, whichever
// thread made the exchange.
TEST_F(GooglePlay, ConcurrentFetchesOfOneKeyAllSucceed) {
    store_token("googleplay-busy", key_file(fresh("busy")));
    std::vector<providers::Status> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] {
            r = googleplay::fetch_status(client, "com.example.tides", "production", "googleplay-busy");
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, (providers::Status{"1.2.0 (12) live", Health::Ok, kLink}));
}

// Verifying returns one scope whose id is the e-mail and whose label is "Google Play · " followed
// by the e-mail.
TEST_F(GooglePlay, VerifiesByGettingAToken) {
    const std::string email = fresh("verify");
    const std::string key = key_file(email);
    for (int i = 0; i < 2; ++i) {
        auto scopes = googleplay::verify_account(client, key, empty_extras());
        ASSERT_TRUE(scopes) << scopes.error();
        EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{email, "Google Play \u00b7 " + email}}));
    }
    // The second verify reused the cached token.
    EXPECT_EQ(exchanges(server), 1u);
    EXPECT_EQ(error_of(googleplay::verify_account(client, R"({"client_email":"x"})", empty_extras())),
              kNotAKey);
    // A failed exchange reads as the shared sender gave it, cause and all.
    const std::string refused = key_file(fresh("verify-2"));
    for (const auto& c : tarvelo::testing::failure_cases(
             "Google", without(fixture("googleplay", "token"), "/access_token").dump())) {
        server.on("POST", "/token", c.reply);
        const auto scopes = googleplay::verify_account(client, refused, empty_extras());
        ASSERT_FALSE(scopes) << c.text;
        EXPECT_EQ(scopes.error(), c.text);
        EXPECT_EQ(scopes.failure().cause, c.cause) << c.text;
    }
}

// Dispatch goes by the service's kind "googleplay" and the account.
TEST_F(GooglePlay, TheOperationsReachThisService) {
    const config::Account account{"googleplay-1", "Play", "googleplay", empty_extras()};
    const config::Service item{
        "Tides", "p", "googleplay", "googleplay-1", {{"package", "com.example.tides"}}};
    expect_dispatch(server, client, item, account, providers::Status{"1.2.0 (12) live", Health::Ok, kLink});
    ASSERT_TRUE(providers::fetch_status(client, item, &account));
    // The second-to-last request is the track read, because the edit delete comes last.
    EXPECT_EQ(server.requests()[server.request_count() - 2].target, kProduction);
    // A blank track is the production track; any other is sent as typed.
    const config::Service blank{
        "Tides", "p", "googleplay", "googleplay-1", {{"package", "com.example.tides"}, {"track", "  "}}};
    ASSERT_TRUE(providers::fetch_status(client, blank, &account));
    EXPECT_EQ(server.requests()[server.request_count() - 2].target, kProduction);
    const config::Service beta{
        "Tides", "p", "googleplay", "googleplay-1", {{"package", "com.example.tides"}, {"track", " beta"}}};
    // Only an all-blank track falls back to production; " beta" is not trimmed and is sent encoded
    // as %20beta.
    ASSERT_TRUE(providers::fetch_status(client, beta, &account));
    EXPECT_EQ(server.requests()[server.request_count() - 2].target,
              std::string(kApp) + "/edits/07381524418452817463/tracks/%20beta");

    tarvelo::testing::DefaultClientAt at{server};
    const std::string email = fresh("connect");
    // The kind-level verify also accepts a key text wrapped in newlines.
    auto scopes = providers::verify_account("googleplay", "\n" + key_file(email) + "\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{email, "Google Play \u00b7 " + email}}));
}

// A redirect to another origin must not carry the bearer header on API calls, nor the assertion on
// the token exchange.
TEST_F(GooglePlay, ARedirectElsewhereCarriesNoTokenNorAssertion) {
    expect_credentials_dropped(server, "POST", kEdits, {"authorization"}, [&] { (void)fetch(); });
    expect_credentials_dropped(
        server, "POST", "/token", {},
        [&] { (void)googleplay::access_token(client, key_file(fresh("redirected")), {}); }, true);
}

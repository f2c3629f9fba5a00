// test-session: --keyring --no-watcher --no-notify
#include "providers/appstore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fixture_support.hpp"
#include "key_support.hpp"
#include "providers/jwt.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

constexpr const char* kVersions = "/v1/apps/1480123456/appStoreVersions";
constexpr const char* kLink = "https://appstoreconnect.apple.com/apps/1480123456/distribution";
constexpr const char* kNotAKey = "that isn't a valid App Store Connect .p8 key";
constexpr const char* kCantSign = "couldn't sign the request with that key";

std::string p8() {
    return signing_keys().text("ec256.p8");
}

std::string claims_at(uint64_t iat, const std::string& issuer = "69a6de7e-0000-47e3-e053-5b8c7c11a4d1") {
    return fmt::format(R"({{"iss":"{}","iat":{},"exp":{},"aud":"appstoreconnect-v1"}})", issuer, iat,
                       iat + 600);
}

// The r‖s signature of a token, as DER for the openssl CLI.
std::string der_of(const std::string& rs) {
    auto byte = [](unsigned char c) { return std::string(1, static_cast<char>(c)); };
    auto integer = [&](std::string v) {
        while (v.size() > 1 && v[0] == '\0' && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
        if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
        return byte(0x02) + byte(static_cast<unsigned char>(v.size())) + v;
    };
    const std::string body = integer(rs.substr(0, 32)) + integer(rs.substr(32));
    return byte(0x30) + byte(static_cast<unsigned char>(body.size())) + body;
}

Value version(const std::string& members) {
    Value v = fixture("appstore", "versions")["data"][0];
    v["attributes"] = tarvelo::testing::with_members(Value::object(), members);
    return v;
}

std::string versions_of(std::vector<Value> list) {
    Value reply = fixture("appstore", "versions");
    reply["data"] = Value::array();
    for (auto& v : list) reply["data"].push_back(std::move(v));
    return reply.dump();
}

Extras key_fields() {
    return {{"key_id", "2X9R4HXF34"}, {"issuer_id", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1"}};
}

class AppStore : public ::testing::Test {
protected:
    void SetUp() override { store_token("appstore-1", p8()); }

    providers::Status fetch(const std::string& app = "1480123456") {
        return appstore::fetch_status(client, "2X9R4HXF34", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1", app,
                                      "appstore-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

TEST(AppStoreToken, SignsThePartsExactly) {
    auto token = appstore::token("2X9R4HXF34", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1", p8(), 1765800000);
    ASSERT_TRUE(token) << token.error();
    const auto parts = split_token(*token);
    EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"ES256","kid":"2X9R4HXF34"})");
    EXPECT_EQ(parts.claims, claims_at(1765800000));
    ASSERT_EQ(parts.signature.size(), 64u);
    EXPECT_TRUE(
        openssl_verifies(signing_keys().path("ec256.pub"), parts.signing_input, der_of(parts.signature)));

    // A clock before 1970 reads 0; ids go in unchecked, escaped by the JSON writer.
    auto early = appstore::token("", "a\"b", p8(), 0);
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(split_token(*early).header, R"({"typ":"JWT","alg":"ES256","kid":""})");
    EXPECT_EQ(split_token(*early).claims, R"({"iss":"a\"b","iat":0,"exp":600,"aud":"appstoreconnect-v1"})");
    auto later = appstore::token("k", "i", p8(), 1765800001);
    ASSERT_TRUE(later);
    EXPECT_EQ(split_token(*later).claims, claims_at(1765800001, "i"));
}

TEST(AppStoreToken, RebuildsAMangledKey) {
    const std::string pem = p8();
    const std::string begin = "-----BEGIN PRIVATE KEY-----";
    const std::string end = "-----END PRIVATE KEY-----";
    std::string base64;
    for (char c : pem.substr(begin.size(), pem.find(end) - begin.size()))
        if (c != '\n') base64 += c;
    std::string crlf, indented, spaced;
    for (char c : pem) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        spaced += c == '\n' ? std::string(" \t\n") : std::string(1, c);
    }
    indented = "    " + pem;
    for (size_t at = indented.find('\n'); at + 1 < indented.size(); at = indented.find('\n', at + 1))
        indented.insert(at + 1, "    ");
    const std::string variants[] = {
        pem,
        crlf,
        indented,
        spaced,
        begin + "\n" + base64 + "\n" + end + "\n",  // one long line
        base64,                                     // no markers
        begin + base64 + end,                       // glued markers
        "\u00a0" + base64.substr(0, 10) + "\u2003" + base64.substr(10) + "\u3000",
    };
    for (const auto& text : variants) {
        auto token = appstore::token("k", "i", text, 1765800000);
        ASSERT_TRUE(token) << text << ": " << token.error();
        const auto parts = split_token(*token);
        EXPECT_TRUE(
            openssl_verifies(signing_keys().path("ec256.pub"), parts.signing_input, der_of(parts.signature)));
    }
    // Rebuilt into lines of 64; a line that would split a character is left empty.
    std::string lines;
    for (size_t at = 0; at < base64.size(); at += 64) lines += base64.substr(at, 64) + "\n";
    EXPECT_EQ(appstore::normalise_key(" " + base64 + "\r\n"), begin + "\n" + lines + end + "\n");
    EXPECT_EQ(appstore::normalise_key(base64.substr(0, 63) + "\u00e9" + base64.substr(63, 127)),
              begin + "\n\n\n" + base64.substr(63 + 63, 64) + "\n" + end + "\n");
    EXPECT_EQ(appstore::normalise_key(""), begin + "\n\n" + end + "\n");
}

TEST(AppStoreToken, RefusesOtherKeys) {
    const auto& keys = signing_keys();
    const struct {
        std::string key;
        const char* text;
    } cases[] = {
        {keys.text("ec256.sec1"), kNotAKey},
        {keys.text("rsa.p8"), kNotAKey},
        {keys.text("rsa.pkcs1"), kNotAKey},
        {keys.text("ec256.pub"), kNotAKey},
        {keys.text("ec256.enc.p8"), kNotAKey},
        {"", kNotAKey},
        {" \n\t\u00a0", kNotAKey},
        {"this is not a key", kNotAKey},
        {p8().substr(0, 60) + "\u00e9" + p8().substr(60), kNotAKey},
        // OpenSSL signs with P-384 as readily; ES256 is P-256 only.
        {keys.text("ec384.p8"), kCantSign},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(appstore::token("k", "i", c.key, 1)), c.text) << c.key;
    EXPECT_EQ(error_of(appstore::token("k", "\xff", p8(), 1)), kCantSign);
}

TEST(AppStoreRecords, DecodeAsReplied) {
    const struct {
        std::string json;
        bool apps;
    } apps[] = {
        {R"({"data":[]})", true},
        {R"({"data":[{"id":"1","attributes":{}}]})", true},
        {R"({})", false},
        {R"({"data":[{"attributes":{}}]})", false},
        {R"({"data":[{"id":"1"}]})", false},
        {R"({"data":[{"id":1,"attributes":{}}]})", false},
    };
    for (const auto& c : apps) EXPECT_EQ(decode::parse<appstore::Apps>(c.json).ok(), c.apps) << c.json;
    auto v = decode::parse<appstore::Versions>(
        R"({"data":[{"attributes":{"versionString":null,"appVersionState":null,"appStoreState":null,"createdDate":null}}]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data[0].attributes.versionString, std::nullopt);
    EXPECT_FALSE(decode::parse<appstore::Versions>(R"({"data":[{"id":"x"}]})"));
}

TEST_F(AppStore, MapsTheReviewState) {
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {R"("versionString":"2.1","appVersionState":"READY_FOR_DISTRIBUTION","appStoreState":"READY_FOR_SALE")",
         "2.1 ready for distribution", Health::Ok},
        {R"("versionString":"2.1","appStoreState":"READY_FOR_SALE")", "2.1 ready for sale", Health::Ok},
        {R"("versionString":"3","appVersionState":"ACCEPTED")", "3 accepted", Health::Ok},
        {R"("appVersionState":"IN_REVIEW")", "in review", Health::Running},
        {R"("appStoreState":"WAITING_FOR_REVIEW")", "waiting for review", Health::Running},
        {R"("appStoreState":"PENDING_APPLE_RELEASE")", "pending apple release", Health::Running},
        {R"("appVersionState":"PROCESSING_FOR_DISTRIBUTION")", "processing for distribution",
         Health::Running},
        {R"("appStoreState":"PROCESSING_FOR_APP_STORE")", "processing for app store", Health::Running},
        {R"("appVersionState":"PENDING_DEVELOPER_RELEASE")", "pending developer release", Health::Warning},
        {R"("appStoreState":"WAITING_FOR_EXPORT_COMPLIANCE")", "waiting for export compliance",
         Health::Warning},
        {R"("appVersionState":"REJECTED")", "rejected", Health::Failing},
        {R"("appStoreState":"INVALID_BINARY")", "invalid binary", Health::Failing},
        {R"("appStoreState":"METADATA_REJECTED")", "metadata rejected", Health::Failing},
        {R"("appVersionState":"DEVELOPER_REJECTED")", "developer rejected", Health::Failing},
        {R"("versionString":"1.0","appVersionState":"Rejected")", "1.0 rejected", Health::Unknown},
        {R"("appStoreState":"PREPARE_FOR_SUBMISSION")", "prepare for submission", Health::Unknown},
        {R"("versionString":"1.0")", "1.0 unknown", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", kVersions, Reply::json(versions_of({version(c.members)})));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.members;
    }
    server.on("GET", kVersions, Reply::json(versions_of({})));
    EXPECT_EQ(fetch(), (providers::Status{"no version yet", Health::Unknown, kLink}));
}

TEST_F(AppStore, ReportsTheNewestVersion) {
    auto dated = [](const char* v, const char* date) {
        return version(
            fmt::format(R"("versionString":"{}","appStoreState":"IN_REVIEW","createdDate":"{}")", v, date));
    };
    auto undated = [](const char* v) { return version(fmt::format(R"("versionString":"{}")", v)); };
    const struct {
        std::vector<Value> list;
        std::string text;
    } cases[] = {
        {{dated("1", "2026-01-01"), dated("2", "2026-03-01"), dated("3", "2026-02-01")}, "2 in review"},
        {{dated("1", "2026-01-01"), dated("2", "2026-01-01")}, "2 in review"},
        {{undated("1"), dated("2", "2025-01-01")}, "2 in review"},
        {{dated("1", "2025-01-01"), undated("2")}, "1 in review"},
        {{undated("1"), undated("2")}, "2 unknown"},
        {{dated("1", "2026-01-01T00:00:00Z"), dated("2", "2026-01-01")}, "1 in review"},
    };
    for (const auto& c : cases) {
        server.on("GET", kVersions, Reply::json(versions_of(c.list)));
        EXPECT_EQ(fetch().text, c.text);
    }
}

TEST_F(AppStore, SendsAFreshlySignedToken) {
    server.on("GET", kVersions, Reply::json(fixture("appstore", "versions").dump()));
    const uint64_t before = clock::unix_secs();
    EXPECT_EQ(fetch(), (providers::Status{"2.1 ready for distribution", Health::Ok, kLink}));
    const uint64_t after = clock::unix_secs();
    const auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, std::string(kVersions) + "?limit=10");
    EXPECT_EQ(r.header("accept"), "application/json");
    const std::string auth = r.header("authorization").value_or("");
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;
    const auto parts = split_token(auth.substr(7));
    EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"ES256","kid":"2X9R4HXF34"})");
    const uint64_t iat = Value::parse(parts.claims)["iat"].get<uint64_t>();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    EXPECT_EQ(parts.claims, claims_at(iat));
    EXPECT_TRUE(
        openssl_verifies(signing_keys().path("ec256.pub"), parts.signing_input, der_of(parts.signature)));

    // The app id stays one segment of the path and the link.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& app) { (void)fetch(app); },
        [](const std::string& app) { return "/v1/apps/" + app + "/appStoreVersions"; });
    EXPECT_EQ(fetch("../x?y").link, "https://appstoreconnect.apple.com/apps/..%2Fx%3Fy/distribution");
}

TEST_F(AppStore, FailuresKeepTheLink) {
    expect_failures(server, "GET", kVersions,
                    failure_cases("App Store Connect",
                                  without(fixture("appstore", "versions"), "/data/0/attributes").dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
                    });
    const size_t sent = server.request_count();
    EXPECT_EQ(appstore::fetch_status(client, "k", "i", "1480123456", "appstore-without-key"),
              (providers::Status{secrets::token("appstore-without-key").error(), Health::Unknown, kLink}));
    store_token("appstore-rsa", signing_keys().text("rsa.p8"));
    EXPECT_EQ(appstore::fetch_status(client, "k", "i", "1480123456", "appstore-rsa"),
              (providers::Status{kNotAKey, Health::Unknown, kLink}));
    store_token("appstore-p384", signing_keys().text("ec384.p8"));
    EXPECT_EQ(appstore::fetch_status(client, "k", "i", "1480123456", "appstore-p384"),
              (providers::Status{kCantSign, Health::Unknown, kLink}));
    EXPECT_EQ(server.request_count(), sent);
}

TEST_F(AppStore, VerifiesWithOneSmallRequest) {
    server.on("GET", "/v1/apps", Reply::json(fixture("appstore", "apps").dump()));
    auto scopes = appstore::verify_account(client, p8(), key_fields());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes,
              (std::vector<providers::Scope>{{"69a6de7e-0000-47e3-e053-5b8c7c11a4d1", "App Store Connect"}}));
    EXPECT_EQ(server.last().query, "limit=1");
    EXPECT_EQ(split_token(server.last().header("authorization").value_or("").substr(7)).header,
              R"({"typ":"JWT","alg":"ES256","kid":"2X9R4HXF34"})");

    expect_failures(server, "GET", "/v1/apps",
                    failure_cases("App Store Connect", without(fixture("appstore", "apps"), "/data").dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(appstore::verify_account(client, p8(), key_fields())), text);
                    });
    const size_t sent = server.request_count();
    EXPECT_EQ(error_of(appstore::verify_account(client, "not a key", key_fields())), kNotAKey);
    EXPECT_EQ(server.request_count(), sent);
}

TEST_F(AppStore, ListsUpToTwoHundredApps) {
    auto list = fixture("appstore", "apps");
    list["data"][1]["attributes"] = Value::object();
    server.on("GET", "/v1/apps", Reply::json(list.dump()));
    auto items = appstore::list_remote(client, p8(), key_fields());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"1480123456", "Tide Tables", std::nullopt, "com.example.tides"},
                          {"1599000777", "App", std::nullopt, std::nullopt}}));
    EXPECT_EQ(server.last().query, "limit=200");
    EXPECT_EQ(server.request_count(), 1u);
    server.on("GET", "/v1/apps", Reply::json(without(list, "/data/0/id").dump()));
    EXPECT_EQ(error_of(appstore::list_remote(client, p8(), key_fields())),
              "unexpected App Store Connect response");
}

TEST_F(AppStore, TheOperationsReachThisService) {
    server.on("GET", kVersions, Reply::json(fixture("appstore", "versions").dump()));
    server.on("GET", "/v1/apps", Reply::json(fixture("appstore", "apps").dump()));
    const config::Account account{"appstore-1", "App Store Connect", "appstore", key_fields()};
    const config::Service item{"Tides", "p", "appstore", "appstore-1", {{"app_id", "1480123456"}}};
    expect_dispatch(server, client, item, account, "2.1 ready for distribution");

    tarvelo::testing::DefaultClientAt at{server};
    EXPECT_EQ(error_of(providers::verify_account("appstore", p8(), Extras{{"issuer_id", "i"}})),
              "Fill in key_id first");
    auto scopes = providers::verify_account("appstore", "\n" + p8() + "\n", key_fields());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->at(0).label, "App Store Connect");

    tarvelo::testing::write_services(
        "[[account]]\nid = \"appstore-1\"\nname = \"me\"\nkind = \"appstore\"\n");
    EXPECT_EQ(error_of(providers::list_remote("appstore-1")), "key_id is missing");
    tarvelo::testing::write_services(
        "[[account]]\nid = \"appstore-1\"\nname = \"me\"\nkind = \"appstore\"\nkey_id = \"2X9R4HXF34\"\n"
        "issuer_id = \"69a6de7e-0000-47e3-e053-5b8c7c11a4d1\"\n");
    auto items = providers::list_remote("appstore-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
}

TEST_F(AppStore, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kVersions, {"authorization"}, [&] { (void)fetch(); });
}

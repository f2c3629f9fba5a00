// test-session: --keyring --no-watcher --no-notify
#include "providers/eas.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.hpp"
#include "fixture_support.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Every test registers its replies on this path. The builds fixture's fullName "@acme/storefront"
// is expected to produce the kLink builds page.
constexpr const char* kPath = "/graphql";
constexpr const char* kLink = "https://expo.dev/accounts/acme/projects/storefront/builds";

// A reply as Expo sends it, from tests/fixtures/providers/eas/<name>.json.
Value fixture(const std::string& name) {
    // Loads the named JSON file from the "eas" fixture set.
    return tarvelo::testing::fixture("eas", name);
}

// The fixture with the members at the pointers set to the values (JSON texts).
std::string patched(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& changes) {
    // Changes are applied in order, so a later change at the same pointer wins. Each value is
    // parsed as JSON, so a string needs its own quotes, as in R"("Internal error...")".
    Value v = fixture(name);
    for (const auto& [pointer, value] : changes)
        v = tarvelo::testing::patched(std::move(v), pointer, Value::parse(value));
    return v.dump();
}

// Each test gets a fresh server and a client aimed at it. SetUp stores the token "expo_tok" under
// account "eas-1", which fetch names and the request test expects as "Bearer expo_tok".
class Expo : public ::testing::Test {
protected:
    void SetUp() override { store_token("eas-1", "expo_tok"); }

    providers::Status fetch(const std::string& app_id = "3f0c2a1e") {
        return eas::fetch_status(client, app_id, "eas-1");
    }

    HttpServer server;
    // Members initialise in declaration order, so server exists before client_for reads it;
    // swapping the two declarations would hand it an unconstructed server.
    providers::HttpClient client = client_for(server);
};

// Pointers to the two build arrays in the builds fixture, which the cases replace to drive each
// platform on its own.
constexpr const char* kIos = "/data/app/byId/ios";
constexpr const char* kAndroid = "/data/app/byId/android";

}  // namespace

TEST_F(Expo, FoldsBothPlatformsIntoOneLine) {
    // Each case gives the newest iOS and Android builds and the expected line. A platform with no
    // builds is left out, and the parts are joined with " · ". The status is lower-cased with
    // underscores turned into spaces, and the version follows it. Only the first line of an error
    // message is kept: "Build failed\r\nsee logs" becomes "iOS errored: Build failed". An empty
    // error object leaves a bare ": ", while a null error adds nothing. Status matching is
    // case-sensitive ("finished" gives Unknown), and only the first build of each array counts.
    const struct {
        std::string ios;
        std::string android;
        std::string text;
        Health health;
    } cases[] = {
        {R"([{"status":"FINISHED","appVersion":"2.0.1"}])", R"([{"status":"IN_QUEUE"}])",
         "iOS finished 2.0.1 · Android in queue", Health::Running},
        {"[]", R"([{"status":"FINISHED","appVersion":"3.1"}])", "Android finished 3.1", Health::Ok},
        {R"([{"status":"NEW"}])", "[]", "iOS new", Health::Running},
        {R"([{"status":"IN_PROGRESS"}])", R"([{"status":"FINISHED"}])", "iOS in progress · Android finished",
         Health::Running},
        {R"([{"status":"CANCELED","error":{"message":"stopped"}}])", R"([{"status":"FINISHED"}])",
         "iOS canceled · Android finished", Health::Warning},
        {R"([{"status":"PENDING_CANCEL"}])", "[]", "iOS pending cancel", Health::Warning},
        {R"([{"status":"ERRORED","appVersion":"1.4.0","error":{"message":"Gradle build failed"}}])",
         R"([{"status":"FINISHED"}])", "iOS errored 1.4.0: Gradle build failed · Android finished",
         Health::Failing},
        {R"([{"status":"ERRORED","error":{"message":"Build failed\r\nsee logs"}}])", "[]",
         "iOS errored: Build failed", Health::Failing},
        {R"([{"status":"ERRORED","error":{}}])", "[]", "iOS errored: ", Health::Failing},
        {R"([{"status":"ERRORED","error":null}])", "[]", "iOS errored", Health::Failing},
        {R"([{"status":"ERRORED"}])", R"([{"status":"SOMETHING_NEW"}])",
         "iOS errored · Android something new", Health::Failing},
        {R"([{"status":"SOMETHING_NEW"}])", "[]", "iOS something new", Health::Unknown},
        {R"([{"status":"finished"}])", "[]", "iOS finished", Health::Unknown},
        {R"([{"status":"FINISHED"},{"status":"ERRORED"}])", "[]", "iOS finished", Health::Ok},
    };
    // The streamed inputs name the failing case, since each case reuses the same expectation.
    for (const auto& c : cases) {
        server.on("POST", kPath, Reply::json(patched("builds", {{kIos, c.ios}, {kAndroid, c.android}})));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.ios << " " << c.android;
    }

    // With both arrays empty, the text is "no builds yet", but the link is still built from
    // fullName.
    server.on("POST", kPath, Reply::json(patched("builds", {{kIos, "[]"}, {kAndroid, "[]"}})));
    EXPECT_EQ(fetch(), (providers::Status{"no builds yet", Health::Unknown, kLink}));
}

// "@owner/slug" maps to accounts/owner/projects/slug/builds, and a slash inside the slug is kept.
// Spaces, "?", "#" and ".." are percent-encoded, so they stay inside one segment. A name without a
// leading "@", or without a slash, gives no link while the status text is unaffected.
TEST_F(Expo, LinksToTheBuildsPageOfAnOwnerAndSlug) {
    const struct {
        std::string full_name;
        std::optional<std::string> link;
    } cases[] = {
        {"@acme/storefront", kLink},
        {"@acme/apps/storefront", "https://expo.dev/accounts/acme/projects/apps/storefront/builds"},
        {"@a b/x?y#z", "https://expo.dev/accounts/a%20b/projects/x%3Fy%23z/builds"},
        {"@../..", "https://expo.dev/accounts/%2E%2E/projects/%2E%2E/builds"},
        {"acme/storefront", std::nullopt},
        {"@acme", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Value reply = fixture("builds");
        reply["data"]["app"]["byId"]["fullName"] = c.full_name;
        server.on("POST", kPath, Reply::json(reply.dump()));
        const auto s = fetch();
        EXPECT_EQ(s.link, c.link) << c.full_name;
        EXPECT_EQ(s.text, "iOS finished 2.0.1 · Android in queue");
    }
}

// The app id is passed as a GraphQL variable exactly as given, surrounding spaces included, and
// the query asks for one build per platform.
TEST_F(Expo, AsksForTheAppsLatestBuilds) {
    server.on("POST", kPath, Reply::json(fixture("builds").dump()));
    (void)fetch(" app 1 ");
    const auto r = server.last();
    EXPECT_EQ(
        r.body,
        R"({"query":"query($id: String!) { app { byId(appId: $id) { fullName ios: builds(platform: IOS, )"
        R"(limit: 1, offset: 0) { status appVersion error { message } } android: builds(platform: ANDROID, )"
        R"(limit: 1, offset: 0) { status appVersion error { message } } } } }","variables":{"id":" app 1 "}})");
    EXPECT_EQ(r.header("authorization"), "Bearer expo_tok");
    EXPECT_EQ(r.header("accept"), "application/json");
}

// The shared transport failures come from failure_cases, fed the builds fixture with a null iOS
// status. The own cases add GraphQL errors: the first error's first line is shown after "Expo: ",
// even when data is present. An empty errors array with null data reads "Expo returned no data",
// and a null android, byId or app reads "unexpected Expo response". Every failure is Unknown with
// no link.
TEST_F(Expo, FailuresHaveNoLink) {
    auto cases = failure_cases("Expo", patched("builds", {{"/data/app/byId/ios/0/status", "null"}}));
    const std::vector<FailureCase> own = {
        {Reply::json(fixture("errors").dump()),
         "Expo: Experience with id '3f0c2a1e-9b8d-4c7e-a6f5-1d2e3c4b5a69' does not exist."},
        {Reply::json(patched("errors", {{"/errors/0/message", R"("Internal error\nrequest c0ffee")"}})),
         "Expo: Internal error"},
        {Reply::json(patched("builds", {{"/errors", R"([{"message":"rate"},{"message":"later"}])"}})),
         "Expo: rate"},
        {Reply::json(R"({"data":null,"errors":[]})"), "Expo returned no data"},
        {Reply::json(patched("builds", {{kAndroid, "null"}})), "unexpected Expo response"},
        {Reply::json(patched("builds", {{"/data/app/byId", "null"}})), "unexpected Expo response"},
        {Reply::json(patched("builds", {{"/data/app", "null"}})), "unexpected Expo response"},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    expect_failures(server, "POST", kPath, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
    });

    // The request log is cleared first, so the zero count proves a missing keyring token stops the
    // call before any request.
    server.clear_requests();
    const auto s = eas::fetch_status(client, "3f0c2a1e", "eas-none");
    EXPECT_EQ(s, (providers::Status{"no token \"eas-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

// verify_account is expected to return exactly one scope, with an empty value and the label "Expo
// · <name>". A user is named by username, even an empty one. A robot is named by its first
// account, or by "Expo" when it has none. "size" marks a result with a different scope count.
TEST_F(Expo, VerificationLabelsTheActor) {
    const struct {
        std::string actor;  // the `meActor` member
        std::string result;
    } cases[] = {
        {"", "|Expo · ada"},
        {R"({"__typename":"User","username":"","accounts":[{"name":"team","appsPaginated":{"edges":[]}}]})",
         "|Expo · "},
        {R"({"__typename":"Robot","accounts":[{"name":"acme-team","appsPaginated":{"edges":[]}},)"
         R"({"name":"other","appsPaginated":{"edges":[]}}]})",
         "|Expo · acme-team"},
        {R"({"__typename":"Robot"})", "|Expo · Expo"},
        {R"({"__typename":"Robot","accounts":[]})", "|Expo · Expo"},
        {"null", "Expo rejected the token"},
        {R"({"accounts":null})", "unexpected Expo response"},
        {R"({"username":"ada","accounts":[{"name":"a"}]})", "unexpected Expo response"},
        {R"({"username":"ada","accounts":[{"name":"a","appsPaginated":{}}]})", "unexpected Expo response"},
    };
    for (const auto& c : cases) {
        server.on("POST", kPath,
                  Reply::json(c.actor.empty() ? fixture("me").dump()
                                              : patched("me", {{"/data/meActor", c.actor}})));
        auto scopes = eas::verify_account(client, "expo_tok", empty_extras());
        const std::string got =
            scopes ? (scopes->size() == 1 ? (*scopes)[0].value + "|" + (*scopes)[0].label : "size")
                   : scopes.error();
        EXPECT_EQ(got, c.result) << c.actor;
    }
    // The query covers both actor kinds and asks for up to 100 apps per account.
    EXPECT_EQ(
        server.last().body,
        R"({"query":"{ meActor { __typename ... on UserActor { username accounts { name appsPaginated()"
        R"(first: 100) { edges { node { id name fullName } } } } } ... on Robot { accounts { name )"
        R"(appsPaginated(first: 100) { edges { node { id name fullName } } } } } } }","variables":{}})");

    // A missing meActor reads like a null one, "Expo rejected the token". Unlike the status fetch,
    // the GraphQL error here keeps its whole multi-line message.
    auto failures = failure_cases("Expo", patched("me", {{"/data/meActor", R"({"accounts":null})"}}));
    for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
             {R"({"data":{}})", "Expo rejected the token"},
             {R"({"data":null})", "Expo returned no data"},
             {R"({"data":{"meActor":null},"errors":[{"message":"Unauthorized\nsign in again"}]})",
              "Expo: Unauthorized\nsign in again"},
         })
        failures.push_back({Reply::json(body), text});
    expect_failures(server, "POST", kPath, failures, [&](const std::string& text) {
        EXPECT_EQ(error_of(eas::verify_account(client, "expo_tok", empty_extras())), text);
    });
}

// Items follow account order, then edge order, each holding the node's id, name, no third value,
// and fullName. Emptying the first account's edges leaves the two apps of the second account.
TEST_F(Expo, ListsEveryAppOfEveryAccount) {
    server.on("POST", kPath,
              Reply::json(patched("me", {{"/data/meActor/accounts/0/appsPaginated/edges", "[]"}})));
    auto items = eas::list_remote(client, "expo_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"app-store", "storefront", std::nullopt, "@acme/storefront"},
                          {"app-admin", "admin", std::nullopt, "@acme/admin"}}));

    server.on("POST", kPath, Reply::json(fixture("me").dump()));
    items = eas::list_remote(client, "expo_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0], (providers::RemoteItem{"app-notes", "notes", std::nullopt, "@ada/notes"}));
    EXPECT_EQ((*items)[1].id, "app-store");
    EXPECT_EQ((*items)[2].id, "app-admin");

    // Dropping any one of id, name or fullName from a single node fails the whole listing, not
    // just that item.
    for (const char* field : {"id", "name", "fullName"}) {
        const auto reply = tarvelo::testing::without(
            fixture("me"), fmt::format("/data/meActor/accounts/1/appsPaginated/edges/1/node/{}", field));
        server.on("POST", kPath, Reply::json(reply.dump()));
        EXPECT_EQ(tarvelo::testing::error_of(eas::list_remote(client, "expo_tok", empty_extras())),
                  "unexpected Expo response")
            << field;
    }
    server.on("POST", kPath, Reply::json(patched("me", {{"/data/meActor", "null"}})));
    EXPECT_EQ(tarvelo::testing::error_of(eas::list_remote(client, "expo_tok", empty_extras())),
              "Expo rejected the token");
}

// The handler picks the "me" or "builds" fixture by whether the request body mentions meActor, so
// one server can answer the status fetch and the account calls.
TEST_F(Expo, TheStatusFetchAndTheAccountOperationsReachThisBranch) {
    server.on("POST", kPath, [](const tarvelo::testing::Request& r) {
        return Reply::json(fixture(r.body.find("meActor") != std::string::npos ? "me" : "builds").dump());
    });
    const config::Account account{"eas-1", "Expo · ada", "eas", empty_extras()};
    const config::Service item{"shop", "p", "eas", "eas-1", {{"app_id", "3f0c2a1e"}}};
    expect_dispatch(server, client, item, account,
                    providers::Status{"iOS finished 2.0.1 · Android in queue", Health::Running, kLink});

    tarvelo::testing::DefaultClientAt at{server};
    // Called by kind through the registry with a default client aimed at the server. The token's
    // surrounding tab and space are trimmed before it reaches the bearer header.
    auto scopes = providers::verify_account("eas", "\texpo_tok ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Expo · ada"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer expo_tok");

    // list_remote by account id reads the account from the config file, so the file has to be
    // written before the call. The token comes from the keyring entry made in SetUp.
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"eas-1\"\nname = \"Expo · ada\"\nkind = \"eas\"\n";
    auto items = providers::list_remote("eas-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 3u);
}

// A redirect to another origin must not carry the authorization header along.
TEST_F(Expo, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "POST", kPath, {"authorization"}, [&] { (void)fetch(); });
}

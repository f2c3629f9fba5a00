// test-session: --keyring --no-watcher --no-notify
#include "providers/neon.hpp"
#include "providers/catalog.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The path that fetch() asks for with the default project; the server answers here unless a test
// registers another route.
constexpr const char* kOperations = "/api/v2/projects/shiny-wind-028834/operations";
// Every status carries this console link, whether the fetch succeeded or failed, as the tests
// below check.
constexpr const char* kLink = "https://console.neon.tech/app/projects/shiny-wind-028834";

// Changes only the first operation of the fixture, because the fetch asks for one operation
// (limit=1) and maps that one alone.
Value operation(const std::string& action, const std::string& status) {
    return patched(patched(fixture("neon", "operations"), "/operations/0/action", action),
                   "/operations/0/status", status);
}

// SetUp stores "napi_tok" under account "neon-1" before each test, so fetch() finds a token.
// client is built from server, so server must stay declared first to be constructed before
// client_for reads it.
class Neon : public ::testing::Test {
protected:
    void SetUp() override { store_token("neon-1", "napi_tok"); }

    providers::Status fetch(const std::string& project = "shiny-wind-028834") {
        return neon::fetch_status(client, project, "neon-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The text is the action with underscores turned into spaces, then the status. Health follows the
// status: finished or skipped give Ok, running or scheduling give Running, failed or error give
// Failing, cancelled or cancelling give Warning. Matching is case-sensitive, so
// "Apply_Config"/"Failed" still gives the text "Apply Config Failed" but its health is Unknown; an
// unknown status such as "queued" is also Unknown.
TEST_F(Neon, MapsTheNewestOperation) {
    const struct {
        std::string action;
        std::string status;
        std::string text;
        Health health;
    } cases[] = {
        {"start_compute", "finished", "start compute finished", Health::Ok},
        {"create_branch", "skipped", "create branch skipped", Health::Ok},
        {"suspend_compute", "running", "suspend compute running", Health::Running},
        {"apply_config", "scheduling", "apply config scheduling", Health::Running},
        {"apply_config", "failed", "apply config failed", Health::Failing},
        {"start_compute", "error", "start compute error", Health::Failing},
        {"check_availability", "cancelled", "check availability cancelled", Health::Warning},
        {"check_availability", "cancelling", "check availability cancelling", Health::Warning},
        {"Apply_Config", "Failed", "Apply Config Failed", Health::Unknown},
        {"timeline_archive", "queued", "timeline archive queued", Health::Unknown},
    };
    // Each case registers its own reply before fetching, so every fetch sees only that case's
    // action and status.
    for (const auto& c : cases) {
        server.on("GET", kOperations, Reply::json(operation(c.action, c.status).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // An empty operations array is not an error: it gives "no operations yet" as Ok and keeps the
    // link.
    server.on("GET", kOperations,
              Reply::json(patched(fixture("neon", "operations"), "/operations", Value::array()).dump()));
    EXPECT_EQ(fetch(), (providers::Status{"no operations yet", Health::Ok, kLink}));
}

TEST_F(Neon, AsksForTheNewestOperationOnly) {
    server.fallback(Reply::json(fixture("neon", "operations").dump()));
    (void)fetch();
    // last() is the most recent request the server received, here the single one that fetch made.
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kOperations);
    EXPECT_EQ(r.query, "limit=1");
    EXPECT_EQ(r.header("authorization"), "Bearer napi_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // The link takes the project as the request does, one segment.
    EXPECT_EQ(fetch("../x?y").link, "https://console.neon.tech/app/projects/..%2Fx%3Fy");
}

// For each project from path_cases, the third lambda gives the path the server must see, built
// with the project exactly as given.
TEST_F(Neon, TheProjectStaysOneSegment) {
    server.fallback(Reply::json(fixture("neon", "operations").dump()));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) { (void)fetch(project); },
        [](const std::string& project) { return "/api/v2/projects/" + project + "/operations"; });
}

// Besides the shared failure cases, a first operation without an action, a null status, or a
// missing operations array each give "unexpected Neon response". Every failure keeps the link and
// has Unknown health.
TEST_F(Neon, FailuresKeepTheLink) {
    const auto ops = fixture("neon", "operations");
    auto cases = failure_cases("Neon", without(ops, "/operations/0/action").dump());
    cases.push_back(
        {Reply::json(patched(ops, "/operations/0/status", nullptr).dump()), "unexpected Neon response"});
    cases.push_back({Reply::json(without(ops, "/operations").dump()), "unexpected Neon response"});
    expect_failures(server, "GET", kOperations, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // An account with no stored token reports the keyring's own error text and still keeps the
    // link.
    EXPECT_EQ(neon::fetch_status(client, "shiny-wind-028834", "neon-without-token"),
              (providers::Status{secrets::token("neon-without-token").error(), Health::Unknown, kLink}));
}

// An empty project list still verifies, with one scope whose value is empty and whose label is
// "Neon".
TEST_F(Neon, VerifiesWithOneSmallRequest) {
    server.on("GET", "/api/v2/projects",
              Reply::json(patched(fixture("neon", "projects"), "/projects", Value::array()).dump()));
    auto scopes = neon::verify_account(client, "napi_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Neon"}}));
    EXPECT_EQ(server.last().query, "limit=1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer napi_tok");

    // The success body for the shared failure cases lacks the projects array, so a reply that
    // passes the status check still fails to parse.
    auto cases = failure_cases("Neon", without(fixture("neon", "projects"), "/projects").dump());
    // A personal key is refused with a 400 of the service's own.
    cases.push_back({Reply::json(R"({"code":"","message":"org_id is required"})", 400), "Neon API 400"});
    expect_failures(server, "GET", "/api/v2/projects", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(neon::verify_account(client, "napi_tok", empty_extras())), text);
    });
}

// Each item is id, name, an empty third field and the region; a null region_id becomes nullopt
// instead of failing. One request with limit=100 is the whole listing.
TEST_F(Neon, ListsUpToAHundredProjects) {
    auto list = fixture("neon", "projects");
    list["projects"][1]["region_id"] = nullptr;
    server.on("GET", "/api/v2/projects", Reply::json(list.dump()));
    auto items = neon::list_remote(client, "napi_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"shiny-wind-028834", "app", std::nullopt, "aws-us-east-2"},
                          {"quiet-bird-501122", "analytics", std::nullopt, std::nullopt}}));
    EXPECT_EQ(server.last().query, "limit=100");
    EXPECT_EQ(server.request_count(), 1u);

    // A project without a name fails the whole list, not just that item.
    server.on("GET", "/api/v2/projects", Reply::json(without(list, "/projects/0/name").dump()));
    EXPECT_EQ(error_of(neon::list_remote(client, "napi_tok", empty_extras())), "unexpected Neon response");
}

// Dispatch reaches the Neon fetch through the service's project_id extra. The registry-level
// verify_account and list_remote go through DefaultClientAt, so they hit the same test server.
TEST_F(Neon, TheOperationsReachThisService) {
    server.on("GET", kOperations, Reply::json(fixture("neon", "operations").dump()));
    server.on("GET", "/api/v2/projects", Reply::json(fixture("neon", "projects").dump()));
    const config::Account account{"neon-1", "me", "neon", empty_extras()};
    const config::Service item{"db", "p", "neon", "neon-1", {{"project_id", "shiny-wind-028834"}}};
    expect_dispatch(server, client, item, account, "start compute finished");

    tarvelo::testing::DefaultClientAt at{server};
    auto scopes = providers::verify_account("neon", "napi_typed", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Neon"}}));
    tarvelo::testing::write_services("[[account]]\nid = \"neon-1\"\nname = \"me\"\nkind = \"neon\"\n");
    auto items = providers::list_remote("neon-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    // The listing is authorised with the token stored for "neon-1", not with the "napi_typed"
    // value that was used only for verification.
    EXPECT_EQ(server.last().header("authorization"), "Bearer napi_tok");
}

TEST_F(Neon, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect to another origin.
    expect_credentials_dropped(server, "GET", kOperations, {"authorization"}, [&] { (void)fetch(); });
}

// A personal key is refused on the project list ("org_id is required"), so the help asks for an
// organization key.
TEST(NeonCatalog, AsksForAnOrganizationKey) {
    // ASSERT_NE stops the test before the pointer is dereferenced if the catalog has no "neon"
    // entry.
    const auto* neon = providers::provider_info("neon");
    ASSERT_NE(neon, nullptr);
    EXPECT_EQ(neon->token_help,
              "In Neon, open your organization's Settings → API keys and create an organization API key.");
}

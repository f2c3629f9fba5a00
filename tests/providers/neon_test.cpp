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

constexpr const char* kOperations = "/api/v2/projects/shiny-wind-028834/operations";
constexpr const char* kLink = "https://console.neon.tech/app/projects/shiny-wind-028834";

Value operation(const std::string& action, const std::string& status) {
    return patched(patched(fixture("neon", "operations"), "/operations/0/action", action),
                   "/operations/0/status", status);
}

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
    for (const auto& c : cases) {
        server.on("GET", kOperations, Reply::json(operation(c.action, c.status).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    server.on("GET", kOperations,
              Reply::json(patched(fixture("neon", "operations"), "/operations", Value::array()).dump()));
    EXPECT_EQ(fetch(), (providers::Status{"no operations yet", Health::Ok, kLink}));
}

TEST_F(Neon, AsksForTheNewestOperationOnly) {
    server.fallback(Reply::json(fixture("neon", "operations").dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kOperations);
    EXPECT_EQ(r.query, "limit=1");
    EXPECT_EQ(r.header("authorization"), "Bearer napi_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    const auto s = fetch("../x?y");
    EXPECT_EQ(server.last().target, "/api/v2/projects/..%2Fx%3Fy/operations?limit=1");
    EXPECT_EQ(s.link, "https://console.neon.tech/app/projects/..%2Fx%3Fy");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Neon, FailuresKeepTheLink) {
    const auto ops = fixture("neon", "operations");
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "Neon rejected the credentials"},
        {Reply::with_status(403), "the Neon credentials aren't allowed to read that"},
        {Reply::with_status(404), "Neon doesn't know that, it may have been deleted"},
        {Reply::with_status(429), "Neon is rate limiting tarvelo"},
        {Reply::with_status(500), "Neon API 500"},
        {Reply::json(without(ops, "/operations/0/action").dump()), "unexpected Neon response"},
        {Reply::json(patched(ops, "/operations/0/status", nullptr).dump()), "unexpected Neon response"},
        {Reply::json(without(ops, "/operations").dump()), "unexpected Neon response"},
        {Reply::json("{}").close_before_reply(), "Neon unreachable"},
    };
    for (const auto& c : cases) {
        server.on("GET", kOperations, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, kLink}));
    }
    EXPECT_EQ(neon::fetch_status(client, "shiny-wind-028834", "neon-without-token"),
              (providers::Status{secrets::token("neon-without-token").error(), Health::Unknown, kLink}));
}

TEST_F(Neon, VerifiesWithOneSmallRequest) {
    server.on("GET", "/api/v2/projects",
              Reply::json(patched(fixture("neon", "projects"), "/projects", Value::array()).dump()));
    auto scopes = neon::verify_account(client, "napi_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Neon"}}));
    EXPECT_EQ(server.last().query, "limit=1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer napi_tok");

    server.on("GET", "/api/v2/projects",
              Reply::json(without(fixture("neon", "projects"), "/projects").dump()));
    EXPECT_EQ(error_of(neon::verify_account(client, "napi_tok", empty_extras())), "unexpected Neon response");
    server.on("GET", "/api/v2/projects", Reply::json(R"({"code":"","message":"org_id is required"})", 400));
    EXPECT_EQ(error_of(neon::verify_account(client, "napi_tok", empty_extras())), "Neon API 400");
}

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

    server.on("GET", "/api/v2/projects", Reply::json(without(list, "/projects/0/name").dump()));
    EXPECT_EQ(error_of(neon::list_remote(client, "napi_tok", empty_extras())), "unexpected Neon response");
}

TEST_F(Neon, TheOperationsReachThisService) {
    server.on("GET", kOperations, Reply::json(fixture("neon", "operations").dump()));
    server.on("GET", "/api/v2/projects", Reply::json(fixture("neon", "projects").dump()));
    const config::Account account{"neon-1", "me", "neon", empty_extras()};
    const config::Service item{"db", "p", "neon", "neon-1", {{"project_id", "shiny-wind-028834"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "start compute finished");
    const config::Service no_id{"db", "p", "neon", "neon-1", {{"project_id", ""}}};
    EXPECT_EQ(error_of(providers::fetch_status(client, no_id, &account)), "project_id is missing");

    tarvelo::testing::DefaultClientAt at{server};
    auto scopes = providers::verify_account("neon", "napi_typed", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Neon"}}));
    tarvelo::testing::write_services("[[account]]\nid = \"neon-1\"\nname = \"me\"\nkind = \"neon\"\n");
    auto items = providers::list_remote("neon-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer napi_tok");
}

// A personal key is refused on the project list ("org_id is required"), so the help asks for an
// organization key.
TEST(NeonCatalog, AsksForAnOrganizationKey) {
    const auto* neon = providers::provider_info("neon");
    ASSERT_NE(neon, nullptr);
    EXPECT_EQ(neon->token_help,
              "In Neon, open your organization's Settings → API keys and create an organization API key.");
}

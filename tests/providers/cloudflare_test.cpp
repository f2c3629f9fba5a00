// test-session: --keyring --no-watcher --no-notify
#include "providers/cloudflare.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

constexpr const char* kDeployments = "/client/v4/accounts/acc1/pages/projects/site/deployments";
constexpr const char* kProjects = "/client/v4/accounts/acc1/pages/projects";
constexpr const char* kLink = "https://dash.cloudflare.com/acc1/pages/view/site";

Value deployments() {
    return fixture("cloudflare", "deployments");
}

// A page of `n` projects, shaped like the fixture's.
std::string projects(size_t n) {
    Value page = fixture("cloudflare", "projects");
    const Value model = page["result"][0];
    page["result"] = Value::array();
    for (size_t i = 0; i < n; ++i)
        page["result"].push_back(patched(model, "/name", fmt::format("site-{}", i)));
    return page.dump();
}

size_t page_number(const tarvelo::testing::Request& r) {
    return std::stoul(r.query.substr(r.query.rfind('=') + 1));
}

class Cloudflare : public ::testing::Test {
protected:
    void SetUp() override { store_token("cloudflare-1", "cf_tok"); }

    providers::Status fetch(const std::string& account = "acc1", const std::string& project = "site") {
        return cloudflare::fetch_status(client, account, project, "cloudflare-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

TEST_F(Cloudflare, MapsTheLatestStageOfTheNewestDeployment) {
    const std::string stage = "/result/0/latest_stage";
    const std::string meta = "/result/0/deployment_trigger/metadata";
    const struct {
        Value reply;
        std::string text;
        Health health;
    } cases[] = {
        {deployments(), "success · production · main · Fix header", Health::Ok},
        {patched(deployments(), stage + "/status", "active"), "active · production · main · Fix header",
         Health::Running},
        {patched(deployments(), stage + "/status", "idle"), "idle · production · main · Fix header",
         Health::Running},
        {patched(deployments(), stage + "/status", "failure"), "failure · production · main · Fix header",
         Health::Failing},
        {patched(deployments(), stage + "/status", "canceled"), "canceled · production · main · Fix header",
         Health::Warning},
        {patched(deployments(), stage + "/status", "skipped"), "skipped · production · main · Fix header",
         Health::Unknown},
        {patched(deployments(), stage + "/status", "Success"), "Success · production · main · Fix header",
         Health::Unknown},
        {patched(deployments(), stage + "/status", ""), "production · main · Fix header", Health::Unknown},
        {patched(patched(patched(deployments(), stage, nullptr), "/result/0/environment", "preview"),
                 meta + "/branch", "feature-x"),
         "preview · feature-x · Fix header", Health::Unknown},
        {patched(deployments(), meta + "/commit_message", " \r\n\nbody"), "success · production · main",
         Health::Ok},
        {patched(deployments(), meta + "/commit_message", "  Tidy  \r\nbody"),
         "success · production · main · Tidy", Health::Ok},
        {without(without(deployments(), meta + "/branch"), meta + "/commit_message"), "success · production",
         Health::Ok},
        {patched(deployments(), "/result/0/deployment_trigger", Value::object()), "success · production",
         Health::Ok},
        {without(without(deployments(), "/result/0/deployment_trigger"), "/result/0/environment"), "success",
         Health::Ok},
        {patched(deployments(), "/result/0", Value::object()), "", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeployments, Reply::json(c.reply.dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    server.on("GET", kDeployments, Reply::json(patched(deployments(), "/result", Value::array()).dump()));
    EXPECT_EQ(fetch(), (providers::Status{"no deployments yet", Health::Unknown, kLink}));
}

TEST_F(Cloudflare, AsksForOneDeployment) {
    server.fallback(Reply::json(deployments().dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kDeployments);
    EXPECT_EQ(r.query, "per_page=1");
    EXPECT_EQ(r.header("authorization"), "Bearer cf_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // Both parameters stay one segment each, in the request and in the link.
    const auto s = fetch("../x?y", "../x?y");
    EXPECT_EQ(server.last().target,
              "/client/v4/accounts/..%2Fx%3Fy/pages/projects/..%2Fx%3Fy/deployments?per_page=1");
    EXPECT_EQ(s.link, "https://dash.cloudflare.com/..%2Fx%3Fy/pages/view/..%2Fx%3Fy");
    (void)cloudflare::list_remote(client, "cf_tok", {{"account_id", ".."}});
    EXPECT_EQ(server.last().path, "/client/v4/accounts/%2E%2E/pages/projects");
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Cloudflare, FailuresKeepTheLink) {
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "Cloudflare rejected the credentials"},
        {Reply::with_status(403), "the Cloudflare credentials aren't allowed to read that"},
        {Reply::with_status(404), "Cloudflare doesn't know that, it may have been deleted"},
        {Reply::with_status(429), "Cloudflare is rate limiting tarvelo"},
        {Reply::with_status(500), "Cloudflare API 500"},
        {Reply::json(patched(deployments(), "/result/0/latest_stage", Value::object()).dump()),
         "unexpected Cloudflare response"},
        {Reply::json(patched(deployments(), "/result/0/environment", 7).dump()),
         "unexpected Cloudflare response"},
        {Reply::json(patched(deployments(), "/result", nullptr).dump()), "unexpected Cloudflare response"},
        {Reply::json(patched(deployments(), "/result", Value::object()).dump()),
         "unexpected Cloudflare response"},
        {Reply::json(without(deployments(), "/result").dump()), "unexpected Cloudflare response"},
        {Reply::json("[]").close_before_reply(), "Cloudflare unreachable"},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeployments, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, kLink}));
    }
    EXPECT_EQ(
        cloudflare::fetch_status(client, "acc1", "site", "cloudflare-without-token"),
        (providers::Status{secrets::token("cloudflare-without-token").error(), Health::Unknown, kLink}));
}

TEST_F(Cloudflare, VerifiesWithEveryAccount) {
    server.on("GET", "/client/v4/accounts", Reply::json(fixture("cloudflare", "accounts").dump()));
    auto scopes = cloudflare::verify_account(client, "cf_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes,
              (std::vector<providers::Scope>{{"023e105f4ecef8ad9ca31a8372d0c353", "Acme Corp"},
                                             {"9a7806061c88ada191ed06f989cc3dac", "Side projects"}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_EQ(server.last().header("authorization"), "Bearer cf_tok");

    const auto accounts = fixture("cloudflare", "accounts");
    const struct {
        Value reply;
        std::string result;
    } cases[] = {
        {patched(accounts, "/result", Value::array()), "This token can't see any account"},
        {without(accounts, "/result/1/name"), "unexpected Cloudflare response"},
        {patched(accounts, "/result", nullptr), "unexpected Cloudflare response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/client/v4/accounts", Reply::json(c.reply.dump()));
        EXPECT_EQ(error_of(cloudflare::verify_account(client, "cf_tok", empty_extras())), c.result);
    }
}

// The service serves at most ten projects a page, so that is the page size asked for and counted.
TEST_F(Cloudflare, ListsProjectsTenAPage) {
    const Extras params = {{"account_id", "acc1"}};
    const struct {
        size_t (*page_size)(size_t page);
        size_t requests;
        std::string result;
    } cases[] = {
        {[](size_t p) -> size_t { return p == 1 ? 10 : 0; }, 2, "10"},
        {[](size_t) -> size_t { return 3; }, 1, "3"},
        {[](size_t p) -> size_t { return p < 4 ? 10 : 7; }, 4, "37"},
        {[](size_t) -> size_t { return 10; }, 10, "100"},
        {[](size_t p) -> size_t { return p == 2 ? 9999 : 10; }, 2, "Cloudflare API 502"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        server.on("GET", kProjects, [&](const tarvelo::testing::Request& r) {
            const size_t n = c.page_size(page_number(r));
            return n == 9999 ? Reply::with_status(502) : Reply::json(projects(n));
        });
        auto items = cloudflare::list_remote(client, "cf_tok", params);
        EXPECT_EQ(items ? std::to_string(items->size()) : items.error(), c.result);
        ASSERT_EQ(server.request_count(), c.requests);
        for (size_t i = 0; i < c.requests; ++i)
            EXPECT_EQ(server.requests()[i].query, fmt::format("per_page=10&page={}", i + 1));
    }

    server.on("GET", kProjects, Reply::json(fixture("cloudflare", "projects").dump()));
    auto items = cloudflare::list_remote(client, "cf_tok", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"site", "site", std::nullopt, "Pages"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer cf_tok");
}

TEST_F(Cloudflare, TheOperationsReachThisService) {
    server.on("GET", kDeployments, Reply::json(deployments().dump()));
    server.on("GET", "/client/v4/accounts", Reply::json(fixture("cloudflare", "accounts").dump()));
    server.on("GET", kProjects, Reply::json(fixture("cloudflare", "projects").dump()));
    const config::Account account{"cloudflare-1", "me", "cloudflare", {{"account_id", "acc1"}}};
    const config::Service item{"site", "p", "cloudflare", "cloudflare-1", {{"project", "site"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "success · production · main · Fix header");
    const config::Account no_id{"cloudflare-1", "me", "cloudflare", empty_extras()};
    EXPECT_EQ(error_of(providers::fetch_status(client, item, &no_id)), "account_id is missing");

    tarvelo::testing::DefaultClientAt at{server};
    auto scopes = providers::verify_account("cloudflare", " cf_typed ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer cf_typed");

    tarvelo::testing::write_services(
        "[[account]]\nid = \"cloudflare-1\"\nname = \"me\"\nkind = \"cloudflare\"\naccount_id = \"acc1\"\n\n"
        "[[account]]\nid = \"cloudflare-2\"\nname = \"me\"\nkind = \"cloudflare\"\n");
    store_token("cloudflare-2", "cf_other");
    auto items = providers::list_remote("cloudflare-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"site", "site", std::nullopt, "Pages"}}));
    EXPECT_EQ(error_of(providers::list_remote("cloudflare-2")), "account_id is missing");
}

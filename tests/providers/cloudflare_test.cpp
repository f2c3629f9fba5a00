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

// The defaults of fetch, account acc1 and project site, produce this deployments path and this
// dashboard link, which every status carries, failures included.
constexpr const char* kDeployments = "/client/v4/accounts/acc1/pages/projects/site/deployments";
constexpr const char* kProjects = "/client/v4/accounts/acc1/pages/projects";
constexpr const char* kLink = "https://dash.cloudflare.com/acc1/pages/view/site";

// Each call returns a fresh copy of the fixture, so every case can patch its own.
Value deployments() {
    return fixture("cloudflare", "deployments");
}

// A page of `n` projects shaped like the fixture's, numbered from `first`.
Reply projects(size_t first, size_t n) {
    // Keeps the fixture's first project as a model and fills the result with n renamed copies;
    // projects(10, 3) gives site-10, site-11 and site-12.
    Value page = fixture("cloudflare", "projects");
    const Value model = page["result"][0];
    page["result"] = Value::array();
    for (size_t i = 0; i < n; ++i)
        page["result"].push_back(patched(model, "/name", fmt::format("site-{}", first + i)));
    return json_reply(page);
}

class Cloudflare : public ::testing::Test {
protected:
    // The token stored under cloudflare-1 is the one fetch names, and the request sends it as
    // Bearer cf_tok.
    void SetUp() override { store_token("cloudflare-1", "cf_tok"); }

    providers::Status fetch(const std::string& account = "acc1", const std::string& project = "site") {
        return cloudflare::fetch_status(client, account, project, "cloudflare-1");
    }

    // server is declared before client, so it is already constructed when client_for(server)
    // initializes client.
    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Status text joins the newest deployment's stage status, environment, branch and first
// commit-message line with " · ", dropping empty parts. success maps to Ok, active and idle to
// Running, failure to Failing and canceled to Warning, while anything else, including "Success" in
// a different case, gives Unknown.
TEST_F(Cloudflare, MapsTheLatestStageOfTheNewestDeployment) {
    const std::string stage = "/result/0/latest_stage";
    const std::string meta = "/result/0/deployment_trigger/metadata";
    // A null latest stage drops the status and gives Unknown, a commit message whose first line is
    // blank is dropped, and "  Tidy  " is trimmed to "Tidy".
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
    // The route is registered with each case's reply before its fetch.
    for (const auto& c : cases) {
        server.on("GET", kDeployments, Reply::json(c.reply.dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // An empty result list is not a failure but its own text, still Unknown.
    server.on("GET", kDeployments, Reply::json(patched(deployments(), "/result", Value::array()).dump()));
    EXPECT_EQ(fetch(), (providers::Status{"no deployments yet", Health::Unknown, kLink}));
}

// Only the newest deployment is needed, so the request asks for per_page=1 with the bearer token
// and a JSON accept header.
TEST_F(Cloudflare, AsksForOneDeployment) {
    server.fallback(Reply::json(deployments().dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kDeployments);
    EXPECT_EQ(r.query, "per_page=1");
    EXPECT_EQ(r.header("authorization"), "Bearer cf_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // Both parameters stay one segment each in the link, as in the request.
    EXPECT_EQ(fetch("../x?y", "../x?y").link, "https://dash.cloudflare.com/..%2Fx%3Fy/pages/view/..%2Fx%3Fy");
}

// For each encoded path case the account or project must appear as one encoded segment in the
// deployments path, and the account id extra likewise in the projects listing path.
TEST_F(Cloudflare, TheAccountAndProjectStayOneSegment) {
    server.fallback(Reply::json(deployments().dump()));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& account) { (void)fetch(account, "site"); },
        [](const std::string& account) {
            return "/client/v4/accounts/" + account + "/pages/projects/site/deployments";
        });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) { (void)fetch("acc1", project); },
        [](const std::string& project) {
            return "/client/v4/accounts/acc1/pages/projects/" + project + "/deployments";
        });
    // list_remote reads a projects reply, so the fallback switches to that fixture before its path
    // checks.
    server.fallback(Reply::json(fixture("cloudflare", "projects").dump()));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& account) {
            (void)cloudflare::list_remote(client, "cf_tok", {{"account_id", account}});
        },
        [](const std::string& account) { return "/client/v4/accounts/" + account + "/pages/projects"; });
}

// Bodies of the wrong shape, such as a numeric environment or a null, object or missing result,
// join the standard failure cases, and every failure yields Unknown with the link kept.
TEST_F(Cloudflare, FailuresKeepTheLink) {
    auto cases =
        failure_cases("Cloudflare", patched(deployments(), "/result/0/latest_stage", Value::object()).dump());
    for (const Value& body :
         {patched(deployments(), "/result/0/environment", 7), patched(deployments(), "/result", nullptr),
          patched(deployments(), "/result", Value::object()), without(deployments(), "/result")})
        cases.push_back({Reply::json(body.dump()), "unexpected Cloudflare response"});
    expect_failures(server, "GET", kDeployments, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // With no token stored under the id, the status text is exactly the error secrets::token gives
    // for it, and the link is still kept.
    EXPECT_EQ(
        cloudflare::fetch_status(client, "acc1", "site", "cloudflare-without-token"),
        (providers::Status{secrets::token("cloudflare-without-token").error(), Health::Unknown, kLink}));
}

// Each account in the reply becomes a scope of id and name, and the request sends no query.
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
    // An empty account list is reported as its own error rather than as an empty success.
    server.on("GET", "/client/v4/accounts", Reply::json(patched(accounts, "/result", Value::array()).dump()));
    EXPECT_EQ(error_of(cloudflare::verify_account(client, "cf_tok", empty_extras())),
              "This token can't see any account");
    // The failure cases here also include an accounts reply whose second account lacks a name, and
    // a null result counts as unexpected.
    auto cases = failure_cases("Cloudflare", without(accounts, "/result/1/name").dump());
    cases.push_back(
        {Reply::json(patched(accounts, "/result", nullptr).dump()), "unexpected Cloudflare response"});
    expect_failures(server, "GET", "/client/v4/accounts", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(cloudflare::verify_account(client, "cf_tok", empty_extras())), text);
    });
}

// The service serves at most ten projects a page, so that is the page size asked for and counted.
TEST_F(Cloudflare, ListsProjectsTenAPage) {
    const Extras params = {{"account_id", "acc1"}};
    // expect_paging drives list_remote over pages built by projects, ten to a page, and checks the
    // failure text of a 500 reply.
    expect_paging<providers::RemoteItems>(
        server, {.path = kProjects, .page_size = 10, .page = projects, .failure_text = "Cloudflare API 500"},
        [&] { return cloudflare::list_remote(client, "cf_tok", params); });
    // Pages are asked for one per request, numbered from 1, each with per_page=10.
    const auto sent = server.requests();
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].query, fmt::format("per_page=10&page={}", i + 1));

    server.on("GET", kProjects, Reply::json(fixture("cloudflare", "projects").dump()));
    auto items = cloudflare::list_remote(client, "cf_tok", params);
    ASSERT_TRUE(items) << items.error();
    // The one fixture project becomes an item named site with no third field and the label Pages.
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"site", "site", std::nullopt, "Pages"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer cf_tok");
}

TEST_F(Cloudflare, TheOperationsReachThisService) {
    server.on("GET", kDeployments, Reply::json(deployments().dump()));
    server.on("GET", "/client/v4/accounts", Reply::json(fixture("cloudflare", "accounts").dump()));
    server.on("GET", kProjects, Reply::json(fixture("cloudflare", "projects").dump()));
    // The account carries account_id as an extra and the service carries project, which together
    // give the same deployments path as the fixture tests.
    const config::Account account{"cloudflare-1", "me", "cloudflare", {{"account_id", "acc1"}}};
    const config::Service item{"site", "p", "cloudflare", "cloudflare-1", {{"project", "site"}}};
    expect_dispatch(server, client, item, account, "success · production · main · Fix header");

    // The default client is pointed at the test server for the calls that build their own client.
    tarvelo::testing::DefaultClientAt at{server};
    // A typed token is trimmed of surrounding spaces before it is sent.
    auto scopes = providers::verify_account("cloudflare", " cf_typed ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer cf_typed");

    // Only the first account in the written config has an account_id.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"cloudflare-1\"\nname = \"me\"\nkind = \"cloudflare\"\naccount_id = \"acc1\"\n\n"
        "[[account]]\nid = \"cloudflare-2\"\nname = \"me\"\nkind = \"cloudflare\"\n");
    // The second account gets a token so that its listing fails on the missing account_id rather
    // than on the token.
    store_token("cloudflare-2", "cf_other");
    auto items = providers::list_remote("cloudflare-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"site", "site", std::nullopt, "Pages"}}));
    EXPECT_EQ(error_of(providers::list_remote("cloudflare-2")), "account_id is missing");
}

// When a reply redirects to another host, the authorization header must not be sent on.
TEST_F(Cloudflare, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kDeployments, {"authorization"}, [&] { (void)fetch(); });
}

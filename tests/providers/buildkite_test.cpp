// test-session: --keyring --no-watcher --no-notify
#include "providers/buildkite.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Builds path for organization "acme" and pipeline "web", the pair fetch() uses.
constexpr const char* kBuilds = "/v2/organizations/acme/pipelines/web/builds";
// Pipelines path for organization "acme", read page by page by the listing.
constexpr const char* kPipelines = "/v2/organizations/acme/pipelines";

// The fixture's build list with `changes` (JSON members) replacing or adding keys of its build.
Reply builds(const std::string& changes) {
    return json_reply(first_changed("buildkite", "builds", changes));
}

// `n` pipelines shaped like the fixture's, numbered from `first`.
Reply pipelines(size_t first, size_t n) {
    return json_reply(numbered("buildkite", "pipelines", n, [first](size_t i) {
        return fmt::format(R"("id":"p{0}","slug":"pipe-{0}","name":"Pipe {0}")", first + i);
    }));
}

class Buildkite : public ::testing::Test {
protected:
    // Stores "bk_tok" under "buildkite-1", the account every fetch() uses.
    void SetUp() override { store_token("buildkite-1", "bk_tok"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt) {
        return buildkite::fetch_status(client, "acme", "web", branch, "buildkite-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

TEST_F(Buildkite, MapsTheNewestBuild) {
    const struct {
        std::string changes;
        std::string text;
        Health health;
    } cases[] = {
        {"", "#1024 passed · Merge pull request 77", Health::Ok},
        {R"("state":"running")", "#1024 running · Merge pull request 77", Health::Running},
        {R"("state":"scheduled")", "#1024 scheduled · Merge pull request 77", Health::Running},
        {R"("state":"creating")", "#1024 creating · Merge pull request 77", Health::Running},
        {R"("state":"blocked")", "#1024 blocked · Merge pull request 77", Health::Warning},
        {R"("state":"canceled")", "#1024 canceled · Merge pull request 77", Health::Warning},
        {R"("state":"canceling")", "#1024 canceling · Merge pull request 77", Health::Warning},
        {R"("state":"failed")", "#1024 failed · Merge pull request 77", Health::Failing},
        {R"("state":"not_run")", "#1024 not_run · Merge pull request 77", Health::Unknown},
        {R"("state":"")", "#1024  · Merge pull request 77", Health::Unknown},
        {R"("number":7,"message":null)", "#7 passed · ", Health::Ok},
        {R"("message":"  spaced\r\nbody")", "#1024 passed ·   spaced", Health::Ok},
    };
    for (const auto& c : cases) {
        server.on("GET", kBuilds, builds(c.changes));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        // The link is the build's web_url.
        EXPECT_EQ(s.link, "https://buildkite.com/acme/web/builds/1024");
    }
    // A null web_url, or one with a javascript: scheme, gives no link.
    server.on("GET", kBuilds, builds(R"("web_url":null)"));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", kBuilds, builds(R"x("web_url":"javascript:alert(1)")x"));
    EXPECT_EQ(fetch().link, std::nullopt);
    // An empty build list gives "no builds yet" and no link.
    server.on("GET", kBuilds, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no builds yet", Health::Unknown, std::nullopt}));
}

TEST_F(Buildkite, SendsABearerGetWithoutAccept) {
    server.on("GET", kBuilds, builds(""));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.query, "per_page=1");
    EXPECT_EQ(r.header("authorization"), "Bearer bk_tok");
    // Unlike the other services here, no accept header is sent.
    EXPECT_FALSE(r.has_header("accept"));
    (void)fetch("main");
    // A branch is sent as a query parameter after per_page.
    EXPECT_EQ(server.last().query, "per_page=1&branch=main");
}

TEST_F(Buildkite, FailureTexts) {
    // Codes without a text of their own read "Buildkite API <code>".
    EXPECT_EQ(buildkite::error_text(429), "Buildkite API 429");
    EXPECT_EQ(buildkite::error_text(500), "Buildkite API 500");
    // Texts shared by fetching and verifying; 429 keeps the generic form.
    const std::map<int, std::string> own = {
        {401, "Buildkite rejected the token"},
        {403, "The token needs the read_organizations, read_pipelines and read_builds scopes"},
        {429, "Buildkite API 429"},
    };
    // Only the 404 text differs, naming the slugs that a fetch depends on.
    auto fetch_words = own;
    fetch_words[404] = "Buildkite 404: check the organization and pipeline slugs, and the token's access";
    expect_failures(
        server, "GET", kBuilds,
        failure_cases("Buildkite", without(fixture("buildkite", "builds"), "/0/number").dump(), fetch_words),
        [&](const std::string& text) {
            EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
        });
    auto verify_words = own;
    verify_words[404] = "Buildkite 404: check the organization slug and that the token can read it";
    expect_failures(
        server, "GET", "/v2/organizations", failure_cases("Buildkite", R"([{"slug":"acme"}])", verify_words),
        [&](const std::string& text) {
            EXPECT_EQ(error_of(buildkite::verify_account(client, "bk_tok", empty_extras())), text);
        });
    // Trailing text after the JSON makes the reply unexpected.
    server.on("GET", kBuilds, Reply::json("[] x"));
    EXPECT_EQ(fetch().text, "unexpected Buildkite response");
}

TEST_F(Buildkite, SlugsStayOneSegment) {
    // An empty build list for any path, so each hostile slug produces a request to compare.
    server.fallback(Reply::json("[]"));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& org) {
            (void)buildkite::fetch_status(client, org, "web", std::nullopt, "buildkite-1");
        },
        [](const std::string& org) { return "/v2/organizations/" + org + "/pipelines/web/builds"; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& pipeline) {
            (void)buildkite::fetch_status(client, "acme", pipeline, std::nullopt, "buildkite-1");
        },
        [](const std::string& pipeline) {
            return "/v2/organizations/acme/pipelines/" + pipeline + "/builds";
        });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& org) {
            (void)buildkite::list_remote(client, "bk_tok", {{"org", org}});
        },
        [](const std::string& org) { return "/v2/organizations/" + org + "/pipelines"; });
}

// Verification asks for the organizations with no query and returns one scope per organization,
// slug and name.
TEST_F(Buildkite, VerifiesWithEveryOrganization) {
    server.on("GET", "/v2/organizations", json_reply(fixture("buildkite", "organizations")));
    auto scopes = buildkite::verify_account(client, "bk_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acme", "Acme"}, {"b", "Bee"}, {"c", "Sea"}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_FALSE(server.last().has_header("accept"));

    // A token that sees no organization is refused with its own text.
    server.on("GET", "/v2/organizations", Reply::json("[]"));
    EXPECT_EQ(error_of(buildkite::verify_account(client, "bk_tok", empty_extras())),
              "This token can't see any organization");
    // An organization without a name makes the whole reply unexpected.
    server.on("GET", "/v2/organizations",
              json_reply(without(fixture("buildkite", "organizations"), "/0/name")));
    EXPECT_EQ(error_of(buildkite::verify_account(client, "bk_tok", empty_extras())),
              "unexpected Buildkite response");
}

TEST_F(Buildkite, ListsPipelinesPageByPage) {
    const Extras params = {{"org", "acme"}};
    // expect_paging serves pages built by pipelines(first, n) and checks that every page is read;
    // the first request asks for page 1 with 100 per page.
    expect_paging<providers::RemoteItems>(
        server, {.path = kPipelines, .page = pipelines, .failure_text = "Buildkite API 500"},
        [&] { return buildkite::list_remote(client, "bk_tok", params); });
    auto first = server.requests().front();
    EXPECT_EQ(first.query, "per_page=100&page=1");
    EXPECT_FALSE(first.has_header("accept"));

    server.on("GET", kPipelines, pipelines(0, 2));
    auto items = buildkite::list_remote(client, "bk_tok", params);
    ASSERT_TRUE(items);
    // A pipeline's id is its slug and its name is its name.
    EXPECT_EQ((*items)[1], (providers::RemoteItem{"pipe-1", "Pipe 1", std::nullopt, std::nullopt}));
}

TEST_F(Buildkite, TheStatusFetchReachesThisBranch) {
    server.on("GET", kBuilds, builds(""));
    // The organization comes from the account's extras and the pipeline from the service's params.
    const config::Account account{"buildkite-1", "me", "buildkite", {{"org", "acme"}}};
    const config::Service item{"web", "p", "buildkite", "buildkite-1", {{"pipeline", "web"}}};
    expect_dispatch(server, client, item, account, "#1024 passed · Merge pull request 77");
}

TEST_F(Buildkite, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect from the builds endpoint to another
    // host.
    expect_credentials_dropped(server, "GET", kBuilds, {"authorization"}, [&] { (void)fetch(); });
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/buildkite.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

constexpr const char* kBuilds = "/v2/organizations/acme/pipelines/web/builds";

// A build as Buildkite sends it, with keys we don't read; `changes` (JSON members) replace or add keys.
std::string builds(const std::string& changes) {
    auto b = Value::parse(R"({"id":"0190","number":1024,"state":"passed","blocked":false,
        "message":"Merge pull request 77\n\nfrom acme/feature","commit":"abc","branch":"main",
        "web_url":"https://buildkite.com/acme/web/builds/1024","creator":{"name":"a"}})");
    if (!changes.empty()) b.update(Value::parse("{" + changes + "}"));
    return "[" + b.dump() + "]";
}

class Buildkite : public ::testing::Test {
protected:
    void SetUp() override { tarvelo::testing::store_token("buildkite-1", "bk_tok"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt) {
        return buildkite::fetch_status(client, "acme", "web", branch, "buildkite-1");
    }

    HttpServer server;
    providers::HttpClient client = tarvelo::testing::client_for(server);
};

std::string page_of(size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i)
        body += fmt::format(R"({}{{"id":"p{}","slug":"pipe-{}","name":"Pipe {}","repository":"git@x"}})",
                            body.empty() ? "" : ",", i, i, i);
    return "[" + body + "]";
}

size_t page_number(const tarvelo::testing::Request& r) {
    return std::stoul(r.query.substr(r.query.rfind('=') + 1));
}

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
        server.on("GET", kBuilds, Reply::json(builds(c.changes)));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://buildkite.com/acme/web/builds/1024");
    }
    server.on("GET", kBuilds, Reply::json(builds(R"("web_url":null)")));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", kBuilds, Reply::json(builds(R"x("web_url":"javascript:alert(1)")x")));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", kBuilds, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no builds yet", Health::Unknown, std::nullopt}));
}

TEST_F(Buildkite, SendsABearerGetWithoutAccept) {
    server.on("GET", kBuilds, Reply::json(builds("")));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.query, "per_page=1");
    EXPECT_EQ(r.header("authorization"), "Bearer bk_tok");
    EXPECT_FALSE(r.has_header("accept"));
    (void)fetch("main");
    EXPECT_EQ(server.last().query, "per_page=1&branch=main");
}

TEST_F(Buildkite, FailureTexts) {
    EXPECT_EQ(buildkite::error_text(429), "Buildkite API 429");
    EXPECT_EQ(buildkite::error_text(500), "Buildkite API 500");
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "Buildkite rejected the token"},
        {Reply::with_status(403),
         "The token needs the read_organizations, read_pipelines and read_builds scopes"},
        {Reply::with_status(404),
         "Buildkite 404: check the organization and pipeline slugs, and the token's access"},
        {Reply::with_status(429), "Buildkite API 429"},
        {Reply::json(R"([{"state":"passed"}])"), "unexpected Buildkite response"},
        {Reply::json("[] x"), "unexpected Buildkite response"},
        {Reply::with_status(200).close_before_reply(), "Buildkite unreachable"},
    };
    for (const auto& c : cases) {
        server.on("GET", kBuilds, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, std::nullopt}));
    }
}

TEST_F(Buildkite, SlugsStayOneSegment) {
    server.fallback(Reply::json("[]"));
    (void)buildkite::fetch_status(client, "ac/me", "..", std::nullopt, "buildkite-1");
    EXPECT_EQ(server.last().path, "/v2/organizations/ac%2Fme/pipelines/%2E%2E/builds");
    (void)buildkite::list_remote(client, "bk_tok", {{"org", "a?b#c"}});
    EXPECT_EQ(server.last().path, "/v2/organizations/a%3Fb%23c/pipelines");
}

TEST_F(Buildkite, VerifiesWithEveryOrganization) {
    server.on("GET", "/v2/organizations",
              Reply::json(R"([{"id":"1","slug":"acme","name":"Acme","url":"x"},{"slug":"b","name":"Bee"},
                             {"slug":"c","name":"Sea"}])"));
    auto scopes = buildkite::verify_account(client, "bk_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acme", "Acme"}, {"b", "Bee"}, {"c", "Sea"}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_FALSE(server.last().has_header("accept"));

    server.on("GET", "/v2/organizations", Reply::json("[]"));
    EXPECT_EQ(tarvelo::testing::error_of(buildkite::verify_account(client, "bk_tok", empty_extras())),
              "This token can't see any organization");
    server.on("GET", "/v2/organizations", Reply::json(R"([{"slug":"acme"}])"));
    EXPECT_EQ(tarvelo::testing::error_of(buildkite::verify_account(client, "bk_tok", empty_extras())),
              "unexpected Buildkite response");
    server.on("GET", "/v2/organizations", Reply::with_status(404));
    EXPECT_EQ(tarvelo::testing::error_of(buildkite::verify_account(client, "bk_tok", empty_extras())),
              "Buildkite 404: check the organization slug and that the token can read it");
}

TEST_F(Buildkite, ListsPipelinesPageByPage) {
    const Extras params = {{"org", "acme"}};
    const std::string path = "/v2/organizations/acme/pipelines";
    const struct {
        size_t (*page_size)(size_t page);
        size_t requests;
        std::string result;
    } cases[] = {
        {[](size_t p) -> size_t { return p == 1 ? 100 : 0; }, 2, "100"},
        {[](size_t) -> size_t { return 99; }, 1, "99"},
        {[](size_t) -> size_t { return 100; }, 10, "1000"},
        {[](size_t p) -> size_t { return p == 3 ? 9999 : 100; }, 3, "Buildkite API 500"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        server.on("GET", path, [&](const tarvelo::testing::Request& r) {
            const size_t n = c.page_size(page_number(r));
            return n == 9999 ? Reply::with_status(500) : Reply::json(page_of(n));
        });
        auto items = buildkite::list_remote(client, "bk_tok", params);
        EXPECT_EQ(items ? std::to_string(items->size()) : items.error(), c.result);
        EXPECT_EQ(server.request_count(), c.requests);
    }
    auto first = server.requests().front();
    EXPECT_EQ(first.query, "per_page=100&page=1");
    EXPECT_FALSE(first.has_header("accept"));

    server.on("GET", path, Reply::json(page_of(2)));
    auto items = buildkite::list_remote(client, "bk_tok", params);
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[1], (providers::RemoteItem{"pipe-1", "Pipe 1", std::nullopt, std::nullopt}));
}

TEST_F(Buildkite, TheStatusFetchReachesThisBranch) {
    server.on("GET", kBuilds, Reply::json(builds("")));
    const config::Account account{"buildkite-1", "me", "buildkite", {{"org", "acme"}}};
    const config::Service item{"web", "p", "buildkite", "buildkite-1", {{"pipeline", "web"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "#1024 passed · Merge pull request 77");
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/gitlab.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

// A pipeline as GitLab sends it, with keys we don't read; `changes` (JSON members) replace or add keys.
std::string pipelines(const std::string& changes) {
    auto p = Value::parse(R"({"id":4812,"iid":120,"project_id":42,"sha":"abc","ref":"main","status":"running",
        "source":"push","created_at":"2026-01-01T00:00:00Z","web_url":"https://gitlab.com/acme/web/-/pipelines/4812"})");
    if (!changes.empty()) p.update(Value::parse("{" + changes + "}"));
    return "[" + p.dump() + "]";
}

class GitLab : public ::testing::Test {
protected:
    void SetUp() override { tarvelo::testing::store_token("gitlab-1", "glpat"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt, std::string project = "42") {
        return gitlab::fetch_status(client, server.url("/"), project, branch, "gitlab-1");
    }

    HttpServer server;
    providers::HttpClient client = tarvelo::testing::client_for(server);
};

}  // namespace

TEST_F(GitLab, ApiBaseDropsTrailingSlashesOnly) {
    EXPECT_EQ(gitlab::api_base("https://gitlab.com"), "https://gitlab.com/api/v4");
    EXPECT_EQ(gitlab::api_base("https://gitlab.com///"), "https://gitlab.com/api/v4");
    EXPECT_EQ(gitlab::api_base("https://example.com/git/"), "https://example.com/git/api/v4");
    EXPECT_EQ(gitlab::api_base(" https://x "), " https://x /api/v4");
}

TEST_F(GitLab, MapsTheNewestPipeline) {
    const struct {
        std::string changes;
        std::string text;
        Health health;
    } cases[] = {
        {"", "#4812 running · main", Health::Running},
        {R"("id":77,"status":"waiting_for_resource","ref":null)", "#77 waiting for resource",
         Health::Running},
        {R"("id":12,"status":"skipped")", "#12 skipped · main", Health::Unknown},
        {R"("status":"success")", "#4812 success · main", Health::Ok},
        {R"("status":"created")", "#4812 created · main", Health::Running},
        {R"("status":"pending")", "#4812 pending · main", Health::Running},
        {R"("status":"preparing")", "#4812 preparing · main", Health::Running},
        {R"("status":"scheduled")", "#4812 scheduled · main", Health::Running},
        {R"("status":"manual")", "#4812 manual · main", Health::Warning},
        {R"("status":"canceled")", "#4812 canceled · main", Health::Warning},
        {R"("status":"canceling")", "#4812 canceling · main", Health::Warning},
        {R"("status":"failed")", "#4812 failed · main", Health::Failing},
        {R"("status":"Failed")", "#4812 Failed · main", Health::Unknown},
    };
    const std::string path = "/api/v4/projects/42/pipelines";
    for (const auto& c : cases) {
        server.on("GET", path, Reply::json(pipelines(c.changes)));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://gitlab.com/acme/web/-/pipelines/4812");
    }
    server.on("GET", path, Reply::json(pipelines(R"("web_url":null)")));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", path, Reply::json(pipelines(R"("web_url":"file:///etc/passwd")")));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", path, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no pipelines yet", Health::Unknown, std::nullopt}));
}

TEST_F(GitLab, SendsTheSharedAuthorisedGet) {
    server.fallback(Reply::json("[]"));
    (void)gitlab::fetch_status(client, server.url("//"), "42", std::nullopt, "gitlab-1");
    auto r = server.last();
    EXPECT_EQ(r.path, "/api/v4/projects/42/pipelines");
    EXPECT_EQ(r.query, "per_page=1&order_by=id&sort=desc");
    EXPECT_EQ(r.header("authorization"), "Bearer glpat");
    EXPECT_EQ(r.header("accept"), "application/json");
    (void)fetch("release");
    EXPECT_EQ(server.last().query, "per_page=1&order_by=id&sort=desc&ref=release");

    // An encoded path stays as written; a raw one can't open further levels.
    const struct {
        std::string id;
        std::string path;
    } ids[] = {
        {"group%2Fproject", "/api/v4/projects/group%2Fproject/pipelines"},
        {"group/project", "/api/v4/projects/group%2Fproject/pipelines"},
        {"..", "/api/v4/projects/%2E%2E/pipelines"},
        {"42?x#y", "/api/v4/projects/42%3Fx%23y/pipelines"},
    };
    for (const auto& c : ids) {
        (void)fetch(std::nullopt, c.id);
        EXPECT_EQ(server.last().path, c.path) << c.id;
    }
}

TEST_F(GitLab, FailureTexts) {
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "GitLab rejected the credentials"},
        {Reply::with_status(403), "the GitLab credentials aren't allowed to read that"},
        {Reply::with_status(404), "GitLab doesn't know that, it may have been deleted"},
        {Reply::with_status(429), "GitLab is rate limiting tarvelo"},
        {Reply::with_status(502), "GitLab API 502"},
        {Reply::json(R"([{"id":1}])"), "unexpected GitLab response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/api/v4/projects/42/pipelines", c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, std::nullopt}));
    }
    EXPECT_EQ(gitlab::fetch_status(client, "gitlab.example.com", "42", std::nullopt, "gitlab-1"),
              (providers::Status{"GitLab unreachable", Health::Unknown, std::nullopt}));
}

TEST_F(GitLab, VerifiesTheTokensUser) {
    const struct {
        std::string body;
        std::string result;
    } cases[] = {
        {R"({"id":5,"username":"ada","name":"Ada L","state":"active"})", "ada|Ada L"},
        {R"({"id":5,"username":"ada"})", "ada|ada"},
        {R"({"username":"ada","name":null})", "ada|ada"},
        {R"({"username":"ada","name":""})", "ada|"},
        {R"({"name":"Ada"})", "unexpected GitLab response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/git/api/v4/user", Reply::json(c.body));
        auto scopes = gitlab::verify_account(client, "glpat", {{"host", server.url("/git///")}});
        const std::string got = scopes ? (*scopes)[0].value + "|" + (*scopes)[0].label : scopes.error();
        EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(server.last().header("authorization"), "Bearer glpat");
    EXPECT_EQ(server.last().query, "");
}

TEST_F(GitLab, ListsProjectsPageByPage) {
    server.on("GET", "/api/v4/projects", [](const tarvelo::testing::Request& r) {
        const bool first = r.query.ends_with("page=1");
        std::string body;
        for (int i = 0; first && i < 100; ++i)
            body += fmt::format(R"({}{{"id":{},"name":"p","path_with_namespace":"acme/p{}","web_url":"x"}})",
                                body.empty() ? "" : ",", 42 + i, i);
        return Reply::json("[" + body + "]");
    });
    auto items = gitlab::list_remote(client, "glpat", {{"host", server.url("/")}});
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 100u);
    EXPECT_EQ((*items)[0], (providers::RemoteItem{"42", "acme/p0", std::nullopt, std::nullopt}));
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].query,
              "membership=true&simple=true&order_by=last_activity_at&per_page=100&page=1");
    EXPECT_EQ(server.requests()[1].query,
              "membership=true&simple=true&order_by=last_activity_at&per_page=100&page=2");
}

TEST_F(GitLab, TheStatusFetchReachesThisBranch) {
    server.on("GET", "/api/v4/projects/42/pipelines", Reply::json(pipelines("")));
    const config::Account account{
        "gitlab-1", "me", "gitlab", {{"host", server.url("/")}, {"username", "ada"}}};
    const config::Service item{"web", "p", "gitlab", "gitlab-1", {{"project_id", "42"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "#4812 running · main");
}

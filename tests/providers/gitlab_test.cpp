// test-session: --keyring --no-watcher --no-notify
#include "providers/gitlab.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Path of the pipelines endpoint for project id 42, fetch's default project.
constexpr const char* kPipelines = "/api/v4/projects/42/pipelines";

// The fixture's pipeline list with `changes` (JSON members) replacing or adding keys of its pipeline.
Reply pipelines(const std::string& changes) {
    // With empty `changes` the reply is the fixture unchanged, reading "#4812 running · main" and
    // linking pipeline 4812.
    return json_reply(first_changed("gitlab", "pipelines", changes));
}

// `n` projects shaped like the fixture's, numbered from `first`.
Reply projects(size_t first, size_t n) {
    return json_reply(numbered("gitlab", "projects", n, [first](size_t i) {
        return fmt::format(R"("id":{},"path_with_namespace":"acme/p{}")", 42 + first + i, first + i);
    }));
}

// SetUp stores "glpat" under "gitlab-1"; fetch passes the server's root URL as the GitLab host.
class GitLab : public ::testing::Test {
protected:
    void SetUp() override { store_token("gitlab-1", "glpat"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt, std::string project = "42") {
        return gitlab::fetch_status(client, server.url("/"), project, branch, "gitlab-1");
    }

    // Extras pointing verify and list calls at this server as the host.
    Extras host() const { return {{"host", server.url("/")}}; }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Only trailing slashes are removed before "/api/v4" is added: a path prefix such as /git stays,
// and surrounding spaces are kept.
TEST_F(GitLab, ApiBaseDropsTrailingSlashesOnly) {
    EXPECT_EQ(gitlab::api_base("https://gitlab.com"), "https://gitlab.com/api/v4");
    EXPECT_EQ(gitlab::api_base("https://gitlab.com///"), "https://gitlab.com/api/v4");
    EXPECT_EQ(gitlab::api_base("https://example.com/git/"), "https://example.com/git/api/v4");
    EXPECT_EQ(gitlab::api_base(" https://x "), " https://x /api/v4");
}

// Underscores become spaces in the text; created, pending, preparing, scheduled and waiting give
// Running, manual and the cancel states Warning, skipped and an unrecognised status like "Failed"
// Unknown. A null ref drops "· main". The link stays the same in every case since no change
// touches web_url.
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
    for (const auto& c : cases) {
        server.on("GET", kPipelines, pipelines(c.changes));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://gitlab.com/acme/web/-/pipelines/4812");
    }
    // A null web_url or a non-web link gives no link.
    server.on("GET", kPipelines, pipelines(R"("web_url":null)"));
    EXPECT_EQ(fetch().link, std::nullopt);
    server.on("GET", kPipelines, pipelines(R"("web_url":"file:///etc/passwd")"));
    EXPECT_EQ(fetch().link, std::nullopt);
    // An empty list reads "no pipelines yet", with no link.
    server.on("GET", kPipelines, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no pipelines yet", Health::Unknown, std::nullopt}));
}

TEST_F(GitLab, SendsTheSharedAuthorisedGet) {
    server.fallback(Reply::json("[]"));
    (void)gitlab::fetch_status(client, server.url("//"), "42", std::nullopt, "gitlab-1");
    auto r = server.last();
    EXPECT_EQ(r.path, kPipelines);
    // Only the newest pipeline by id is requested; a branch adds "ref" at the end.
    EXPECT_EQ(r.query, "per_page=1&order_by=id&sort=desc");
    EXPECT_EQ(r.header("authorization"), "Bearer glpat");
    EXPECT_EQ(r.header("accept"), "application/json");
    (void)fetch("release");
    EXPECT_EQ(server.last().query, "per_page=1&order_by=id&sort=desc&ref=release");
}

TEST_F(GitLab, TheProjectIdStaysOneSegment) {
    server.fallback(Reply::json("[]"));
    auto cases = path_cases(providers::Slashes::Encode);
    // A project path as GitLab accepts it, already encoded, stays as written; a raw one can't open levels.
    cases.push_back({"group%2Fproject", "group%2Fproject"});
    cases.push_back({"group/project", "group%2Fproject"});
    expect_path_rule(
        server, cases, [&](const std::string& id) { (void)fetch(std::nullopt, id); },
        [](const std::string& id) { return "/api/v4/projects/" + id + "/pipelines"; });
}

TEST_F(GitLab, FailureTexts) {
    expect_failures(
        server, "GET", kPipelines,
        failure_cases("GitLab",
                      patched(fixture("gitlab", "pipelines"), "/0", Value::parse(R"({"id":1})")).dump()),
        [&](const std::string& text) {
            EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
        });
    // A host without a scheme is reported as "GitLab unreachable".
    EXPECT_EQ(gitlab::fetch_status(client, "gitlab.example.com", "42", std::nullopt, "gitlab-1"),
              (providers::Status{"GitLab unreachable", Health::Unknown, std::nullopt}));

    // A user without a username, and below a project without an id, are the malformed bodies.
    expect_failures(server, "GET", "/api/v4/user",
                    failure_cases("GitLab", without(fixture("gitlab", "user"), "/username").dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(gitlab::verify_account(client, "glpat", host())), text);
                    });
    expect_failures(server, "GET", "/api/v4/projects",
                    failure_cases("GitLab", without(fixture("gitlab", "projects"), "/0/id").dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(gitlab::list_remote(client, "glpat", host())), text);
                    });
}

TEST_F(GitLab, AMissingTokenIsReportedWithoutARequest) {
    // The error names the missing account id, and no request is sent.
    EXPECT_EQ(gitlab::fetch_status(client, server.url("/"), "42", std::nullopt, "gitlab-none"),
              (providers::Status{"no token \"gitlab-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

// Value is the username, label the name; an absent or null name falls back to the username, and an
// empty one stays empty.
TEST_F(GitLab, VerifiesTheTokensUser) {
    const Value user = fixture("gitlab", "user");
    const struct {
        Value body;
        std::string result;
    } cases[] = {
        {user, "ada|Ada L"},
        {without(user, "/name"), "ada|ada"},
        {patched(user, "/name", nullptr), "ada|ada"},
        {patched(user, "/name", ""), "ada|"},
        {without(user, "/username"), "unexpected GitLab response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/git/api/v4/user", json_reply(c.body));
        // The host "/git///" loses its trailing slashes but keeps the /git prefix, so requests
        // reach /git/api/v4/user.
        auto scopes = gitlab::verify_account(client, "glpat", {{"host", server.url("/git///")}});
        const std::string got =
            scopes ? (scopes->size() == 1 ? (*scopes)[0].value + "|" + (*scopes)[0].label : "size")
                   : scopes.error();
        EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(server.last().header("authorization"), "Bearer glpat");
    EXPECT_EQ(server.last().query, "");
}

TEST_F(GitLab, ListsProjectsPageByPage) {
    server.on("GET", "/api/v4/projects",
              [](const Request& r) { return projects(0, query_value(r, "page") == "1" ? 100 : 0); });
    auto items = gitlab::list_remote(client, "glpat", host());
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 100u);
    // An item's id is the numeric project id as a string, its name the namespaced path; there is
    // no detail.
    EXPECT_EQ((*items)[0], (providers::RemoteItem{"42", "acme/p0", std::nullopt, std::nullopt}));
    ASSERT_EQ(server.request_count(), 2u);
    // The list is limited to the token's memberships, ordered by last activity, in pages of 100.
    EXPECT_EQ(server.requests()[0].query,
              "membership=true&simple=true&order_by=last_activity_at&per_page=100&page=1");
    EXPECT_EQ(server.requests()[1].query,
              "membership=true&simple=true&order_by=last_activity_at&per_page=100&page=2");
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer glpat");

    expect_paging<providers::RemoteItems>(
        server, {.path = "/api/v4/projects", .page = projects, .failure_text = "GitLab API 500"},
        [&] { return gitlab::list_remote(client, "glpat", host()); });
}

TEST_F(GitLab, TheStatusFetchReachesThisBranch) {
    server.on("GET", kPipelines, pipelines(""));
    const config::Account account{
        "gitlab-1", "me", "gitlab", {{"host", server.url("/")}, {"username", "ada"}}};
    const config::Service item{"web", "p", "gitlab", "gitlab-1", {{"project_id", "42"}}};
    // The account's host extra is what points the dispatched fetch at this server.
    expect_dispatch(server, client, item, account, "#4812 running · main");
}

TEST_F(GitLab, ARedirectElsewhereCarriesNoToken) {
    // Only the authorization header is named as the credential to drop.
    expect_credentials_dropped(server, "GET", kPipelines, {"authorization"}, [&] { (void)fetch(); });
}

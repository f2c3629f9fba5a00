// test-session: --keyring --no-watcher --no-notify
#include "providers/github.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Path of the runs endpoint for repository acme/web, the default repo of fetch.
constexpr const char* kRuns = "/repos/acme/web/actions/runs";

// The fixture's run with `changes` (JSON members) replacing or adding keys.
Value run(const std::string& changes) {
    // With empty `changes` this is the fixture's first run unchanged, which reads "#418 success ·
    // CI · Fix login redirect".
    return with_members(fixture("github", "runs")["workflow_runs"][0], changes);
}

// total_count is set to the list's size, so the count always matches the runs actually returned.
Reply runs(const std::vector<Value>& list) {
    Value reply = fixture("github", "runs");
    reply["total_count"] = list.size();
    reply["workflow_runs"] = list;
    return json_reply(reply);
}

// `n` repositories shaped like the fixture's, numbered from `first`, every other one public.
Reply repos(size_t first, size_t n) {
    return json_reply(numbered("github", "repos", n, [first](size_t i) {
        return fmt::format(R"("id":{0},"full_name":"acme/r{0}","private":{1})", first + i, i % 2 == 0);
    }));
}

// SetUp stores "ghp_tok" under "github-1", the account id fetch passes.
class GitHub : public ::testing::Test {
protected:
    void SetUp() override { store_token("github-1", "ghp_tok"); }

    // No branch by default, so no branch parameter is sent; the repo defaults to acme/web,
    // matching kRuns.
    providers::Status fetch(std::optional<std::string> branch = std::nullopt, std::string repo = "acme/web") {
        return github::fetch_status(client, repo, branch, "github-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// A "skipped" run is passed over, so the second case shows #417's failure. Underscores in a
// conclusion become spaces, in_progress and queued give Running, a completed run without
// conclusion reads "completed", and a null status "unknown". Without a name the text says
// "workflow"; a null head_commit or blank message drops the message, and only the trimmed first
// line is kept, cut at "\r\n".
TEST_F(GitHub, MapsTheNewestCountingRun) {
    const struct {
        std::vector<Value> runs;
        std::string text;
        Health health;
    } cases[] = {
        {{run("")}, "#418 success · CI · Fix login redirect", Health::Ok},
        {{run(R"("conclusion":"skipped")"), run(R"("run_number":417,"conclusion":"failure")")},
         "#417 failure · CI · Fix login redirect",
         Health::Failing},
        {{run(R"("status":"in_progress","conclusion":null)")},
         "#418 in progress · CI · Fix login redirect",
         Health::Running},
        {{run(R"("status":"queued","conclusion":null)")},
         "#418 queued · CI · Fix login redirect",
         Health::Running},
        {{run(R"("conclusion":"timed_out")")}, "#418 timed out · CI · Fix login redirect", Health::Failing},
        {{run(R"("conclusion":"startup_failure")")},
         "#418 startup failure · CI · Fix login redirect",
         Health::Failing},
        {{run(R"("conclusion":"action_required")")},
         "#418 action required · CI · Fix login redirect",
         Health::Warning},
        {{run(R"("conclusion":"cancelled")")}, "#418 cancelled · CI · Fix login redirect", Health::Warning},
        {{run(R"("conclusion":"stale")")}, "#418 stale · CI · Fix login redirect", Health::Unknown},
        {{run(R"("conclusion":null)")}, "#418 completed · CI · Fix login redirect", Health::Unknown},
        {{run(R"("status":null,"conclusion":null)")},
         "#418 unknown · CI · Fix login redirect",
         Health::Unknown},
        {{run(R"("name":null,"run_number":12,"head_commit":null)")}, "#12 success · workflow", Health::Ok},
        {{run(R"("head_commit":{"message":"  \r\n"})")}, "#418 success · CI", Health::Ok},
        {{run(R"("head_commit":{"message":" Windows line \r\nmore"})")},
         "#418 success · CI · Windows line",
         Health::Ok},
    };
    for (const auto& c : cases) {
        // Each case replaces the reply, and the health mismatch is reported with the text for
        // context.
        server.on("GET", kRuns, runs(c.runs));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
    }
}

TEST_F(GitHub, LinksToTheRunOrTheActionsPage) {
    server.on("GET", kRuns, runs({run("")}));
    // The link is the run's html_url.
    EXPECT_EQ(fetch().link, "https://github.com/acme/web/actions/runs/9081");

    // A null html_url gives no link at all, not the actions page.
    server.on("GET", kRuns, runs({run(R"("html_url":null)")}));
    EXPECT_EQ(fetch().link, std::nullopt);

    // Only web pages are offered for opening.
    server.on("GET", kRuns, runs({run(R"("html_url":"file:///etc/passwd")")}));
    EXPECT_EQ(fetch().link, std::nullopt);

    // All ten runs are neutral or skipped, so none counts; ten fills the one page of per_page=10,
    // and both this list and an empty one read "no workflow runs yet" linking the actions page.
    std::vector<Value> skipped(10, run(R"("conclusion":"neutral")"));
    skipped[3] = run(R"("conclusion":"skipped")");
    for (const auto& list : {skipped, std::vector<Value>{}}) {
        server.on("GET", kRuns, runs(list));
        EXPECT_EQ(fetch(), (providers::Status{"no workflow runs yet", Health::Unknown,
                                              "https://github.com/acme/web/actions"}));
    }
}

TEST_F(GitHub, SendsGitHubsHeadersAndQuery) {
    server.on("GET", kRuns, runs({run("")}));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    // Only the newest ten runs are requested, and no branch parameter is sent without a branch.
    EXPECT_EQ(r.query, "per_page=10");
    EXPECT_EQ(r.header("authorization"), "Bearer ghp_tok");
    EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(r.header("user-agent"), "tarvelo");

    (void)fetch("release/1 x");
    // The branch "release/1 x" is form-encoded: "/" as %2F and the space as "+".
    EXPECT_EQ(server.last().query, "per_page=10&branch=release%2F1+x");
}

TEST_F(GitHub, FailureTexts) {
    // 403 and 429 share this text; 401 and 404 have their own.
    const std::string refused = "GitHub refused: the token lacks access or the rate limit is used up";
    // The malformed body replaces the first run with one that has only name and status; the same
    // cases then serve both the runs fetch and the /user verification.
    const auto cases = failure_cases("GitHub",
                                     patched(fixture("github", "runs"), "/workflow_runs/0",
                                             Value::parse(R"({"name":"CI","status":"completed"})"))
                                         .dump(),
                                     {{401, "GitHub rejected the token"},
                                      {403, refused},
                                      {429, refused},
                                      {404, "GitHub can't find that repository, or the token can't see it"}});
    expect_failures(server, "GET", kRuns, cases, [&](const std::string& text) {
        // Failures keep no link, since none is read from a failed reply.
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
    });
    expect_failures(server, "GET", "/user", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(github::verify_account(client, "ghp_tok", empty_extras())), text);
    });
}

TEST_F(GitHub, AMissingTokenIsReportedWithoutARequest) {
    // The error names the missing account id in quotes, and no request is sent.
    const auto s = github::fetch_status(client, "acme/web", std::nullopt, "github-none");
    EXPECT_EQ(s, (providers::Status{"no token \"github-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GitHub, TheRepositoryCanNotLeaveItsPath) {
    server.fallback(runs({}));
    // Slashes::Keep, unlike Fly and GitLab's Encode, since "acme/web" is an owner and a repository
    // joined by a slash.
    expect_path_rule(
        server, path_cases(providers::Slashes::Keep),
        [&](const std::string& repo) { (void)fetch(std::nullopt, repo); },
        [](const std::string& repo) { return "/repos/" + repo + "/actions/runs"; });
}

// The scope's value is the login and its label the name; an absent or null name falls back to the
// login, an empty name stays empty, and a missing login is an unexpected response.
TEST_F(GitHub, VerifiesTheTokensUser) {
    const Value user = fixture("github", "user");
    const struct {
        Value body;
        std::string result;
    } cases[] = {
        {user, "octo|Octo Cat"},
        {without(user, "/name"), "octo|octo"},
        {patched(user, "/name", nullptr), "octo|octo"},
        {patched(user, "/name", ""), "octo|"},
        {without(user, "/login"), "unexpected GitHub response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/user", json_reply(c.body));
        auto scopes = github::verify_account(client, "ghp_tok", empty_extras());
        // Folds the result into "value|label", "size" if the scope count is not one, or the error
        // text.
        const std::string got =
            scopes ? (scopes->size() == 1 ? (*scopes)[0].value + "|" + (*scopes)[0].label : "size")
                   : scopes.error();
        EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(server.last().header("authorization"), "Bearer ghp_tok");
    EXPECT_EQ(server.last().query, "");
}

TEST_F(GitHub, ListsRepositoriesPageByPage) {
    // Page 1 is full and page 2 empty, so listing takes exactly two requests and stops at the
    // empty page.
    server.on("GET", "/user/repos",
              [](const Request& r) { return repos(0, query_value(r, "page") == "1" ? 100 : 0); });
    auto items = github::list_remote(client, "ghp_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 100u);
    EXPECT_EQ((*items)[0], (providers::RemoteItem{"acme/r0", "acme/r0", std::nullopt, "Private"}));
    EXPECT_EQ((*items)[1].detail, "Public");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "sort=pushed&per_page=100&page=1");
    EXPECT_EQ(requests[1].query, "sort=pushed&per_page=100&page=2");
    EXPECT_EQ(requests[1].header("accept"), "application/vnd.github+json");

    // The same repos generator serves expect_paging, and a 500 must read "GitHub API 500".
    expect_paging<providers::RemoteItems>(
        server, {.path = "/user/repos", .page = repos, .failure_text = "GitHub API 500"},
        [&] { return github::list_remote(client, "ghp_tok", empty_extras()); });
    // Page p starts at id (p − 1) × 100, so every page is full; the last item is acme/r999, so
    // listing ends after ten pages, 1000 repositories, even though pages keep coming full.
    server.on("GET", "/user/repos",
              [](const Request& r) { return repos((std::stoul(query_value(r, "page")) - 1) * 100, 100); });
    items = github::list_remote(client, "ghp_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->back().id, "acme/r999");

    // A refusal on page 3 fails the whole listing; the two good pages before it are not returned.
    server.on("GET", "/user/repos", [](const Request& r) {
        return query_value(r, "page") == "3" ? Reply::with_status(403) : repos(0, 100);
    });
    EXPECT_EQ(error_of(github::list_remote(client, "ghp_tok", empty_extras())),
              "GitHub refused: the token lacks access or the rate limit is used up");
}

TEST_F(GitHub, TheStatusFetchReachesThisBranch) {
    server.on("GET", kRuns, runs({run("")}));
    const config::Account account{"github-1", "me", "github", {{"login", "octo"}}};
    const config::Service item{"web", "p", "github", "github-1", {{"repo", "acme/web"}, {"branch", "main"}}};
    // The service's branch extra "main" must reach the query, which the call below checks.
    expect_dispatch(server, client, item, account, "#418 success · CI · Fix login redirect");
    (void)providers::fetch_status(client, item, &account);
    EXPECT_EQ(server.last().query, "per_page=10&branch=main");
}

TEST_F(GitHub, ARedirectElsewhereCarriesNoToken) {
    // Only the authorization header is named as the credential to drop.
    expect_credentials_dropped(server, "GET", kRuns, {"authorization"}, [&] { (void)fetch(); });
}

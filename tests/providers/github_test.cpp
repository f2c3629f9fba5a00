// test-session: --keyring --no-watcher --no-notify
#include "providers/github.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

constexpr const char* kRuns = "/repos/acme/web/actions/runs";

// A run as GitHub sends it, with keys we don't read; `changes` (a JSON object) replaces or adds keys.
std::string run(const std::string& changes) {
    auto r = Value::parse(R"({"id":9081,"name":"CI","head_branch":"main","event":"push","run_number":418,
        "status":"completed","conclusion":"success","html_url":"https://github.com/acme/web/actions/runs/9081",
        "head_commit":{"id":"abc","message":"Fix login redirect\n\nLonger body","author":{"name":"a"}},
        "repository":{"full_name":"acme/web"}})");
    if (!changes.empty()) r.update(Value::parse("{" + changes + "}"));
    return r.dump();
}

std::string runs(const std::vector<std::string>& list) {
    std::string joined;
    for (const auto& r : list) joined += (joined.empty() ? "" : ",") + r;
    return fmt::format(R"({{"total_count":{},"workflow_runs":[{}]}})", list.size(), joined);
}

class GitHub : public ::testing::Test {
protected:
    void SetUp() override { tarvelo::testing::store_token("github-1", "ghp_tok"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt, std::string repo = "acme/web") {
        return github::fetch_status(client, repo, branch, "github-1");
    }

    HttpServer server;
    providers::HttpClient client = tarvelo::testing::client_for(server);
};

}  // namespace

TEST_F(GitHub, MapsTheNewestCountingRun) {
    const struct {
        std::vector<std::string> runs;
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
        server.on("GET", kRuns, Reply::json(runs(c.runs)));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
    }
}

TEST_F(GitHub, LinksToTheRunOrTheActionsPage) {
    server.on("GET", kRuns, Reply::json(runs({run("")})));
    EXPECT_EQ(fetch().link, "https://github.com/acme/web/actions/runs/9081");

    server.on("GET", kRuns, Reply::json(runs({run(R"("html_url":null)")})));
    EXPECT_EQ(fetch().link, std::nullopt);

    // Only web pages are offered for opening.
    server.on("GET", kRuns, Reply::json(runs({run(R"("html_url":"file:///etc/passwd")")})));
    EXPECT_EQ(fetch().link, std::nullopt);

    std::vector<std::string> skipped(10, run(R"("conclusion":"neutral")"));
    skipped[3] = run(R"("conclusion":"skipped")");
    for (const auto& list : {skipped, std::vector<std::string>{}}) {
        server.on("GET", kRuns, Reply::json(runs(list)));
        EXPECT_EQ(fetch(), (providers::Status{"no workflow runs yet", Health::Unknown,
                                              "https://github.com/acme/web/actions"}));
    }
}

TEST_F(GitHub, SendsGitHubsHeadersAndQuery) {
    server.on("GET", kRuns, Reply::json(runs({run("")})));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "per_page=10");
    EXPECT_EQ(r.header("authorization"), "Bearer ghp_tok");
    EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(r.header("user-agent"), "tarvelo");

    (void)fetch("release/1 x");
    EXPECT_EQ(server.last().query, "per_page=10&branch=release%2F1+x");
}

TEST_F(GitHub, FailureTexts) {
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "GitHub rejected the token"},
        {Reply::with_status(403), "GitHub refused: the token lacks access or the rate limit is used up"},
        {Reply::with_status(429), "GitHub refused: the token lacks access or the rate limit is used up"},
        {Reply::with_status(404), "GitHub can't find that repository, or the token can't see it"},
        {Reply::with_status(500), "GitHub API 500"},
        {Reply::json(runs({R"({"name":"CI","status":"completed"})"})), "unexpected GitHub response"},
        {Reply::json("not json"), "unexpected GitHub response"},
        {Reply::with_status(200).close_before_reply(), "GitHub unreachable"},
    };
    for (const auto& c : cases) {
        server.on("GET", kRuns, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, std::nullopt}));
    }
}

TEST_F(GitHub, AMissingTokenIsReportedWithoutARequest) {
    const auto s = github::fetch_status(client, "acme/web", std::nullopt, "github-none");
    EXPECT_EQ(s, (providers::Status{"no token \"github-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GitHub, TheRepositoryCanNotLeaveItsPath) {
    server.fallback(Reply::json(runs({})));
    const struct {
        std::string repo;
        std::string path;
    } cases[] = {
        {"acme/web", "/repos/acme/web/actions/runs"},
        {"acme/web?x=1#y", "/repos/acme/web%3Fx=1%23y/actions/runs"},
        {"../../user", "/repos/%2E%2E/%2E%2E/user/actions/runs"},
        {"acme/w eb\t", "/repos/acme/w%20eb%09/actions/runs"},
        {"acme/caf\xc3\xa9", "/repos/acme/caf%C3%A9/actions/runs"},
        {"acme/100%25", "/repos/acme/100%25/actions/runs"},
    };
    for (const auto& c : cases) {
        (void)fetch(std::nullopt, c.repo);
        EXPECT_EQ(server.last().path, c.path) << c.repo;
    }
}

TEST_F(GitHub, VerifiesTheTokensUser) {
    const struct {
        std::string body;
        std::string result;
    } cases[] = {
        {R"({"login":"octo","id":1,"name":"Octo Cat","plan":{"name":"free"}})", "octo|Octo Cat"},
        {R"({"login":"octo","id":1})", "octo|octo"},
        {R"({"login":"octo","name":null})", "octo|octo"},
        {R"({"login":"octo","name":""})", "octo|"},
        {R"({"id":1,"name":"Octo"})", "unexpected GitHub response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/user", Reply::json(c.body));
        auto scopes = github::verify_account(client, "ghp_tok", empty_extras());
        const std::string got =
            scopes ? (scopes->size() == 1 ? (*scopes)[0].value + "|" + (*scopes)[0].label : "size")
                   : scopes.error();
        EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(server.last().header("authorization"), "Bearer ghp_tok");
    EXPECT_EQ(server.last().query, "");
}

TEST_F(GitHub, ListsRepositoriesPageByPage) {
    auto page_of = [](size_t n, size_t first) {
        std::string body;
        for (size_t i = 0; i < n; ++i)
            body +=
                fmt::format(R"({}{{"id":{},"full_name":"acme/r{}","private":{},"owner":{{"login":"acme"}}}})",
                            body.empty() ? "" : ",", first + i, first + i, i % 2 == 0 ? "true" : "false");
        return "[" + body + "]";
    };
    server.on("GET", "/user/repos", [&](const tarvelo::testing::Request& r) {
        const size_t page = std::stoul(r.query.substr(r.query.rfind('=') + 1));
        return Reply::json(page == 1 ? page_of(100, 0) : page_of(0, 0));
    });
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

    server.clear_requests();
    server.on("GET", "/user/repos", [&](const tarvelo::testing::Request& r) {
        const size_t page = std::stoul(r.query.substr(r.query.rfind('=') + 1));
        return Reply::json(page_of(page <= 10 ? 100 : 50, (page - 1) * 100));
    });
    items = github::list_remote(client, "ghp_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 1000u);
    EXPECT_EQ(items->back().id, "acme/r999");
    EXPECT_EQ(server.request_count(), 10u);

    server.on("GET", "/user/repos", [&](const tarvelo::testing::Request& r) {
        const size_t page = std::stoul(r.query.substr(r.query.rfind('=') + 1));
        return page == 3 ? Reply::with_status(403) : Reply::json(page_of(100, 0));
    });
    items = github::list_remote(client, "ghp_tok", empty_extras());
    EXPECT_EQ(tarvelo::testing::error_of(items),
              "GitHub refused: the token lacks access or the rate limit is used up");
}

TEST_F(GitHub, TheStatusFetchReachesThisBranch) {
    server.on("GET", kRuns, Reply::json(runs({run("")})));
    const config::Account account{"github-1", "me", "github", {{"login", "octo"}}};
    const config::Service item{"web", "p", "github", "github-1", {{"repo", "acme/web"}, {"branch", "main"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "#418 success · CI · Fix login redirect");
    EXPECT_EQ(server.last().query, "per_page=10&branch=main");
}

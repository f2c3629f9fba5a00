// test-session: --keyring --no-watcher --no-notify
#include "providers/bitbucket.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

constexpr const char* kPipelines = "/2.0/repositories/acme/web/pipelines/";
constexpr const char* kPageLink = "https://bitbucket.org/acme/web/pipelines";

// A pipeline as Bitbucket sends it, with keys we don't read; `changes` (JSON members) replace or add keys.
Value pipeline(const std::string& changes) {
    auto p = Value::parse(R"({"type":"pipeline","uuid":"{1}","build_number":311,
        "state":{"name":"COMPLETED","type":"pipeline_state_completed","result":{"name":"SUCCESSFUL","type":"x"}},
        "target":{"type":"pipeline_ref_target","ref_type":"branch","ref_name":"main"},"created_on":"2026"})");
    if (!changes.empty()) p.update(Value::parse("{" + changes + "}"));
    return p;
}

std::string page(const std::vector<Value>& values) {
    Value p = {{"page", 1}, {"pagelen", values.size()}, {"values", values}};
    return p.dump();
}

class Bitbucket : public ::testing::Test {
protected:
    void SetUp() override { tarvelo::testing::store_token("bitbucket-1", "bb_tok"); }

    providers::Status fetch(std::optional<std::string> branch = std::nullopt) {
        return bitbucket::fetch_status(client, "acme", "web", branch, "bitbucket-1");
    }

    HttpServer server;
    providers::HttpClient client = tarvelo::testing::client_for(server);
};

}  // namespace

TEST_F(Bitbucket, MapsTheNewestPipeline) {
    const struct {
        std::string changes;
        std::string text;
        Health health;
    } cases[] = {
        {"", "#311 successful · main", Health::Ok},
        {R"("state":{"name":"IN_PROGRESS","stage":{"name":"PAUSED"}})", "#311 waiting for approval · main",
         Health::Warning},
        {R"("state":{"name":"IN_PROGRESS","stage":{"name":"HALTED"}})", "#311 waiting for approval · main",
         Health::Warning},
        {R"("state":{"name":"COMPLETED","result":{"name":"STOPPED"}})", "#311 stopped · main",
         Health::Warning},
        {R"("state":{"name":"COMPLETED","result":{"name":"FAILED"}})", "#311 failed · main", Health::Failing},
        {R"("state":{"name":"COMPLETED","result":{"name":"ERROR"}})", "#311 error · main", Health::Failing},
        {R"("state":{"name":"PENDING"})", "#311 pending · main", Health::Running},
        {R"("state":{"name":"IN_PROGRESS","stage":{"name":"RUNNING"}})", "#311 in progress · main",
         Health::Running},
        {R"("state":{"name":"COMPLETED"})", "#311 completed · main", Health::Unknown},
        {R"("state":{"name":"ÉTAT"})", "#311 état · main", Health::Unknown},
        {R"("target":null)", "#311 successful", Health::Ok},
        {R"("target":{"type":"commit"})", "#311 successful", Health::Ok},
    };
    for (const auto& c : cases) {
        server.on("GET", kPipelines, Reply::json(page({pipeline(c.changes)})));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://bitbucket.org/acme/web/pipelines/results/311");
    }
}

TEST_F(Bitbucket, PicksTheBranchAmongTheNewestThirty) {
    server.on("GET", kPipelines,
              Reply::json(page({pipeline(R"("build_number":9,"target":null)"),
                                pipeline(R"("build_number":8,"target":{"ref_name":"Release"})"),
                                pipeline(R"("build_number":7,"target":{"ref_name":"release"})")})));
    EXPECT_EQ(fetch("release").text, "#7 successful · release");
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=30");
    EXPECT_EQ(server.last().header("authorization"), "Bearer bb_tok");
    EXPECT_EQ(server.last().header("accept"), "application/json");
    EXPECT_EQ(fetch("develop"), (providers::Status{"no pipelines yet", Health::Unknown, kPageLink}));

    EXPECT_EQ(fetch().text, "#9 successful");
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=1");
    server.on("GET", kPipelines, Reply::json(page({})));
    EXPECT_EQ(fetch(), (providers::Status{"no pipelines yet", Health::Unknown, kPageLink}));
}

TEST_F(Bitbucket, FailuresKeepThePageLink) {
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(401), "Bitbucket rejected the credentials"},
        {Reply::with_status(404), "Bitbucket doesn't know that, it may have been deleted"},
        {Reply::with_status(500), "Bitbucket API 500"},
        {Reply::json(page({pipeline(R"("state":null)")})), "unexpected Bitbucket response"},
        {Reply::json(R"({"page":1})"), "unexpected Bitbucket response"},
    };
    for (const auto& c : cases) {
        server.on("GET", kPipelines, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, kPageLink}));
    }
    EXPECT_EQ(bitbucket::fetch_status(client, "acme", "web", std::nullopt, "bitbucket-none"),
              (providers::Status{"no token \"bitbucket-none\" in keyring", Health::Unknown, kPageLink}));
}

TEST_F(Bitbucket, EncodesWorkspaceAndRepository) {
    server.fallback(Reply::json(page({pipeline("")})));
    const auto s = bitbucket::fetch_status(client, "a/b", "w?x", std::nullopt, "bitbucket-1");
    EXPECT_EQ(server.last().path, "/2.0/repositories/a%2Fb/w%3Fx/pipelines/");
    EXPECT_EQ(s.link, "https://bitbucket.org/a%2Fb/w%3Fx/pipelines/results/311");
}

TEST_F(Bitbucket, VerifiesTheWorkspace) {
    server.on("GET", "/2.0/repositories/acme", Reply::json(R"({"pagelen":1,"values":[],"page":1})"));
    auto scopes = bitbucket::verify_account(client, "bb_tok", {{"workspace", "acme"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acme", "acme"}}));
    EXPECT_EQ(server.last().query, "pagelen=1");
    server.on("GET", "/2.0/repositories/acme", Reply::json(R"({"pagelen":1})"));
    EXPECT_EQ(
        tarvelo::testing::error_of(bitbucket::verify_account(client, "bb_tok", {{"workspace", "acme"}})),
        "unexpected Bitbucket response");
}

TEST_F(Bitbucket, ListsOnePageOfRepositories) {
    std::vector<Value> repos;
    for (int i = 0; i < 100; ++i)
        repos.push_back(
            {{"type", "repository"}, {"slug", fmt::format("r{}", i)}, {"name", fmt::format("R {}", i)}});
    server.on("GET", "/2.0/repositories/acme",
              Reply::json(Value({{"values", repos}, {"next", "https://x/?page=2"}}).dump()));
    auto items = bitbucket::list_remote(client, "bb_tok", {{"workspace", "acme"}});
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 100u);
    EXPECT_EQ((*items)[3], (providers::RemoteItem{"r3", "R 3", std::nullopt, std::nullopt}));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last().query, "pagelen=100&sort=-updated_on");
}

TEST_F(Bitbucket, TheStatusFetchReachesThisBranch) {
    server.on("GET", kPipelines, Reply::json(page({pipeline("")})));
    const config::Account account{"bitbucket-1", "me", "bitbucket", {{"workspace", "acme"}}};
    const config::Service item{"web", "p", "bitbucket", "bitbucket-1", {{"repo", "web"}, {"branch", "main"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "#311 successful · main");
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=30");
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/bitbucket.hpp"
#include "providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The trailing slash is part of the pipelines path the service requests.
constexpr const char* kPipelines = "/2.0/repositories/acme/web/pipelines/";
constexpr const char* kRepositories = "/2.0/repositories/acme";
constexpr const char* kPageLink = "https://bitbucket.org/acme/web/pipelines";

// The fixture's pipeline with `changes` (JSON members) replacing or adding keys.
Value pipeline(const std::string& changes) {
    // Changes are merged into a copy of the first pipeline, so every case starts from the same
    // fixture values.
    return with_members(fixture("bitbucket", "pipelines")["values"][0], changes);
}

// The reply keeps the fixture's other members and sets pagelen to the count, so an empty list
// gives an empty page.
Reply page(const std::vector<Value>& values) {
    Value reply = fixture("bitbucket", "pipelines");
    reply["pagelen"] = values.size();
    reply["values"] = values;
    return json_reply(reply);
}

// One page of `n` repositories shaped like the fixture's, with a link to a next page.
Reply repositories(size_t n) {
    Value reply = fixture("bitbucket", "repositories");
    const Value model = reply["values"][0];
    reply["pagelen"] = n;
    reply["values"] = Value::array();
    for (size_t i = 0; i < n; ++i)
        reply["values"].push_back(with_members(model, fmt::format(R"("slug":"r{}","name":"R {}")", i, i)));
    return json_reply(reply);
}

class Bitbucket : public ::testing::Test {
protected:
    // Stores "bb_tok" under "bitbucket-1", the account every fetch() uses.
    void SetUp() override { store_token("bitbucket-1", "bb_tok"); }

    // Without a branch the newest pipeline on any branch is read; with one, the branch filter
    // described below applies.
    providers::Status fetch(std::optional<std::string> branch = std::nullopt) {
        return bitbucket::fetch_status(client, "acme", "web", branch, "bitbucket-1");
    }

    // Extras naming the workspace that verification and listing read.
    const Extras workspace = {{"workspace", "acme"}};
    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

TEST_F(Bitbucket, MapsTheNewestPipeline) {
    // The text is "#<build number> <state> · <branch>". A pipeline paused or halted in a stage
    // reads as waiting for approval (Warning); COMPLETED with no result is Unknown; other state
    // names are lowercased, non-ASCII letters included; a target that is null or has no ref_name
    // drops the branch part.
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
        server.on("GET", kPipelines, page({pipeline(c.changes)}));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        // The link is built from the build number, here 311, not taken from the reply.
        EXPECT_EQ(s.link, "https://bitbucket.org/acme/web/pipelines/results/311");
    }
}

TEST_F(Bitbucket, PicksTheBranchAmongTheNewestThirty) {
    // Three pipelines, newest first. A branch fetch picks the first whose ref_name equals the
    // branch exactly, so #8 with "Release" is passed over for #7.
    server.on("GET", kPipelines,
              page({pipeline(R"("build_number":9,"target":null)"),
                    pipeline(R"("build_number":8,"target":{"ref_name":"Release"})"),
                    pipeline(R"("build_number":7,"target":{"ref_name":"release"})")}));
    EXPECT_EQ(fetch("release").text, "#7 successful · release");
    // With a branch, the 30 newest pipelines are asked for, sorted by creation date descending;
    // the query names no branch, so matching happens on the reply.
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=30");
    EXPECT_EQ(server.last().header("authorization"), "Bearer bb_tok");
    EXPECT_EQ(server.last().header("accept"), "application/json");
    // A branch absent from those 30 gives "no pipelines yet" with the pipelines page link rather
    // than an error.
    EXPECT_EQ(fetch("develop"), (providers::Status{"no pipelines yet", Health::Unknown, kPageLink}));

    EXPECT_EQ(fetch().text, "#9 successful");
    // Without a branch only the newest pipeline is asked for.
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=1");
    server.on("GET", kPipelines, page({}));
    EXPECT_EQ(fetch(), (providers::Status{"no pipelines yet", Health::Unknown, kPageLink}));
}

TEST_F(Bitbucket, FailuresKeepThePageLink) {
    // The body that fails to decode is a pipeline whose state is null.
    auto cases = failure_cases("Bitbucket",
                               patched(fixture("bitbucket", "pipelines"), "/values/0/state", nullptr).dump());
    cases.push_back(
        {json_reply(without(fixture("bitbucket", "pipelines"), "/values")), "unexpected Bitbucket response"});
    expect_failures(server, "GET", kPipelines, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kPageLink}));
    });
    // A missing token gives a text naming the account id, still with the pipelines page link.
    EXPECT_EQ(bitbucket::fetch_status(client, "acme", "web", std::nullopt, "bitbucket-none"),
              (providers::Status{"no token \"bitbucket-none\" in keyring", Health::Unknown, kPageLink}));

    const auto listing_cases =
        failure_cases("Bitbucket", without(fixture("bitbucket", "repositories"), "/values/0/slug").dump());
    expect_failures(server, "GET", kRepositories, listing_cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(bitbucket::list_remote(client, "bb_tok", workspace)), text);
    });
    // Verification reads no repository: only the page itself must decode.
    expect_failures(
        server, "GET", kRepositories,
        failure_cases("Bitbucket", without(fixture("bitbucket", "repositories"), "/values").dump()),
        [&](const std::string& text) {
            EXPECT_EQ(error_of(bitbucket::verify_account(client, "bb_tok", workspace)), text);
        });
}

TEST_F(Bitbucket, EncodesWorkspaceAndRepository) {
    // Any path gets a one-pipeline page, so the encoded path and link can be read back.
    server.fallback(page({pipeline("")}));
    const auto s = bitbucket::fetch_status(client, "a/b", "w?x", std::nullopt, "bitbucket-1");
    // The slash and question mark are percent-encoded in both the request path and the link, so
    // neither can add a path segment or start a query.
    EXPECT_EQ(server.last().path, "/2.0/repositories/a%2Fb/w%3Fx/pipelines/");
    EXPECT_EQ(s.link, "https://bitbucket.org/a%2Fb/w%3Fx/pipelines/results/311");

    // Each of the four calls below keeps its workspace or repository as one path segment.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& ws) {
            (void)bitbucket::fetch_status(client, ws, "web", std::nullopt, "bitbucket-1");
        },
        [](const std::string& ws) { return "/2.0/repositories/" + ws + "/web/pipelines/"; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& repo) {
            (void)bitbucket::fetch_status(client, "acme", repo, std::nullopt, "bitbucket-1");
        },
        [](const std::string& repo) { return "/2.0/repositories/acme/" + repo + "/pipelines/"; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& ws) {
            (void)bitbucket::list_remote(client, "bb_tok", {{"workspace", ws}});
        },
        [](const std::string& ws) { return "/2.0/repositories/" + ws; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& ws) {
            (void)bitbucket::verify_account(client, "bb_tok", {{"workspace", ws}});
        },
        [](const std::string& ws) { return "/2.0/repositories/" + ws; });
}

TEST_F(Bitbucket, VerifiesTheWorkspace) {
    const Value repos = fixture("bitbucket", "repositories");
    // Both the fixture page and an empty repository list verify; the scope is the workspace from
    // the extras, used as both id and label.
    for (const Value& reply : {repos, patched(repos, "/values", Value::array())}) {
        server.on("GET", kRepositories, json_reply(reply));
        auto scopes = bitbucket::verify_account(client, "bb_tok", workspace);
        ASSERT_TRUE(scopes) << scopes.error();
        EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acme", "acme"}}));
        // pagelen=1 keeps the probe to a single repository.
        EXPECT_EQ(server.last().query, "pagelen=1");
        EXPECT_EQ(server.last().header("authorization"), "Bearer bb_tok");
    }
    server.on("GET", kRepositories, json_reply(without(repos, "/values")));
    EXPECT_EQ(error_of(bitbucket::verify_account(client, "bb_tok", workspace)),
              "unexpected Bitbucket response");
}

TEST_F(Bitbucket, ListsOnePageOfRepositories) {
    // One reply of 100 repositories; a single request shows the next-page link is not followed.
    server.on("GET", kRepositories, repositories(100));
    auto items = bitbucket::list_remote(client, "bb_tok", workspace);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 100u);
    // A repository's id is its slug and its name is its name.
    EXPECT_EQ((*items)[3], (providers::RemoteItem{"r3", "R 3", std::nullopt, std::nullopt}));
    EXPECT_EQ(server.request_count(), 1u);
    // The listing asks for 100 repositories, most recently updated first.
    EXPECT_EQ(server.last().query, "pagelen=100&sort=-updated_on");
    EXPECT_EQ(server.last().header("authorization"), "Bearer bb_tok");
}

TEST_F(Bitbucket, TheStatusFetchReachesThisBranch) {
    server.on("GET", kPipelines, page({pipeline("")}));
    const config::Account account{"bitbucket-1", "me", "bitbucket", {{"workspace", "acme"}}};
    const config::Service item{"web", "p", "bitbucket", "bitbucket-1", {{"repo", "web"}, {"branch", "main"}}};
    // The account supplies the workspace and the service the repository and branch "main".
    expect_dispatch(server, client, item, account, "#311 successful · main");
    (void)providers::fetch_status(client, item, &account);
    // Repeating the dispatch exposes its query: the branch param leads to the 30-pipeline request.
    EXPECT_EQ(server.last().query, "sort=-created_on&pagelen=30");
}

TEST_F(Bitbucket, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect from the pipelines endpoint to another
    // host.
    expect_credentials_dropped(server, "GET", kPipelines, {"authorization"}, [&] { (void)fetch(); });
}

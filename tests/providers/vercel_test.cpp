// test-session: --keyring --no-watcher --no-notify
#include "providers/vercel.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Status is read from this listing of deployments; verification and project listing use other
// paths.
constexpr const char* kDeployments = "/v7/deployments";

// The fixture's reply with its first deployment patched by `members`.
std::string deployments(const std::string& members) {
    auto reply = fixture("vercel", "deployments");
    // Only the first deployment is patched, since fetch asks for one deployment and reads that
    // entry.
    reply["deployments"][0] = with_members(reply["deployments"][0], members);
    return reply.dump();
}

// Stores the token under "vercel-1". fetch leaves the team empty by default, so the teamId
// parameter is omitted unless a test passes one.
class Vercel : public ::testing::Test {
protected:
    void SetUp() override { store_token("vercel-1", "vc_tok"); }

    providers::Status fetch(std::optional<std::string> team = std::nullopt, std::string project = "prj_1") {
        return vercel::fetch_status(client, project, team, "vercel-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The text joins the lowercased state, the commit branch and the first line of the commit message
// with " · ", dropping empty parts. Exact upper-case READY, QUEUED, BUILDING, INITIALIZING,
// BLOCKED, CANCELED and ERROR get a health; anything else, including lowercase "ready", is
// Unknown. A null or empty meta drops both branch and message.
TEST_F(Vercel, MapsTheNewestProductionDeployment) {
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {"", "ready · main · Bump version", Health::Ok},
        {R"("state":"QUEUED")", "queued · main · Bump version", Health::Running},
        {R"("state":"BUILDING","meta":null)", "building", Health::Running},
        {R"("state":"INITIALIZING","meta":{})", "initializing", Health::Running},
        {R"("state":"BLOCKED")", "blocked · main · Bump version", Health::Warning},
        {R"("state":"CANCELED")", "canceled · main · Bump version", Health::Warning},
        {R"("state":"ERROR")", "error · main · Bump version", Health::Failing},
        {R"("state":"ready")", "ready · main · Bump version", Health::Unknown},
        {R"("state":"DELETED")", "deleted · main · Bump version", Health::Unknown},
        {R"("state":"ÉCHEC")", "échec · main · Bump version", Health::Unknown},
        {R"("state":null,"meta":{"githubCommitRef":"main"})", "main", Health::Unknown},
        {R"("state":"","meta":{"githubCommitMessage":" \r\nbody"})", "", Health::Unknown},
        {R"("meta":{"githubCommitMessage":" Windows line \r\nmore","githubCommitRef":null})",
         "ready · Windows line", Health::Ok},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeployments, Reply::json(deployments(c.members)));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text) << c.members;
        EXPECT_EQ(s.health, c.health) << c.members;
    }
    // A deployment with no fields yields empty text and no link, since both come only from the
    // reply.
    server.on("GET", kDeployments, Reply::json(R"({"deployments":[{}],"pagination":{}})"));
    EXPECT_EQ(fetch(), (providers::Status{"", Health::Unknown, std::nullopt}));
    // An empty list is not a failure; it reports that nothing has been deployed to production.
    server.on("GET", kDeployments, Reply::json(R"({"deployments":[],"pagination":{"count":0}})"));
    EXPECT_EQ(fetch(), (providers::Status{"no production deployments yet", Health::Unknown, std::nullopt}));
}

// The link is the inspector page when it is a web address, otherwise the deployment's own url,
// otherwise none. A non-web scheme is ignored rather than offered, as the cases with a null url
// show.
TEST_F(Vercel, LinksToTheInspectorOrTheDeployment) {
    const struct {
        std::string members;
        std::optional<std::string> link;
    } cases[] = {
        {"", "https://vercel.com/acme/web/89qyp1cskzkLrVicDaZoDbjyHuDJ"},
        {R"("inspectorUrl":null)", "https://web-4fv2kq1x9-acme.vercel.app"},
        // Only web pages are offered for opening; another scheme counts as no inspector page.
        {R"j("inspectorUrl":"javascript:alert(1)")j", "https://web-4fv2kq1x9-acme.vercel.app"},
        {R"("inspectorUrl":"file:///etc/passwd")", "https://web-4fv2kq1x9-acme.vercel.app"},
        {R"("inspectorUrl":"file:///etc/passwd","url":null)", std::nullopt},
        {R"("inspectorUrl":null,"url":null)", std::nullopt},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeployments, Reply::json(deployments(c.members)));
        EXPECT_EQ(fetch().link, c.link) << c.members;
    }
}

// The query lists projectId, then limit=1 and target=production, then teamId only when a team is
// given.
TEST_F(Vercel, AsksForOneProductionDeploymentOfTheProject) {
    server.on("GET", kDeployments, Reply::json(deployments("")));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v7/deployments");
    EXPECT_EQ(r.query, "projectId=prj_1&limit=1&target=production");
    EXPECT_EQ(r.header("authorization"), "Bearer vc_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    (void)fetch("team_1");
    EXPECT_EQ(server.last().query, "projectId=prj_1&limit=1&target=production&teamId=team_1");

    // Stored ids are query values, never more of the query or another endpoint.
    (void)fetch(" t&x=1 ", "../x?y#z");
    r = server.last();
    EXPECT_EQ(r.path, "/v7/deployments");
    EXPECT_EQ(r.query, "projectId=..%2Fx%3Fy%23z&limit=1&target=production&teamId=+t%26x%3D1+");
}

// Failures carry no link, because the link comes only from a successful reply. A meta given as an
// array is a type error.
TEST_F(Vercel, FailureTexts) {
    auto cases = failure_cases("Vercel", R"({"pagination":{}})");
    cases.push_back({Reply::json(deployments(R"("meta":[])")), "unexpected Vercel response"});
    expect_failures(server, "GET", kDeployments, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
    });
}

// A missing token is reported with the keyring account's name, and no request reaches the server.
TEST_F(Vercel, AMissingTokenIsReportedWithoutARequest) {
    const auto s = vercel::fetch_status(client, "prj_1", std::nullopt, "vercel-none");
    EXPECT_EQ(s, (providers::Status{"no token \"vercel-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

// Scopes list the personal account first, with an empty id, then each team with its id and name. A
// null user name falls back to another user field, giving "ada", but an empty name stays an empty
// label.
TEST_F(Vercel, VerificationOffersThePersonalAccountThenEveryTeam) {
    const auto user = fixture("vercel", "user");
    auto with_user = [&](const std::string& members) {
        auto reply = user;
        reply["user"] = with_members(reply["user"], members);
        return reply.dump();
    };
    const struct {
        std::string user;
        std::string teams;
        std::vector<providers::Scope> scopes;
    } cases[] = {
        {user.dump(),
         fixture("vercel", "teams").dump(),
         {{"", "Ada Lovelace"},
          {"team_nllPyCtREAqxxdyFKbbMDlxd", "Acme"},
          {"team_T6Nq2nW8Dx0HwR7pLnsKc3aU", "Acme Labs"}}},
        {with_user(R"("name":null)"), R"({"teams":[],"pagination":{}})", {{"", "ada"}}},
        {with_user(R"("name":"")"), R"({"teams":[]})", {{"", ""}}},
    };
    for (const auto& c : cases) {
        server.on("GET", "/v2/user", Reply::json(c.user));
        server.on("GET", "/v2/teams", Reply::json(c.teams));
        auto scopes = vercel::verify_account(client, "vc_tok", empty_extras());
        ASSERT_TRUE(scopes) << scopes.error();
        EXPECT_EQ(*scopes, c.scopes);
    }
    // The teams request carries no query, just the bearer and accept headers.
    auto r = server.last();
    EXPECT_EQ(r.path, "/v2/teams");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("authorization"), "Bearer vc_tok");
    EXPECT_EQ(r.header("accept"), "application/json");
}

// The user is asked for first, and a failure there stops verification. After a 401 only one
// request was made.
TEST_F(Vercel, VerificationFailsWhenEitherRequestFails) {
    server.on("GET", "/v2/teams", Reply::json(R"({"teams":[]})"));
    server.on("GET", "/v2/user", Reply::with_status(401));
    EXPECT_EQ(error_of(vercel::verify_account(client, "vc_tok", empty_extras())),
              "Vercel rejected the credentials");
    EXPECT_EQ(server.request_count(), 1u);  // the teams are not asked for

    const auto verify = [&](const std::string& text) {
        EXPECT_EQ(error_of(vercel::verify_account(client, "vc_tok", empty_extras())), text);
    };
    auto user_fails = failure_cases("Vercel", R"({"user":{"name":"Ada"}})");
    // A null user object is malformed even when the HTTP status is fine.
    user_fails.push_back({Reply::json(R"({"user":null})"), "unexpected Vercel response"});
    expect_failures(server, "GET", "/v2/user", user_fails, verify);

    // With the user reply fixed, the teams request's failures must surface on their own. Both a
    // null teams value and a missing teams field count as malformed.
    server.on("GET", "/v2/user", Reply::json(fixture("vercel", "user").dump()));
    auto teams_fail = failure_cases("Vercel", R"({"teams":null})");
    teams_fail.push_back({Reply::json(R"({"pagination":{}})"), "unexpected Vercel response"});
    expect_failures(server, "GET", "/v2/teams", teams_fail, verify);
}

// Listing reads team_id from the account extras. A blank or non-string value is ignored and teamId
// is left off. Surrounding spaces are kept and encoded, so " team_1 " becomes "+team_1+".
TEST_F(Vercel, ListsTheProjectsOfTheAccountsTeam) {
    server.on("GET", "/v9/projects", Reply::json(fixture("vercel", "projects").dump()));
    const struct {
        Extras params;
        std::string query;
    } cases[] = {
        {empty_extras(), "limit=100"},
        {{{"team_id", "team_1"}}, "limit=100&teamId=team_1"},
        {{{"team_id", "  "}}, "limit=100"},
        {{{"team_id", 7}}, "limit=100"},
        {{{"team_id", " team_1 "}}, "limit=100&teamId=+team_1+"},
    };
    for (const auto& c : cases) {
        // Clears the recorded requests so that each case's count and last query belong to that
        // case alone.
        server.clear_requests();
        auto items = vercel::list_remote(client, "vc_tok", c.params);
        ASSERT_TRUE(items) << items.error();
        EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                              {"prj_12HKQaOmR5t5Uy6vdcQsNIiZgHGB", "web", std::nullopt, std::nullopt},
                              {"prj_8c3Xh1WqJp0RvtZ6Bf9yLmNd2EuK", "docs", std::nullopt, std::nullopt}}));
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.last().query, c.query);
        EXPECT_EQ(server.last().header("authorization"), "Bearer vc_tok");
    }
    // A project without a name fails the whole listing.
    server.on("GET", "/v9/projects", Reply::json(R"({"projects":[{"id":"prj_1"}]})"));
    EXPECT_EQ(error_of(vercel::list_remote(client, "vc_tok", empty_extras())), "unexpected Vercel response");
    // A 429 reply gets its own rate-limit text.
    server.on("GET", "/v9/projects", Reply::with_status(429));
    EXPECT_EQ(error_of(vercel::list_remote(client, "vc_tok", empty_extras())),
              "Vercel is rate limiting tarvelo");
}

// The same service item is fetched through the personal account and the team account. Only the
// team account's team_id adds teamId, and the requests are recorded in call order.
TEST_F(Vercel, TheDispatchAndTheAccountOperationsReachThisBranch) {
    server.on("GET", kDeployments, Reply::json(deployments("")));
    const config::Account personal{"vercel-1", "me", "vercel", empty_extras()};
    const config::Account team{"vercel-1", "acme", "vercel", {{"team_id", "team_1"}}};
    const config::Service item{"web", "p", "vercel", "vercel-1", {{"project_id", "prj_1"}}};
    for (const auto* account : {&personal, &team}) {
        auto s = providers::fetch_status(client, item, account);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->text, "ready · main · Bump version");
    }
    EXPECT_EQ(server.requests()[0].query, "projectId=prj_1&limit=1&target=production");
    EXPECT_EQ(server.requests()[1].query, "projectId=prj_1&limit=1&target=production&teamId=team_1");
    expect_dispatch(server, client, item, team, "ready · main · Bump version");

    tarvelo::testing::DefaultClientAt at{server};
    server.on("GET", "/v2/user", Reply::json(fixture("vercel", "user").dump()));
    server.on("GET", "/v2/teams", Reply::json(R"({"teams":[]})"));
    // The typed token is trimmed of its leading space and trailing newline before being sent.
    auto scopes = providers::verify_account("vercel", " vc_typed\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Ada Lovelace"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer vc_typed");

    server.on("GET", "/v9/projects", Reply::json(fixture("vercel", "projects").dump()));
    // The account entry carries team_id, which listing by account id turns into teamId; the token
    // comes from the keyring entry stored in SetUp.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"vercel-1\"\nname = \"Acme\"\nkind = \"vercel\"\nteam_id = \"team_1\"\n");
    auto items = providers::list_remote("vercel-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(server.last().query, "limit=100&teamId=team_1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer vc_tok");
}

// The bearer token must not follow a redirect to another origin.
TEST_F(Vercel, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kDeployments, {"authorization"}, [&] { (void)fetch(); });
}

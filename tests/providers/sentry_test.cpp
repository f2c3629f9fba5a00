// test-session: --keyring --no-watcher --no-notify
#include "providers/sentry.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The issues route for organization acme and project web; the trailing slash is part of it.
constexpr const char* kIssues = "/api/0/projects/acme/web/issues/";
constexpr const char* kOrganizations = "/api/0/organizations/";
constexpr const char* kProjects = "/api/0/organizations/acme/projects/";
constexpr const char* kLink = "https://sentry.io/organizations/acme/projects/web/";

// `n` issues, each shaped like the fixture's.
std::string issues(size_t n) {
    const Value model = fixture("sentry", "issues")[0];
    Value list = Value::array();
    // Each copy gets its own id, counting up from 6000.
    for (size_t i = 0; i < n; ++i) list.push_back(patched(model, "/id", std::to_string(6000 + i)));
    return list.dump();
}

class Sentry : public ::testing::Test {
protected:
    void SetUp() override { store_token("sentry-1", "sn_tok"); }

    // The defaults give kIssues and kLink; other arguments let the path tests vary each segment.
    providers::Status fetch(const std::string& org = "acme", const std::string& project = "web") {
        return sentry::fetch_status(client, org, project, "sentry-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Worked: 0 is Ok, 1 to 9 are Warning, and 10 or more are Failing. The request asks for at most
// 100 issues, so a full 100 reads as "100+".
TEST_F(Sentry, CountsTheUnresolvedIssuesOfTheLastDay) {
    const struct {
        size_t n;
        std::string text;
        Health health;
    } cases[] = {
        {0, "no unresolved issues in the last 24 h", Health::Ok},
        {1, "1 unresolved issue in the last 24 h", Health::Warning},
        {2, "2 unresolved issues in the last 24 h", Health::Warning},
        {9, "9 unresolved issues in the last 24 h", Health::Warning},
        {10, "10 unresolved issues in the last 24 h", Health::Failing},
        {99, "99 unresolved issues in the last 24 h", Health::Failing},
        {100, "100+ unresolved issues in the last 24 h", Health::Failing},
    };
    for (const auto& c : cases) {
        server.on("GET", kIssues, Reply::json(issues(c.n)));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.n;
    }
    // The elements are never looked into.
    server.on("GET", kIssues, Reply::json(R"([1, null, "x", {}])"));
    EXPECT_EQ(fetch().text, "4 unresolved issues in the last 24 h");
}

// The query limits the issues to the last day itself: statsPeriod only picks the stats timeline.
TEST_F(Sentry, AsksForTheUnresolvedIssuesSeenInTheLastDay) {
    server.fallback(Reply::json(issues(1)));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kIssues);
    // The colon is sent as %3A and the space as '+'.
    EXPECT_EQ(r.query, "query=is%3Aunresolved+lastSeen%3A-24h&statsPeriod=24h&limit=100");
    EXPECT_EQ(r.header("authorization"), "Bearer sn_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // Both parameters stay one segment each in the link, as in the request.
    EXPECT_EQ(fetch("../x?y", "a/b").link, "https://sentry.io/organizations/..%2Fx%3Fy/projects/a%2Fb/");
}

// With Slashes::Encode, "a/b" becomes a%2Fb, so a value can't add or leave a segment. The
// organization is checked here for the issues request and for the projects listing, and the
// project for the issues request.
TEST_F(Sentry, TheOrganizationAndProjectStayOneSegment) {
    server.fallback(Reply::json("[]"));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& org) { (void)fetch(org, "web"); },
        [](const std::string& org) { return "/api/0/projects/" + org + "/web/issues/"; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) { (void)fetch("acme", project); },
        [](const std::string& project) { return "/api/0/projects/acme/" + project + "/issues/"; });
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& org) {
            (void)sentry::list_remote(client, "sn_tok", {{"org", org}});
        },
        [](const std::string& org) { return "/api/0/organizations/" + org + "/projects/"; });
}

// A JSON null body is refused like the shared undecodable one.
TEST_F(Sentry, FailuresKeepTheLink) {
    auto cases = failure_cases("Sentry", R"({"detail":"Invalid token"})");
    cases.push_back({Reply::json("null"), "unexpected Sentry response"});
    expect_failures(server, "GET", kIssues, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // Without a stored token, the keyring's error becomes the text, and the link is kept.
    EXPECT_EQ(sentry::fetch_status(client, "acme", "web", "sentry-without-token"),
              (providers::Status{secrets::token("sentry-without-token").error(), Health::Unknown, kLink}));
}

// Each organization becomes a scope of slug and name. The request carries no query.
TEST_F(Sentry, VerifiesWithEveryOrganization) {
    server.on("GET", kOrganizations, Reply::json(fixture("sentry", "organizations").dump()));
    auto scopes = sentry::verify_account(client, "sn_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes,
              (std::vector<providers::Scope>{{"acme", "Acme Corp"}, {"side-projects", "Side projects"}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_EQ(server.last().header("authorization"), "Bearer sn_tok");

    const auto orgs = fixture("sentry", "organizations");
    // One organization lacking its name fails the whole verification. An empty list has its own
    // text, and so does a slug that isn't a text or an object in place of the list.
    auto cases = failure_cases("Sentry", without(orgs, "/1/name").dump());
    cases.push_back({Reply::json("[]"), "This token can't see any organization"});
    for (const Value& broken : {patched(orgs, "/0/slug", 5), Value::object()})
        cases.push_back({Reply::json(broken.dump()), "unexpected Sentry response"});
    expect_failures(server, "GET", kOrganizations, cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(sentry::verify_account(client, "sn_tok", empty_extras())), text);
    });
}

// Each project gives its slug and name, with no further fields. The fixture list takes one
// request.
TEST_F(Sentry, ListsTheProjectsOfTheOrganization) {
    const Extras params = {{"org", "acme"}};
    server.on("GET", kProjects, Reply::json(fixture("sentry", "projects").dump()));
    auto items = sentry::list_remote(client, "sn_tok", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"web", "Web frontend", std::nullopt, std::nullopt},
                                                          {"api", "API", std::nullopt, std::nullopt}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_EQ(server.request_count(), 1u);

    // An empty project list is a success, unlike an empty organization list in verification.
    server.on("GET", kProjects, Reply::json("[]"));
    items = sentry::list_remote(client, "sn_tok", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty());
    server.on("GET", kProjects, Reply::json(without(fixture("sentry", "projects"), "/0/slug").dump()));
    EXPECT_EQ(error_of(sentry::list_remote(client, "sn_tok", params)), "unexpected Sentry response");
}

TEST_F(Sentry, TheOperationsReachThisService) {
    server.on("GET", kIssues, Reply::json(issues(3)));
    server.on("GET", kOrganizations, Reply::json(fixture("sentry", "organizations").dump()));
    server.on("GET", kProjects, Reply::json(fixture("sentry", "projects").dump()));
    // The organization comes from the account's extras and the project from the item's.
    const config::Account account{"sentry-1", "me", "sentry", {{"org", "acme"}}};
    const config::Service item{"web", "p", "sentry", "sentry-1", {{"project", "web"}}};
    expect_dispatch(server, client, item, account,
                    providers::Status{"3 unresolved issues in the last 24 h", Health::Warning, kLink});

    tarvelo::testing::DefaultClientAt at{server};
    // Surrounding spaces are trimmed, and both fixture organizations are scopes.
    auto scopes = providers::verify_account("sentry", " sn_typed ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer sn_typed");

    tarvelo::testing::write_services(
        "[[account]]\nid = \"sentry-1\"\nname = \"me\"\nkind = \"sentry\"\norg = \"acme\"\n\n"
        "[[account]]\nid = \"sentry-2\"\nname = \"me\"\nkind = \"sentry\"\n");
    // The second account gets a token, so its listing fails on the missing org alone.
    store_token("sentry-2", "sn_other");
    auto items = providers::list_remote("sentry-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(error_of(providers::list_remote("sentry-2")), "org is missing");
}

TEST_F(Sentry, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kIssues, {"authorization"}, [&] { (void)fetch(); });
}

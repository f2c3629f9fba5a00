// test-session: --keyring --no-watcher --no-notify
#include "providers/supabase.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Path and link both end with the default project reference used by fetch.
constexpr const char* kProject = "/v1/projects/lmnopqrstuvwxabc";
constexpr const char* kLink = "https://supabase.com/dashboard/project/lmnopqrstuvwxabc";

// Returns a fresh fixture on each call, so patching one reply never leaks into another case.
Value project() {
    return fixture("supabase", "project");
}

// Same layout as the other provider fixtures: a local server, a client for it, and a token stored
// under "supabase-1" for fetch to look up.
class Supabase : public ::testing::Test {
protected:
    void SetUp() override { store_token("supabase-1", "sbp_tok"); }

    providers::Status fetch(const std::string& ref = "lmnopqrstuvwxabc") {
        return supabase::fetch_status(client, ref, "supabase-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Known upper-case states map to Ok, Running, Warning or Failing. The text is the state lowercased
// with underscores turned into spaces, so "INIT_FAILED" reads "init failed". A lowercase spelling
// of a known state, "UNKNOWN" and unrecognised words still get that text but map to Unknown.
// "ÉTAT_X" becoming "état x" shows that non-ASCII letters are lowercased too.
TEST_F(Supabase, MapsTheProjectStatus) {
    const struct {
        std::string status;
        std::string text;
        Health health;
    } cases[] = {
        {"ACTIVE_HEALTHY", "active healthy", Health::Ok},
        {"COMING_UP", "coming up", Health::Running},
        {"RESTORING", "restoring", Health::Running},
        {"UPGRADING", "upgrading", Health::Running},
        {"GOING_DOWN", "going down", Health::Running},
        {"RESTARTING", "restarting", Health::Running},
        {"RESIZING", "resizing", Health::Running},
        {"PAUSING", "pausing", Health::Running},
        {"PAUSED", "paused", Health::Warning},
        {"INACTIVE", "inactive", Health::Warning},
        {"REMOVED", "removed", Health::Failing},
        {"INIT_FAILED", "init failed", Health::Failing},
        {"PAUSE_FAILED", "pause failed", Health::Failing},
        {"RESTORE_FAILED", "restore failed", Health::Failing},
        {"ACTIVE_UNHEALTHY", "active unhealthy", Health::Failing},
        {"UNKNOWN", "unknown", Health::Unknown},
        {"active_healthy", "active healthy", Health::Unknown},
        {"ÉTAT_X", "état x", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", kProject, Reply::json(patched(project(), "/status", c.status).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // Both a missing and a null status give empty text and Unknown, with the link kept.
    for (const auto& reply : {without(project(), "/status"), patched(project(), "/status", nullptr)}) {
        server.on("GET", kProject, Reply::json(reply.dump()));
        EXPECT_EQ(fetch(), (providers::Status{"", Health::Unknown, kLink}));
    }
}

// Checks the single GET: the project path, the bearer header from the stored token, and the JSON
// accept header.
TEST_F(Supabase, SendsTheBearerGetOfTheProject) {
    server.fallback(Reply::json(project().dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kProject);
    EXPECT_EQ(r.header("authorization"), "Bearer sbp_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // The reference stays one segment, in the request and in the link.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& ref) { (void)fetch(ref); },
        [](const std::string& ref) { return "/v1/projects/" + ref; });
    // "../x?y" becomes "..%2Fx%3Fy": '/' is encoded as %2F and '?' as %3F, so the reference cannot
    // add path segments or a query to the link.
    EXPECT_EQ(fetch("../x?y").link, "https://supabase.com/dashboard/project/..%2Fx%3Fy");
}

// A project without a name is passed to failure_cases as the malformed body. A null ref and a
// numeric status are also rejected. Every failure keeps Unknown health and the link built from the
// reference.
TEST_F(Supabase, FailuresKeepTheLink) {
    auto cases = failure_cases("Supabase", without(project(), "/name").dump());
    for (const Value& broken : {patched(project(), "/ref", nullptr), patched(project(), "/status", 3)})
        cases.push_back({Reply::json(broken.dump()), "unexpected Supabase response"});
    expect_failures(server, "GET", kProject, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // With no stored token, the text is the keyring's own error, and the link is still derived
    // from the reference.
    EXPECT_EQ(supabase::fetch_status(client, "lmnopqrstuvwxabc", "supabase-without-token"),
              (providers::Status{secrets::token("supabase-without-token").error(), Health::Unknown, kLink}));
}

// All projects come from one GET of /v1/projects, with no paging parameters.
TEST_F(Supabase, ListsEveryProjectInOneRequest) {
    server.on("GET", "/v1/projects", Reply::json(fixture("supabase", "projects").dump()));
    auto projects = supabase::list_projects(client, "sbp_tok");
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_EQ(projects->size(), 2u);
    // The second fixture project has an empty ref but a set id; the two are separate fields.
    EXPECT_EQ((*projects)[1].ref, "");
    EXPECT_EQ((*projects)[1].id, "qwertyuiopasdfgh");
    EXPECT_EQ(server.last().target, "/v1/projects");
    EXPECT_EQ(server.last().header("authorization"), "Bearer sbp_tok");

    const auto list = fixture("supabase", "projects");
    // A bare empty array is a valid reply; error_of on a successful result gives "ok".
    server.on("GET", "/v1/projects", Reply::json("[]"));
    EXPECT_EQ(error_of(supabase::list_projects(client, "sbp_tok")), "ok");
    // The same list wrapped in an object is the malformed body, because the parser expects a bare
    // array.
    auto cases = failure_cases("Supabase", Value{{"projects", list}}.dump());
    // A null ref, a numeric id or a missing name in any one entry rejects the entire list.
    for (const Value& broken :
         {patched(list, "/1/ref", nullptr), patched(list, "/0/id", 7), without(list, "/0/name")})
        cases.push_back({Reply::json(broken.dump()), "unexpected Supabase response"});
    expect_failures(server, "GET", "/v1/projects", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(supabase::list_projects(client, "sbp_tok")), text);
    });
}

// Verification reads the project list, so an empty list is enough to verify. It yields one scope
// with an empty id, labelled Supabase.
TEST_F(Supabase, VerifiesAndListsTheProjects) {
    server.on("GET", "/v1/projects", Reply::json("[]"));
    auto scopes = supabase::verify_account(client, "sbp_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Supabase"}}));

    auto list = fixture("supabase", "projects");
    // The added entry has no ref or id and a null status. Unlike a null ref, this is accepted, and
    // the listed item gets an empty id and no detail.
    list.push_back(Value{{"name", "nameless"}, {"status", nullptr}});
    server.on("GET", "/v1/projects", Reply::json(list.dump()));
    auto items = supabase::list_remote(client, "sbp_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"lmnopqrstuvwxabc", "prod-db", std::nullopt, "active healthy"},
                          {"qwertyuiopasdfgh", "staging", std::nullopt, "coming up"},
                          {"", "nameless", std::nullopt, std::nullopt}}));
    // Verification and listing each sent exactly one request.
    EXPECT_EQ(server.request_count(), 2u);

    // A 403 is reported as a permission problem rather than as a rejected credential.
    server.on("GET", "/v1/projects", Reply::with_status(403));
    EXPECT_EQ(error_of(supabase::verify_account(client, "sbp_tok", empty_extras())),
              "the Supabase credentials aren't allowed to read that");
}

// The generic dispatch must route kind "supabase" with the project_ref parameter to this module.
TEST_F(Supabase, TheOperationsReachThisService) {
    server.on("GET", kProject, Reply::json(project().dump()));
    server.on("GET", "/v1/projects", Reply::json(fixture("supabase", "projects").dump()));
    const config::Account account{"supabase-1", "me", "supabase", empty_extras()};
    const config::Service item{"db", "p", "supabase", "supabase-1", {{"project_ref", "lmnopqrstuvwxabc"}}};
    expect_dispatch(server, client, item, account, "active healthy");

    tarvelo::testing::DefaultClientAt at{server};
    auto scopes = providers::verify_account("supabase", "sbp_typed", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Supabase"}}));
    tarvelo::testing::write_services(
        "[[account]]\nid = \"supabase-1\"\nname = \"me\"\nkind = \"supabase\"\n");
    auto items = providers::list_remote("supabase-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    // Listing by account id uses the token stored in SetUp, not the typed one passed to
    // verify_account.
    EXPECT_EQ(server.last().header("authorization"), "Bearer sbp_tok");
}

// The bearer token must not follow a redirect to another origin.
TEST_F(Supabase, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kProject, {"authorization"}, [&] { (void)fetch(); });
}

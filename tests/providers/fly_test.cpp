// test-session: --keyring --no-watcher --no-notify
#include "providers/fly.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Path every fetch of app "web" requests; each test registers the reply it wants here before
// fetching.
constexpr const char* kMachines = "/v1/apps/web/machines";
// Link each Fly status is expected to carry, including on failures, an empty machine list and a
// missing token.
constexpr const char* kLink = "https://fly.io/apps/web";

// One machine for machines(): its state string and the status of each of its checks, in order; an
// empty `checks` gives the machine an empty checks array.
struct Spec {
    std::string state;
    std::vector<std::string> checks;
};

// A machine list shaped like the fixture's machines, with these states and check statuses.
std::string machines(const std::vector<Spec>& specs) {
    // The fixture's first machine is the template, so every member other than state and checks
    // stays as in the real reply; fixture() throws if the file is absent.
    const Value model = fixture("fly", "machines")[0];
    Value list = Value::array();
    for (const auto& spec : specs) {
        Value m = model;
        m["state"] = spec.state;
        Value checks = Value::array();
        for (const auto& status : spec.checks) {
            // Each check copies the model's first check and changes only its status, so the
            // fixture's first machine must hold at least one check.
            Value check = model["checks"][0];
            check["status"] = status;
            checks.push_back(check);
        }
        // Assigning replaces the template's own checks, so a Spec without checks gives an empty
        // array rather than the fixture's checks.
        m["checks"] = checks;
        list.push_back(m);
    }
    return list.dump();
}

// Each test gets a fresh server and a client bound to it; SetUp stores "fo1_tok" under account id
// "fly-1", the id fetch passes.
class Fly : public ::testing::Test {
protected:
    void SetUp() override { store_token("fly-1", "fo1_tok"); }

    // The default app "web" is what makes requests land on kMachines.
    providers::Status fetch(const std::string& app = "web") {
        return fly::fetch_status(client, app, "fly-1");
    }

    // Members initialise in declaration order, so `server` exists before client_for(server) runs
    // for `client`.
    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Only lowercase "started" counts as started: in {"starting"}, {"started", passing and critical}
// one of two is started and the critical check makes it Failing. "replacing" and "created" give
// Running, stopped and suspended stay Ok, an "unknown" check counts as passing, and capitalised
// states or statuses are not recognised at all, so the last case is 0 of 2, checks passing, Ok.
TEST_F(Fly, MapsMachinesAndTheirChecks) {
    const struct {
        std::vector<Spec> machines;
        std::string text;
        Health health;
    } cases[] = {
        {{{"started", {"passing"}}, {"started", {"passing"}}},
         "2 of 2 machines started · checks passing",
         Health::Ok},
        {{{"started", {}}, {"started", {}}}, "2 of 2 machines started", Health::Ok},
        {{{"started", {}}, {"stopped", {}}}, "1 of 2 machines started", Health::Ok},
        {{{"suspended", {}}, {"stopped", {}}}, "0 of 2 machines started", Health::Ok},
        {{{"starting", {}}, {"started", {"passing", "critical"}}},
         "1 of 2 machines started · a health check is failing",
         Health::Failing},
        {{{"started", {"warning"}}, {"started", {"passing"}}},
         "2 of 2 machines started · a health check is warning",
         Health::Warning},
        {{{"replacing", {}}, {"started", {"passing"}}}, "1 of 2 machines started", Health::Running},
        {{{"created", {}}}, "0 of 1 machines started", Health::Running},
        {{{"started", {"unknown"}}}, "1 of 1 machines started · checks passing", Health::Ok},
        // A machine that failed to start is down; it wins over a warning but not over a critical check.
        {{{"failed", {}}, {"started", {"passing"}}},
         "1 of 2 machines started · a machine failed to start",
         Health::Failing},
        {{{"started", {"warning"}}, {"failed", {}}, {"starting", {}}},
         "1 of 3 machines started · a machine failed to start",
         Health::Failing},
        {{{"failed", {}}, {"started", {"critical"}}},
         "1 of 2 machines started · a health check is failing",
         Health::Failing},
        {{{"Failed", {}}, {"Started", {"Critical"}}}, "0 of 2 machines started · checks passing", Health::Ok},
    };
    // Each round replaces the reply on the same path, and the whole Status is compared, link
    // included.
    for (const auto& c : cases) {
        server.on("GET", kMachines, Reply::json(machines(c.machines)));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }

    // The unmodified fixture has two started machines whose checks pass.
    server.on("GET", kMachines, Reply::json(fixture("fly", "machines").dump()));
    EXPECT_EQ(fetch(), (providers::Status{"2 of 2 machines started · checks passing", Health::Ok, kLink}));
    auto no_checks = fixture("fly", "machines");
    // Removing the checks member entirely drops the check suffix, just as an empty checks array
    // does.
    for (auto& m : no_checks) m.erase("checks");
    server.on("GET", kMachines, Reply::json(no_checks.dump()));
    EXPECT_EQ(fetch().text, "2 of 2 machines started");
    // A list whose one element is an array holding "started" is still expected to count as one
    // started machine.
    server.on("GET", kMachines, Reply::json(R"([["started"]])"));
    EXPECT_EQ(fetch().text, "1 of 1 machines started");
    server.on("GET", kMachines, Reply::json("[]"));
    // An empty list is not a failure: it reads "no machines" with Unknown health and keeps the
    // link.
    EXPECT_EQ(fetch(), (providers::Status{"no machines", Health::Unknown, kLink}));
}

TEST_F(Fly, SendsTheBearerGetOfTheAppsMachines) {
    // The fallback answers any request with an empty list, so this test only inspects what was
    // sent.
    server.fallback(Reply::json("[]"));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kMachines);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("authorization"), "Bearer fo1_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // The app stays one segment of its own endpoint, in the request and in the link.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& app) { (void)fetch(app); },
        [](const std::string& app) { return "/v1/apps/" + app + "/machines"; });
    // "/" becomes %2F and "?" becomes %3F in the link, so the app stays one segment of the fly.io
    // path; the dots are left as written.
    EXPECT_EQ(fetch("../x?y").link, "https://fly.io/apps/..%2Fx%3Fy");
}

TEST_F(Fly, FailuresKeepTheLink) {
    auto unnamed = fixture("fly", "machines");
    // The second machine loses its state; this body goes to failure_cases with the service name.
    unnamed[1].erase("state");
    auto bad_check = fixture("fly", "machines");
    // Here checks is present but its first check has no status.
    bad_check[0]["checks"][0].erase("status");
    auto cases = failure_cases("Fly.io", unnamed.dump());
    // A 503 reply is reported as "Fly.io API 503".
    cases.push_back({Reply::with_status(503), "Fly.io API 503"});
    // Each of these bodies must read "unexpected Fly.io response": a check without status, checks
    // set to null rather than absent, and an object where the machine list belongs.
    for (const std::string& body : {bad_check.dump(), std::string(R"([{"state":"started","checks":null}])"),
                                    std::string(R"({"machines":[]})")})
        cases.push_back({Reply::json(body), "unexpected Fly.io response"});
    expect_failures(server, "GET", kMachines, cases, [&](const std::string& text) {
        // Whatever the failure, the status has Unknown health and still the app link.
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });

    // An account id with no stored token fails with secrets::token's own error text, before any
    // request: the request count stays as it was.
    const size_t sent = server.request_count();
    const auto s = fly::fetch_status(client, "web", "fly-without-token");
    EXPECT_EQ(s, (providers::Status{secrets::token("fly-without-token").error(), Health::Unknown, kLink}));
    EXPECT_EQ(server.request_count(), sent);
}

TEST_F(Fly, VerifiesTheOrganization) {
    server.on("GET", "/v1/apps", Reply::json(fixture("fly", "apps").dump()));
    // The org " my org" keeps its leading space in the scope value and label, giving two spaces
    // after "·", while the query form-encodes each space as "+".
    auto scopes = fly::verify_account(client, "fo1_tok", {{"org", " my org"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{" my org", "Fly.io ·  my org"}}));
    EXPECT_EQ(server.last().query, "org_slug=+my+org");
    EXPECT_EQ(server.last().header("authorization"), "Bearer fo1_tok");
    EXPECT_EQ(server.last().header("accept"), "application/json");

    // An organisation with zero apps still verifies, so error_of is expected to give "ok".
    server.on("GET", "/v1/apps", Reply::json(R"({"total_apps":0,"apps":[]})"));
    EXPECT_EQ(error_of(fly::verify_account(client, "fo1_tok", {{"org", "acme"}})), "ok");
    // A body with total_apps but no apps member goes to failure_cases; apps set to null must read
    // as an unexpected response.
    auto cases = failure_cases("Fly.io", R"({"total_apps":0})");
    cases.push_back({Reply::json(R"({"apps":null})"), "unexpected Fly.io response"});
    expect_failures(server, "GET", "/v1/apps", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(fly::verify_account(client, "fo1_tok", {{"org", "acme"}})), text);
    });
    // Without an org extra, verification fails with "Fill in org first".
    EXPECT_EQ(error_of(fly::verify_account(client, "fo1_tok", empty_extras())), "Fill in org first");
}

TEST_F(Fly, ListsTheOrganizationsApps) {
    server.on("GET", "/v1/apps", Reply::json(fixture("fly", "apps").dump()));
    auto items = fly::list_remote(client, "fo1_tok", {{"org", "acme"}});
    ASSERT_TRUE(items) << items.error();
    // Each app's name serves as both id and name; the detail is its machine count, singular for 1
    // and plural for 0 and 2.
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"web", "web", std::nullopt, "2 machines"},
                                                          {"worker", "worker", std::nullopt, "1 machine"},
                                                          {"cron", "cron", std::nullopt, "0 machines"}}));
    EXPECT_EQ(server.last().query, "org_slug=acme");
    // One request only: the app list is read from a single reply, with no paging.
    EXPECT_EQ(server.request_count(), 1u);

    // The machine count is an unsigned number or nothing.
    const struct {
        std::string count;
        std::string result;
    } counts[] = {
        {"null", "-"},
        {"18446744073709551615", "18446744073709551615 machines"},
        {"-1", "unexpected Fly.io response"},
        {"2.5", "unexpected Fly.io response"},
        {"3.0", "unexpected Fly.io response"},
        {"18446744073709551616", "unexpected Fly.io response"},
        {R"("3")", "unexpected Fly.io response"},
    };
    for (const auto& c : counts) {
        server.on("GET", "/v1/apps",
                  Reply::json(R"({"apps":[{"name":"web","machine_count":)" + c.count + "}]}"));
        auto listed = fly::list_remote(client, "fo1_tok", {{"org", "acme"}});
        EXPECT_EQ(listed ? listed->at(0).detail.value_or("-") : listed.error(), c.result) << c.count;
    }
    // An absent machine_count gives no detail, the same as null.
    server.on("GET", "/v1/apps", Reply::json(R"({"apps":[{"name":"web"}]})"));
    auto listed = fly::list_remote(client, "fo1_tok", {{"org", "acme"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0).detail, std::nullopt);
}

TEST_F(Fly, TheOperationsReachThisService) {
    server.on("GET", kMachines, Reply::json(fixture("fly", "machines").dump()));
    server.on("GET", "/v1/apps", Reply::json(fixture("fly", "apps").dump()));
    // The account carries the org extra and the service the app extra; expect_dispatch gets both
    // plus the text the fixture's machines produce.
    const config::Account account{"fly-1", "me", "fly", {{"org", "acme"}}};
    const config::Service item{"web", "p", "fly", "fly-1", {{"app", "web"}}};
    expect_dispatch(server, client, item, account, "2 of 2 machines started · checks passing");

    // While `at` lives, the providers:: calls below, which take no client, are expected to reach
    // this server.
    tarvelo::testing::DefaultClientAt at{server};
    server.clear_requests();
    // A missing org is reported before any request is sent.
    EXPECT_EQ(error_of(providers::verify_account("fly", "tok", std::nullopt)), "Fill in org first");
    EXPECT_EQ(server.request_count(), 0u);
    // The token " tok\n" reaches the header trimmed to "tok".
    auto scopes = providers::verify_account("fly", " tok\n", Extras{{"org", "acme"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acme", "Fly.io · acme"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer tok");

    // These list calls load services.toml themselves: fly-1 has an org and fly-2 lacks one.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"fly-1\"\nname = \"me\"\nkind = \"fly\"\norg = \"acme\"\n\n"
        "[[account]]\nid = \"fly-2\"\nname = \"me\"\nkind = \"fly\"\n");
    store_token("fly-2", "fo1_other");
    // Listing by account id uses that account's own stored token, "fo1_tok", not fly-2's.
    auto items = providers::list_remote("fly-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 3u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer fo1_tok");
    // The account without an org fails with "org is missing", a different text from
    // verify_account's "Fill in org first".
    EXPECT_EQ(error_of(providers::list_remote("fly-2")), "org is missing");
}

TEST_F(Fly, ARedirectElsewhereCarriesNoToken) {
    // Only the authorization header is named as the credential to drop.
    expect_credentials_dropped(server, "GET", kMachines, {"authorization"}, [&] { (void)fetch(); });
}

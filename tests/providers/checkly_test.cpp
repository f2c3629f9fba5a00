// test-session: --keyring --no-watcher --no-notify
#include "providers/checkly.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The check id shared by the tests; kStatus is the path fetch must request for it, one segment
// under /v1/check-statuses, and kStatuses is the listing path used by verify_account and
// list_remote.
constexpr const char* kCheck = "2d3c2f6e-6b0e-4c41-9a51-1f4c5e7b9a10";
constexpr const char* kStatus = "/v1/check-statuses/2d3c2f6e-6b0e-4c41-9a51-1f4c5e7b9a10";
constexpr const char* kStatuses = "/v1/check-statuses";
// Every Status for kCheck carries this link, whether the fetch passed, failed or could not even
// find a key.
constexpr const char* kLink = "https://app.checklyhq.com/checks/2d3c2f6e-6b0e-4c41-9a51-1f4c5e7b9a10";

// Each test gets a fresh HttpServer and a client aimed at it. SetUp stores the key "cu_key" under
// "checkly-1" before any test runs, so fetch finds a token unless a test names another key id.
class Checkly : public ::testing::Test {
protected:
    void SetUp() override { store_token("checkly-1", "cu_key"); }

    // Fetches with account "acct-42" and key id "checkly-1"; the id defaults to kCheck and is
    // overridden only to probe how odd ids are put into the path and the link.
    providers::Status fetch(const std::string& check = kCheck) {
        return checkly::fetch_status(client, "acct-42", check, "checkly-1");
    }

    // server is declared before client so that it is already built when client_for(server) runs in
    // client's initializer; members are initialised in declaration order.
    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Each case merges its members into the fixture and states the whole Status expected. Failures
// outrank errors, and errors outrank degradation (errors give "the check itself errored" and
// Warning, degradation alone gives "degraded"). A null sslDaysRemaining drops the certificate
// part. Days are floored, so -2.5 becomes -3, and values beyond a signed 64-bit range clamp to its
// ends, 9223372036854775807 and -9223372036854775808.
TEST_F(Checkly, TheFlagsGiveTheHealthAndTheCertificateItsDays) {
    const Value status = fixture("checkly", "check-status");
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {"", "passing \u00b7 certificate 41 days left", Health::Ok},
        {R"("hasFailures": true, "hasErrors": true, "isDegraded": true)",
         "failing \u00b7 certificate 41 days left", Health::Failing},
        {R"("hasErrors": true, "isDegraded": true, "sslDaysRemaining": null)", "the check itself errored",
         Health::Warning},
        {R"("isDegraded": true, "sslDaysRemaining": null)", "degraded", Health::Warning},
        // The days never change the health; they are rounded down, also below zero.
        {R"("sslDaysRemaining": -2.5)", "passing \u00b7 certificate -3 days left", Health::Ok},
        {R"("sslDaysRemaining": 0)", "passing \u00b7 certificate 0 days left", Health::Ok},
        {R"("sslDaysRemaining": 1e300)", "passing \u00b7 certificate 9223372036854775807 days left",
         Health::Ok},
        {R"("sslDaysRemaining": -1e300)", "passing \u00b7 certificate -9223372036854775808 days left",
         Health::Ok},
    };
    // Each round serves its own reply at kStatus before fetching; the members text labels any
    // failing round.
    for (const auto& c : cases) {
        server.on("GET", kStatus, Reply::json(with_members(status, c.members).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.members;
    }
    // Without any of the flags a check passes; without the days there is no certificate part.
    Value bare = status;
    // Removing all four keys shows that absent flags count as false and absent days leave only
    // "passing".
    for (const char* key : {"hasFailures", "hasErrors", "isDegraded", "sslDaysRemaining"}) bare.erase(key);
    server.on("GET", kStatus, Reply::json(bare.dump()));
    EXPECT_EQ(fetch(), (providers::Status{"passing", Health::Ok, kLink}));
}

// One base address that ends in /v1; the key first, then the account.
TEST_F(Checkly, AsksForTheCheckWithTheKeyAndTheAccount) {
    // A fallback answers whatever path is asked, so last() records the request even if its target
    // is wrong.
    server.fallback(Reply::json(fixture("checkly", "check-status").dump()));
    (void)fetch();
    const auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kStatus);
    EXPECT_EQ(r.header("authorization"), "Bearer cu_key");
    EXPECT_EQ(r.header("x-checkly-account"), "acct-42");
    EXPECT_EQ(r.header("accept"), "application/json");
    // Header names are lower-cased into a list in the order they were sent, so at() gives each
    // one's position; an absent name would get the list's size, which the presence checks above
    // rule out.
    std::vector<std::string> names;
    for (auto [name, value] : r.headers) {
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.push_back(name);
    }
    const auto at = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(at("authorization"), at("x-checkly-account"));

    // The check id stays one segment, in the request and in the link.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& id) { (void)fetch(id); },
        [](const std::string& id) { return "/v1/check-statuses/" + id; });
    // The path rule sends ids from path_cases with slashes encoded and expects each one as a
    // single segment; the link encodes the same way, so "../x?y" becomes "..%2Fx%3Fy".
    EXPECT_EQ(fetch("../x?y").link, "https://app.checklyhq.com/checks/..%2Fx%3Fy");
}

TEST_F(Checkly, FailuresKeepTheLink) {
    const Value status = fixture("checkly", "check-status");
    // The shared failure cases use a body without checkId as their malformed reply; the extra
    // cases add a missing name, a null flag and days given as a string, each read as an unexpected
    // response.
    auto cases = failure_cases("Checkly", without(status, "/checkId").dump());
    cases.push_back({Reply::json(without(status, "/name").dump()), "unexpected Checkly response"});
    cases.push_back(
        {Reply::json(patched(status, "/hasErrors", nullptr).dump()), "unexpected Checkly response"});
    cases.push_back(
        {Reply::json(patched(status, "/sslDaysRemaining", "41").dump()), "unexpected Checkly response"});
    // However the fetch fails, the Status keeps kLink and reports Health::Unknown, with the
    // failure's text.
    expect_failures(server, "GET", kStatus, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // With no key stored under the id, the text is whatever secrets::token reports for that id.
    EXPECT_EQ(checkly::fetch_status(client, "acct-42", kCheck, "checkly-without-key"),
              (providers::Status{secrets::token("checkly-without-key").error(), Health::Unknown, kLink}));
}

// The account id is passed with spaces around it: the scope keeps it exactly as entered, while the
// header check sees it trimmed by the test server.
TEST_F(Checkly, VerifiesWithTheAccountIdAsEntered) {
    server.on("GET", kStatuses, Reply::json(fixture("checkly", "check-statuses").dump()));
    auto scopes = checkly::verify_account(client, "cu_key", {{"account_id", " acct-42 "}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{" acct-42 ", "Checkly"}}));
    EXPECT_EQ(server.last().target, kStatuses);
    EXPECT_EQ(server.last().header("authorization"), "Bearer cu_key");
    EXPECT_EQ(server.last().header("x-checkly-account"), "acct-42");  // HTTP drops the spaces around it

    // An account without checks verifies; the reply is still read, and a wrong account is whatever the
    // service answers.
    server.on("GET", kStatuses, Reply::json("[]"));
    // An empty list is still a valid reply and verifies the account.
    EXPECT_EQ(error_of(checkly::verify_account(client, "cu_key", {{"account_id", "acct-42"}})), "ok");
    const Value statuses = fixture("checkly", "check-statuses");
    // Here a list whose second entry lacks checkId is the malformed body, and a single object in
    // place of the list is refused too.
    auto cases = failure_cases("Checkly", without(statuses, "/1/checkId").dump());
    cases.push_back({Reply::json(statuses[0].dump()), "unexpected Checkly response"});
    expect_failures(server, "GET", kStatuses, cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(checkly::verify_account(client, "cu_key", {{"account_id", "acct-42"}})), text);
    });
}

TEST_F(Checkly, ListsEveryCheck) {
    const Extras params = {{"account_id", "acct-42"}};
    server.on("GET", kStatuses, Reply::json(fixture("checkly", "check-statuses").dump()));
    // A single request returns every check as a RemoteItem with its id and name, the last two
    // fields left empty.
    auto items = checkly::list_remote(client, "cu_key", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{kCheck, "API health", std::nullopt, std::nullopt},
                                                          {"9e0a7d35-2c4b-4f9e-b1d8-5a6c3e2f1b07",
                                                           "Checkout flow", std::nullopt, std::nullopt}}));
    EXPECT_EQ(server.last().target, kStatuses);
    EXPECT_EQ(server.last().header("x-checkly-account"), "acct-42");
    EXPECT_EQ(server.request_count(), 1u);

    // One entry without a name fails the whole listing rather than being skipped.
    server.on("GET", kStatuses, Reply::json(without(fixture("checkly", "check-statuses"), "/0/name").dump()));
    EXPECT_EQ(error_of(checkly::list_remote(client, "cu_key", params)), "unexpected Checkly response");
}

TEST_F(Checkly, TheOperationsReachThisService) {
    server.on("GET", kStatus, Reply::json(fixture("checkly", "check-status").dump()));
    server.on("GET", kStatuses, Reply::json(fixture("checkly", "check-statuses").dump()));
    // The account holds account_id in its extras and the service holds check_id; expect_dispatch
    // runs the fetch through the registry and expects the same Status that a direct fetch gives.
    const config::Account account{"checkly-1", "me", "checkly", {{"account_id", "acct-42"}}};
    const config::Service item{"api", "p", "checkly", "checkly-1", {{"check_id", kCheck}}};
    expect_dispatch(server, client, item, account,
                    providers::Status{"passing \u00b7 certificate 41 days left", Health::Ok, kLink});

    // DefaultClientAt points the default client at the test server, so the calls that build their
    // own client reach it.
    tarvelo::testing::DefaultClientAt at{server};
    // Through this path the typed key " cu_typed " goes out trimmed, as the Bearer header shows.
    auto scopes = providers::verify_account("checkly", " cu_typed ", Extras{{"account_id", "acct-42"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"acct-42", "Checkly"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer cu_typed");
    // Without extras, verification stops before any request and asks for account_id.
    EXPECT_EQ(error_of(providers::verify_account("checkly", "cu_typed", std::nullopt)),
              "Fill in account_id first");

    // list_remote by account id reads these accounts from the services file and the stored token;
    // checkly-2 has a token but no account_id, so it fails on the missing parameter.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"checkly-1\"\nname = \"me\"\nkind = \"checkly\"\naccount_id = \"acct-42\"\n\n"
        "[[account]]\nid = \"checkly-2\"\nname = \"me\"\nkind = \"checkly\"\n");
    store_token("checkly-2", "cu_other");
    auto items = providers::list_remote("checkly-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(error_of(providers::list_remote("checkly-2")), "account_id is missing");
}

TEST_F(Checkly, ARedirectElsewhereCarriesNoKey) {
    // A redirect to another origin must not forward the authorization header.
    expect_credentials_dropped(server, "GET", kStatus, {"authorization"}, [&] { (void)fetch(); });
}

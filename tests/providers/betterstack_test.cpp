// test-session: --keyring --no-watcher --no-notify
#include "providers/betterstack.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Single-monitor endpoint for the fixture's monitor id, which fetch() asks for when no id is
// given.
constexpr const char* kMonitor = "/api/v2/monitors/2089305";
constexpr const char* kMonitors = "/api/v2/monitors";
// Every result carries this link, whether the status was mapped, left empty or replaced by a
// failure text.
constexpr const char* kLink = "https://uptime.betterstack.com";

// SetUp stores the token "bs_tok" under the account id "bs-1" before each test, so fetch() finds
// it; the client is built for the local server, so every request lands there and can be inspected.
class BetterStack : public ::testing::Test {
protected:
    void SetUp() override { store_token("bs-1", "bs_tok"); }

    // The id is overridable so the path rule below can pass hostile ids; the account id stays
    // "bs-1".
    providers::Status fetch(const std::string& id = "2089305") {
        return betterstack::fetch_status(client, id, "bs-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

TEST_F(BetterStack, MapsTheMonitorsStatus) {
    // Only the five lowercase words map to a health, and case matters: "Up" and "DOWN" fall to
    // Unknown, as do "paused" and the empty string, while the text is always the raw status.
    const struct {
        std::string status;
        Health health;
    } cases[] = {
        {"up", Health::Ok},
        {"pending", Health::Running},
        {"validating", Health::Running},
        {"maintenance", Health::Warning},
        {"down", Health::Failing},
        {"paused", Health::Unknown},
        {"Up", Health::Unknown},
        {"DOWN", Health::Unknown},
        {"", Health::Unknown},
    };
    // Each pass re-registers the route with the fixture's status replaced, so this fetch reads
    // this case's word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.on(
            "GET", kMonitor,
            Reply::json(
                patched(fixture("betterstack", "monitor"), "/data/attributes/status", c.status).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.status, c.health, kLink}));
    }
    // A removed status, a null status and an emptied attributes object all give an empty text with
    // Unknown, not an error; only removing attributes entirely (see the failure test) counts as an
    // unexpected response.
    for (const Value& reply :
         {without(fixture("betterstack", "monitor"), "/data/attributes/status"),
          patched(fixture("betterstack", "monitor"), "/data/attributes/status", nullptr),
          patched(fixture("betterstack", "monitor"), "/data/attributes", Value::object())}) {
        server.on("GET", kMonitor, Reply::json(reply.dump()));
        EXPECT_EQ(fetch(), (providers::Status{"", Health::Unknown, kLink}));
    }
}

TEST_F(BetterStack, AsksForTheItemsMonitor) {
    // A fallback answers any path, so the request is recorded even if its target were wrong and
    // the checks below show the difference.
    server.fallback(Reply::json(fixture("betterstack", "monitor").dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kMonitor);
    EXPECT_EQ(r.header("authorization"), "Bearer bs_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // The id stays one segment of the path: it can't reach another endpoint.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& id) { (void)fetch(id); },
        [](const std::string& id) { return "/api/v2/monitors/" + id; });
}

TEST_F(BetterStack, FailuresKeepTheLink) {
    // The shared failure replies, with this body as the one that fails to decode; the three
    // additions are shapes only this service produces.
    auto cases = failure_cases("Better Stack", R"({"errors":"Not found"})");
    // A numeric id, a missing attributes object and the list reply in place of one monitor are
    // each rejected as unexpected.
    cases.push_back({Reply::json(patched(fixture("betterstack", "monitor"), "/data/id", 2089305).dump()),
                     "unexpected Better Stack response"});
    cases.push_back({Reply::json(without(fixture("betterstack", "monitor"), "/data/attributes").dump()),
                     "unexpected Better Stack response"});
    cases.push_back(
        {Reply::json(fixture("betterstack", "monitors").dump()), "unexpected Better Stack response"});
    expect_failures(server, "GET", kMonitor, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // With no token under that account id, the text is the keyring lookup's own error, and the
    // link is still kept.
    EXPECT_EQ(betterstack::fetch_status(client, "2089305", "bs-without-token"),
              (providers::Status{secrets::token("bs-without-token").error(), Health::Unknown, kLink}));
}

TEST_F(BetterStack, VerifiesWithOneMonitorAsked) {
    // An empty page verifies: success rests on the reply decoding, not on any monitor existing.
    server.on("GET", kMonitors, Reply::json(R"({"data":[],"pagination":{"next":null}})"));
    auto scopes = betterstack::verify_account(client, "bs_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    // One scope with an empty id, labelled with the service name.
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Better Stack"}}));
    EXPECT_EQ(server.last().query, "per_page=1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer bs_tok");

    // Here {"data":null} is the body that fails to decode.
    expect_failures(server, "GET", kMonitors, failure_cases("Better Stack", R"({"data":null})"),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(betterstack::verify_account(client, "bs_tok", empty_extras())),
                                  text);
                    });
}

TEST_F(BetterStack, ListsTheMonitorsOfOnePage) {
    server.on("GET", kMonitors, Reply::json(fixture("betterstack", "monitors").dump()));
    auto items = betterstack::list_remote(client, "bs_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    // Without a name a monitor is listed under its id; without an address it has no second line.
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"2089305", "Shop health", std::nullopt, "https://shop.example.com/health"},
                          {"2089311", "2089311", std::nullopt, std::nullopt}}));
    // per_page=250 and a single request show that only the first page is read.
    EXPECT_EQ(server.last().query, "per_page=250");
    EXPECT_EQ(server.request_count(), 1u);

    // An empty name is kept empty; only a missing name falls back to the id.
    server.on(
        "GET", kMonitors,
        Reply::json(
            patched(fixture("betterstack", "monitors"), "/data/1/attributes/pronounceable_name", "").dump()));
    items = betterstack::list_remote(client, "bs_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->at(1).name, "");

    // One monitor without an id fails the whole listing instead of being skipped.
    server.on("GET", kMonitors,
              Reply::json(without(fixture("betterstack", "monitors"), "/data/0/id").dump()));
    EXPECT_EQ(error_of(betterstack::list_remote(client, "bs_tok", empty_extras())),
              "unexpected Better Stack response");
}

TEST_F(BetterStack, TheOperationsReachThisService) {
    server.on(
        "GET", kMonitor,
        Reply::json(patched(fixture("betterstack", "monitor"), "/data/attributes/status", "down").dump()));
    server.on("GET", kMonitors, Reply::json(fixture("betterstack", "monitors").dump()));
    const config::Account account{"bs-1", "Acme", "betterstack", empty_extras()};
    const config::Service item{"shop", "p", "betterstack", "bs-1", {{"monitor_id", "2089305"}}};
    expect_dispatch(server, client, item, account, providers::Status{"down", Health::Failing, kLink});

    // Points the default client at the test server, so the calls below that take no client still
    // reach it.
    tarvelo::testing::DefaultClientAt at{server};
    // The typed token is trimmed of its leading space and trailing newline before it is sent, as
    // the header check shows.
    auto scopes = providers::verify_account("betterstack", " bs_typed\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Better Stack"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer bs_typed");

    // Listing by account id reads the account from this services file and the token stored in
    // SetUp.
    tarvelo::testing::write_services("[[account]]\nid = \"bs-1\"\nname = \"Acme\"\nkind = \"betterstack\"\n");
    auto items = providers::list_remote("bs-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
}

TEST_F(BetterStack, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect from the monitor endpoint to another
    // host.
    expect_credentials_dropped(server, "GET", kMonitor, {"authorization"}, [&] { (void)fetch(); });
}

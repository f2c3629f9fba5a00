// test-session: --keyring --no-watcher --no-notify
#include "providers/stripe.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Endpoint id shared by the default fetch, the request path and the expected dashboard link, so
// all three must stay in step if it changes.
constexpr const char* kId = "we_1QkXp2LkdIwHu7ixHn6mYb3c";
constexpr const char* kEndpoint = "/v1/webhook_endpoints/we_1QkXp2LkdIwHu7ixHn6mYb3c";
constexpr const char* kEndpoints = "/v1/webhook_endpoints";
constexpr const char* kLink = "https://dashboard.stripe.com/webhooks/we_1QkXp2LkdIwHu7ixHn6mYb3c";

// Each test gets a local HTTP server, a client aimed at it, and a keyring token under account
// "stripe-1". The fetch helper calls the real stripe::fetch_status with that account, so only the
// reply body varies between cases.
class Stripe : public ::testing::Test {
protected:
    // Stores the token before every test. The failure test relies on no token being stored under
    // "stripe-without-token".
    void SetUp() override { store_token("stripe-1", "rk_live_tok"); }

    providers::Status fetch(const std::string& id = kId) {
        return stripe::fetch_status(client, id, "stripe-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Only the exact lowercase words map to a health: "enabled" is Ok, and "disabled" is Failing with
// wording appended. Other spellings such as "Enabled" or "DISABLED", unknown words, empty and null
// keep the raw value as text with Unknown. The link is set in every case.
TEST_F(Stripe, MapsTheEndpointsStatus) {
    const struct {
        Value status;
        std::string text;
        Health health;
    } cases[] = {
        {"enabled", "enabled", Health::Ok},
        {"disabled", "disabled, Stripe stopped delivering events", Health::Failing},
        {"Enabled", "Enabled", Health::Unknown},
        {"DISABLED", "DISABLED", Health::Unknown},
        {"paused", "paused", Health::Unknown},
        {"", "", Health::Unknown},
        {nullptr, "", Health::Unknown},
    };
    for (const auto& c : cases) {
        // Names the status value in any failure message, so a broken iteration shows which case it
        // was.
        SCOPED_TRACE(c.status.dump());
        // Registering the route again replaces the previous reply, so each fetch sees only the
        // current case's body.
        server.on("GET", kEndpoint,
                  Reply::json(patched(fixture("stripe", "webhook_endpoint"), "/status", c.status).dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // A reply with no status at all is treated like a null one: empty text, Unknown health, link
    // still present.
    server.on("GET", kEndpoint,
              Reply::json(without(fixture("stripe", "webhook_endpoint"), "/status").dump()));
    EXPECT_EQ(fetch(), (providers::Status{"", Health::Unknown, kLink}));
}

// Checks the one request a fetch makes: its method and path, the bearer header taken from the
// keyring token, and the JSON accept header.
TEST_F(Stripe, AsksForTheItemsEndpoint) {
    // The fallback answers any target, so the assertions observe the path fetch actually built
    // rather than only one that was registered.
    server.fallback(Reply::json(fixture("stripe", "webhook_endpoint").dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kEndpoint);
    EXPECT_EQ(r.header("authorization"), "Bearer rk_live_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // The id stays one segment, in the request and in the link.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode), [&](const std::string& id) { (void)fetch(id); },
        [](const std::string& id) { return "/v1/webhook_endpoints/" + id; });
    // Reserved characters in the id are percent-encoded in the link as well. For example,
    // "../../v1/charges#x" becomes "..%2F..%2Fv1%2Fcharges%23x": each '/' turns into %2F and '#'
    // into %23, while the dots are left as they are.
    EXPECT_EQ(fetch("../../v1/charges#x").link,
              "https://dashboard.stripe.com/webhooks/..%2F..%2Fv1%2Fcharges%23x");
}

// Every failure gives Unknown health but still carries the link built from the id. Failures
// include the error statuses, the error body, a reply missing url, and a wrongly typed status. The
// user can still open the endpoint page.
TEST_F(Stripe, FailuresKeepTheEndpointsLink) {
    auto cases = failure_cases(
        "Stripe", R"({"error":{"code":"resource_missing","message":"No such webhook endpoint"}})");
    cases.push_back({Reply::json(without(fixture("stripe", "webhook_endpoint"), "/url").dump()),
                     "unexpected Stripe response"});
    // A boolean status is a type mismatch rather than an unrecognised word, so the whole reply is
    // rejected instead of falling through to Unknown.
    cases.push_back({Reply::json(patched(fixture("stripe", "webhook_endpoint"), "/status", true).dump()),
                     "unexpected Stripe response"});
    expect_failures(server, "GET", kEndpoint, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // With no stored token, the status text is exactly the keyring lookup's own error text, and
    // the link is still computed from the id.
    EXPECT_EQ(stripe::fetch_status(client, kId, "stripe-without-token"),
              (providers::Status{secrets::token("stripe-without-token").error(), Health::Unknown, kLink}));
}

// Verification lists endpoints with limit=1, so it asks for at most one item. An empty list still
// succeeds and yields a single scope with an empty id, labelled Stripe.
TEST_F(Stripe, VerifiesWithOneEndpointAsked) {
    server.on("GET", kEndpoints,
              Reply::json(R"({"object":"list","data":[],"has_more":false,"url":"/v1/webhook_endpoints"})"));
    auto scopes = stripe::verify_account(client, "rk_live_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Stripe"}}));
    EXPECT_EQ(server.last().query, "limit=1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer rk_live_tok");

    // A list object without data is passed to failure_cases as the malformed body, and it must
    // come back as the matching failure text.
    expect_failures(server, "GET", kEndpoints, failure_cases("Stripe", R"({"object":"list"})"),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(stripe::verify_account(client, "rk_live_tok", empty_extras())),
                                  text);
                    });
}

// Listing maps each endpoint to its id and address. The second endpoint carries no status, so its
// last field is nullopt rather than an empty string.
TEST_F(Stripe, ListsEndpointsUnderTheirAddress) {
    server.on("GET", kEndpoints, Reply::json(fixture("stripe", "webhook_endpoints").dump()));
    auto items = stripe::list_remote(client, "rk_live_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {kId, "https://shop.example.com/stripe/webhook", std::nullopt, "enabled"},
                          {"we_1PbR0aLkdIwHu7ixQ2sVn8Tz", "https://billing.example.com/hooks/stripe",
                           std::nullopt, std::nullopt}}));
    EXPECT_EQ(server.last().query, "limit=100");
    // A single request with limit=100 is all the listing sent for this fixture.
    EXPECT_EQ(server.request_count(), 1u);

    // One item without a url fails the whole listing; it is not silently skipped.
    server.on("GET", kEndpoints,
              Reply::json(without(fixture("stripe", "webhook_endpoints"), "/data/1/url").dump()));
    EXPECT_EQ(error_of(stripe::list_remote(client, "rk_live_tok", empty_extras())),
              "unexpected Stripe response");
}

// Goes through the generic providers entry points, checking that kind "stripe" is routed to this
// module for dispatch, verification and listing.
TEST_F(Stripe, TheOperationsReachThisService) {
    server.on("GET", kEndpoint,
              Reply::json(patched(fixture("stripe", "webhook_endpoint"), "/status", "disabled").dump()));
    server.on("GET", kEndpoints, Reply::json(fixture("stripe", "webhook_endpoints").dump()));
    const config::Account account{"stripe-1", "Stripe", "stripe", empty_extras()};
    const config::Service item{"hooks", "p", "stripe", "stripe-1", {{"endpoint_id", kId}}};
    expect_dispatch(server, client, item, account,
                    providers::Status{"disabled, Stripe stopped delivering events", Health::Failing, kLink});

    tarvelo::testing::DefaultClientAt at{server};
    // The typed key has a leading tab and a trailing space. The header below shows it was trimmed
    // before being sent.
    auto scopes = providers::verify_account("stripe", "\trk_typed ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Stripe"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer rk_typed");

    // list_remote by account id reads the services file, so an account entry is written first. The
    // token it sends comes from the keyring entry stored in SetUp.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"stripe-1\"\nname = \"Stripe\"\nkind = \"stripe\"\n");
    auto items = providers::list_remote("stripe-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
}

// If the server redirects to another origin, the authorization header must not be sent along.
TEST_F(Stripe, ARedirectElsewhereCarriesNoKey) {
    expect_credentials_dropped(server, "GET", kEndpoint, {"authorization"}, [&] { (void)fetch(); });
}

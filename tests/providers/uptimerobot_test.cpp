// test-session: --keyring --no-watcher --no-notify
#include "providers/uptimerobot.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// Every call posts to this single path. The link is the dashboard root with no per-monitor part,
// so it is the same on success and on failure.
constexpr const char* kPath = "/v2/getMonitors";
constexpr const char* kLink = "https://dashboard.uptimerobot.com";

// Builds a successful reply holding one monitor per (id, status) pair, each named "m". Ids are
// JSON numbers; the failure test shows that a string id is rejected.
std::string reply_with(std::vector<std::pair<uint64_t, int>> monitors) {
    Value list = Value::array();
    for (auto [id, status] : monitors)
        list.push_back(Value{{"id", id}, {"friendly_name", "m"}, {"status", status}});
    return Value{{"stat", "ok"}, {"monitors", list}}.dump();
}

class UptimeRobot : public ::testing::Test {
protected:
    // The API key is stored under "ur-1"; fetch and the form body read it from there.
    void SetUp() override { store_token("ur-1", "u1-key"); }

    providers::Status fetch(const std::string& id = "777712") {
        return uptimerobot::fetch_status(client, id, "ur-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Codes 2, 8 and 9 map to Ok, Warning and Failing, and 0 reads "paused". Any other code, whether
// 1, 5 or 42, reads "not checked yet" with Unknown.
TEST_F(UptimeRobot, MapsTheStatusCodes) {
    const struct {
        int status;
        std::string text;
        Health health;
    } cases[] = {
        {0, "paused", Health::Unknown},
        {1, "not checked yet", Health::Unknown},
        {2, "up", Health::Ok},
        {5, "not checked yet", Health::Unknown},
        {8, "seems down", Health::Warning},
        {9, "down", Health::Failing},
        {42, "not checked yet", Health::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.on("POST", kPath, Reply::json(reply_with({{777712, c.status}})));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
}

// The fixture reply holds several monitors, and fetch picks the one whose id matches the item's
// id.
TEST_F(UptimeRobot, TakesOnlyTheItemsOwnMonitor) {
    server.on("POST", kPath, Reply::json(fixture("uptimerobot", "getMonitors").dump()));
    EXPECT_EQ(fetch("777713"), (providers::Status{"down", Health::Failing, kLink}));
    // Whitespace around the stored id is trimmed before matching.
    EXPECT_EQ(fetch(" 777712\n"), (providers::Status{"up", Health::Ok, kLink}));
    // Ids that are not the exact decimal of a listed monitor match nothing, including a leading
    // zero or a suffix. Such an id gives the unknown-monitor text rather than a parse failure.
    for (const char* id : {"12-34", "777712-1", "0777712", "x"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(fetch(id),
                  (providers::Status{"UptimeRobot doesn't know that monitor", Health::Unknown, kLink}));
    }
    // A reply with no monitors field also ends in the unknown-monitor text.
    server.on("POST", kPath, Reply::json(R"({"stat":"ok"})"));
    EXPECT_EQ(fetch().text, "UptimeRobot doesn't know that monitor");
}

// A null list of monitors, like a missing one, is an empty list in each call.
TEST_F(UptimeRobot, NullMonitorsAreNone) {
    // Each call is wrapped as a function returning a string, so one table can check status,
    // verification and listing against the same two replies.
    const struct {
        const char* call;
        std::function<std::string()> outcome;
        std::string expected;
    } calls[] = {
        {"status", [&] { return fetch().text; }, "UptimeRobot doesn't know that monitor"},
        {"verification",
         [&] {
             auto scopes = uptimerobot::verify_account(client, "k", empty_extras());
             if (!scopes) return scopes.error();
             std::string labels = "scopes:";
             for (const auto& scope : *scopes) labels += " " + scope.label;
             return labels;
         },
         "scopes: UptimeRobot"},
        {"listing",
         [&] {
             auto items = uptimerobot::list_remote(client, "k", empty_extras());
             return items ? "items " + ::testing::PrintToString(items->size()) : items.error();
         },
         "items 0"},
    };
    // Both the null list and the absent list are run through all three calls.
    for (const char* reply : {R"({"stat":"ok","monitors":null})", R"({"stat":"ok"})"}) {
        server.on("POST", kPath, Reply::json(reply));
        for (const auto& c : calls) EXPECT_EQ(c.outcome(), c.expected) << c.call << " of " << reply;
    }
}

// The request is form-encoded with the key in the body and no authorization header. Fetch appends
// monitors=<id> after the paging fields, while verification leaves it off.
TEST_F(UptimeRobot, SendsTheExactForm) {
    server.fallback(Reply::json(reply_with({})));
    // "12-34" is sent unchanged, since '-' needs no form encoding even though the id matches no
    // monitor.
    fetch("12-34");
    auto r = server.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kPath);
    EXPECT_EQ(r.body, "api_key=u1-key&format=json&limit=50&offset=0&monitors=12-34");
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.has_header("authorization"));
    ASSERT_TRUE(uptimerobot::verify_account(client, "k y", empty_extras()));
    // The space in "k y" is form-encoded as '+'.
    EXPECT_EQ(server.last().body, "api_key=k+y&format=json&limit=50&offset=0");
}

TEST_F(UptimeRobot, FailureTextsKeepTheLink) {
    // Every status is worded alike.
    std::map<int, std::string> numbered;
    // Builds the expected texts passed to failure_cases, each in the same shape: 429, for example,
    // must read "UptimeRobot API 429".
    for (int status : {401, 403, 404, 429, 500, 502})
        numbered[status] = "UptimeRobot API " + std::to_string(status);
    auto cases = failure_cases("UptimeRobot", R"({"monitors":[]})", numbered);
    // These are successful HTTP replies whose bodies still fail. A refusal message is cut at its
    // first newline, so "api_key is wrong\nreally" yields "api_key is wrong". An upper-case "OK"
    // counts as a refusal, and a null message falls back to "request refused". A null stat, a
    // string id, or a status of 256 (unlike 42) cannot be parsed.
    const std::pair<const char*, const char*> own[] = {
        {R"({"stat":"fail","error":{"type":"invalid_parameter","message":"api_key is wrong\nreally"}})",
         "UptimeRobot: api_key is wrong"},
        {R"({"stat":"OK"})", "UptimeRobot: request refused"},
        {R"({"stat":"fail","error":{"message":null}})", "UptimeRobot: request refused"},
        {R"({"stat":null})", "unexpected UptimeRobot response"},
        {R"({"stat":"ok","monitors":[{"id":"1","friendly_name":"a","status":2}]})",
         "unexpected UptimeRobot response"},
        {R"({"stat":"ok","monitors":[{"id":1,"friendly_name":"a","status":256}]})",
         "unexpected UptimeRobot response"},
    };
    for (const auto& [body, text] : own) cases.push_back({Reply::json(body), text});
    expect_failures(server, "POST", kPath, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // An error object next to stat "ok" is ignored, because stat alone decides success.
    server.on("POST", kPath, Reply::json(R"({"stat":"ok","error":{"message":"x"}})"));
    EXPECT_TRUE(uptimerobot::verify_account(client, "k", empty_extras()));
}

// Verification yields one scope labelled UptimeRobot. Listing turns each monitor into id and name,
// with the address as detail; the second monitor has none, so its detail is nullopt.
TEST_F(UptimeRobot, VerifiesAndLists) {
    server.on("POST", kPath, Reply::json(fixture("uptimerobot", "getMonitors").dump()));
    auto scopes = uptimerobot::verify_account(client, "k", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "UptimeRobot"}}));

    auto items = uptimerobot::list_remote(client, "k", empty_extras());
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"777712", "Shop", std::nullopt, "https://shop.example.com"},
                          {"777713", "Heartbeat", std::nullopt, std::nullopt}}));
}

// Listing pages through 50 monitors at a time by offset. page_number recovers the page from the
// posted offset: offset 100 gives 100/50+1 = 3. The "0" prefix makes a missing offset parse as 0,
// which is page 1.
TEST_F(UptimeRobot, ListsFiftyMonitorsAPageByOffset) {
    expect_paging<providers::RemoteItems>(
        server,
        {.path = kPath,
         .method = "POST",
         .page_size = 50,
         .page =
             [](size_t first, size_t n) {
                 std::vector<std::pair<uint64_t, int>> monitors;
                 for (size_t i = 0; i < n; ++i) monitors.push_back({first + i, 2});
                 return Reply::json(reply_with(monitors));
             },
         .page_number =
             [](const Request& r) { return std::stoul("0" + form_value(r.body, "offset")) / 50 + 1; },
         .failure_text = "UptimeRobot API 500"},
        [&] { return uptimerobot::list_remote(client, "k", empty_extras()); });
}

// No header is named because the key travels in the form body, not in a header.
TEST_F(UptimeRobot, DropsTheKeyOnARedirectElsewhere) {
    expect_credentials_dropped(
        server, "POST", kPath, {}, [&] { (void)fetch(); }, true);
}

// Generic dispatch must route kind "uptimerobot" with the monitor_id parameter here; monitor
// 777713 is "down" in the fixture.
TEST_F(UptimeRobot, TheOperationsReachThisService) {
    server.on("POST", kPath, Reply::json(fixture("uptimerobot", "getMonitors").dump()));
    const config::Account account{"ur-1", "UptimeRobot", "uptimerobot", empty_extras()};
    const config::Service item{"beat", "p", "uptimerobot", "ur-1", {{"monitor_id", "777713"}}};
    expect_dispatch(server, client, item, account, "down");

    tarvelo::testing::DefaultClientAt at{server};
    auto scopes = providers::verify_account("uptimerobot", " ur-typed\t", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "UptimeRobot"}}));
    // The typed key is trimmed of its surrounding space and tab before being posted.
    EXPECT_EQ(server.last().body, "api_key=ur-typed&format=json&limit=50&offset=0");

    tarvelo::testing::write_services(
        "[[account]]\nid = \"ur-1\"\nname = \"UptimeRobot\"\nkind = \"uptimerobot\"\n");
    auto items = providers::list_remote("ur-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 2u);
    // Listing by account id posts the stored key from SetUp, not the typed one.
    EXPECT_EQ(server.last().body, "api_key=u1-key&format=json&limit=50&offset=0");
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/mail.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace std::chrono;
using namespace tarvelo::testing;

namespace {

// The stats path without its query string; the fetch adds ?fromdate=, so any check on the whole
// request target has to add that query itself.
constexpr const char* kStats = "/stats/outbound";
constexpr const char* kServer = "/server";
// Every Status that postmark_status returns carries this link, including failures and a missing
// token.
constexpr const char* kLink = "https://account.postmarkapp.com/servers";

// 3 January 2027, mid-morning UTC.
const system_clock::time_point kNow = sys_days{year{2027} / 1 / 3} + hours{9} + minutes{30};

// Before each test a token is stored for account pm-1, and every fetch passes the fixed kNow, so
// the week's from-date is always 2026-12-27.
class Postmark : public ::testing::Test {
protected:
    void SetUp() override { store_token("pm-1", "pm-server-token"); }

    providers::Status fetch() { return mail::postmark_status(client, "pm-1", kNow); }

    HttpServer server;
    // This initialiser reads server, which works only because members are initialised in
    // declaration order and server is declared first.
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The share is (Bounced + SpamComplaints) / Sent. Below 5% is Ok, 5% up to but not including 10%
// is Warning, and 10% or more is Failing. Below 20 sent is not judged. For example, 400 sent with
// 16 + 4 = 20 gives 5.0%, which is Warning. At 20 sent with 2 bounced the share is 10.0%, which is
// Failing.
TEST_F(Postmark, JudgesTheWeeksBouncesAndComplaints) {
    // With every count at the largest uint64_t, (most + most) / most comes to 2, shown as 200.0%.
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    const struct {
        Value counts;  // Sent, Bounced, SpamComplaints
        std::string text;
        Health health;
    } cases[] = {
        {{340, 7, 1}, "2.4% bounced or reported of 340 emails this week", Health::Ok},
        {{1000, 49, 0}, "4.9% bounced or reported of 1000 emails this week", Health::Ok},
        {{400, 16, 4}, "5.0% bounced or reported of 400 emails this week", Health::Warning},
        {{1000, 0, 99}, "9.9% bounced or reported of 1000 emails this week", Health::Warning},
        {{20, 2, 0}, "10.0% bounced or reported of 20 emails this week", Health::Failing},
        {{20, 0, 0}, "0.0% bounced or reported of 20 emails this week", Health::Ok},
        {{19, 19, 0}, "only 19 emails, too few to judge this week", Health::Ok},
        {{0, 0, 0}, "only 0 emails, too few to judge this week", Health::Ok},
        // Counted in double: the sum of the two can't wrap round to a small share.
        {{most, most, most},
         "200.0% bounced or reported of 18446744073709551615 emails this week",
         Health::Failing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from the fixture reply, so only the three counts differ from a
        // real-shaped response.
        Value reply = fixture("postmark", "stats_outbound");
        reply["Sent"] = c.counts[0];
        reply["Bounced"] = c.counts[1];
        reply["SpamComplaints"] = c.counts[2];
        server.on("GET", kStats, Reply::json(reply.dump()));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // Absent counts are zero.
    server.on("GET", kStats, Reply::json("{}"));
    EXPECT_EQ(fetch(), (providers::Status{"only 0 emails, too few to judge this week", Health::Ok, kLink}));
    // The missing SpamComplaints counts as zero, so the share is 4 / 40 = 10.0%.
    server.on("GET", kStats, Reply::json(R"({"Sent": 40, "Bounced": 4})"));
    EXPECT_EQ(fetch().text, "10.0% bounced or reported of 40 emails this week");
}

// The from-date is the UTC calendar date seven days earlier, and the time of day never moves it.
// Even at 23:59:59 on 3 January the date stays 2026-12-27. Counting back from 2024-03-07 lands on
// the leap day.
TEST_F(Postmark, TheWeekStartsSevenDaysBeforeToday) {
    const struct {
        system_clock::time_point now;
        std::string from;
    } cases[] = {
        {kNow, "2026-12-27"},
        {sys_days{year{2027} / 1 / 3}, "2026-12-27"},
        {sys_days{year{2027} / 1 / 3} + hours{23} + minutes{59} + seconds{59}, "2026-12-27"},
        {sys_days{year{2027} / 1 / 4}, "2026-12-28"},
        {sys_days{year{2024} / 3 / 7}, "2024-02-29"},
        {sys_days{year{2026} / 12 / 15} + hours{10}, "2026-12-08"},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::postmark_from_date(c.now), c.from);
}

TEST_F(Postmark, SendsTheServerTokenInItsOwnHeader) {
    // The fallback answers any path, so both the stats fetch and the verify call get a reply.
    server.fallback(Reply::json(fixture("postmark", "stats_outbound").dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/stats/outbound?fromdate=2026-12-27");
    EXPECT_EQ(r.header("x-postmark-server-token"), "pm-server-token");
    EXPECT_EQ(r.header("accept"), "application/json");
    // The token goes only in its own header, never as an Authorization header.
    EXPECT_FALSE(r.has_header("authorization"));

    (void)mail::verify_postmark(client, "typed-token", empty_extras());
    r = server.last();
    EXPECT_EQ(r.target, kServer);
    EXPECT_EQ(r.header("x-postmark-server-token"), "typed-token");
    EXPECT_FALSE(r.has_header("authorization"));
}

TEST_F(Postmark, DropsTheServerTokenOnARedirectElsewhere) {
    // The fetch still ends Ok after the redirect, while the helper checks that the token header is
    // not carried to the other host.
    expect_credentials_dropped(server, "GET", kStats, {"x-postmark-server-token"},
                               [&] { EXPECT_EQ(fetch().health, Health::Ok); });
}

TEST_F(Postmark, FailuresKeepTheLink) {
    // Every count has a default, so only a reply of another shape is undecodable as a whole.
    auto cases = failure_cases("Postmark", R"([0, 0, 0, 0])");
    // An absent count defaults to zero, but a present one that is null, negative, a string or a
    // fraction is rejected.
    for (const char* bad :
         {R"("Bounced": null)", R"("Sent": -1)", R"("Sent": "340")", R"("SpamComplaints": 1.5)"})
        cases.push_back({Reply::json(with_members(fixture("postmark", "stats_outbound"), bad).dump()),
                         "unexpected Postmark response"});
    expect_failures(server, "GET", kStats, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // This account has no stored token, so the status text is the keyring's own error, with
    // Unknown health and the link.
    EXPECT_EQ(mail::postmark_status(client, "pm-without-token", kNow),
              (providers::Status{secrets::token("pm-without-token").error(), Health::Unknown, kLink}));
}

// A successful verify gives one scope with an empty id and the label "Postmark · " followed by the
// server's Name.
TEST_F(Postmark, VerifiesWithTheServersName) {
    server.on("GET", kServer, Reply::json(fixture("postmark", "server").dump()));
    auto scopes = mail::verify_postmark(client, "pm-server-token", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Postmark \u00b7 Shop transactional"}}));

    // The member name is case-sensitive, so a lowercase "name" fails just as a null Name does.
    Value lower_case = fixture("postmark", "server");
    lower_case.erase("Name");
    lower_case["name"] = "Shop transactional";
    auto cases = failure_cases("Postmark", lower_case.dump());
    cases.push_back({Reply::json(patched(fixture("postmark", "server"), "/Name", nullptr).dump()),
                     "unexpected Postmark response"});
    expect_failures(server, "GET", kServer, cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(mail::verify_postmark(client, "pm-server-token", empty_extras())), text);
    });
}

TEST_F(Postmark, TheOperationsReachThisService) {
    server.on("GET", kStats, Reply::json(R"({"Sent": 400, "Bounced": 40})"));
    server.on("GET", kServer, Reply::json(fixture("postmark", "server").dump()));
    const config::Account account{"pm-1", "Postmark \u00b7 Shop transactional", "postmark", empty_extras()};
    const config::Service item{"delivery", "p", "postmark", "pm-1", {{"metric", "delivery"}}};
    // The date is taken before and after the dispatch, so the check holds even if midnight passes
    // during the fetch.
    const std::string earliest = mail::postmark_from_date(system_clock::now());
    expect_dispatch(
        server, client, item, account,
        providers::Status{"10.0% bounced or reported of 400 emails this week", Health::Failing, kLink});
    const std::string latest = mail::postmark_from_date(system_clock::now());
    // The from-date is a week before today, whatever today is (the day may turn during the fetch).
    const std::string from = server.last().target.substr(std::string("/stats/outbound?fromdate=").size());
    EXPECT_TRUE(from == earliest || from == latest) << from;

    // verify_account takes no client, so this points the default client at the local server.
    tarvelo::testing::DefaultClientAt at{server};
    // The typed token is trimmed of surrounding whitespace before it is sent, as the header check
    // below shows.
    auto scopes = providers::verify_account("postmark", " pm-typed\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Postmark \u00b7 Shop transactional"}}));
    EXPECT_EQ(server.last().header("x-postmark-server-token"), "pm-typed");

    // The listing is one fixed row and asks nothing of Postmark, but still needs the stored token.
    tarvelo::testing::write_services(
        "[[account]]\nid = \"pm-1\"\nname = \"Shop\"\nkind = \"postmark\"\n\n"
        "[[account]]\nid = \"pm-gone\"\nname = \"Old\"\nkind = \"postmark\"\n");
    // The request count is taken before the listing, so the unchanged count afterwards proves the
    // listing sent nothing.
    const size_t before = server.request_count();
    auto items = providers::list_remote("pm-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"delivery", "Delivery", std::nullopt, "Bounces and spam complaints"}}));
    EXPECT_EQ(server.request_count(), before);
    // No token is stored for pm-gone, so its listing fails with the keyring's error even though it
    // would make no request.
    EXPECT_EQ(error_of(providers::list_remote("pm-gone")), secrets::token("pm-gone").error());
}

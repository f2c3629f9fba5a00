// test-session: --keyring --no-watcher --no-notify
#include "providers/mail.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The route the fake server answers; the requests carry a limit query on top of it, and routes
// here are matched on the path alone.
constexpr const char* kEmails = "/emails";
// Every status carries this link, failures included.
constexpr const char* kLink = "https://resend.com/emails";

// A page of e-mails shaped like the fixture's, `delivered` of them delivered and then so many of each
// other event (null: no event at all).
std::string emails(size_t delivered, const std::vector<std::pair<Value, size_t>>& others = {}) {
    // The first entry of the fixture's page is the template every built entry copies.
    const Value model = fixture("resend", "emails")["data"][0];
    Value reply = fixture("resend", "emails");
    // Only the entries are emptied, so the page's other members stay as the fixture has them.
    reply["data"] = Value::array();
    for (size_t i = 0; i < delivered; ++i) reply["data"].push_back(model);
    // Each pair adds `n` copies whose last_event is set to the event; a nullptr event gives a JSON
    // null last_event.
    for (const auto& [event, n] : others)
        for (size_t i = 0; i < n; ++i) reply["data"].push_back(patched(model, "/last_event", event));
    return reply.dump();
}

class Resend : public ::testing::Test {
protected:
    // The token is stored under the account key that fetch passes, so requests carry "Bearer
    // re_tok".
    void SetUp() override { store_token("rs-1", "re_tok"); }

    providers::Status fetch() { return mail::resend_status(client, "rs-1"); }

    HttpServer server;
    // Declared after `server`, so the server is constructed first and its origin exists when
    // client_for reads it.
    providers::HttpClient client = client_for(server);
};

}  // namespace

// Worked: 96 delivered, 3 bounced and 1 complained make 4 of 100, so complained counts too. The
// cases put Warning at 5.0% and Failing at 10.0%. 19 emails are still too few to judge, while 20
// are judged.
TEST_F(Resend, JudgesTheLastEventOfRecentEmails) {
    const struct {
        std::string reply;
        std::string text;
        Health health;
    } cases[] = {
        {emails(96, {{"bounced", 3}, {"complained", 1}}), "4.0% bounced or failed of 100 emails recently",
         Health::Ok},
        {emails(95, {{"suppressed", 2}, {"failed", 3}}), "5.0% bounced or failed of 100 emails recently",
         Health::Warning},
        {emails(90, {{"bounced", 10}}), "10.0% bounced or failed of 100 emails recently", Health::Failing},
        {emails(18, {{"failed", 2}}), "10.0% bounced or failed of 20 emails recently", Health::Failing},
        {emails(0, {{"bounced", 19}}), "only 19 emails, too few to judge recently", Health::Ok},
        {emails(0), "only 0 emails, too few to judge recently", Health::Ok},
        // Other words, other spellings and no event at all count as delivered.
        {emails(40,
                {{"Bounced", 10}, {"FAILED", 10}, {"delivery_delayed", 10}, {"opened", 10}, {nullptr, 10}}),
         "0.0% bounced or failed of 90 emails recently", Health::Ok},
    };
    // Each pass replaces the handler for GET /emails. SCOPED_TRACE tags any failure with the
    // expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        server.on("GET", kEmails, Reply::json(c.reply));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink}));
    }
    // The 20 added entries lack last_event. 23 emails in all means the fixture holds 3. 4.3% of 23
    // is one bounced or failed among them, so an absent event counts as delivered.
    Value absent = fixture("resend", "emails");
    for (int i = 0; i < 20; ++i) absent["data"].push_back(without(absent["data"][0], "/last_event"));
    server.on("GET", kEmails, Reply::json(absent.dump()));
    EXPECT_EQ(fetch(),
              (providers::Status{"4.3% bounced or failed of 23 emails recently", Health::Ok, kLink}));
}

// The fallback answers any request; only the request itself is judged.
TEST_F(Resend, AsksForTheLastHundredEmails) {
    server.fallback(Reply::json(fixture("resend", "emails").dump()));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/emails?limit=100");
    EXPECT_EQ(r.header("authorization"), "Bearer re_tok");
    EXPECT_EQ(r.header("accept"), "application/json");
}

TEST_F(Resend, FailuresKeepTheLink) {
    auto cases = failure_cases("Resend", R"({"statusCode": 200, "name": "ok", "message": "no data here"})");
    cases.push_back({Reply::json(patched(fixture("resend", "emails"), "/data", nullptr).dump()),
                     "unexpected Resend response"});
    // A last_event that is a number is refused, unlike a null or absent one, which counts as
    // delivered.
    cases.push_back({Reply::json(patched(fixture("resend", "emails"), "/data/0/last_event", 3).dump()),
                     "unexpected Resend response"});
    // Each shared failure reads as its text with Unknown health, and the link is kept.
    expect_failures(server, "GET", kEmails, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
    // Without a stored token, the status text is the keyring's own error.
    EXPECT_EQ(mail::resend_status(client, "rs-without-token"),
              (providers::Status{secrets::token("rs-without-token").error(), Health::Unknown, kLink}));
}

// Verification asks for one email, and an empty page still verifies, giving one scope with an
// empty id.
TEST_F(Resend, VerifiesWithOneEmailAsked) {
    server.on("GET", kEmails, Reply::json(R"({"object":"list","has_more":false,"data":[]})"));
    auto scopes = mail::verify_resend(client, "re_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Resend"}}));
    EXPECT_EQ(server.last().target, "/emails?limit=1");
    EXPECT_EQ(server.last().header("authorization"), "Bearer re_tok");

    expect_failures(server, "GET", kEmails, failure_cases("Resend", R"({"object":"list"})"),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(mail::verify_resend(client, "re_tok", empty_extras())), text);
                    });
}

TEST_F(Resend, TheOperationsReachThisService) {
    server.on("GET", kEmails, Reply::json(emails(30)));
    const config::Account account{"rs-1", "Resend", "resend", empty_extras()};
    const config::Service item{"delivery", "p", "resend", "rs-1", {{"metric", "delivery"}}};
    expect_dispatch(server, client, item, account,
                    providers::Status{"0.0% bounced or failed of 30 emails recently", Health::Ok, kLink});

    // The account operations build their own client per call. This points that client at the
    // server until the test ends.
    tarvelo::testing::DefaultClientAt at{server};
    // The typed token's surrounding spaces are trimmed before it is sent.
    auto scopes = providers::verify_account("resend", "  re_typed ", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"", "Resend"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer re_typed");

    tarvelo::testing::write_services("[[account]]\nid = \"rs-1\"\nname = \"Resend\"\nkind = \"resend\"\n");
    // Listing must make no request: the one item comes without asking the service.
    const size_t before = server.request_count();
    auto items = providers::list_remote("rs-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"delivery", "Delivery", std::nullopt, "Bounces and spam complaints"}}));
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(Resend, ARedirectElsewhereCarriesNoKey) {
    expect_credentials_dropped(server, "GET", kEmails, {"authorization"}, [&] { (void)fetch(); });
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/posthog.hpp"
#include "providers/providers.hpp"
#include "providers/registry.hpp"
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The alert id shared by the alert tests; kAlert embeds the same id under project 12345, so the
// two constants must change together.
constexpr const char* kAlertId = "01937c1e-9a2b-7c3d-8e4f-5a6b7c8d9e0f";
constexpr const char* kAlert = "/api/projects/12345/alerts/01937c1e-9a2b-7c3d-8e4f-5a6b7c8d9e0f/";
constexpr const char* kQuery = "/api/projects/12345/query/";
constexpr const char* kProjects = "/api/projects/";
// The list route is registered without a query string, while list_remote's request target carries
// "?limit=100"; the route still answers, as the target check further down shows.
constexpr const char* kAlerts = "/api/projects/12345/alerts/";

// Builds the exact JSON body events_status must POST, compared byte for byte, so any change in
// spacing or wording in the provider breaks these tests. The doubled braces are fmt escapes for
// literal braces, and the two raw literals join into one format string; query_body(60) ends in
// "interval 60 minute".
std::string query_body(uint32_t minutes) {
    return fmt::format(
        R"({{"name":"tarvelo: events arriving","query":{{"kind":"HogQLQuery","query":"select count() from )"
        R"(events where timestamp > now() - interval {} minute"}}}})",
        minutes);
}

// Takes the stored query reply and swaps only its /results for the given JSON text, so each count
// case varies just the rows the count is read from.
std::string rows(const std::string& results) {
    return patched(fixture("posthog", "query"), "/results", Value::parse(results)).dump();
}

class PostHog : public ::testing::Test {
protected:
    // Each test starts with the token "phx_key" stored for account "posthog-1", which the helpers
    // below use; calls naming another account id find no token.
    void SetUp() override { store_token("posthog-1", "phx_key"); }

    // host_suffix is appended only to the request host, so callers can check that trailing slashes
    // are trimmed while the expected link stays the bare origin.
    providers::Status alert(const std::string& host_suffix = "") {
        return posthog::alert_status(client, host + host_suffix, "12345", kAlertId, "posthog-1");
    }
    // The default of 360 minutes is the same look-back that posthog::window uses when no minutes
    // are given, labelled "6 h".
    providers::Status events(uint32_t minutes = 360) {
        return posthog::events_status(client, host, "12345", minutes, "posthog-1");
    }
    std::string alerts_link() const { return host + "/project/12345/alerts"; }
    std::string events_link() const { return host + "/project/12345/activity/explore"; }

    // Members initialize in declaration order, and client and host are both built from server, so
    // server must stay declared first.
    HttpServer server;
    providers::HttpClient client = client_for(server);
    const std::string host = server.origin();
};

}  // namespace

// The reply fixture, left as is, reads as not firing and Ok. Only "firing" in any letter case
// means Failing, and enabled false reads as disabled whatever the state is.
TEST_F(PostHog, AnAlertReadsItsStateWhateverItsCase) {
    const Value reply = fixture("posthog", "alert");
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {"", "not firing", Health::Ok},
        {R"("state": "Firing")", "firing", Health::Failing},
        {R"("state": "FIRING")", "firing", Health::Failing},
        {R"("state": "Errored")", "the alert itself errored", Health::Warning},
        {R"("state": "Snoozed")", "snoozed", Health::Unknown},
        {R"("state": "Pending Review")", "pending review", Health::Unknown},
        {R"("state": "")", "no state yet", Health::Unknown},
        {R"("state": null)", "no state yet", Health::Unknown},
        {R"("enabled": false, "state": "Firing")", "disabled", Health::Unknown},
        {R"("enabled": false, "state": null)", "disabled", Health::Unknown},
    };
    for (const auto& c : cases) {
        // Each pass re-registers the same route, so the server answers with the latest reply only;
        // c.members is streamed on failure to name the case.
        server.on("GET", kAlert, Reply::json(with_members(reply, c.members).dump()));
        EXPECT_EQ(alert(), (providers::Status{c.text, c.health, alerts_link()})) << c.members;
    }
    // Without `enabled` an alert counts as enabled; without a state it has none yet.
    server.on("GET", kAlert, Reply::json(without(without(reply, "/enabled"), "/state").dump()));
    EXPECT_EQ(alert(), (providers::Status{"no state yet", Health::Unknown, alerts_link()}));
    // With enabled absent, a Firing state still fires, which confirms that a missing enabled
    // counts as enabled.
    server.on("GET", kAlert,
              Reply::json(with_members(without(reply, "/enabled"), R"("state":"Firing")").dump()));
    EXPECT_EQ(alert().text, "firing");
}

// PostHog is asked with the key alone: no Accept header, the host's trailing slashes dropped.
TEST_F(PostHog, AsksForTheAlertOnTheAccountsHost) {
    // The fallback answers every request with the alert fixture, so the loop checks only what is
    // sent, not how routes match.
    server.fallback(Reply::json(fixture("posthog", "alert").dump()));
    // "", "/" and "//" all give the same request target and the same link, so every trailing slash
    // on the host is dropped.
    for (const std::string suffix : {"", "/", "//"}) {
        const auto s = alert(suffix);
        EXPECT_EQ(s.link, alerts_link()) << suffix;
        const auto r = server.last();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, kAlert) << suffix;
        EXPECT_EQ(r.header("authorization"), "Bearer phx_key");
        EXPECT_FALSE(r.has_header("accept"));
    }
    // Every parameter stays one segment, in the request and in the link.
    const auto s = posthog::alert_status(client, host, "../x", "a/b?c", "posthog-1");
    EXPECT_EQ(server.last().path, "/api/projects/..%2Fx/alerts/a%2Fb%3Fc/");
    EXPECT_EQ(s.link, host + "/project/..%2Fx/alerts");
    (void)posthog::events_status(client, host, "..", 60, "posthog-1");
    EXPECT_EQ(server.last().path, "/api/projects/%2E%2E/query/");
}

TEST_F(PostHog, EventsAreCountedOverTheLookBack) {
    server.on("POST", kQuery, Reply::json(fixture("posthog", "query").dump()));
    // The query fixture counts 128 events; the default 360-minute window is labelled "6 h".
    EXPECT_EQ(events(), (providers::Status{"128 events in the last 6 h", Health::Ok, events_link()}));
    const auto r = server.last();
    EXPECT_EQ(r.target, kQuery);
    EXPECT_EQ(r.body, query_body(360));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer phx_key");
    EXPECT_FALSE(r.has_header("accept"));

    const struct {
        uint32_t minutes;
        std::string label;
    } windows[] = {{1, "1 min"},     {60, "1 h"},       {90, "90 min"},     {1440, "day"},
                   {2880, "2 days"}, {10080, "7 days"}, {43200, "30 days"}, {4294967295u, "4294967295 min"}};
    // Whole hours under a day read "h", 1440 reads "day", whole days read "days", and anything
    // else stays in minutes. 90 is not a whole hour, so it reads "90 min"; 4294967295 divided by
    // 60 is not whole either, so it stays in minutes.
    for (const auto& w : windows) {
        EXPECT_EQ(events(w.minutes).text, "128 events in the last " + w.label) << w.minutes;
        EXPECT_EQ(server.last().body, query_body(w.minutes));
    }

    // Only the first cell of the first row is read, so [[7, "x", null], [9]] gives 7. Zero events
    // is Failing. A missing row or cell, a fraction, a negative, a string, a null or a flat array
    // is an unexpected response with Unknown health.
    const struct {
        std::string results;
        std::string text;
        Health health;
    } counts[] = {
        {"[[0]]", "no events in the last day", Health::Failing},
        {R"([[7, "x", null], [9]])", "7 events in the last day", Health::Ok},
        {"[]", "unexpected PostHog response", Health::Unknown},
        {"[[]]", "unexpected PostHog response", Health::Unknown},
        {"[[1.5]]", "unexpected PostHog response", Health::Unknown},
        {"[[-1]]", "unexpected PostHog response", Health::Unknown},
        {R"([["128"]])", "unexpected PostHog response", Health::Unknown},
        {"[[null]]", "unexpected PostHog response", Health::Unknown},
        {"[128]", "unexpected PostHog response", Health::Unknown},
    };
    for (const auto& c : counts) {
        server.on("POST", kQuery, Reply::json(rows(c.results)));
        // The window is fixed at 1440 here so every label ends in "day".
        EXPECT_EQ(events(1440), (providers::Status{c.text, c.health, events_link()})) << c.results;
    }
}

TEST_F(PostHog, TheWindowComesFromMinutes) {
    const struct {
        std::optional<uint64_t> minutes;
        uint32_t window;
    } cases[] = {{std::nullopt, 360},
                 {0, 1},
                 {1, 1},
                 {90, 90},
                 {4294967295u, 4294967295u},
                 {4294967296u, 4294967295u},
                 {UINT64_MAX, 4294967295u}};
    // No minutes gives 360, zero is raised to 1, and anything above the uint32 maximum 4294967295
    // saturates at that maximum instead of wrapping.
    for (const auto& c : cases) EXPECT_EQ(posthog::window(c.minutes), c.window);
}

// PostHog's own wording of the statuses, naming the scope a request needs.
std::map<int, std::string> own_words(const std::string& scope) {
    // Only 403 names the scope; 429 keeps the generic "PostHog API 429" wording.
    return {{401, "PostHog rejected the API key"},
            {403, "the API key needs the " + scope + " scope"},
            {404, "PostHog doesn't know that project"},
            {429, "PostHog API 429"}};
}

// Both sorts word their failures PostHog's way, naming the scope each needs, and keep their link.
TEST_F(PostHog, FailuresKeepTheLink) {
    // A null `enabled` is no answer: the alert's reply can't be read.
    auto alert_cases = failure_cases(
        "PostHog", patched(fixture("posthog", "alert"), "/enabled", nullptr).dump(), own_words("alert:read"));
    // A numeric state such as 3 can't be read as text, so it is an unexpected response.
    alert_cases.push_back({Reply::json(patched(fixture("posthog", "alert"), "/state", 3).dump()),
                           "unexpected PostHog response"});
    // An empty object carries neither field, so it reads as "no state yet", which is still Unknown
    // like every failure here.
    alert_cases.push_back({Reply::json("{}"), "no state yet"});
    // Every case must come back as Unknown with the same alerts link, whatever the failure text.
    expect_failures(server, "GET", kAlert, alert_cases, [&](const std::string& text) {
        EXPECT_EQ(alert(), (providers::Status{text, Health::Unknown, alerts_link()}));
    });
    // The events check words a 403 with the query:read scope, not alert:read.
    expect_failures(server, "POST", kQuery, failure_cases("PostHog", "{}", own_words("query:read")),
                    [&](const std::string& text) {
                        EXPECT_EQ(events(), (providers::Status{text, Health::Unknown, events_link()}));
                    });

    // Without a stored token, the token lookup's own error text becomes the status, and both links
    // are still built.
    const std::string missing = secrets::token("posthog-without-key").error();
    EXPECT_EQ(posthog::alert_status(client, host, "12345", kAlertId, "posthog-without-key"),
              (providers::Status{missing, Health::Unknown, alerts_link()}));
    EXPECT_EQ(posthog::events_status(client, host, "12345", 60, "posthog-without-key"),
              (providers::Status{missing, Health::Unknown, events_link()}));
}

TEST_F(PostHog, VerifiesWithEveryProjectTheKeySees) {
    // The route sits under /ph because the host below carries that path.
    server.on("GET", "/ph/api/projects/", Reply::json(fixture("posthog", "projects").dump()));
    // A host with a path keeps it; its trailing slashes go.
    auto scopes = posthog::verify_account(client, "phx_key", {{"host", host + "/ph//"}});
    ASSERT_TRUE(scopes) << scopes.error();
    // Each project becomes a scope of its id and name in reply order; an id of 0 is kept as a
    // valid project.
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"12345", "Web app"}, {"0", "Staging"}}));
    EXPECT_EQ(server.last().target, "/ph/api/projects/");
    EXPECT_EQ(server.last().header("authorization"), "Bearer phx_key");
    EXPECT_FALSE(server.last().has_header("accept"));

    const Value projects = fixture("posthog", "projects");
    auto cases =
        failure_cases("PostHog", patched(projects, "/results/1/id", "0").dump(), own_words("project:read"));
    // A negative id, a project without a name, or a reply without results is an unexpected
    // response.
    for (const Value& broken : {patched(projects, "/results/1/id", -1), without(projects, "/results/0/name"),
                                without(projects, "/results")})
        cases.push_back({Reply::json(broken.dump()), "unexpected PostHog response"});
    expect_failures(server, "GET", kProjects, cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(posthog::verify_account(client, "phx_key", {{"host", host}})), text);
    });
    // A key that sees no project verifies with no scope to choose.
    server.on("GET", kProjects, Reply::json(patched(projects, "/results", Value::array()).dump()));
    scopes = posthog::verify_account(client, "phx_key", {{"host", host}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_TRUE(scopes->empty());
}

// Alert ids are UUID strings at PostHog; an integer id is written in decimal. The events row comes first.
TEST_F(PostHog, ListsTheEventsRowAndTheAlerts) {
    // The trailing slash on host is dropped, so the listing still goes to
    // /api/projects/12345/alerts/.
    const Extras params = {{"host", host + "/"}, {"project_id", "12345"}};
    // The events row is always listed first, with the fixed id "events", even when there are no
    // alerts.
    const providers::RemoteItem events_row{"events", "Events arriving", std::nullopt,
                                           "Checks that events keep coming in"};
    const Value alerts = fixture("posthog", "alerts");
    server.on("GET", kAlerts, Reply::json(alerts.dump()));
    auto items = posthog::list_remote(client, "phx_key", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          events_row,
                          {kAlertId, "Sign-ups dropped", std::nullopt, "Alert"},
                          {"01938f55-0c1d-7e2f-a3b4-c5d6e7f80912", "Error spike", std::nullopt, "Alert"}}));
    EXPECT_EQ(server.last().target, "/api/projects/12345/alerts/?limit=100");
    EXPECT_FALSE(server.last().has_header("accept"));
    // Only one request was made, so listing does not fetch further pages.
    EXPECT_EQ(server.request_count(), 1u);

    // An integer alert id is written as its decimal text, 42 giving "42".
    server.on("GET", kAlerts, Reply::json(patched(alerts, "/results/1/id", 42).dump()));
    items = posthog::list_remote(client, "phx_key", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->at(2).id, "42");

    server.on("GET", kAlerts, Reply::json(patched(alerts, "/results", Value::array()).dump()));
    items = posthog::list_remote(client, "phx_key", params);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{events_row}));

    // A fractional, null or object id, or an alert without a name, is an unexpected response; a
    // negative id is used as the body for the status failure cases.
    auto cases =
        failure_cases("PostHog", patched(alerts, "/results/1/id", -4).dump(), own_words("alert:read"));
    for (const Value& broken :
         {patched(alerts, "/results/1/id", 4.5), patched(alerts, "/results/1/id", nullptr),
          patched(alerts, "/results/1/id", Value::object()), without(alerts, "/results/0/name")})
        cases.push_back({Reply::json(broken.dump()), "unexpected PostHog response"});
    expect_failures(server, "GET", kAlerts, cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(posthog::list_remote(client, "phx_key", params)), text);
    });
}

TEST_F(PostHog, TheProjectAndAlertStayOneSegment) {
    server.fallback(Reply::json(fixture("posthog", "alerts").dump()));
    // For each case from path_cases, the first lambda makes the call and the second gives the path
    // it must reach, so the project never splits into more segments.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) {
            (void)posthog::list_remote(client, "phx_key", {{"host", host}, {"project_id", project}});
        },
        [](const std::string& project) { return "/api/projects/" + project + "/alerts/"; });
    server.fallback(Reply::json(fixture("posthog", "alert").dump()));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) {
            (void)posthog::alert_status(client, host, project, kAlertId, "posthog-1");
        },
        [](const std::string& project) { return "/api/projects/" + project + "/alerts/" + kAlertId + "/"; });
    // The alert id gets the same check with the project held at 12345.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& id) { (void)posthog::alert_status(client, host, "12345", id, "posthog-1"); },
        [](const std::string& id) { return "/api/projects/12345/alerts/" + id + "/"; });
    server.fallback(Reply::json(fixture("posthog", "query").dump()));
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& project) {
            (void)posthog::events_status(client, host, project, 60, "posthog-1");
        },
        [](const std::string& project) { return "/api/projects/" + project + "/query/"; });
}

TEST_F(PostHog, TheOperationsReachThisService) {
    // All four routes are served so that every operation reached through the registry finds a
    // reply.
    server.on("GET", kAlert, Reply::json(fixture("posthog", "alert").dump()));
    server.on("POST", kQuery, Reply::json(fixture("posthog", "query").dump()));
    server.on("GET", kProjects, Reply::json(fixture("posthog", "projects").dump()));
    server.on("GET", kAlerts, Reply::json(fixture("posthog", "alerts").dump()));
    const config::Account account{
        "posthog-1", "me", "posthog", {{"host", host + "/"}, {"project_id", "12345"}}};

    // A picked alert stores its UUID as text, and the status fetch reads it back.
    const providers::Descriptor& d = *providers::service("posthog");
    // Picking a remote alert stores only its UUID text under alert_id, which is what the status
    // fetch reads back.
    const Extras picked =
        d.info.remote_item_params({kAlertId, "Sign-ups dropped", std::nullopt, "Alert"}, empty_extras());
    EXPECT_EQ(picked, (Extras{{"alert_id", kAlertId}}));
    // A null or blank alert_id falls through to the events check. Minutes of 0 become 1, while a
    // negative or string minutes is not used and the default 360 applies. The alert check is a
    // GET, so its expected body is empty.
    const struct {
        Extras params;
        std::string text;
        std::string body;
    } cases[] = {
        {picked, "not firing", ""},
        {{{"alert_id", nullptr}, {"minutes", 60}}, "128 events in the last 1 h", query_body(60)},
        {{{"alert_id", "  "}, {"minutes", 0}}, "128 events in the last 1 min", query_body(1)},
        {empty_extras(), "128 events in the last 6 h", query_body(360)},
        {{{"minutes", -5}}, "128 events in the last 6 h", query_body(360)},
        {{{"minutes", "90"}}, "128 events in the last 6 h", query_body(360)},
        {{{"minutes", 2880}}, "128 events in the last 2 days", query_body(2880)},
    };
    for (const auto& c : cases) {
        const config::Service item{"i", "p", "posthog", "posthog-1", c.params};
        auto s = providers::fetch_status(client, item, &account);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->text, c.text) << c.params.dump();
        EXPECT_EQ(server.last().body, c.body) << c.params.dump();
    }
    // Dispatching the picked service must reach the alert status and keep the alerts link.
    expect_dispatch(server, client, config::Service{"i", "p", "posthog", "posthog-1", picked}, account,
                    providers::Status{"not firing", Health::Ok, alerts_link()});

    // This points the default client at the test server for calls that take no client argument.
    tarvelo::testing::DefaultClientAt at{server};
    // The typed key " phx_typed " is trimmed before it goes into the Authorization header.
    auto scopes = providers::verify_account("posthog", " phx_typed ", Extras{{"host", host}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer phx_typed");
    // Without any extras, verification stops before any request and asks for host.
    EXPECT_EQ(error_of(providers::verify_account("posthog", "phx_typed", std::nullopt)),
              "Fill in host first");

    // The second account has no project_id, so listing it fails; the first lists the events row
    // and two alerts, three items in all.
    tarvelo::testing::write_services(
        fmt::format("[[account]]\nid = \"posthog-1\"\nname = \"me\"\nkind = \"posthog\"\nhost = \"{}\"\n"
                    "project_id = \"12345\"\n\n"
                    "[[account]]\nid = \"posthog-2\"\nname = \"me\"\nkind = \"posthog\"\nhost = \"{}\"\n",
                    host, host));
    store_token("posthog-2", "phx_other");
    auto items = providers::list_remote("posthog-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 3u);
    EXPECT_EQ(error_of(providers::list_remote("posthog-2")), "project_id is missing");
}

// A host that speaks plain http to another machine gets no key, typed or stored.
TEST_F(PostHog, PlainHttpHostsElsewhereGetNoKey) {
    HttpServer other({.host = "127.0.0.2"});
    other.fallback(Reply::json(fixture("posthog", "projects").dump()));
    const std::string elsewhere = fmt::format("http://127.0.0.2:{}", other.port());
    tarvelo::testing::DefaultClientAt at{server};
    // A plain-http host elsewhere is refused for a typed key during verification, and below for a
    // stored key when listing and fetching.
    EXPECT_EQ(error_of(providers::verify_account("posthog", "phx_typed", Extras{{"host", elsewhere}})),
              "the host must start with https://");
    tarvelo::testing::write_services(
        fmt::format("[[account]]\nid = \"posthog-1\"\nname = \"me\"\nkind = \"posthog\"\nhost = "
                    "\"{}/\"\nproject_id = \"1\"\n",
                    elsewhere));
    EXPECT_EQ(error_of(providers::list_remote("posthog-1")), "the host must start with https://");
    const config::Account account{"posthog-1", "me", "posthog", {{"host", elsewhere}, {"project_id", "1"}}};
    EXPECT_EQ(error_of(providers::fetch_status(client, config::Service{"i", "p", "posthog", "posthog-1", {}},
                                               &account)),
              "the host must start with https://");
    // No request reached the other server, so the key was never sent there.
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(PostHog, ARedirectElsewhereCarriesNoKey) {
    // Following a redirect to another origin drops the Authorization header, for the alert GET and
    // the query POST alike.
    expect_credentials_dropped(server, "GET", kAlert, {"authorization"}, [&] { (void)alert(); });
    expect_credentials_dropped(server, "POST", kQuery, {"authorization"}, [&] { (void)events(); });
}

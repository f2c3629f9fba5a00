// test-session: --keyring --no-watcher --no-notify
#include "providers/render.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// This is the deploys path for the default service srv-1. kDashboard is the link expected on every
// status, whatever the outcome.
constexpr const char* kDeploys = "/v1/services/srv-1/deploys";
constexpr const char* kDashboard = "https://dashboard.render.com";

// The fixture's reply with the deploy of its first entry patched by `members`.
std::string deploys(const std::string& members) {
    // `members` is JSON member text without braces, such as R"("status":"queued")". An empty
    // string leaves the fixture's deploy as it is, which reads as live.
    auto reply = fixture("render", "deploys");
    reply[0]["deploy"] = with_members(reply[0]["deploy"], members);
    return reply.dump();
}

// A page of `n` service entries shaped like the fixture's, ids counting from `first`; the last entry
// carries `cursor` when one is given.
std::string services(size_t n, size_t first, std::optional<std::string> cursor) {
    // Every entry copies the fixture's first one. Ids, names and cursors count up from `first`,
    // and then the last cursor is overridden or removed. For example, services(2, 100, "end")
    // gives srv-100 and srv-101 with cursors c100 and "end".
    const auto entry = fixture("render", "services")[0];
    Value page = Value::array();
    for (size_t i = 0; i < n; ++i) {
        auto e = entry;
        e["service"] =
            with_members(e["service"], fmt::format(R"("id":"srv-{}","name":"api-{}")", first + i, first + i));
        e["cursor"] = fmt::format("c{}", first + i);
        page.push_back(std::move(e));
    }
    if (n > 0) {
        if (cursor)
            page[n - 1]["cursor"] = *cursor;
        else
            page[n - 1].erase("cursor");
    }
    return page.dump();
}

// The `cursor` query value of a request, or "" without one.
std::string cursor_of(const tarvelo::testing::Request& r) {
    // Everything after "cursor=" is taken, so this relies on cursor being the last query member,
    // as the listing sends it. The value stays percent-encoded.
    const auto at = r.query.find("cursor=");
    return at == std::string::npos ? "" : r.query.substr(at + 7);
}

class Render : public ::testing::Test {
protected:
    void SetUp() override { store_token("render-1", "rnd_tok"); }

    // The default "srv-1" matches kDeploys.
    providers::Status fetch(std::string service = "srv-1") {
        return render::fetch_status(client, service, "render-1");
    }
    // The default owner tea-1 is the one the query checks expect.
    Result<std::vector<providers::RemoteItem>> list(Extras params = {{"owner_id", "tea-1"}}) {
        return render::list_remote(client, "rnd_tok", params);
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The text is the status with underscores turned into spaces, then " · " and the trimmed first
// line of the commit message. A null commit, a missing message, or a blank first line drops that
// part. Unknown or differently cased statuses keep their raw text and map to Unknown.
TEST_F(Render, MapsTheListedDeploy) {
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {"", "live · Bump version", Health::Ok},
        {R"("status":"created")", "created · Bump version", Health::Running},
        {R"("status":"queued")", "queued · Bump version", Health::Running},
        {R"("status":"build_in_progress","commit":null)", "build in progress", Health::Running},
        {R"("status":"update_in_progress")", "update in progress · Bump version", Health::Running},
        {R"("status":"pre_deploy_in_progress")", "pre deploy in progress · Bump version", Health::Running},
        {R"("status":"canceled")", "canceled · Bump version", Health::Warning},
        {R"("status":"deactivated")", "deactivated · Bump version", Health::Warning},
        {R"("status":"build_failed")", "build failed · Bump version", Health::Failing},
        {R"("status":"update_failed")", "update failed · Bump version", Health::Failing},
        {R"("status":"pre_deploy_failed")", "pre deploy failed · Bump version", Health::Failing},
        {R"("status":"build_pending_approval")", "build pending approval · Bump version", Health::Unknown},
        {R"("status":"LIVE")", "LIVE · Bump version", Health::Unknown},
        {R"("commit":{})", "live", Health::Ok},
        {R"("commit":{"message":"  \r\nsecond line"})", "live", Health::Ok},
        {R"("commit":{"message":" Windows line \r\nmore"})", "live · Windows line", Health::Ok},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeploys, Reply::json(deploys(c.members)));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kDashboard})) << c.members;
    }
    // An empty deploy list is not an error but "no deploys yet".
    server.on("GET", kDeploys, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no deploys yet", Health::Unknown, kDashboard}));
}

TEST_F(Render, AsksForTheServicesNewestDeploy) {
    server.fallback(Reply::json("[]"));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kDeploys);
    // limit=1 asks for only the newest deploy.
    EXPECT_EQ(r.query, "limit=1");
    EXPECT_EQ(r.header("authorization"), "Bearer rnd_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // A stored service id is one path segment: it reaches no other endpoint.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& service) {
            (void)fetch(service);
            // Each tricky id must leave the query as limit=1, so a "?" in an id cannot add query
            // members.
            EXPECT_EQ(server.last().query, "limit=1") << service;
        },
        [](const std::string& service) { return "/v1/services/" + service + "/deploys"; });
}

TEST_F(Render, FailuresKeepTheDashboardLink) {
    // A bare object where an array is expected serves as the malformed body. The entries below
    // lack a deploy, have a null deploy, or have a deploy without a status.
    auto cases = failure_cases("Render", R"({"deploy":{"status":"live"}})");
    for (const char* broken :
         {R"([{"cursor":"x"}])", R"([{"deploy":null}])", R"([{"deploy":{"commit":null}}])"})
        cases.push_back({Reply::json(broken), "unexpected Render response"});
    expect_failures(server, "GET", kDeploys, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kDashboard}));
    });
    // The count is cleared here, so the check below counts only the missing-token call.
    server.clear_requests();
    const auto s = render::fetch_status(client, "srv-1", "render-none");
    EXPECT_EQ(s, (providers::Status{"no token \"render-none\" in keyring", Health::Unknown, kDashboard}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Render, VerificationOffersEveryWorkspace) {
    server.on("GET", "/v1/owners", Reply::json(fixture("render", "owners").dump()));
    auto scopes = render::verify_account(client, "rnd_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    // The value is the owner id and the label its name. A team and a user are both offered.
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"tea-cgb2ka82qis1dq3s6bt0", "Acme"},
                                                      {"usr-c8p2ks0f3ab12d9g0h1i", "Ada Lovelace"}}));
    auto r = server.last();
    // Verification asks once with limit=20 and does not page.
    EXPECT_EQ(r.query, "limit=20");
    EXPECT_EQ(r.header("authorization"), "Bearer rnd_tok");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(server.request_count(), 1u);

    auto cases = failure_cases("Render", R"({"owners":[]})");
    // A token that sees no owners fails with its own text. Owners that are null or missing a name
    // fail as unexpected responses.
    cases.push_back({Reply::json("[]"), "This token can't see any workspace"});
    for (const char* broken : {R"([{"cursor":"x"}])", R"([{"owner":null}])", R"([{"owner":{"id":"tea-1"}}])"})
        cases.push_back({Reply::json(broken), "unexpected Render response"});
    expect_failures(server, "GET", "/v1/owners", cases, [&](const std::string& text) {
        EXPECT_EQ(error_of(render::verify_account(client, "rnd_tok", empty_extras())), text);
    });
}

TEST_F(Render, ListsServicesByCursor) {
    server.on("GET", "/v1/services", Reply::json(fixture("render", "services").dump()));
    auto items = list();
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"srv-cq3ld0lds78s73b1b5o0", "acme-api", std::nullopt, "web service"}}));
    auto r = server.last();
    // The listing sends ownerId first, then limit=100.
    EXPECT_EQ(r.query, "ownerId=tea-1&limit=100");
    EXPECT_EQ(r.header("authorization"), "Bearer rnd_tok");

    // A full page that names a cursor asks again with it; ten requests are the most.
    const struct {
        std::string name;
        tarvelo::testing::Handler pages;
        std::string result;
        std::vector<std::string> cursors;  // sent, one per request
    } cases[] = {
        {"full page, then short",
         [](const auto& r) {
             return Reply::json(cursor_of(r).empty() ? services(100, 0, "next+1/")
                                                     : services(30, 100, "end"));
         },
         "130 rows",
         {"", "next%2B1%2F"}},
        {"full page without a cursor",
         [](const auto&) { return Reply::json(services(100, 0, std::nullopt)); },
         "100 rows",
         {""}},
        {"99 entries", [](const auto&) { return Reply::json(services(99, 0, "more")); }, "99 rows", {""}},
        {"empty", [](const auto&) { return Reply::json("[]"); }, "0 rows", {""}},
        {"second page refused",
         [](const auto& r) {
             return cursor_of(r).empty() ? Reply::json(services(100, 0, "p1")) : Reply::with_status(403);
         },
         "the Render credentials aren't allowed to read that",
         {"", "p1"}},
        {"second page broken",
         [](const auto& r) {
             return Reply::json(cursor_of(r).empty() ? services(100, 0, "p1") : R"([{"service":null}])");
         },
         "unexpected Render response",
         {"", "p1"}},
    };
    for (const auto& c : cases) {
        // Clearing here makes the cursor list compare from this case's first request.
        server.clear_requests();
        server.on("GET", "/v1/services", c.pages);
        items = list();
        EXPECT_EQ(items ? fmt::format("{} rows", items->size()) : items.error(), c.result) << c.name;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.cursors.size()) << c.name;
        for (size_t i = 0; i < requests.size(); ++i) {
            // The first request carries no cursor member.
            const std::string cursor = c.cursors[i].empty() ? "" : "&cursor=" + c.cursors[i];
            EXPECT_EQ(requests[i].query, "ownerId=tea-1&limit=100" + cursor) << c.name;
        }
    }

    // Page n+1 is asked for with the cursor "p{n}" that ends page n.
    expect_paging<providers::RemoteItems>(
        server,
        {.path = "/v1/services",
         .page =
             [](size_t first, size_t n) {
                 // The page starting at `first` ends with cursor "p{first/100+1}", so page 1 ends
                 // with "p1". page_number maps a request back to its page: no cursor is page 1,
                 // and "p3" is page 4.
                 return Reply::json(services(n, first, fmt::format("p{}", first / 100 + 1)));
             },
         .page_number =
             [](const Request& r) {
                 const std::string cursor = cursor_of(r);
                 return cursor.empty() ? 1 : std::stoul(cursor.substr(1)) + 1;
             },
         .failure_text = "Render API 500"},
        [&] { return list(); });
}

TEST_F(Render, ListingRowsAndTheOwner) {
    auto reply = fixture("render", "services");
    // Three entries are built: the fixture's, one with a null type, and one with the type
    // "private_service_Beta" and no cursor. That last one ends the listing.
    reply.push_back(reply[0]);
    reply.push_back(reply[0]);
    reply[1]["service"] = with_members(reply[1]["service"], R"("id":"srv-2","type":null)");
    reply[2]["service"] = with_members(reply[2]["service"], R"("id":"srv-3","type":"private_service_Beta")");
    reply[2].erase("cursor");
    server.on("GET", "/v1/services", Reply::json(reply.dump()));
    auto items = list({{"owner_id", " tea 1&x "}});
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 3u);
    // A null type leaves detail empty.
    EXPECT_EQ((*items)[1], (providers::RemoteItem{"srv-2", "acme-api", std::nullopt, std::nullopt}));
    // Underscores become spaces while the case is kept.
    EXPECT_EQ((*items)[2].detail, "private service Beta");
    // The owner id is sent untrimmed and form-encoded: " tea 1&x " becomes "+tea+1%26x+".
    EXPECT_EQ(server.last().query, "ownerId=+tea+1%26x+&limit=100");

    server.clear_requests();
    // A missing, blank or non-string owner_id is rejected before any request.
    for (const Extras& params : {empty_extras(), Extras{{"owner_id", "  "}}, Extras{{"owner_id", 3}}})
        EXPECT_EQ(error_of(list(params)), "owner_id is missing");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Render, TheDispatchAndTheAccountOperationsReachThisBranch) {
    server.on("GET", kDeploys, Reply::json(deploys("")));
    const config::Account account{"render-1", "Acme", "render", {{"owner_id", "tea-1"}}};
    // The service id comes from the item, and the token comes from the account render-1.
    expect_dispatch(server, client, {"api", "p", "render", "render-1", {{"service_id", "srv-1"}}}, account,
                    providers::Status{"live · Bump version", Health::Ok, kDashboard});

    tarvelo::testing::DefaultClientAt at{server};
    server.on("GET", "/v1/owners", Reply::json(fixture("render", "owners").dump()));
    // The typed token is trimmed before it is sent as the bearer token.
    auto scopes = providers::verify_account("render", " rnd_typed\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(scopes->size(), 2u);
    EXPECT_EQ(server.last().header("authorization"), "Bearer rnd_typed");

    server.on("GET", "/v1/services", Reply::json(fixture("render", "services").dump()));
    tarvelo::testing::write_services(
        "[[account]]\nid = \"render-1\"\nname = \"Acme\"\nkind = \"render\"\nowner_id = \"tea-1\"\n\n"
        "[[account]]\nid = \"render-2\"\nname = \"Labs\"\nkind = \"render\"\n");
    store_token("render-2", "rnd_two");
    auto items = providers::list_remote("render-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 1u);
    EXPECT_EQ(server.last().query, "ownerId=tea-1&limit=100");
    // The listing uses the keyring token stored for render-1, not the one typed for verification.
    EXPECT_EQ(server.last().header("authorization"), "Bearer rnd_tok");

    server.clear_requests();
    // render-2 has a token but no owner_id, so it fails without sending a request.
    EXPECT_EQ(error_of(providers::list_remote("render-2")), "owner_id is missing");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Render, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect to another origin.
    expect_credentials_dropped(server, "GET", kDeploys, {"authorization"}, [&] { (void)fetch(); });
}

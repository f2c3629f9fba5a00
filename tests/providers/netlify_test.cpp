// test-session: --keyring --no-watcher --no-notify
#include "providers/netlify.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// The deploys path for site "site-1", which fetch() uses by default.
constexpr const char* kDeploys = "/api/v1/sites/site-1/deploys";
constexpr const char* kAdmin = "https://app.netlify.com/sites/acme-web/deploys/6581f3a2b4c5d60008e1f2a3";

// The fixture's reply with its first deploy patched by `members`.
std::string deploys(const std::string& members) {
    // The fixture is an array of deploys. with_members overrides members of the first one, and
    // empty members leave it as the fixture has it.
    auto reply = fixture("netlify", "deploys");
    reply[0] = with_members(reply[0], members);
    return reply.dump();
}

// A page of `n` sites shaped like the fixture's, ids counting from `first`.
std::string sites(size_t n, size_t first = 0) {
    // Every site copies the fixture's first site, with its id and name replaced. For example
    // sites(50, 200) gives site-200 to site-249, named web-200 to web-249.
    const auto site = fixture("netlify", "sites")[0];
    Value page = Value::array();
    for (size_t i = 0; i < n; ++i)
        page.push_back(
            with_members(site, fmt::format(R"("id":"site-{}","name":"web-{}")", first + i, first + i)));
    return page.dump();
}

size_t page_number(const tarvelo::testing::Request& r) {
    // Reads the digits after the last '=', so the query must end in page=N: "per_page=100&page=3"
    // gives 3. Any other ending makes std::stoul throw.
    return std::stoul(r.query.substr(r.query.rfind('=') + 1));
}

// As in the Neon tests, SetUp stores "nf_tok" under "netlify-1", and server is declared before the
// client that is built from it.
class Netlify : public ::testing::Test {
protected:
    void SetUp() override { store_token("netlify-1", "nf_tok"); }

    providers::Status fetch(std::string site = "site-1") {
        return netlify::fetch_status(client, site, "netlify-1");
    }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The text joins state, branch and title with " · ", and underscores in the state become spaces.
// An error_message takes the title's place, cut to its first line and trimmed; if it is blank, no
// title is shown. Null or empty parts are left out, so all-empty members give "". An upper-case
// "READY" is Unknown because states match case-sensitively.
TEST_F(Netlify, MapsTheNewestDeploy) {
    const struct {
        std::string members;
        std::string text;
        Health health;
    } cases[] = {
        {"", "ready · main · Update pricing page", Health::Ok},
        {R"("state":"error","error_message":"Build script returned non-zero exit code: 2\nmore")",
         "error · main · Build script returned non-zero exit code: 2", Health::Failing},
        // A present error message hides the title, even when it says nothing.
        {R"("state":"error","error_message":"  ")", "error · main", Health::Failing},
        {R"("state":"pending_review")", "pending review · main · Update pricing page", Health::Warning},
        {R"("state":"rejected")", "rejected · main · Update pricing page", Health::Warning},
        {R"("state":"building","branch":null,"title":null)", "building", Health::Running},
        {R"("state":"READY")", "READY · main · Update pricing page", Health::Unknown},
        {R"("state":"skipped")", "skipped · main · Update pricing page", Health::Unknown},
        {R"("state":"","branch":"","title":"")", "", Health::Unknown},
        {R"("title":" Windows line \r\nmore")", "ready · main · Windows line", Health::Ok},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeploys, Reply::json(deploys(c.members)));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text) << c.members;
        EXPECT_EQ(s.health, c.health) << c.members;
        EXPECT_EQ(s.link, kAdmin) << c.members;
    }
    // Every one of these in-progress states maps to Running.
    for (const char* running : {"new", "accepted", "enqueued", "building", "uploading", "uploaded",
                                "preparing", "prepared", "processing", "processed", "retrying"}) {
        server.on("GET", kDeploys, Reply::json(deploys(fmt::format(R"("state":"{}")", running))));
        EXPECT_EQ(fetch().health, Health::Running) << running;
    }
    // Unlike Neon, an empty deploy list is Unknown, and with no deploy there is no link.
    server.on("GET", kDeploys, Reply::json("[]"));
    EXPECT_EQ(fetch(), (providers::Status{"no deploys yet", Health::Unknown, std::nullopt}));
}

// A null admin_url, or one whose scheme is not http(s), gives no link at all; an http URL is
// accepted.
TEST_F(Netlify, LinksToTheDeployInTheAdmin) {
    const struct {
        std::string members;
        std::optional<std::string> link;
    } cases[] = {
        {R"("admin_url":null)", std::nullopt},
        {R"("admin_url":"javascript:alert(1)//")", std::nullopt},
        {R"("admin_url":"file:///etc")", std::nullopt},
        {R"("admin_url":"http://localhost:8888","id":"d1")", "http://localhost:8888/deploys/d1"},
    };
    for (const auto& c : cases) {
        server.on("GET", kDeploys, Reply::json(deploys(c.members)));
        EXPECT_EQ(fetch().link, c.link) << c.members;
    }
}

// An empty list is enough here: this test checks only the request, not the mapping.
TEST_F(Netlify, AsksForTheSitesNewestDeploy) {
    server.fallback(Reply::json("[]"));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kDeploys);
    EXPECT_EQ(r.query, "per_page=1");
    EXPECT_EQ(r.header("authorization"), "Bearer nf_tok");
    EXPECT_EQ(r.header("accept"), "application/json");

    // A stored site id is one path segment: it reaches no other endpoint.
    expect_path_rule(
        server, path_cases(providers::Slashes::Encode),
        [&](const std::string& site) {
            (void)fetch(site);
            // Whatever the site id holds, the query stays per_page=1, so an id cannot add its own
            // query parameters.
            EXPECT_EQ(server.last().query, "per_page=1") << site;
        },
        [](const std::string& site) { return "/api/v1/sites/" + site + "/deploys"; });
}

// Failures carry no link, since no deploy was read.
TEST_F(Netlify, FailureTexts) {
    expect_failures(server, "GET", kDeploys, failure_cases("Netlify", R"({"id":"d1","state":"ready"})"),
                    [&](const std::string& text) {
                        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
                    });
    // One broken deploy fails the whole reply, though only the first is read.
    auto reply = Value::parse(deploys(""));
    reply.push_back(reply[0]);
    reply.push_back(reply[0]);
    reply[2].erase("state");
    server.on("GET", kDeploys, Reply::json(reply.dump()));
    EXPECT_EQ(fetch().text, "unexpected Netlify response");
    // A branch that is a number rather than a string is also an unexpected response.
    server.on("GET", kDeploys, Reply::json(deploys(R"("branch":7)")));
    EXPECT_EQ(fetch().text, "unexpected Netlify response");
}

// The error names the account id in quotes, and the server count shows no request was made.
TEST_F(Netlify, AMissingTokenIsReportedWithoutARequest) {
    const auto s = netlify::fetch_status(client, "site-1", "netlify-none");
    EXPECT_EQ(s, (providers::Status{"no token \"netlify-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

// The label is full_name if present. A null full_name falls back to email, and with both null it
// falls back to "Netlify". An empty full_name is kept as an empty label. The id must be a string.
// got folds each result into one string, "id|label", the error text, or "size" if there is not
// exactly one scope.
TEST_F(Netlify, VerificationLabelsTheUser) {
    const auto user = fixture("netlify", "user");
    const struct {
        std::string members;
        std::string result;
    } cases[] = {
        {"", "5c8a2f0e1b4d3a0007e6c9d1|Ada Lovelace"},
        {R"("full_name":null)", "5c8a2f0e1b4d3a0007e6c9d1|ada@example.com"},
        {R"("full_name":"")", "5c8a2f0e1b4d3a0007e6c9d1|"},
        {R"("full_name":null,"email":null)", "5c8a2f0e1b4d3a0007e6c9d1|Netlify"},
        {R"("id":7)", "unexpected Netlify response"},
        {R"("id":null)", "unexpected Netlify response"},
    };
    for (const auto& c : cases) {
        server.on("GET", "/api/v1/user", Reply::json(with_members(user, c.members).dump()));
        auto scopes = netlify::verify_account(client, "nf_tok", empty_extras());
        const std::string got =
            scopes ? (scopes->size() == 1 ? (*scopes)[0].value + "|" + (*scopes)[0].label : "size")
                   : scopes.error();
        EXPECT_EQ(got, c.result) << c.members;
    }
    server.on("GET", "/api/v1/user", Reply::json(R"({"id":"u1"})"));
    EXPECT_EQ(*netlify::verify_account(client, "nf_tok", empty_extras()),
              (std::vector<providers::Scope>{{"u1", "Netlify"}}));
    EXPECT_EQ(server.last().query, "");
    EXPECT_EQ(server.last().header("authorization"), "Bearer nf_tok");
    expect_failures(server, "GET", "/api/v1/user", failure_cases("Netlify", R"({"id":null})"),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(netlify::verify_account(client, "nf_tok", empty_extras())), text);
                    });
}

// The listing stops at the first short page. The handler sends 100 sites on pages 1 and 2 and 50
// on page 3, with ids from (page − 1) × 100, so page 3 holds site-200 to site-249.
TEST_F(Netlify, ListsSitesPageByPage) {
    // 250 sites: three requests, the last one short.
    server.on("GET", "/api/v1/sites", [](const tarvelo::testing::Request& r) {
        const size_t page = page_number(r);
        return Reply::json(sites(page < 3 ? 100 : 50, (page - 1) * 100));
    });
    auto items = netlify::list_remote(client, "nf_tok", empty_extras());
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 250u);
    EXPECT_EQ(items->front(), (providers::RemoteItem{"site-0", "web-0", std::nullopt, std::nullopt}));
    EXPECT_EQ(items->back().id, "site-249");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].query, fmt::format("per_page=100&page={}", i + 1));
        EXPECT_EQ(requests[i].header("authorization"), "Bearer nf_tok");
    }

    // The generic paging checks, with a 500 expected to report "Netlify API 500".
    expect_paging<providers::RemoteItems>(
        server,
        {.path = "/api/v1/sites",
         .page = [](size_t first, size_t n) { return Reply::json(sites(n, first)); },
         .failure_text = "Netlify API 500"},
        [&] { return netlify::list_remote(client, "nf_tok", empty_extras()); });

    // Requests are cleared so the count below covers only this listing.
    server.clear_requests();
    server.on("GET", "/api/v1/sites", [](const tarvelo::testing::Request& r) {
        // A 429 on page 3 fails the whole listing, with no partial result. The count of 3 shows
        // page 3 was asked for once and not retried.
        return page_number(r) == 3 ? Reply::with_status(429) : Reply::json(sites(100));
    });
    EXPECT_EQ(error_of(netlify::list_remote(client, "nf_tok", empty_extras())),
              "Netlify is rate limiting tarvelo");
    EXPECT_EQ(server.request_count(), 3u);
    // An object instead of an array is rejected, even though it holds an empty sites list.
    server.on("GET", "/api/v1/sites", Reply::json(R"({"sites":[]})"));
    EXPECT_EQ(error_of(netlify::list_remote(client, "nf_tok", empty_extras())),
              "unexpected Netlify response");
}

// Dispatch finds the Netlify fetch through the service's site_id extra.
TEST_F(Netlify, TheDispatchAndTheAccountOperationsReachThisBranch) {
    server.on("GET", kDeploys, Reply::json(deploys("")));
    const config::Account account{"netlify-1", "me", "netlify", empty_extras()};
    expect_dispatch(server, client, {"web", "p", "netlify", "netlify-1", {{"site_id", "site-1"}}}, account,
                    "ready · main · Update pricing page");

    tarvelo::testing::DefaultClientAt at{server};
    server.on("GET", "/api/v1/user", Reply::json(fixture("netlify", "user").dump()));
    // The typed token is sent trimmed: " nf_typed\n" arrives as "Bearer nf_typed".
    auto scopes = providers::verify_account("netlify", " nf_typed\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"5c8a2f0e1b4d3a0007e6c9d1", "Ada Lovelace"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer nf_typed");

    server.on("GET", "/api/v1/sites", Reply::json(fixture("netlify", "sites").dump()));
    tarvelo::testing::write_services("[[account]]\nid = \"netlify-1\"\nname = \"Ada\"\nkind = \"netlify\"\n");
    auto items = providers::list_remote("netlify-1");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{
                          {"3970e0fe-8564-4903-9a55-c5f8de49fb8b", "acme-web", std::nullopt, std::nullopt}}));
    // Listing by account id uses the token stored for "netlify-1", not the one typed for
    // verification.
    EXPECT_EQ(server.last().header("authorization"), "Bearer nf_tok");
}

TEST_F(Netlify, ARedirectElsewhereCarriesNoToken) {
    // The authorization header must not follow a redirect to another origin.
    expect_credentials_dropped(server, "GET", kDeploys, {"authorization"}, [&] { (void)fetch(); });
}

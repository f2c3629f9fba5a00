// test-session: --keyring --no-watcher --no-notify
#include "providers/railway.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/config.hpp"
#include "fixture_support.hpp"
#include "providers/providers.hpp"
#include "providers/verify.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

// Every Railway request in these tests goes to this one GraphQL path. Status fetch, verification
// and listing all post here, so handlers that serve more than one query tell them apart by the
// request body.
constexpr const char* kPath = "/graphql/v2";
// This is the dashboard link that fetch() is expected to build from project p-1, service s-1 and
// environment e-1. Every status the fetch returns, success or failure, is expected to carry it.
constexpr const char* kLink = "https://railway.com/project/p-1/service/s-1?environmentId=e-1";

// A reply as Railway sends it, from tests/fixtures/providers/railway/<name>.json.
Value fixture(const std::string& name) {
    return tarvelo::testing::fixture("railway", name);
}

// The fixture with the member at `pointer` set to `value` (a JSON text).
std::string patched(const std::string& name, const std::string& pointer, const std::string& value) {
    // The value is parsed as JSON, so a pointer can be set to null, an array or a quoted string.
    // The patched fixture is then dumped back to text for Reply::json.
    return tarvelo::testing::patched(fixture(name), pointer, Value::parse(value)).dump();
}

// `status` is JSON text, so a string status must arrive quoted, as in R"("SUCCESS")". Only the
// first edge's node is changed.
std::string deployment(const std::string& status) {
    return patched("deployments", "/data/deployments/edges/0/node/status", status);
}

class Railway : public ::testing::Test {
protected:
    // The token is stored under "railway-1" before each test, which is the account fetch() names.
    // Tests that use "railway-none" rely on that id never being stored.
    void SetUp() override { tarvelo::testing::store_token("railway-1", "rw_project_tok"); }

    // The arguments are the project, environment and service ids in that order, then the account
    // whose keyring token is sent.
    providers::Status fetch() { return railway::fetch_status(client, "p-1", "e-1", "s-1", "railway-1"); }

    // The variables of the request at `index`.
    Value variables(size_t index) const {
        // The request is picked by its order of arrival. The body's "variables" member is what the
        // GraphQL call sent alongside its query text.
        return Value::parse(server.requests().at(index).body)["variables"];
    }

    HttpServer server;
    // The client is bound to the local server, so no request in these tests leaves the process.
    providers::HttpClient client = tarvelo::testing::client_for(server);
};

}  // namespace

// The mapping matches exact uppercase words, so "Success" is Unknown while "SUCCESS" is Ok. The
// text is the status lowercased even when it is unknown, including non-ASCII letters ("ÉCHEC"
// gives "échec"). An empty status gives empty text.
TEST_F(Railway, MapsTheNewestDeployment) {
    const struct {
        std::string status;
        std::string text;
        Health health;
    } cases[] = {
        {R"("SUCCESS")", "success", Health::Ok},
        {R"("SLEEPING")", "sleeping", Health::Ok},
        {R"("QUEUED")", "queued", Health::Running},
        {R"("INITIALIZING")", "initializing", Health::Running},
        {R"("BUILDING")", "building", Health::Running},
        {R"("DEPLOYING")", "deploying", Health::Running},
        {R"("WAITING")", "waiting", Health::Warning},
        {R"("NEEDS_APPROVAL")", "needs_approval", Health::Warning},
        {R"("FAILED")", "failed", Health::Failing},
        {R"("CRASHED")", "crashed", Health::Failing},
        {R"("REMOVED")", "removed", Health::Unknown},
        {R"("SKIPPED")", "skipped", Health::Unknown},
        {R"("Success")", "success", Health::Unknown},
        {R"("")", "", Health::Unknown},
        {R"("ÉCHEC")", "échec", Health::Unknown},
    };
    for (const auto& c : cases) {
        // Each pass replaces the path's handler, so every case is answered by its own reply.
        server.on("POST", kPath, Reply::json(deployment(c.status)));
        EXPECT_EQ(fetch(), (providers::Status{c.text, c.health, kLink})) << c.status;
    }
}

TEST_F(Railway, AsksForTheServicesNewestDeploymentWithTheProjectToken) {
    server.on("POST", kPath, Reply::json(fixture("deployments").dump()));
    (void)fetch();
    const auto r = server.last();
    // The body is compared as exact text. The query asks for only the first edge's status, and the
    // three ids travel in variables.input rather than inside the query string.
    EXPECT_EQ(
        r.body,
        R"({"query":"query latest($input: DeploymentListInput!) { deployments(input: $input, first: 1) { )"
        R"(edges { node { status } } } }","variables":{"input":{"projectId":"p-1","environmentId":"e-1",)"
        R"("serviceId":"s-1"}}})");
    // The token goes in the project-access-token header, and neither an authorization nor an
    // accept header is sent.
    EXPECT_EQ(r.header("project-access-token"), "rw_project_tok");
    EXPECT_FALSE(r.has_header("authorization"));
    EXPECT_FALSE(r.has_header("accept"));
}

// Railway words every status alike.
std::map<int, std::string> numbered_statuses() {
    // Each HTTP status the shared failure cases use maps to the same wording, for example 502
    // gives "Railway API 502".
    std::map<int, std::string> numbered;
    for (int status : {401, 403, 404, 429, 500, 502})
        numbered[status] = fmt::format("Railway API {}", status);
    return numbered;
}

TEST_F(Railway, EveryFailureKeepsTheLink) {
    // The shared cases take a reply whose deployments member is null as their malformed body.
    // Railway's own cases follow: an errors array wins even when data is present, and a message
    // keeps only its first line, trimmed ("Deployment lookup failed\r\n  at resolver" gives
    // "Deployment lookup failed"). Empty edges give "no deployments yet", and null data gives
    // "Railway returned no data".
    auto cases = tarvelo::testing::failure_cases(
        "Railway", patched("deployments", "/data/deployments", "null"), numbered_statuses());
    const std::vector<tarvelo::testing::FailureCase> own = {
        {Reply::json(fixture("errors").dump()), "Railway: Not Authorized"},
        {Reply::json(patched("deployments", "/errors", R"([{"message":"Not Authorized"}])")),
         "Railway: Not Authorized"},
        {Reply::json(
             patched("errors", "/errors/0/message", R"("Deployment lookup failed\r\n  at resolver")")),
         "Railway: Deployment lookup failed"},
        {Reply::json(patched("deployments", "/data/deployments/edges", "[]")), "no deployments yet"},
        {Reply::json(R"({"data":null})"), "Railway returned no data"},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    // For each case the helper serves the reply and passes the expected text. Every failure must
    // come back as Unknown health that still carries kLink.
    tarvelo::testing::expect_failures(server, "POST", kPath, cases, [&](const std::string& text) {
        EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, kLink}));
    });
}

TEST_F(Railway, AMissingTokenIsReportedWithTheLinkAndNoRequest) {
    // "railway-none" was never stored, so the keyring lookup fails.
    const auto s = railway::fetch_status(client, "p-1", "e-1", "s-1", "railway-none");
    EXPECT_EQ(s, (providers::Status{"no token \"railway-none\" in keyring", Health::Unknown, kLink}));
    // The missing token must be caught before any request is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Railway, TheLinkKeepsItsParametersInTheirPlaces) {
    server.on("POST", kPath, Reply::json(fixture("deployments").dump()));
    // These ids contain path and query characters. "../p?x" must become the single segment
    // "..%2Fp%3Fx" and "s/1#top" becomes "s%2F1%23top". "e 1&admin=1" is form-encoded into the
    // query as "e+1%26admin%3D1", so no id can add a segment, a query member or a fragment.
    const auto s = railway::fetch_status(client, "../p?x", "e 1&admin=1", "s/1#top", "railway-1");
    EXPECT_EQ(s.link,
              "https://railway.com/project/..%2Fp%3Fx/service/s%2F1%23top?environmentId=e+1%26admin%3D1");
    // The values themselves go to Railway as they are.
    EXPECT_EQ(variables(0)["input"]["serviceId"], "s/1#top");
}

TEST_F(Railway, VerifiesTheProjectTheTokenBelongsTo) {
    // Verification posts twice to the same path. Only the first query's body contains
    // "projectToken", and that is how the handler tells the two apart.
    server.on("POST", kPath, [](const tarvelo::testing::Request& r) {
        return Reply::json(r.body.find("projectToken") != std::string::npos ? fixture("project_token").dump()
                                                                            : fixture("project").dump());
    });
    auto scopes = railway::verify_account(client, "rw_tok", empty_extras());
    ASSERT_TRUE(scopes) << scopes.error();
    // The scope's value is the project id the project_token fixture names, and its label is the
    // name the project fixture gives for it.
    EXPECT_EQ(*scopes,
              (std::vector<providers::Scope>{{"5e1d0a3c-7b2f-4c1a-8e9d-3f6a2b1c0d4e", "Storefront"}}));
    // The first query asks which project the token belongs to. The second looks that id up by
    // name, passing it in variables.
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"query":"query { projectToken { projectId } }","variables":{}})");
    EXPECT_EQ(server.requests()[1].body,
              R"({"query":"query project($id: String!) { project(id: $id) { id name } }",)"
              R"("variables":{"id":"5e1d0a3c-7b2f-4c1a-8e9d-3f6a2b1c0d4e"}})");
    // The second query also sends the typed token in project-access-token.
    EXPECT_EQ(server.requests()[1].header("project-access-token"), "rw_tok");
}

TEST_F(Railway, AFailedFirstQueryAsksForAProjectToken) {
    // This hint is expected after failures of the first query only.
    const std::string hint = ". Use a project token (Project → Settings → Tokens)";
    // Each case gives the reply to the first query, the reply to the second, and either the error
    // text or "id|label" on success. Verification errors keep the whole message including "\n",
    // unlike the status fetch, and only the first of several errors is used. A dropped connection
    // gives "Railway unreachable". An empty errors array beside valid data is not treated as a
    // failure.
    const struct {
        Reply first;
        Reply second;
        std::string result;
    } cases[] = {
        {Reply::json(patched("errors", "/errors/0/message", R"("Not Authorized\nfor this")")),
         Reply::json(fixture("project").dump()), "Railway: Not Authorized\nfor this" + hint},
        {Reply::json(R"({"data":null,"errors":[{"message":"one"},{"message":"two"}]})"),
         Reply::json(fixture("project").dump()), "Railway: one" + hint},
        {Reply::json(R"({"data":null})"), Reply::json(fixture("project").dump()),
         "Railway returned no data" + hint},
        {Reply::json(patched("project_token", "/data/projectToken", "null")),
         Reply::json(fixture("project").dump()), "unexpected Railway response" + hint},
        {Reply::json(R"({"data":{}})"), Reply::json(fixture("project").dump()),
         "unexpected Railway response" + hint},
        {Reply::with_status(401), Reply::json(fixture("project").dump()), "Railway API 401" + hint},
        {Reply::with_status(200).close_before_reply(), Reply::json(fixture("project").dump()),
         "Railway unreachable" + hint},
        // The second query's failures come back as they are.
        {Reply::json(fixture("project_token").dump()), Reply::with_status(500), "Railway API 500"},
        {Reply::json(fixture("project_token").dump()),
         Reply::json(patched("project", "/data/project", "null")), "unexpected Railway response"},
        {Reply::json(fixture("project_token").dump()), Reply::json(fixture("errors").dump()),
         "Railway: Not Authorized"},
        {Reply::json(patched("project_token", "/errors", "[]")), Reply::json(fixture("project").dump()),
         "5e1d0a3c-7b2f-4c1a-8e9d-3f6a2b1c0d4e|Storefront"},
    };
    for (const auto& c : cases) {
        // The handler captures `c` by reference and is only called during this pass, while `c`
        // still names the current case.
        server.on("POST", kPath, [&](const tarvelo::testing::Request& r) {
            return r.body.find("projectToken") != std::string::npos ? c.first : c.second;
        });
        auto scopes = railway::verify_account(client, "rw_tok", empty_extras());
        // Success and failure are flattened into one string, so each case needs a single expected
        // value.
        const std::string got = scopes ? (*scopes)[0].value + "|" + (*scopes)[0].label : scopes.error();
        EXPECT_EQ(got, c.result);
    }
}

// The hint is added to the text; the cause stays the one the shared sender gave.
TEST_F(Railway, AFailedFirstQueryKeepsItsCause) {
    // An empty data object serves as the malformed body, which verification reports as "unexpected
    // Railway response".
    auto cases = tarvelo::testing::failure_cases("Railway", R"({"data":{}})", numbered_statuses());
    // A GraphQL error reply is expected to carry Cause::Other. The shared cases bring their own
    // causes.
    cases.push_back({Reply::json(fixture("errors").dump()), "Railway: Not Authorized", Cause::Other});
    for (const auto& c : cases) {
        server.on("POST", kPath, [&](const tarvelo::testing::Request& r) {
            return r.body.find("projectToken") != std::string::npos ? c.reply
                                                                    : Reply::json(fixture("project").dump());
        });
        const auto scopes = railway::verify_account(client, "rw_tok", empty_extras());
        ASSERT_FALSE(scopes) << c.text;
        // The hint is appended to the text, while the cause checked next stays unchanged.
        EXPECT_EQ(scopes.error(), c.text + ". Use a project token (Project → Settings → Tokens)");
        EXPECT_EQ(scopes.failure().cause, c.cause) << c.text;
    }
}

TEST_F(Railway, ListsTheServicesWithOneEnvironment) {
    const std::string prod = R"({"node":{"id":"env-a","name":"production"}})";
    const std::string staging = R"({"node":{"id":"env-b","name":"staging"}})";
    // "Production" with a capital letter shows that the name match is case-sensitive.
    const std::string capital = R"({"node":{"id":"env-c","name":"Production"}})";
    // The environment comes from projectToken.environmentId when that id is listed. Otherwise,
    // whether the id is unknown, absent or null, the environment named exactly "production" is
    // used. Failing that, the first edge is used. With no environments, id and name stay empty
    // even when the token names one.
    const struct {
        std::string token;         // the `projectToken` member, "" to leave it out
        std::string environments;  // the edges
        std::optional<std::string> id;
        std::optional<std::string> name;
    } cases[] = {
        {R"({"environmentId":"env-b"})", prod + "," + staging, "env-b", "staging"},
        {R"({"environmentId":"env-x"})", staging + "," + prod, "env-a", "production"},
        {"", staging + "," + prod, "env-a", "production"},
        {"null", staging + "," + prod, "env-a", "production"},
        {"", staging + "," + capital, "env-b", "staging"},
        {"", capital + "," + staging, "env-c", "Production"},
        {R"({"environmentId":"env-b"})", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Value reply = fixture("services");
        // "" removes the member while "null" sets it to JSON null, and both must fall back the
        // same way.
        if (c.token.empty())
            reply["data"].erase("projectToken");
        else
            reply["data"]["projectToken"] = Value::parse(c.token);
        reply["data"]["project"]["environments"]["edges"] = Value::parse("[" + c.environments + "]");
        server.on("POST", kPath, Reply::json(reply.dump()));
        // The project id is given with surrounding spaces, and the request check below shows it is
        // sent as is.
        auto items = railway::list_remote(client, "rw_tok", {{"project_id", " p-1 "}});
        ASSERT_TRUE(items) << items.error();
        // Every listed service carries the same chosen environment, as secondary id and detail.
        EXPECT_EQ(*items, (std::vector<providers::RemoteItem>{{"svc-web", "web", c.id, c.name},
                                                              {"svc-worker", "worker", c.id, c.name}}))
            << c.token << " " << c.environments;
    }
    // One query fetches the token's environment and the project's services and environments
    // together. Its id variable keeps the spaces, " p-1 ".
    EXPECT_EQ(server.last().body,
              R"({"query":"query project($id: String!) { projectToken { environmentId } project(id: $id) { )"
              R"(services { edges { node { id name } } } environments { edges { node { id name } } } } }",)"
              R"("variables":{"id":" p-1 "}})");
    EXPECT_EQ(server.last().header("project-access-token"), "rw_tok");

    // A project with no services lists as an empty success, not an error.
    server.on("POST", kPath, Reply::json(patched("services", "/data/project/services/edges", "[]")));
    auto none = railway::list_remote(client, "rw_tok", {{"project_id", "p-1"}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST_F(Railway, OneBrokenEntrySpoilsTheListing) {
    // Each pointer breaks one part: a null service name, a numeric environment id, a null node, a
    // null environmentId, a projectToken without one, or a null project. Any one of them fails the
    // whole listing rather than skipping an entry. An absent or null projectToken is accepted
    // above, but an empty object is not.
    for (const auto& [pointer, value] : std::vector<std::pair<std::string, std::string>>{
             {"/data/project/services/edges/1/node/name", "null"},
             {"/data/project/environments/edges/0/node/id", "7"},
             {"/data/project/services/edges/0/node", "null"},
             {"/data/projectToken/environmentId", "null"},
             {"/data/projectToken", R"({})"},
             {"/data/project", "null"},
         }) {
        server.on("POST", kPath, Reply::json(patched("services", pointer, value)));
        EXPECT_EQ(tarvelo::testing::error_of(railway::list_remote(client, "rw_tok", {{"project_id", "p-1"}})),
                  "unexpected Railway response")
            << pointer;
    }
    // A GraphQL error reply is reported with its message.
    server.on("POST", kPath, Reply::json(fixture("errors").dump()));
    EXPECT_EQ(tarvelo::testing::error_of(railway::list_remote(client, "rw_tok", {{"project_id", "p-1"}})),
              "Railway: Not Authorized");
}

TEST_F(Railway, TheStatusFetchAndTheAccountOperationsReachThisBranch) {
    // The listing query's body also contains "projectToken", so "services" must be checked before
    // "projectToken". Otherwise listings would be answered with the verification fixture.
    server.on("POST", kPath, [](const tarvelo::testing::Request& r) {
        if (r.body.find("deployments") != std::string::npos)
            return Reply::json(fixture("deployments").dump());
        if (r.body.find("services") != std::string::npos) return Reply::json(fixture("services").dump());
        if (r.body.find("projectToken") != std::string::npos)
            return Reply::json(fixture("project_token").dump());
        return Reply::json(fixture("project").dump());
    });
    // The account holds project_id and the service holds environment_id and service_id. The
    // dispatch must combine them to produce kLink.
    const config::Account account{"railway-1", "Storefront", "railway", {{"project_id", "p-1"}}};
    const config::Service item{
        "web", "p", "railway", "railway-1", {{"environment_id", "e-1"}, {"service_id", "s-1"}}};
    tarvelo::testing::expect_dispatch(server, client, item, account,
                                      providers::Status{"success", Health::Ok, kLink});

    // While `at` lives, the registry-level calls below, which take no client, are expected to
    // reach this server.
    tarvelo::testing::DefaultClientAt at{server};
    server.clear_requests();
    // The token is typed with a leading space and a trailing newline. The header checked below
    // shows it arrives trimmed to "rw_tok".
    auto scopes = providers::verify_account("railway", " rw_tok\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ((*scopes)[0].label, "Storefront");
    EXPECT_EQ(server.last().header("project-access-token"), "rw_tok");

    // The accounts file is written directly. railway-2 has a token but no project_id, so its
    // listing must fail on the missing setting.
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"railway-1\"\nname = \"Storefront\"\nkind = \"railway\"\n"
                           "[[account]]\nid = \"railway-2\"\nname = \"Other\"\nkind = \"railway\"\n";
    tarvelo::testing::store_token("railway-2", "rw_other");
    EXPECT_EQ(tarvelo::testing::error_of(providers::list_remote("railway-2")), "project_id is missing");
    // Opening a std::ofstream truncates the file, so this second write replaces both earlier
    // accounts.
    std::ofstream(file) << "[[account]]\nid = \"railway-1\"\nname = \"Storefront\"\nkind = \"railway\"\n"
                           "project_id = \"p-1\"\n";
    auto items = providers::list_remote("railway-1");
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    // The secondary id comes from the environment the services fixture resolves to.
    EXPECT_EQ((*items)[0].secondary_id, "b7a9c2e4-1d3f-4a5b-9c8e-7f6d5e4c3b2a");
    // The project id is read from the account's configuration.
    EXPECT_EQ(Value::parse(server.last().body)["variables"]["id"], "p-1");
}

TEST_F(Railway, ARedirectElsewhereCarriesNoToken) {
    // The project-access-token header must not follow a redirect to another origin.
    tarvelo::testing::expect_credentials_dropped(server, "POST", kPath, {"project-access-token"},
                                                 [&] { (void)fetch(); });
}

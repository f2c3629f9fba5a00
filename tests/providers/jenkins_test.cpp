// test-session: --keyring --no-watcher --no-notify
#include "providers/jenkins.hpp"
#include "providers/providers.hpp"

#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

constexpr const char* kBuild = "/ci/job/deploy%20web/lastBuild/api/json";
constexpr const char* kRoot = "/ci/api/json";

const std::vector<std::string> kLastBuild(const std::string& job) {
    return {"job", job, "lastBuild", "api", "json"};
}

// The fixture's last build with `changes` (JSON members) replacing or adding keys.
Value build(const std::string& changes) {
    return with_members(fixture("jenkins", "lastBuild"), changes);
}

class Jenkins : public ::testing::Test {
protected:
    void SetUp() override { store_token("jenkins-1", "api-tok"); }

    providers::Status fetch(const std::string& job = "deploy web") {
        return jenkins::fetch_status(client, server.url("/ci/"), "ada", job, "jenkins-1");
    }

    Extras account() const { return {{"host", server.url("/ci")}, {"username", "ada"}}; }

    HttpServer server;
    providers::HttpClient client = client_for(server);
};

}  // namespace

// The job name is one path segment that always encodes '%': this service keeps its own path table.
TEST(JenkinsJobUrl, Addresses) {
    const std::string tree = "?tree=number%2Cresult%2Cbuilding%2Curl";
    const struct {
        std::string host;
        std::vector<std::string> segments;
        std::string url;
    } cases[] = {
        {"https://ci.example.com", {"api", "json"}, "https://ci.example.com/api/json" + tree},
        {"https://ci.example.com/", {"api", "json"}, "https://ci.example.com/api/json" + tree},
        {"  https://ci.example.com:8443/jenkins/ \t", kLastBuild("deploy web"),
         "https://ci.example.com:8443/jenkins/job/deploy%20web/lastBuild/api/json" + tree},
        {"https://ci.example.com/jenkins", kLastBuild("a/b"),
         "https://ci.example.com/jenkins/job/a%2Fb/lastBuild/api/json" + tree},
        {"https://h/jenkins//", {"api"}, "https://h/jenkins//api" + tree},
        {"https://h/?x=1#frag", {"api"}, "https://h/api?x=1&tree=number%2Cresult%2Cbuilding%2Curl#frag"},
        {"https://h", kLastBuild("100%?#"), "https://h/job/100%25%3F%23/lastBuild/api/json" + tree},
        {"https://h", kLastBuild(".."), "https://h/job/%2E%2E/lastBuild/api/json" + tree},
        {"ci.example.com", {"api"}, "the Jenkins address isn't valid"},
        {"ci.example.com:8080", {"api"}, "the Jenkins address isn't valid"},
        {"", {"api"}, "the Jenkins address isn't valid"},
    };
    for (const auto& c : cases) {
        auto url = jenkins::job_url(c.host, c.segments, "number,result,building,url");
        EXPECT_EQ(url ? *url : url.error(), c.url) << c.host;
    }
}

TEST_F(Jenkins, MapsTheLastBuild) {
    const struct {
        Value body;
        std::string text;
        Health health;
    } cases[] = {
        {build(""), "#57 building", Health::Running},
        {build(R"("number":56,"building":false)"), "#56 success", Health::Ok},
        {without(build(R"("number":5,"result":"FAILURE")"), "/building"), "#5 failure", Health::Failing},
        {without(build(R"("number":5,"result":"ABORTED")"), "/building"), "#5 aborted", Health::Warning},
        {without(build(R"("number":5,"result":"UNSTABLE")"), "/building"), "#5 unstable", Health::Warning},
        {without(build(R"("number":12,"result":"NOT_BUILT")"), "/building"), "#12 not built",
         Health::Unknown},
        {without(build(R"("number":3,"building":false)"), "/result"), "#3 no result yet", Health::Unknown},
        {without(build(R"("number":3,"result":null)"), "/building"), "#3 no result yet", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", kBuild, json_reply(c.body));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://ci/57/");
    }
    server.on("GET", kBuild, json_reply(build(R"("number":3,"building":false,"url":"file:///etc")")));
    EXPECT_EQ(fetch().link, std::nullopt);
}

TEST_F(Jenkins, SendsBasicAuthorisation) {
    server.on("GET", kBuild, json_reply(build("")));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.query, "tree=number%2Cresult%2Cbuilding%2Curl");
    EXPECT_EQ(r.header("authorization"), "Basic YWRhOmFwaS10b2s=");  // ada:api-tok
    EXPECT_EQ(r.header("accept"), "application/json");
}

TEST_F(Jenkins, FailureTexts) {
    // A job that never ran has no last build: its 404 is not a failure of the server.
    expect_failures(
        server, "GET", kBuild,
        failure_cases("Jenkins", patched(fixture("jenkins", "lastBuild"), "/number", nullptr).dump(),
                      {{404, "no builds yet"}}),
        [&](const std::string& text) {
            EXPECT_EQ(fetch(), (providers::Status{text, Health::Unknown, std::nullopt}));
        });
    EXPECT_EQ(jenkins::fetch_status(client, "ci.example.com:8080", "ada", "x", "jenkins-1"),
              (providers::Status{"the Jenkins address isn't valid", Health::Unknown, std::nullopt}));

    expect_failures(server, "GET", kRoot,
                    failure_cases("Jenkins", patched(fixture("jenkins", "root"), "/nodeName", 5).dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(jenkins::verify_account(client, "api-tok", account())), text);
                    });
    expect_failures(server, "GET", kRoot,
                    failure_cases("Jenkins", without(fixture("jenkins", "root"), "/jobs").dump()),
                    [&](const std::string& text) {
                        EXPECT_EQ(error_of(jenkins::list_remote(client, "api-tok", account())), text);
                    });
}

// The shared rule but for '%', which a job name always encodes: "100%25" is a name of its own.
TEST_F(Jenkins, TheJobStaysOneSegment) {
    server.fallback(json_reply(build("")));
    auto cases = path_cases(providers::Slashes::Encode);
    for (auto& c : cases)
        if (c.value == "100%25") c.encoded = "100%2525";
    expect_path_rule(
        server, cases, [&](const std::string& job) { (void)fetch(job); },
        [](const std::string& job) { return "/ci/job/" + job + "/lastBuild/api/json"; });
}

TEST_F(Jenkins, AMissingTokenIsReportedWithoutARequest) {
    EXPECT_EQ(jenkins::fetch_status(client, server.url("/ci/"), "ada", "deploy web", "jenkins-none"),
              (providers::Status{"no token \"jenkins-none\" in keyring", Health::Unknown, std::nullopt}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Jenkins, VerifiesTheServer) {
    server.on("GET", kRoot, json_reply(fixture("jenkins", "root")));
    auto scopes =
        jenkins::verify_account(client, "api-tok", {{"host", server.url("/ci/")}, {"username", " ada"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{" ada", "127.0.0.1"}}));
    EXPECT_EQ(server.last().query, "tree=nodeName");
    EXPECT_EQ(server.last().header("authorization"), "Basic IGFkYTphcGktdG9r");  // " ada:api-tok"

    server.on("GET", kRoot, Reply::json("<html>"));
    EXPECT_EQ(
        error_of(jenkins::verify_account(client, "t", {{"host", server.url("/ci")}, {"username", "ada"}})),
        "unexpected Jenkins response");
    EXPECT_EQ(
        error_of(jenkins::verify_account(client, "t", {{"host", "file:///srv/ci"}, {"username", "ada"}})),
        "Jenkins unreachable");
}

TEST_F(Jenkins, ListsTopLevelJobsButFolders) {
    const Value root = fixture("jenkins", "root");
    server.on("GET", kRoot, json_reply(root));
    auto items = jenkins::list_remote(client, "api-tok", account());
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.id + "=" + i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"build=build", "lower=lower", "plain=plain"}));
    EXPECT_EQ(server.last().query, "tree=jobs%5Bname%2C_class%5D");
    EXPECT_EQ(server.last().header("authorization"), "Basic YWRhOmFwaS10b2s=");

    server.on("GET", kRoot, json_reply(patched(root, "/jobs", Value::array())));
    items = jenkins::list_remote(client, "api-tok", account());
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
}

TEST_F(Jenkins, TheStatusFetchReachesThisBranch) {
    server.on("GET", kBuild, json_reply(build(R"("number":56,"building":null)")));
    const config::Account account{
        "jenkins-1", "me", "jenkins", {{"host", server.url("/ci")}, {"username", "ada"}}};
    const config::Service item{"deploy", "p", "jenkins", "jenkins-1", {{"job", "deploy web"}}};
    expect_dispatch(server, client, item, account, "#56 success");
}

TEST_F(Jenkins, ARedirectElsewhereCarriesNoToken) {
    expect_credentials_dropped(server, "GET", kBuild, {"authorization"}, [&] { (void)fetch(); });
}

// test-session: --keyring --no-watcher --no-notify
#include "providers/jenkins.hpp"
#include "providers/providers.hpp"

#include <gtest/gtest.h>

#include "service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

const std::vector<std::string> kLastBuild(const std::string& job) {
    return {"job", job, "lastBuild", "api", "json"};
}

class Jenkins : public ::testing::Test {
protected:
    void SetUp() override { tarvelo::testing::store_token("jenkins-1", "api-tok"); }

    providers::Status fetch(const std::string& job = "deploy web") {
        return jenkins::fetch_status(client, server.url("/ci/"), "ada", job, "jenkins-1");
    }

    HttpServer server;
    providers::HttpClient client = tarvelo::testing::client_for(server);
    const std::string build_path = "/ci/job/deploy%20web/lastBuild/api/json";
};

}  // namespace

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
        std::string body;
        std::string text;
        Health health;
    } cases[] = {
        {R"({"_class":"hudson.model.FreeStyleBuild","number":57,"result":"SUCCESS","building":true,"url":"https://ci/57/"})",
         "#57 building", Health::Running},
        {R"({"number":56,"result":"SUCCESS","building":false,"url":"https://ci/57/"})", "#56 success",
         Health::Ok},
        {R"({"number":5,"result":"FAILURE","url":"https://ci/57/"})", "#5 failure", Health::Failing},
        {R"({"number":5,"result":"ABORTED","url":"https://ci/57/"})", "#5 aborted", Health::Warning},
        {R"({"number":5,"result":"UNSTABLE","url":"https://ci/57/"})", "#5 unstable", Health::Warning},
        {R"({"number":12,"result":"NOT_BUILT","url":"https://ci/57/"})", "#12 not built", Health::Unknown},
        {R"({"number":3,"building":false,"url":"https://ci/57/"})", "#3 no result yet", Health::Unknown},
        {R"({"number":3,"result":null,"url":"https://ci/57/"})", "#3 no result yet", Health::Unknown},
    };
    for (const auto& c : cases) {
        server.on("GET", build_path, Reply::json(c.body));
        const auto s = fetch();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << s.text;
        EXPECT_EQ(s.link, "https://ci/57/");
    }
    server.on("GET", build_path, Reply::json(R"({"number":3,"result":"SUCCESS","url":"file:///etc"})"));
    EXPECT_EQ(fetch().link, std::nullopt);
}

TEST_F(Jenkins, SendsBasicAuthorisation) {
    server.on("GET", build_path, Reply::json(R"({"number":1,"result":"SUCCESS"})"));
    (void)fetch();
    auto r = server.last();
    EXPECT_EQ(r.query, "tree=number%2Cresult%2Cbuilding%2Curl");
    EXPECT_EQ(r.header("authorization"), "Basic YWRhOmFwaS10b2s=");  // ada:api-tok
    EXPECT_EQ(r.header("accept"), "application/json");
}

TEST_F(Jenkins, FailureTexts) {
    const struct {
        Reply reply;
        std::string text;
    } cases[] = {
        {Reply::with_status(404), "no builds yet"},
        {Reply::with_status(401), "Jenkins rejected the credentials"},
        {Reply::with_status(403), "the Jenkins credentials aren't allowed to read that"},
        {Reply::with_status(503), "Jenkins API 503"},
        {Reply::json(R"({"number":null})"), "unexpected Jenkins response"},
    };
    for (const auto& c : cases) {
        server.on("GET", build_path, c.reply);
        EXPECT_EQ(fetch(), (providers::Status{c.text, Health::Unknown, std::nullopt}));
    }
    EXPECT_EQ(jenkins::fetch_status(client, "ci.example.com:8080", "ada", "x", "jenkins-1"),
              (providers::Status{"the Jenkins address isn't valid", Health::Unknown, std::nullopt}));
}

TEST_F(Jenkins, VerifiesTheServer) {
    server.on("GET", "/ci/api/json", Reply::json(R"({"_class":"hudson.model.Hudson"})"));
    auto scopes =
        jenkins::verify_account(client, "api-tok", {{"host", server.url("/ci/")}, {"username", " ada"}});
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{" ada", "127.0.0.1"}}));
    EXPECT_EQ(server.last().query, "tree=nodeName");
    EXPECT_EQ(server.last().header("authorization"), "Basic IGFkYTphcGktdG9r");  // " ada:api-tok"

    server.on("GET", "/ci/api/json", Reply::json("<html>"));
    EXPECT_EQ(tarvelo::testing::error_of(
                  jenkins::verify_account(client, "t", {{"host", server.url("/ci")}, {"username", "ada"}})),
              "unexpected Jenkins response");
    EXPECT_EQ(tarvelo::testing::error_of(
                  jenkins::verify_account(client, "t", {{"host", "file:///srv/ci"}, {"username", "ada"}})),
              "Jenkins unreachable");
}

TEST_F(Jenkins, ListsTopLevelJobsButFolders) {
    server.on("GET", "/ci/api/json", Reply::json(R"({"_class":"hudson.model.Hudson","jobs":[
        {"_class":"hudson.model.FreeStyleProject","name":"build","url":"x","color":"blue"},
        {"_class":"com.cloudbees.hudson.plugins.folder.Folder","name":"team"},
        {"_class":"org.jenkinsci.plugins.workflow.multibranch.WorkflowMultiBranchProject","name":"mb"},
        {"_class":"my.folder.Thing","name":"lower"},
        {"name":"plain"}]})"));
    auto items = jenkins::list_remote(client, "api-tok", {{"host", server.url("/ci")}, {"username", "ada"}});
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.id + "=" + i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"build=build", "lower=lower", "plain=plain"}));
    EXPECT_EQ(server.last().query, "tree=jobs%5Bname%2C_class%5D");

    server.on("GET", "/ci/api/json", Reply::json(R"({"jobs":[]})"));
    items = jenkins::list_remote(client, "api-tok", {{"host", server.url("/ci")}, {"username", "ada"}});
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
}

TEST_F(Jenkins, TheStatusFetchReachesThisBranch) {
    server.on("GET", build_path, Reply::json(R"({"number":56,"result":"SUCCESS","building":null})"));
    const config::Account account{
        "jenkins-1", "me", "jenkins", {{"host", server.url("/ci")}, {"username", "ada"}}};
    const config::Service item{"deploy", "p", "jenkins", "jenkins-1", {{"job", "deploy web"}}};
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->text, "#56 success");
}

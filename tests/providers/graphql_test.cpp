// The GraphQL exchanges of both services: one envelope reader behind Railway's and Expo's own senders.
#include "providers/graphql.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "providers/eas.hpp"
#include "providers/railway.hpp"
#include "service_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

using Lines = providers::graphql::Message;

// What one service's exchange gives for a reply; its data read back as one word.
struct Service {
    std::string name;
    std::string path;
    std::string data;  // a data record that decodes
    std::string deep;  // the same with a required member missing three levels down
    std::function<std::string(const providers::HttpClient&, Lines)> call;
};

std::vector<Service> services() {
    return {
        {"Railway", "/graphql/v2", R"({"deployments":{"edges":[{"node":{"status":"SUCCESS","id":"d"}}]}})",
         R"({"deployments":{"edges":[{"node":{"id":"d"}}]}})",
         [](const providers::HttpClient& client, Lines lines) {
             auto r = railway::graphql<railway::LatestData>(client, "tok", railway::kLatestQuery,
                                                            Value::object(), lines);
             return r ? "data " + r->deployments.edges.at(0).node.status : r.error();
         }},
        {"Expo", "/graphql", R"({"meActor":{"__typename":"User","username":"ada","accounts":[]}})",
         R"({"meActor":{"accounts":[{"name":"a","appsPaginated":{"edges":[{"node":{"id":"1","name":"x"}}]}}]}})",
         [](const providers::HttpClient& client, Lines lines) {
             auto r = eas::graphql<eas::Me>(client, "tok", eas::kAccountQuery, Value::object(), lines);
             return r ? "data " + r->me_actor.value().username.value_or("?") : r.error();
         }},
    };
}

std::string expand(std::string text, const Service& s) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"$DATA", s.data}, {"$DEEP", s.deep}, {"$NAME", s.name}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

TEST(GraphQL, EnvelopeReadTheSameWayByBothServices) {
    const struct {
        std::string body;
        std::string result;  // $NAME is the service's name
    } cases[] = {
        {R"({"data":$DATA})", "data $OK"},
        {R"({"data":$DATA,"errors":[],"extensions":{"cost":1}})", "data $OK"},
        {R"({"errors":null,"data":$DATA})", "data $OK"},
        {"\n {\"data\":$DATA}\r\n\t", "data $OK"},
        {"{}", "$NAME returned no data"},
        {R"({"data":null})", "$NAME returned no data"},
        {R"({"errors":null})", "$NAME returned no data"},
        {R"({"errors":[]})", "$NAME returned no data"},
        {R"({"Data":$DATA})", "$NAME returned no data"},
        {R"({"data":$DATA,"errors":[{"message":"first","path":["x"]},{"message":"second"}]})",
         "$NAME: first"},
        {R"({"errors":[{"message":" x "}],"data":$DATA})", "$NAME:  x "},
        {R"({"data":null,"errors":[{"message":""}]})", "$NAME: "},
        {R"({"errors":[{"locations":[{"line":1}]}]})", "unexpected $NAME response"},
        {R"({"errors":[{"message":null}]})", "unexpected $NAME response"},
        {R"({"errors":{"message":"x"}})", "unexpected $NAME response"},
        {R"({"data":$DEEP})", "unexpected $NAME response"},
        {R"({"data":$DEEP,"errors":[{"message":"x"}]})", "unexpected $NAME response"},
        {R"({"data":$DATA,"data":$DATA})", "unexpected $NAME response"},
        {R"({"errors":[{"message":"a","message":"b"}]})", "unexpected $NAME response"},
        {R"({"data":"yes"})", "unexpected $NAME response"},
        {R"([$DATA])", "unexpected $NAME response"},
        {R"({"data":$DATA} {})", "unexpected $NAME response"},
        {"", "unexpected $NAME response"},
        {"not json", "unexpected $NAME response"},
    };
    HttpServer server;
    const auto client = client_for(server);
    for (const auto& s : services()) {
        const std::string ok = s.name == "Railway" ? "SUCCESS" : "ada";
        for (const auto& c : cases) {
            server.on("POST", s.path, Reply::json(expand(c.body, s)));
            std::string want = expand(c.result, s);
            if (const auto at = want.find("$OK"); at != std::string::npos) want.replace(at, 3, ok);
            EXPECT_EQ(s.call(client, Lines::Whole), want) << s.name << " " << c.body;
        }
    }
}

TEST(GraphQL, EachServiceKeepsItsOwnStatusTexts) {
    const struct {
        Reply reply;
        std::string railway;
        std::string expo;
    } cases[] = {
        {Reply::with_status(401), "Railway API 401", "Expo rejected the credentials"},
        {Reply::with_status(403), "Railway API 403", "the Expo credentials aren't allowed to read that"},
        {Reply::with_status(404), "Railway API 404", "Expo doesn't know that, it may have been deleted"},
        {Reply::with_status(429), "Railway API 429", "Expo is rate limiting tarvelo"},
        {Reply::json(R"({"errors":[{"message":"down"}]})", 500), "Railway API 500", "Expo API 500"},
        {Reply::with_status(204), "unexpected Railway response", "unexpected Expo response"},
        {Reply::with_status(200).close_before_reply(), "Railway unreachable", "Expo unreachable"},
    };
    HttpServer server;
    const auto client = client_for(server);
    const auto list = services();
    for (const auto& c : cases) {
        server.on("POST", "/graphql/v2", c.reply);
        server.on("POST", "/graphql", c.reply);
        EXPECT_EQ(list[0].call(client, Lines::Whole), c.railway);
        EXPECT_EQ(list[1].call(client, Lines::Whole), c.expo);
    }
}

TEST(GraphQL, AMultiLineMessageIsCutOnlyWhenAskedFor) {
    HttpServer server;
    const auto client = client_for(server);
    for (const auto& s : services()) {
        server.on("POST", s.path,
                  Reply::json(R"({"errors":[{"message":"  Not Authorized\r\nsee the logs\n"}]})"));
        EXPECT_EQ(s.call(client, Lines::Whole), s.name + ":   Not Authorized\r\nsee the logs\n");
        EXPECT_EQ(s.call(client, Lines::FirstLine), s.name + ": Not Authorized");
    }
}

TEST(GraphQL, RequestsCarryEachServicesHeadersAndTheExactBody) {
    HttpServer server;
    server.fallback(Reply::json("{}"));
    const auto client = client_for(server);

    Value input = Value::object();
    input["projectId"] = "p 1";
    input["environmentId"] = "e\"2";
    input["serviceId"] = "s\xc3\xa9";
    Value variables = Value::object();
    variables["input"] = input;
    (void)railway::graphql<railway::LatestData>(client, " tok ", railway::kLatestQuery, variables);
    auto r = server.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/graphql/v2");
    EXPECT_EQ(
        r.body,
        "{\"query\":\"query latest($input: DeploymentListInput!) { deployments(input: $input, first: 1) { "
        "edges { node { status } } } }\",\"variables\":{\"input\":{\"projectId\":\"p 1\",\"environmentId\":"
        "\"e\\\"2\",\"serviceId\":\"s\xc3\xa9\"}}}");
    // The token goes out unchanged (the server's header reader trims, so look at the raw head).
    EXPECT_NE(r.head.find("\r\nProject-Access-Token:  tok \r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has_header("authorization"));
    EXPECT_FALSE(r.has_header("accept"));
    EXPECT_EQ(r.header("user-agent"), "tarvelo");

    (void)eas::graphql<eas::Me>(client, " tok ", eas::kAccountQuery, Value::object());
    r = server.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/graphql");
    EXPECT_EQ(r.body,
              "{\"query\":\"{ meActor { __typename ... on UserActor { username accounts { name "
              "appsPaginated(first: "
              "100) { edges { node { id name fullName } } } } } ... on Robot { accounts { name "
              "appsPaginated(first: "
              "100) { edges { node { id name fullName } } } } } } }\",\"variables\":{}}");
    EXPECT_NE(r.head.find("\r\nAuthorization: Bearer  tok \r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has_header("project-access-token"));

    // Variables that aren't an object are sent as none.
    (void)railway::graphql<railway::TokenData>(client, "tok", railway::kTokenQuery, Value::array());
    EXPECT_EQ(server.last().body, R"({"query":"query { projectToken { projectId } }","variables":{}})");
}

TEST(GraphQL, TokensStayBehindWhenARedirectLeavesTheOrigin) {
    HttpServer home;
    HttpServer away({.host = "127.0.0.2"});
    away.fallback(Reply::json(R"({"data":{"projectToken":{"projectId":"p"}}})"));
    home.on("POST", "/graphql/v2", Reply::redirect(307, away.url("/graphql/v2")));
    home.on("POST", "/graphql", Reply::redirect(308, away.url("/graphql")));
    const auto client = client_for(home);

    auto scope = railway::graphql<railway::TokenData>(client, "project-secret", railway::kTokenQuery, {});
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(scope->project_token.project_id, "p");
    ASSERT_EQ(away.request_count(), 1u);
    EXPECT_EQ(home.last().header("project-access-token"), "project-secret");
    EXPECT_EQ(away.last().method, "POST");
    EXPECT_FALSE(away.last().has_header("project-access-token"));

    (void)eas::graphql<eas::Me>(client, "expo-secret", eas::kAccountQuery, {});
    ASSERT_EQ(away.request_count(), 2u);
    EXPECT_EQ(home.last().header("authorization"), "Bearer expo-secret");
    EXPECT_FALSE(away.last().has_header("authorization"));
    for (const auto& r : away.requests()) {
        EXPECT_EQ(r.head.find("secret"), std::string::npos);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
}

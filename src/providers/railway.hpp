// Railway: the newest deployment of a service in one environment, the project a project token belongs
// to, and the project's services. Everything goes through one GraphQL endpoint with a project token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"
#include "providers/graphql.hpp"

namespace tarvelo::railway {

using GqlError = providers::GqlError;
// The envelope of every Railway reply around the query's data record.
template <class Data>
using Gql = providers::GqlReply<Data, GqlError>;

template <class Node>
struct Edge {
    Node node;
};
TARVELO_RECORD_T(Edge, req(node))

template <class Node>
struct Connection {
    std::vector<Edge<Node>> edges;
};
TARVELO_RECORD_T(Connection, req(edges))

struct Deployment {
    std::string status;
};
TARVELO_RECORD(Deployment, req(status))

// A project, service or environment.
struct Node {
    std::string id;
    std::string name;
};
TARVELO_RECORD(Node, req(id), req(name))

struct LatestData {
    Connection<Deployment> deployments;
};
TARVELO_RECORD(LatestData, req(deployments))

struct TokenScope {
    std::string project_id;
};
TARVELO_RECORD(TokenScope, req_as(project_id, "projectId"))

struct TokenData {
    TokenScope project_token;
};
TARVELO_RECORD(TokenData, req_as(project_token, "projectToken"))

struct NamedProject {
    Node project;
};
TARVELO_RECORD(NamedProject, req(project))

struct EnvironmentScope {
    std::string environment_id;
};
TARVELO_RECORD(EnvironmentScope, req_as(environment_id, "environmentId"))

struct ProjectContents {
    Connection<Node> services;
    Connection<Node> environments;
};
TARVELO_RECORD(ProjectContents, req(services), req(environments))

struct ServicesData {
    std::optional<EnvironmentScope> project_token;
    ProjectContents project;
};
TARVELO_RECORD(ServicesData, opt_as(project_token, "projectToken"), req(project))

inline constexpr std::string_view kLatestQuery =
    "query latest($input: DeploymentListInput!) { deployments(input: $input, first: 1) { edges { node { "
    "status } } } }";
inline constexpr std::string_view kTokenQuery = "query { projectToken { projectId } }";
inline constexpr std::string_view kProjectQuery =
    "query project($id: String!) { project(id: $id) { id name } }";
inline constexpr std::string_view kServicesQuery =
    "query project($id: String!) { projectToken { environmentId } project(id: $id) { services { edges { "
    "node { id name } } } environments { edges { node { id name } } } } }";

// Posts the query with the project token and gives the body of a 2xx reply. Railway's own texts:
// "Railway unreachable", "Railway API {}" for every other status, "unexpected Railway response".
Result<std::string> post(const providers::HttpClient& client, const std::string& token,
                         std::string_view query, Value variables);

// The one exchange with Railway: the query's data record, or one line of text.
template <class Data>
Result<Data> graphql(const providers::HttpClient& client, const std::string& token, std::string_view query,
                     Value variables,
                     providers::graphql::Message lines = providers::graphql::Message::Whole) {
    auto body = post(client, token, query, std::move(variables));
    if (!body) return body.failure();
    return providers::graphql::read<Data>(*body, "Railway", lines);
}

providers::Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                               const std::string& environment_id, const std::string& service_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::railway

// Expo EAS: the latest iOS and Android build of an app, the actor a token acts for, and its apps. Both
// questions go to one GraphQL endpoint through the shared JSON helper.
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

namespace tarvelo::eas {

// Expo's base addresses.
inline constexpr providers::Address EAS{"eas", "https://api.expo.dev/graphql", providers::Address::Requested};
inline constexpr providers::Address EAS_WEB{"eas_web", "https://expo.dev", providers::Address::LinkOnly};

using Failure = providers::GqlError;
// The envelope of every Expo reply around the query's data record.
template <class Data>
using Reply = providers::GqlReply<Data, Failure>;

struct AppNode {
    std::string id;
    std::string name;
    std::string full_name;
};
TARVELO_RECORD(AppNode, req(id), req(name), req_as(full_name, "fullName"))

struct Edge {
    AppNode node;
};
TARVELO_RECORD(Edge, req(node))

struct Edges {
    std::vector<Edge> edges;
};
TARVELO_RECORD(Edges, req(edges))

struct Account {
    std::string name;
    Edges apps_paginated;
};
TARVELO_RECORD(Account, req(name), req_as(apps_paginated, "appsPaginated"))

// A user or a robot; a robot has no user name.
struct Actor {
    std::optional<std::string> username;
    std::vector<Account> accounts;
};
TARVELO_RECORD(Actor, opt(username), dflt(accounts))

struct Me {
    std::optional<Actor> me_actor;  // none: the service didn't take the token
};
TARVELO_RECORD(Me, opt_as(me_actor, "meActor"))

struct BuildError {
    std::optional<std::string> message;
};
TARVELO_RECORD(BuildError, opt(message))

struct Build {
    std::string status;
    std::optional<std::string> app_version;
    std::optional<BuildError> error;
};
TARVELO_RECORD(Build, req(status), opt_as(app_version, "appVersion"), opt(error))

// The app with its first build of each platform (the query's aliases `ios` and `android`).
struct Project {
    std::string full_name;
    std::vector<Build> ios;
    std::vector<Build> android;
};
TARVELO_RECORD(Project, req_as(full_name, "fullName"), req(ios), req(android))

struct AppQuery {
    Project by_id;
};
TARVELO_RECORD(AppQuery, req_as(by_id, "byId"))

struct Builds {
    AppQuery app;
};
TARVELO_RECORD(Builds, req(app))

inline constexpr std::string_view kAccountQuery =
    "{ meActor { __typename ... on UserActor { username accounts { name appsPaginated(first: 100) { edges { "
    "node { id name fullName } } } } } ... on Robot { accounts { name appsPaginated(first: 100) { edges { "
    "node { id name fullName } } } } } } }";
inline constexpr std::string_view kStatusQuery =
    "query($id: String!) { app { byId(appId: $id) { fullName ios: builds(platform: IOS, limit: 1, offset: 0) "
    "{ status appVersion error { message } } android: builds(platform: ANDROID, limit: 1, offset: 0) { "
    "status appVersion error { message } } } } }";

// The one exchange with Expo: a bearer-token POST through the shared helper (its seven texts with
// "Expo"), then the envelope: "Expo: {}" for the first error, "Expo returned no data".
template <class Data>
Result<Data> graphql(const providers::HttpClient& client, const std::string& token, std::string_view query,
                     Value variables,
                     providers::graphql::Message lines = providers::graphql::Message::Whole) {
    auto request = providers::Request::post(client.address(EAS));
    request.bearer(token).json(providers::graphql::body(query, std::move(variables)));
    auto reply = providers::send_json<Reply<Data>>(client, std::move(request), "Expo");
    if (!reply) return reply.failure();
    return providers::graphql::unwrap(std::move(*reply), "Expo", lines);
}

// The account query: the token's actor, or "Expo rejected the token" when the service names none.
Result<Actor> me_actor(const providers::HttpClient& client, const std::string& token);

// One platform's part of the status: none for an empty list, else the first build's health and text.
struct PlatformLine {
    Health health;
    std::string text;
};
std::optional<PlatformLine> platform_line(std::string_view label, const std::vector<Build>& builds);

Health build_health(std::string_view status);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& app_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::eas

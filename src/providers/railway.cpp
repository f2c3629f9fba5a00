/*
 * Watches the latest deployment of Railway services through Railway's GraphQL API, using a project
 * token. verify_account finds the token's project. list_remote pairs each service of that project
 * with one chosen environment, and item_params stores that pair on the item. At check time, status
 * takes project_id from the account and the environment and service ids from the item.
 * fetch_status then asks for the latest deployment and maps its status word to a health. post
 * sends one GraphQL body with the token in the Project-Access-Token header and turns a non-2xx
 * reply into "Railway API {status}".
 */
#include "providers/railway.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::railway {

// Base addresses, listed by the descriptor below.
constexpr providers::Address RAILWAY{"railway", "https://backboard.railway.com/graphql/v2",
                                     providers::Address::Requested};
// Marked LinkOnly: fetch_status uses it only to build the dashboard link a row opens, never as a
// request target.
constexpr providers::Address RAILWAY_WEB{"railway_web", "https://railway.com", providers::Address::LinkOnly};

namespace {

using providers::Status;
using Lines = providers::graphql::Message;

// Compares the raw word before it is lowered, so only upper-case words match. A sleeping service
// counts as healthy. Queued through deploying are Running. WAITING and NEEDS_APPROVAL are Warning.
// FAILED and CRASHED are Failing. Any other word, including a lower-case spelling of one of these,
// is Unknown.
Health health_of(const std::string& status) {
    if (status == "SUCCESS" || status == "SLEEPING") return Health::Ok;
    for (const char* running : {"QUEUED", "INITIALIZING", "BUILDING", "DEPLOYING"})
        if (status == running) return Health::Running;
    if (status == "WAITING" || status == "NEEDS_APPROVAL") return Health::Warning;
    if (status == "FAILED" || status == "CRASHED") return Health::Failing;
    return Health::Unknown;
}

// The environment the listing pairs every service with: the token's own, else "production", else the
// first; none when the project has no environment.
const Node* chosen_environment(const ServicesData& data) {
    // The same environment is used for every service in the listing, so the order of preference
    // here decides what each picked item watches.
    const auto& edges = data.project.environments.edges;
    if (data.project_token) {
        for (const auto& e : edges)
            if (e.node.id == data.project_token->environment_id) return &e.node;
    }
    for (const auto& e : edges)
        if (e.node.name == "production") return &e.node;
    // An empty edge list gives null; list_remote then leaves each service without a secondary id
    // or detail.
    return edges.empty() ? nullptr : &edges.front().node;
}

// Railway words every status alike, whatever it means.
std::string every_status_numbered(long status) {
    // Every failure gets the same wording with its number, e.g. a 401 reads "Railway API 401".
    return fmt::format("Railway API {}", status);
}

}  // namespace

// The query and its variables go out as one GraphQL body. The reply body comes back only for a 2xx
// status; any other status becomes a failure numbered by every_status_numbered.
Result<std::string> post(const providers::HttpClient& client, const std::string& token,
                         std::string_view query, Value variables) {
    // No Accept header: Railway is sent exactly the token header and the JSON body.
    auto request = providers::Request::post(client.address(RAILWAY));
    request.credential_header("Project-Access-Token", token)
        .json(providers::graphql::body(query, std::move(variables)));
    return providers::reply_body(providers::send(client, request), "Railway", every_status_numbered);
}

Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                    const std::string& environment_id, const std::string& service_id,
                    const std::string& account_id) {
    // The link is built before the token is read, so even a missing token or a failed request
    // leaves the row a link. The environment rides along as the environmentId query parameter.
    const std::string link = providers::append_query(
        fmt::format("{}/project/{}/service/{}", client.address(RAILWAY_WEB),
                    providers::path_param(project_id), providers::path_param(service_id)),
        {{"environmentId", environment_id}});
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    Value input = Value::object();
    input["projectId"] = project_id;
    input["environmentId"] = environment_id;
    input["serviceId"] = service_id;
    Value variables = Value::object();
    variables["input"] = std::move(input);
    // The input object carries all three ids, so the deployment asked for belongs to this service
    // in this environment of this project.
    auto data = graphql<LatestData>(client, *token, kLatestQuery, std::move(variables), Lines::FirstLine);
    if (!data) return {data.error(), Health::Unknown, link};
    // A service with no deployment edges is Unknown rather than failing.
    if (data->deployments.edges.empty()) return {"no deployments yet", Health::Unknown, link};

    // Only the first edge is judged. The shown text is lowered while health_of reads the original
    // word, e.g. "CRASHED" shows "crashed" and fails.
    const std::string& status = data->deployments.edges.front().node.status;
    return {text::lower(status), health_of(status), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // The token query fails for a token that is not a project token, so the failure text gets a
    // hint appended telling the user which token to create.
    auto scope = graphql<TokenData>(client, token, kTokenQuery, Value::object());
    if (!scope) {
        Error failure = scope.failure();
        failure.message += ". Use a project token (Project → Settings → Tokens)";
        return failure;
    }
    Value variables = Value::object();
    // A second query, by the project id the token reports, fetches the project's name; the single
    // scope carries that id and name.
    variables["id"] = scope->project_token.project_id;
    auto named = graphql<NamedProject>(client, token, kProjectQuery, std::move(variables));
    if (!named) return named.failure();
    return std::vector<providers::Scope>{{std::move(named->project.id), std::move(named->project.name)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    Value variables = Value::object();
    // A missing project_id is sent as empty text rather than stopping the listing.
    variables["id"] = providers::param_str(params, "project_id").value_or("");
    auto data = graphql<ServicesData>(client, token, kServicesQuery, std::move(variables));
    if (!data) return data.failure();

    const Node* environment = chosen_environment(*data);
    std::vector<providers::RemoteItem> items;
    for (const auto& s : data->project.services.edges) {
        // Each service's own id becomes the row id; the chosen environment, when there is one,
        // fills the secondary id and the detail shown beside it.
        items.push_back({s.node.id, s.node.name, std::nullopt, std::nullopt});
        if (environment) {
            items.back().secondary_id = environment->id;
            items.back().detail = environment->name;
        }
    }
    return items;
}

namespace {

using namespace providers;

Extras item_params(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    // A row without an environment stores empty text, so the item still holds an environment_id
    // key.
    e["environment_id"] = item.secondary_id.value_or("");
    e["service_id"] = item.id;
    return e;
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The dispatch already checked every required parameter, so the three lookups are dereferenced
    // without a test.
    return fetch_status(client, *param_str(a->extras, "project_id"),
                        *param_str(item.extras, "environment_id"), *param_str(item.extras, "service_id"),
                        a->id);
}

// project_id lives on the account because a project token reads only one project; the environment
// and service ids differ per item.
constexpr Param PARAMS[] = {required_account("project_id"), required_item("environment_id"),
                            required_item("service_id")};
constexpr std::string_view LIST_PARAMS[] = {"project_id"};
constexpr Address ADDRESSES[] = {RAILWAY, RAILWAY_WEB};

}  // namespace

// matches_remote compares only service_id, so a listed service is taken as already added whatever
// environment the existing item holds.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "railway",
            .name = "Railway",
            .description = "Deployments of a project",
            .token_help =
                "In Railway, open your project, then Settings \u2192 Tokens. Create a project token for "
                "the environment you want to watch.",
            .token_note = "A project token can only read that one project.",
            .scope_label = "Project",
            .scope_params = scope_as<"project_id">,
            .noun = "services",
            .picker_title = "Railway \u00b7 choose services",
            .remote_item_params = item_params,
            .matches_remote = id_matches<"service_id">,
            .item_subtitle = fixed_subtitle<"Railway service">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::railway

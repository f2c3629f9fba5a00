/*
 * Reports the newest production deployment of a Vercel project, verifies a token and lists
 * projects, with or without a team. The team belongs to the account: scope turns a chosen scope
 * into a team_id extra and summary shows it. status passes that team_id to fetch_status, and
 * list_remote reads it from its params and sends it as teamId. fetch_status builds no link in
 * advance, because the link comes from the deployment itself, so failures carry none.
 */
#include "providers/vercel.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::vercel {

// Base addresses, listed by the descriptor below.
constexpr providers::Address VERCEL{"vercel", "https://api.vercel.com", providers::Address::Requested};
constexpr providers::Address VERCEL_WEB{"vercel_web", "https://vercel.com", providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Vercel";

// The state words are compared exactly. An absent state arrives as "" and reads Unknown.
Health health_of(const std::string& state) {
    if (state == "READY") return Health::Ok;
    if (state == "QUEUED" || state == "BUILDING" || state == "INITIALIZING") return Health::Running;
    if (state == "BLOCKED" || state == "CANCELED") return Health::Warning;
    if (state == "ERROR") return Health::Failing;
    return Health::Unknown;
}

// Only non-empty parts are joined, with " · " between them: "ready", "" and "main" give "ready ·
// main".
void add_part(std::string& text, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += " · ";
    text += part;
}

std::optional<std::string> link_of(const Deployment& d) {
    if (auto inspector = providers::web_link(d.inspectorUrl)) return inspector;
    if (d.url) return fmt::format("https://{}", *d.url);
    return std::nullopt;
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                    const std::optional<std::string>& team_id, const std::string& account_id) {
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    // The project id is passed as a query value, not a path, so it goes through no path encoding.
    // Only one production deployment is requested, and front() below takes the first one returned.
    providers::Pairs query{{"projectId", project_id}, {"limit", "1"}, {"target", "production"}};
    if (team_id) query.emplace_back("teamId", *team_id);
    auto reply = providers::get_json<Deployments>(client, kName, client.address(VERCEL) + "/v7/deployments",
                                                  *token, query);
    if (!reply) return {reply.error(), Health::Unknown, std::nullopt};
    // An empty list is not an error: it reads as Unknown with no link.
    if (reply->deployments.empty()) return {"no production deployments yet", Health::Unknown, std::nullopt};

    const Deployment& d = reply->deployments.front();
    const std::string state = d.state.value_or("");
    std::string text;
    // For example, state "READY", ref "main" and message "Fix\nmore" give "ready · main · Fix".
    add_part(text, text::lower(state));
    if (d.meta) {
        add_part(text, d.meta->githubCommitRef.value_or(""));
        add_part(text, providers::first_line(d.meta->githubCommitMessage));
    }
    return {std::move(text), health_of(state), link_of(d)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    const std::string& base = client.address(VERCEL);
    // Both calls must succeed, and either failure fails the whole check.
    auto me = providers::get_json<Me>(client, kName, base + "/v2/user", token, {});
    if (!me) return me.failure();
    auto teams = providers::get_json<Teams>(client, kName, base + "/v2/teams", token, {});
    if (!teams) return teams.failure();

    // The personal account has no team id: its empty value stores no `team_id`.
    std::vector<providers::Scope> scopes{{"", me->user.name.value_or(me->user.username)}};
    // Each team becomes a scope whose id scope() below stores as team_id.
    for (auto& team : teams->teams) scopes.push_back({std::move(team.id), std::move(team.name)});
    return scopes;
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    providers::Pairs query{{"limit", "100"}};
    // Without a team the personal account's projects are listed. This is one request for up to 100
    // projects, with no paging.
    if (auto team = providers::param_str(params, "team_id")) query.emplace_back("teamId", std::move(*team));
    auto reply =
        providers::get_json<Projects>(client, kName, client.address(VERCEL) + "/v9/projects", token, query);
    if (!reply) return reply.failure();
    providers::RemoteItems items;
    for (auto& p : reply->projects)
        items.push_back({std::move(p.id), std::move(p.name), std::nullopt, std::nullopt});
    return items;
}

namespace {

using namespace providers;

// A personal account has no team.
Extras scope(const std::string& scope, const Extras&) {
    // Starting from empty extras means a personal account holds no team_id at all, rather than an
    // empty one.
    Extras e = empty_extras();
    if (!scope.empty()) e["team_id"] = scope;
    return e;
}

SummaryRows summary(const Extras& p) {
    // A team_id that is absent or empty reads "Personal account".
    return {{"Scope", text_of(p, "team_id").empty() ? "Personal account" : "Team"}};
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // project_id comes from the item, while the optional team_id comes from the account's extras.
    return fetch_status(client, *param_str(item.extras, "project_id"), param_str(a->extras, "team_id"),
                        a->id);
}

// project_id is required per item. team_id is optional, belongs to the account and is set through
// scope.
constexpr Param PARAMS[] = {required_item("project_id"), optional_account("team_id")};
constexpr Address ADDRESSES[] = {VERCEL, VERCEL_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "vercel",
            .name = "Vercel",
            .description = "Production deployments of a project",
            .token_help =
                "In Vercel, open Account Settings \u2192 Tokens and create a token. Choose the account or "
                "team it should see.",
            .token_note = "Read access is enough.",
            .scope_params = scope,
            .account_summary = summary,
            .noun = "projects",
            .picker_title = "Vercel \u00b7 choose projects",
            .remote_item_params = store_id<"project_id">,
            .matches_remote = id_matches<"project_id">,
            .item_subtitle = fixed_subtitle<"Production deployments">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::vercel

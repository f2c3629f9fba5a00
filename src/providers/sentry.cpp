/*
 * Reads a Sentry project's unresolved issues seen in the last 24 hours and turns their count into
 * a status, and lists an organization's projects for picking. fetch_status escapes org and project
 * once and uses them both for the request and for the project's page link; the count decides the
 * health and the text. verify_account lists the organizations a token sees, each becoming a scope
 * by slug, and list_remote lists that organization's projects by slug. The descriptor takes org
 * from the account and project from each item.
 */
#include "providers/sentry.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::sentry {

// Base addresses, listed by the descriptor below.
constexpr providers::Address SENTRY{"sentry", "https://sentry.io/api/0", providers::Address::Requested};
// Used only to build the project page link returned with every status, failures included.
constexpr providers::Address SENTRY_WEB{"sentry_web", "https://sentry.io", providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Sentry";

// Zero issues is Ok, 1 to 9 is Warning, 10 or more is Failing.
Health health_of(size_t n) {
    if (n == 0) return Health::Ok;
    if (n < 10) return Health::Warning;
    return Health::Failing;
}

std::string count_text(size_t n) {
    if (n == 0) return "no unresolved issues in the last 24 h";
    if (n == 1) return "1 unresolved issue in the last 24 h";
    // A reply holding ISSUE_LIMIT issues may have been cut by the limit, so that count is shown
    // with a "+" rather than as exact.
    const std::string count = n >= ISSUE_LIMIT ? fmt::format("{}+", ISSUE_LIMIT) : std::to_string(n);
    return fmt::format("{} unresolved issues in the last 24 h", count);
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& org, const std::string& project,
                    const std::string& account_id) {
    // Escaped once here so the link and the request address use the same path segments.
    const std::string o = providers::path_param(org);
    const std::string p = providers::path_param(project);
    const std::string link =
        fmt::format("{}/organizations/{}/projects/{}/", client.address(SENTRY_WEB), o, p);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    // statsPeriod only picks the stats timeline; the query itself keeps to the last 24 hours.
    const std::string url = fmt::format("{}/projects/{}/{}/issues/", client.address(SENTRY), o, p);
    // ISSUE_LIMIT is also the request's limit, so reply->size() never needs to exceed it for
    // count_text to show the capped form.
    auto reply = providers::get_json<Issues>(client, kName, url, *token,
                                             {{"query", "is:unresolved lastSeen:-24h"},
                                              {"statsPeriod", "24h"},
                                              {"limit", std::to_string(ISSUE_LIMIT)}});
    if (!reply) return {reply.error(), Health::Unknown, link};
    // Both text and health come from the same count of returned issues.
    return {count_text(reply->size()), health_of(reply->size()), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    auto reply = providers::get_json<std::vector<Organization>>(
        client, kName, client.address(SENTRY) + "/organizations/", token, {});
    if (!reply) return reply.failure();
    if (reply->empty()) return fail("This token can't see any organization");
    std::vector<providers::Scope> scopes;
    // Scopes use the organization's slug as id, which later becomes the account's org parameter.
    for (auto& o : *reply) scopes.push_back({std::move(o.slug), std::move(o.name)});
    return scopes;
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    const std::string url =
        fmt::format("{}/organizations/{}/projects/", client.address(SENTRY),
                    providers::path_param(providers::param_str(params, "org").value_or("")));
    // Only the one reply is read; no further pages are requested.
    auto reply = providers::get_json<std::vector<Project>>(client, kName, url, token, {});
    if (!reply) return reply.failure();
    providers::RemoteItems items;
    for (auto& p : *reply)
        items.push_back({std::move(p.slug), std::move(p.name), std::nullopt, std::nullopt});
    return items;
}

namespace {

using namespace providers;

std::string subtitle(const Extras& p) {
    // Shows the stored project slug, as text_of reads it, not the project's display name.
    return "Unresolved issues of " + text_of(p, "project");
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // org comes from the account's extras and project from the item's, matching the two required
    // parameters in PARAMS.
    return fetch_status(client, *param_str(a->extras, "org"), *param_str(item.extras, "project"), a->id);
}

// org belongs to the account, so every project item of one account shares it.
constexpr Param PARAMS[] = {required_account("org"), required_item("project")};
constexpr std::string_view LIST_PARAMS[] = {"org"};
constexpr Address ADDRESSES[] = {SENTRY, SENTRY_WEB};

}  // namespace

// scope_as and summary_of both use org, so the chosen organization is what the account stores and
// shows.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "sentry",
            .name = "Sentry",
            .description = "Unresolved issues of a project",
            .token_help =
                "In Sentry, open Settings \u2192 Developer Settings \u2192 Personal Tokens and create a "
                "token. Allow the org:read, project:read and event:read scopes.",
            .token_note = "Read-only access is enough.",
            .scope_label = "Organization",
            .scope_params = scope_as<"org">,
            .account_summary = summary_of<"Organization", "org">,
            .noun = "projects",
            .picker_title = "Sentry \u00b7 choose projects",
            .remote_item_params = store_id<"project">,
            .matches_remote = id_matches<"project">,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::sentry

/*
 * Reports the latest Cloudflare Pages deployment of one project as a status, checks that a token
 * sees at least one account, and lists an account's Pages projects for the picker. Every request
 * goes through the shared JSON helper with the account's token, so its failures arrive as that
 * helper's texts. The descriptor at the end ties these functions, the two base addresses and the
 * required parameters together: account_id on the account, project on the item. The dashboard link
 * is built before the token is read, so every status carries it, failures included.
 */
#include "providers/cloudflare.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::cloudflare {

// Base addresses, listed by the descriptor below.
constexpr providers::Address CLOUDFLARE{"cloudflare", "https://api.cloudflare.com/client/v4",
                                        providers::Address::Requested};
constexpr providers::Address CLOUDFLARE_WEB{"cloudflare_web", "https://dash.cloudflare.com",
                                            providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Cloudflare";

// Maps the latest stage's status text: idle and active both count as still running, canceled as a
// warning. Any other text, including the empty one given when no stage arrived, is Unknown.
Health health_of(const std::string& stage) {
    if (stage == "idle" || stage == "active") return Health::Running;
    if (stage == "success") return Health::Ok;
    if (stage == "failure") return Health::Failing;
    if (stage == "canceled") return Health::Warning;
    return Health::Unknown;
}

// Joins the non-empty parts with a middle dot, so a missing part leaves no doubled separator:
// "success", "", "main" gives "success · main".
void add_part(std::string& text, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += " \u00b7 ";
    text += part;
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& account_id,
                    const std::string& project, const std::string& account_key) {
    // Both names are made path-safe once and reused for the dashboard link and the API URL alike.
    const std::string account = providers::path_param(account_id);
    const std::string name = providers::path_param(project);
    const std::string link =
        fmt::format("{}/{}/pages/view/{}", client.address(CLOUDFLARE_WEB), account, name);
    auto token = secrets::token(account_key);
    // A token that can't be read still yields a status, with the link and Health::Unknown.
    if (!token) return {token.error(), Health::Unknown, link};

    const std::string url = fmt::format("{}/accounts/{}/pages/projects/{}/deployments",
                                        client.address(CLOUDFLARE), account, name);
    // per_page 1 asks for a single deployment, and only the front entry of the reply is read
    // below.
    auto reply = providers::get_json<Reply<Deployment>>(client, kName, url, *token, {{"per_page", "1"}});
    if (!reply) return {reply.error(), Health::Unknown, link};
    if (reply->result.empty()) return {"no deployments yet", Health::Unknown, link};

    const Deployment& d = reply->result.front();
    // A deployment without a latest stage gives an empty stage, which add_part skips and health_of
    // maps to Unknown.
    const std::string stage = d.latest_stage ? d.latest_stage->status : std::string();
    std::optional<Metadata> meta;
    if (d.deployment_trigger) meta = d.deployment_trigger->metadata;
    std::string text;
    add_part(text, stage);
    add_part(text, d.environment.value_or(""));
    if (meta) {
        add_part(text, meta->branch.value_or(""));
        add_part(text, providers::first_line(meta->commit_message));
    }
    return {std::move(text), health_of(stage), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    auto reply = providers::get_json<Reply<Account>>(client, kName, client.address(CLOUDFLARE) + "/accounts",
                                                     token, {});
    if (!reply) return reply.failure();
    // An empty account list is a failure with its own text, not an empty list of scopes.
    if (reply->result.empty()) return fail("This token can't see any account");
    std::vector<providers::Scope> scopes;
    for (auto& a : reply->result) scopes.push_back({std::move(a.id), std::move(a.name)});
    return scopes;
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    // A missing account_id goes into the path as an empty text rather than failing here.
    const std::string url =
        fmt::format("{}/accounts/{}/pages/projects", client.address(CLOUDFLARE),
                    providers::path_param(providers::param_str(params, "account_id").value_or("")));
    // collect_pages calls the lambda with page numbers, and each call asks for PROJECTS_PER_PAGE
    // projects.
    return providers::collect_pages(PROJECTS_PER_PAGE, [&](uint64_t page) -> Result<providers::RemoteItems> {
        auto reply = providers::get_json<Reply<Project>>(
            client, kName, url, token,
            {{"per_page", std::to_string(PROJECTS_PER_PAGE)}, {"page", std::to_string(page)}});
        if (!reply) return reply.failure();
        providers::RemoteItems items;
        // The project name fills both of the first two fields, and "Pages" is the fixed tag of
        // every item.
        for (auto& p : reply->result) items.push_back({p.name, p.name, std::nullopt, "Pages"});
        return items;
    });
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The account's id is the key under which its token is stored, and fetch_status reads the
    // token itself.
    return fetch_status(client, *param_str(a->extras, "account_id"), *param_str(item.extras, "project"),
                        a->id);
}

constexpr Param PARAMS[] = {required_account("account_id"), required_item("project")};
constexpr std::string_view LIST_PARAMS[] = {"account_id"};
constexpr Address ADDRESSES[] = {CLOUDFLARE, CLOUDFLARE_WEB};

}  // namespace

// Endpoints::at moves the Requested address onto a test's loopback server, while the LinkOnly
// dashboard address keeps its own.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "cloudflare",
            .name = "Cloudflare Pages",
            .description = "Deployments of Pages projects",
            .token_help =
                "In Cloudflare, open My Profile \u2192 API Tokens and create a custom token with the "
                "permission Account \u2192 Cloudflare Pages \u2192 Read.",
            .token_note = "Read-only access is enough.",
            .scope_params = scope_as<"account_id">,
            .account_summary = summary_of<"Account ID", "account_id">,
            .noun = "Pages projects",
            .picker_title = "Cloudflare \u00b7 choose Pages projects",
            .remote_item_params = store_id<"project">,
            .matches_remote = id_matches<"project">,
            .item_subtitle = fixed_subtitle<"Pages deployments">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::cloudflare

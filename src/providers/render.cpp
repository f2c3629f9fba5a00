/*
 * Reads Render's REST API with an account's key: the newest deploy of one service as a status, the
 * workspaces a key can see, and a workspace's services page by page. fetch_status fetches the
 * token by account id, asks for a single deploy and turns its status word into a Health and its
 * commit's first line into text; verify_account and list_remote take the token directly and pass
 * failures through unchanged. The descriptor at the end hands these to the catalog, with
 * service_id stored per item and owner_id as the listing's parameter. Requests go through the
 * RENDER address, which Endpoints::at may move; RENDER_WEB only builds links.
 */
#include "providers/render.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::render {

// Base addresses, listed by the descriptor below.
constexpr providers::Address RENDER{"render", "https://api.render.com/v1", providers::Address::Requested};
// LinkOnly, so Endpoints::at leaves it out and links keep pointing at the real dashboard.
constexpr providers::Address RENDER_WEB{"render_web", "https://dashboard.render.com",
                                        providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Render";
// Serves both as the requested page size and as the full-page test that decides whether
// list_remote asks again.
constexpr size_t kPageSize = 100;

// Maps Render's deploy status words exactly; any word not listed, including a new one, gives
// Unknown rather than a guess.
Health health_of(const std::string& status) {
    if (status == "live") return Health::Ok;
    for (const char* running :
         {"created", "queued", "build_in_progress", "update_in_progress", "pre_deploy_in_progress"})
        if (status == running) return Health::Running;
    if (status == "canceled" || status == "deactivated") return Health::Warning;
    if (status == "build_failed" || status == "update_failed" || status == "pre_deploy_failed")
        return Health::Failing;
    return Health::Unknown;
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& service_id,
                    const std::string& account_id) {
    // Render has no page per service that we can address: every outcome links to the dashboard.
    const std::string link = client.address(RENDER_WEB);
    auto token = secrets::token(account_id);
    // A missing token still yields a status, carrying the token's error text with Unknown health
    // and the dashboard link.
    if (!token) return {token.error(), Health::Unknown, link};

    const std::string url =
        fmt::format("{}/services/{}/deploys", client.address(RENDER), providers::path_param(service_id));
    auto entries =
        providers::get_json<std::vector<DeployEntry>>(client, kName, url, *token, {{"limit", "1"}});
    if (!entries) return {entries.error(), Health::Unknown, link};
    // A service that has never deployed is reported as Unknown, not as a failure.
    if (entries->empty()) return {"no deploys yet", Health::Unknown, link};

    const Deploy& d = entries->front().deploy;
    std::string text = providers::spaced(d.status);
    // The text is the spaced status, then " · " and the commit message's first line; no commit, no
    // message or an empty first line leaves the status alone.
    if (auto line = providers::first_line(d.commit ? d.commit->message : std::nullopt); !line.empty())
        text += " · " + line;
    // Health is judged on the raw status word, not on the spaced text.
    return {std::move(text), health_of(d.status), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    auto entries = providers::get_json<std::vector<OwnerEntry>>(
        client, kName, client.address(RENDER) + "/owners", token, {{"limit", "20"}});
    if (!entries) return entries.failure();
    // A key that sees no workspace is rejected, since there would be nothing to choose as scope.
    if (entries->empty()) return fail("This token can't see any workspace");
    std::vector<providers::Scope> scopes;
    for (auto& e : *entries) scopes.push_back({std::move(e.owner.id), std::move(e.owner.name)});
    return scopes;
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    // Without owner_id the listing fails before any request is made.
    auto owner = providers::require_param(params, "owner_id");
    if (!owner) return owner.failure();
    const std::string url = client.address(RENDER) + "/services";

    // Render pages by cursor: the last entry of a full page names where the next one starts.
    providers::RemoteItems items;
    std::optional<std::string> cursor;
    // Requests are capped at MAX_PAGES; on reaching the cap, the items gathered so far are
    // returned as a success.
    for (uint64_t request = 0; request < providers::MAX_PAGES; ++request) {
        providers::Pairs query{{"ownerId", *owner}, {"limit", std::to_string(kPageSize)}};
        if (cursor) query.emplace_back("cursor", *cursor);
        auto entries = providers::get_json<std::vector<ServiceEntry>>(client, kName, url, token, query);
        if (!entries) return entries.failure();
        // The next cursor comes from the page's last entry; an empty page or a last entry without
        // one leaves no cursor.
        cursor = entries->empty() ? std::nullopt : entries->back().cursor;
        for (auto& e : *entries) {
            std::optional<std::string> detail;
            if (e.service.type) detail = providers::spaced(*e.service.type);
            items.push_back(
                {std::move(e.service.id), std::move(e.service.name), std::nullopt, std::move(detail)});
        }
        // With 230 services the pages hold 100, 100 and 30 entries, and the third, being short,
        // ends the loop after three requests.
        if (entries->size() < kPageSize || !cursor) break;
    }
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // service_id is dereferenced unchecked, relying on PARAMS marking it required.
    return fetch_status(client, *param_str(item.extras, "service_id"), a->id);
}

constexpr std::string_view LIST_PARAMS[] = {"owner_id"};
constexpr Param PARAMS[] = {required_item("service_id")};
// Both addresses are listed so registry look-ups and Endpoints::at can find them; only RENDER is
// moved.
constexpr Address ADDRESSES[] = {RENDER, RENDER_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "render",
            .name = "Render",
            .description = "Deploys of your services",
            .token_help = "In Render, open Account Settings \u2192 API Keys and create a key.",
            .token_note = "Render keys can read every workspace you belong to.",
            .scope_label = "Workspace",
            .scope_params = scope_as<"owner_id">,
            .noun = "services",
            .picker_title = "Render \u00b7 choose services",
            .remote_item_params = store_id<"service_id">,
            .matches_remote = id_matches<"service_id">,
            .item_subtitle = fixed_subtitle<"Render service">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::render

/*
 * Reports the newest operation on one Neon project and lists the projects a token can reach. The
 * descriptor's status callback takes project_id from the item's extras and hands it to
 * fetch_status with the account id. fetch_status reads the token from secrets, asks for one
 * operation and maps its status word to a Health. verify_account and list_remote both go through
 * get_projects and differ only in the limit they send.
 */
#include "providers/neon.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::neon {

// Base addresses, listed by the descriptor below.
constexpr providers::Address NEON{"neon", "https://console.neon.tech/api/v2", providers::Address::Requested};
// Only used to build the console link; no request is sent to it.
constexpr providers::Address NEON_WEB{"neon_web", "https://console.neon.tech", providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Neon";

// Any status word not listed, including a misspelled or new one, gives Unknown. For example,
// "cancelling" gives Warning and "scheduling" gives Running.
Health health_of(const std::string& status) {
    if (status == "finished" || status == "skipped") return Health::Ok;
    if (status == "running" || status == "scheduling") return Health::Running;
    if (status == "cancelled" || status == "cancelling") return Health::Warning;
    if (status == "failed" || status == "error") return Health::Failing;
    return Health::Unknown;
}

// The limit is passed as text because query values are strings.
Result<Projects> get_projects(const providers::HttpClient& client, const std::string& token,
                              const char* limit) {
    return providers::get_json<Projects>(client, kName, client.address(NEON) + "/projects", token,
                                         {{"limit", limit}});
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                    const std::string& account_id) {
    // Encoded once and used in both the console link and the API path, so both name the same
    // project.
    const std::string id = providers::path_param(project_id);
    const std::string link = fmt::format("{}/app/projects/{}", client.address(NEON_WEB), id);
    auto token = secrets::token(account_id);
    // The link is built before the token is read, so every outcome, failures included, still
    // offers the project page.
    if (!token) return {token.error(), Health::Unknown, link};

    auto reply = providers::get_json<Operations>(
        client, kName, fmt::format("{}/projects/{}/operations", client.address(NEON), id), *token,
        {{"limit", "1"}});
    if (!reply) return {reply.error(), Health::Unknown, link};
    // A project with no operations counts as healthy rather than unknown.
    if (reply->operations.empty()) return {"no operations yet", Health::Ok, link};
    const Operation& op = reply->operations.front();
    // The text is the spaced action followed by the raw status word; health comes from the status
    // alone.
    return {fmt::format("{} {}", providers::spaced(op.action), op.status), health_of(op.status), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // One project is enough to prove the token works; the projects themselves are discarded.
    auto projects = get_projects(client, token, "1");
    if (!projects) return projects.failure();
    // A single scope with an empty id, labelled with the service name.
    return std::vector<providers::Scope>{{"", "Neon"}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    // One request of up to 100 projects; no further page is asked for.
    auto projects = get_projects(client, token, "100");
    if (!projects) return projects.failure();
    std::vector<providers::RemoteItem> items;
    for (auto& p : projects->projects)
        items.push_back({std::move(p.id), std::move(p.name), std::nullopt, std::move(p.region_id)});
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The dereference relies on required_item having made project_id present before this runs.
    return fetch_status(client, *param_str(item.extras, "project_id"), a->id);
}

constexpr Param PARAMS[] = {required_item("project_id")};
constexpr Address ADDRESSES[] = {NEON, NEON_WEB};

}  // namespace

// Ties the parameters, the callbacks and both addresses to the kind "neon"; project_id is both the
// stored parameter and the key for matching picked items.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "neon",
            .name = "Neon",
            .description = "Operations on your projects",
            // A personal key is refused on the project list ("org_id is required").
            .token_help = "In Neon, open your organization's Settings \u2192 API keys and create an "
                          "organization API key.",
            .token_note = "Fails when the latest operation, like a restart or a branch, failed.",
            .noun = "projects",
            .picker_title = "Neon \u00b7 choose projects",
            .remote_item_params = store_id<"project_id">,
            .matches_remote = id_matches<"project_id">,
            .item_subtitle = fixed_subtitle<"Latest operation">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::neon

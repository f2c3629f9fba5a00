/*
 * Reports one Supabase project's state, verifies an access token and lists its projects, and
 * publishes these through the descriptor. Each path makes a single GET: list_projects for the
 * whole list, or one project by ref. The upper-case status word is mapped to a Health by health_of
 * and shown lowered with spaces by readable. fetch_status builds the dashboard link first, so a
 * failure still carries it.
 */
#include "providers/supabase.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::supabase {

// Base addresses, listed by the descriptor below.
constexpr providers::Address SUPABASE{"supabase", "https://api.supabase.com/v1",
                                      providers::Address::Requested};
constexpr providers::Address SUPABASE_WEB{"supabase_web", "https://supabase.com",
                                          providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Supabase";

// Transitional states are Running, PAUSED and INACTIVE are Warning, and failed or removed ones are
// Failing. The comparisons are exact, so a missing word, an unlisted one or a different case such
// as "active_healthy" is Unknown.
Health health_of(const std::optional<std::string>& status) {
    if (!status) return Health::Unknown;
    const std::string& s = *status;
    if (s == "ACTIVE_HEALTHY") return Health::Ok;
    for (const char* running :
         {"COMING_UP", "RESTORING", "UPGRADING", "GOING_DOWN", "RESTARTING", "RESIZING", "PAUSING"})
        if (s == running) return Health::Running;
    if (s == "PAUSED" || s == "INACTIVE") return Health::Warning;
    for (const char* failing :
         {"REMOVED", "INIT_FAILED", "PAUSE_FAILED", "RESTORE_FAILED", "ACTIVE_UNHEALTHY"})
        if (s == failing) return Health::Failing;
    return Health::Unknown;
}

// ACTIVE_HEALTHY reads "active healthy".
std::string readable(const std::string& status) {
    // The word is lowered before spacing, so "INIT_FAILED" reads "init failed".
    return providers::spaced(text::lower(status));
}

}  // namespace

Result<std::vector<Project>> list_projects(const providers::HttpClient& client, const std::string& token) {
    return providers::get_json<std::vector<Project>>(client, kName, client.address(SUPABASE) + "/projects",
                                                     token, {});
}

Status fetch_status(const providers::HttpClient& client, const std::string& project_ref,
                    const std::string& account_id) {
    // The ref is encoded once and used for both the dashboard link and the request path.
    const std::string ref = providers::path_param(project_ref);
    const std::string link = fmt::format("{}/dashboard/project/{}", client.address(SUPABASE_WEB), ref);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    auto project = providers::get_json<Project>(
        client, kName, fmt::format("{}/projects/{}", client.address(SUPABASE), ref), *token, {});
    if (!project) return {project.error(), Health::Unknown, link};
    // A missing status shows an empty text with Health::Unknown.
    return {project->status ? readable(*project->status) : std::string(), health_of(project->status), link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // The whole list is fetched only to prove the token works. Its contents are dropped and a
    // single scope with an empty id is returned.
    auto projects = list_projects(client, token);
    if (!projects) return projects.failure();
    return std::vector<providers::Scope>{{"", "Supabase"}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    auto projects = list_projects(client, token);
    if (!projects) return projects.failure();
    std::vector<providers::RemoteItem> items;
    for (auto& p : *projects) {
        std::optional<std::string> detail;
        if (p.status) detail = readable(*p.status);
        // The ref is preferred as the item's id. When the reply has no ref the id is used instead,
        // and if both are empty the item's id is empty. The status is shown in its readable form,
        // or left absent.
        items.push_back({p.ref.empty() ? std::move(p.id) : std::move(p.ref), std::move(p.name), std::nullopt,
                         std::move(detail)});
    }
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The stored project_ref is passed unencoded, because fetch_status encodes it.
    return fetch_status(client, *param_str(item.extras, "project_ref"), a->id);
}

// This key must match the one named by store_id and id_matches below.
constexpr Param PARAMS[] = {required_item("project_ref")};
constexpr Address ADDRESSES[] = {SUPABASE, SUPABASE_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "supabase",
            .name = "Supabase",
            .description = "Health of your projects",
            .token_help = "In Supabase, open Account \u2192 Access Tokens and generate a token.",
            .token_note = "A token can see every project of your account.",
            .noun = "projects",
            .picker_title = "Supabase \u00b7 choose projects",
            .remote_item_params = store_id<"project_ref">,
            .matches_remote = id_matches<"project_ref">,
            .item_subtitle = fixed_subtitle<"Project status">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::supabase

/*
 * Reads the newest pipeline of one GitLab project and turns it into a status row, checks an
 * account's token by fetching its user, and lists the projects the token's user belongs to. Every
 * request goes under api_base of the account's own host. fetch_status loads the token stored for
 * the account id, while verify_account and list_remote are handed the token. The descriptor at the
 * end connects these to the provider framework, and its status adapter pulls host, project_id and
 * branch out of the account and item extras.
 */
#include "providers/gitlab.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::gitlab {

// Base addresses, listed by the descriptor below: the host a new account starts from; requests go to
// "{host}/api/v4" of the account's own host.
constexpr providers::Address GITLAB{"gitlab", "https://gitlab.com", providers::Address::Requested};

namespace {

using providers::Status;

// Passed as the service name to get_json on every request here.
constexpr const char* kName = "GitLab";

// Maps a pipeline status word to Health; any word not listed, an empty one included, falls through
// to Unknown, so "skipped" gives Unknown while "waiting_for_resource" gives Running.
Health health_of(const std::string& status) {
    if (status == "success") return Health::Ok;
    for (const char* running :
         {"created", "pending", "running", "preparing", "scheduled", "waiting_for_resource"})
        if (status == running) return Health::Running;
    // Stopped pipelines, and pipelines waiting for a person, warn rather than fail; only "failed"
    // is Failing.
    if (status == "manual" || status == "canceled" || status == "canceling") return Health::Warning;
    if (status == "failed") return Health::Failing;
    return Health::Unknown;
}

}  // namespace

std::string api_base(std::string_view host) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return fmt::format("{}/api/v4", host);
}

Status fetch_status(const providers::HttpClient& client, const std::string& host,
                    const std::string& project_id, const std::optional<std::string>& branch,
                    const std::string& account_id) {
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    // One pipeline, highest id first, so the single entry in the reply is the one with the largest
    // id; without a branch it is the newest across all refs.
    providers::Pairs query{{"per_page", "1"}, {"order_by", "id"}, {"sort", "desc"}};
    if (branch) query.emplace_back("ref", *branch);
    const std::string url =
        fmt::format("{}/projects/{}/pipelines", api_base(host), providers::path_param(project_id));
    auto pipelines = providers::get_json<std::vector<Pipeline>>(client, kName, url, *token, query);
    if (!pipelines) return {pipelines.error(), Health::Unknown, std::nullopt};
    if (pipelines->empty()) return {"no pipelines yet", Health::Unknown, std::nullopt};

    const Pipeline& p = pipelines->front();
    // Example: id 42 with ref "main" reads "#42 <spaced status> · main"; without a ref the " ·
    // ref" part is left off, and the link comes from the optional web_url.
    std::string text = fmt::format("#{} {}", p.id, providers::spaced(p.status));
    if (p.ref) text += fmt::format(" · {}", *p.ref);
    return {std::move(text), health_of(p.status), providers::web_link(p.web_url)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    auto host = providers::required_field(fields, "host");
    if (!host) return host.failure();
    // Fetching the token's own user proves the token works on that host.
    auto user = providers::get_json<User>(client, kName, api_base(*host) + "/user", token, {});
    if (!user) return user.failure();
    // The scope value is the username, and its label is the display name, or the username again
    // when the reply has none.
    return std::vector<providers::Scope>{{user->username, user->name.value_or(user->username)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    const std::string url = api_base(providers::param_str(params, "host").value_or("")) + "/projects";
    // Pages are fetched through collect_pages with 100 as the page size, matching per_page in each
    // request; the lambda loads the page number it is given.
    return providers::collect_pages(100, [&](uint64_t page) -> Result<providers::RemoteItems> {
        auto projects = providers::get_json<std::vector<Project>>(client, kName, url, token,
                                                                  {{"membership", "true"},
                                                                   {"simple", "true"},
                                                                   {"order_by", "last_activity_at"},
                                                                   {"per_page", "100"},
                                                                   {"page", std::to_string(page)}});
        if (!projects) return projects.failure();
        providers::RemoteItems items;
        // Each project becomes an item whose id is its numeric id in decimal, labelled by its path
        // with namespace.
        for (auto& p : *projects)
            items.push_back(
                {std::to_string(p.id), std::move(p.path_with_namespace), std::nullopt, std::nullopt});
        return items;
    });
}

namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"host", "Host", "Change it for a self-hosted GitLab.", "", "https://gitlab.com", false},
};

std::string subtitle(const Extras& p) {
    return joined("Pipelines", text_of(p, "branch"));
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    return fetch_status(client, *param_str(a->extras, "host"), *param_str(item.extras, "project_id"),
                        param_str(item.extras, "branch"), a->id);
}

// The status adapter relies on these: host must be on the account and project_id on the item,
// while branch may be absent, in which case fetch_status adds no ref filter.
constexpr Param PARAMS[] = {required_account("host"), required_item("project_id"), optional_item("branch")};
// verify_account and list_remote both read only host from the extras they get.
constexpr std::string_view VERIFY_FIELDS[] = {"host"};
constexpr std::string_view LIST_PARAMS[] = {"host"};
constexpr Address ADDRESSES[] = {GITLAB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "gitlab",
            .name = "GitLab CI",
            .description = "Pipelines of a project",
            .token_help =
                "In GitLab, open Preferences \u2192 Access tokens and create a personal access token "
                "with the read_api scope.",
            .token_note = "Read-only access is enough.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_params = host_scope_as<"username">,
            .account_summary = host_summary_of<"User", "username">,
            .noun = "projects",
            .picker_title = "GitLab \u00b7 choose projects",
            .item_option = BRANCH_RUN,
            .remote_item_params = store_id_any_branch<"project_id">,
            .matches_remote = id_matches<"project_id">,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = VERIFY_FIELDS,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::gitlab

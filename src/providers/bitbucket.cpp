/*
 * Shows the newest Bitbucket pipeline of a repository, optionally on one branch, checks that a
 * token can read a workspace and lists that workspace's repositories. fetch_status asks for recent
 * pipelines newest first and picks the first one that matches the branch. outcome_of then turns
 * that pipeline's state into a word and a Health. The link points at the repository's pipelines
 * page until a pipeline is chosen, and at that run afterwards. The workspace comes from the
 * account's fields, and the repository and optional branch come from the item, as PARAMS declares.
 */
#include "providers/bitbucket.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::bitbucket {

// Base addresses, listed by the descriptor below.
constexpr providers::Address BITBUCKET{"bitbucket", "https://api.bitbucket.org/2.0",
                                       providers::Address::Requested};
constexpr providers::Address BITBUCKET_WEB{"bitbucket_web", "https://bitbucket.org",
                                           providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Bitbucket";

std::string repositories_url(const providers::HttpClient& client, const std::string& workspace) {
    return fmt::format("{}/repositories/{}", client.address(BITBUCKET), providers::path_param(workspace));
}

struct Outcome {
    std::string word;
    Health health;
};

// Order matters: a completed state is judged by its result first, then a paused or halted stage,
// then the running states. Example: COMPLETED with result STOPPED gives ("stopped", Warning).
// COMPLETED with no result and no such stage falls to the last line as ("completed", Unknown).
Outcome outcome_of(const State& state) {
    if (state.name == "COMPLETED" && state.result) {
        const std::string& result = state.result->name;
        if (result == "ERROR" || result == "FAILED") return {text::lower(result), Health::Failing};
        if (result == "SUCCESSFUL") return {"successful", Health::Ok};
        return {text::lower(result), Health::Warning};
    }
    if (state.stage && (state.stage->name == "PAUSED" || state.stage->name == "HALTED"))
        return {"waiting for approval", Health::Warning};
    if (state.name == "PENDING" || state.name == "IN_PROGRESS")
        return {providers::spaced(text::lower(state.name)), Health::Running};
    return {text::lower(state.name), Health::Unknown};
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& workspace,
                    const std::string& repo, const std::optional<std::string>& branch,
                    const std::string& account_id) {
    // repo_path is shared by the API url, the pipelines page link and the link to the chosen run.
    const std::string repo_path =
        fmt::format("{}/{}", providers::path_param(workspace), providers::path_param(repo));
    const std::string page_link = fmt::format("{}/{}/pipelines", client.address(BITBUCKET_WEB), repo_path);

    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, page_link};

    const std::string url =
        fmt::format("{}/repositories/{}/pipelines/", client.address(BITBUCKET), repo_path);
    // Without a branch only the newest pipeline is needed. With a branch, the 30 newest are
    // fetched and searched, so a branch whose last run is older than those 30 shows "no pipelines
    // yet".
    auto page = providers::get_json<Page<Pipeline>>(
        client, kName, url, *token, {{"sort", "-created_on"}, {"pagelen", branch ? "30" : "1"}});
    if (!page) return {page.error(), Health::Unknown, page_link};

    const Pipeline* chosen = nullptr;
    for (const auto& p : page->values) {
        // A pipeline with no target or no ref_name never matches a branch, but it can still be
        // chosen when no branch is set.
        if (!branch || (p.target && p.target->ref_name == *branch)) {
            chosen = &p;
            break;
        }
    }
    if (!chosen) return {"no pipelines yet", Health::Unknown, page_link};

    auto [word, health] = outcome_of(chosen->state);
    // Example: build 42 completed with SUCCESSFUL on main gives "#42 successful · main", Ok,
    // linked to run 42.
    std::string text = fmt::format("#{} {}", chosen->build_number, word);
    if (chosen->target && chosen->target->ref_name) text += fmt::format(" · {}", *chosen->target->ref_name);
    return {std::move(text), health,
            fmt::format("{}/{}/pipelines/results/{}", client.address(BITBUCKET_WEB), repo_path,
                        chosen->build_number)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    // A failure from required_field is returned before any request is sent.
    auto workspace = providers::required_field(fields, "workspace");
    if (!workspace) return workspace.failure();
    // Only proves that the token can read the workspace; the reply's content is not used.
    auto page = providers::get_json<Page<Repository>>(client, kName, repositories_url(client, *workspace),
                                                      token, {{"pagelen", "1"}});
    if (!page) return page.failure();
    // The workspace serves as both the scope's id and its label.
    return std::vector<providers::Scope>{{*workspace, *workspace}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    // A missing workspace becomes an empty string here rather than an error.
    const std::string workspace = providers::param_str(params, "workspace").value_or("");
    // Only one page is read: the 100 most recently updated repositories.
    auto page = providers::get_json<Page<Repository>>(client, kName, repositories_url(client, workspace),
                                                      token, {{"pagelen", "100"}, {"sort", "-updated_on"}});
    if (!page) return page.failure();
    providers::RemoteItems items;
    for (auto& r : page->values)
        items.push_back({std::move(r.slug), std::move(r.name), std::nullopt, std::nullopt});
    return items;
}

namespace {

using namespace providers;

// The only account field the form asks for. VERIFY_FIELDS and LIST_PARAMS both name it, and status
// reads it from the account's extras.
constexpr FieldSpec FIELDS[] = {
    {"workspace", "Workspace", "The ID in your Bitbucket URLs.", "my-team", "", false},
};

std::string subtitle(const Extras& p) {
    // Joins the item's repo and branch texts for the picker's subtitle line.
    return joined(text_of(p, "repo"), text_of(p, "branch"));
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The workspace comes from the account's extras, and repo and branch come from the item's.
    // branch stays optional and is passed on as it is.
    return fetch_status(client, *param_str(a->extras, "workspace"), *param_str(item.extras, "repo"),
                        param_str(item.extras, "branch"), a->id);
}

constexpr Param PARAMS[] = {required_account("workspace"), required_item("repo"), optional_item("branch")};
constexpr std::string_view VERIFY_FIELDS[] = {"workspace"};
constexpr std::string_view LIST_PARAMS[] = {"workspace"};
constexpr Address ADDRESSES[] = {BITBUCKET, BITBUCKET_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "bitbucket",
            .name = "Bitbucket Pipelines",
            .description = "Pipelines of a repository",
            .token_help =
                "In Bitbucket, open your workspace's Settings \u2192 Access tokens and create a token with "
                "read access to repositories and pipelines.",
            .token_note = "A workspace token only sees that workspace.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_label = "Workspace",
            .scope_params = scope_as<"workspace">,
            .account_summary = summary_of<"Workspace", "workspace">,
            .noun = "repositories",
            .picker_title = "Bitbucket \u00b7 choose repositories",
            .item_option = BRANCH_RUN,
            .remote_item_params = store_id_any_branch<"repo">,
            .matches_remote = id_matches<"repo">,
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

}  // namespace tarvelo::bitbucket

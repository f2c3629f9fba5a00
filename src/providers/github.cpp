/*
 * Reports the newest counting GitHub Actions workflow run of a repository, optionally on one
 * branch, checks a token by fetching its user, and lists the user's repositories page by page.
 * Every request goes through get_body, which adds the bearer token, GitHub's media type and API
 * version header, and hands status_text to reply_body for GitHub's own failure wording.
 * fetch_status asks for the ten newest runs, skips those concluded as skipped or neutral, and
 * turns the first remaining run into a one-line text and a health through health_of. The
 * descriptor binds these functions to the repo and branch parameters and to the API and web base
 * addresses.
 */
#include "providers/github.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::github {

// Base addresses, listed by the descriptor below.
constexpr providers::Address GITHUB{"github", "https://api.github.com", providers::Address::Requested};
// Used only for the Actions page link when no run counts; otherwise the link comes from the run's
// own html_url.
constexpr providers::Address GITHUB_WEB{"github_web", "https://github.com", providers::Address::LinkOnly};

namespace {

using providers::Status;

// GitHub's words for the statuses it answers often; the rest read as the shared texts do.
std::string status_text(long status) {
    switch (status) {
        case 401:
            return "GitHub rejected the token";
        // 403 and 429 share one text because the status alone does not tell missing access from a
        // used-up rate limit.
        case 403:
        case 429:
            return "GitHub refused: the token lacks access or the rate limit is used up";
        case 404:
            return "GitHub can't find that repository, or the token can't see it";
        default:
            return {};
    }
}

// A run with no conclusion yet, such as one still in progress, counts, because an empty optional
// never equals these strings.
bool counts(const Run& run) {
    return run.conclusion != "skipped" && run.conclusion != "neutral";
}

// A completed run is judged by its conclusion; for example cancelled gives Warning, and an absent
// or unlisted conclusion gives Unknown. A missing status reads as "" and gives Unknown.
Health health_of(const Run& run) {
    const std::string status = run.status.value_or("");
    if (status == "completed") {
        const std::string c = run.conclusion.value_or("");
        if (c == "success") return Health::Ok;
        if (c == "failure" || c == "timed_out" || c == "startup_failure") return Health::Failing;
        if (c == "cancelled" || c == "action_required") return Health::Warning;
        return Health::Unknown;
    }
    // These statuses mean the run has not finished yet.
    for (const char* running : {"queued", "in_progress", "waiting", "pending", "requested"})
        if (status == running) return Health::Running;
    return Health::Unknown;
}

}  // namespace

Result<std::string> get_body(const providers::HttpClient& client, const std::string& token,
                             const std::string& path, const providers::Pairs& query) {
    // Any query pairs are appended to the API base plus `path` before the headers are set.
    auto request = providers::Request::get(providers::append_query(client.address(GITHUB) + path, query));
    request.bearer(token)
        .header("Accept", "application/vnd.github+json")
        .header("X-GitHub-Api-Version", "2022-11-28");
    return providers::reply_body(providers::send(client, request), "GitHub", status_text);
}

Status fetch_status(const providers::HttpClient& client, const std::string& repo,
                    const std::optional<std::string>& branch, const std::string& account_id) {
    auto token = secrets::token(account_id);
    // Unlike the run results below, a missing token gives no link.
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    // Slashes are kept so "owner/name" stays two path segments.
    const std::string path = providers::path_param(repo, providers::Slashes::Keep);
    // Only the ten newest runs are looked at, so if all ten are skipped or neutral the result is
    // "no workflow runs yet" even when older runs exist.
    providers::Pairs query{{"per_page", "10"}};
    // With no branch, runs of every branch are looked at.
    if (branch) query.emplace_back("branch", *branch);
    auto runs = get_json<Runs>(client, *token, fmt::format("/repos/{}/actions/runs", path), query);
    if (!runs) return {runs.error(), Health::Unknown, std::nullopt};

    const Run* run = nullptr;
    // The first counting run in the order GitHub returns them, newest first, is the one reported.
    for (const auto& r : runs->workflow_runs) {
        if (counts(r)) {
            run = &r;
            break;
        }
    }
    if (!run)
        return {"no workflow runs yet", Health::Unknown,
                fmt::format("{}/{}/actions", client.address(GITHUB_WEB), path)};

    // The conclusion is shown when there is one, else the status, else "unknown".
    const std::string outcome = providers::spaced(run->conclusion.value_or(run->status.value_or("unknown")));
    std::string commit;
    // The commit part is added only when the run has a head commit whose message gives a non-empty
    // first line.
    if (run->head_commit) {
        if (auto line = providers::first_line(run->head_commit->message); !line.empty())
            commit = " · " + line;
    }
    // The text reads "#<run_number> <outcome> · <name, or workflow>" with " · <first line>"
    // appended when there is a commit part.
    return {fmt::format("#{} {} · {}{}", run->run_number, outcome, run->name.value_or("workflow"), commit),
            health_of(*run), providers::web_link(run->html_url)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // Any fields are ignored; the token is proved by fetching its own user.
    auto user = get_json<User>(client, token, "/user", {});
    if (!user) return user.failure();
    // The one scope has the login as its id and the display name, or the login when there is none,
    // as its label.
    return std::vector<providers::Scope>{{user->login, user->name.value_or(user->login)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    // The callback fetches the page numbered by its argument, up to 100 repositories sorted by
    // their latest push.
    return providers::collect_pages(100, [&](uint64_t page) -> Result<providers::RemoteItems> {
        auto repos = get_json<std::vector<Repository>>(
            client, token, "/user/repos",
            {{"sort", "pushed"}, {"per_page", "100"}, {"page", std::to_string(page)}});
        if (!repos) return repos.failure();
        providers::RemoteItems items;
        for (auto& r : *repos)
            items.push_back({r.full_name, r.full_name, std::nullopt, r.is_private ? "Private" : "Public"});
        return items;
    });
}

namespace {

using namespace providers;

std::string subtitle(const Extras& p) {
    // Built from the item's repo and its optional branch.
    return joined(text_of(p, "repo"), text_of(p, "branch"));
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // branch is passed on without dereferencing, so an item without one watches runs of every
    // branch.
    return fetch_status(client, *param_str(item.extras, "repo"), param_str(item.extras, "branch"), a->id);
}

// repo is required and branch optional, matching what status reads.
constexpr Param PARAMS[] = {required_item("repo"), optional_item("branch")};
constexpr Address ADDRESSES[] = {GITHUB, GITHUB_WEB};

}  // namespace

// Sets no account_form or verify_fields; verify_account ignores its fields anyway.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "github",
            .name = "GitHub Actions",
            .description = "Workflow runs of a repository",
            .token_help =
                "In GitHub, open Settings \u2192 Developer settings \u2192 Personal access tokens and "
                "create a fine-grained token. Give it read access to Actions and Metadata on the "
                "repositories to watch.",
            .token_note = "Read-only access is enough.",
            .scope_params = scope_as<"login">,
            .account_summary = summary_of<"User", "login">,
            .noun = "repositories",
            .picker_title = "GitHub \u00b7 choose repositories",
            .item_option = BRANCH_RUN,
            .remote_item_params = store_id_any_branch<"repo">,
            // GitHub's owner and repository names are not case sensitive.
            .matches_remote = id_matches_any_case<"repo">,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::github

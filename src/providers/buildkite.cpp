/*
 * Shows the newest Buildkite build of a pipeline, optionally on one branch, takes the
 * organizations a token can see as its scopes and lists an organization's pipelines page by page.
 * get_body adds the bearer token and query to each request. It hands a status-to-text function to
 * reply_body: fetch_status passes build_status_text, while error_text is defined for the other
 * calls. The organization comes from the account, and the pipeline and branch come from the item.
 * On failure fetch_status returns no link at all.
 */
#include "providers/buildkite.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::buildkite {

// Base addresses, listed by the descriptor below.
constexpr providers::Address BUILDKITE{"buildkite", "https://api.buildkite.com/v2",
                                       providers::Address::Requested};
constexpr providers::Address BUILDKITE_WEB{"buildkite_web", "https://buildkite.com",
                                           providers::Address::LinkOnly};

namespace {

using providers::Status;

// A status fetch that meets a 404 names both slugs.
std::string build_status_text(long status) {
    // A 404 from the builds path can come from either slug, so the text names both. Every other
    // status falls back to error_text.
    if (status == 404)
        return "Buildkite 404: check the organization and pipeline slugs, and the token's access";
    return error_text(status);
}

// The state words are compared exactly. Example: "canceled" gives Warning, and any word outside
// these lists gives Unknown.
Health health_of(const std::string& state) {
    if (state == "passed") return Health::Ok;
    if (state == "running" || state == "scheduled" || state == "creating") return Health::Running;
    if (state == "blocked" || state == "canceled" || state == "canceling") return Health::Warning;
    if (state == "failed") return Health::Failing;
    return Health::Unknown;
}

// The message up to its first line feed (a carriage return before it dropped), not trimmed.
std::string message_line(const std::optional<std::string>& message) {
    // Example: "Fix build\r\nmore" gives "Fix build". A message without a line feed is kept whole,
    // trailing carriage return included, and a missing message gives an empty string.
    if (!message) return {};
    std::string_view line = *message;
    if (const size_t end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return std::string(line);
}

}  // namespace

// The 403 text names the same three scopes that token_help asks for.
std::string error_text(long status) {
    switch (status) {
        case 401:
            return "Buildkite rejected the token";
        case 403:
            return "The token needs the read_organizations, read_pipelines and read_builds scopes";
        case 404:
            return "Buildkite 404: check the organization slug and that the token can read it";
        default:
            return fmt::format("Buildkite API {}", status);
    }
}

Result<std::string> get_body(const providers::HttpClient& client, const std::string& token, std::string url,
                             const providers::Pairs& query, std::string (*status_text)(long)) {
    // The query is appended to the url before the request is built, and status_text is passed
    // through so each caller picks its own error wording.
    auto request = providers::Request::get(providers::append_query(std::move(url), query));
    request.bearer(token);
    return providers::reply_body(providers::send(client, request), "Buildkite", status_text);
}

Status fetch_status(const providers::HttpClient& client, const std::string& org, const std::string& pipeline,
                    const std::optional<std::string>& branch, const std::string& account_id) {
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    // One build is enough because only the newest is shown. The branch filter goes into the query,
    // so the server does the filtering.
    providers::Pairs query{{"per_page", "1"}};
    if (branch) query.emplace_back("branch", *branch);
    const std::string url = fmt::format("{}/organizations/{}/pipelines/{}/builds", client.address(BUILDKITE),
                                        providers::path_param(org), providers::path_param(pipeline));
    auto builds = get<std::vector<Build>>(client, *token, url, query, build_status_text);
    if (!builds) return {builds.error(), Health::Unknown, std::nullopt};
    // An empty list, for example a branch with no builds, is reported as status text rather than
    // as an error.
    if (builds->empty()) return {"no builds yet", Health::Unknown, std::nullopt};

    const Build& b = builds->front();
    // Example: build 17 in state passed with message "Fix build\nmore" gives "#17 passed · Fix
    // build" and Ok.
    return {fmt::format("#{} {} · {}", b.number, b.state, message_line(b.message)), health_of(b.state),
            providers::web_link(b.web_url)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    auto orgs =
        get<std::vector<Organization>>(client, token, client.address(BUILDKITE) + "/organizations", {});
    if (!orgs) return orgs.failure();
    // A token that sees no organization is refused. Otherwise each organization becomes a scope
    // with its slug as the id and its name as the label.
    if (orgs->empty()) return fail("This token can't see any organization");
    std::vector<providers::Scope> scopes;
    for (auto& o : *orgs) scopes.push_back({std::move(o.slug), std::move(o.name)});
    return scopes;
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    // A missing org becomes an empty string rather than an error.
    const std::string org = providers::param_str(params, "org").value_or("");
    const std::string url =
        fmt::format("{}/organizations/{}/pipelines", client.address(BUILDKITE), providers::path_param(org));
    // The lambda fetches the page numbered by its argument, up to 100 pipelines each, and maps
    // every pipeline to an item with its slug as the id.
    return providers::collect_pages(100, [&](uint64_t page) -> Result<providers::RemoteItems> {
        auto pipelines = get<std::vector<Pipeline>>(client, token, url,
                                                    {{"per_page", "100"}, {"page", std::to_string(page)}});
        if (!pipelines) return pipelines.failure();
        providers::RemoteItems items;
        for (auto& p : *pipelines)
            items.push_back({std::move(p.slug), std::move(p.name), std::nullopt, std::nullopt});
        return items;
    });
}

namespace {

using namespace providers;

std::string subtitle(const Extras& p) {
    // Example: pipeline "deploy" on branch "main" joins "Pipeline deploy" with "main".
    return joined("Pipeline " + text_of(p, "pipeline"), text_of(p, "branch"));
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // org comes from the account's extras, and pipeline and branch come from the item's. The
    // dereferences rely on PARAMS marking org and pipeline as required.
    return fetch_status(client, *param_str(a->extras, "org"), *param_str(item.extras, "pipeline"),
                        param_str(item.extras, "branch"), a->id);
}

constexpr Param PARAMS[] = {required_account("org"), required_item("pipeline"), optional_item("branch")};
constexpr std::string_view LIST_PARAMS[] = {"org"};
constexpr Address ADDRESSES[] = {BUILDKITE, BUILDKITE_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "buildkite",
            .name = "Buildkite",
            .description = "Builds of an organization",
            .token_help = "Create an API token at buildkite.com/user/api-access-tokens. Allow the "
                          "read_organizations, read_pipelines and read_builds scopes.",
            .token_note = "Read-only access is enough.",
            .scope_label = "Organization",
            .scope_params = scope_as<"org">,
            .account_summary = summary_of<"Organization", "org">,
            .noun = "pipelines",
            .picker_title = "Buildkite \u00b7 choose pipelines",
            .item_option = BRANCH_BUILD,
            .remote_item_params = store_id_any_branch<"pipeline">,
            .matches_remote = id_matches<"pipeline">,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::buildkite

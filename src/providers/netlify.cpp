/*
 * Reports the newest deploy of one Netlify site and lists the sites a token can reach.
 * fetch_status reads the token from secrets, asks for one deploy, joins its state, branch and
 * message into a text, and maps the state to a Health. The link is built only from the deploy's
 * admin address. verify_account names the account from the user record, and list_remote gathers
 * sites page by page through collect_pages. The descriptor wires these functions in under the
 * site_id parameter.
 */
#include "providers/netlify.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::netlify {

// Base addresses, listed by the descriptor below.
constexpr providers::Address NETLIFY{"netlify", "https://api.netlify.com/api/v1",
                                     providers::Address::Requested};
// Only used as an address entry in the descriptor; the deploy link comes from the deploy's own
// admin_url.
constexpr providers::Address NETLIFY_WEB{"netlify_web", "https://app.netlify.com",
                                         providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Netlify";

// Any state not listed gives Unknown. For example, "processing" gives Running and "pending_review"
// gives Warning.
Health health_of(const std::string& state) {
    if (state == "ready") return Health::Ok;
    for (const char* running : {"new", "accepted", "enqueued", "building", "uploading", "uploaded",
                                "preparing", "prepared", "processing", "processed", "retrying"})
        if (state == running) return Health::Running;
    if (state == "rejected" || state == "pending_review") return Health::Warning;
    if (state == "error") return Health::Failing;
    return Health::Unknown;
}

// Joins non-empty parts with " · ". For example, the parts "a", "" and "b" give "a · b".
void add_part(std::string& text, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += " · ";
    text += part;
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& site_id,
                    const std::string& account_id) {
    auto token = secrets::token(account_id);
    // No link on failure, since the link can only come from a deploy.
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    const std::string url =
        fmt::format("{}/sites/{}/deploys", client.address(NETLIFY), providers::path_param(site_id));
    auto deploys = providers::get_json<std::vector<Deploy>>(client, kName, url, *token, {{"per_page", "1"}});
    if (!deploys) return {deploys.error(), Health::Unknown, std::nullopt};
    // Unlike a failed read, an empty list is not an error, but its health is still Unknown.
    if (deploys->empty()) return {"no deploys yet", Health::Unknown, std::nullopt};

    // Only the first deploy of the reply is used, because per_page is 1.
    const Deploy& d = deploys->front();
    std::string text;
    // A missing branch adds nothing, because add_part skips empty parts.
    add_part(text, providers::spaced(d.state));
    add_part(text, d.branch.value_or(""));
    // A present error message stands in for the title even when it is blank.
    add_part(text, providers::first_line(d.error_message ? d.error_message : d.title));
    std::optional<std::string> link;
    // The link exists only when admin_url yields a web link; otherwise the status has none.
    if (auto admin = providers::web_link(d.admin_url)) link = fmt::format("{}/deploys/{}", *admin, d.id);
    return {std::move(text), health_of(d.state), std::move(link)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // Fetching the user both checks the token and gives the scope's id and label.
    auto user = providers::get_json<User>(client, kName, client.address(NETLIFY) + "/user", token, {});
    if (!user) return user.failure();
    // The label is the full name, then the email, then "Netlify", in that order of preference.
    std::string label = user->full_name ? *user->full_name : user->email.value_or(kName);
    return std::vector<providers::Scope>{{std::move(user->id), std::move(label)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    const std::string url = client.address(NETLIFY) + "/sites";
    // Each call asks for the page number collect_pages passes, with 100 sites per page; a failed
    // page returns its failure.
    return providers::collect_pages(100, [&](uint64_t page) -> Result<providers::RemoteItems> {
        auto sites = providers::get_json<std::vector<Site>>(
            client, kName, url, token, {{"per_page", "100"}, {"page", std::to_string(page)}});
        if (!sites) return sites.failure();
        providers::RemoteItems items;
        for (auto& s : *sites)
            items.push_back({std::move(s.id), std::move(s.name), std::nullopt, std::nullopt});
        return items;
    });
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The dereference relies on required_item having made site_id present before this runs.
    return fetch_status(client, *param_str(item.extras, "site_id"), a->id);
}

constexpr Param PARAMS[] = {required_item("site_id")};
constexpr Address ADDRESSES[] = {NETLIFY, NETLIFY_WEB};

}  // namespace

// site_id is both the stored parameter and the key for matching picked sites against the remote
// list.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "netlify",
            .name = "Netlify",
            .description = "Deploys of your sites",
            .token_help =
                "In Netlify, open User settings \u2192 Applications \u2192 Personal access tokens, and "
                "create a new token.",
            .token_note = "It can read all of your sites.",
            .noun = "sites",
            .picker_title = "Netlify \u00b7 choose sites",
            .remote_item_params = store_id<"site_id">,
            .matches_remote = id_matches<"site_id">,
            .item_subtitle = fixed_subtitle<"Netlify site">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::netlify

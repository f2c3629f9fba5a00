/*
 * Reports one Better Stack uptime monitor's state, checks a token and lists the team's monitors
 * for the picker, and the descriptor at the end wires these functions into the provider table.
 * fetch_status reads the token stored for the account, fetches the monitor by id and maps its
 * status word to a Health. Its link is the web address in every case, error or not. verify_account
 * and list_remote share get_monitors and differ only in the page size they ask for. Requests go to
 * the Requested address, while the web address is only shown as a link.
 */
#include "providers/betterstack.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::betterstack {

// Base addresses, listed by the descriptor below.
constexpr providers::Address BETTERSTACK{"betterstack", "https://uptime.betterstack.com/api/v2",
                                         providers::Address::Requested};
constexpr providers::Address BETTERSTACK_WEB{"betterstack_web", "https://uptime.betterstack.com",
                                             providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Better Stack";

// The service's own words, compared exactly: "Up" is not "up".
Health health_of(const std::string& status) {
    // Example: "validating" gives Running, and "paused" or an empty string falls through to
    // Unknown.
    if (status == "up") return Health::Ok;
    if (status == "pending" || status == "validating") return Health::Running;
    if (status == "maintenance") return Health::Warning;
    if (status == "down") return Health::Failing;
    return Health::Unknown;
}

// Only the first page is requested, so list_remote shows at most per_page monitors. The size is
// passed as text because it goes straight into the query.
Result<Monitors> get_monitors(const providers::HttpClient& client, const std::string& token,
                              const char* per_page) {
    return providers::get_json<Monitors>(client, kName, client.address(BETTERSTACK) + "/monitors", token,
                                         {{"per_page", per_page}});
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& monitor_id,
                    const std::string& account_id) {
    const std::string link = client.address(BETTERSTACK_WEB);
    // With no stored token, the function returns before any request and the error text becomes the
    // status text.
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    const std::string url =
        fmt::format("{}/monitors/{}", client.address(BETTERSTACK), providers::path_param(monitor_id));
    auto reply = providers::get_json<One>(client, kName, url, *token, {});
    if (!reply) return {reply.error(), Health::Unknown, link};
    // A missing status becomes an empty string. That string is shown as the text and health_of
    // maps it to Unknown.
    std::string status = std::move(reply->data.attributes.status).value_or("");
    const Health health = health_of(status);
    return {std::move(status), health, link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // A page of one monitor is enough here, because only the call's success is used.
    auto monitors = get_monitors(client, token, "1");
    if (!monitors) return monitors.failure();
    // The only scope has an empty id and the service name as its label.
    return std::vector<providers::Scope>{{"", kName}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    auto monitors = get_monitors(client, token, "250");
    if (!monitors) return monitors.failure();
    std::vector<providers::RemoteItem> items;
    for (auto& m : monitors->data) {
        // Falls back to the monitor id when the monitor has no pronounceable name. The third field
        // is left empty and the monitor's url fills the fourth.
        std::string name = m.attributes.pronounceable_name.value_or(m.id);
        items.push_back({std::move(m.id), std::move(name), std::nullopt, std::move(m.attributes.url)});
    }
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The monitor_id lookup is dereferenced without a check because PARAMS marks it as required on
    // the item.
    return fetch_status(client, *param_str(item.extras, "monitor_id"), a->id);
}

// Each item needs a monitor_id, and no account field is declared.
constexpr Param PARAMS[] = {required_item("monitor_id")};
constexpr Address ADDRESSES[] = {BETTERSTACK, BETTERSTACK_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "betterstack",
            .name = "Better Stack",
            .description = "Uptime monitors",
            .token_help =
                "In Better Stack Uptime, open Settings \u2192 API tokens and create an Uptime API token.",
            .token_note = "It can read the monitors of one team.",
            .scope_label = "Team",
            .noun = "monitors",
            .picker_title = "Better Stack \u00b7 choose monitors",
            .remote_item_params = store_id<"monitor_id">,
            .matches_remote = id_matches<"monitor_id">,
            .item_subtitle = fixed_subtitle<"Uptime monitor">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::betterstack

/*
 * Reads UptimeRobot monitors through one form POST to getMonitors, which every public function
 * here goes through. Each reply is checked twice: first the transport status by reply_body, then
 * the body's own stat field, because a refused request still comes back as a readable reply.
 * fetch_status asks for one monitor and picks it out of the reply, verify_account makes one
 * unfiltered call, and list_remote pages in offsets of 50.
 */
#include "providers/uptimerobot.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::uptimerobot {

// Base addresses, listed by the descriptor below.
constexpr providers::Address UPTIMEROBOT{"uptimerobot", "https://api.uptimerobot.com/v2/getMonitors",
                                         providers::Address::Requested};
constexpr providers::Address UPTIMEROBOT_WEB{"uptimerobot_web", "https://dashboard.uptimerobot.com",
                                             providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kUnexpected = "unexpected UptimeRobot response";

// Each numeric code maps to a word and a Health. Any value other than 0, 2, 8 and 9 reads "not
// checked yet" with Health::Unknown.
std::pair<std::string, Health> state_of(uint8_t status) {
    switch (status) {
        case 0:
            return {"paused", Health::Unknown};
        case 2:
            return {"up", Health::Ok};
        case 8:
            return {"seems down", Health::Warning};
        case 9:
            return {"down", Health::Failing};
        default:
            return {"not checked yet", Health::Unknown};
    }
}

// Trims the six ASCII white-space characters from both ends, so a stored " 123 " still matches
// monitor 123.
std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// UptimeRobot words every status alike, whatever it means.
std::string every_status_numbered(long status) {
    // Given a status of 503 it returns "UptimeRobot API 503".
    return fmt::format("UptimeRobot API {}", status);
}

}  // namespace

Result<std::vector<Monitor>> get_monitors(const providers::HttpClient& client, const std::string& api_key,
                                          const std::optional<std::string>& monitors, uint64_t offset) {
    // The limit of 50 must match the page size and offset step used in list_remote. Changing one
    // alone breaks paging.
    providers::Pairs form{
        {"api_key", api_key}, {"format", "json"}, {"limit", "50"}, {"offset", std::to_string(offset)}};
    if (monitors) form.emplace_back("monitors", *monitors);
    providers::Request request = providers::Request::post(client.address(UPTIMEROBOT));
    // The key travels in the body, so the body goes no further than the service's own origin.
    request.form(form, true);

    auto body = providers::reply_body(providers::send(client, request), "UptimeRobot", every_status_numbered);
    if (!body) return body.failure();
    auto reply = decode::parse<Reply>(*body);
    // A body that does not decode as Reply gives an Unreadable failure with a fixed text instead
    // of the parser's message.
    if (!reply) return fail(Cause::Unreadable, kUnexpected);
    // A successful reply whose monitors are absent or null gives an empty list.
    if (reply->stat == "ok") return std::move(reply->monitors).value_or(std::vector<Monitor>{});
    std::string reason = "request refused";
    if (reply->error && reply->error->message) reason = *reply->error->message;
    // Only the first line of the service's message is shown. When the reply carries no message the
    // result reads "UptimeRobot: request refused".
    return Error{fmt::format("UptimeRobot: {}", providers::first_line(reason))};
}

Status fetch_status(const providers::HttpClient& client, const std::string& monitor_id,
                    const std::string& account_id) {
    // Every result links to the dashboard root, since no per-monitor address is built.
    const std::string link = client.address(UPTIMEROBOT_WEB);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};
    // The id is sent untrimmed in the filter, while the match below uses the trimmed form.
    auto monitors = get_monitors(client, *token, monitor_id, 0);
    if (!monitors) return {monitors.error(), Health::Unknown, link};

    // The reply may hold other monitors than the one asked for; only the item's own counts.
    const std::string_view wanted = trimmed(monitor_id);
    for (const Monitor& m : *monitors) {
        // The reply's id is compared as decimal text, so "0123" never matches monitor 123. If no
        // monitor matches, the loop falls through to the "doesn't know" text.
        if (std::to_string(m.id) != wanted) continue;
        auto [text, health] = state_of(m.status);
        return {std::move(text), health, link};
    }
    return {"UptimeRobot doesn't know that monitor", Health::Unknown, link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // One unfiltered page from offset 0 proves the key works; the monitors it returns are dropped.
    auto monitors = get_monitors(client, token, std::nullopt, 0);
    if (!monitors) return monitors.failure();
    return std::vector<providers::Scope>{{"", "UptimeRobot"}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    return providers::collect_pages(50, [&](uint64_t page) -> Result<providers::RemoteItems> {
        // Page 1 starts at offset 0 and page 2 at offset 50. collect_pages stops after a page of
        // fewer than 50 or at its page cap.
        auto monitors = get_monitors(client, token, std::nullopt, (page - 1) * 50);
        if (!monitors) return monitors.failure();
        providers::RemoteItems items;
        for (auto& m : *monitors)
            items.push_back(
                {std::to_string(m.id), std::move(m.friendly_name), std::nullopt, std::move(m.url)});
        return items;
    });
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    return fetch_status(client, *param_str(item.extras, "monitor_id"), a->id);
}

// This key must match the one named by store_id and id_matches below.
constexpr Param PARAMS[] = {required_item("monitor_id")};
constexpr Address ADDRESSES[] = {UPTIMEROBOT, UPTIMEROBOT_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "uptimerobot",
            .name = "UptimeRobot",
            .description = "Uptime monitors",
            .token_help = "In UptimeRobot, open Integrations \u2192 API and create a read-only API key.",
            .token_note = "Use the read-only key, not the main one.",
            .noun = "monitors",
            .picker_title = "UptimeRobot \u00b7 choose monitors",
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

}  // namespace tarvelo::uptimerobot

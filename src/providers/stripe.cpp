/*
 * Checks one Stripe webhook endpoint, verifies a key and lists the account's endpoints, and
 * publishes all three through the descriptor at the end. fetch_status builds the dashboard link
 * before anything can fail, so a missing token or a failed request still carries it.
 * verify_account and list_remote share get_endpoints and differ only in the limit they ask for.
 */
#include "providers/stripe.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::stripe {

// Base addresses, listed by the descriptor below.
constexpr providers::Address STRIPE{"stripe", "https://api.stripe.com/v1", providers::Address::Requested};
constexpr providers::Address STRIPE_WEB{"stripe_web", "https://dashboard.stripe.com",
                                        providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Stripe";

Result<Endpoints> get_endpoints(const providers::HttpClient& client, const std::string& token,
                                const char* limit) {
    // A single request with no paging, so list_remote sees at most the first 100 endpoints the
    // reply holds.
    return providers::get_json<Endpoints>(client, kName, client.address(STRIPE) + "/webhook_endpoints", token,
                                          {{"limit", limit}});
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& endpoint_id,
                    const std::string& account_id) {
    // The id is encoded once and used for both the dashboard link and the request path, so an id
    // holding '/' or '?' stays inside the webhook_endpoints path.
    const std::string id = providers::path_param(endpoint_id);
    const std::string link = fmt::format("{}/webhooks/{}", client.address(STRIPE_WEB), id);
    auto token = secrets::token(account_id);
    // A missing token and a failed request both give Health::Unknown with the error text as the
    // status.
    if (!token) return {token.error(), Health::Unknown, link};

    auto reply = providers::get_json<Endpoint>(
        client, kName, fmt::format("{}/webhook_endpoints/{}", client.address(STRIPE), id), *token, {});
    if (!reply) return {reply.error(), Health::Unknown, link};
    // Stripe's own words, compared exactly: "Enabled" is shown as it came, not taken for "enabled".
    std::string status = std::move(reply->status).value_or("");
    if (status == "enabled") return {"enabled", Health::Ok, link};
    if (status == "disabled") return {"disabled, Stripe stopped delivering events", Health::Failing, link};
    // A missing status reads as an empty text. Any other word is shown unchanged with
    // Health::Unknown.
    return {std::move(status), Health::Unknown, link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    // Asking for a single endpoint is enough to prove the key can read webhook endpoints, and the
    // reply's contents are dropped. The key then has one scope with an empty id and the service
    // name.
    auto endpoints = get_endpoints(client, token, "1");
    if (!endpoints) return endpoints.failure();
    return std::vector<providers::Scope>{{"", kName}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    auto endpoints = get_endpoints(client, token, "100");
    if (!endpoints) return endpoints.failure();
    std::vector<providers::RemoteItem> items;
    for (auto& e : endpoints->data)
        items.push_back({std::move(e.id), std::move(e.url), std::nullopt, std::move(e.status)});
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The stored endpoint_id is passed unencoded, because fetch_status does the encoding.
    return fetch_status(client, *param_str(item.extras, "endpoint_id"), a->id);
}

// The key must be the same one named by store_id and id_matches below and read by status above.
constexpr Param PARAMS[] = {required_item("endpoint_id")};
constexpr Address ADDRESSES[] = {STRIPE, STRIPE_WEB};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "stripe",
            .name = "Stripe",
            .description = "Webhook endpoints that keep working",
            .token_help =
                "In Stripe, open Developers \u2192 API keys and create a restricted key. Give it only "
                "Read on Webhook Endpoints.",
            .token_note = "Fails when Stripe has switched an endpoint off after failed deliveries.",
            .noun = "webhook endpoints",
            .picker_title = "Stripe \u00b7 choose webhook endpoints",
            .remote_item_params = store_id<"endpoint_id">,
            .matches_remote = id_matches<"endpoint_id">,
            .item_subtitle = fixed_subtitle<"Webhook endpoint">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::stripe

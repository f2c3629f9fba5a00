// Stripe: webhook endpoints that keep working. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::stripe {
namespace {

using namespace providers;

constexpr Param PARAMS[] = {required_item("endpoint_id")};
constexpr Address ADDRESSES[] = {
    {"stripe", &Endpoints::stripe, Address::Requested},
    {"stripe_web", &Endpoints::stripe_web, Address::LinkOnly},
};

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
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::stripe

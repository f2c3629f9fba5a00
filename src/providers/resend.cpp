// Resend: bounced and failed emails. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::resend {
namespace {

using namespace providers;

constexpr Address ADDRESSES[] = {
    {"resend", &Endpoints::resend, Address::Requested},
    {"resend_web", &Endpoints::resend_web, Address::LinkOnly},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "resend",
            .name = "Resend",
            .description = "Bounces and failed emails",
            .token_help =
                "In Resend, open API Keys and create a key with full access, which is what reading sent "
                "emails needs.",
            .token_note = "Warns at 5% bounced or failed among the last 100 emails and fails at 10%.",
            .noun = "checks",
            .picker_title = "Resend \u00b7 choose delivery health",
            .remote_item_params = store_id<"metric">,
            .matches_remote = id_matches<"metric">,
            .item_subtitle = fixed_subtitle<"Bounces and failures, last 100 emails">,
        },
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::resend

// Postmark: bounces and spam complaints of a server. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::postmark {
namespace {

using namespace providers;

constexpr Address ADDRESSES[] = {
    {"postmark", &Endpoints::postmark, Address::Requested},
    {"postmark_web", &Endpoints::postmark_web, Address::LinkOnly},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "postmark",
            .name = "Postmark",
            .description = "Bounces and spam complaints",
            .token_help = "In Postmark, open your server, then API Tokens, and copy a Server API token.",
            .token_note = "Warns at 5% bounces or complaints over a week and fails at 10%.",
            .scope_label = "Server",
            .noun = "checks",
            .picker_title = "Postmark \u00b7 choose delivery health",
            .remote_item_params = store_id<"metric">,
            .matches_remote = id_matches<"metric">,
            .item_subtitle = fixed_subtitle<"Bounces and complaints, last 7 days">,
        },
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::postmark

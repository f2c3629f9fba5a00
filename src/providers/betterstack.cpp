// Better Stack: uptime monitors. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::betterstack {
namespace {

using namespace providers;

constexpr Param PARAMS[] = {required_item("monitor_id")};
constexpr Address ADDRESSES[] = {
    {"betterstack", &Endpoints::betterstack, Address::Requested},
    {"betterstack_web", &Endpoints::betterstack_web, Address::LinkOnly},
};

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
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::betterstack

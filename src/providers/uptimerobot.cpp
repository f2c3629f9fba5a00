// UptimeRobot: uptime monitors. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::uptimerobot {
namespace {

using namespace providers;

constexpr Param PARAMS[] = {required_item("monitor_id")};
constexpr Address ADDRESSES[] = {
    {"uptimerobot", &Endpoints::uptimerobot, Address::Requested},
    {"uptimerobot_web", &Endpoints::uptimerobot_web, Address::LinkOnly},
};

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
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::uptimerobot

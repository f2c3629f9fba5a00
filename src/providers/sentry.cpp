// Sentry: unresolved issues of a project. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::sentry {
namespace {

using namespace providers;

std::string subtitle(const Extras& p) {
    return "Unresolved issues of " + text_of(p, "project");
}

constexpr Param PARAMS[] = {required_account("org"), required_item("project")};
constexpr Address ADDRESSES[] = {
    {"sentry", &Endpoints::sentry, Address::Requested},
    {"sentry_web", &Endpoints::sentry_web, Address::LinkOnly},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "sentry",
            .name = "Sentry",
            .description = "Unresolved issues of a project",
            .token_help =
                "In Sentry, open Settings \u2192 Developer Settings \u2192 Personal Tokens and create a "
                "token. Allow the org:read, project:read and event:read scopes.",
            .token_note = "Read-only access is enough.",
            .scope_label = "Organization",
            .scope_params = scope_as<"org">,
            .account_summary = summary_of<"Organization", "org">,
            .noun = "projects",
            .picker_title = "Sentry \u00b7 choose projects",
            .remote_item_params = store_id<"project">,
            .matches_remote = id_matches<"project">,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::sentry

// Google Play: release status of apps. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::googleplay {
namespace {

using namespace providers;

constexpr FieldSpec MANUAL_FIELDS[] = {
    {"package", "Package name", "Google Play can't list your apps, so type it.", "com.example.app", "",
     false},
    {"track", "Track", "production, beta, alpha or internal.", "production", "", true},
};

std::string subtitle(const Extras& p) {
    std::string track = text_of(p, "track");
    if (track.empty()) track = "production";
    return text_of(p, "package") + " \u00b7 " + track;
}

constexpr Param PARAMS[] = {required_item("package"), optional_item("track")};
constexpr Address ADDRESSES[] = {
    {"googleplay", &Endpoints::googleplay, Address::Requested},
    {"googleplay_web", &Endpoints::googleplay_web, Address::LinkOnly},
    {"google_token", &Endpoints::google_token, Address::Requested},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "googleplay",
            .name = "Google Play",
            .description = "Release status of your apps",
            .token_label = "Service account key (JSON)",
            .token_help =
                "In Google Cloud, create a service account and download its JSON key. In Play Console, "
                "open Users and permissions and invite the service account's email with permission to "
                "view app information. Paste the JSON below.",
            .token_note = "The key stays in your keyring.",
            .multiline_token = true,
            .scope_params = scope_as<"client_email">,
            .account_summary = summary_of<"Service account", "client_email">,
            .noun = "apps",
            .picker_title = "Google Play \u00b7 add an app by package name",
            .manual_fields = MANUAL_FIELDS,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::googleplay

// App Store Connect: review status of apps. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::appstore {
namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"key_id", "Key ID", "Listed next to the key in App Store Connect.", "", "", false},
    {"issuer_id", "Issuer ID", "Shown above the list of keys.", "", "", false},
};

Extras scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["key_id"] = text_of(fields, "key_id");
    e["issuer_id"] = scope;
    return e;
}

SummaryRows summary(const Extras& p) {
    return {{"Key ID", text_of(p, "key_id")}, {"Issuer ID", text_of(p, "issuer_id")}};
}

constexpr Param PARAMS[] = {required_account("key_id"), required_account("issuer_id"),
                            required_item("app_id")};
constexpr Address ADDRESSES[] = {
    {"appstore", &Endpoints::appstore, Address::Requested},
    {"appstore_web", &Endpoints::appstore_web, Address::LinkOnly},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "appstore",
            .name = "App Store Connect",
            .description = "Review status of your apps",
            .token_label = "Private key (.p8)",
            .token_help =
                "In App Store Connect, open Users and Access \u2192 Integrations \u2192 App Store Connect "
                "API, create a key with the App Manager role and download its .p8 file. Paste the file's "
                "contents below (in a terminal: xclip -selection clipboard < AuthKey_XXXX.p8, or "
                "wl-copy < AuthKey_XXXX.p8 on Wayland).",
            .token_note = "The private key stays in your keyring.",
            .multiline_token = true,
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_params = scope,
            .account_summary = summary,
            .noun = "apps",
            .picker_title = "App Store Connect \u00b7 choose apps",
            .remote_item_params = store_id<"app_id">,
            .matches_remote = id_matches<"app_id">,
            .item_subtitle = fixed_subtitle<"App Store review status">,
        },
    .params = PARAMS,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::appstore

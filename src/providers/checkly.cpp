// Checkly: status of checks. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::checkly {
namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"account_id", "Account ID", "Under Account settings \u2192 General.", "", "", false},
};

constexpr Param PARAMS[] = {required_account("account_id"), required_item("check_id")};
constexpr Address ADDRESSES[] = {
    {"checkly", &Endpoints::checkly, Address::Requested},
    {"checkly_web", &Endpoints::checkly_web, Address::LinkOnly},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "checkly",
            .name = "Checkly",
            .description = "Status of your checks",
            .token_help = "In Checkly, open User settings \u2192 API keys and create a key.",
            .token_note = "Read access is enough.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_params = scope_as<"account_id">,
            .account_summary = summary_of<"Account ID", "account_id">,
            .noun = "checks",
            .picker_title = "Checkly \u00b7 choose checks",
            .remote_item_params = store_id<"check_id">,
            .matches_remote = id_matches<"check_id">,
            .item_subtitle = fixed_subtitle<"Check status">,
        },
    .params = PARAMS,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::checkly

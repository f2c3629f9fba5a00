// PostHog: alerts and incoming events of a project. Only its catalog row so far: it has no code yet.
#include "providers/service.hpp"

namespace tarvelo::posthog {
namespace {

using namespace providers;
using posthog::DEFAULT_LOOK_BACK_MINUTES;
using posthog::LOOK_BACK;

Extras scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e["project_id"] = scope;
    return e;
}

SummaryRows summary(const Extras& p) {
    return {{"Host", text_of(p, "host")}, {"Project", text_of(p, "project_id")}};
}

// The "events" row watches incoming events over the picked look-back; every other row is an alert.
Extras item_params(const RemoteItem& item, const Extras& options) {
    Extras e = empty_extras();
    if (item.id == "events") {
        e["alert_id"] = nullptr;
        e["minutes"] = count_of(options, "minutes").value_or(DEFAULT_LOOK_BACK_MINUTES);
    } else {
        e["alert_id"] = item.id;
    }
    return e;
}

bool matches(const Extras& params, std::string_view remote_id) {
    const std::string alert = text_of(params, "alert_id");
    if (remote_id == "events") return alert.empty();
    return !alert.empty() && alert == remote_id;
}

std::string look_back_text(const Extras& params) {
    const auto minutes = count_of(params, "minutes");
    if (!minutes) return "6 hours";
    for (const auto& l : LOOK_BACK) {
        if (l.minutes == *minutes) return std::string(l.long_label);
    }
    return std::to_string(*minutes) + " min";
}

std::string subtitle(const Extras& p) {
    if (!text_of(p, "alert_id").empty()) return "Alert";
    return "Events arriving \u00b7 last " + look_back_text(p);
}

constexpr Param PARAMS[] = {required_account("host"), required_account("project_id"),
                            optional_item("alert_id"), optional_item("minutes")};
constexpr Address ADDRESSES[] = {
    {"posthog_us", &Endpoints::posthog_us, Address::Requested},
    {"posthog_eu", &Endpoints::posthog_eu, Address::Requested},
};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "posthog",
            .name = "PostHog",
            .description = "Alerts and incoming events of a project",
            .token_help =
                "In PostHog, open your account settings and create a personal API key under Personal "
                "API keys. Give it the project:read, alert:read and query:read scopes.",
            .token_note = "Read-only scopes are enough.",
            .account_form = {AccountForm::Region},
            .scope_label = "Project",
            .scope_params = scope,
            .account_summary = summary,
            .noun = "alerts and checks",
            .picker_title = "PostHog \u00b7 choose alerts and checks",
            .item_option = {ItemOption::LookBack},
            .picker_look_back = true,
            .remote_item_params = item_params,
            .matches_remote = matches,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::posthog

/*
 * Turns a Fly.io app's machines and their health checks into one status line and health, checks
 * that a token can reach an organization, and lists that organization's apps for picking.
 * fetch_status reads the account's token, fetches the app's machines and ranks what it finds:
 * failing checks and failed machines first, then warning checks, then machines still coming up,
 * then Ok. verify_account and list_remote both go through get_apps, so a token verifies exactly
 * when it can list the organization's apps. The descriptor at the end binds these functions, the
 * org field, the app parameter and both base addresses together.
 */
#include "providers/fly.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "providers/service.hpp"

namespace tarvelo::fly {

// Base addresses, listed by the descriptor below.
constexpr providers::Address FLY{"fly", "https://api.machines.dev/v1", providers::Address::Requested};
// In this file it is used only to build the app's page link in fetch_status.
constexpr providers::Address FLY_WEB{"fly_web", "https://fly.io", providers::Address::LinkOnly};

namespace {

using providers::Status;

constexpr const char* kName = "Fly.io";

// Asks the machines API for the apps of `org`, passed as the org_slug query value, and decodes the
// reply as Apps; list_remote passes an empty string when its params hold no org.
Result<Apps> get_apps(const providers::HttpClient& client, const std::string& token, const std::string& org) {
    return providers::get_json<Apps>(client, kName, client.address(FLY) + "/apps", token,
                                     {{"org_slug", org}});
}

// True when at least one check on any machine has exactly this status; machines without checks add
// nothing, and an empty list gives false.
bool any_check(const std::vector<Machine>& machines, std::string_view status) {
    return std::any_of(machines.begin(), machines.end(), [&](const Machine& m) {
        return std::any_of(m.checks.begin(), m.checks.end(),
                           [&](const Check& c) { return c.status == status; });
    });
}

// True when some machine's state equals one of `states` exactly.
bool any_state(const std::vector<Machine>& machines, std::initializer_list<std::string_view> states) {
    return std::any_of(machines.begin(), machines.end(), [&](const Machine& m) {
        return std::find(states.begin(), states.end(), m.state) != states.end();
    });
}

}  // namespace

Status fetch_status(const providers::HttpClient& client, const std::string& app,
                    const std::string& account_id) {
    // The same escaped segment goes into both the web link and the API path, so the two always
    // name the same app.
    const std::string segment = providers::path_param(app);
    // Built before anything can fail, so every result, error results included, carries the app's
    // page link.
    const std::string link = fmt::format("{}/apps/{}", client.address(FLY_WEB), segment);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    auto machines = providers::get_json<std::vector<Machine>>(
        client, kName, fmt::format("{}/apps/{}/machines", client.address(FLY), segment), *token, {});
    if (!machines) return {machines.error(), Health::Unknown, link};
    // An app with no machines has nothing to judge, so it is Unknown rather than Ok.
    if (machines->empty()) return {"no machines", Health::Unknown, link};

    const auto started = std::count_if(machines->begin(), machines->end(),
                                       [](const Machine& m) { return m.state == "started"; });
    // With three machines of which two are started, this reads "2 of 3 machines started".
    const std::string base = fmt::format("{} of {} machines started", started, machines->size());
    // The order of these tests is the order of precedence: a machine list with both a critical
    // check and a warning check gets the failing text, and a warning outranks machines still
    // starting.
    if (any_check(*machines, "critical"))
        return {base + " \u00b7 a health check is failing", Health::Failing, link};
    // A machine that could not start is down, whatever its siblings' checks say.
    if (any_state(*machines, {"failed"}))
        return {base + " \u00b7 a machine failed to start", Health::Failing, link};
    if (any_check(*machines, "warning"))
        return {base + " \u00b7 a health check is warning", Health::Warning, link};
    // States not named in any of these lists fall through to Ok.
    if (any_state(*machines, {"created", "starting", "replacing"})) return {base, Health::Running, link};
    // The list is not empty here, so all_of is true only when no machine has any check; the suffix
    // appears only if some check exists, and none of them is critical or warning at this point.
    const bool no_checks =
        std::all_of(machines->begin(), machines->end(), [](const Machine& m) { return m.checks.empty(); });
    if (no_checks) return {base, Health::Ok, link};
    return {base + " \u00b7 checks passing", Health::Ok, link};
}

// The app list is fetched only to prove the token reaches the organization and is then dropped;
// the one scope returned has the org slug as its id and "Fly.io · <org>" as its label.
Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    auto org = providers::required_field(fields, "org");
    // A missing org field is returned as the failure before any request is sent.
    if (!org) return org.failure();
    auto apps = get_apps(client, token, *org);
    if (!apps) return apps.failure();
    return std::vector<providers::Scope>{{*org, fmt::format("Fly.io \u00b7 {}", *org)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    auto apps = get_apps(client, token, providers::param_str(params, "org").value_or(""));
    if (!apps) return apps.failure();
    std::vector<providers::RemoteItem> items;
    // Each app gives an item whose first two fields are both the app's name; the detail is left
    // out when the API gives no machine count.
    for (auto& app : apps->apps) {
        std::optional<std::string> detail;
        if (app.machine_count)
            detail = fmt::format("{} machine{}", *app.machine_count, *app.machine_count == 1 ? "" : "s");
        items.push_back({app.name, app.name, std::nullopt, std::move(detail)});
    }
    return items;
}

namespace {

using namespace providers;

// The account form asks for the org slug, the field verify_account requires and VERIFY_FIELDS
// names.
constexpr FieldSpec FIELDS[] = {
    {"org", "Organization", "The slug of your Fly.io organization.", "", "personal", false},
};

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // The app name comes from the item's extras and the token is looked up by the account's id;
    // fetch_status's Status becomes the successful result.
    return fetch_status(client, *param_str(item.extras, "app"), a->id);
}

// Both arrays name org, the key verify_account reads from its fields and list_remote from its
// params.
constexpr std::string_view VERIFY_FIELDS[] = {"org"};
constexpr std::string_view LIST_PARAMS[] = {"org"};
// app is the one required item parameter, the key that status reads.
constexpr Param PARAMS[] = {required_item("app")};
constexpr Address ADDRESSES[] = {FLY, FLY_WEB};

}  // namespace

// The "org" and "app" keys given to its templates are the same keys that verify_account,
// list_remote and status read.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "fly",
            .name = "Fly.io",
            .description = "Health of your apps",
            .token_help =
                "In a terminal, run: fly tokens create readonly <your organization>. Paste the whole "
                "value it prints.",
            .token_note = "A read-only token is enough.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_label = "Organization",
            .scope_params = scope_as<"org">,
            .account_summary = summary_of<"Organization", "org">,
            .noun = "apps",
            .picker_title = "Fly.io \u00b7 choose apps",
            .remote_item_params = store_id<"app">,
            .matches_remote = id_matches<"app">,
            .item_subtitle = fixed_subtitle<"Machines and health checks">,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = VERIFY_FIELDS,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::fly

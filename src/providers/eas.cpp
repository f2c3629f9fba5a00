/*
 * Expo EAS status, token check and app list. `me_actor` runs the account query through the
 * `graphql` helper and serves both `verify_account` and `list_remote`. `fetch_status` reads the
 * account's token and asks for the app's one iOS and one Android build. It turns each build into a
 * `PlatformLine` through `build_health`, then joins the lines into one text with the worst health.
 * The descriptor at the end registers the status adapter, the verify and list branches, and the
 * single required item parameter `app_id`.
 */
#include "providers/eas.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "providers/service.hpp"

namespace tarvelo::eas {
namespace {

using providers::Status;
using Lines = providers::graphql::Message;

// The builds page of "@owner/slug"; none for a full name of another form.
std::optional<std::string> builds_link(const providers::HttpClient& client, std::string_view full_name) {
    // A link is made only for the "@owner/slug" form. The slash search starts after the '@', so
    // "@acme/web" gives owner "acme" and project "web", while "acme/web" or "@acme" give none.
    if (!full_name.starts_with('@')) return std::nullopt;
    const size_t slash = full_name.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view owner = full_name.substr(1, slash - 1);
    const std::string_view project = full_name.substr(slash + 1);
    // The project part is encoded with `Slashes::Keep`; the owner part is encoded without it.
    return fmt::format("{}/accounts/{}/projects/{}/builds", client.address(EAS_WEB),
                       providers::path_param(owner),
                       providers::path_param(project, providers::Slashes::Keep));
}

}  // namespace

Result<Actor> me_actor(const providers::HttpClient& client, const std::string& token) {
    auto me = graphql<Me>(client, token, kAccountQuery, Value::object());
    if (!me) return me.failure();
    // A reply without `meActor` means the token was not accepted; this is an error text, not a
    // Status.
    if (!me->me_actor) return fail("Expo rejected the token");
    return std::move(*me->me_actor);
}

Health build_health(std::string_view status) {
    // Unlisted states fall through to Unknown rather than failing.
    if (status == "NEW" || status == "IN_QUEUE" || status == "IN_PROGRESS") return Health::Running;
    if (status == "FINISHED") return Health::Ok;
    if (status == "CANCELED" || status == "PENDING_CANCEL") return Health::Warning;
    if (status == "ERRORED") return Health::Failing;
    return Health::Unknown;
}

std::optional<PlatformLine> platform_line(std::string_view label, const std::vector<Build>& builds) {
    if (builds.empty()) return std::nullopt;
    // Each list holds at most one build, because the query asks with limit 1.
    const Build& build = builds.front();
    const Health health = build_health(build.status);
    std::string text = fmt::format("{} {}", label, providers::spaced(text::lower(build.status)));
    if (build.app_version) text += fmt::format(" {}", *build.app_version);
    // The error message is added only for a failing build, e.g. "Android errored 1.0: <first line
    // of its message>".
    if (health == Health::Failing && build.error)
        text += fmt::format(": {}", providers::first_line(build.error->message));
    return PlatformLine{health, std::move(text)};
}

Status fetch_status(const providers::HttpClient& client, const std::string& app_id,
                    const std::string& account_id) {
    auto token = secrets::token(account_id);
    // A token that can't be read gives an Unknown status with its error text and no link.
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    Value variables = Value::object();
    variables["id"] = app_id;
    auto builds = graphql<Builds>(client, *token, kStatusQuery, std::move(variables), Lines::FirstLine);
    if (!builds) return {builds.error(), Health::Unknown, std::nullopt};

    const Project& app = builds->app.by_id;
    auto link = builds_link(client, app.full_name);
    std::string text;
    // Health starts at Ok and `std::max` keeps the greatest platform health, so one failing
    // platform makes the whole row fail.
    Health health = Health::Ok;
    bool any = false;
    for (const auto& line : {platform_line("iOS", app.ios), platform_line("Android", app.android)}) {
        if (!line) continue;
        // The separator goes only between lines, e.g. "iOS finished · Android errored".
        text += (any ? " · " : "") + line->text;
        health = std::max(health, line->health);
        any = true;
    }
    // When both platforms have no builds, the row is Unknown but still carries the builds link.
    if (!any) return {"no builds yet", Health::Unknown, std::move(link)};
    return {std::move(text), health, std::move(link)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras&) {
    auto actor = me_actor(client, token);
    if (!actor) return actor.failure();
    // A user shows its username; a robot has none, so its first account's name is shown, and
    // "Expo" if it has no account either.
    const std::string name = actor->username            ? *actor->username
                             : !actor->accounts.empty() ? actor->accounts.front().name
                                                        : std::string("Expo");
    // One scope with an empty scope value, labelled by the actor's name.
    return std::vector<providers::Scope>{{"", fmt::format("Expo · {}", name)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras&) {
    auto actor = me_actor(client, token);
    if (!actor) return actor.failure();
    std::vector<providers::RemoteItem> items;
    // Apps of every account are flattened into one list, up to the query's 100 per account, with
    // no subtitle value.
    for (auto& account : actor->accounts)
        for (auto& edge : account.apps_paginated.edges)
            items.push_back({std::move(edge.node.id), std::move(edge.node.name), std::nullopt,
                             std::move(edge.node.full_name)});
    return items;
}

namespace {

using namespace providers;

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // `app_id` is a required item parameter, so it is present when this runs; `a` is dereferenced
    // without a check.
    return fetch_status(client, *param_str(item.extras, "app_id"), a->id);
}

constexpr Param PARAMS[] = {required_item("app_id")};
constexpr Address ADDRESSES[] = {EAS, EAS_WEB};

}  // namespace

// `reuse_secs` keeps an ok result for five minutes before Expo is asked again.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "eas",
            .name = "Expo (EAS)",
            .description = "Latest iOS and Android builds",
            .token_help = "In Expo, open Account settings \u2192 Access tokens and create a token.",
            .token_note = "It can read the apps of your account.",
            .noun = "apps",
            .picker_title = "Expo \u00b7 choose apps",
            .remote_item_params = store_id<"app_id">,
            .matches_remote = id_matches<"app_id">,
            .item_subtitle = fixed_subtitle<"Latest iOS and Android builds">,
        },
    .params = PARAMS,
    .status = status,
    .verify = verify_account,
    .list = list_remote,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::eas

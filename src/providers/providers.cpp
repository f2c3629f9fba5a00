#include "providers/providers.hpp"

#include <cstddef>

#include "core/text.hpp"
#include "providers/registry.hpp"
#include "providers/reply_text.hpp"

namespace tarvelo::providers {

namespace {

const Extras& params_of(const config::Service& item, const config::Account* account, Param::From from) {
    return from == Param::From::Item || !account ? item.extras : account->extras;
}

// The row, the tooltip, the notices and the cache keep no more of a status than a screen shows, and
// nothing of it that would show another text. The row's tooltip and a screen reader show its link too: one
// that holds a control, a line separator or a direction mark is no address (the website check refuses
// such an address too), and the row goes without it.
Result<Status> clipped_status(Result<Status> result) {
    if (!result) return clipped(result.failure());
    result->text = reply_text(result->text);
    if (result->link && text::has_control(*result->link)) result->link.reset();
    return result;
}

}  // namespace

Result<Status> fetch_status(const HttpClient& client, const config::Service& item,
                            const config::Account* account) {
    const CheckDescriptor* own = check(item.kind);
    const Descriptor* service_of = own ? nullptr : service(item.kind);
    // A service needs its account before its word even matters: an unknown word without one is
    // "account missing" too.
    if (!own && !account) return fail(Cause::Configuration, "account missing");
    if (!own && !service_of) return fail(Cause::Configuration, unknown_provider(item.kind));
    // Another service's account would hand this service its token.
    if (!own && account->kind != item.kind)
        return fail(Cause::Configuration, "it doesn't belong to that account");
    bool host_from_account = false;
    for (const Param& param : own ? own->params : service_of->params) {
        host_from_account = host_from_account || (param.from == Param::From::Account && param.key == "host");
        if (!param.required) continue;
        auto value = require_param(params_of(item, account, param.from), param.key);
        if (!value) return value.failure();
    }
    // The file may hold any host: a token never goes to another machine in clear text.
    if (host_from_account) {
        if (auto host = check_host(account->extras); !host) return host.failure();
    }
    // An own check quotes what a name server, a registry or a certificate holds: the same rule.
    if (own) return clipped_status(own->check(client, item, nullptr));
    return clipped_status(service_of->status(client, item, account));
}

Result<void> check_host(const Extras& params) {
    auto host = param_str(params, "host");
    if (!host) return {};
    const std::string_view trimmed = text::trim(*host);
    // Judged as libcurl will read it, so that no spelling of http ("HTTP:/", "http:///", user info in
    // front of the host) slips past: plain http only in the configuration's loopback form, and only
    // when libcurl too reads a loopback host in it.
    const Destination destination = destination_of(trimmed);
    if (!destination.plain_http) return {};
    if (config::is_allowed_host(trimmed) && (!destination.host || is_loopback_host(*destination.host)))
        return {};
    return fail(Cause::Configuration, "the host must start with https://");
}

Result<Status> check_item(const HttpClient& client, const config::Config& config, size_t index) {
    const config::Service& item = config.services.at(index);
    return fetch_status(client, item, item.account ? config::find_account(config, *item.account) : nullptr);
}

StatusRow status_row(const config::Config& config, size_t index, std::string key, const Status& status,
                     uint64_t checked_at) {
    const config::Service& item = config.services.at(index);
    StatusRow row;
    row.key = std::move(key);
    row.name = item.name;
    row.detail = status.text;
    if (const config::Project* project = config::find_project(config, item.project))
        row.project = project->name;
    if (item.account) {
        if (const config::Account* account = config::find_account(config, *item.account))
            row.account = account->name;
    }
    row.link = status.link;
    row.checked_at = checked_at;
    row.health = status.health;
    return row;
}

}  // namespace tarvelo::providers

#include "providers/providers.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.hpp"
#include "providers/bitbucket.hpp"
#include "providers/buildkite.hpp"
#include "providers/expiry.hpp"
#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "providers/http.hpp"
#include "providers/jenkins.hpp"
#include "providers/network.hpp"

namespace tarvelo::providers {

namespace {

using From = Param::From;
constexpr bool R = true;   // required
constexpr bool O = false;  // optional
constexpr From I = From::Item;
constexpr From A = From::Account;

const Extras& params_of(const config::Service& item, const config::Account* account, From from) {
    return from == From::Item || !account ? item.extras : account->extras;
}

// The program's own checks. Their required parameters were checked before they run.
Result<Status> website(const HttpClient& client, const config::Service& item, const config::Account*) {
    return http::check_website(client, *param_str(item.extras, "url"), param_u64(item.extras, "expect"));
}
Result<Status> certificate(const HttpClient&, const config::Service& item, const config::Account*) {
    return expiry::check_certificate(*param_str(item.extras, "host"));
}
Result<Status> domain(const HttpClient& client, const config::Service& item, const config::Account*) {
    return expiry::check_domain(client, *param_str(item.extras, "domain"));
}
Result<Status> tcp(const HttpClient&, const config::Service& item, const config::Account*) {
    return network::check_tcp(*param_str(item.extras, "host"), *param_str(item.extras, "port"));
}
Result<Status> dns(const HttpClient&, const config::Service& item, const config::Account*) {
    return network::check_dns(*param_str(item.extras, "host"));
}

// The services. Their required parameters were checked before they run; `account` is never null.
Result<Status> github_status(const HttpClient& client, const config::Service& item,
                             const config::Account* a) {
    return github::fetch_status(client, *param_str(item.extras, "repo"), param_str(item.extras, "branch"),
                                a->id);
}
Result<Status> gitlab_status(const HttpClient& client, const config::Service& item,
                             const config::Account* a) {
    return gitlab::fetch_status(client, *param_str(a->extras, "host"), *param_str(item.extras, "project_id"),
                                param_str(item.extras, "branch"), a->id);
}
Result<Status> bitbucket_status(const HttpClient& client, const config::Service& item,
                                const config::Account* a) {
    return bitbucket::fetch_status(client, *param_str(a->extras, "workspace"),
                                   *param_str(item.extras, "repo"), param_str(item.extras, "branch"), a->id);
}
Result<Status> buildkite_status(const HttpClient& client, const config::Service& item,
                                const config::Account* a) {
    return buildkite::fetch_status(client, *param_str(a->extras, "org"), *param_str(item.extras, "pipeline"),
                                   param_str(item.extras, "branch"), a->id);
}
Result<Status> jenkins_status(const HttpClient& client, const config::Service& item,
                              const config::Account* a) {
    return jenkins::fetch_status(client, *param_str(a->extras, "host"), *param_str(a->extras, "username"),
                                 *param_str(item.extras, "job"), a->id);
}

constexpr Param http_params[] = {{"expect", I, O}, {"url", I, R}};
constexpr Param tls_params[] = {{"host", I, R}};
constexpr Param domain_params[] = {{"domain", I, R}};
constexpr Param tcp_params[] = {{"host", I, R}, {"port", I, R}};
constexpr Param dns_params[] = {{"host", I, R}};
constexpr Param buildkite_params[] = {{"org", A, R}, {"pipeline", I, R}, {"branch", I, O}};
constexpr Param railway_params[] = {{"project_id", A, R}, {"environment_id", I, R}, {"service_id", I, R}};
constexpr Param posthog_params[] = {
    {"host", A, R}, {"project_id", A, R}, {"alert_id", I, O}, {"minutes", I, O}};
constexpr Param netlify_params[] = {{"site_id", I, R}};
constexpr Param github_params[] = {{"repo", I, R}, {"branch", I, O}};
constexpr Param vercel_params[] = {{"project_id", I, R}, {"team_id", A, O}};
constexpr Param sentry_params[] = {{"org", A, R}, {"project", I, R}};
constexpr Param cloudflare_params[] = {{"account_id", A, R}, {"project", I, R}};
constexpr Param render_params[] = {{"service_id", I, R}};
constexpr Param betterstack_params[] = {{"monitor_id", I, R}};
constexpr Param uptimerobot_params[] = {{"monitor_id", I, R}};
constexpr Param supabase_params[] = {{"project_ref", I, R}};
constexpr Param neon_params[] = {{"project_id", I, R}};
constexpr Param stripe_params[] = {{"endpoint_id", I, R}};
constexpr Param gitlab_params[] = {{"host", A, R}, {"project_id", I, R}, {"branch", I, O}};
constexpr Param bitbucket_params[] = {{"workspace", A, R}, {"repo", I, R}, {"branch", I, O}};
constexpr Param jenkins_params[] = {{"host", A, R}, {"username", A, R}, {"job", I, R}};
constexpr Param fly_params[] = {{"app", I, R}};
constexpr Param eas_params[] = {{"app_id", I, R}};
constexpr Param checkly_params[] = {{"account_id", A, R}, {"check_id", I, R}};
constexpr std::span<const Param> no_params;
constexpr Param appstore_params[] = {{"key_id", A, R}, {"issuer_id", A, R}, {"app_id", I, R}};
constexpr Param googleplay_params[] = {{"package", I, R}, {"track", I, O}};

// A service's branch goes into its row; nothing else changes when one is added.
constexpr std::array<KindEntry, 29> kind_table{{
    {"http", true, http_params, website},
    {"tls", true, tls_params, certificate},
    {"domain", true, domain_params, domain},
    {"tcp", true, tcp_params, tcp},
    {"dns", true, dns_params, dns},
    {"buildkite", false, buildkite_params, buildkite_status},
    {"railway", false, railway_params, nullptr},
    {"posthog", false, posthog_params, nullptr},
    {"netlify", false, netlify_params, nullptr},
    {"github", false, github_params, github_status},
    {"vercel", false, vercel_params, nullptr},
    {"sentry", false, sentry_params, nullptr},
    {"cloudflare", false, cloudflare_params, nullptr},
    {"render", false, render_params, nullptr},
    {"betterstack", false, betterstack_params, nullptr},
    {"uptimerobot", false, uptimerobot_params, nullptr},
    {"supabase", false, supabase_params, nullptr},
    {"neon", false, neon_params, nullptr},
    {"stripe", false, stripe_params, nullptr},
    {"gitlab", false, gitlab_params, gitlab_status},
    {"bitbucket", false, bitbucket_params, bitbucket_status},
    {"jenkins", false, jenkins_params, jenkins_status},
    {"fly", false, fly_params, nullptr},
    {"eas", false, eas_params, nullptr},
    {"checkly", false, checkly_params, nullptr},
    {"postmark", false, no_params, nullptr},
    {"resend", false, no_params, nullptr},
    {"appstore", false, appstore_params, nullptr},
    {"googleplay", false, googleplay_params, nullptr},
}};

}  // namespace

std::span<const KindEntry> kinds() {
    return kind_table;
}

Result<Status> fetch_status(const HttpClient& client, const config::Service& item,
                            const config::Account* account) {
    const KindEntry* entry = nullptr;
    for (const auto& candidate : kind_table) {
        if (candidate.kind == item.kind) {
            entry = &candidate;
            break;
        }
    }
    const bool own_check = entry && entry->own_check;
    // A service needs its account before its word even matters: an unknown word without one is
    // "account missing" too.
    if (!own_check && !account) return fail("account missing");
    if (!entry) return fail(unknown_provider(item.kind));
    // Another service's account would hand this service its token.
    if (!own_check && account->kind != item.kind) return fail("it doesn't belong to that account");
    bool host_from_account = false;
    for (const Param& param : entry->params) {
        host_from_account = host_from_account || (param.from == From::Account && param.key == "host");
        if (!param.required) continue;
        auto value = require_param(params_of(item, account, param.from), param.key);
        if (!value) return Error{value.error()};
    }
    // The file may hold any host: a token never goes to another machine in clear text.
    if (host_from_account) {
        if (auto host = check_host(account->extras); !host) return Error{host.error()};
    }
    if (!entry->branch) return fail(unknown_provider(item.kind));
    return entry->branch(client, item, own_check ? nullptr : account);
}

Result<void> check_host(const Extras& params) {
    auto host = param_str(params, "host");
    if (!host) return {};
    const std::string_view trimmed = text::trim(*host);
    std::string scheme(trimmed.substr(0, 7));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http://" && !config::is_allowed_host(trimmed))
        return fail("the host must start with https://");
    return {};
}

Result<Status> check_item(const HttpClient& client, const config::Config& config, size_t index) {
    const config::Service& item = config.services.at(index);
    const config::Account* account = nullptr;
    if (item.account) {
        for (const auto& candidate : config.accounts) {
            if (candidate.id == *item.account) {
                account = &candidate;
                break;
            }
        }
    }
    return fetch_status(client, item, account);
}

StatusRow status_row(const config::Config& config, size_t index, std::string key, const Status& status,
                     uint64_t checked_at) {
    const config::Service& item = config.services.at(index);
    StatusRow row;
    row.key = std::move(key);
    row.name = item.name;
    row.detail = status.text;
    for (const auto& project : config.projects) {
        if (project.id == item.project) {
            row.project = project.name;
            break;
        }
    }
    if (item.account) {
        for (const auto& account : config.accounts) {
            if (account.id == *item.account) {
                row.account = account.name;
                break;
            }
        }
    }
    row.link = status.link;
    row.checked_at = checked_at;
    row.health = status.health;
    return row;
}

std::string first_line(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string_view line = *text;
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return std::string(text::trim(line));
}

}  // namespace tarvelo::providers

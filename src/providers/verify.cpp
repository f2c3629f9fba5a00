#include "providers/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "core/config.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "providers/bitbucket.hpp"
#include "providers/buildkite.hpp"
#include "providers/client.hpp"
#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "providers/jenkins.hpp"
#include "providers/providers.hpp"

namespace tarvelo::providers {
namespace {

using VerifyBranch = Result<Scopes> (*)(const HttpClient&, const std::string& token, const Extras& fields);
using ListBranch = Result<RemoteItems> (*)(const HttpClient&, const std::string& token, const Extras& params);

// One service: the fields its verification needs, the parameters its listing needs (both in reading
// order), and its two branches. A service without a listing has no `list`.
struct Branches {
    std::string_view kind;
    std::span<const std::string_view> verify_fields;
    VerifyBranch verify;
    std::span<const std::string_view> list_params;
    ListBranch list;
};

constexpr std::string_view kNone[] = {""};
constexpr std::string_view kHost[] = {"host"};
constexpr std::string_view kHostUser[] = {"host", "username"};
constexpr std::string_view kOrg[] = {"org"};
constexpr std::string_view kWorkspace[] = {"workspace"};

constexpr std::span<const std::string_view> none() {
    return std::span<const std::string_view>(kNone, 0);
}

constexpr Branches kBranches[] = {
    {"bitbucket", kWorkspace, bitbucket::verify_account, kWorkspace, bitbucket::list_remote},
    {"buildkite", none(), buildkite::verify_account, kOrg, buildkite::list_remote},
    {"github", none(), github::verify_account, none(), github::list_remote},
    {"gitlab", kHost, gitlab::verify_account, kHost, gitlab::list_remote},
    {"jenkins", kHostUser, jenkins::verify_account, kHostUser, jenkins::list_remote},
};

const Branches* branches(std::string_view kind) {
    for (const auto& b : kBranches)
        if (b.kind == kind) return &b;
    return nullptr;
}

}  // namespace

Result<std::string> required_field(const Extras& fields, std::string_view key) {
    if (auto s = param_str(fields, key)) return std::move(*s);
    return fail(fmt::format("Fill in {} first", key));
}

Result<std::string> required_field(const std::optional<Extras>& fields, std::string_view key) {
    if (!fields) return fail(fmt::format("Fill in {} first", key));
    return required_field(*fields, key);
}

std::string empty_token_error() {
    return "Paste a token first";
}

Result<RemoteItems> collect_pages(size_t page_size, const PageFetcher& fetch) {
    RemoteItems all;
    for (uint64_t page = 1;; ++page) {
        auto items = fetch(page);
        if (!items) return Error{items.error()};
        const size_t n = items->size();
        all.insert(all.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
        if (n < page_size || page == MAX_PAGES) return all;
    }
}

Result<Scopes> verify_account(const std::string& kind, const std::string& token,
                              const std::optional<Extras>& fields) {
    const std::string trimmed(text::trim(token));
    if (trimmed.empty()) return fail(empty_token_error());
    auto client = http_client();
    if (!client) return Error{client.error()};
    const Branches* b = branches(kind);
    if (!b) return fail(unknown_provider(kind));
    const Extras entered = fields && fields->is_object() ? *fields : empty_extras();
    for (std::string_view key : b->verify_fields) {
        if (auto field = required_field(entered, key); !field) return Error{field.error()};
    }
    // A typed host that speaks plain http to another machine would carry the token in clear text, and
    // the save would refuse it afterwards anyway: refuse it before anything is sent.
    if (auto host = check_host(entered); !host) return Error{host.error()};
    return b->verify(*client, trimmed, entered);
}

Result<RemoteItems> list_remote(const std::string& account_id) {
    std::optional<config::Account> account;
    {
        auto config = config::load();
        if (!config) return Error{config.error()};
        for (auto& a : config->accounts) {
            if (a.id == account_id) {
                account = std::move(a);
                break;
            }
        }
    }
    if (!account) return fail("that account no longer exists");
    const Branches* b = branches(account->kind);
    // The file may hold any host: its token never goes to another machine in clear text.
    if (b && std::find(b->list_params.begin(), b->list_params.end(), "host") != b->list_params.end()) {
        if (auto host = check_host(account->extras); !host) return Error{host.error()};
    }
    auto token = secrets::token(account->id);
    if (!token) return Error{token.error()};
    auto client = http_client();
    if (!client) return Error{client.error()};
    if (!b || !b->list) return fail(unknown_provider(account->kind));
    for (std::string_view key : b->list_params) {
        if (auto param = require_param(account->extras, key); !param) return Error{param.error()};
    }
    return b->list(*client, *token, account->extras);
}

}  // namespace tarvelo::providers

#include "providers/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/config.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "providers/registry.hpp"
#include "providers/reply_text.hpp"

namespace tarvelo::providers {
Result<std::string> required_field(const Extras& fields, std::string_view key) {
    if (auto s = param_str(fields, key)) return std::move(*s);
    return fail(Cause::Configuration, fmt::format("Fill in {} first", key));
}

Result<std::string> required_field(const std::optional<Extras>& fields, std::string_view key) {
    if (!fields) return fail(Cause::Configuration, fmt::format("Fill in {} first", key));
    return required_field(*fields, key);
}

std::string empty_token_error() {
    return "Paste a token first";
}

Result<RemoteItems> collect_pages(size_t page_size, const PageFetcher& fetch) {
    RemoteItems all;
    for (uint64_t page = 1;; ++page) {
        auto items = fetch(page);
        if (!items) return items.failure();
        const size_t n = items->size();
        all.insert(all.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
        if (n < page_size || page == MAX_PAGES) return all;
    }
}

Result<Scopes> verify_account(const std::string& kind, const std::string& token,
                              const std::optional<Extras>& fields) {
    const std::string trimmed(text::trim(token));
    if (trimmed.empty()) return fail(Cause::Configuration, empty_token_error());
    auto client = http_client();
    if (!client) return client.failure();
    const Descriptor* b = service(kind);
    if (!b || !b->verify) return fail(Cause::Configuration, unknown_provider(kind));
    const Extras entered = fields && fields->is_object() ? *fields : empty_extras();
    for (std::string_view key : b->verify_fields) {
        if (auto field = required_field(entered, key); !field) return field.failure();
    }
    // A typed host that speaks plain http to another machine would carry the token in clear text, and
    // the save would refuse it afterwards anyway: refuse it before anything is sent.
    if (auto host = check_host(entered); !host) return host.failure();
    auto scopes = b->verify(*client, trimmed, entered);
    if (!scopes) return clipped(scopes.failure());
    // A label becomes the account's name in the file, the sidebar and the window's title: kept as any
    // reply's text is. The value goes into requests and stays as the service wrote it.
    for (Scope& scope : *scopes) scope.label = reply_text(scope.label);
    return scopes;
}

Result<RemoteItems> list_remote(const std::string& account_id) {
    std::optional<config::Account> account;
    {
        auto config = config::load();
        if (!config) return config.failure();
        for (auto& a : config->accounts) {
            if (a.id == account_id) {
                account = std::move(a);
                break;
            }
        }
    }
    if (!account) return fail("that account no longer exists");
    const Descriptor* b = service(account->kind);
    // The file may hold any host: its token never goes to another machine in clear text.
    if (b && std::find(b->list_params.begin(), b->list_params.end(), "host") != b->list_params.end()) {
        if (auto host = check_host(account->extras); !host) return host.failure();
    }
    auto token = secrets::token(account->id);
    if (!token) return token.failure();
    auto client = http_client();
    if (!client) return client.failure();
    if (!b || !b->list) return fail(Cause::Configuration, unknown_provider(account->kind));
    for (std::string_view key : b->list_params) {
        if (auto param = require_param(account->extras, key); !param) return param.failure();
    }
    auto items = b->list(*client, *token, account->extras);
    if (!items) return clipped(items.failure());
    // The picker's rows show these, and a name becomes the new item's name in the file, the popover and
    // the notices: kept as any reply's text is. The ids stay as the service wrote them, for its requests.
    for (RemoteItem& item : *items) {
        item.name = reply_text(item.name);
        if (item.detail) item.detail = reply_text(*item.detail);
    }
    return items;
}

}  // namespace tarvelo::providers

// PostHog: an alert's state or the events arriving in a project, the projects a key sees and a project's
// alerts. The requests go to the account's own host and read PostHog's own failure texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/catalog.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::posthog {

template <class T>
struct Page {
    std::vector<T> results;
};
TARVELO_RECORD_T(Page, req(results))

struct Project {
    uint64_t id = 0;
    std::string name;
};
TARVELO_RECORD(Project, req(id), req(name))

// PostHog gives alert ids as UUID strings; an unsigned integer is taken as well. See alert_id.
struct NamedAlert {
    Value id;
    std::string name;
};
TARVELO_RECORD(NamedAlert, req(id), req(name))

// A missing `enabled` counts as true; a null one makes the reply unreadable.
struct Alert {
    bool enabled = true;
    std::optional<std::string> state;
};
TARVELO_RECORD(Alert, dflt(enabled), opt(state))

struct QueryResult {
    std::vector<std::vector<Value>> results;
};
TARVELO_RECORD(QueryResult, req(results))

// An alert's id as text: a string unchanged, an unsigned integer in decimal; none for anything else.
std::optional<std::string> alert_id(const Value& id);

// The host with every trailing '/' removed: the root of its addresses and links.
std::string_view address(std::string_view host);

// The look-back window of an events item: `minutes` when given, else 360; at least 1, at most 2^32 - 1.
uint32_t window(std::optional<uint64_t> minutes);
// "day", "{} days", "{} h" or "{} min".
std::string window_label(uint32_t minutes);

// Sends the request with the API key and gives the body of a 2xx reply, or PostHog's own text for the
// failure; `scope` is the permission a 403 names.
Result<std::string> send_for_body(const providers::HttpClient& client, providers::Request request,
                                  std::string_view api_key, std::string_view scope);

template <class T>
Result<T> send(const providers::HttpClient& client, providers::Request request, std::string_view api_key,
               std::string_view scope) {
    return providers::decode_body<T>(send_for_body(client, std::move(request), api_key, scope), "PostHog");
}

providers::Status alert_status(const providers::HttpClient& client, std::string_view host,
                               const std::string& project_id, const std::string& alert_id,
                               const std::string& account_id);
providers::Status events_status(const providers::HttpClient& client, std::string_view host,
                                const std::string& project_id, uint32_t minutes,
                                const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::posthog

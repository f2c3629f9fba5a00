// The service test kit: what every service test shares.
//
// clang-format off
//   client_for(server)                a client that reaches every service at one loopback server
//   DefaultClientAt at{server}        http_client() (the account operations' own client) reaches `server`
//                                     until `at` ends
//   store_token(key, token)           a token in the session's keyring
//   error_of(result)                  a result's error text, or "ok": what a verification or listing
//                                     failure check compares
//   fixture(kind, endpoint)           tests/fixtures/providers/<kind>/<endpoint>.json (fixture_support.hpp)
//   patched / without                 one member of a fixture changed or removed (fixture_support.hpp)
//   with_members(object, members)     several members of an object replaced or added
//   first_changed(kind, endpoint, members)   a fixture list with members of its first entry replaced
//   numbered(kind, endpoint, n, members)     n entries shaped like a fixture list's first, the i-th with
//                                           members(i)
//   json_reply(value)                 a 200 reply with that JSON
//   query_value(request, key)         a query parameter as sent (still encoded), "" when absent
//   form_value(form, key)             the same in a form body
//   failure_cases(name, undecodable, own)   every failure a reply can bring, the text it reads as and
//                                           its cause
//   expect_failures(server, method, path, cases, check)   serves each case, check(text) judges the result
//   expect_paging(server, paging, list)     100 then 0 is two pages, a short page ends, ten full pages stop,
//                                           a failing page gives only its text; GET or POST, the page
//                                           asked for read from the query or the body
//   path_cases(Slashes), expect_path_rule(server, cases, send, path_of[, method])   the path-parameter
//                                           rule; `method` picks the request judged when a send makes
//                                           several
//   expect_dispatch(server, client, item, account, text or status)   the status dispatch reaches the
//                                           branch, and each required parameter missing, blank or not a
//                                           text is "{key} is missing"
//   expect_credentials_dropped(server, method, path, headers, send[, body_is_credential])   a redirect
//                                           to another origin carries none of the credentials, header
//                                           or body
// clang-format on
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/secrets.hpp"
#include "core/status.hpp"
#include "fixture_support.hpp"
#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "providers/registry.hpp"
#include "providers/service.hpp"
#include "support/http_server.hpp"

namespace tarvelo::providers {

inline std::ostream& operator<<(std::ostream& out, const Status& s) {
    return out << '"' << s.text << "\" health " << static_cast<int>(s.health) << " link "
               << s.link.value_or("(none)");
}

}  // namespace tarvelo::providers

namespace tarvelo::testing {

inline providers::HttpClient client_for(const HttpServer& server,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    providers::ClientOptions options;
    options.timeout = timeout;
    options.endpoints = providers::Endpoints::at(server.origin());
    auto client = providers::http_client(options);
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Makes http_client() (what the account operations build per call) reach `server`; put back on scope end.
class DefaultClientAt {
public:
    explicit DefaultClientAt(const HttpServer& server) : saved_(providers::default_client_options()) {
        auto options = saved_;
        options.timeout = std::chrono::seconds(5);
        options.endpoints = providers::Endpoints::at(server.origin());
        providers::set_default_client_options(options);
    }
    ~DefaultClientAt() { providers::set_default_client_options(saved_); }
    DefaultClientAt(const DefaultClientAt&) = delete;
    DefaultClientAt& operator=(const DefaultClientAt&) = delete;

private:
    providers::ClientOptions saved_;
};

inline void store_token(const std::string& key, const std::string& token) {
    auto stored = secrets::set_secret(key, token);
    ASSERT_TRUE(stored.ok()) << stored.error();
}

// The error text of a result, or "ok".
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error();
}

// ---- fixtures ----

// `members` (JSON members without the braces) replace or add keys of `object`; a null stays a null.
inline Value with_members(Value object, const std::string& members) {
    if (!members.empty()) object.update(Value::parse("{" + members + "}"));
    return object;
}

// The fixture list `kind`/`endpoint` with `changes` (JSON members) replacing or adding keys of its first
// entry.
inline Value first_changed(std::string_view kind, std::string_view endpoint, const std::string& changes) {
    Value list = fixture(kind, endpoint);
    list[0] = with_members(list[0], changes);
    return list;
}

// `n` entries shaped like the fixture list's first, the i-th (from 0) with the JSON members `members(i)`.
template <class F>
Value numbered(std::string_view kind, std::string_view endpoint, size_t n, F members) {
    const Value model = fixture(kind, endpoint)[0];
    Value list = Value::array();
    for (size_t i = 0; i < n; ++i) list.push_back(with_members(model, members(i)));
    return list;
}

inline Reply json_reply(const Value& value, int status = 200) {
    return Reply::json(value.dump(), status);
}

// The value of `key` in a form (`a=1&b=2`, a query or a form body), as sent (still encoded); "" when absent.
inline std::string form_value(std::string_view form, std::string_view key) {
    std::string_view rest = form;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

// The value of `key` in the request's query, as sent (still encoded); "" when absent.
inline std::string query_value(const Request& request, std::string_view key) {
    return form_value(request.query, key);
}

// ---- failure texts ----

// A reply that arrives instead of the expected one, and the text the service makes of it.
struct FailureCase {
    Reply reply;
    std::string text;
    Cause cause = Cause::Other;  // the cause the shared sender gives it
};

// Every failure the shared sender tells apart, with its shared text for `name`: statuses 401, 403, 404,
// 429, 500 and 502, a body that decodes but doesn't fit (`undecodable`), one that isn't JSON, and a
// connection closed without a reply. `own` replaces the text of a status (the service's own wording).
inline std::vector<FailureCase> failure_cases(const std::string& name, const std::string& undecodable,
                                              const std::map<int, std::string>& own = {}) {
    std::vector<FailureCase> cases;
    const std::pair<int, Cause> statuses[] = {{401, Cause::Rejected},   {403, Cause::Forbidden},
                                              {404, Cause::NotFound},   {429, Cause::RateLimited},
                                              {500, Cause::HttpStatus}, {502, Cause::HttpStatus}};
    for (const auto& [status, cause] : statuses) {
        const auto mine = own.find(status);
        cases.push_back({Reply::with_status(status),
                         mine != own.end() ? mine->second : providers::status_text(status, name), cause});
    }
    cases.push_back({Reply::json(undecodable), "unexpected " + name + " response", Cause::Unreadable});
    cases.push_back({Reply::json("not json"), "unexpected " + name + " response", Cause::Unreadable});
    cases.push_back(
        {Reply::with_status(200).close_before_reply(), name + " unreachable", Cause::Unreachable});
    return cases;
}

// Serves each case's reply at `method path`; `check(text)` makes the request and judges its result.
inline void expect_failures(HttpServer& server, const std::string& method, const std::string& path,
                            const std::vector<FailureCase>& cases,
                            const std::function<void(const std::string& text)>& check) {
    for (const auto& c : cases) {
        SCOPED_TRACE("reply status " + std::to_string(c.reply.status) + ", expected \"" + c.text + "\"");
        server.on(method, path, c.reply);
        check(c.text);
    }
}

// ---- paging ----

struct Paging {
    std::string path;  // of the listing
    std::string method = "GET";
    size_t page_size = 100;
    std::function<Reply(size_t first, size_t n)> page;  // a page of n items, numbered from `first`
    // The page a request asks for, from 1; by default its `page` query value. A service that pages by
    // offset or in its body reads it there (`form_value(r.body, "offset")`).
    std::function<size_t(const Request&)> page_number = [](const Request& r) {
        return static_cast<size_t>(std::stoul("0" + query_value(r, "page")));
    };
    std::string failure_text;  // what a 500 on the third page reads as
};

// Lists through `list` against pages served by `paging`: a full page then an empty one is two
// requests; a short page ends the listing, after full ones too; ten full pages stop at ten; a failing
// third page gives its text alone. The n-th request of each listing asks for page n.
template <class T>
void expect_paging(HttpServer& server, const Paging& paging, const std::function<Result<T>()>& list) {
    const size_t full = paging.page_size;
    const struct {
        const char* what;
        std::function<size_t(size_t page)> size;  // SIZE_MAX: the page fails
        size_t requests;
        std::string result;
    } cases[] = {
        {"a full page, then none", [full](size_t p) { return p == 1 ? full : 0; }, 2, std::to_string(full)},
        {"one short page", [full](size_t) { return full - 1; }, 1, std::to_string(full - 1)},
        {"two full pages, then a short one", [full](size_t p) { return p < 3 ? full : full - 1; }, 3,
         std::to_string(3 * full - 1)},
        {"full pages without end", [full](size_t) { return full; }, 10, std::to_string(10 * full)},
        {"a failing third page", [full](size_t p) { return p == 3 ? SIZE_MAX : full; }, 3,
         paging.failure_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_requests();
        // The server keeps the handler after this returns: it holds copies only.
        server.on(
            paging.method, paging.path,
            [size = c.size, page_of = paging.page, number = paging.page_number, full](const Request& r) {
                const size_t page = number(r);
                const size_t n = page == 0 ? 0 : size(page);
                return n == SIZE_MAX ? Reply::with_status(500)
                                     : page_of(page == 0 ? 0 : (page - 1) * full, n);
            });
        auto items = list();
        EXPECT_EQ(items ? std::to_string(items->size()) : items.error(), c.result);
        const auto sent = server.requests();
        EXPECT_EQ(sent.size(), c.requests);
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(paging.page_number(sent[i]), i + 1) << "request " << i;
    }
}

// ---- the path-parameter rule ----

struct PathCase {
    std::string value;
    std::string encoded;  // as it must appear in the request path
};

// Values that try to leave their place in a path, and how the path rule writes them.
inline std::vector<PathCase> path_cases(providers::Slashes slashes) {
    const bool keep = slashes == providers::Slashes::Keep;
    return {
        {"acme", "acme"},
        {"a/b", keep ? "a/b" : "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {keep ? "../../user" : "../user", keep ? "%2E%2E/%2E%2E/user" : "..%2Fuser"},
        {"a?x=1#y", "a%3Fx=1%23y"},
        {"w eb\t", "w%20eb%09"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {std::string("nul\0x", 5), "nul%00x"},
        {"100%25", "100%25"},
        {"100%", "100%25"},
    };
}

// For each case, send(value) makes the request and path_of(encoded) is the path it must reach. A send
// that makes several requests names the `method` of the one judged; it makes one request of that method.
inline void expect_path_rule(HttpServer& server, const std::vector<PathCase>& cases,
                             const std::function<void(const std::string& value)>& send,
                             const std::function<std::string(const std::string& encoded)>& path_of,
                             const std::string& method = "") {
    for (const auto& c : cases) {
        server.clear_requests();
        send(c.value);
        auto sent = server.requests();
        if (!method.empty()) std::erase_if(sent, [&](const Request& r) { return r.method != method; });
        ASSERT_EQ(sent.size(), 1u) << c.value;
        EXPECT_EQ(sent[0].path, path_of(c.encoded)) << c.value;
    }
}

// ---- the status dispatch ----

// The dispatch reaches the service's branch for this item and account and gives `text`; each required
// parameter of the service left out, blank or not a text is "{key} is missing" without a request.
// `status`: the whole status it gives, health and link too.
inline void expect_dispatch(HttpServer& server, const providers::HttpClient& client,
                            const config::Service& item, const config::Account& account,
                            const std::variant<std::string, providers::Status>& expected) {
    auto s = providers::fetch_status(client, item, &account);
    ASSERT_TRUE(s) << s.error();
    if (const auto* text = std::get_if<std::string>(&expected))
        EXPECT_EQ(s->text, *text);
    else
        EXPECT_EQ(*s, std::get<providers::Status>(expected));
    const providers::Descriptor* d = providers::service(item.kind);
    ASSERT_NE(d, nullptr) << item.kind;
    for (const providers::Param& p : d->params) {
        if (!p.required) continue;
        for (const Value& value : {Value(), Value(""), Value(" \t"), Value(7)}) {
            config::Service without_item = item;
            config::Account without_account = account;
            Extras& extras =
                p.from == providers::Param::From::Item ? without_item.extras : without_account.extras;
            if (value.is_null())
                extras.erase(std::string(p.key));
            else
                extras[std::string(p.key)] = value;
            server.clear_requests();
            EXPECT_EQ(error_of(providers::fetch_status(client, without_item, &without_account)),
                      std::string(p.key) + " is missing")
                << p.key << " = " << value.dump();
            EXPECT_EQ(server.request_count(), 0u) << p.key << " = " << value.dump();
        }
    }
}

// ---- credentials and redirects ----

// `method path` answers with a redirect to another origin (127.0.0.2); what arrives there carries
// none of `credentials` (header names) nor their values under any name, and no body when
// `body_is_credential` (the first request's body carried the credential).
inline void expect_credentials_dropped(HttpServer& server, const std::string& method, const std::string& path,
                                       const std::vector<std::string>& credentials,
                                       const std::function<void()>& send, bool body_is_credential = false) {
    HttpServer other({.host = "127.0.0.2"});
    other.fallback(Reply::json("{}"));
    server.on(method, path, Reply::redirect(307, other.url(path)));
    server.clear_requests();
    send();
    auto sent = server.requests();
    std::erase_if(sent, [&](const Request& r) { return r.method != method || r.path != path; });
    ASSERT_GE(sent.size(), 1u);
    const Request here = sent.back();
    for (const auto& name : credentials) EXPECT_TRUE(here.has_header(name)) << name;
    ASSERT_TRUE(other.wait_for_requests(1));
    const Request there = other.last();
    EXPECT_EQ(there.method, here.method);
    for (const auto& name : credentials) {
        EXPECT_FALSE(there.has_header(name)) << name;
        EXPECT_EQ(there.head.find(here.header(name).value_or(name)), std::string::npos) << name;
    }
    if (body_is_credential) {
        EXPECT_NE(here.body, "");
        EXPECT_EQ(there.body, "");
    }
}

}  // namespace tarvelo::testing

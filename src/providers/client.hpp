// The one HTTP client of the program and the shared JSON request helper.
//
// Every request of the program goes out through `send`: to the services, of the own checks, and the
// update's manifest and download. A service request reads its reply with
// `reply_body` (or `send_json` / `get_json`, which also decode it), which maps the outcome to its cause
// (`Error::cause`, `Error::status`) and one of the seven texts: "{} unreachable", "{} rejected the
// credentials", "the {} credentials aren't allowed to read that", "{} doesn't know that, it may have
// been deleted", "{} is rate limiting tarvelo", "{} API {}" and "unexpected {} response". A service
// with words of its own for some statuses passes a `StatusWording`; none repeats the mapping, and code
// that must tell failures apart reads the cause, never the text.
//
// Safety rules kept here, in one place: header values with control characters are refused before anything is
// sent; redirects go to http and https only, at most `max_redirects` (10) of them; a request that carries
// credentials drops them all when a redirect leaves the origin and never follows https to http; reply bodies
// are capped; TLS is always verified; nothing is logged. The time-out covers the whole request, name look-ups
// included (a streamed body, see `BodyStream`, has limits of its own). The environment's proxy is honoured,
// and its own reply to CONNECT is never taken for the server's; requests to this machine never use one.
//
//   auto runs = providers::get_json<neon::Operations>(client, "Neon", client.address(API) + "/...",
//                                                     token, {{"limit", "1"}});
//   auto head = providers::send(client, Request::get(url), BodyMode::HeadOnly);  // status, headers, elapsed
//
// Tests reach a loopback server by building the client with `ClientOptions{.endpoints =
// Endpoints::at(server.origin())}` (and `.ca_file` for TLS), or by `set_default_client_options` for code
// that builds its own client with http_client().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "providers/address.hpp"
#include "providers/decode.hpp"

namespace tarvelo::providers {

// The redirects one request follows at most; the next one ends it as unreachable.
inline constexpr int max_redirects = 10;

// The base addresses a client uses in place of the descriptors' own, by address name; every other
// address is the descriptor's. Tests move every requested address onto a loopback server in one step.
class Endpoints {
public:
    // The address in use for `address`.
    std::string of(const Address& address) const;
    // Puts `url` in place of the address named `name`.
    Endpoints& set(std::string_view name, std::string url);

    // Every address a request goes to (link-only addresses stay) moved onto `origin`, keeping its path:
    // a test can serve every service from one loopback server, e.g. `Endpoints::at(server.origin())`.
    // Which addresses there are, each descriptor's `addresses` says (defined beside the registry).
    static Endpoints at(std::string_view origin);

private:
    std::map<std::string, std::string, std::less<>> moved_;
};

struct ClientOptions {
    std::chrono::milliseconds timeout{10'000};  // for the whole exchange, redirects included
    std::string ca_file;                        // trust only this CA file (tests); empty: the system's
    Endpoints endpoints;
    size_t max_body = 8u << 20;  // larger reply bodies count as unreadable
};

// A handle on one client: cheap to copy, safe to use from many threads at once; all copies share one
// pool of connections.
class HttpClient {
public:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    const Endpoints& endpoints() const;
    // A descriptor's base address as this client reaches it.
    std::string address(const Address& address) const { return endpoints().of(address); }
    const ClientOptions& options() const;
    Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

// Builds a client with the default options: 10 s, User-Agent "tarvelo", the system's trust roots.
Result<HttpClient> http_client();
Result<HttpClient> http_client(const ClientOptions& options);

// The options behind http_client(). Tests point them at loopback; nothing else changes them.
ClientOptions default_client_options();
void set_default_client_options(ClientOptions options);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// How a request to an address, or to any path appended to it, goes out as libcurl reads the text.
struct Destination {
    // Plain http: the address parses as http, or its scheme is http and a path may still complete it
    // (libcurl reads "http:" followed by "/api" as http://api).
    bool plain_http = false;
    // The host it reaches, lower case, an IPv6 address in brackets; none when the text doesn't parse.
    std::optional<std::string> host;
};
Destination destination_of(std::string_view address);

// Whether a host names this machine: "localhost" or a name under it, an address in 127.0.0.0/8 in any
// form the C library reads (also as its IPv4-mapped ::ffff:127.x.y.z), or ::1 in any spelling, with a
// zone or not; IPv6 ones in brackets or not. Requests to it never go through a proxy.
bool is_loopback_host(std::string_view host);

// Whether a `no_proxy` list (names, ".domain" suffixes, addresses, "address/bits" ranges, or "*")
// exempts the host from the environment's proxy. Names match themselves and every name below them,
// compared in their ASCII form (`network::ascii_host`), whether written in it or in Unicode; a wide full
// stop (U+3002, U+FF0E, U+FF61) at an entry's start or end counts as '.'. Addresses are compared as
// addresses, an IPv6 one written with or without brackets, and an IPv4 address and its IPv4-mapped IPv6
// form (::ffff:a.b.c.d) alike. Requests read the environment's list once for
// as long as its text stays the same.
bool no_proxy_matches(std::string_view list, std::string_view host);

// application/x-www-form-urlencoded: a space becomes '+', all but ALPHA DIGIT * - . _ is %XX.
std::string form_encode(const Pairs& pairs);
// Appends the pairs, form-encoded, to any query already in the URL (before a '#fragment').
std::string append_query(std::string url, const Pairs& pairs);

struct Header {
    std::string name;
    std::string value;
    bool credential = false;  // dropped when a redirect leaves the origin
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::string content_type;              // sent with the body
    bool body_carries_credential = false;  // the body is dropped when a redirect leaves the origin
    // A stricter rule of the caller's for every redirect target (absolute URL); a refused one ends the
    // request as unreachable.
    std::function<bool(const std::string& url)> redirect_allowed;

    static Request get(std::string url);
    static Request post(std::string url);

    // Sets a header, replacing any of the same name (case-insensitive).
    Request& header(std::string name, std::string value);
    Request& credential_header(std::string name, std::string value);
    // Authorization: Bearer {token}, the token unchanged.
    Request& bearer(std::string_view token);
    Request& json(const Value& body);
    Request& form(const Pairs& fields, bool carries_credential = false);
    Request& query(const Pairs& pairs);

    bool carries_credentials() const;
    const Header* find_header(std::string_view name) const;
};

enum class Failure {
    None,
    Unreachable,     // no status arrived (bad URL or header, connection, TLS, redirect, runtime stop)
    TimedOut,        // no status arrived within the time-out
    BodyUnreadable,  // a 2xx status arrived but the body broke off, ran out of time or was too large
};

struct Response {
    Failure failure = Failure::None;
    long status = 0;              // 0 when no status arrived
    Pairs headers;                // of the final response; names in lower case
    std::string body;             // read only for 2xx with BodyMode::Success
    bool body_too_large = false;  // BodyUnreadable because the body passed its cap
    bool body_timed_out = false;  // BodyUnreadable because the body ran out of time
    // Unreachable at a redirect that wasn't followed: its target is no http(s) address, it is one past
    // `max_redirects`, or a rule refused it. A later address that doesn't answer leaves it false.
    bool redirect_refused = false;
    std::string url;                       // the address that answered, after redirects
    std::chrono::microseconds elapsed{0};  // until the head (HeadOnly) or the end of the transfer

    // Of `elapsed`, the time spent waiting for a free name look-up slot: time of other names, not this
    // address's.
    std::chrono::microseconds lookup_wait{0};

    bool answered() const {
        return status != 0 && failure != Failure::Unreachable && failure != Failure::TimedOut;
    }
    std::optional<std::string> header(std::string_view name) const;
};

// A body that isn't read is dropped. When it is short and of known length it is read past, and
// thrown away, so that the connection serves the next request; either way the outcome is the head's.
enum class BodyMode {
    Success,   // read the body of a 2xx reply; drop any other reply's
    HeadOnly,  // the final response head is the outcome
};

// Sends the request, following redirects by the rules above. A transfer ends early when the calling
// thread's runtime is stopping, so quitting never waits for a stuck server. Never throws.
Response send(const HttpClient& client, const Request& request, BodyMode mode = BodyMode::Success);

// A 2xx reply body handed on piece by piece as it arrives instead of kept in `Response::body`: one too
// large to hold, such as the update's download. Such a request has no time-out of the whole: at each
// hop its name look-up and connection have `connect_limit`, and a transfer that stays slower than
// `low_speed_bytes` a second for `low_speed_secs` ends (TimedOut before the head, BodyUnreadable with
// `Response::body_timed_out` after it). The client's `max_body` doesn't apply; `max_bytes` does, to a
// declared length at the head and to what arrives, with or without one (`Response::body_too_large`).
struct BodyStream {
    std::function<bool(std::string_view piece)> write;  // false ends the transfer as BodyUnreadable
    uint64_t max_bytes = 0;
    std::chrono::milliseconds connect_limit{10'000};
    long low_speed_bytes = 1024;
    long low_speed_secs = 30;
};

// `send` with BodyMode::Success whose 2xx body goes to `stream`.
Response send(const HttpClient& client, const Request& request, const BodyStream& stream);

// The failure texts of the shared helper.
std::string unreachable_text(std::string_view name);
std::string unexpected_text(std::string_view name);
// The text for a status outside 200 to 299.
std::string status_text(long status, std::string_view name);

// A service's own words for a reply status outside 200 to 299, or "" for the shared text. Only the text
// differs: the cause stays the status's.
using StatusWording = std::function<std::string(long status)>;

// The cause of a reply status outside 200 to 299.
Cause status_cause(long status);

// The body of a 2xx reply, or the failure with its cause and one of the texts above (the service's
// `wording` first, for a status outside 200 to 299).
Result<std::string> reply_body(Response reply, std::string_view name, const StatusWording& wording = nullptr);

// send_json without the decoding: adds Accept: application/json, sends, and gives reply_body.
Result<std::string> send_for_body(const HttpClient& client, Request request, std::string_view name,
                                  const StatusWording& wording = nullptr);

// The authorised GET of get_json: Authorization "Bearer {token}" (token unchanged), query appended.
Request authorised_get(std::string url, std::string_view token, const Pairs& query);

std::optional<uint64_t> param_u64(const Extras& extras, std::string_view key);
std::optional<std::string> param_str(const Extras& extras, std::string_view key);
Result<std::string> require_param(const Extras& extras, std::string_view key);
std::string unknown_provider(std::string_view kind);

}  // namespace tarvelo::providers

namespace tarvelo::providers {

// Sends the request and decodes a 2xx body strictly into T; any failure is one of the seven texts.
// A body that doesn't decode is Cause::Unreadable.
template <class T>
Result<T> decode_body(const Result<std::string>& body, std::string_view name) {
    if (!body) return body.failure();
    auto decoded = decode::parse<T>(*body);
    if (!decoded) return fail(Cause::Unreadable, unexpected_text(name));
    return decoded;
}

template <class T>
Result<T> send_json(const HttpClient& client, Request request, std::string_view name,
                    const StatusWording& wording = nullptr) {
    return decode_body<T>(send_for_body(client, std::move(request), name, wording), name);
}

template <class T>
Result<T> get_json(const HttpClient& client, std::string_view name, std::string url, std::string_view token,
                   const Pairs& query, const StatusWording& wording = nullptr) {
    return send_json<T>(client, authorised_get(std::move(url), token, query), name, wording);
}

}  // namespace tarvelo::providers

#include "providers/expiry.hpp"
#include "providers/descriptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"
#include "providers/network.hpp"

namespace tarvelo::expiry {

// Base addresses, listed by the descriptor below.
constexpr providers::Address RDAP{"rdap", "https://rdap.org", providers::Address::Requested};

// The registry's reply, of which only the events matter.
struct Event {
    std::string eventAction;
    std::string eventDate;
};
TARVELO_RECORD(Event, req(eventAction), req(eventDate))

struct Rdap {
    std::optional<std::vector<Event>> events;
};
TARVELO_RECORD(Rdap, opt(events))

namespace {

using network::Clock;

// ---- text helpers ----

bool is_ipv6(const std::string& s) {
    in6_addr a;
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A DNS name as a TLS server name: ASCII labels of letters, digits, '-' and '_', 1..63 bytes each,
// no label starting or ending with '-', 253 bytes at most, one trailing dot allowed.
bool is_dns_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > 253) return false;
    size_t label = 0;
    char prev = '.';
    for (char c : s) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
            if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
        }
        prev = c;
    }
    return prev != '-';
}

// ---- dates ----

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    return {y, m, d};
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// ---- TLS ----

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

StorePtr store_from_pem(std::string_view pem) {
    StorePtr store(X509_STORE_new());
    if (!store) return store;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return store;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the data reads as an error
    return store;
}

// Parsed once; each attempt's context takes a reference.
X509_STORE* builtin_store() {
    static X509_STORE* const store = store_from_pem(builtin_roots_pem()).release();
    return store;
}

struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The first verification error of a handshake; recording it instead of failing lets the handshake
// finish, so that a rejection can be told apart from a broken connection.
struct VerifyRecord {
    int first_error = X509_V_OK;
};

int record_verify(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* record = ssl ? static_cast<VerifyRecord*>(SSL_get_app_data(ssl)) : nullptr;
        if (record && record->first_error == X509_V_OK) record->first_error = X509_STORE_CTX_get_error(ctx);
    }
    return 1;
}

// Words that tls_error_text recognises for the verification errors that matter to a user.
std::string verify_error_words(int code) {
    switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "certificate not valid for name";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "certificate unknown issuer";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "certificate expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "certificate not valid yet";
        default:
            return X509_verify_cert_error_string(code);
    }
}

std::string handshake_error_words() {
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    if (reason) return reason;
    if (e) return fmt::format("error {:08X}", e);
    return "the connection closed during the handshake";
}

std::optional<int64_t> asn1_unix(const ASN1_TIME* t) {
    tm parts{};
    if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return std::nullopt;
    const int64_t days = days_from_civil(parts.tm_year + 1900LL, static_cast<unsigned>(parts.tm_mon + 1),
                                         static_cast<unsigned>(parts.tm_mday));
    return days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

// The host as one path segment: it comes from the user, so nothing in it may reach the query or path.
std::string path_segment(std::string_view s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

namespace {

// host_and_port without its lowering: the host as it was typed.
HostPort split_host_port(std::string_view input) {
    std::string_view s = text::trim(input);
    if (const auto scheme = s.rfind("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    if (const auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);

    // IPv6 literals: "[::1]:443", "[::1]" and a bare "::1" (which would otherwise split at its last colon).
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close != std::string_view::npos) {
            const std::string inside(s.substr(1, close - 1));
            const std::string_view rest = s.substr(close + 1);
            if (is_ipv6(inside)) {
                if (rest.empty()) return {inside, 443};
                if (rest.front() == ':') {
                    if (auto port = network::port_number(rest.substr(1))) return {inside, *port};
                }
            }
        }
    } else if (std::count(s.begin(), s.end(), ':') >= 2 && is_ipv6(std::string(s))) {
        return {std::string(s), 443};
    }

    if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
        if (auto port = network::port_number(s.substr(colon + 1)))
            return {std::string(s.substr(0, colon)), *port};
    }
    return {std::string(s), 443};
}

// The name a typed host is reached by, as every other check and request reaches it: its checked ASCII
// form, the letters of an ASCII name lowered. The conversion lowers the rest by its own mapping (ẞ to
// "ss"); lowering it first would turn ẞ into ß, which the conversion keeps, and so reach another name.
std::optional<std::string> reached_name(std::string_view typed) {
    auto name = network::checked_host(typed);
    if (name) *name = text::ascii_lower(*name);
    return name;
}

}  // namespace

HostPort host_and_port(std::string_view input) {
    HostPort out = split_host_port(input);
    out.host = text::lower(out.host);
    return out;
}

std::string tls_error_text(std::string_view raw) {
    const std::string t = text::lower(raw);
    const auto has = [&](const char* a, const char* b) {
        return t.find(a) != std::string::npos || t.find(b) != std::string::npos;
    };
    if (has("not valid for name", "notvalidforname")) return "the certificate isn't valid for this host name";
    if (has("unknown issuer", "unknownissuer")) return "the certificate isn't signed by a trusted authority";
    if (t.find("expired") != std::string::npos) return "the certificate has expired";
    if (has("not valid yet", "notvalidyet")) return "the certificate isn't valid yet";
    return fmt::format("the certificate was rejected ({})", raw);
}

namespace {

// One attempt of certificate_not_after, to the name `reached` (none when the host has none); `host` is
// the host as the texts show it.
CertOutcome attempt(const std::string& host, const std::optional<std::string>& reached, uint16_t port,
                    bool verify, const TlsOptions& options) {
    ignore_sigpipe();
    // The name connected to, sent as the server name and verified is one and the same ASCII form.
    if (!reached) return CertOutcome::failed(network::invalid_host_text);
    const std::string& name = *reached;
    const bool ip = network::is_ip_address(name);
    if (!ip && !is_dns_name(name)) return CertOutcome::failed(network::invalid_host_text);

    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return CertOutcome::failed("the TLS client can't start");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (verify) {
        if (options.roots_pem) {
            SSL_CTX_set_cert_store(ctx.get(), store_from_pem(*options.roots_pem).release());
        } else if (X509_STORE* store = builtin_store()) {
            SSL_CTX_set1_cert_store(ctx.get(), store);
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, record_verify);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }

    const auto connect_deadline = Clock::now() + options.connect_limit;
    network::Connection conn = network::connect_tcp(name, port, connect_deadline);
    switch (conn.outcome) {
        case network::Connection::Outcome::Connected:
            break;
        case network::Connection::Outcome::TimedOut:
        case network::Connection::Outcome::LookupBusy:
            return CertOutcome::failed("timed out connecting");
        case network::Connection::Outcome::Failed:
            return CertOutcome::failed(fmt::format("can't connect to {}:{}", host, port));
    }

    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl) return CertOutcome::failed("the TLS client can't start");
    VerifyRecord record;
    SSL_set_app_data(ssl.get(), &record);
    if (!ip) SSL_set_tlsext_host_name(ssl.get(), name.c_str());  // SNI carries names only
    if (verify) {
        // OpenSSL checks the name only when asked.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            // Names count only in subjectAltName, as browsers have it: a common name is no longer a name.
            X509_VERIFY_PARAM_set_hostflags(
                param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            SSL_set1_host(ssl.get(), name.c_str());
        }
    }
    if (SSL_set_fd(ssl.get(), conn.socket.get()) != 1)
        return CertOutcome::failed("the TLS client can't start");

    ERR_clear_error();
    const auto deadline = Clock::now() + options.handshake_limit;
    while (true) {
        const int r = SSL_connect(ssl.get());
        if (r == 1) break;
        const int err = SSL_get_error(ssl.get(), r);
        short events;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            if (record.first_error != X509_V_OK)
                return CertOutcome::rejected(verify_error_words(record.first_error));
            std::string words = handshake_error_words();
            ERR_clear_error();
            return CertOutcome::rejected(std::move(words));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return CertOutcome::failed("timed out during the TLS handshake");
        pollfd p{conn.socket.get(), events, 0};
        const int ready = ::poll(&p, 1, left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left));
        if (ready == 0) return CertOutcome::failed("timed out during the TLS handshake");
    }
    if (verify && record.first_error != X509_V_OK)
        return CertOutcome::rejected(verify_error_words(record.first_error));

    X509* leaf = SSL_get0_peer_certificate(ssl.get());
    if (!leaf) return CertOutcome::failed("the server sent no certificate");
    const auto not_after = asn1_unix(X509_get0_notAfter(leaf));
    if (!not_after) return CertOutcome::failed("unreadable certificate");
    // Closed without close_notify: nothing is sent after the handshake.
    return {CertOutcome::Kind::NotAfter, {}, *not_after};
}

}  // namespace

CertOutcome certificate_not_after(const std::string& host, uint16_t port, bool verify,
                                  const TlsOptions& options) {
    return attempt(host, reached_name(host), port, verify, options);
}

providers::Status check_certificate(std::string_view host_text, const TlsOptions& options) {
    // A NUL would end the name early in the C calls below; no link is made of such a text.
    if (!network::valid_host_text(text::trim(host_text)))
        return {network::invalid_host_text, Health::Failing, std::nullopt};
    const HostPort typed = split_host_port(host_text);
    // Shown lower-cased, reached by the typed host's own ASCII form.
    const std::string host = text::lower(typed.host);
    const auto name = reached_name(typed.host);
    const std::string link = is_ipv6(host) ? fmt::format("https://[{}]", host) : "https://" + host;

    const CertOutcome first = attempt(host, name, typed.port, true, options);
    switch (first.kind) {
        case CertOutcome::Kind::NotAfter:
            return expiry_status(first.not_after, 14, 3, link);
        case CertOutcome::Kind::Failed:
            return {first.text, Health::Failing, link};
        case CertOutcome::Kind::Rejected:
            break;
    }
    // Look again without verification, so an expired certificate is reported with its date.
    const CertOutcome second = attempt(host, name, typed.port, false, options);
    if (second.kind == CertOutcome::Kind::NotAfter) {
        providers::Status s = expiry_status(second.not_after, 14, 3, link);
        if (s.health == Health::Failing) return s;
    }
    return {tls_error_text(first.text), Health::Failing, link};
}

std::string utc_date(int64_t seconds) {
    const Civil c = civil_from_days(floor_div(seconds, 86400));
    if (c.year < -9999 || c.year > 9999) return {};
    return fmt::format("{}-{:02}-{:02}", c.year, c.month, c.day);
}

providers::Status expiry_status(int64_t expiry, int64_t warn, int64_t fail, std::optional<std::string> link,
                                int64_t now) {
    // Widened so that instants near the ends of the 64-bit range can't overflow the difference.
    const __int128 diff = static_cast<__int128>(expiry) - now;
    const int64_t days = static_cast<int64_t>(diff >= 0 ? diff / 86400 : -((-diff + 86399) / 86400));
    const Health health = days <= fail ? Health::Failing : days <= warn ? Health::Warning : Health::Ok;
    const std::string date = utc_date(expiry);
    std::string text;
    if (days < 0) {
        text = fmt::format("expired {} days ago ({})", -days, date);
    } else if (days == 0) {
        text = fmt::format("expires today ({})", date);
    } else if (days == 1) {
        text = fmt::format("expires tomorrow ({})", date);
    } else {
        text = fmt::format("expires in {} days ({})", days, date);
    }
    return {std::move(text), health, std::move(link)};
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm); 't', 'z' and a blank separator are accepted too.
    const auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    const auto at = [&](size_t i, std::string_view options) {
        return i < s.size() && options.find(s[i]) != std::string_view::npos;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!at(4, "-") || !at(7, "-") || !at(10, "Tt ") || !at(13, ":") || !at(16, ":")) return std::nullopt;
    if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const int max_day = *month == 2 && !leap ? 28 : month_days[*month - 1];
    if (*day < 1 || *day > max_day) return std::nullopt;

    size_t i = 19;
    if (at(i, ".")) {
        ++i;
        const size_t first = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == first) return std::nullopt;
    }
    int64_t offset = 0;
    if (at(i, "Zz")) {
        ++i;
    } else if (at(i, "+-")) {
        const bool minus = s[i] == '-';
        const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (minus ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // A leap second counts as the last second of its minute.
    const int sec = *second == 60 ? 59 : *second;
    return days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
}

providers::Status check_domain(const providers::HttpClient& client, std::string_view domain) {
    // The registry is asked for the name the host is reached by. A host without one is asked of no
    // registry; like every failed look-up it leaves the health unknown. As for a certificate, a control
    // character anywhere in the text refuses it, in a path or before "://" too: the row shows the whole
    // text, which must not read as another domain above a healthy expiry.
    if (!network::valid_host_text(text::trim(domain)))
        return {network::invalid_host_text, Health::Unknown, std::nullopt};
    const auto name = reached_name(split_host_port(domain).host);
    if (!name) return {network::invalid_host_text, Health::Unknown, std::nullopt};
    const std::string url = client.address(RDAP) + "/domain/" + path_segment(*name);
    // No credentials: redirects to the registry's own server are followed as usual.
    const providers::Response r = providers::send(client, providers::Request::get(url));
    if (!r.answered()) return {"the registry lookup is unreachable", Health::Unknown, std::nullopt};
    if (r.status == 404)
        return {"no registration found: use the registered domain, like example.com", Health::Unknown,
                std::nullopt};
    if (r.status < 200 || r.status > 299)
        return {fmt::format("registry lookup answered {}", r.status), Health::Unknown, std::nullopt};

    const providers::Status none{"the registry doesn't publish an expiry date", Health::Unknown,
                                 std::nullopt};
    if (r.failure != providers::Failure::None) return none;
    const auto reply = decode::parse<Rdap>(r.body);
    if (!reply || !reply->events) return none;
    // The first expiration event decides, even when its date is unusable.
    for (const Event& e : *reply->events) {
        if (e.eventAction != "expiration") continue;
        const auto when = parse_rfc3339(e.eventDate);
        if (!when) return none;
        return expiry_status(*when, 30, 7, std::nullopt);
    }
    return none;
}

namespace {

using namespace providers;

constexpr FieldSpec TLS_FIELDS[] = {
    {"host", "Host", "Warns 14 days ahead and fails in the last 3.", "example.com", "", false},
};
constexpr FieldSpec DOMAIN_FIELDS[] = {
    {"domain", "Domain",
     "The registered domain, like example.com. Warns 30 days ahead and fails in the last 7.", "example.com",
     "", false},
};

std::string tls_subtitle(const Extras& p) {
    return "Certificate of " + text_of(p, "host");
}
std::string domain_subtitle(const Extras& p) {
    return "Registration of " + text_of(p, "domain");
}

Result<Status> certificate(const HttpClient&, const config::Service& item, const config::Account*) {
    return check_certificate(*param_str(item.extras, "host"));
}
Result<Status> domain(const HttpClient& client, const config::Service& item, const config::Account*) {
    return check_domain(client, *param_str(item.extras, "domain"));
}

constexpr Param TLS_PARAMS[] = {required_item("host")};
constexpr Param DOMAIN_PARAMS[] = {required_item("domain")};
constexpr Address DOMAIN_ADDRESSES[] = {RDAP};

}  // namespace

extern constexpr providers::CheckDescriptor CERTIFICATE_CHECK{
    .info = {"tls", "Certificate expiry", "Warns before a TLS certificate runs out", "Website certificate",
             TLS_FIELDS, tls_subtitle},
    .params = TLS_PARAMS,
    .check = certificate,
    .reuse_secs = 3'600,
};

extern constexpr providers::CheckDescriptor DOMAIN_CHECK{
    .info = {"domain", "Domain expiry", "Warns before a domain registration runs out", "Domain",
             DOMAIN_FIELDS, domain_subtitle},
    .params = DOMAIN_PARAMS,
    .check = domain,
    .reuse_secs = 21'600,
    .addresses = DOMAIN_ADDRESSES,
};

}  // namespace tarvelo::expiry

/*
 * Tests for the expiry checks. The pure helpers are checked against fixed inputs: host and port
 * splitting, TLS error wording, day counts and thresholds, UTC dates and RFC 3339 parsing. Live
 * certificate checks connect to local TLS servers that present certificates generated once per
 * suite and signed by a test CA. Domain checks point the RDAP client at a local HTTP server that
 * plays the registry and the bootstrap redirect. Every result is a providers::Status, and the
 * tests compare its text, health and link.
 */
#include "providers/expiry.hpp"

#include <openssl/ssl.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/client.hpp"
#include "support/cert_fixtures.hpp"
#include "support/http_server.hpp"

using namespace tarvelo;
namespace tt = tarvelo::testing;
using namespace std::chrono_literals;
using expiry::HostPort;
using namespace tarvelo::testing;

namespace {

// Seconds in a day and an hour, used to place times relative to a fixed or current now.
constexpr int64_t day = 86400;
constexpr int64_t hour = 3600;

// Formats a time as its UTC calendar date, the form that appears in parentheses in the expected
// texts.
std::string date_of(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &parts);
    return buf;
}

// Trusts the test CA instead of the built-in roots, so the generated certificates validate. The
// two-second limits keep a stuck server from hanging a test.
expiry::TlsOptions test_options() {
    expiry::TlsOptions o;
    o.roots_pem = tt::test_ca_pem();
    o.connect_limit = 2s;
    o.handshake_limit = 2s;
    return o;
}

}  // namespace

TEST(HostAndPort, SplitsHostsPortsAndUrls) {
    // Hosts are trimmed and lower-cased, including non-ASCII letters, and a scheme, path or query
    // is dropped. The port defaults to 443, and "+80" is accepted. A port that is out of range,
    // non-numeric or empty stays in the host, which the failure test later rejects as an invalid
    // name. Brackets around an IPv6 address are removed, while an unbracketed address is taken
    // whole, so its last group is never read as a port.
    const struct {
        const char* in;
        HostPort out;
    } cases[] = {
        {"example.com", {"example.com", 443}},
        {"  Example.COM:8443  ", {"example.com", 8443}},
        {"HTTPS://Shop.Example.com:444/path/to?x=1", {"shop.example.com", 444}},
        {"example.com:+80", {"example.com", 80}},
        {"example.com:70000", {"example.com:70000", 443}},
        {"example.com:http", {"example.com:http", 443}},
        {"example.com:", {"example.com:", 443}},
        {"ÉCOLE.example", {"école.example", 443}},
        {"[::1]:8443", {"::1", 8443}},
        {"[::1]", {"::1", 443}},
        {"https://[2001:DB8::1]/x", {"2001:db8::1", 443}},
        {"::1", {"::1", 443}},
        {"fe80::1:443", {"fe80::1:443", 443}},  // a whole IPv6 address, not a port
        {"127.0.0.1:8443", {"127.0.0.1", 8443}},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry::host_and_port(c.in), c.out) << c.in;
}

TEST(TlsErrorText, NamesTheCommonRejections) {
    // Matching ignores case and spacing, so "UNKNOWN ISSUER" and "UnknownIssuer" give the same
    // text. Anything unmatched is wrapped in "the certificate was rejected (...)" with the raw
    // text kept.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"certificate not valid for name", "the certificate isn't valid for this host name"},
        {"invalid peer certificate: NotValidForName", "the certificate isn't valid for this host name"},
        {"certificate UNKNOWN ISSUER", "the certificate isn't signed by a trusted authority"},
        {"UnknownIssuer", "the certificate isn't signed by a trusted authority"},
        {"certificate expired", "the certificate has expired"},
        {"NotValidYet", "the certificate isn't valid yet"},
        {"Tlsv1 Alert Protocol Version", "the certificate was rejected (Tlsv1 Alert Protocol Version)"},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry::tls_error_text(c.in), c.out) << c.in;
}

TEST(ExpiryStatus, DaysTextsAndThresholds) {
    const int64_t now = 1'772'668'800;  // 2026-03-05 00:00:00 UTC
    // Days are (expiry − now) divided by a day and rounded down, so past times round away from
    // zero. For example, −36 hours is −1.5, which becomes "expired 2 days ago", and 15 days minus
    // one second gives 14. Health is Ok above warn, Warning when the count is at most warn but
    // above fail, and Failing at fail or below. With 14/3, the counts 15, 14, 4 and 3 give Ok,
    // Warning, Warning and Failing. The date is the expiry's own UTC date.
    const struct {
        int64_t expiry;
        int64_t warn, fail;
        const char* text;
        Health health;
    } cases[] = {
        {now + day / 2, 14, 3, "expires today (2026-03-05)", Health::Failing},
        {now + day + day / 2, 14, 3, "expires tomorrow (2026-03-06)", Health::Failing},
        {now + 2 * day, 14, 3, "expires in 2 days (2026-03-07)", Health::Failing},
        {now - 1, 14, 3, "expired 1 days ago (2026-03-04)", Health::Failing},
        {now - 36 * hour, 14, 3, "expired 2 days ago (2026-03-03)", Health::Failing},
        {now + 15 * day, 14, 3, "expires in 15 days (2026-03-20)", Health::Ok},
        {now + 15 * day - 1, 14, 3, "expires in 14 days (2026-03-19)", Health::Warning},
        {now + 4 * day, 14, 3, "expires in 4 days (2026-03-09)", Health::Warning},
        {now + 3 * day + 5, 14, 3, "expires in 3 days (2026-03-08)", Health::Failing},
        {now + 31 * day, 30, 7, "expires in 31 days (2026-04-05)", Health::Ok},
        {now + 30 * day, 30, 7, "expires in 30 days (2026-04-04)", Health::Warning},
        {now + 8 * day, 30, 7, "expires in 8 days (2026-03-13)", Health::Warning},
        {now + 7 * day, 30, 7, "expires in 7 days (2026-03-12)", Health::Failing},
    };
    for (const auto& c : cases) {
        const auto s = expiry::expiry_status(c.expiry, c.warn, c.fail, "https://x", now);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.health, c.health) << c.text;
        EXPECT_EQ(s.link, "https://x");
    }
    // With no link given, the status carries none.
    EXPECT_EQ(expiry::expiry_status(now, 30, 7, std::nullopt, now).link, std::nullopt);
}

TEST(ExpiryStatus, DatesAtTheEdgesOfTheCalendar) {
    // Years past 9999 give an empty date, and year 1 prints unpadded as "1-01-01".
    EXPECT_EQ(expiry::utc_date(0), "1970-01-01");
    EXPECT_EQ(expiry::utc_date(-1), "1969-12-31");
    EXPECT_EQ(expiry::utc_date(253402300799), "9999-12-31");
    EXPECT_EQ(expiry::utc_date(253402300800), "");  // year 10000
    EXPECT_EQ(expiry::utc_date(-62135596800), "1-01-01");
    // INT64_MAX / 86400 rounds down to 106751991167300 days, and the date is empty because the
    // year is past 9999.
    EXPECT_EQ(expiry::expiry_status(INT64_MAX, 30, 7, std::nullopt, 0).text,
              "expires in 106751991167300 days ()");
    // INT64_MIN − INT64_MAX can't be held in int64. The test only expects such an expiry to read
    // as Failing.
    EXPECT_EQ(expiry::expiry_status(INT64_MIN, 30, 7, std::nullopt, INT64_MAX).health, Health::Failing);
}

TEST(Rfc3339, ParsesOffsetsAndDropsFractions) {
    // A date, a time and an offset are all required. Fractions are dropped, not rounded (.999
    // keeps the same second), and the offset is subtracted, so 02:00+02:00 is 00:00Z. Lower-case
    // "t" and "z" are accepted. Feb 29 is valid only in leap years, hour 24 is rejected, the
    // offset needs a colon, a dot needs digits, and trailing text fails.
    const struct {
        const char* in;
        std::optional<int64_t> out;
    } cases[] = {
        {"2026-03-05T00:00:00Z", 1'772'668'800},
        {"2026-03-05T00:00:00.999Z", 1'772'668'800},
        {"2026-03-05T02:00:00+02:00", 1'772'668'800},
        {"2026-03-04T19:30:00-04:30", 1'772'668'800},
        {"2026-03-05t00:00:00z", 1'772'668'800},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T12:00:00Z", 1'709'208'000},
        {"2025-02-29T12:00:00Z", std::nullopt},
        {"2026-03-05", std::nullopt},
        {"2026-03-05T00:00:00", std::nullopt},
        {"2026-03-05T24:00:00Z", std::nullopt},
        {"2026-13-05T00:00:00Z", std::nullopt},
        {"2026-03-05T00:00:00+0200", std::nullopt},
        {"2026-03-05T00:00:00.Z", std::nullopt},
        {"2026-03-05T00:00:00Z trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry::parse_rfc3339(c.in), c.out) << c.in;
}

TEST(BuiltinRoots, HoldThePublicRoots) {
    const std::string_view pem = expiry::builtin_roots_pem();
    size_t count = 0;
    // The search resumes one past each match, so every marker is counted once.
    for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_GT(count, 100u);
}

// Certificates are generated once per suite and kept behind static pointers so every test shares
// them, then deleted in TearDownTestSuite. The extra half day on the "days" certificates keeps the
// rounded-down count at its name while the tests run, and days2 ends a minute short of two days.
// The true flag makes a certificate self-signed. cn_only passes false last and is expected to fail
// the host name check.
class CertificateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::vector<std::string> local = {"localhost"};
        // name, names, valid from (seconds from now), until, self-signed
        days90 = new DatedCert(tt::make_dated_cert("days90", local, -day, 90 * day + 12 * hour));
        days15 = new DatedCert(tt::make_dated_cert("days15", local, -day, 15 * day + 12 * hour));
        days14 = new DatedCert(tt::make_dated_cert("days14", local, -day, 14 * day + 12 * hour));
        days2 = new DatedCert(tt::make_dated_cert("days2", local, -day, 2 * day - 60));
        expired = new DatedCert(tt::make_dated_cert("expired", local, -30 * day, -(day + 12 * hour)));
        future = new DatedCert(tt::make_dated_cert("future", local, 2 * day, 90 * day));
        wrong = new DatedCert(tt::make_dated_cert("wrong", {"other.example"}, -day, 90 * day));
        self_year = new DatedCert(tt::make_dated_cert("selfyear", local, -day, 365 * day, true));
        self_days2 = new DatedCert(tt::make_dated_cert("self2", local, -day, 2 * day + 12 * hour, true));
        ip = new DatedCert(tt::make_dated_cert("ip", {"127.0.0.1", "::1"}, -day, 90 * day + 12 * hour));
        cn_only = new DatedCert(tt::make_dated_cert("cnonly", local, -day, 90 * day, false, false));
    }
    static void TearDownTestSuite() {
        for (DatedCert* c :
             {days90, days15, days14, days2, expired, future, wrong, self_year, self_days2, ip, cn_only})
            delete c;
    }
    static inline DatedCert *days90, *days15, *days14, *days2, *expired, *future, *wrong, *self_year,
        *self_days2, *ip, *cn_only;
};

TEST_F(CertificateCheck, EveryFixtureGetsItsTextAndHealth) {
    const struct {
        const DatedCert* cert;
        const char* host;  // with the server's port appended
        std::string text;
        Health health;
    } cases[] = {
        {days90, "localhost", "expires in 90 days (" + date_of(days90->not_after) + ")", Health::Ok},
        {days15, "localhost", "expires in 15 days (" + date_of(days15->not_after) + ")", Health::Ok},
        {days14, "localhost", "expires in 14 days (" + date_of(days14->not_after) + ")", Health::Warning},
        // Days are rounded down: a minute short of two days is one day.
        {days2, "localhost", "expires tomorrow (" + date_of(days2->not_after) + ")", Health::Failing},
        {expired, "localhost", "expired 2 days ago (" + date_of(expired->not_after) + ")", Health::Failing},
        {future, "localhost", "the certificate isn't valid yet", Health::Failing},
        {wrong, "localhost", "the certificate isn't valid for this host name", Health::Failing},
        {days90, "127.0.0.1", "the certificate isn't valid for this host name", Health::Failing},
        {self_year, "localhost", "the certificate isn't signed by a trusted authority", Health::Failing},
        {self_days2, "localhost", "expires in 2 days (" + date_of(self_days2->not_after) + ")",
         Health::Failing},
        {ip, "127.0.0.1", "expires in 90 days (" + date_of(ip->not_after) + ")", Health::Ok},
        // Only subjectAltName names a host, as browsers have it.
        {cn_only, "localhost", "the certificate isn't valid for this host name", Health::Failing},
    };
    for (const auto& c : cases) {
        // A fresh server per case, so each connection sees only that case's certificate.
        tt::TlsServer server(c.cert->pair);
        const std::string host = std::string(c.host) + ":" + std::to_string(server.port());
        const auto s = expiry::check_certificate(host, test_options());
        EXPECT_EQ(s.text, c.text) << c.cert->pair.cert << " at " << c.host;
        EXPECT_EQ(s.health, c.health) << c.cert->pair.cert << " at " << c.host;
        EXPECT_EQ(s.link, std::string("https://") + c.host);
    }
}

TEST_F(CertificateCheck, Ipv6LiteralWithBrackets) {
    // The address is given as a URL with brackets, a port and a path. The link keeps the brackets
    // but drops the port and path.
    tt::TlsServer server(ip->pair, {.host = "::1"});
    const auto s =
        expiry::check_certificate("https://[::1]:" + std::to_string(server.port()) + "/", test_options());
    EXPECT_EQ(s.text, "expires in 90 days (" + date_of(ip->not_after) + ")");
    EXPECT_EQ(s.health, Health::Ok);
    EXPECT_EQ(s.link, "https://[::1]");
}

TEST_F(CertificateCheck, BuiltInRootsDontTrustTheTestCa) {
    tt::TlsServer server(days90->pair);
    // Without roots_pem the built-in roots are used, and they don't contain the test CA.
    expiry::TlsOptions o;
    o.connect_limit = o.handshake_limit = 2s;
    const auto s = expiry::check_certificate("localhost:" + std::to_string(server.port()), o);
    EXPECT_EQ(s.text, "the certificate isn't signed by a trusted authority");
    EXPECT_EQ(s.health, Health::Failing);
}

TEST_F(CertificateCheck, AnOldProtocolOnlyServerIsRejectedInItsOwnWords) {
    // The server stops at TLS 1.1. Only the prefix is checked, because the rest is the TLS
    // library's own wording.
    tt::TlsServer server(days90->pair, {.max_version = TLS1_1_VERSION});
    const auto s = expiry::check_certificate("localhost:" + std::to_string(server.port()), test_options());
    EXPECT_EQ(s.text.rfind("the certificate was rejected (", 0), 0u) << s.text;
    EXPECT_EQ(s.health, Health::Failing);
}

TEST(CertificateFailures, ConnectionAndHandshakeProblems) {
    auto options = test_options();
    // Short limits keep the timeout cases fast.
    options.connect_limit = options.handshake_limit = 150ms;

    const uint16_t closed = tt::closed_port();
    auto s = expiry::check_certificate("127.0.0.1:" + std::to_string(closed), options);
    EXPECT_EQ(s.text, "can't connect to 127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(s.health, Health::Failing);
    EXPECT_EQ(s.link, "https://127.0.0.1");

    // A listener that never answers lets the TCP connect succeed, so the time runs out in the
    // handshake.
    const tt::Listener silent = tt::listen_on("127.0.0.1");
    s = expiry::check_certificate("127.0.0.1:" + std::to_string(silent.port), options);
    EXPECT_EQ(s.text, "timed out during the TLS handshake");
    EXPECT_EQ(s.health, Health::Failing);

    const tt::Listener dropping = tt::dropping_listener();
    s = expiry::check_certificate("127.0.0.1:" + std::to_string(dropping.port), options);
    EXPECT_EQ(s.text, "timed out connecting");

    // These names are rejected before any connection is tried, including the out-of-range port
    // that host_and_port left in the host.
    for (const char* bad : {"bad host!", "example.com:70000", "under score.example", "-x.example"}) {
        s = expiry::check_certificate(bad, options);
        EXPECT_EQ(s.text, "that isn't a valid host name") << bad;
        EXPECT_EQ(s.health, Health::Failing);
    }
}

namespace {

// Points the "rdap" endpoint at the local server and throws if the client can't be built, so setup
// errors surface at once.
providers::HttpClient rdap_client(const std::string& base, std::chrono::milliseconds timeout = 5s) {
    providers::ClientOptions o;
    o.timeout = timeout;
    o.endpoints.set("rdap", base);
    auto c = providers::http_client(o);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

// Formats a time as an RFC 3339 UTC string ending in "Z", as the registry replies use.
std::string rfc3339(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

// Builds an RDAP domain reply whose events keep the given order, with commas only between entries.
std::string events(std::initializer_list<std::pair<const char*, std::string>> list) {
    std::string out = R"({"objectClassName":"domain","ldhName":"example.com","events":[)";
    bool first = true;
    for (const auto& [action, date] : list) {
        out += (first ? "" : ",") + std::string(R"({"eventAction":")") + action + R"(","eventDate":")" +
               date + R"(","eventActor":"registrar"})";
        first = false;
    }
    return out + R"(],"status":["active"]})";
}

}  // namespace

TEST(DomainCheck, RegistryRepliesAndTheirTexts) {
    const int64_t now = static_cast<int64_t>(clock::unix_secs());
    const int64_t in40 = now + 40 * day + 12 * hour, in20 = now + 20 * day + 12 * hour;
    const struct {
        Reply reply;
        std::string text;
        Health health;
    } cases[] = {
        {Reply::json(events({{"registration", rfc3339(now - 900 * day)},
                             {"expiration", rfc3339(in40)},
                             {"expiration", rfc3339(in20)},
                             {"last changed", rfc3339(now - day)}})),
         "expires in 40 days (" + date_of(in40) + ")", Health::Ok},
        {Reply::json(events({{"expiration", rfc3339(in20)}})), "expires in 20 days (" + date_of(in20) + ")",
         Health::Warning},
        {Reply::json(events({{"expiration", rfc3339(now + 5 * day + 12 * hour)}})),
         "expires in 5 days (" + date_of(now + 5 * day + 12 * hour) + ")", Health::Failing},
        // An offset: 01:00 at +02:00 is 23:00 UTC the day before.
        {Reply::json(events({{"expiration", "2099-01-01T01:00:00.5+02:00"}})), "", Health::Ok},
        {Reply::json(events({{"registration", rfc3339(now)}, {"last changed", rfc3339(now)}})),
         "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::json(events({{"expiration", "next year"}, {"expiration", rfc3339(in40)}})),
         "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::json(events({{"Expiration", rfc3339(in40)}})), "the registry doesn't publish an expiry date",
         Health::Unknown},
        {Reply::json(R"({"events":null})"), "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::json(R"({"ldhName":"example.com"})"), "the registry doesn't publish an expiry date",
         Health::Unknown},
        {Reply::json(R"({"events":[{"eventAction":"expiration"}]})"),
         "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::json("<html>"), "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::with_status(204), "the registry doesn't publish an expiry date", Health::Unknown},
        {Reply::json(R"({"errorCode":404})", 404),
         "no registration found: use the registered domain, like example.com", Health::Unknown},
        {Reply::with_status(500), "registry lookup answered 500", Health::Unknown},
        {Reply::with_status(429), "registry lookup answered 429", Health::Unknown},
    };
    for (const auto& c : cases) {
        // A fresh server per case, so no reply leaks into the next one.
        HttpServer server;
        server.on("GET", "/rdap/domain/example.com", c.reply);
        const auto s = expiry::check_domain(rdap_client(server.url("/rdap")), "example.com");
        if (c.text.empty()) {
            EXPECT_THAT(s.text, ::testing::EndsWith("(2098-12-31)"));
        } else {
            EXPECT_EQ(s.text, c.text) << c.reply.body;
        }
        EXPECT_EQ(s.health, c.health) << c.reply.body;
        EXPECT_EQ(s.link, std::nullopt);
    }
}

TEST(DomainCheck, AsksForTheLowerCasedHostOnly) {
    HttpServer server;
    // A 404 fallback answers every request, so only the requested path matters.
    server.fallback(Reply::with_status(404));
    const auto c = rdap_client(server.url("/rdap"));
    const struct {
        const char* domain;
        const char* path;
    } cases[] = {
        {"HTTPS://WWW.Example.COM:8443/some/path?q", "/rdap/domain/www.example.com"},
        {"  Sub.Example.org  ", "/rdap/domain/sub.example.org"},
        {"example.com?x=1#frag", "/rdap/domain/example.com%3Fx%3D1%23frag"},
        {"..%2f", "/rdap/domain/..%252f"},
    };
    for (const auto& k : cases) {
        (void)expiry::check_domain(c, k.domain);
        const auto r = server.last();
        EXPECT_EQ(r.target, k.path) << k.domain;
        // Domain lookups never send credentials.
        EXPECT_FALSE(r.has_header("authorization"));
    }
}

TEST(DomainCheck, FollowsTheRedirectToTheRegistry) {
    const int64_t in90 = static_cast<int64_t>(clock::unix_secs()) + 90 * day + 12 * hour;
    HttpServer registry;
    registry.on("GET", "/rdap/domain/example.net", Reply::json(events({{"expiration", rfc3339(in90)}})));
    HttpServer bootstrap;
    // The bootstrap server answers /domain/<name> with a 302 to the registry, which the client
    // follows.
    bootstrap.on("GET", "/domain/example.net",
                 Reply::redirect(302, registry.url("/rdap/domain/example.net")));
    const auto s = expiry::check_domain(rdap_client(bootstrap.origin()), "example.net");
    EXPECT_EQ(s.text, "expires in 90 days (" + date_of(in90) + ")");
    EXPECT_EQ(s.health, Health::Ok);
}

TEST(DomainCheck, AnUnreachableRegistryIsUnknown) {
    HttpServer slow;
    // A reply delayed past the 200 ms timeout and a closed port are both expected as the same
    // Unknown "unreachable" status.
    slow.on("GET", "/domain/example.com", Reply::with_status(200).after(10min));
    const providers::Status unreachable{"the registry lookup is unreachable", Health::Unknown, std::nullopt};
    EXPECT_EQ(expiry::check_domain(rdap_client(slow.origin(), 200ms), "example.com"), unreachable);
    const std::string closed = "http://127.0.0.1:" + std::to_string(tt::closed_port());
    EXPECT_EQ(expiry::check_domain(rdap_client(closed), "example.com"), unreachable);
}

#include "providers/network.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/client.hpp"
#include "providers/expiry.hpp"
#include "providers/website.hpp"
#include "support/cert_fixtures.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process_locale.hpp"

using namespace tarvelo;
using namespace std::chrono_literals;
namespace tt = tarvelo::testing;

namespace {

const char* const dns_hosts =
    "10.0.0.9 pair.tarvelo.test\n"
    "10.0.0.10 pair.tarvelo.test\n"
    "10.0.0.10 five.tarvelo.test\n"
    "10.0.0.9 five.tarvelo.test\n"
    "10.0.0.2 five.tarvelo.test\n"
    "10.0.0.100 five.tarvelo.test\n"
    "2001:db8::1 five.tarvelo.test\n"
    "2001:DB8:0:0:1:0:0:1 v6.tarvelo.test\n"
    "127.0.0.1 local.tarvelo.test\n";

void expect_status(const providers::Status& s, const std::string& text, Health health) {
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.health, health) << s.text;
    EXPECT_EQ(s.link, std::nullopt) << s.text;
}

void expect_open(const providers::Status& s) {
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex("open · [0-9]+ ms"))(s.text)) << s.text;
    EXPECT_EQ(s.health, Health::Ok);
    EXPECT_EQ(s.link, std::nullopt);
}

}  // namespace

TEST(PortParser, AcceptsDecimalPortsOnly) {
    const struct {
        const char* in;
        std::optional<uint16_t> out;
    } cases[] = {
        {"443", 443},
        {" 443\t", 443},
        {"+443", 443},
        {"0", 0},
        {"65535", 65535},
        {"00080", 80},
        {"-1", std::nullopt},
        {"65536", std::nullopt},
        {"80a", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++80", std::nullopt},
        {"8 0", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\u0663", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(network::parse_port(c.in), c.out) << c.in;
}

TEST(DescribeAddresses, SortsAsTextsDropsRepeatsAndCounts) {
    const struct {
        std::vector<std::string> in;
        const char* out;
    } cases[] = {
        {{"10.0.0.9"}, "10.0.0.9"},
        {{"10.0.0.9", "10.0.0.10", "10.0.0.9"}, "10.0.0.10, 10.0.0.9"},
        {{"::1", "127.0.0.1", "::1"}, "127.0.0.1, ::1"},
        {{"e", "d", "c", "b", "a"}, "a, b and 3 more"},
        {{"b", "a", "c", "a"}, "a, b and 1 more"},
    };
    for (const auto& c : cases) EXPECT_EQ(network::describe_addresses(c.in), c.out) << c.out;
}

TEST(TcpCheck, AcceptingClosedAndDroppingPorts) {
    const tt::Listener open4 = tt::listen_on("127.0.0.1");
    expect_open(network::check_tcp("127.0.0.1", std::to_string(open4.port)));
    expect_open(network::check_tcp(" 127.0.0.1 ", " +" + std::to_string(open4.port) + " "));
    const tt::Listener open6 = tt::listen_on("::1");
    expect_open(network::check_tcp("::1", std::to_string(open6.port)));

    const std::string closed = std::to_string(tt::closed_port());
    expect_status(network::check_tcp("  127.0.0.1\t", closed), "127.0.0.1:" + closed + " refuses connections",
                  Health::Failing);
    expect_status(network::check_tcp("127.0.0.1", "0"), "127.0.0.1:0 refuses connections", Health::Failing);

    const tt::Listener dropping = tt::dropping_listener();
    const std::string port = std::to_string(dropping.port);
    expect_status(network::check_tcp("127.0.0.1", port, 150ms), "127.0.0.1:" + port + " timed out",
                  Health::Failing);
}

TEST(TcpCheck, ABadPortIsAConfigurationProblem) {
    for (const char* port : {"-1", "65536", "80a", "+"})
        expect_status(network::check_tcp("127.0.0.1", port), "the port must be a number", Health::Unknown);
}

// C calls would read a host only up to a NUL, a line feed or a Unicode line break would split the status
// text in two, and a bidirectional control would show it reordered: such hosts, and names that have no
// ASCII form to be looked up by, are refused before anything is looked up or asked of the registry.
TEST(HostChecks, ControlCharactersAndNamesWithoutAsciiFormAreRefused) {
    using namespace std::string_literals;
    const tt::Listener open = tt::listen_on("127.0.0.1");
    const std::string port = std::to_string(open.port);
    tt::HttpServer registry;
    registry.fallback(tt::Reply::with_status(404));
    providers::ClientOptions options;
    options.endpoints.set("rdap", registry.origin());
    const providers::HttpClient rdap = providers::http_client(options).value();
    const std::string hosts[] = {
        "127.0.0.1\0.evil.example"s,
        "127.0.0.1\n"s + "open",
        "local\thost",
        "127.0.0.1\x7f",
        "\x01",
        "\x1f",
        "127.0.0.1\u0080",
        "127.0.0.1\u0085open",
        "local\u0090host",
        "local\u009f",
        "local\u2028host",
        "local\u2029host",
        "local\u202ahost",
        "evil\u202eelpmaxe",
        "local\u2066host",
        "local\u2069",
        "local\u061chost",
        "local\u200ehost",
        "local\u200f"
        "host",
        "local\x80"
        "host",
        "127.0.0.1\x9f",
        "h\xc3\x9f\x85"
        "ost",  // a whole sequence, then a stray byte
    };
    // Names without an ASCII form: Latin-1 bytes, a leading hyphen, a character IDNA disallows.
    const std::string unconvertible[] = {
        "b\xfc"
        "cher.test",
        "-b\u00fccher.test",
        "a\u2488b.test",
    };
    for (const std::string& host : hosts) {
        const std::string shown = ::testing::PrintToString(host);
        expect_status(network::check_tcp(host, port), "that isn't a valid host name", Health::Failing);
        expect_status(network::check_dns(host), "that isn't a valid host name", Health::Failing);
        expect_status(expiry::check_certificate(host + ":" + port), "that isn't a valid host name",
                      Health::Failing);
        expect_status(expiry::check_domain(rdap, host), "that isn't a valid host name", Health::Unknown);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "host " << shown;
    }
    // The certificate and domain checks take a whole URL; a control character in its path or before its
    // "://" refuses it as one in the host does, since the row shows the text as it was typed.
    const std::pair<std::string, std::string> around_host[] = {
        {"", "/\x1b]0;title\a"},         // a terminal's title
        {"https://", "/\a"},             // a bell
        {"", "/\nwww.example.com"},      // a second line
        {"", "/\u202emoc.elgoog"},       // drawn right to left, ending in "/google.com"
        {"https://", "/\u2066x\u2069"},  // an isolate
        {"", "/\u200fx"},                // a right-to-left mark
        {"\x1bhttps://", ""},
        {"ht\u202etps://", "/"},
        {"https\r\n://", ""},
    };
    for (const auto& [before, after] : around_host) {
        const std::string typed = before + "127.0.0.1:" + port + after;
        expect_status(expiry::check_certificate(typed), "that isn't a valid host name", Health::Failing);
        expect_status(expiry::check_domain(rdap, typed), "that isn't a valid host name", Health::Unknown);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "typed " << ::testing::PrintToString(typed);
    }
    for (const std::string& host : unconvertible) {
        expect_status(network::check_tcp(host, port), "that isn't a valid host name", Health::Failing);
        expect_status(network::check_dns(host), "that isn't a valid host name", Health::Failing);
        // A text without controls still makes its link, as for any name that isn't one.
        const auto certificate = expiry::check_certificate(host + ":" + port);
        EXPECT_EQ(certificate.text, "that isn't a valid host name") << host;
        EXPECT_EQ(certificate.link, "https://" + host) << host;
        expect_status(expiry::check_domain(rdap, host), "that isn't a valid host name", Health::Unknown);
    }
    EXPECT_EQ(registry.request_count(), 0u);
    // White space around a host is still only trimmed.
    expect_open(network::check_tcp("127.0.0.1\n", port));
    // Sequences whose later bytes fall in 0x80 to 0x9F are letters like any other.
    for (const char* name : {"m\u0101ori.test", "\u00df\u00fc.test", "\u0441\u0430\u0439\u0442.test"})
        EXPECT_TRUE(network::valid_host_text(name)) << name;
}

// The form a name is looked up, sent and verified by, the same under any locale: non-transitional
// processing first, transitional where that refuses the name, as libcurl does.
TEST(HostChecks, AsciiFormOfANameWhateverTheLocale) {
    using namespace std::string_literals;
    const struct {
        std::string host;
        std::optional<std::string> ascii;
    } cases[] = {
        {"gitlab.b\u00fccher.test", "gitlab.xn--bcher-kva.test"},
        {"B\u00dcCHER.Test.", "xn--bcher-kva.test."},
        {"fa\u00df.de", "xn--fa-hia.de"},
        {"\U0001F600.test", "xn--e28h.test"},
        {"Example.COM", "Example.COM"},
        {"::1", "::1"},
        {"b\xfc"
         "cher.test",
         std::nullopt},
        {"b\u00fc\0cher.test"s, std::nullopt},
        {"-b\u00fccher.test", std::nullopt},
    };
    for (const char* lang : {"C", "tr_TR.ISO-8859-9", "tr_TR.UTF-8"}) {
        const tt::ProcessLocale locale(lang);
        for (const auto& c : cases) EXPECT_EQ(network::ascii_host(c.host), c.ascii) << lang << " " << c.host;
    }
}

TEST(DnsCheck, AnAddressResolvesToItself) {
    expect_status(network::check_dns(" 10.1.2.3 "), "10.1.2.3", Health::Ok);
    expect_status(network::check_dns("2001:DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1", Health::Ok);
}

TEST(DnsCheck, InANamespaceOfItsOwn) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    EXPECT_EQ(tt::run_in_dns_namespace("DnsInside.*", {dns_hosts}), 0);
}

TEST(DnsCheck, AbandonedLookupsAreBounded) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    EXPECT_EQ(tt::run_in_dns_namespace("DnsBound.*", {dns_hosts}), 0);
}

// The tests below run only inside the namespace that the two above make.

TEST(DnsInside, AddressesSortedAndSummarised) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.InANamespaceOfItsOwn";
    expect_status(network::check_dns("pair.tarvelo.test"), "10.0.0.10, 10.0.0.9", Health::Ok);
    expect_status(network::check_dns("  pair.tarvelo.test\n"), "10.0.0.10, 10.0.0.9", Health::Ok);
    expect_status(network::check_dns("five.tarvelo.test"), "10.0.0.10, 10.0.0.100 and 3 more", Health::Ok);
    expect_status(network::check_dns("v6.tarvelo.test"), "2001:db8::1:0:0:1", Health::Ok);
    expect_status(network::check_dns(" missing.tarvelo.test "), "missing.tarvelo.test doesn't resolve",
                  Health::Failing);
}

TEST(DnsInside, TcpCheckResolvesNames) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.InANamespaceOfItsOwn";
    const tt::Listener listener = tt::listen_on("127.0.0.1");
    expect_open(network::check_tcp("local.tarvelo.test", std::to_string(listener.port)));
    expect_status(network::check_tcp("missing.tarvelo.test", "80"),
                  "missing.tarvelo.test:80 refuses connections", Health::Failing);
}

TEST(DnsInside, ASilentResolverTimesOut) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.InANamespaceOfItsOwn";
    tt::SilentDnsServer silent;
    expect_status(network::check_dns("a.slow.tarvelo.test", 150ms), "the lookup timed out", Health::Failing);
    expect_status(network::check_tcp("b.slow.tarvelo.test", "80", 150ms), "b.slow.tarvelo.test:80 timed out",
                  Health::Failing);
}

namespace {

// What a check by name reaches once its name resolves: a web server answering every request, a TCP
// listener, and a client that waits long enough for both. The environment's proxies are dropped.
struct LivePeers {
    tt::HttpServer server;
    const tt::Listener listener = tt::listen_on("127.0.0.1");
    const providers::HttpClient client = client_waiting(60s);
    tt::ProxyEnvironment no_proxy{""};

    LivePeers() { server.fallback(tt::Reply::json("{}")); }

    static providers::HttpClient client_waiting(std::chrono::milliseconds limit) {
        providers::ClientOptions options;
        options.timeout = limit;
        return providers::http_client(options).value();
    }
};

}  // namespace

TEST(DnsBound, AtMostSixteenAbandonedLookups) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.AbandonedLookupsAreBounded";
    tt::SilentDnsServer silent;
    // Far more checks at once than the bound: none of them may push it past.
    std::vector<std::thread> checks;
    std::vector<providers::Status> results(40);
    for (size_t i = 0; i < results.size(); ++i)
        checks.emplace_back(
            [&, i] { results[i] = network::check_dns(fmt::format("n{}.slow.tarvelo.test", i), 150ms); });
    for (auto& t : checks) t.join();
    for (const auto& r : results) expect_status(r, "the lookup timed out", Health::Failing);
    EXPECT_EQ(network::abandoned_lookups(), network::max_abandoned_lookups);

    // While every slot is held, names that do resolve wait for one within their own limit instead of
    // failing at once; they go through as soon as the stuck look-ups end.
    LivePeers live;
    providers::Status dns, tcp;
    providers::Response reply;
    std::atomic<size_t> finished = 0;
    std::thread waiting[] = {
        std::thread([&] {
            dns = network::check_dns("pair.tarvelo.test", 60s);
            ++finished;
        }),
        std::thread([&] {
            tcp = network::check_tcp("local.tarvelo.test", std::to_string(live.listener.port), 60s);
            ++finished;
        }),
        std::thread([&] {
            reply = providers::send(live.client, providers::Request::get(fmt::format(
                                                     "http://local.tarvelo.test:{}/", live.server.port())));
            ++finished;
        }),
    };
    // Should the stuck look-ups end by themselves first, the three simply don't wait.
    while (network::lookups_waiting() + finished < std::size(waiting)) std::this_thread::yield();
    silent.answer_from_now_on();
    for (auto& t : waiting) t.join();
    expect_status(dns, "10.0.0.10, 10.0.0.9", Health::Ok);
    expect_open(tcp);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(live.server.request_count(), 1u);
}

namespace {

// The namespace's own hosts file, which its system resolver reads before asking dnsmasq.
const char* const crowd_etc_hosts =
    "127.0.0.1 localhost\n"
    "127.0.0.1 www.hosts.tarvelo.test  # the site\n"
    "10.0.0.1 twice.hosts.tarvelo.test alias.hosts.tarvelo.test\n"
    "10.0.0.2\tTwice.Hosts.tarvelo.test twice.hosts.tarvelo.test\n"
    "2001:db8::5 twice.hosts.tarvelo.test\n"
    "# 10.0.0.3 commented.hosts.tarvelo.test\n"
    "10.0.0.300 bad.hosts.tarvelo.test\n"
    "127.1 short.hosts.tarvelo.test\n";

// Names under the silent domain that no check of this program has looked up before.
std::vector<std::string> fresh_dead_names(size_t count) {
    static std::atomic<size_t> next = 0;
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(fmt::format("d{}.slow.tarvelo.test", next++));
    return out;
}

// Checks of dead names at once (the resolver waits a long time on a silent nameserver), whose look-ups
// hold a slot each, every slot when they are fresh names; lets them go at the end.
struct DeadNames {
    tt::SilentDnsServer silent;

    explicit DeadNames(const std::vector<std::string>& names = fresh_dead_names(24)) {
        std::vector<std::thread> checks;
        std::vector<providers::Status> results(names.size());
        for (size_t i = 0; i < results.size(); ++i)
            checks.emplace_back([&, i] { results[i] = network::check_dns(names[i], 150ms); });
        for (auto& t : checks) t.join();
        for (const auto& r : results) expect_status(r, "the lookup timed out", Health::Failing);
    }
    ~DeadNames() { release(); }

    void release() {
        silent.answer_from_now_on();
        while (network::abandoned_lookups() > 0) std::this_thread::yield();
    }
};

}  // namespace

TEST(DnsCheck, DeadNamesCrowdOutNoLiveOnes) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tt::DnsNamespace setup{dns_hosts};
    setup.etc_hosts = crowd_etc_hosts;
    setup.resolver_options = "timeout:30";
    EXPECT_EQ(tt::run_in_dns_namespace("DnsCrowd.*", setup), 0);
}

TEST(DnsCrowd, NamesOfTheHostsFileNeedNoSlot) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.DeadNamesCrowdOutNoLiveOnes";
    DeadNames dead;

    // Exactly the names that the hosts file gives are answered while every slot is held; every other
    // name waits for a slot, here in vain.
    const struct {
        const char* host;
        const char* text;
    } cases[] = {
        {"www.hosts.tarvelo.test", "127.0.0.1"},
        {"twice.hosts.tarvelo.test", "10.0.0.1, 10.0.0.2 and 1 more"},
        {"TWICE.hosts.tarvelo.TEST", "10.0.0.1, 10.0.0.2 and 1 more"},
        {"alias.hosts.tarvelo.test", "10.0.0.1"},
        {"hosts.tarvelo.test", "the lookup timed out"},
        {"commented.hosts.tarvelo.test", "the lookup timed out"},
        {"bad.hosts.tarvelo.test", "the lookup timed out"},
        {"short.hosts.tarvelo.test", "the lookup timed out"},
        {"local.tarvelo.test", "the lookup timed out"},
    };
    for (const auto& c : cases) {
        // A name that may go ahead gets time enough for its look-up however loaded the machine is; one
        // that waits for a slot would wait that long in vain.
        const bool waits = std::string_view(c.text) == "the lookup timed out";
        const providers::Status s = network::check_dns(c.host, waits ? 150ms : 10s);
        EXPECT_EQ(s.text, c.text) << c.host;
    }

    // A round of website checks of a name from the hosts file, beside the dead ones: each passes, and
    // the time it shows is its own.
    LivePeers live;
    const std::string url = fmt::format("http://www.hosts.tarvelo.test:{}/", live.server.port());
    std::vector<providers::Status> sites(8);
    std::vector<std::thread> checks;
    for (auto& site : sites)
        checks.emplace_back([&] { site = http::check_website(live.client, url, std::nullopt); });
    const providers::Status tcp =
        network::check_tcp("www.hosts.tarvelo.test", std::to_string(live.listener.port));
    for (auto& t : checks) t.join();
    for (const auto& site : sites) {
        EXPECT_THAT(site.text, ::testing::MatchesRegex("200 · [0-9]+ ms"));
        EXPECT_EQ(site.health, Health::Ok);
    }
    expect_open(tcp);
    // The dead look-ups held their slots all along.
    EXPECT_EQ(network::abandoned_lookups(), network::max_abandoned_lookups);
}

namespace {

// The milliseconds of an "open · N ms" or "200 · N ms" text.
long shown_ms(const std::string& text) {
    const size_t dot = text.find("· ");
    return dot == std::string::npos ? -1 : std::atol(text.c_str() + dot + 3);
}

}  // namespace

TEST(DnsCrowd, TheTimeShownLeavesOutTheWaitForASlot) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.DeadNamesCrowdOutNoLiveOnes";
    DeadNames dead;
    // Names of the live nameserver wait for a slot while the dead look-ups hold them all.
    LivePeers live;
    providers::Status tcp, site;
    std::atomic<size_t> finished = 0;
    const auto spawned = std::chrono::steady_clock::now();
    std::thread waiting[] = {
        std::thread([&] {
            tcp = network::check_tcp("local.tarvelo.test", std::to_string(live.listener.port), 60s);
            ++finished;
        }),
        std::thread([&] {
            site = http::check_website(
                live.client, fmt::format("http://local.tarvelo.test:{}/", live.server.port()), std::nullopt);
            ++finished;
        }),
    };
    while (network::lookups_waiting() + finished < std::size(waiting)) std::this_thread::yield();
    const auto all_waiting = std::chrono::steady_clock::now();
    // One more dead name makes the wait last at least its limit.
    expect_status(network::check_dns(fresh_dead_names(1)[0], 150ms), "the lookup timed out", Health::Failing);
    const auto released = std::chrono::steady_clock::now();
    dead.release();
    for (auto& t : waiting) t.join();
    // Both ran within [spawned, now] and waited for a slot from before `all_waiting` until after
    // `released`: what they show can't be more than the rest.
    const auto bound = (std::chrono::steady_clock::now() - spawned) - (released - all_waiting);

    expect_open(tcp);
    EXPECT_THAT(site.text, ::testing::MatchesRegex("200 · [0-9]+ ms"));
    EXPECT_EQ(site.health, Health::Ok);
    EXPECT_LE(std::chrono::milliseconds(shown_ms(tcp.text)), bound) << tcp.text;
    EXPECT_LE(std::chrono::milliseconds(shown_ms(site.text)), bound) << site.text;
}

TEST(DnsCrowd, ChecksOfOneNameShareOneLookup) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.DeadNamesCrowdOutNoLiveOnes";
    tt::SilentDnsServer silent;
    const std::string name = fresh_dead_names(1)[0];
    // The resolver reads the name alike in any case of its ASCII letters: so does the sharing.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string spellings[] = {name, upper, "D" + name.substr(1)};
    std::vector<std::thread> checks;
    std::vector<providers::Status> results(9);
    for (size_t i = 0; i < results.size(); ++i)
        checks.emplace_back([&, i] { results[i] = network::check_dns(spellings[i % 3], 150ms); });
    for (auto& t : checks) t.join();
    for (const auto& r : results) expect_status(r, "the lookup timed out", Health::Failing);
    EXPECT_EQ(network::abandoned_lookups(), 1u);

    // A later check of the name waits for the look-up still under way, and gets its answer.
    providers::Status late;
    std::thread waiting([&] { late = network::check_dns(upper, 60s); });
    while (network::abandoned_lookups() > 0) std::this_thread::yield();
    silent.answer_from_now_on();
    waiting.join();
    expect_status(late, upper + " doesn't resolve", Health::Failing);
    EXPECT_EQ(network::abandoned_lookups(), 0u);
}

TEST(DnsCrowd, NamesGivenUpOnLeaveSlotsForOthers) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside DnsCheck.DeadNamesCrowdOutNoLiveOnes";
    // New dead names may take every slot; once they were given up on, a later round of them may not.
    const auto names = fresh_dead_names(network::max_abandoned_lookups);
    { DeadNames first(names); }
    DeadNames again(names);
    const size_t held = network::abandoned_lookups();
    expect_status(network::check_dns("pair.tarvelo.test", 60s), "10.0.0.10, 10.0.0.9", Health::Ok);
    // The name didn't wait for any of them to end.
    EXPECT_EQ(network::abandoned_lookups(), held);
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Replaces a file's bytes in place, keeping its inode, and its modification time too when `keep_mtime`.
// Returns once the file's change time differs from before: two writes within one tick of the file
// system's clock look alike to any reader of the file's times.
void rewrite(const char* path, const std::string& bytes, bool keep_mtime = false) {
    struct stat before {};
    ASSERT_EQ(::stat(path, &before), 0) << path;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const timespec kept[] = {before.st_atim, before.st_mtim};
    for (;;) {
        struct stat now {};
        ASSERT_EQ(::stat(path, &now), 0) << path;
        if (!same_time(now.st_ctim, before.st_ctim) &&
            (!keep_mtime || same_time(now.st_mtim, before.st_mtim)))
            return;
        ASSERT_EQ(::utimensat(AT_FDCWD, path, keep_mtime ? kept : nullptr, 0), 0) << path;
    }
}

// What a look-up of a name came to while dead look-ups hold every slot: "waits" when it found none (the
// hosts file doesn't list it), else the addresses it gave.
std::string while_slots_are_held(const std::string& name, bool listed) {
    const network::Lookup lookup = network::resolve(name, 80, network::Clock::now() + (listed ? 10s : 150ms));
    switch (lookup.outcome) {
        case network::Lookup::Outcome::Busy:
            return "waits";
        case network::Lookup::Outcome::TimedOut:
            return "timed out";
        case network::Lookup::Outcome::Failed:
            return "failed";
        case network::Lookup::Outcome::Resolved:
            break;
    }
    std::vector<std::string> texts;
    for (const auto& a : lookup.addresses) texts.push_back(network::address_text(a.get()));
    return network::describe_addresses(std::move(texts));
}

}  // namespace

TEST(DnsCheck, TheHostsFileDecidesWhichNamesSkipTheWait) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tt::DnsNamespace setup{dns_hosts};
    setup.resolver_options = "timeout:30";
    EXPECT_EQ(tt::run_in_dns_namespace("DnsListed.*", setup), 0);
}

// A name the file lists, where the C library reads the file first and stops at a name found there, is
// looked up at once; any other name waits for a slot. The file is read as the C library reads it (lines
// end at a NUL, white space is C's), and read again whenever it changed, even back to its old size and
// modification time.
TEST(DnsListed, FileLinesAsTheCLibraryReadsThem) {
    if (!tt::in_dns_namespace())
        GTEST_SKIP() << "runs inside DnsCheck.TheHostsFileDecidesWhichNamesSkipTheWait";
    using namespace std::string_literals;
    DeadNames dead;
    const std::string files_first = "hosts: files dns\n";
    const struct {
        const char* what;
        std::string nsswitch;
        std::string hosts;
        const char* name;
        const char* outcome;
        std::string hosts_before = "";  // read first, then replaced by `hosts` of the same size and mtime
    } cases[] = {
        {"a name after a NUL", files_first, "10.0.0.40 before.hosts.tarvelo.test\0 nul.hosts.tarvelo.test\n"s,
         "nul.hosts.tarvelo.test", "waits"},
        {"a line led by a form feed", files_first, "\f10.0.0.42 ff.hosts.tarvelo.test\n",
         "ff.hosts.tarvelo.test", "10.0.0.42"},
        {"a line split by a vertical tab", files_first, "10.0.0.43\vvt.hosts.tarvelo.test\n",
         "vt.hosts.tarvelo.test", "10.0.0.43"},
        {"a line ended by a carriage return", files_first, "10.0.0.44 cr.hosts.tarvelo.test\r\n",
         "cr.hosts.tarvelo.test", "10.0.0.44"},
        {"a comment after a name", files_first,
         "10.0.0.45 www.hosts.tarvelo.test # note.hosts.tarvelo.test\n", "note.hosts.tarvelo.test", "waits"},
        {"a name in mixed case", files_first, "10.0.0.46 Mixed.Hosts.tarvelo.test\n",
         "mixed.HOSTS.tarvelo.test", "10.0.0.46"},
        {"a name with its final dot", files_first, "10.0.0.47 dot.hosts.tarvelo.test\n",
         "DOT.hosts.tarvelo.test.", "10.0.0.47"},
        {"one name on two lines in two cases of I", files_first,
         "10.0.0.53 two-i.hosts.tarvelo.test\n2001:db8::53 TWO-I.hosts.tarvelo.test\n",
         "two-i.hosts.tarvelo.test.", "10.0.0.53, 2001:db8::53"},
        {"a file rewritten to its old size and mtime", files_first, "10.0.0.49 new.hosts.tarvelo.test\n",
         "new.hosts.tarvelo.test", "10.0.0.49", "10.0.0.48 old.hosts.tarvelo.test\n"},
        {"the name server asked first", "hosts: dns files\n", "10.0.0.50 dns.hosts.tarvelo.test\n",
         "dns.hosts.tarvelo.test", "waits"},
        {"an action after the file", "hosts: files [SUCCESS=continue] dns\n",
         "10.0.0.51 act.hosts.tarvelo.test\n", "act.hosts.tarvelo.test", "waits"},
        {"a later hosts line led by a form feed", files_first + "\fhosts: dns\n",
         "10.0.0.52 sw.hosts.tarvelo.test\n", "sw.hosts.tarvelo.test", "waits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rewrite("/etc/nsswitch.conf", c.nsswitch);
        if (!c.hosts_before.empty()) {
            rewrite("/etc/hosts", c.hosts_before);
            EXPECT_EQ(while_slots_are_held("old.hosts.tarvelo.test", true), "10.0.0.48");
            ASSERT_EQ(c.hosts.size(), c.hosts_before.size());
            rewrite("/etc/hosts", c.hosts, true);
        } else {
            rewrite("/etc/hosts", c.hosts);
        }
        EXPECT_EQ(while_slots_are_held(c.name, std::string_view(c.outcome) != "waits"), c.outcome);
    }
    // The dead look-ups held their slots all along.
    EXPECT_EQ(network::abandoned_lookups(), network::max_abandoned_lookups);
}

namespace {

// Names the namespace's hosts file lists in lower case, and one it lists with an upper-case I, under
// the domain whose nameserver never answers. Turkish case rules don't take an upper-case I for an i: the
// C library finds such a name in the file only in the file's own spelling.
constexpr size_t kListedNames = 128;

std::string listed_name(size_t i) {
    return fmt::format("ci-{}.slow.tarvelo.test", i);
}

std::string ascii_upper(std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

}  // namespace

TEST(DnsCheck, NamesOfTheHostsFileStayBoundedUnderAnyCaseRules) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tt::DnsNamespace setup{dns_hosts};
    for (size_t i = 0; i < kListedNames; ++i) setup.etc_hosts += fmt::format("10.0.0.1 {}\n", listed_name(i));
    setup.etc_hosts += "10.0.0.2 Mixed-CI.slow.tarvelo.test\n";
    // One name on two lines that differ in the case of an I, one IPv4 and one IPv6.
    setup.etc_hosts += "10.0.0.3 pair-i.slow.tarvelo.test\n2001:db8::3 PAIR-I.slow.tarvelo.test\n";
    setup.resolver_options = "timeout:30";
    EXPECT_EQ(tt::run_in_dns_namespace("DnsFlood.*", setup), 0);
}

// Under Turkish case rules a name of the hosts file typed with another case of I is still the file's:
// it gets what it gets under C's rules, every line of the file that lists it in any case, also written
// with its final dot, while names the file doesn't list reach the silent nameserver, and the look-ups of
// both stay within their bound.
TEST(DnsFlood, ListedNamesUnderTurkishCaseRules) {
    if (!tt::in_dns_namespace())
        GTEST_SKIP() << "runs inside DnsCheck.NamesOfTheHostsFileStayBoundedUnderAnyCaseRules";
    // Switched before any thread of this program starts.
    const tt::ProcessLocale locale("tr_TR.ISO-8859-9");
    ASSERT_TRUE(locale.active());
    tt::SilentDnsServer silent;
    const size_t threads_before = thread_count();

    // Far more callers than slots, for names the file doesn't list and then for names it does, in
    // upper case: the first reach the nameserver, the others the file.
    constexpr size_t callers = 32;
    const auto flood = [&](auto name_of, std::chrono::milliseconds limit) {
        std::vector<std::string> texts(kListedNames);
        std::vector<std::thread> checks;
        for (size_t c = 0; c < callers; ++c) {
            checks.emplace_back([&, c] {
                for (size_t i = c; i < kListedNames; i += callers)
                    texts[i] = network::check_dns(name_of(i), limit).text;
            });
        }
        for (auto& t : checks) t.join();
        return texts;
    };
    const auto unlisted =
        flood([](size_t i) { return ascii_upper(fmt::format("ci-{}.flood.slow.tarvelo.test", i)); }, 100ms);
    for (const auto& text : unlisted) EXPECT_EQ(text, "the lookup timed out");
    const auto listed = flood([](size_t i) { return ascii_upper(listed_name(i)); }, 10s);
    for (size_t i = 0; i < kListedNames; ++i) EXPECT_EQ(listed[i], "10.0.0.1") << ascii_upper(listed_name(i));
    const size_t bound = network::max_abandoned_lookups + network::max_listed_lookups_beyond;
    EXPECT_LE(network::abandoned_lookups(), bound);
    EXPECT_LE(thread_count() - threads_before, bound);

    // Any mix of cases, the file's own spelling among them.
    for (const char* typed : {"Ci-1.Slow.Tarvelo.Test", "cI-2.SLOW.tarvelo.test", "ci-3.slow.tarvelo.test"})
        EXPECT_EQ(network::check_dns(typed, 10s).text, "10.0.0.1") << typed;
    for (const char* typed : {"mixed-ci.slow.tarvelo.test", "MIXED-CI.SLOW.TARVELO.TEST",
                              "Mixed-CI.slow.tarvelo.test", "mixed-ci.slow.tarvelo.test."})
        EXPECT_EQ(network::check_dns(typed, 10s).text, "10.0.0.2") << typed;
    for (const char* typed :
         {"pair-i.slow.tarvelo.test", "PAIR-I.slow.tarvelo.test", "Pair-I.Slow.Tarvelo.Test",
          "pair-i.slow.tarvelo.test.", "PAIR-I.SLOW.TARVELO.TEST."})
        EXPECT_EQ(network::check_dns(typed, 10s).text, "10.0.0.3, 2001:db8::3") << typed;

    silent.answer_from_now_on();
    while (network::abandoned_lookups() > 0) std::this_thread::yield();
}

namespace {

// Typed hosts and the one ASCII form each is reached by, and the host the certificate check shows
// (lower-cased). The conversion's own mapping makes ẞ "ss" and every Σ a σ; lowering first would
// give ß and a final ς, which the conversion keeps.
const struct {
    const char* typed;
    const char* ascii;
    const char* shown;
} one_name_rows[] = {
    {"STRA\u1e9eE.tarvelo.test", "strasse.tarvelo.test", "stra\u00dfe.tarvelo.test"},
    {"\u0130STANBUL.tarvelo.test", "xn--istanbul-o0e.tarvelo.test", "i\u0307stanbul.tarvelo.test"},
    {"\u03a3\u0391\u03a3-1.tarvelo.test", "xn---1-b9b5eb.tarvelo.test", "\u03c3\u03b1\u03c2-1.tarvelo.test"},
    {"\u212aELVIN.tarvelo.test", "kelvin.tarvelo.test", "kelvin.tarvelo.test"},
    {"B\u00dcCHER.tarvelo.test", "xn--bcher-kva.tarvelo.test", "b\u00fccher.tarvelo.test"},
};

// The address the namespace's hosts file gives the row's ASCII form, and no other name.
std::string row_address(size_t row) {
    return fmt::format("127.0.0.{}", 11 + row);
}

}  // namespace

TEST(HostChecks, OneTypedHostReachesOneName) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tt::DnsNamespace setup{dns_hosts};
    for (size_t i = 0; i < std::size(one_name_rows); ++i)
        setup.etc_hosts += fmt::format("{} {}\n", row_address(i), one_name_rows[i].ascii);
    EXPECT_EQ(tt::run_in_dns_namespace("OneName.*", setup), 0);
}

// The website, TCP, DNS, certificate and domain checks of a typed host, and a service's request to
// it, all reach the same name.
TEST(OneName, EveryCheckAndRequestReachesIt) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside HostChecks.OneTypedHostReachesOneName";
    tt::ProxyEnvironment no_proxy("");
    std::vector<std::string> names;
    for (const auto& row : one_name_rows) names.emplace_back(row.ascii);
    const tt::CertPair leaf = tt::make_leaf("one-name", names);
    for (size_t i = 0; i < std::size(one_name_rows); ++i) {
        const auto& row = one_name_rows[i];
        SCOPED_TRACE(row.typed);
        tt::HttpServer server({.host = row_address(i), .tls = &leaf});
        server.fallback(tt::Reply::with_status(404));
        const tt::Listener listener = tt::listen_on(row_address(i));
        const std::string port = std::to_string(server.port());
        providers::ClientOptions options;
        options.ca_file = tt::tls_files().ca;
        options.endpoints.set("rdap", fmt::format("https://{}:{}", row.ascii, port));
        const providers::HttpClient client = providers::http_client(options).value();
        const std::string origin = fmt::format("https://{}:{}", row.typed, port);
        const std::string reached = fmt::format("{}:{}", row.ascii, port);

        EXPECT_EQ(http::check_website(client, origin + "/", 404).health, Health::Ok);
        EXPECT_EQ(server.last().header("host"), reached) << "website";
        (void)providers::send(client, providers::authorised_get(origin + "/v1/items", "tok", {}));
        EXPECT_EQ(server.last().header("host"), reached) << "service";
        (void)expiry::check_domain(client, row.typed);
        EXPECT_EQ(server.last().path, fmt::format("/domain/{}", row.ascii)) << "domain";
        EXPECT_EQ(network::check_dns(row.typed).text, row_address(i)) << "dns";
        expect_open(network::check_tcp(row.typed, std::to_string(listener.port)));
        const providers::Status certificate = expiry::check_certificate(fmt::format("{}:{}", row.typed, port),
                                                                        {.roots_pem = tt::test_ca_pem()});
        EXPECT_EQ(certificate.health, Health::Ok) << "certificate: " << certificate.text;
        EXPECT_EQ(certificate.link, fmt::format("https://{}", row.shown));
        EXPECT_EQ(server.request_count(), 3u);
    }
}

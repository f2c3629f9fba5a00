#include "providers/website.hpp"

#include <gtest/gtest.h>

#include "support/cert_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/tls_files.hpp"

using namespace tarvelo;
using namespace std::chrono_literals;
using namespace tarvelo::testing;

namespace {

providers::HttpClient client(std::chrono::milliseconds timeout = 5s) {
    providers::ClientOptions o;
    o.timeout = timeout;
    o.ca_file = tarvelo::testing::tls_files().ca;
    auto c = providers::http_client(o);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

// "{status} · {n} ms": the milliseconds, or -1 when the text has another shape.
long millis(const std::string& text, long status) {
    const std::string prefix = std::to_string(status) + " · ";
    if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 4 ||
        text.substr(text.size() - 3) != " ms")
        return -1;
    const std::string n = text.substr(prefix.size(), text.size() - prefix.size() - 3);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(n);
}

}  // namespace

TEST(WebsiteCheck, StatusDecidesHealth) {
    HttpServer server;
    for (int code : {200, 201, 204, 299, 300, 404, 500})
        server.on("GET", "/" + std::to_string(code), Reply::with_status(code));
    const struct {
        int code;
        std::optional<uint64_t> expect;
        Health health;
    } cases[] = {
        {204, std::nullopt, Health::Ok},
        {299, std::nullopt, Health::Ok},
        {200, std::nullopt, Health::Ok},
        {300, std::nullopt, Health::Failing},
        {404, std::nullopt, Health::Failing},
        {500, std::nullopt, Health::Failing},
        {404, 404, Health::Ok},
        {201, 200, Health::Failing},
        {200, 200, Health::Ok},
        {200, 65536 + 200, Health::Ok},  // compared as a 16-bit number
    };
    const auto c = client();
    for (const auto& k : cases) {
        const std::string url = server.url("/" + std::to_string(k.code));
        const auto s = http::check_website(c, url, k.expect);
        EXPECT_GE(millis(s.text, k.code), 0) << s.text;
        EXPECT_EQ(s.health, k.health) << s.text << " expecting " << k.expect.value_or(0);
        EXPECT_EQ(s.link, url);
    }
}

TEST(WebsiteCheck, SendsAPlainGetWithoutCredentials) {
    HttpServer server;
    server.on("GET", "/", Reply::with_status(200));
    (void)http::check_website(client(), server.url("/"), std::nullopt);
    const auto r = server.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "tarvelo");
    EXPECT_FALSE(r.has_header("authorization"));
    EXPECT_FALSE(r.has_header("cookie"));
    EXPECT_TRUE(r.body.empty());
}

TEST(WebsiteCheck, OnlyTheHeadIsAwaited) {
    HttpServer server;
    // The head promises a large body that never comes; the check must not wait for it.
    server.on("GET", "/big",
              Reply{200, {{"Content-Length", "1000000000"}}, "", 0ms, Reply::Mode::StallAfterHead});
    server.on("GET", "/slow", Reply::with_status(200).after(30ms));
    const auto c = client(2s);
    auto s = http::check_website(c, server.url("/big"), std::nullopt);
    EXPECT_GE(millis(s.text, 200), 0) << s.text;
    EXPECT_EQ(s.health, Health::Ok);

    // Whole milliseconds since the request started, rounded down.
    s = http::check_website(c, server.url("/slow"), std::nullopt);
    EXPECT_GE(millis(s.text, 200), 30) << s.text;
}

// A check every round must not cost a new TLS connection each time: a page of known small length is
// read to its end, whatever its status, so the connection serves the next check.
TEST(WebsiteCheck, RepeatedChecksKeepTheirConnection) {
    HttpServer server({.tls = &tarvelo::testing::tls_files().leaf});
    server.on("GET", "/health", Reply::json(R"({"status":"ok"})"));
    server.on("GET", "/down", Reply::json(R"({"error":"maintenance"})", 503));
    server.on("GET", "/old", Reply::redirect(302, "/health"));
    const struct {
        const char* path;
        int status;
        Health health;
    } cases[] = {
        {"/health", 200, Health::Ok},
        {"/down", 503, Health::Failing},
        {"/old", 200, Health::Ok},
    };
    const auto c = client();
    for (int round = 0; round < 3; ++round) {
        for (const auto& k : cases) {
            const auto s = http::check_website(c, server.url(k.path), std::nullopt);
            EXPECT_GE(millis(s.text, k.status), 0) << s.text;
            EXPECT_EQ(s.health, k.health) << k.path;
        }
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(WebsiteCheck, RedirectsAreFollowedAlsoFromHttpsToHttp) {
    HttpServer plain;
    plain.on("GET", "/landing", Reply::with_status(204));
    HttpServer secure({.tls = &tarvelo::testing::tls_files().leaf});
    secure.on("GET", "/old", Reply::redirect(301, plain.url("/landing")));
    const auto s = http::check_website(client(), secure.url("/old"), std::nullopt);
    EXPECT_GE(millis(s.text, 204), 0) << s.text;
    EXPECT_EQ(s.health, Health::Ok);
    EXPECT_EQ(s.link, secure.url("/old"));
    EXPECT_EQ(plain.request_count(), 1u);
}

TEST(WebsiteCheck, FailuresToGetAnAnswer) {
    HttpServer server;
    server.on("GET", "/never", Reply::with_status(200).after(10min));
    const auto c = client(200ms);
    const std::string never = server.url("/never");
    EXPECT_EQ(http::check_website(c, never, std::nullopt),
              (providers::Status{"timed out", Health::Failing, never}));

    const std::string closed = "http://127.0.0.1:" + std::to_string(tarvelo::testing::closed_port()) + "/";
    EXPECT_EQ(http::check_website(c, closed, std::nullopt),
              (providers::Status{"unreachable", Health::Failing, closed}));
    for (const char* bad : {"not a url", "ftp://127.0.0.1/", ""})
        EXPECT_EQ(http::check_website(c, bad, std::nullopt),
                  (providers::Status{"unreachable", Health::Failing, bad}))
            << bad;

    // A NUL ends the address for the C calls below; the address as written is no URL, and nothing is sent.
    // Nor is an address with a control, a line separator or a direction mark, which the settings would
    // show turned around or broken while another address is asked: refused as the host checks refuse them.
    server.fallback(Reply::with_status(200));
    const std::string base = server.url("/");
    for (const std::string& crafted : {base + std::string("\0/more", 6), base + "\u202egnp.exe",
                                       base + "a\u2066b\u2069", base + "x\x1b]0;t\a", base + "\u200eok",
                                       base + "a\u2028b", base + "a\x9b", server.url("/\u202e/x")}) {
        SCOPED_TRACE(::testing::PrintToString(crafted));
        const size_t sent = server.request_count();
        EXPECT_EQ(http::check_website(c, crafted, std::nullopt),
                  (providers::Status{"unreachable", Health::Failing, crafted}));
        EXPECT_EQ(server.request_count(), sent);
    }
    EXPECT_EQ(http::check_website(c, base + "caf\u00e9/\u05e9", std::nullopt).health, Health::Ok);

    // A server whose certificate the client doesn't trust.
    HttpServer untrusted({.tls = &tarvelo::testing::tls_files().self_signed});
    untrusted.on("GET", "/", Reply::with_status(200));
    EXPECT_EQ(http::check_website(c, untrusted.url("/"), std::nullopt).text, "unreachable");
}

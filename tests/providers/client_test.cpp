/*
 * Exercises the providers' HTTP client against local test servers: how statuses, time-outs and
 * broken bodies become failure causes and texts, how replies are decoded, and exactly what goes
 * out on the wire. Most tests build a client with make_client and read outcomes through get_body,
 * which gives "body:" plus the body, or the error text. Later groups cover TLS, redirects,
 * connection reuse, stop tokens, threads, proxy variables, loopback detection and name resolution.
 * Tests in the ClientInside and ClientLoopbackInside suites only do work inside the DNS namespaces
 * that ClientStalls and ClientLoopback start, and skip otherwise.
 */
#include "providers/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/runtime.hpp"
#include "providers/expiry.hpp"
#include "providers/registry.hpp"
#include "providers/website.hpp"

#include "support/cert_fixtures.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/tls_files.hpp"

using namespace std::chrono_literals;
using tarvelo::Extras;
using tarvelo::providers::BodyMode;
using tarvelo::providers::ClientOptions;
using tarvelo::providers::Failure;
using tarvelo::providers::HttpClient;
using tarvelo::providers::Request;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using tarvelo::testing::tls_files;
namespace providers = tarvelo::providers;
namespace tt = tarvelo::testing;

namespace demo {

// A decoded record with id required and status optional; the decoding tests show that unknown
// members such as "extra" are ignored, while a missing required member fails the whole reply.
struct Item {
    std::string id;
    std::optional<std::string> status;
    bool operator==(const Item&) const = default;
};
TARVELO_RECORD(Item, req(id), opt(status))

struct Page {
    std::vector<Item> values;
};
TARVELO_RECORD(Page, req(values))

}  // namespace demo

namespace {

// Five-second time-out, no CA file (the TLS test shows the system roots are then used) and a body
// cap of 8u << 20, that is 8,388,608 bytes.
HttpClient make_client(std::chrono::milliseconds timeout = 5s, std::string ca = "",
                       size_t max_body = 8u << 20) {
    ClientOptions options;
    options.timeout = timeout;
    options.ca_file = std::move(ca);
    options.max_body = max_body;
    auto client = providers::http_client(options);
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

// The "body:" prefix tells a success from an error text, so an empty successful body reads
// "body:".
std::string outcome(const tarvelo::Result<std::string>& r) {
    return r ? "body:" + *r : r.error();
}

// An authorised GET with the bearer token (default "tok") and no query pairs, whose failures are
// worded for "Neon".
std::string get_body(const HttpClient& client, const std::string& url, std::string_view token = "tok") {
    return outcome(providers::send_for_body(client, providers::authorised_get(url, token, {}), "Neon"));
}

}  // namespace

// Every 2xx status passes its body through, even an empty one; 3xx without a Location and any
// status without its own wording read "Neon API <status>", while 401, 403, 404 and 429 get the
// texts below.
TEST(Client, MapsEveryStatusToItsText) {
    HttpServer server;
    const struct {
        int status;
        const char* body;
        const char* expected;
    } cases[] = {
        {200, R"({"a":1})", R"(body:{"a":1})"},
        {201, "[]", "body:[]"},
        {204, "", "body:"},  // an empty body is for the decoder to refuse
        {299, "{}", "body:{}"},
        {300, "{}", "Neon API 300"},
        {301, "", "Neon API 301"},  // no Location: nothing to follow
        {400, "{}", "Neon API 400"},
        {401, "{}", "Neon rejected the credentials"},
        {402, "{}", "Neon API 402"},
        {403, "{}", "the Neon credentials aren't allowed to read that"},
        {404, R"({"message":"gone"})", "Neon doesn't know that, it may have been deleted"},
        {405, "{}", "Neon API 405"},
        {429, "{}", "Neon is rate limiting tarvelo"},
        {500, "{}", "Neon API 500"},
        {503, "oops", "Neon API 503"},
    };
    // Each status has its own path, so all the routes can be registered before any request.
    for (const auto& c : cases)
        server.on("GET", "/s/" + std::to_string(c.status), Reply::json(c.body, c.status));
    const auto client = make_client();
    for (const auto& c : cases)
        EXPECT_EQ(get_body(client, server.url("/s/" + std::to_string(c.status))), c.expected) << c.status;
}

// Code tells failures apart by their cause and status, never by their text; a service's own wording
// changes only the text.
TEST(Client, FailuresCarryTheirCauseAndStatus) {
    using tarvelo::Cause;
    // Each status is sent twice, through send_for_body and through get_json with a wording
    // callback, and both must report the same cause and status.
    HttpServer server;
    const struct {
        int status;
        Cause cause;
    } cases[] = {
        {301, Cause::HttpStatus}, {400, Cause::HttpStatus}, {401, Cause::Rejected},
        {403, Cause::Forbidden},  {404, Cause::NotFound},   {429, Cause::RateLimited},
        {500, Cause::HttpStatus},
    };
    for (const auto& c : cases)
        server.on("GET", "/s/" + std::to_string(c.status), Reply::json("{}", c.status));
    // The 2 s delay against the client's 300 ms limit gives a time-out, whose text is still "Neon
    // unreachable".
    server.on("GET", "/late", Reply::json("{}").after(2s));
    server.on("GET", "/cut", Reply::json(R"({"values":[1,2,3]})").cut_body());
    server.on("GET", "/odd", Reply::json(R"({"values":"no"})"));
    const auto client = make_client(300ms);
    // The callback rewords only 404; its empty answer for any other status leaves the shared text
    // in place, as the last expectation of the loop checks.
    const providers::StatusWording own = [](long status) -> std::string {
        return status == 404 ? "Neon has no such project" : "";
    };
    for (const auto& c : cases) {
        const std::string url = server.url("/s/" + std::to_string(c.status));
        auto shared = providers::send_for_body(client, providers::authorised_get(url, "tok", {}), "Neon");
        ASSERT_FALSE(shared.ok());
        EXPECT_EQ(shared.failure().cause, c.cause) << c.status;
        EXPECT_EQ(shared.failure().status, c.status);
        auto worded = providers::get_json<demo::Page>(client, "Neon", url, "tok", {}, own);
        ASSERT_FALSE(worded.ok());
        EXPECT_EQ(worded.failure().cause, c.cause) << c.status;
        EXPECT_EQ(worded.error(), c.status == 404 ? "Neon has no such project" : shared.error()) << c.status;
    }
    auto late = providers::get_json<demo::Page>(client, "Neon", server.url("/late"), "tok", {});
    EXPECT_EQ(late.failure().cause, Cause::TimedOut);
    EXPECT_EQ(late.error(), "Neon unreachable");
    // The server is destroyed at the end of the block, so its port no longer answers and the
    // request is Unreachable rather than TimedOut.
    std::string closed_url;
    {
        HttpServer gone;
        closed_url = gone.url("/x");
    }
    EXPECT_EQ(providers::get_json<demo::Page>(client, "Neon", closed_url, "tok", {}).failure().cause,
              Cause::Unreachable);
    // A body cut short and a body of the wrong shape both end as Unreadable with the same text.
    for (const char* path : {"/cut", "/odd"}) {
        auto r = providers::get_json<demo::Page>(client, "Neon", server.url(path), "tok", {});
        EXPECT_EQ(r.failure().cause, Cause::Unreadable) << path;
        EXPECT_EQ(r.error(), "unexpected Neon response") << path;
    }
    // A missing parameter is a Configuration failure, raised without any request.
    EXPECT_EQ(providers::require_param(Extras::object(), "org").failure().cause, Cause::Configuration);
}

// Whitespace around a single document is accepted; a second document or trailing bytes, HTML, an
// empty body (even with 204), a missing required key and 200 levels of nesting are all refused. A
// 404 is worded by its status whatever its body holds.
TEST(Client, DecodesSuccessfulRepliesStrictly) {
    HttpServer server;
    const struct {
        int status;
        std::string body;
        const char* expected;  // the ids decoded, or the failure text
    } cases[] = {
        {200, R"({"values":[{"id":"a","extra":{"x":[1]}},{"id":"b","status":"ok"}]})", "a,b"},
        {200, "\n\r\t {\"values\":[]} \n", ""},
        {200, R"({"values":[]} {"values":[]})", "unexpected Neon response"},
        {200, R"({"values":[]}x)", "unexpected Neon response"},
        {200, "<html>busy</html>", "unexpected Neon response"},
        {200, "", "unexpected Neon response"},
        {204, "", "unexpected Neon response"},
        {200, R"({"items":[]})", "unexpected Neon response"},  // the list key is required
        {200, R"({"values":[{"status":"ok"}]})", "unexpected Neon response"},
        {200, std::string(200, '[') + std::string(200, ']'), "unexpected Neon response"},
        {404, R"({"values":[]})", "Neon doesn't know that, it may have been deleted"},
    };
    const auto client = make_client();
    int n = 0;
    for (const auto& c : cases) {
        // A counter gives each case its own path, so no reply of an earlier case can answer a
        // later one.
        const std::string path = "/v2/projects/" + std::to_string(n++);
        server.on("GET", path, Reply::json(c.body, c.status));
        auto page = providers::get_json<demo::Page>(client, "Neon", server.url(path), "tok", {});
        std::string got;
        if (page) {
            for (const auto& item : page->values) got += (got.empty() ? "" : ",") + item.id;
        } else {
            got = page.error();
        }
        EXPECT_EQ(got, c.expected) << c.body;
    }

    // send_json decodes a top-level array too, and a POST sent through it still asks for JSON.
    server.on("POST", "/list", Reply::json(R"([{"id":"x"}])"));
    auto list =
        providers::send_json<std::vector<demo::Item>>(client, Request::post(server.url("/list")), "Stripe");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<demo::Item>{{"x", std::nullopt}}));
    EXPECT_EQ(server.last().header("Accept"), "application/json");
}

TEST(Client, SendsExactlyTheHeadersAsked) {
    HttpServer server;
    server.fallback(Reply::json("{}"));
    const auto client = make_client();

    // The token has a leading and a trailing space, to show it is sent as given.
    ASSERT_EQ(get_body(client, server.url("/v2/projects"), " spaced token "), "body:{}");
    auto get = server.last();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/v2/projects");
    EXPECT_EQ(get.header_count("Authorization"), 1u);
    // The server trims the value's edges; the raw head shows the token went out unchanged.
    EXPECT_NE(get.head.find("Authorization: Bearer  spaced token \r\n"), std::string::npos) << get.head;
    EXPECT_EQ(get.header_count("Accept"), 1u);
    EXPECT_EQ(get.header("Accept"), "application/json");
    EXPECT_EQ(get.header("User-Agent"), "tarvelo");
    EXPECT_FALSE(get.has_header("Content-Type"));
    EXPECT_FALSE(get.has_header("Expect"));

    // A body big enough that libcurl would ask for 100-continue.
    const std::string big(5000, 'x');
    // The JSON body sets Content-Type itself, and no Expect header appears even at this size.
    ASSERT_TRUE(
        providers::send_for_body(client, Request::post(server.url("/q")).json({{"query", big}}), "Expo"));
    auto post = server.last();
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body, R"({"query":")" + big + R"("})");
    EXPECT_FALSE(post.has_header("Expect"));

    // A form body: the space in the value becomes '+', '&' becomes %26, and the pairs keep their
    // order.
    auto form =
        Request::post(server.url("/v2/getMonitors")).form({{"api_key", "k 1&2"}, {"format", "json"}}, true);
    auto plain = providers::send(client, form);
    EXPECT_EQ(plain.status, 200);
    post = server.last();
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.body, "api_key=k+1%262&format=json");
    // Sent without Accept: libcurl's "Accept: */*" must not appear either.
    EXPECT_FALSE(post.has_header("Accept")) << post.head;

    // credential_header sets its own header in place of a bearer token, so no Authorization goes
    // out.
    auto custom = Request::get(server.url("/server"));
    custom.credential_header("X-Postmark-Server-Token", "pm");
    ASSERT_TRUE(providers::send_for_body(client, custom, "Postmark"));
    EXPECT_EQ(server.last().header("X-Postmark-Server-Token"), "pm");
    EXPECT_FALSE(server.last().has_header("Authorization"));
}

// Requests one after another reuse the client's handles: each goes out as asked, with nothing left of
// the method, body, headers or credentials of the one before it.
TEST(Client, EachRequestLeavesNothingToTheNext) {
    // The list interleaves methods so that each request follows one with a different method, body
    // or set of headers; a GET right after the POST must show none of the POST's body, type, token
    // or extra header.
    HttpServer server;
    server.fallback(Reply::json(R"({"a":1})"));
    const auto client = make_client();

    auto post = Request::post(server.url("/post")).json({{"secret", "s"}});
    post.bearer("tok");
    post.header("X-Extra", "1");
    auto put = Request::post(server.url("/put")).form({{"api_key", "k"}}, true);
    put.method = "PUT";
    auto head = Request::get(server.url("/head"));
    head.method = "HEAD";
    auto del = Request::get(server.url("/delete"));
    del.method = "DELETE";
    del.credential_header("X-Token", "t");
    const Request get = Request::get(server.url("/get"));
    const Request empty_post = Request::post(server.url("/empty"));
    const struct {
        Request request;
        std::string method, body;
    } sent[] = {{post, "POST", R"({"secret":"s"})"},
                {get, "GET", ""},
                {put, "PUT", "api_key=k"},
                {get, "GET", ""},
                {head, "HEAD", ""},
                {get, "GET", ""},
                {del, "DELETE", ""},
                {empty_post, "POST", ""},
                {head, "HEAD", ""},
                {post, "POST", R"({"secret":"s"})"},
                {del, "DELETE", ""},
                {get, "GET", ""}};
    for (const auto& s : sent) {
        const auto reply = providers::send(client, s.request);
        // The path is taken from the last slash, so "/post" and the others label each expectation.
        const std::string path = s.request.url.substr(s.request.url.rfind('/'));
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, s.method == "HEAD" ? "" : R"({"a":1})") << path;
        const auto seen = server.last();
        EXPECT_EQ(seen.method, s.method) << path;
        EXPECT_EQ(seen.path, path);
        EXPECT_EQ(seen.body, s.body) << path;
        // Content-Length goes out for POST and PUT only, an empty POST included, and
        // Transfer-Encoding never.
        EXPECT_EQ(seen.has_header("Content-Length"), s.method == "POST" || s.method == "PUT") << seen.head;
        EXPECT_EQ(seen.has_header("Content-Type"), !s.body.empty()) << seen.head;
        EXPECT_EQ(seen.has_header("Authorization"), path == "/post") << seen.head;
        EXPECT_EQ(seen.has_header("X-Extra"), path == "/post") << seen.head;
        EXPECT_EQ(seen.has_header("X-Token"), path == "/delete") << seen.head;
        EXPECT_FALSE(seen.has_header("Transfer-Encoding")) << seen.head;
    }
}

TEST(Client, AppendsQueryPairsFormEncoded) {
    const struct {
        const char* url;
        providers::Pairs pairs;
        const char* expected;
    } cases[] = {
        {"https://h/p", {}, "https://h/p"},
        {"https://h/p?x=1", {}, "https://h/p?x=1"},
        {"https://h/p", {{"per_page", "1"}}, "https://h/p?per_page=1"},
        {"https://h/p?x=1", {{"a", "b c"}, {"d", "é/&="}}, "https://h/p?x=1&a=b+c&d=%C3%A9%2F%26%3D"},
        {"https://h/p?", {{"a", "1"}}, "https://h/p?a=1"},
        {"https://h/p#top", {{"a", "*-._~"}}, "https://h/p?a=*-._%7E#top"},
    };
    // No pairs leave the URL untouched; pairs join an existing query with '&', reuse a bare '?',
    // and go before a fragment. Encoding is form style: a space becomes '+', "é/&=" becomes
    // %C3%A9%2F%26%3D, and of "*-._~" only '~' is encoded, as %7E.
    for (const auto& c : cases) EXPECT_EQ(providers::append_query(c.url, c.pairs), c.expected) << c.url;

    HttpServer server;
    server.fallback(Reply::json("{}"));
    const auto client = make_client();
    auto req =
        providers::authorised_get(server.url("/v1/apps?org_slug=x"), "t", {{"limit", "10"}, {"q", "a b"}});
    ASSERT_TRUE(providers::send_for_body(client, req, "Fly.io"));
    EXPECT_EQ(server.last().query, "org_slug=x&limit=10&q=a+b");
}

// Qt takes the locale from the environment; a single-byte one must not let bytes above 127 through raw.
TEST(Client, FormEncodingIgnoresTheLocale) {
    // A temporary folder holds a single-byte locale built with localedef; LOCPATH points setlocale
    // at it.
    char folder[] = "/tmp/tarvelo-locale-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string built = std::string(folder) + "/en_US.ISO-8859-1";
    const std::string make = "localedef -i en_US -f ISO-8859-1 " + built + " >/dev/null 2>&1";
    const bool made = std::system(make.c_str()) == 0;
    const char* old_path = std::getenv("LOCPATH");
    const std::string saved_path = old_path ? old_path : "";
    setenv("LOCPATH", folder, 1);
    const bool switched = made && std::setlocale(LC_ALL, "en_US.ISO-8859-1") != nullptr;
    // The value holds the byte E9 on its own and then the UTF-8 bytes C3 A9; each byte must be
    // percent-encoded as it stands.
    const std::string encoded = providers::form_encode({{"branch", "caf\xE9 \xC3\xA9"}});
    // The locale and LOCPATH are restored and the folder removed before any check or skip, so
    // neither an assertion failure nor a skip leaves the process in the other locale.
    std::setlocale(LC_ALL, "C");
    if (old_path) {
        setenv("LOCPATH", saved_path.c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    std::filesystem::remove_all(folder);
    // When localedef or setlocale fails, there is nothing to compare, so the test skips instead of
    // failing.
    if (!switched) GTEST_SKIP() << "no single-byte locale could be built here";
    EXPECT_EQ(encoded, "branch=caf%E9+%C3%A9");
}

TEST(Client, RefusesHeaderValuesWithControlCharacters) {
    HttpServer server;
    server.fallback(Reply::json("{}"));
    const auto client = make_client();
    // Each token carries a control character (CR, LF, NUL, 0x01 or DEL); each request fails as
    // unreachable before any byte is sent, which the zero request count below confirms.
    for (const std::string& token :
         std::vector<std::string>{"x\r\nX-Injected: 1", std::string("a\nb"), std::string("a\0b", 3),
                                  std::string("a\x01"), std::string("a\x7f"), std::string("a\rb")}) {
        EXPECT_EQ(get_body(client, server.url("/"), token), "Neon unreachable");
    }
    // The same rule holds for a credential header set on a POST.
    auto railway = Request::post(server.url("/graphql/v2")).json({{"query", "{}"}});
    railway.credential_header("Project-Access-Token", "t\nX-Evil: 1");
    EXPECT_EQ(outcome(providers::send_for_body(client, railway, "Railway")), "Railway unreachable");
    EXPECT_EQ(server.request_count(), 0u);

    // A tab is allowed inside a value.
    EXPECT_EQ(get_body(client, server.url("/"), "a\tb"), "body:{}");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Client, UnreachableWhenNoStatusArrives) {
    // A closed port, a late reply, a dropped connection, a malformed or empty URL, an ftp URL and
    // a URL containing CR LF all read as unreachable through get_body.
    const auto client = make_client(300ms);
    std::string closed_url;
    {
        HttpServer gone;
        closed_url = gone.url("/x");
    }
    HttpServer server;
    server.on("GET", "/late", Reply::json("{}").after(2s));
    server.on("GET", "/drop", Reply::json("{}").close_before_reply());
    for (const std::string& url : std::vector<std::string>{
             closed_url, server.url("/late"), server.url("/drop"), std::string("not a url"),
             std::string("ftp://127.0.0.1/x"), std::string(""), server.url("/a\r\nX-Injected: 1")}) {
        EXPECT_EQ(get_body(client, url), "Neon unreachable") << url;
    }
    // send itself still tells a time-out from an address that refuses.
    const auto late = providers::send(client, Request::get(server.url("/late")));
    EXPECT_EQ(late.failure, Failure::TimedOut);
    EXPECT_EQ(providers::send(client, Request::get(closed_url)).failure, Failure::Unreachable);
}

TEST(Client, UnexpectedWhenTheBodyBreaksOff) {
    HttpServer server;
    server.on("GET", "/stall", Reply::json(R"({"a":1})").stall_after_head());
    server.on("GET", "/cut", Reply::json(R"({"values":[1,2,3]})").cut_body());
    // With a cap of 1024 bytes, a body of 2050 bytes is refused and one of 1002 bytes passes; a
    // body that stalls after its head is also an unexpected response, not an unreachable one.
    server.on("GET", "/big", Reply::json(std::string(2048, ' ') + "{}"));
    server.on("GET", "/fits", Reply::json(std::string(1000, ' ') + "{}"));
    const auto client = make_client(300ms, "", 1024);
    EXPECT_EQ(get_body(client, server.url("/stall")), "unexpected Neon response");
    EXPECT_EQ(get_body(client, server.url("/cut")), "unexpected Neon response");
    EXPECT_EQ(get_body(client, server.url("/big")), "unexpected Neon response");
    EXPECT_EQ(get_body(client, server.url("/fits")), "body:" + std::string(1000, ' ') + "{}");
}

// A streamed body isn't held to the client's cap on bodies nor to its time-out of the whole request,
// only to limits of its own; what the stream refuses ends the transfer.
TEST(Client, StreamedBodiesHaveLimitsOfTheirOwn) {
    HttpServer server;
    // 32 KiB, more than the client's 1024-byte cap; /slow answers after 600 ms, past the client's
    // 300 ms limit.
    const std::string large(32u << 10, 'x');
    server.on("GET", "/large", Reply::json(large));
    server.on("GET", "/slow", Reply::json("{}").after(600ms));
    server.on("GET", "/missing", Reply::json("{}", 404));
    // No length declared: the cap holds what arrives.
    std::string chunks;
    // Eight chunks of 4096 bytes each, 1000 in hex, with no Content-Length, so only the stream's
    // cap can stop them.
    for (size_t at = 0; at < large.size(); at += 4096)
        chunks += fmt::format("1000\r\n{}\r\n", large.substr(at, 4096));
    server.on("GET", "/chunked", Reply{200, {{"Transfer-Encoding", "chunked"}}, chunks + "0\r\n\r\n"});
    const auto client = make_client(300ms, "", 1024);
    // Without a stream, both replies fail on the client's own limits.
    EXPECT_EQ(get_body(client, server.url("/large")), "unexpected Neon response");
    EXPECT_EQ(get_body(client, server.url("/slow")), "Neon unreachable");

    const struct {
        const char* path;
        uint64_t max_bytes;
        bool refuse;  // the stream takes nothing
        long status;
        Failure failure;
        bool too_large;
        std::string received;
        bool partly = false;  // any start of `received` within the cap may have arrived
    } cases[] = {
        {"/large", 64u << 10, false, 200, Failure::None, false, large},
        {"/slow", 64u << 10, false, 200, Failure::None, false, "{}"},
        {"/large", 16u << 10, false, 200, Failure::BodyUnreadable, true, ""},  // declared longer
        {"/large", 64u << 10, true, 200, Failure::BodyUnreadable, false, ""},
        {"/missing", 64u << 10, false, 404, Failure::None, false, ""},
        {"/chunked", 64u << 10, false, 200, Failure::None, false, large},
        {"/chunked", 16u << 10, false, 200, Failure::BodyUnreadable, true, large, true},
    };
    // Each case collects what the stream's write accepts. A declared length over max_bytes is
    // refused before anything is written; a chunked body is cut once it passes the cap, so only a
    // prefix arrives. A 404 comes back as its status with nothing written, and r.body stays empty
    // in every case.
    for (const auto& c : cases) {
        std::string received;
        providers::BodyStream stream;
        stream.max_bytes = c.max_bytes;
        stream.write = [&](std::string_view piece) {
            if (c.refuse) return false;
            received += piece;
            return true;
        };
        const auto r = providers::send(client, Request::get(server.url(c.path)), stream);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.failure, c.failure) << c.path;
        EXPECT_EQ(r.body_too_large, c.too_large) << c.path;
        if (c.partly) {
            EXPECT_LE(received.size(), c.max_bytes) << c.path;
            EXPECT_TRUE(c.received.starts_with(received)) << c.path;
        } else {
            EXPECT_EQ(received.size(), c.received.size()) << c.path;
            EXPECT_TRUE(received == c.received) << c.path;
        }
        EXPECT_EQ(r.body, "") << c.path;
    }
}

TEST(Client, VerifiesTlsAgainstTheGivenCa) {
    const auto& tls = tls_files();
    // The leaf is signed by tls.ca and the self-signed certificate is not; only the first request
    // reaches a handler, as the final count shows.
    HttpServer good({.tls = &tls.leaf});
    HttpServer self({.tls = &tls.self_signed});
    good.fallback(Reply::json("{}"));
    self.fallback(Reply::json("{}"));

    EXPECT_EQ(get_body(make_client(5s, tls.ca), good.url("/")), "body:{}");
    EXPECT_EQ(get_body(make_client(5s, tls.ca), self.url("/")), "Neon unreachable");
    EXPECT_EQ(get_body(make_client(5s), good.url("/")),
              "Neon unreachable");  // the system roots don't know it
    // The name must match too.
    auto other = tarvelo::testing::make_leaf("other", {"example.test"});
    HttpServer wrong({.tls = &other});
    wrong.fallback(Reply::json("{}"));
    EXPECT_EQ(get_body(make_client(5s, tls.ca), wrong.url("/")), "Neon unreachable");
    EXPECT_EQ(good.request_count(), 1u);
}

TEST(Client, RedirectsDropCredentialsWhenLeavingTheOrigin) {
    HttpServer home;
    // A different host on the same machine is another origin for the redirect rules.
    HttpServer away({.host = "127.0.0.2"});
    away.fallback(Reply::json(R"({"moved":true})"));
    home.on("GET", "/same", Reply::redirect(302, "/final"));
    home.on("GET", "/final", Reply::json("{}"));
    home.on("GET", "/away", Reply::redirect(301, away.url("/there")));
    home.on("POST", "/away307", Reply::redirect(307, away.url("/there")));
    const auto client = make_client();

    // A redirect within the origin keeps the bearer token.
    EXPECT_EQ(get_body(client, home.url("/same")), "body:{}");
    EXPECT_EQ(home.last().path, "/final");
    EXPECT_EQ(home.last().header("Authorization"), "Bearer tok");

    auto req = providers::authorised_get(home.url("/away"), "tok", {});
    // Leaving the origin drops Authorization and every header set through credential_header, while
    // a plain header is kept.
    req.credential_header("X-Checkly-Account", "acct").header("X-Plain", "kept");
    EXPECT_EQ(outcome(providers::send_for_body(client, req, "Checkly")), R"(body:{"moved":true})");
    auto there = away.last();
    EXPECT_EQ(there.path, "/there");
    EXPECT_FALSE(there.has_header("Authorization"));
    EXPECT_FALSE(there.has_header("X-Checkly-Account"));
    EXPECT_EQ(there.header("X-Plain"), "kept");

    // A 307 keeps POST across origins, but the form holding the key arrives empty, and "secret"
    // appears in none of the heads the other server received.
    auto form = Request::post(home.url("/away307")).form({{"api_key", "secret"}}, true);
    EXPECT_EQ(providers::send(client, form).status, 200);
    EXPECT_EQ(away.last().method, "POST");
    EXPECT_EQ(away.last().body, "");
    for (const auto& r : away.requests()) EXPECT_EQ(r.head.find("secret"), std::string::npos);
}

TEST(Client, RedirectRules) {
    const auto& tls = tls_files();
    HttpServer plain;
    HttpServer secure({.tls = &tls.leaf});
    plain.fallback(Reply::json("{}"));
    // Routes /hop0 to /hop10 each redirect to the next, ending at /hop11 on the fallback: from
    // /hop1 that takes ten redirects, from /hop0 eleven, one more than is followed.
    for (int i = 0; i < 11; ++i)
        plain.on("GET", "/hop" + std::to_string(i), Reply::redirect(302, "/hop" + std::to_string(i + 1)));
    plain.on("GET", "/ftp", Reply::redirect(302, "ftp://127.0.0.1/file"));
    plain.on("POST", "/see-other", Reply::redirect(303, "/result"));
    secure.on("GET", "/down", Reply::redirect(302, plain.url("/insecure")));
    const auto client = make_client(5s, tls.ca);

    EXPECT_EQ(get_body(client, plain.url("/hop1")), "body:{}");  // ten redirects
    EXPECT_EQ(plain.last().path, "/hop11");
    EXPECT_EQ(get_body(client, plain.url("/hop0")), "Neon unreachable");  // eleven
    EXPECT_EQ(get_body(client, plain.url("/ftp")), "Neon unreachable");
    // A redirect not followed is told from an address followed to that doesn't answer.
    plain.on("GET", "/gone", Reply::redirect(302, fmt::format("http://127.0.0.1:{}/", tt::closed_port())));
    // redirect_refused tells a redirect the client would not follow from one followed to a closed
    // port.
    for (const auto& [path, refused] : {std::pair{"/hop0", true}, {"/ftp", true}, {"/gone", false}}) {
        const auto r = providers::send(client, Request::get(plain.url(path)));
        EXPECT_EQ(r.failure, Failure::Unreachable) << path;
        EXPECT_EQ(r.redirect_refused, refused) << path;
    }

    // A 303 turns the POST into a GET and drops its body type.
    auto post = Request::post(plain.url("/see-other")).json({{"a", 1}});
    EXPECT_EQ(providers::send(client, post).status, 200);
    EXPECT_EQ(plain.last().method, "GET");
    EXPECT_FALSE(plain.last().has_header("Content-Type"));

    // https to http: refused while credentials ride along, followed for a plain check.
    plain.clear_requests();
    // The same https-to-http redirect is refused when a token rides along, so plain sees nothing;
    // with no token and only the head wanted, it is followed, and check.url reports where it
    // ended.
    EXPECT_EQ(get_body(client, secure.url("/down")), "Neon unreachable");
    EXPECT_EQ(plain.request_count(), 0u);
    auto check = providers::send(client, Request::get(secure.url("/down")), BodyMode::HeadOnly);
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.url, plain.url("/insecure"));
}

TEST(Client, HeadOnlyStopsAtTheResponseHead) {
    HttpServer server;
    server.on("GET", "/slow-body", Reply::json(R"({"a":1})").stall_after_head());
    server.on("GET", "/missing", Reply::json("{}", 404).stall_after_head());
    server.on("GET", "/moved", Reply::redirect(308, "/slow-body"));
    server.on("GET", "/late", Reply::json("{}").after(2s));
    const auto client = make_client(400ms);

    // A stalled body doesn't hold a HeadOnly request: it returns at the head, well within the 400
    // ms limit, with headers but no body, and a redirect to it is followed first.
    for (const char* path : {"/slow-body", "/moved"}) {
        auto r = providers::send(client, Request::get(server.url(path)), BodyMode::HeadOnly);
        EXPECT_EQ(r.failure, Failure::None) << path;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_TRUE(r.body.empty());
        EXPECT_LT(r.elapsed, 400ms);
    }
    // A 404 is just a status in HeadOnly mode, while a head that never arrives still times out.
    auto missing = providers::send(client, Request::get(server.url("/missing")), BodyMode::HeadOnly);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(providers::send(client, Request::get(server.url("/late")), BodyMode::HeadOnly).failure,
              Failure::TimedOut);
}

// A reply whose body isn't wanted still leaves its connection to the next request when the body is
// small and of known length; any other is dropped at its head with its connection, so each of its two
// requests opens one, and a long body stays mostly unsent. Whatever the body does, the outcome is the head's.
TEST(Client, UnreadRepliesKeepTheirConnection) {
    const std::string small(300, 'x');
    // Exactly 64 KiB, 65,536 bytes; the "over the limit" case adds one byte.
    const std::string at_limit = std::string((64 << 10) - 2, ' ') + "{}";  // 64 KiB
    const std::string large = std::string((16 << 20) - 2, ' ') + "{}";
    const auto with_body = [](Reply reply, std::string body) {
        reply.body = std::move(body);
        return reply;
    };
    const struct {
        const char* name;
        Reply reply;
        BodyMode mode;
        const char* outcome;     // get_body's, or the status for HeadOnly
        bool kept;               // both requests went over one connection, else over one each
        bool long_body = false;  // less than one whole body was sent for both requests
    } cases[] = {
        {"503", Reply::json(R"({"message":")" + small + R"("})", 503), BodyMode::Success, "Neon API 503",
         true},
        {"404", Reply::json(R"({"message":"gone"})", 404), BodyMode::Success,
         "Neon doesn't know that, it may have been deleted", true},
        {"401, empty", Reply::with_status(401), BodyMode::Success, "Neon rejected the credentials", true},
        {"500 at the limit", Reply::json(at_limit, 500), BodyMode::Success, "Neon API 500", true},
        {"redirect", with_body(Reply::redirect(301, "/ok"), "<a href=/ok>moved</a>"), BodyMode::Success,
         "body:{}", true},
        {"head only", Reply::json(R"({"state":"ready"})"), BodyMode::HeadOnly, "200", true},
        {"head only, 204", Reply::with_status(204), BodyMode::HeadOnly, "204", true},
        // Bodies the client can't drain cheaply are dropped with their connection; the outcome stands.
        {"over the limit", Reply::json(at_limit + " ", 503), BodyMode::Success, "Neon API 503", false},
        {"large", Reply::json(large, 503), BodyMode::Success, "Neon API 503", false, true},
        {"chunked", Reply{503, {{"Transfer-Encoding", "chunked"}}, "2\r\n{}\r\n0\r\n\r\n"}, BodyMode::Success,
         "Neon API 503", false},
        {"cut", Reply::json(R"({"message":")" + small + R"("})", 503).cut_body(), BodyMode::Success,
         "Neon API 503", false},
        // Announced and never sent: the reply doesn't wait for it, not even with no time-out to speak of.
        {"stalled", Reply::json("{}", 503).stall_after_head(), BodyMode::Success, "Neon API 503", false},
        {"stalled, head only", Reply::json("{}").stall_after_head(), BodyMode::HeadOnly, "200", false},
    };
    for (const auto& c : cases) {
        HttpServer server;
        server.on("GET", "/reply", c.reply);
        server.on("GET", "/ok", Reply::json("{}"));
        // A one-hour limit, so no stalled case can end through the time-out.
        const auto client = make_client(1h);
        // Two rounds per case: a kept connection means one connection for both, and a dropped one
        // means two.
        for (int round = 0; round < 2; ++round) {
            const std::string got =
                c.mode == BodyMode::HeadOnly
                    ? std::to_string(
                          providers::send(client, Request::get(server.url("/reply")), c.mode).status)
                    : get_body(client, server.url("/reply"));
            EXPECT_EQ(got, c.outcome) << c.name;
        }
        EXPECT_EQ(server.connection_count(), c.kept ? 1u : 2u) << c.name;
        if (c.long_body) {
            EXPECT_LT(server.bytes_sent(), large.size()) << c.name;
        }
    }
}

// A short body that is read past and dropped gets half a second after its head; one announced and never
// sent ends there, alone and beside others doing the same, not at the loop's next idle wake-up a second
// later. The bound leaves room for a loaded machine and still stays under that second.
TEST(Client, ADroppedBodyEndsAtItsLimit) {
    // The body of 100 bytes is announced and never sent, and the client has an hour-long time-out,
    // so only the drop limit can end the request.
    HttpServer server;
    server.on("GET", "/stalled", Reply::json(std::string(100, 'x'), 503).stall_after_head());
    const auto client = make_client(1h);
    // Run once alone and once as eight concurrent threads on one client; every thread must get the
    // 503 text within 900 ms.
    for (const int at_once : {1, 8}) {
        std::vector<std::string> got(at_once);
        std::vector<std::chrono::steady_clock::duration> took(at_once);
        std::vector<std::thread> threads;
        for (int i = 0; i < at_once; ++i) {
            threads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                got[i] = get_body(client, server.url("/stalled"));
                took[i] = std::chrono::steady_clock::now() - start;
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < at_once; ++i) {
            EXPECT_EQ(got[i], "Neon API 503") << at_once << " at once";
            EXPECT_LT(took[i], 900ms) << at_once << " at once";
        }
    }
}

TEST(Client, RuntimeStopEndsTransfers) {
    HttpServer server;
    server.on("GET", "/ok", Reply::json("{}"));
    server.on("GET", "/stuck", Reply::json("{}").after(1h));
    const auto client = make_client(1h);

    // A token stopped before the request ends it at once, even against a server that answers; once
    // the binding is gone, the same client works again.
    std::stop_source stopped;
    stopped.request_stop();
    {
        tarvelo::runtime::StopBinding binding(stopped.get_token());
        EXPECT_EQ(get_body(client, server.url("/ok")), "Neon unreachable");
    }
    EXPECT_EQ(get_body(client, server.url("/ok")), "body:{}");

    // A request already waiting on a silent server gives up once the stop comes.
    std::stop_source later;
    // The stop is requested only after the server has counted two requests, so /stuck has to be
    // under way when it comes.
    std::thread quitter([&] {
        server.wait_for_requests(2, 1h);
        later.request_stop();
    });
    {
        tarvelo::runtime::StopBinding binding(later.get_token());
        EXPECT_EQ(get_body(client, server.url("/stuck")), "Neon unreachable");
    }
    quitter.join();
}

TEST(Client, OneClientServesManyThreads) {
    HttpServer server;
    server.on("GET", "/n", [](const tarvelo::testing::Request& r) { return Reply::json(r.query); });
    const auto client = make_client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // Each thread works on its own copy of the client and checks that the echoed query matches
        // its own number, so a reply crossing to another request would lower the count below 8 ×
        // 20 = 160.
        threads.emplace_back([&, t, copy = client] {
            for (int i = 0; i < 20; ++i) {
                const std::string q = std::to_string(t * 100 + i);
                auto r = providers::send_for_body(
                    copy, providers::authorised_get(server.url("/n"), "t", {{"i", q}}), "X");
                if (r && *r == "i=" + q) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 160);
}

TEST(Client, ThreadsShareConnections) {
    // A connection one thread opened, once idle, serves the next request of another thread.
    const auto& tls = tls_files();
    for (const bool secure : {false, true}) {
        HttpServer server(HttpServer::Options{.tls = secure ? &tls.leaf : nullptr});
        server.on("GET", "/a", Reply::json("{}"));
        const auto client = make_client(5s, secure ? tls.ca : "");
        // Each thread is joined before the next starts, so every request finds the previous
        // connection idle; one connection in total, for http and for https, shows reuse across
        // threads.
        for (int i = 0; i < 3; ++i)
            std::thread([&] { EXPECT_EQ(get_body(client, server.url("/a")), "body:{}"); }).join();
        EXPECT_EQ(server.connection_count(), 1u) << (secure ? "https" : "http");
    }
}

TEST(Client, DefaultOptionsAndEndpoints) {
    auto defaults = providers::default_client_options();
    EXPECT_EQ(defaults.timeout, 10s);
    EXPECT_TRUE(defaults.ca_file.empty());
    // Looks up the base address that the named endpoint has in the given Endpoints.
    const auto of = [](const providers::Endpoints& e, std::string_view name) {
        return e.of(*providers::address(name));
    };
    EXPECT_EQ(of(defaults.endpoints, "neon"), "https://console.neon.tech/api/v2");

    // Rebasing keeps each service's own path under the new origin, for example /api/v2 for neon
    // and /v2/getMonitors for uptimerobot, while neon_web stays at its public address.
    auto local = providers::Endpoints::at("http://127.0.0.1:8080");
    EXPECT_EQ(of(local, "neon"), "http://127.0.0.1:8080/api/v2");
    EXPECT_EQ(of(local, "vercel"), "http://127.0.0.1:8080");
    EXPECT_EQ(of(local, "uptimerobot"), "http://127.0.0.1:8080/v2/getMonitors");
    EXPECT_EQ(of(local, "neon_web"), "https://console.neon.tech");

    ClientOptions moved;
    moved.endpoints = local;
    // Changing the defaults changes clients built afterwards; the original defaults are put back
    // at the end so later tests see them.
    providers::set_default_client_options(moved);
    auto client = providers::http_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->address(*providers::address("github")), "http://127.0.0.1:8080");
    providers::set_default_client_options(defaults);
}

TEST(Params, ReadersAndTexts) {
    const Extras extras = Extras::parse(R"({
        "spaced": "  main ", "blank": "   ", "nbsp": "\u00a0\u2003", "num": 7, "zero": 0,
        "max": 18446744073709551615, "neg": -1, "float": 2.0, "digits": "2", "flag": true, "nul": null
    })");
    // Strings come back as given, spaces included; a blank string, one made only of Unicode spaces
    // such as U+00A0 and U+2003, any non-string and an absent key all give nullopt.
    EXPECT_EQ(providers::param_str(extras, "spaced"), "  main ");
    for (const char* key : {"blank", "nbsp", "num", "flag", "nul", "absent"})
        EXPECT_EQ(providers::param_str(extras, key), std::nullopt) << key;

    // Only non-negative integers pass, up to 18446744073709551615; negatives, 2.0, the string "2",
    // booleans and null do not.
    EXPECT_EQ(providers::param_u64(extras, "zero"), 0u);
    EXPECT_EQ(providers::param_u64(extras, "num"), 7u);
    EXPECT_EQ(providers::param_u64(extras, "max"), 18446744073709551615u);
    for (const char* key : {"neg", "float", "digits", "flag", "nul", "absent"})
        EXPECT_EQ(providers::param_u64(extras, key), std::nullopt) << key;
    Extras built = Extras::object();
    // Values set in code arrive as signed integers and are accepted when non-negative.
    built["port"] = 5432;  // a signed integer when built in code
    built["minus"] = -5;
    EXPECT_EQ(providers::param_u64(built, "port"), 5432u);
    EXPECT_EQ(providers::param_u64(built, "minus"), std::nullopt);

    auto missing = providers::require_param(extras, "project_id");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "project_id is missing");
    // A present parameter is returned unchanged, spaces included.
    EXPECT_EQ(*providers::require_param(extras, "spaced"), "  main ");
    EXPECT_EQ(providers::unknown_provider("foo"), "unknown provider foo");
}

TEST(NoProxy, NamesSuffixesAddressesAndRanges) {
    const struct {
        const char* list;
        const char* host;
        bool exempt;
    } cases[] = {
        {"*", "example.com", true},
        {"example.com", "example.com", true},
        {"example.com", "EXAMPLE.com.", true},
        {".example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {"example.com.", "api.example.com", true},
        {"example.com", "nonexample.com", false},
        {"api.example.com", "example.com", false},
        {"other.test, example.com", "www.example.com", true},
        {"other.test\texample.com", "www.example.com", true},
        {"other.test,,", "www.example.com", false},
        {"", "example.com", false},
        {"*.example.com", "api.example.com", false},  // no wildcards, as libcurl has it
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.4.5.6", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"fd00::/8", "[fd12::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        // An IPv6 entry in brackets, as the address stands in a URL; compared as addresses, not texts.
        {"[fd00::2]", "[fd00::2]", true},
        {"[fd00:0::2]", "[fd00::2]", true},
        {"[fd00::2]", "[FD00:0:0::2]", true},
        {"[fd00::]/16", "[fd00::2]", true},
        {"[fd00::2]", "[fd00::3]", false},
        {"[127.0.0.1]", "127.0.0.1", false},
        // An IPv4 address and its IPv4-mapped IPv6 form reach one machine: a range in either covers both.
        {"10.0.0.0/8", "[::ffff:10.1.2.3]", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "[::FFFF:a01:203]", true},
        {"10.1.2.3", "[::ffff:10.1.2.3]", true},
        {"10.0.0.0/8", "[::ffff:11.1.2.3]", false},
        {"10.0.0.0/8", "[::10.1.2.3]", false},  // IPv4-compatible, not mapped
        {"10.0.0.0/8", "[::ffff:0:10.1.2.3]", false},
        {"[::ffff:10.0.0.0]/104", "10.1.2.3", true},
        {"::ffff:10.1.2.3", "10.1.2.3", true},
        {"::ffff:10.1.2.3", "10.1.2.4", false},
        {"fd00::/8", "10.1.2.3", false},
        // Wide full stops at either end of an entry are read as '.', as IDNA reads them inside a name.
        {"\u3002test", "a.test", true},
        {"\u3002test", "test", true},
        {"\u3002test", "atest", false},
        {"a.test\u3002", "a.test", true},
        {"a.test\u3002", "b.a.test", true},
        {"\uff0etest", "a.test", true},
        {"a.test\uff0e", "a.test", true},
        {"\uff61test", "a.test", true},
        {"a.test\uff61", "a.test", true},
        {"\u3002b\u00fccher.test\u3002", "gitlab.xn--bcher-kva.test", true},
        {"\u3002", "a.test", false},
        // Names written in Unicode or in their ASCII form, for a host in either.
        {"gitlab.b\u00fccher.test", "gitlab.xn--bcher-kva.test", true},
        {".b\u00fccher.test", "gitlab.xn--bcher-kva.test", true},
        {"B\u00dcCHER.test.", "gitlab.xn--bcher-kva.test", true},
        {"xn--bcher-kva.test", "gitlab.xn--bcher-kva.test", true},
        {".xn--bcher-kva.test", "gitlab.b\u00fccher.test", true},
        {"b\u00fccher.test", "xn--bcher-kva.test.", true},
        {"b\u00fccher.test", "bucher.test", false},
        {"other.test, b\xfc"
         "cher.test, .b\u00fccher.test",
         "gitlab.xn--bcher-kva.test", true},
    };
    // An entry matches the host itself or any name under it on a label boundary, ignoring case and
    // trailing dots; entries are split on commas and whitespace. Address entries and ranges
    // compare as addresses, so an IPv4 range also covers the IPv4-mapped IPv6 form, and a prefix
    // over the address length, as in /33, matches nothing.
    for (const auto& c : cases)
        EXPECT_EQ(providers::no_proxy_matches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

// Every spelling of an address of this machine, and the names under "localhost"; nothing that reaches
// another machine.
TEST(Loopback, EveryFormOfThisMachine) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},
        {"LocalHost.", true},
        {"api.localhost", true},
        {"API.LOCALHOST.", true},
        {"localhost.test", false},
        {"mylocalhost", false},
        {"127.0.0.1", true},
        {"127.4.5.6", true},
        {"127.1", true},
        {"2130706433", true},
        {"0x7f.0.0.1", true},
        {"0177.0.0.1", true},
        {"127.0.0.1 x", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::1", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[::1%lo]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[::FFFF:127.9.8.7]", true},
        {"[::ffff:7f00:1]", true},
        {"::ffff:127.0.0.1", true},
        {"[::ffff:10.0.0.1]", false},
        {"[::127.0.0.1]", false},  // IPv4-compatible: no address of this machine
        {"[::2]", false},
        {"[fe80::1]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(providers::is_loopback_host(c.host), c.loopback) << c.host;
}

// Through a CONNECT proxy the reply that counts is the server's: its status, its certificate, its
// silence. The proxy's "200 Connection established" must never stand in for it.
TEST(ClientProxy, TheServersReplyCountsNotTheProxys) {
    const auto& tls = tls_files();
    // Named targets: requests to loopback addresses don't take the proxy.
    static const auto named = tt::make_leaf("proxied", {"good.proxy.test"});
    // good is reached only through the proxy's route for good.proxy.test:443; self.proxy.test
    // leads to a self-signed server and silent.proxy.test to a listener that never answers.
    HttpServer good({.tls = &named});
    good.on("GET", "/ok", Reply::json("{}"));
    HttpServer self_signed({.tls = &tls.self_signed});
    self_signed.fallback(Reply::json("{}"));
    const tt::Listener silent = tt::listen_on("127.0.0.1");
    tt::ConnectProxy proxy;
    proxy.route("good.proxy.test:443", good.port());
    proxy.route("self.proxy.test:443", self_signed.port());
    proxy.route("silent.proxy.test:443", silent.port);
    tt::ProxyEnvironment environment(proxy.url());
    const HttpClient client = make_client(5s, tls.ca);
    // A short limit, so the silent case times out quickly.
    const HttpClient impatient = make_client(300ms, tls.ca);  // for the server that never answers

    const struct {
        std::string url;
        long status;
        Failure failure;
        std::string website;  // check_website's text up to its time
    } cases[] = {
        {"https://good.proxy.test/ok", 200, Failure::None, "200 · "},
        {"https://good.proxy.test/missing", 404, Failure::None, "404 · "},
        {"https://self.proxy.test/", 0, Failure::Unreachable, "unreachable"},
        {"https://silent.proxy.test/", 0, Failure::TimedOut, "timed out"},
    };
    // Each URL is sent once directly and once through check_website; the status, failure and
    // website text must be the target server's, and only a 200 is healthy.
    for (const auto& c : cases) {
        const HttpClient& used = c.failure == Failure::TimedOut ? impatient : client;
        const auto r = providers::send(used, Request::get(c.url));
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.failure, c.failure) << c.url;
        const auto site = tarvelo::http::check_website(used, c.url, std::nullopt);
        EXPECT_EQ(site.text.substr(0, c.website.size()), c.website) << c.url << ": " << site.text;
        EXPECT_EQ(site.health, c.status == 200 ? tarvelo::Health::Ok : tarvelo::Health::Failing) << c.url;
    }
    EXPECT_EQ(get_body(client, "https://good.proxy.test/missing"),
              "Neon doesn't know that, it may have been deleted");

    const auto seen = proxy.targets();
    for (const char* target : {"good.proxy.test:443", "self.proxy.test:443", "silent.proxy.test:443"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), target), seen.end()) << target;
    // Two requests each for /ok and /missing from the loop, plus the get_body above, make five.
    EXPECT_EQ(good.request_count(), 5u);
}

// A proxy would see what is sent to this machine, over plain http the token too: loopback hosts are
// reached directly, whatever the environment names.
TEST(ClientProxy, LoopbackIsNeverProxied) {
    const auto& tls = tls_files();
    // Four targets on this machine: plain http, https, IPv6 and a second loopback address.
    HttpServer plain, secure({.tls = &tls.leaf}), v6({.host = "::1"}), other({.host = "127.0.0.2"});
    for (HttpServer* s : {&plain, &secure, &v6, &other}) s->fallback(Reply::json("{}"));
    // The proxy records whatever reaches it and answers 502, so a request sent through it would
    // show up in its count.
    HttpServer proxy;  // records whatever reaches it, tunnels and proxied requests alike
    proxy.fallback(Reply::with_status(502));
    tt::ProxyEnvironment environment(proxy.origin());
    const HttpClient client = make_client(5s, tls.ca);

    const struct {
        std::string url;
        HttpServer* server;
    } cases[] = {
        {plain.url("/"), &plain},
        {fmt::format("http://localhost:{}/", plain.port()), &plain},
        {fmt::format("http://LocalHost:{}/", plain.port()), &plain},
        {secure.url("/"), &secure},
        {fmt::format("https://localhost:{}/", secure.port()), &secure},
        {v6.url("/"), &v6},
        {other.url("/"), &other},
        // Every other form of a loopback address.
        {fmt::format("http://[::ffff:127.0.0.1]:{}/", plain.port()), &plain},
        {fmt::format("http://[::FFFF:7f00:1]:{}/", plain.port()), &plain},
        {fmt::format("http://127.1:{}/", plain.port()), &plain},
        {fmt::format("http://2130706433:{}/", plain.port()), &plain},
        {fmt::format("http://localhost.:{}/", plain.port()), &plain},
        {fmt::format("http://[0:0:0:0:0:0:0:1]:{}/", v6.port()), &v6},
        {fmt::format("http://[::1%25lo]:{}/", v6.port()), &v6},
        {fmt::format("http://[::ffff:127.0.0.2]:{}/", other.port()), &other},
    };
    // Each spelling must reach its own server directly and carry the token, and the proxy must see
    // none of them.
    for (const auto& c : cases) {
        const size_t before = c.server->request_count();
        EXPECT_EQ(get_body(client, c.url, "secret"), "body:{}") << c.url;
        EXPECT_EQ(c.server->request_count(), before + 1) << c.url;
        EXPECT_EQ(c.server->last().header("authorization"), "Bearer secret") << c.url;
    }
    EXPECT_EQ(proxy.request_count(), 0u);

    // The environment is in force for every other host.
    EXPECT_EQ(get_body(client, "http://elsewhere.test/", "secret"), "Neon API 502");
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(ClientProxy, NoProxyExemptsAHost) {
    HttpServer server;
    server.fallback(Reply::json("{}"));
    // The proxy points at a closed port, so the request only succeeds if the no_proxy range
    // exempts the server's address.
    tt::ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(tt::closed_port()), "127.0.0.0/8");
    EXPECT_EQ(get_body(make_client(), server.url("/")), "body:{}");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ClientStalls, InANamespaceOfItsOwn) {
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    // Runs the ClientInside tests in a new namespace where local.tarvelo.test resolves to
    // 127.0.0.1.
    EXPECT_EQ(tt::run_in_dns_namespace("ClientInside.*", {"127.0.0.1 local.tarvelo.test\n"}), 0);
}

// A name under "localhost" is this machine, and "127.0.0.1." that address: neither is asked of a name
// server. This one forwards every name under "localhost", and every name whose last label is "1", to a
// server that never answers.
TEST(ClientLoopback, InANamespaceOfItsOwn) {
    // Skips when this machine cannot create namespaces.
    std::string why;
    if (!tt::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tt::DnsNamespace setup;
    setup.slow_domain = "localhost/1";
    EXPECT_EQ(tt::run_in_dns_namespace("ClientLoopbackInside.*", setup), 0);
}

TEST(ClientLoopbackInside, NamesOfThisMachineAreAskedOfNoNameServer) {
    // Skips everywhere except inside the namespace that ClientLoopback starts.
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside ClientLoopback.InANamespaceOfItsOwn";
    const tt::SilentDnsServer silent;
    const auto& tls = tls_files();
    // The proxy variable is set, so any of these requests that asks the name server or goes
    // through the proxy shows up below.
    HttpServer plain, secure({.tls = &tls.leaf}), v6({.host = "::1"});
    for (HttpServer* s : {&plain, &secure, &v6}) s->fallback(Reply::json("{}"));
    HttpServer proxy;  // whatever reaches it was sent elsewhere than this machine
    proxy.fallback(Reply::with_status(502));
    const tt::ProxyEnvironment environment(proxy.origin());
    const HttpClient client = make_client(1s, tls.ca);
    const struct {
        std::string url;
        HttpServer* server;
    } cases[] = {
        {fmt::format("http://api.localhost:{}/", plain.port()), &plain},
        {fmt::format("http://API.LocalHost.:{}/", plain.port()), &plain},
        {fmt::format("http://a.b.localhost:{}/", plain.port()), &plain},
        {fmt::format("http://localhost:{}/", plain.port()), &plain},
        {fmt::format("http://v6.localhost:{}/", v6.port()), &v6},  // its other address
        {fmt::format("http://127.0.0.1.:{}/", plain.port()), &plain},
        {fmt::format("http://127.1.:{}/", plain.port()), &plain},
        {fmt::format("http://0x7f.0.0.1.:{}/", plain.port()), &plain},
        // Connected to as the address, its certificate's address checked.
        {fmt::format("https://127.0.0.1.:{}/", secure.port()), &secure},
    };
    for (const auto& c : cases) {
        const size_t before = c.server->request_count();
        EXPECT_EQ(get_body(client, c.url, "secret"), "body:{}") << c.url;
        EXPECT_EQ(c.server->request_count(), before + 1) << c.url;
        EXPECT_EQ(c.server->last().header("authorization"), "Bearer secret") << c.url;
    }
    // The website check goes the same way.
    EXPECT_EQ(tarvelo::http::check_website(client, fmt::format("http://status.localhost:{}/", plain.port()),
                                           std::nullopt)
                  .health,
              tarvelo::Health::Ok);
    // Neither the silent name server nor the proxy may have seen a request.
    EXPECT_FALSE(silent.asked());
    EXPECT_EQ(proxy.request_count(), 0u);
}

namespace {

// What a stalled look-up may cost at most with a limit of 0.5 s: far less than the resolver's own
// time-out (5 s a try), so a request that waits for the resolver can't pass.
constexpr auto stall_bound = 5s;

// Runs f and returns its result together with the elapsed steady-clock time.
template <class F>
auto timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    return std::make_pair(std::move(result), std::chrono::steady_clock::now() - start);
}

}  // namespace

// The tests below run only inside the namespace that the one above makes, whose resolver forwards
// *.slow.tarvelo.test to a nameserver that never answers.

TEST(ClientInside, AStalledResolverHoldsNoRequestPastItsLimit) {
    // Skips outside the namespace that ClientStalls starts.
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside ClientStalls.InANamespaceOfItsOwn";
    tt::SilentDnsServer silent;
    // An empty proxy environment, so the stalled look-ups are the client's own.
    tt::ProxyEnvironment no_proxy("");
    ClientOptions options;
    options.timeout = 500ms;
    // The rdap endpoint is moved under the stalled domain, so check_domain's registry look-up
    // stalls as well.
    options.endpoints.set("rdap", "https://rdap.slow.tarvelo.test");
    const HttpClient client = providers::http_client(options).value();

    // A service request, a website check and a domain check each end within stall_bound, with the
    // texts each path gives for an unreachable host.
    auto [service, t1] = timed([&] { return get_body(client, "https://api.slow.tarvelo.test/v1/items"); });
    EXPECT_EQ(service, "Neon unreachable");
    EXPECT_LT(t1, stall_bound);

    auto [site, t2] = timed(
        [&] { return tarvelo::http::check_website(client, "https://www.slow.tarvelo.test/", std::nullopt); });
    EXPECT_EQ(site.text, "timed out");
    EXPECT_EQ(site.health, tarvelo::Health::Failing);
    EXPECT_LT(t2, stall_bound);

    auto [domain, t3] = timed([&] { return tarvelo::expiry::check_domain(client, "example.com"); });
    EXPECT_EQ(domain.text, "the registry lookup is unreachable");
    EXPECT_LT(t3, stall_bound);
}

TEST(ClientInside, NamesAreLookedUpByTheClient) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside ClientStalls.InANamespaceOfItsOwn";
    tt::ProxyEnvironment no_proxy("");
    HttpServer server;
    server.fallback(Reply::json("{}"));
    const HttpClient client = make_client();
    const std::string port = std::to_string(server.port());
    // Mixed case and a trailing dot resolve the same way; the name that resolves nowhere fails, so
    // three requests reach the server.
    for (const std::string host : {"local.tarvelo.test", "LOCAL.tarvelo.test.", "local.tarvelo.test"})
        EXPECT_EQ(get_body(client, "http://" + host + ":" + port + "/"), "body:{}") << host;
    EXPECT_EQ(get_body(client, "http://missing.tarvelo.test:" + port + "/"), "Neon unreachable");
    EXPECT_EQ(server.request_count(), 3u);
}

// Every thread that sends reads the environment's no_proxy list as it stands: the list read before is
// kept only while the variable stays the same.
TEST(ClientInside, NoProxyFollowsTheEnvironment) {
    // Skips outside the namespace that ClientStalls starts.
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside ClientStalls.InANamespaceOfItsOwn";
    HttpServer server;
    server.fallback(Reply::json("{}"));
    HttpServer proxy;  // answers whatever it is handed itself
    proxy.fallback(Reply::with_status(502));
    const HttpClient client = make_client();
    const std::string url = fmt::format("http://local.tarvelo.test:{}/", server.port());
    const struct {
        const char* exempt;
        bool direct;
    } cases[] = {
        {"local.tarvelo.test", true},
        {"other.test", false},
        {"\u3002tarvelo.test", true},
        {"other.test", false},
        {"other.test, local.tarvelo.test\uff0e", true},
        {"[fd00::2], tarvelo.test.other", false},
        {".TARVELO.test", true},
    };
    // Each case sets the proxy variables and then sends from eight threads at once. Lists that
    // exempt the host alternate with lists that don't, so reading a stale list would send a
    // request the wrong way: directly it returns "body:{}", through the proxy "Neon API 502".
    for (const auto& c : cases) {
        const tt::ProxyEnvironment environment(proxy.origin(), c.exempt);
        std::vector<std::string> bodies(8);
        std::vector<std::thread> senders;
        for (auto& body : bodies) senders.emplace_back([&] { body = get_body(client, url); });
        for (auto& t : senders) t.join();
        for (const auto& body : bodies) EXPECT_EQ(body, c.direct ? "body:{}" : "Neon API 502") << c.exempt;
    }
}

TEST(ClientInside, WithAProxyOnlyTheProxysNameIsLookedUp) {
    if (!tt::in_dns_namespace()) GTEST_SKIP() << "runs inside ClientStalls.InANamespaceOfItsOwn";
    tt::SilentDnsServer silent;
    // A 500 ms limit for the case whose proxy name stalls.
    const HttpClient client = make_client(500ms);

    // The target's name goes to the proxy as it is, whatever the local resolver does with it.
    tt::ConnectProxy proxy;
    {
        tt::ProxyEnvironment environment(proxy.url());
        // The fresh client has the default five-second limit, so returning within stall_bound
        // shows that the target's stalled name was never looked up locally; the proxy is asked for
        // the name exactly as written.
        auto [body, elapsed] =
            timed([&] { return get_body(make_client(), "https://api.slow.tarvelo.test/v1"); });
        EXPECT_EQ(body, "Neon unreachable");  // the proxy answers 502
        EXPECT_LT(elapsed, stall_bound);
        EXPECT_EQ(proxy.targets(), std::vector<std::string>{"api.slow.tarvelo.test:443"});
    }
    // A proxy whose own name stalls holds the request no longer than its limit.
    tt::ProxyEnvironment environment("http://proxy.slow.tarvelo.test:3128");
    // Only the proxy's own name needs a look-up here, and it stalls; the 500 ms limit ends the
    // request.
    auto [body, elapsed] = timed([&] { return get_body(client, "https://api.example.test/v1"); });
    EXPECT_EQ(body, "Neon unreachable");
    EXPECT_LT(elapsed, stall_bound);
}

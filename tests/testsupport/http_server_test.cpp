// The loopback server that the service tests rely on, driven by plain libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/tls_files.hpp"

using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using tarvelo::testing::tls_files;

namespace {

// Two results are kept apart. status is the HTTP code libcurl read, and stays 0 when no reply head
// arrived. code is the transfer's outcome, so a reply can show status 200 alongside a timeout.
struct Got {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

// libcurl's write callback appends each chunk to the string set as WRITEDATA. It returns the full
// byte count because any smaller value makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// An empty ca keeps libcurl's default trust store. A non-null post turns the request into a POST
// with that body.
Got fetch(const std::string& url, const std::string& ca = "", const char* post = nullptr,
          long timeout_ms = 5000) {
    Got got;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string stops libcurl from taking a proxy from the environment, so requests go
    // straight to the loopback server.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    if (post) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
    got.code = curl_easy_perform(h);
    // The status is read even after a failed perform, so a head that arrived before a timeout
    // still reports its code.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup(h);
    return got;
}

}  // namespace

TEST(HttpServer, RoutesRepliesAndRecordsRequests) {
    HttpServer server;
    server.on("GET", "/a", Reply::json(R"({"x":1})"));
    server.on("POST", "/b", [](const tarvelo::testing::Request& r) { return Reply::json(r.body, 201); });

    // The query stays percent-encoded as sent, which the recorded request below checks.
    auto a = fetch(server.url("/a?k=v%20w"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"x":1})");
    auto b = fetch(server.url("/b"), "", "hello");
    EXPECT_EQ(b.status, 201);
    EXPECT_EQ(b.body, "hello");
    // An unrouted path gets 404 and is still recorded, making three requests.
    EXPECT_EQ(fetch(server.url("/nowhere")).status, 404);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/a");
    EXPECT_EQ(reqs[0].query, "k=v%20w");
    EXPECT_EQ(reqs[0].head.rfind("GET /a?k=v%20w HTTP/1.1\r\n", 0), 0u);
    // curl sends "Host", so this passes only if the header lookup ignores case.
    EXPECT_TRUE(reqs[0].has_header("HOST"));
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "hello");
}

TEST(HttpServer, ServesTlsWithTheTestCaOnAnotherLoopbackAddress) {
    const auto& tls = tls_files();
    HttpServer server({.host = "127.0.0.2", .tls = &tls.leaf});
    server.fallback(Reply::json("{}"));
    EXPECT_EQ(server.origin().rfind("https://127.0.0.2:", 0), 0u);
    EXPECT_EQ(fetch(server.url("/"), tls.ca).status, 200);
    // Without the test CA, libcurl's default trust store rejects the leaf certificate.
    EXPECT_EQ(fetch(server.url("/")).code, CURLE_PEER_FAILED_VERIFICATION);

    HttpServer self({.tls = &tls.self_signed});
    // A self-signed certificate fails verification even when the test CA is supplied.
    EXPECT_EQ(fetch(self.url("/"), tls.ca).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(HttpServer, StallsAfterTheHeadUntilDestroyed) {
    HttpServer server;
    server.on("GET", "/slow", Reply::json("{}").stall_after_head());
    // With a 200 ms limit, the head arrives and gives status 200, but the stalled body makes the
    // transfer time out.
    auto got = fetch(server.url("/slow"), "", nullptr, 200);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT);
}

TEST(HttpServer, ListensOnIpv6Loopback) {
    HttpServer server({.host = "::1"});
    server.fallback(Reply::json("{}"));
    EXPECT_EQ(server.origin(), "http://[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(fetch(server.url("/six")).status, 200);
    EXPECT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.last().path, "/six");
}

// What the HTTP client leaves behind in libcurl's memory. This program hands libcurl counting allocators
// before anything else starts it, so it holds only tests that need them.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "providers/website.hpp"

#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"

using tarvelo::Extras;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
namespace providers = tarvelo::providers;

namespace {

// The bytes libcurl holds, as the allocator sized them (frees of blocks it didn't hand out count too,
// so a block may change hands without upsetting the sum).
std::atomic<long long> live_bytes{0};
std::atomic<long long> calls{0};

void* counted(void* p) {
    if (p) {
        live_bytes += static_cast<long long>(malloc_usable_size(p));
        ++calls;
    }
    return p;
}
void* counted_malloc(size_t n) {
    return counted(std::malloc(n));
}
void counted_free(void* p) {
    if (p) live_bytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void* counted_realloc(void* p, size_t n) {
    const long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = std::realloc(p, n);
    if (!q) return nullptr;
    live_bytes -= before;
    return counted(q);
}
char* counted_strdup(const char* s) {
    return static_cast<char*>(counted(strdup(s)));
}
void* counted_calloc(size_t n, size_t size) {
    return counted(std::calloc(n, size));
}

// Before main, so that no libcurl start-up of the client's comes first.
const bool counting = curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, counted_free, counted_realloc,
                                           counted_strdup, counted_calloc) == CURLE_OK;

}  // namespace

// A host with a byte that isn't UTF-8 fails libcurl's conversion of international names, which still
// hands back the host it was converting. Checked every round, such a host must cost nothing lasting.
TEST(ClientMemory, HostsThatFailTheNameConversionLeaveNothingBehind) {
    ASSERT_TRUE(counting);
    const std::string host = std::string(90'000, 'a') + "\xff.example.test";
    HttpServer server;
    server.on("GET", "/moved", Reply::redirect(302, "http://" + host + "/"));
    auto client = providers::http_client();
    ASSERT_TRUE(client);

    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"account host",
         [&] {
             Extras extras = Extras::object();
             extras["host"] = "https://" + host;
             (void)providers::check_host(extras);
         }},
        {"request",
         [&] {
             EXPECT_EQ(providers::send(*client, providers::Request::get("https://" + host + "/v1")).status,
                       0);
         }},
        {"website redirecting there",
         [&] {
             EXPECT_EQ(tarvelo::http::check_website(*client, server.url("/moved"), std::nullopt).text,
                       "unreachable");
         }},
        {"proxy",
         [&] {
             tarvelo::testing::ProxyEnvironment proxy("http://" + host + ":3128");
             EXPECT_EQ(providers::send(*client, providers::Request::get("https://api.example.test/")).status,
                       0);
         }},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) c.run();  // caches and pools fill up
        const long long before = live_bytes;
        for (int i = 0; i < 20; ++i) c.run();
        // One host left behind per round would be 20 of them.
        EXPECT_LT(live_bytes - before, static_cast<long long>(host.size())) << c.name;
    }
    EXPECT_GT(calls.load(), 0);
}

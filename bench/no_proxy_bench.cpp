// The cost of the environment's no_proxy list on every request: requests by name through a loopback
// proxy with no list, then with 4,000 names in ASCII and 4,000 in Unicode that the host isn't among,
// counted in the CPU time of the sending thread (where the list is read), which other work on the machine
// doesn't change. The list is read once while it stays the same, so with either one the median request
// should cost at most 100 us more than without (reading 4,000 Unicode names costs some 25 ms). Exits 1
// when it doesn't.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "providers/client.hpp"
#include "support/http_server.hpp"

namespace {

constexpr int kEntries = 4000;
constexpr int kRequests = 300;

std::string names(bool unicode) {
    std::string list;
    for (int i = 0; i < kEntries; ++i) {
        if (!list.empty()) list += ',';
        list += unicode ? fmt::format(".b\u00fccher-{}.stra\u00dfe.test", i)
                        : fmt::format(".host-{}.example.test", i);
    }
    return list;
}

// The median CPU time of the sending thread for one request, in microseconds.
double median_request_us(const tarvelo::providers::HttpClient& client) {
    std::vector<double> times;
    for (int i = 0; i < kRequests + 20; ++i) {
        const auto request =
            tarvelo::providers::Request::get(fmt::format("http://item-{}.bench.test/", i % 50));
        const long start = thread_cpu_us();
        const auto reply = tarvelo::providers::send(client, request);
        const double took = static_cast<double>(thread_cpu_us() - start);
        if (reply.status != 200) {
            fmt::print(stderr, "the proxy didn't answer (status {})\n", reply.status);
            std::exit(1);
        }
        if (i >= 20) times.push_back(took);  // the first ones open the connection
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    tarvelo::testing::HttpServer proxy;  // answers every request it is handed, as the proxy's own
    proxy.fallback(tarvelo::testing::Reply::with_status(200));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    ::setenv("http_proxy", proxy.origin().c_str(), 1);
    auto client = tarvelo::providers::http_client();
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error());
        return 1;
    }

    const double none = median_request_us(*client);
    fmt::print("no list: median {:.0f} us of CPU a request\n", none);
    bool ok = true;
    for (const bool unicode : {false, true}) {
        ::setenv("no_proxy", names(unicode).c_str(), 1);
        const double with = median_request_us(*client);
        fmt::print("{} {} names: median {:.0f} us of CPU a request, {:.0f} us more\n", kEntries,
                   unicode ? "Unicode" : "ASCII", with, with - none);
        ok = ok && with - none <= 100;
    }
    return ok ? 0 : 1;
}

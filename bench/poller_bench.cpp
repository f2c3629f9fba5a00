// One poller round of 200 website items against a loopback server that answers every request after
// 50 ms. Eight fetches at once make the ideal ceil(200 / 8) * 50 ms; the ratio should stay <= 1.10.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "engine/poller.hpp"
#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "support/http_server.hpp"

using namespace std::chrono_literals;

// Builds 200 website items that all point at the one loopback server, hands the poller a config
// loader that returns them and a fetch that checks each through a single shared HTTP client, then
// times five rounds. Each round is printed with its ratio to the ideal and its count of Ok rows.
// The exit status rests on the median round alone.
int main() {
    constexpr int items = 200;
    constexpr auto answer_after = 50ms;
    tarvelo::testing::HttpServer server;
    server.fallback(tarvelo::testing::Reply::with_status(200).after(answer_after));

    tarvelo::config::Config config;
    for (int i = 0; i < items; ++i) {
        tarvelo::config::Service s;
        s.name = fmt::format("site {}", i);
        s.kind = "http";
        s.extras = {{"url", server.url(fmt::format("/site/{}", i))}};
        config.services.push_back(std::move(s));
    }
    auto client = tarvelo::providers::http_client();
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error());
        return 1;
    }

    tarvelo::poller::Deps deps;
    // Both lambdas capture `config` and `client` by reference, so those must stay alive as long as
    // `poller` does; here they are declared before it.
    deps.load_config = [&]() -> tarvelo::Result<tarvelo::config::Config> { return config; };
    deps.fetch = [&](const tarvelo::config::Config& c, size_t i) {
        return tarvelo::providers::check_item(*client, c, i);
    };
    tarvelo::poller::Poller poller(std::move(deps));
    tarvelo::PollerControl control;

    // With max_in_flight at 8: ceil(200 / 8) = 25 waves of 50 ms, so 1250 ms.
    const double ideal_ms = std::ceil(items / double(tarvelo::poller::max_in_flight)) * answer_after.count();
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        poller.round(control);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
        size_t ok = 0;
        // Failed items are only counted and printed; they don't change the exit status.
        for (const auto& row : control.copy_latest()) ok += row.health == tarvelo::Health::Ok;
        fmt::print("round {}: {:.1f} ms, ratio {:.3f}, {} of {} ok\n", round + 1, took.count(),
                   took.count() / ideal_ms, ok, items);
    }
    std::sort(times.begin(), times.end());
    // With five sorted times, index 2 is the middle one, so a single slow round doesn't move it.
    const double median = times[times.size() / 2];
    fmt::print("poller round, {} items at {} ms each: median {:.1f} ms, ideal {:.0f} ms, ratio {:.3f}\n",
               items, answer_after.count(), median, ideal_ms, median / ideal_ms);
    return median / ideal_ms <= 1.10 ? 0 : 1;
}

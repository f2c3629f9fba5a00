// Load and save of a generated 1,000-item services.toml in a folder on tmpfs, so the flush to disk is
// cheap and the figures measure our own code. Budget: 10 ms per load and per save.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"

using namespace tarvelo;

namespace {

config::Config generate(size_t items) {
    config::Config c;
    c.interval_secs = 120;
    const char* kinds[] = {"github", "gitlab", "sentry", "vercel", "uptimerobot"};
    for (int i = 0; i < 25; ++i) {
        config::Account a{fmt::format("{}-{:08x}", kinds[i % 5], 0x1000u + i), fmt::format("Account {}", i),
                          kinds[i % 5], Extras::object()};
        if (i % 5 == 1) a.extras["host"] = "https://gitlab.example.com";
        a.extras["org"] = fmt::format("org-{}", i);
        c.accounts.push_back(std::move(a));
    }
    for (int i = 0; i < 20; ++i)
        c.projects.push_back({fmt::format("project-{:08x}", i), fmt::format("Project {}", i)});
    for (size_t i = 0; i < items; ++i) {
        config::Service s;
        s.name = fmt::format("Item number {} \"quoted\"", i);
        s.project = c.projects[i % c.projects.size()].id;
        if (i % 4 == 0) {
            s.kind = "http";
            s.extras["url"] = fmt::format("https://service-{}.example.com/health?probe=1", i);
            s.extras["expect"] = 200;
            s.extras["timeout"] = 2.5;
        } else {
            const auto& a = c.accounts[i % c.accounts.size()];
            s.kind = a.kind;
            s.account = a.id;
            s.extras["project"] = fmt::format("remote-{}", i);
            s.extras["branch"] = "main";
            s.extras["tags"] = Value::array({"ci", "prod", static_cast<uint64_t>(i)});
            if (i % 10 == 1) s.extras["thresholds"] = Value{{"warn", 2}, {"fail", 5}};
        }
        c.services.push_back(std::move(s));
    }
    return c;
}

struct Timing {
    double median_ms;
    double mean_ms;
};

// The median resists the odd slow round caused by other work on the machine; the mean is shown beside it.
template <class F>
Timing time_per_op(int rounds, F&& op) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    double total = 0;
    for (double m : ms) total += m;
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], total / static_cast<double>(ms.size())};
}

}  // namespace

int main() {
    char folder[] = "/dev/shm/tarvelo-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp in /dev/shm");
        return 2;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);
    const config::Config c = generate(1000);
    int status = 0;

    if (auto r = config::save(c); !r.ok()) {
        fmt::print(stderr, "save failed: {}\n", r.error());
        status = 2;
    } else {
        const auto size = std::filesystem::file_size(config::config_path().value());
        bool ok = true;
        const int rounds = 100;
        const Timing save_t = time_per_op(rounds, [&] { ok = config::save(c).ok() && ok; });
        const Timing load_t = time_per_op(rounds, [&] {
            auto r = config::load();
            ok = r.ok() && r->services.size() == 1000 && ok;
        });
        fmt::print("config: {} items, {} bytes, {} rounds\n", c.services.size(), size, rounds);
        fmt::print("save: {:.3f} ms/op (mean {:.3f})\n", save_t.median_ms, save_t.mean_ms);
        fmt::print("load: {:.3f} ms/op (mean {:.3f})\n", load_t.median_ms, load_t.mean_ms);
        if (!ok) {
            fmt::print(stderr, "a load or save failed during the run\n");
            status = 2;
        } else if (save_t.median_ms > 10.0 || load_t.median_ms > 10.0) {
            fmt::print(stderr, "over the budget of 10 ms per operation\n");
            status = 1;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}

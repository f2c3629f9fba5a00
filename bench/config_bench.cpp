// Load and save of a generated 1,000-item services.toml in a folder on tmpfs, so the flush to disk is
// cheap and the figures measure our own code. Budget: 10 ms per load and per save.
//
// The load's floor is toml++'s bare parse of the same file (read and parsed, nothing mapped): the ratio
// of the two CPU times is what the load adds to it. Goal: load within 1.3x of the bare parse. Both are
// timed in alternation, so a busy machine slows both alike; CPU time of this thread is what is compared.
//
//   build/bench/config_bench [ROUNDS]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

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

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of each run of one operation.
struct Samples {
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;

    template <class F>
    void run(F&& op) {
        const double cpu = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        op();
        wall_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu_ms.push_back(thread_cpu_ms() - cpu);
    }
};

// The median resists the odd slow run caused by other work on the machine; the mean is shown beside it.
struct Figures {
    double min, median, mean, max;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double total = 0;
    for (double m : ms) total += m;
    return {ms.front(), ms[ms.size() / 2], total / static_cast<double>(ms.size()), ms.back()};
}

void print_line(const char* what, const Samples& s) {
    const Figures wall = figures(s.wall_ms);
    const Figures cpu = figures(s.cpu_ms);
    fmt::print("{}: {:.3f} ms/op (mean {:.3f}), CPU {:.3f} ms/op (min {:.3f}, max {:.3f})\n", what,
               wall.median, wall.mean, cpu.median, cpu.min, cpu.max);
}

}  // namespace

int main(int argc, char** argv) {
    char folder[] = "/dev/shm/tarvelo-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp in /dev/shm");
        return 2;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
    const config::Config c = generate(1000);
    int status = 0;

    if (auto r = config::save(c); !r.ok()) {
        fmt::print(stderr, "save failed: {}\n", r.error());
        status = 2;
    } else {
        const auto size = std::filesystem::file_size(config::config_path().value());
        const std::string path = config::config_path().value().string();
        bool ok = true;
        Samples save_s, load_s, parse_s;
        for (int i = 0; i < rounds; ++i) save_s.run([&] { ok = config::save(c).ok() && ok; });
        for (int i = 0; i < rounds; ++i) {
            load_s.run([&] {
                auto r = config::load();
                ok = r.ok() && r->services.size() == 1000 && ok;
            });
            parse_s.run([&] {
                try {
                    const toml::table root = toml::parse_file(path);
                    ok = root.contains("service") && ok;
                } catch (const toml::parse_error&) {
                    ok = false;
                }
            });
        }
        // Each load against the parse run right after it.
        std::vector<double> ratios;
        for (size_t i = 0; i < load_s.cpu_ms.size(); ++i)
            ratios.push_back(load_s.cpu_ms[i] / std::max(parse_s.cpu_ms[i], 1e-6));
        const Figures ratio = figures(ratios);
        const double median_ratio = figures(load_s.cpu_ms).median / figures(parse_s.cpu_ms).median;

        fmt::print("config: {} items, {} bytes, {} rounds\n", c.services.size(), size, rounds);
        print_line("save", save_s);
        print_line("load", load_s);
        print_line("bare toml++ parse", parse_s);
        fmt::print("load / bare parse, CPU: {:.3f}x (per pair: min {:.3f}, median {:.3f}, max {:.3f})\n",
                   median_ratio, ratio.min, ratio.median, ratio.max);
        if (!ok) {
            fmt::print(stderr, "a load, save or parse failed during the run\n");
            status = 2;
        } else if (figures(save_s.wall_ms).median > 10.0 || figures(load_s.wall_ms).median > 10.0) {
            fmt::print(stderr, "over the budget of 10 ms per operation\n");
            status = 1;
        } else if (median_ratio > 1.3) {
            fmt::print(stderr, "the load takes more than 1.3x the bare parse\n");
            status = 1;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}

// What the two round benchmarks share: their options, their floor program, their children's CPU and the
// line a child prints, and the spread over the runs.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu_time.h"

namespace tarvelo::bench {

// One line of a child's output: its CPU per round in microseconds, how many items were ok, and the new
// connections a round where it counts them (" connections_per_round C" at the end of the line).
struct Outcome {
    double cpu_ms = 0;
    size_t ok = 0;
    std::optional<double> connections;
};

inline std::optional<Outcome> run_child(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    long long us = -1;
    size_t ok = 0;
    const int fields = std::fscanf(out, "cpu_us_per_round %lld ok %zu", &us, &ok);
    double connections = -1;
    const bool counted = fields == 2 && std::fscanf(out, " connections_per_round %lf", &connections) == 1;
    const int status = ::pclose(out);
    if (fields != 2 || status != 0 || us < 0) return std::nullopt;
    Outcome outcome{static_cast<double>(us) / 1000.0, ok, std::nullopt};
    if (counted) outcome.connections = connections;
    return outcome;
}

// The floor's outcome and ours, alternating which goes first, so neither always meets the machine in the
// same state.
inline std::pair<std::optional<Outcome>, std::optional<Outcome>> run_pair(int run,
                                                                          const std::string& floor_cmd,
                                                                          const std::string& ours_cmd) {
    std::optional<Outcome> f, o;
    if (run % 2 == 0) {
        f = run_child(floor_cmd);
        o = run_child(ours_cmd);
    } else {
        o = run_child(ours_cmd);
        f = run_child(floor_cmd);
    }
    return {f, o};
}

struct Spread {
    double min, median, max;
};

inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

struct RunOptions {
    int runs = 5, rounds = 5;
    std::vector<size_t> sizes;
};

// --runs N, --rounds N and --sizes A,B,... (zeros dropped; an empty list keeps `sizes`); nullopt for
// anything else.
inline std::optional<RunOptions> parse_options(int argc, char** argv, const std::vector<size_t>& sizes) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--runs") {
            options.runs = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--rounds") {
            options.rounds = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--sizes") {
            options.sizes.clear();
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const unsigned long n = std::strtoul(p, &end, 10);
                if (end == p) break;
                if (n > 0) options.sizes.push_back(n);
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            return std::nullopt;
        }
    }
    if (options.sizes.empty()) options.sizes = sizes;
    return options;
}

// The floor program built beside this benchmark; none (with a line on stderr) when it isn't there.
inline std::optional<std::filesystem::path> sibling_program(const char* name) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::path path = self.parent_path() / name;
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "%s isn't built beside this program: %s\n", name, path.c_str());
        return std::nullopt;
    }
    return path;
}

// Loopback only: no proxy of the environment may take the requests elsewhere.
inline void drop_proxies() {
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
}

// What a round benchmark starts from: its options, its own path and its floor program's. The
// environment's proxies are dropped. nullopt, after a line on stderr, for options it doesn't take
// (`usage`) or a floor that isn't built.
struct Start {
    RunOptions options;
    std::filesystem::path self, floor;
};

inline std::optional<Start> start(int argc, char** argv, const std::vector<size_t>& sizes, const char* usage,
                                  const char* floor_name) {
    auto options = parse_options(argc, argv, sizes);
    if (!options) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return std::nullopt;
    }
    auto floor = sibling_program(floor_name);
    if (!floor) return std::nullopt;
    drop_proxies();
    return Start{std::move(*options), std::filesystem::read_symlink("/proc/self/exe"), std::move(*floor)};
}

}  // namespace tarvelo::bench

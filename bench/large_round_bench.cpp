// Wall time of a poller round of large replies, what a user waits for after "Check everything now":
// 140 GitHub items whose replies are about 1 MB each (1,000 workflow runs of about 1 KiB, most of it in
// members the record doesn't name), fetched and decoded 8 at once by the poller and HTTP client as the
// program builds them, from a loopback HTTPS server. It runs alone, then beside one CPU-bound process
// kept on one core (this benchmark places that process, as another program's load would sit; tarvelo's
// threads go wherever the kernel puts them).
//
// With --vs PROGRAM, this benchmark built from another commit, it runs that program's rounds in turn
// with its own (A B A B ...), against the same server in the same run, and prints the ratio of each pair.
// Each side runs in a process of its own: a warm-up round, then ROUNDS rounds; it reports the median.
//
//   build/bench/large_round_bench [--runs N] [--rounds N] [--hog-core N] [--vs OTHER/large_round_bench]
//
// It measures and doesn't judge. Not run by scripts/test.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/heap.hpp"
#include "core/secrets.hpp"
#include "engine/poller.hpp"
#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "support/http_server.hpp"
#include "support/shell.hpp"
#include "support/tls_files.hpp"

using namespace tarvelo;
namespace tt = tarvelo::testing;
using tt::shell_quote;

namespace {

constexpr int kItems = 140;
constexpr int kRunsPerReply = 1000;

// About 1 KiB per run, as GitHub's own replies carry: the members the record reads and many it doesn't.
std::string make_reply() {
    std::string s = "{\"total_count\":" + std::to_string(kRunsPerReply) + ",\"workflow_runs\":[";
    for (int i = 0; i < kRunsPerReply; ++i) {
        if (i) s += ',';
        const std::string n = std::to_string(i);
        const std::string id = std::to_string(4'000'000 + i);
        s += "{\"id\":" + id + ",\"name\":\"build and test\",\"node_id\":\"WFR_kwLOAbCdEf" + n +
             "\",\"head_branch\":\"main\",\"head_sha\":\"4b0d7f6e0c3f1a2b9d8e7f6a5b4c3d2e1f0a9b8c\","
             "\"path\":\".github/workflows/ci.yml\",\"display_title\":\"Merge pull request #" +
             n + "\",\"run_number\":" + n +
             ",\"event\":\"push\",\"status\":\"completed\",\"conclusion\":\"success\","
             "\"workflow_id\":161335,\"check_suite_id\":" +
             id + ",\"url\":\"https://api.github.com/repos/octo/hello/actions/runs/" + n +
             "\",\"html_url\":\"https://github.com/octo/hello/actions/runs/" + n +
             "\",\"created_at\":\"2026-12-01T10:00:00Z\",\"updated_at\":\"2026-12-01T10:04:00Z\","
             "\"run_attempt\":1,\"run_started_at\":\"2026-12-01T10:00:00Z\",\"jobs_url\":\"https://"
             "api.github.com/repos/octo/hello/actions/runs/" +
             n + "/jobs\",\"logs_url\":\"https://api.github.com/repos/octo/hello/actions/runs/" + n +
             "/logs\",\"head_commit\":{\"id\":\"4b0d7f6e0c3f1a2b9d8e7f6a5b4c3d2e1f0a9b8c\",\"tree_id\":"
             "\"0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b\",\"message\":\"Merge pull request #" +
             n +
             " from octo/feature\\n\\nFaster rounds\",\"timestamp\":\"2026-12-01T09:59:00Z\",\"author\":"
             "{\"name\":\"Octo Cat\",\"email\":\"octo@example.com\"},\"committer\":{\"name\":\"GitHub\","
             "\"email\":\"noreply@github.com\"}},\"actor\":{\"login\":\"octo\",\"id\":583231,\"type\":"
             "\"User\",\"site_admin\":false,\"avatar_url\":\"https://avatars.githubusercontent.com/u/"
             "583231?v=4\"},\"pull_requests\":[],\"referenced_workflows\":[]}";
    }
    return s + "]}";
}

class TokenKeyring final : public secrets::Keyring {
public:
    Result<std::optional<std::string>> read(const std::string&, const std::string&) override {
        return std::optional<std::string>("tok");
    }
    Result<void> write(const std::string&, const std::string&, const std::string&) override { return {}; }
    Result<void> remove(const std::string&, const std::string&) override { return {}; }
};

// The child: a warm-up round, then `rounds` rounds; prints its median round in microseconds and how many
// items of the last round read their runs.
int rounds_child(const std::string& origin, const std::string& ca, int rounds) {
    heap::share_arenas();  // as the program's start does
    secrets::set_keyring(std::make_shared<TokenKeyring>());
    config::Config config;
    config::Account account;
    account.id = "gh";
    account.name = "octo";
    account.kind = "github";
    config.accounts.push_back(account);
    for (int i = 0; i < kItems; ++i) {
        config::Service s;
        s.name = fmt::format("repo {}", i);
        s.kind = "github";
        s.account = "gh";
        s.extras = {{"repo", fmt::format("octo/repo{}", i)}};
        config.services.push_back(std::move(s));
    }
    providers::ClientOptions options;
    options.ca_file = ca;
    options.endpoints = providers::Endpoints::at(origin);
    options.timeout = std::chrono::seconds(60);
    auto client = providers::http_client(options);
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error());
        return 2;
    }
    poller::Deps deps;
    deps.load_config = [&]() -> Result<config::Config> { return config; };
    deps.fetch = [&](const config::Config& c, size_t i) { return providers::check_item(*client, c, i); };
    poller::Poller poller(std::move(deps));
    PollerControl control;
    poller.round(control);
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        poller.round(control);
        took.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    size_t ok = 0;
    bool told = false;
    for (const StatusRow& row : control.copy_latest()) {
        if (row.health == Health::Ok) {
            ++ok;
        } else if (!std::exchange(told, true)) {
            fmt::print(stderr, "{}: {}\n", row.name, row.detail);
        }
    }
    std::sort(took.begin(), took.end());
    fmt::print("wall_us_per_round {:.0f} ok {}\n", took[took.size() / 2], ok);
    return 0;
}

std::optional<double> run_child(const std::string& command, size_t& ok) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    double us = -1;
    ok = 0;
    const int fields = std::fscanf(out, "wall_us_per_round %lf ok %zu", &us, &ok);
    const int status = ::pclose(out);
    if (fields != 2 || status != 0 || us < 0) return std::nullopt;
    return us / 1000.0;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A CPU-bound process on one core while it lives.
class Hog {
public:
    explicit Hog(int core) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string cpu = std::to_string(core);
            ::execlp("taskset", "taskset", "-c", cpu.c_str(), "sh", "-c", "while :; do :; done", nullptr);
            ::_exit(127);
        }
    }
    ~Hog() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return rounds_child(argv[2], argv[3], atoi(argv[4]));

    int runs = 5, rounds = 3, hog_core = 0;
    std::string other;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--runs") {
            runs = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--hog-core") {
            hog_core = std::max(0, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--vs") {
            other = argv[++i];
        } else {
            fmt::print(stderr,
                       "usage: large_round_bench [--runs N] [--rounds N] [--hog-core N] [--vs PROGRAM]\n");
            return 2;
        }
    }
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);

    const auto& tls = tt::tls_files();
    tt::HttpServer server({.tls = &tls.leaf});
    const std::string reply = make_reply();
    server.fallback(tt::Reply::json(reply));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto command = [&](const std::string& program) {
        return fmt::format("{} --child {} {} {}", shell_quote(program), shell_quote(server.origin()),
                           shell_quote(tls.ca), rounds);
    };

    fmt::print(
        "Round of {} replies of {:.2f} MB over HTTPS: {} runs of {} rounds, median round of each run\n",
        kItems, reply.size() / 1e6, runs, rounds);
    for (const bool loaded : {false, true}) {
        std::optional<Hog> hog;
        if (loaded) hog.emplace(hog_core);
        if (loaded && !hog->ok()) {
            fmt::print(stderr, "couldn't start the CPU-bound process\n");
            return 2;
        }
        std::vector<double> ours, theirs, ratios;
        for (int run = 0; run < runs; ++run) {
            size_t ok_ours = 0, ok_theirs = 0;
            std::optional<double> a, b;
            if (run % 2 == 0 || other.empty()) {
                a = run_child(command(self), ok_ours);
                if (!other.empty()) b = run_child(command(other), ok_theirs);
            } else {
                b = run_child(command(other), ok_theirs);
                a = run_child(command(self), ok_ours);
            }
            if (!a || ok_ours != kItems || (!other.empty() && (!b || ok_theirs != kItems))) {
                fmt::print(stderr, "a run failed (ok {} and {} of {})\n", ok_ours, ok_theirs, kItems);
                return 2;
            }
            ours.push_back(*a);
            if (b) {
                theirs.push_back(*b);
                ratios.push_back(*a / *b);
            }
        }
        const char* placement = loaded ? "beside a CPU-bound process on one core" : "alone";
        const Spread o = spread(ours);
        fmt::print("{:>40}: this build {:.0f} ms a round (min {:.0f}, max {:.0f})", placement, o.median,
                   o.min, o.max);
        if (!theirs.empty()) {
            const Spread t = spread(theirs), r = spread(ratios);
            fmt::print(
                "; the other {:.0f} ms (min {:.0f}, max {:.0f}); ratio {:.2f}x (min {:.2f}, max {:.2f})",
                t.median, t.min, t.max, r.median, r.min, r.max);
        }
        fmt::print("\n");
    }
    return 0;
}

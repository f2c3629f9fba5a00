// CPU of a round of service requests over TLS against its floors. For 100 and 1000 items it runs
// three programs against the same loopback HTTPS servers (12 origins, as a round talks to many services),
// all trusting a bundle of 140 CA certificates as large as a system's: tarvelo's HTTP client, 8 requests
// at once as the poller sends them (`providers::send`, bodies read), and bench/tls_round_floor twice, a
// plain C program that makes the same GETs on one libcurl multi handle (one connection cache, libcurl's
// own CA cache) and does nothing else: once as such, and once "strict", the leanest libcurl program for
// the job (64 cached connections, one shared TLS session cache, each handle's options set once). Each
// measures its own user + system CPU over back-to-back rounds after a warm-up round, in a process of its
// own; they alternate, several runs each.
//
// Two cases: "kept", one client for every round (the poller's), and "fresh", a new client (a new multi
// handle for the floors) each round, as an account check builds one, so every round opens its
// connections anew. It prints the ratio of tarvelo's CPU per round to each floor's (median, min, max).
// Goal: at most 1.5x the strict floor for the kept client at 100 and 1000 items; it exits 1 when a
// median misses it.
//
//   build/bench/tls_round_bench [--runs N] [--rounds N] [--sizes 100,1000]
//
// The bundle (139 throw-away CA certificates and the test CA) and the servers' certificate are made
// with the openssl CLI at start. Not run by scripts/test.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "providers/client.hpp"
#include "round_support.hpp"
#include "support/http_server.hpp"
#include "support/shell.hpp"
#include "support/tls_files.hpp"

using namespace tarvelo;
namespace fs = std::filesystem;
using bench::spread;
using bench::Spread;
using tarvelo::testing::shell_quote;
namespace tt = tarvelo::testing;

namespace {

constexpr int kOrigins = 12;
constexpr int kWorkers = 8;
constexpr int kFillerCas = 139;

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Rounds of every URL once, 8 at a time, on 8 workers kept for the whole run as the poller keeps its own.
class Workers {
public:
    explicit Workers(const std::vector<std::string>& urls) : urls_(urls) {
        for (int w = 0; w < kWorkers; ++w) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // The number of 200 replies.
    size_t round(const providers::HttpClient& client) {
        std::unique_lock lock(mutex_);
        client_ = &client;
        next_ = 0;
        ok_ = 0;
        done_ = 0;
        ++round_;
        start_.notify_all();
        finished_.wait(lock, [&] { return done_ == kWorkers; });
        return ok_;
    }

private:
    void work() {
        int seen = 0;
        for (;;) {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return quitting_ || round_ != seen; });
            if (quitting_) return;
            seen = round_;
            const providers::HttpClient& client = *client_;
            lock.unlock();
            for (size_t i; (i = next_++) < urls_.size();) {
                const auto reply = providers::send(client, providers::Request::get(urls_[i]));
                if (reply.failure == providers::Failure::None && reply.status == 200) ++ok_;
            }
            lock.lock();
            if (++done_ == kWorkers) finished_.notify_one();
        }
    }

    const std::vector<std::string>& urls_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    const providers::HttpClient* client_ = nullptr;
    std::atomic<size_t> next_ = 0, ok_ = 0;
    int done_ = 0;
    int round_ = 0;
    bool quitting_ = false;
    std::vector<std::thread> threads_;
};

// The child that runs tarvelo's rounds.
int tarvelo_rounds(const std::string& items, const std::string& bundle, int rounds, bool fresh) {
    const auto urls = read_lines(items);
    providers::ClientOptions options;
    options.ca_file = bundle;
    auto make = [&] { return providers::http_client(options).value(); };
    auto kept = make();
    Workers workers(urls);
    size_t ok = workers.round(kept);
    const int64_t before = cpu_us();
    for (int i = 0; i < rounds; ++i) ok = fresh ? workers.round(make()) : workers.round(kept);
    fmt::print("cpu_us_per_round {} ok {}\n", (cpu_us() - before) / rounds, ok);
    return 0;
}

// 139 self-signed CA certificates of one throw-away key, then the test CA: a bundle of 140.
std::string make_bundle(const std::string& folder, const std::string& test_ca) {
    const std::string key = folder + "/filler.key";
    tt::run_or_throw(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {} 2>&1",
                                 shell_quote(key)));
    const std::string bundle = folder + "/bundle.pem";
    std::string script = "set -e; : > " + shell_quote(bundle) + "; for i in $(seq 1 " +
                         std::to_string(kFillerCas) + "); do openssl req -x509 -key " + shell_quote(key) +
                         " -subj \"/O=Filler $i/CN=Filler Root CA $i\" -days 30 -addext "
                         "basicConstraints=critical,CA:TRUE >> " +
                         shell_quote(bundle) + "; done; cat " + shell_quote(test_ca) + " >> " +
                         shell_quote(bundle);
    tt::run_or_throw("sh -c " + shell_quote(script) + " 2>&1");
    return bundle;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--tarvelo")
        return tarvelo_rounds(argv[2], argv[3], std::max(1, atoi(argv[4])), std::string(argv[5]) == "fresh");

    const auto start =
        bench::start(argc, argv, {100, 1000}, "tls_round_bench [--runs N] [--rounds N] [--sizes 100,1000]",
                     "tls_round_floor");
    if (!start) return 2;
    const int runs = start->options.runs, rounds = start->options.rounds;
    const std::vector<size_t>& sizes = start->options.sizes;
    const fs::path &self = start->self, &floor = start->floor;

    const auto& tls = tt::tls_files();
    std::string bundle;
    try {
        bundle = make_bundle(tls.dir, tls.ca);
    } catch (const std::exception& e) {
        fmt::print(stderr, "couldn't make the CA bundle: {}\n", e.what());
        return 2;
    }
    std::vector<std::unique_ptr<tt::HttpServer>> servers;
    for (int i = 0; i < kOrigins; ++i) {
        servers.push_back(std::make_unique<tt::HttpServer>(tt::HttpServer::Options{.tls = &tls.leaf}));
        servers.back()->fallback(tt::Reply::json(R"({"state":"ready","items":[1,2,3]})"));
    }

    int status = 0;
    const std::string items_file = tls.dir + "/items.txt";
    fmt::print(
        "TLS round CPU against the C floors: {} runs of {} rounds each, 8 requests at once, {} CA "
        "certificates trusted\n",
        runs, rounds, kFillerCas + 1);
    for (const char* mode : {"kept", "fresh"}) {
        for (size_t count : sizes) {
            std::ofstream list(items_file);
            for (size_t i = 0; i < count; ++i)
                list << servers[i % kOrigins]->url(fmt::format("/v1/items/{}", i)) << "\n";
            list.close();
            std::vector<double> floor_ms, strict_ms, ours_ms, ratios, strict_ratios;
            for (int run = 0; run < runs; ++run) {
                const std::string ours_cmd =
                    fmt::format("{} --tarvelo {} {} {} {}", shell_quote(self.string()),
                                shell_quote(items_file), shell_quote(bundle), rounds, mode);
                const std::string floor_cmd =
                    fmt::format("{} {} {} {} {}", shell_quote(floor.string()), shell_quote(items_file),
                                shell_quote(bundle), rounds, mode);
                const auto [f, o] = bench::run_pair(run, floor_cmd, ours_cmd);
                const auto s = bench::run_child(floor_cmd + " strict");
                if (!f || !o || !s || f->ok != count || o->ok != count || s->ok != count) {
                    fmt::print(stderr,
                               "{} items: a run failed (floor ok {}, strict floor ok {}, tarvelo ok {})\n",
                               count, f ? f->ok : 0, s ? s->ok : 0, o ? o->ok : 0);
                    return 2;
                }
                floor_ms.push_back(f->cpu_ms);
                strict_ms.push_back(s->cpu_ms);
                ours_ms.push_back(o->cpu_ms);
                ratios.push_back(o->cpu_ms / std::max(f->cpu_ms, 0.001));
                strict_ratios.push_back(o->cpu_ms / std::max(s->cpu_ms, 0.001));
            }
            const Spread fl = spread(floor_ms), st = spread(strict_ms), ou = spread(ours_ms),
                         r = spread(ratios), sr = spread(strict_ratios);
            fmt::print(
                "{:>5} client, {:>5} items: floor {:.2f} ms/round, strict floor {:.2f}, tarvelo {:.2f}; "
                "ratio "
                "{:.2f}x (min {:.2f}, max {:.2f}), to the strict floor {:.2f}x (min {:.2f}, max {:.2f})\n",
                mode, count, fl.median, st.median, ou.median, r.median, r.min, r.max, sr.median, sr.min,
                sr.max);
            if (std::string(mode) == "kept" && sr.median > 1.5) status = 1;
        }
    }
    if (status == 1) fmt::print(stderr, "over 1.5x the strict floor with a kept client\n");
    return status;
}

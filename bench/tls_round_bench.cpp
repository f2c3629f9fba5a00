// CPU of a round of service requests over TLS against its floors. For 100 and 1000 items it runs
// three programs against the same loopback HTTPS servers (12 origins, as a round talks to many services),
// all trusting a bundle of 140 CA certificates as large as a system's: tarvelo's HTTP client, 8 requests
// at once as the poller sends them (`providers::send`, bodies read), and bench/tls_round_floor twice, a
// plain C program that makes the same GETs on one libcurl multi handle (one connection cache, libcurl's
// own CA cache) and does nothing else: once as such, and once "strict", the leanest libcurl program for
// the job (64 cached connections, one shared TLS session cache, each handle's options set once). Each
// measures its own user + system CPU over back-to-back rounds after a warm-up round, in a process of its
// own; they alternate, several runs each. All three run under the same placement, twice: free, where the
// kernel puts their threads, and all under `taskset` on one core (--core N, 0 by default), so that the
// ratios compare programs, not placements.
//
// Four cases: "kept", one client for every round (the poller's); "fresh", a new client (a new multi
// handle for the floors) each round, as an account check builds one, so every round opens its
// connections anew; "errors", the kept client with every third reply a 503 (a short JSON body, as
// services send); and "website", the kept client running website checks (`http::check_website`) over
// https on the same addresses, every third a 503, where the floors make the same GETs. It prints the
// ratio of tarvelo's CPU per round to each floor's (median, min, max), and the new connections a round
// that tarvelo and the floor cost the servers (median). Goals at 100 and 1000 items: at most 1.5x the
// floor for every case with a kept client, and at most 1.5x the strict floor for "kept"; it exits 1 when
// a median misses one with all free.
//
//   build/bench/tls_round_bench [--runs N] [--rounds N] [--sizes 100,1000] [--core N]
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

#include "core/heap.hpp"
#include "providers/client.hpp"
#include "providers/website.hpp"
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
    // `website`: each URL as a website check, ok when healthy; else a service request, ok on a 200.
    Workers(const std::vector<std::string>& urls, bool website) : urls_(urls), website_(website) {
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

    // The number of items that were ok.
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
                if (website_) {
                    if (http::check_website(client, urls_[i], std::nullopt).health == Health::Ok) ++ok_;
                    continue;
                }
                const auto reply = providers::send(client, providers::Request::get(urls_[i]));
                if (reply.failure == providers::Failure::None && reply.status == 200) ++ok_;
            }
            lock.lock();
            if (++done_ == kWorkers) finished_.notify_one();
        }
    }

    const std::vector<std::string>& urls_;
    const bool website_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    const providers::HttpClient* client_ = nullptr;
    std::atomic<size_t> next_ = 0, ok_ = 0;
    int done_ = 0;
    int round_ = 0;
    bool quitting_ = false;
    std::vector<std::thread> threads_;
};

// The servers' count of accepted connections, read from the parent's counting server on a client of its
// own; -1 when it can't be read.
long connections(const std::string& count_url) {
    const auto client = providers::http_client();
    if (!client) return -1;
    const auto reply = providers::send(*client, providers::Request::get(count_url));
    return reply.status == 200 && !reply.body.empty() ? atol(reply.body.c_str()) : -1;
}

// The child that runs tarvelo's rounds: `mode` is kept, fresh or website (a kept client).
int tarvelo_rounds(const std::string& items, const std::string& bundle, int rounds, const std::string& mode,
                   const std::string& count_url) {
    heap::share_arenas();  // as the program's start does
    const auto urls = read_lines(items);
    providers::ClientOptions options;
    options.ca_file = bundle;
    auto make = [&] { return providers::http_client(options).value(); };
    const bool fresh = mode == "fresh";
    auto kept = make();
    Workers workers(urls, mode == "website");
    size_t ok = workers.round(kept);
    const long connected = connections(count_url);
    const int64_t before = cpu_us();
    for (int i = 0; i < rounds; ++i) ok = fresh ? workers.round(make()) : workers.round(kept);
    const int64_t spent = cpu_us() - before;
    const long after = connections(count_url);
    if (connected < 0 || after < 0) {
        fmt::print(stderr, "can't read the connection count\n");
        return 2;
    }
    fmt::print("cpu_us_per_round {} ok {} connections_per_round {:.1f}\n", spent / rounds, ok,
               static_cast<double>(after - connected) / rounds);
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
    if (argc == 7 && std::string(argv[1]) == "--tarvelo")
        return tarvelo_rounds(argv[2], argv[3], std::max(1, atoi(argv[4])), argv[5], argv[6]);

    // --core N is this benchmark's own; the rest are the round benchmarks' shared options.
    int core = 0;
    std::vector<char*> args(argv, argv + argc);
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (std::string(args[i]) == "--core") {
            core = std::max(0, atoi(args[i + 1]));
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    const auto start = bench::start(static_cast<int>(args.size()), args.data(), {100, 1000},
                                    "tls_round_bench [--runs N] [--rounds N] [--sizes 100,1000] [--core N]",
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
        servers.back()->on("GET", "/v1/down",
                           tt::Reply::json(R"({"message":"Service temporarily unavailable"})", 503));
    }
    // Plain http on a server of its own, so that reading the count adds nothing to it.
    tt::HttpServer counter;
    counter.fallback([&](const tt::Request&) {
        size_t n = 0;
        for (const auto& s : servers) n += s->connection_count();
        tt::Reply reply = tt::Reply::with_status(200);
        reply.body = std::to_string(n);
        return reply;
    });
    const std::string count_url = counter.url("/connections");

    int status = 0;
    const std::string items_file = tls.dir + "/items.txt";
    fmt::print(
        "TLS round CPU against the C floors: {} runs of {} rounds each, 8 requests at once, {} CA "
        "certificates trusted\n",
        runs, rounds, kFillerCas + 1);
    const struct {
        const char* name;
        const char* ours;   // the child's mode
        const char* floor;  // the floor's
        bool errors;        // every third address answers 503
    } cases[] = {
        {"kept", "kept", "kept", false},
        {"fresh", "fresh", "fresh", false},
        {"errors", "kept", "kept", true},
        {"website", "website", "kept", true},
    };
    const struct {
        std::string name;
        std::string prefix;  // of every child's command
    } placements[] = {
        {"all free", ""},
        {fmt::format("all on core {}", core), fmt::format("taskset -c {} ", core)},
    };
    for (const auto& c : cases) {
        for (size_t count : sizes) {
            std::ofstream list(items_file);
            size_t failing = 0;
            for (size_t i = 0; i < count; ++i) {
                const bool down = c.errors && i % 3 == 2;
                failing += down ? 1 : 0;
                list << servers[i % kOrigins]->url(down ? "/v1/down" : fmt::format("/v1/items/{}", i))
                     << "\n";
            }
            list.close();
            for (const auto& placement : placements) {
                std::vector<double> floor_ms, strict_ms, ours_ms, ratios, strict_ratios, floor_new, ours_new;
                for (int run = 0; run < runs; ++run) {
                    const std::string ours_cmd = fmt::format(
                        "{}{} --tarvelo {} {} {} {} {}", placement.prefix, shell_quote(self.string()),
                        shell_quote(items_file), shell_quote(bundle), rounds, c.ours, shell_quote(count_url));
                    const std::string floor_cmd =
                        fmt::format("{}{} {} {} {} {} {}", placement.prefix, shell_quote(floor.string()),
                                    shell_quote(items_file), shell_quote(bundle), rounds, c.floor,
                                    shell_quote(count_url));
                    const auto [f, o] = bench::run_pair(run, floor_cmd, ours_cmd);
                    const auto s = bench::run_child(floor_cmd + " strict");
                    const size_t want = count - failing;
                    if (!f || !o || !s || f->ok != want || o->ok != want || s->ok != want ||
                        !f->connections || !o->connections) {
                        fmt::print(
                            stderr,
                            "{} {} items, {}: a run failed (floor ok {}, strict floor ok {}, tarvelo ok {}, "
                            "of {})\n",
                            c.name, count, placement.name, f ? f->ok : 0, s ? s->ok : 0, o ? o->ok : 0, want);
                        return 2;
                    }
                    floor_ms.push_back(f->cpu_ms);
                    strict_ms.push_back(s->cpu_ms);
                    ours_ms.push_back(o->cpu_ms);
                    ratios.push_back(o->cpu_ms / std::max(f->cpu_ms, 0.001));
                    strict_ratios.push_back(o->cpu_ms / std::max(s->cpu_ms, 0.001));
                    floor_new.push_back(*f->connections);
                    ours_new.push_back(*o->connections);
                }
                const Spread fl = spread(floor_ms), st = spread(strict_ms), ou = spread(ours_ms),
                             r = spread(ratios), sr = spread(strict_ratios);
                fmt::print(
                    "{:>7} client, {:>5} items, {}: floor {:.2f} ms/round, strict floor {:.2f}, tarvelo "
                    "{:.2f}; "
                    "ratio {:.2f}x (min {:.2f}, max {:.2f}), to the strict floor {:.2f}x (min {:.2f}, max "
                    "{:.2f}); "
                    "new connections a round: floor {:.1f}, tarvelo {:.1f}\n",
                    c.name, count, placement.name, fl.median, st.median, ou.median, r.median, r.min, r.max,
                    sr.median, sr.min, sr.max, spread(floor_new).median, spread(ours_new).median);
                if (!placement.prefix.empty()) continue;  // the goals are judged with all free
                const bool kept = std::string(c.ours) != "fresh";
                if (kept && r.median > 1.5) status = 1;
                if (std::string(c.name) == "kept" && sr.median > 1.5) status = 1;
            }
        }
    }
    if (status == 1) fmt::print(stderr, "over 1.5x a floor with a kept client, all free\n");
    return status;
}

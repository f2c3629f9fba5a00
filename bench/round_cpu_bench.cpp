// CPU per poller round against its floor. For 10, 100 and 1000 items (half website checks, half port
// checks, on 127.0.0.1) it runs two programs against the same loopback peers: tarvelo's poller as start-up
// builds it (services.toml read each round, its own HTTP client, the warm-up, the statuses made and
// sorted, the heap's arenas bounded), and bench/round_floor, a plain C program that makes the same GETs and
// connects 8 at a time on libcurl and does nothing else. Each program measures its own user + system CPU over
// back-to-back rounds after a warm-up round, in a process of its own; the two alternate, several runs each.
// It prints tarvelo's CPU per round as a ratio to the floor's (min, median and max over the runs). Goal: at
// most 2.0x at 100 and at 1000 items; it exits 1 when a median misses it.
//
//   build/bench/round_cpu_bench [--runs N] [--rounds N] [--sizes 10,100,1000]
//
// The peers (20 HTTP ports answering every request with 200 at once, 20 ports that accept and close) run
// on a thread of this program; only the children's own CPU is counted. Not run by scripts/test.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/heap.hpp"
#include "core/runtime.hpp"
#include "engine/poller.hpp"
#include "round_support.hpp"
#include "support/shell.hpp"

using namespace tarvelo;
namespace fs = std::filesystem;
using bench::spread;
using bench::Spread;
using tarvelo::testing::shell_quote;

namespace {

constexpr int kPorts = 20;  // of each kind: spreads the connects over many peers, so no port runs short

// The child that runs tarvelo's rounds; XDG_CONFIG_HOME points at the services.toml of the items.
int tarvelo_rounds(int rounds) {
    heap::share_arenas();  // as the program's start does
    runtime::Runtime rt;
    auto job = rt.spawn([rounds]() -> std::string {
        poller::Poller poller(poller::standard_deps(nullptr, nullptr));
        PollerControl control;
        // Each round checks every item, as on the interval: none of these kinds keeps a result.
        poller.round(control);
        const int64_t before = cpu_us();
        for (int i = 0; i < rounds; ++i) poller.round(control);
        const int64_t used = cpu_us() - before;
        size_t ok = 0;
        for (const StatusRow& row : control.copy_latest()) ok += row.health == Health::Ok;
        return fmt::format("cpu_us_per_round {} ok {}", used / rounds, ok);
    });
    auto line = job.join();
    if (!line) {
        fmt::print(stderr, "tarvelo rounds: {}\n", line.error());
        return 2;
    }
    fmt::print("{}\n", *line);
    return 0;
}

int listen_on_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

// Website peers answer every request head with "200 OK" at once; port peers accept and close.
class Peers {
public:
    Peers() {
        for (int i = 0; i < kPorts; ++i) {
            uint16_t port = 0;
            web_.push_back(listen_on_loopback(port));
            web_ports.push_back(port);
            tcp_.push_back(listen_on_loopback(port));
            tcp_ports.push_back(port);
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~Peers() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : web_) ::close(fd);
        for (int fd : tcp_) ::close(fd);
        for (auto& [fd, _] : conns_) ::close(fd);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool ok() const {
        return stop_[0] >= 0 && std::none_of(web_.begin(), web_.end(), [](int fd) { return fd < 0; }) &&
               std::none_of(tcp_.begin(), tcp_.end(), [](int fd) { return fd < 0; });
    }

    std::vector<uint16_t> web_ports, tcp_ports;

private:
    void serve() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({stop_[0], POLLIN, 0});
            for (int fd : web_) fds.push_back({fd, POLLIN, 0});
            for (int fd : tcp_) fds.push_back({fd, POLLIN, 0});
            for (auto& [fd, _] : conns_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                if (i <= web_.size() + tcp_.size()) {
                    const bool web = i <= web_.size();
                    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        if (web)
                            conns_[c];
                        else
                            ::close(c);
                    }
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fd);
                    conns_.erase(fd);
                    continue;
                }
                std::string& pending = conns_[fd];
                pending.append(buf, static_cast<size_t>(n));
                for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                    pending.erase(0, end + 4);
                    static constexpr char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    (void)!::write(fd, reply, sizeof reply - 1);
                }
            }
        }
    }

    std::vector<int> web_, tcp_;
    std::map<int, std::string> conns_;  // open website connections and what they sent so far
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--tarvelo") return tarvelo_rounds(std::max(1, atoi(argv[2])));

    const auto start =
        bench::start(argc, argv, {10, 100, 1000},
                     "round_cpu_bench [--runs N] [--rounds N] [--sizes 10,100,1000]", "round_floor");
    if (!start) return 2;
    const int runs = start->options.runs, rounds = start->options.rounds;
    const std::vector<size_t>& sizes = start->options.sizes;
    const fs::path &self = start->self, &floor = start->floor;
    char folder[] = "/tmp/tarvelo-round-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 2;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);

    int status = 0;
    {
        Peers peers;
        if (!peers.ok()) {
            fmt::print(stderr, "couldn't open the loopback peers\n");
            status = 2;
        }
        const std::string items_file = std::string(folder) + "/items.txt";
        fmt::print("poller round CPU against the C floor: {} runs of {} rounds each, 8 checks at once\n",
                   runs, rounds);
        for (size_t count : sizes) {
            if (status == 2) break;
            config::Config c;
            c.projects = {{"p1", "Web"}, {"p2", "Ports"}};
            std::ofstream list(items_file);
            for (size_t i = 0; i < count; ++i) {
                config::Service s;
                if (i % 2 == 0) {
                    const std::string url =
                        fmt::format("http://127.0.0.1:{}/site/{}", peers.web_ports[(i / 2) % kPorts], i);
                    s = {fmt::format("site {}", i), "p1", "http", std::nullopt, Extras{{"url", url}}};
                    list << "http " << url << "\n";
                } else {
                    const uint16_t port = peers.tcp_ports[(i / 2) % kPorts];
                    s = {fmt::format("port {}", i), "p2", "tcp", std::nullopt,
                         Extras{{"host", "127.0.0.1"}, {"port", std::to_string(port)}}};
                    list << "tcp 127.0.0.1 " << port << "\n";
                }
                c.services.push_back(std::move(s));
            }
            list.close();
            if (auto saved = config::save(c); !saved) {
                fmt::print(stderr, "services.toml: {}\n", saved.error());
                status = 2;
                break;
            }
            std::vector<double> floor_ms, ours_ms, ratios;
            for (int run = 0; run < runs; ++run) {
                const std::string ours_cmd =
                    fmt::format("{} --tarvelo {}", shell_quote(self.string()), rounds);
                const std::string floor_cmd =
                    fmt::format("{} {} {}", shell_quote(floor.string()), shell_quote(items_file), rounds);
                const auto [f, o] = bench::run_pair(run, floor_cmd, ours_cmd);
                if (!f || !o || f->ok != count || o->ok != count) {
                    fmt::print(stderr, "{} items: a run failed (floor ok {}, tarvelo ok {})\n", count,
                               f ? f->ok : 0, o ? o->ok : 0);
                    status = 2;
                    break;
                }
                floor_ms.push_back(f->cpu_ms);
                ours_ms.push_back(o->cpu_ms);
                ratios.push_back(o->cpu_ms / std::max(f->cpu_ms, 0.001));
            }
            if (status == 2) break;
            const Spread fl = spread(floor_ms), ou = spread(ours_ms), r = spread(ratios);
            fmt::print(
                "{:>5} items: floor {:.2f} ms/round, tarvelo {:.2f} ms/round; ratio {:.2f}x (min {:.2f}, max "
                "{:.2f})\n",
                count, fl.median, ou.median, r.median, r.min, r.max);
            if (count >= 100 && r.median > 2.0) status = std::max(status, 1);
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (status == 1) fmt::print(stderr, "over 2.0x the floor at 100 or 1000 items\n");
    return status;
}

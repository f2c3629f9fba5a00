/*
 * Reruns the test program under unshare in a fresh network and mount namespace:
 * run_in_dns_namespace writes the resolver files into a temporary folder, hands the folder, the
 * program path and a gtest filter to an embedded shell script, and marks the child with an
 * environment variable that in_dns_namespace checks. SilentDnsServer keeps a bound UDP socket
 * unread so queries queue in it, until a thread started by answer_from_now_on answers them; a pipe
 * stops that thread.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

// The process environment, copied and amended for the child.
extern char** environ;

namespace tarvelo::testing {
namespace {

// Set to "1" only in the child's environment, so its presence alone tells the copies apart.
constexpr const char* marker = "TARVELO_IN_DNS_NAMESPACE";

// Brings lo up, puts our resolv.conf, nsswitch.conf and hosts over the machine's (visible only in this
// mount namespace), starts dnsmasq, runs the program, and stops dnsmasq by its pid.
constexpr const char* script = R"sh(
dir=$1; shift
ip link set lo up || exit 90
mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 91
mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf || exit 92
mount --bind "$dir/etc-hosts" /etc/hosts || exit 93
dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$dir/hosts" --local=/test/ \
    --server="/$SLOW_DOMAIN/127.0.0.1#5353" --listen-address=127.0.0.1 --bind-interfaces \
    --user=root --pid-file="$dir/dnsmasq.pid" || exit 94
"$@"
rc=$?
kill "$(cat "$dir/dnsmasq.pid")"
exit $rc
)sh";

}  // namespace

bool in_dns_namespace() {
    return std::getenv(marker) != nullptr;
}

bool can_make_namespaces(std::string* why) {
    if (geteuid() != 0) {
        if (why) *why = "making a network namespace needs root";
        return false;
    }
    // Tries the real command once, since being root is not enough where namespaces are forbidden.
    if (system("unshare --net --mount true >/dev/null 2>&1") != 0) {
        if (why) *why = "unshare --net --mount is not permitted here";
        return false;
    }
    return true;
}

int run_in_dns_namespace(const std::string& gtest_filter, const DnsNamespace& setup) {
    char tmpl[] = "/tmp/tarvelo-netns.XXXXXX";
    if (!mkdtemp(tmpl)) return -1;
    const std::string dir = tmpl;
    std::ofstream(dir + "/hosts") << setup.hosts;
    std::ofstream(dir + "/resolv.conf")
        << "nameserver 127.0.0.1\n"
        << (setup.resolver_options.empty() ? "" : "options " + setup.resolver_options + "\n");
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
    std::ofstream(dir + "/etc-hosts") << setup.etc_hosts;

    // The running binary's path, so the child runs these same tests.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=" + gtest_filter;
    // After sh -c script, the next "sh" becomes $0, dir becomes $1, which the script shifts off,
    // and exe with the filter remain as "$@" to run.
    std::vector<std::string> args = {"unshare", "--net", "--mount", "--", "sh",  "-c",
                                     script,    "sh",    dir,       exe,  filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // An inherited entry is dropped when setup.environment has one of the same name: with LANG=C
    // inherited and "LANG=de_DE.UTF-8" set, only the latter reaches the child.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (std::none_of(setup.environment.begin(), setup.environment.end(),
                         [&](const std::string& set) { return name_of(set) == name_of(*e); }))
            env_store.emplace_back(*e);
    env_store.insert(env_store.end(), setup.environment.begin(), setup.environment.end());
    env_store.push_back(std::string(marker) + "=1");
    env_store.push_back("SLOW_DOMAIN=" + setup.slow_domain);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid;
    int rc = -1;
    // posix_spawnp finds unshare on PATH; when it can't be started rc stays -1.
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A death by signal maps to 128 plus its number, as a shell reports it; the script's own
        // exit codes 90 to 94 come through as they are.
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::error_code ec;
    // The folder goes whatever the outcome, and a removal error is ignored.
    std::filesystem::remove_all(dir, ec);
    return rc;
}

SilentDnsServer::SilentDnsServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No thread reads the socket yet, so queries wait in its receive buffer.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("can't bind 127.0.0.1:5353");
}

bool SilentDnsServer::asked() const {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a non-blocking check for a queued query.
    return poll(&p, 1, 0) == 1;
}

SilentDnsServer::~SilentDnsServer() {
    if (answering_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        answering_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

void SilentDnsServer::answer_from_now_on() {
    // A second call does nothing once the thread runs.
    if (answering_.joinable()) return;
    answering_ = std::thread([this] {
        for (;;) {
            pollfd fds[] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            // An interrupted or failed poll is simply retried.
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) return;
            unsigned char packet[4096];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // Anything shorter than the 12-byte DNS header is ignored.
            if (n < 12) continue;
            // The query itself becomes the answer: a response, recursion available, NXDOMAIN.
            packet[2] |= 0x80;
            packet[3] = 0x80 | 3;
            (void)!sendto(fd_, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                          from_len);
        }
    });
}

}  // namespace tarvelo::testing

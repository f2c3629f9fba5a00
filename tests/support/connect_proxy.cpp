/*
 * Runs a loopback HTTP CONNECT proxy, and a scoped override of the proxy environment variables.
 * The constructor binds an ephemeral loopback port and starts accept_loop, which gives each
 * accepted client its own thread running serve. serve reads the CONNECT head, records the target
 * and picks an upstream under mutex_, answers 200 or 502, then relays bytes. Every thread also
 * polls the read end of one wake pipe; the destructor writes a byte there that is never read, so
 * every poll sees it.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarvelo::testing {
namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
// False on an error or a zero-byte send.
bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_all(int fd, const std::string& s) {
    return send_all(fd, s.data(), s.size());
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("proxy: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("proxy: can't listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    // The acceptor is joined first, so threads_ no longer grows while the client threads are
    // joined.
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::route(std::string target, uint16_t loopback_port) {
    std::lock_guard lock(mutex_);
    routes_[std::move(target)] = loopback_port;
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::accept_loop() {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        threads_.emplace_back([this, client] { serve(client); });
    }
}

// Reads one CONNECT head, then copies bytes both ways until either side closes or the proxy stops.
void ConnectProxy::serve(int client) {
    std::string head;
    char buf[16384];
    // Reads until the blank line that ends the head, or until 64 KiB arrive without one; a closed
    // client or the wake pipe ends it early.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) {
            ::close(client);
            return;
        }
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    // Bytes after the head, such as a ClientHello sent without waiting for the reply, are
    // forwarded once the tunnel is up.
    std::string early = end == std::string::npos ? "" : head.substr(end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    std::string target;
    if (line.rfind("CONNECT ", 0) == 0) target = line.substr(8, line.find(' ', 8) - 8);

    int upstream = -1;
    if (!target.empty()) {
        std::lock_guard lock(mutex_);
        // Recorded even when the target then gets 502.
        targets_.push_back(target);
        if (auto it = routes_.find(target); it != routes_.end()) {
            upstream = connect_loopback(it->second);
        } else if (target.rfind("127.0.0.1:", 0) == 0) {
            upstream = connect_loopback(static_cast<uint16_t>(std::atoi(target.c_str() + 10)));
        }
    }
    if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    bool open = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                (early.empty() || send_all(upstream, early));
    while (open) {
        pollfd p[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents) break;
        // A zero-byte read or a failed send on either side ends the relay for both.
        for (int i = 0; i < 2 && open; ++i) {
            if (!p[i].revents) continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            open = n > 0 && send_all(p[1 - i].fd, buf, static_cast<size_t>(n));
        }
    }
    ::close(upstream);
    ::close(client);
}

// Saves each of the eight variables, or its absence, before unsetting it, so the destructor can
// put back the exact prior state.
ProxyEnvironment::ProxyEnvironment(const std::string& proxy, const std::optional<std::string>& exempt) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::setenv("http_proxy", proxy.c_str(), 1);
    if (exempt) ::setenv("no_proxy", exempt->c_str(), 1);
}

ProxyEnvironment::~ProxyEnvironment() {
    // A variable that was absent before is unset rather than set empty.
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

}  // namespace tarvelo::testing

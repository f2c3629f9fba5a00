// A small HTTP CONNECT proxy on loopback for tests. It records the target of every CONNECT it gets and
// tunnels to 127.0.0.1 only: a target "127.0.0.1:<port>" is reached as written, and `route` sends a
// named target (such as "api.example.test:443") to a loopback port. It never looks a name up; any
// other target gets "502 Bad Gateway".
//
//   tarvelo::testing::ConnectProxy proxy;
//   ProxyEnvironment env(proxy.url());       // https_proxy for this process, no_proxy cleared
//   ... requests ...
//   EXPECT_THAT(proxy.targets(), Contains("127.0.0.1:" + port));
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvelo::testing {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

    void route(std::string target, uint16_t loopback_port);
    // The target of every CONNECT so far, in arrival order.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int client);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, uint16_t> routes_;
    std::vector<std::string> targets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Sets the proxy variables of this process for its lifetime, then puts back what was there:
// `https_proxy` and `http_proxy` to `proxy`, and every upper-case twin, `all_proxy` and `no_proxy`
// cleared (or `no_proxy` set to `exempt`).
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy, const std::optional<std::string>& exempt = {});
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvelo::testing

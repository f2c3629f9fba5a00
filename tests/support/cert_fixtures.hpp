// Certificates with chosen lifetimes and names, signed by the test CA of tls_files() with
// `openssl ca` (whose -startdate/-enddate allow validity periods in the past, the future, or to the
// second), and a small in-process TLS server that only completes handshakes.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_files.hpp"

namespace tarvelo::testing {

struct DatedCert {
    CertPair pair;
    int64_t not_after = 0;  // Unix seconds
};

// A certificate valid from now + `from_secs` to now + `until_secs` for `names` (DNS names or IPs),
// signed by the test CA, or by its own key with `self_signed`. Made under tls_files().dir. Without
// `subject_alt_names` the first name is only the common name, as in certificates of old.
DatedCert make_dated_cert(const std::string& stem, const std::vector<std::string>& names, int64_t from_secs,
                          int64_t until_secs, bool self_signed = false, bool subject_alt_names = true);

// The test CA as PEM text.
std::string test_ca_pem();

// Accepts on a loopback address and runs one TLS handshake per connection, then closes it.
class TlsServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int max_version = 0;  // e.g. TLS1_1_VERSION to offer only old protocols; 0: OpenSSL's default
    };
    TlsServer(const CertPair& cert, Options options);
    explicit TlsServer(const CertPair& cert) : TlsServer(cert, Options{}) {}
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port() const { return port_; }

private:
    void loop();
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    void* ctx_ = nullptr;
    std::thread thread_;
};

// A listening TCP socket on a loopback address, for ports that accept but never answer.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;  // connections parked in the accept queue
    Listener() = default;
    Listener(Listener&& o) noexcept : fd(o.fd), port(o.port), fillers(std::move(o.fillers)) { o.fd = -1; }
    Listener(const Listener&) = delete;
    ~Listener();
};

// Listens with `backlog`; the kernel completes connections into the queue without anyone accepting.
Listener listen_on(const std::string& host, int backlog = 16);
// Listens with a backlog of 0 and parks a connection in the queue, so further attempts are dropped.
Listener dropping_listener();
// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port();

}  // namespace tarvelo::testing

/*
 * Builds test certificates with `openssl ca` in a shared scratch CA folder, and runs small
 * loopback socket fixtures for TLS and TCP tests. make_dated_cert first calls ca_dir, which writes
 * the CA database and config once. It then holds sign_mutex across the req and ca runs, because
 * both use that database and its serial file. TlsServer takes its socket from listen_on and
 * handshakes on a background thread until its destructor writes to the wake pipe.
 */
#include "support/cert_fixtures.hpp"
#include "support/shell.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tarvelo::testing {
namespace {

// True when `name` parses as an IPv4 or IPv6 literal; the in6_addr buffer is large enough for
// either form.
bool is_ip(const std::string& name) {
    in6_addr a;
    return inet_pton(AF_INET, name.c_str(), &a) == 1 || inet_pton(AF_INET6, name.c_str(), &a) == 1;
}

// Formats Unix seconds as UTC in the YYYYMMDDHHMMSSZ form that -startdate and -enddate take; 0
// gives "19700101000000Z".
std::string asn1_time(int64_t unix_secs) {
    const time_t t = static_cast<time_t>(unix_secs);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &parts);
    return buf;
}

// The `openssl ca` database lives beside the test CA; made once per program.
const std::string& ca_dir() {
    // The static's initializer runs once, even with concurrent first callers. The policy needs
    // only a commonName, copy_extensions carries the CSR's subjectAltName into the certificate,
    // and unique_subject = no lets the same common name be issued again.
    static const std::string dir = [] {
        const TlsFiles& f = tls_files();
        const std::string d = f.dir + "/dated";
        std::filesystem::create_directories(d + "/newcerts");
        std::ofstream(d + "/index.txt").close();
        std::ofstream(d + "/serial") << "1000\n";
        std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca = test_ca\n"
                                     << "[test_ca]\ndir = " << d << "\n"
                                     << "database = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
                                     << "serial = $dir/serial\ndefault_md = sha256\npolicy = any_name\n"
                                     << "copy_extensions = copy\nunique_subject = no\nemail_in_dn = no\n"
                                     << "[any_name]\ncommonName = supplied\n"
                                     << "[req]\ndistinguished_name = dn\n[dn]\n";
        return d;
    }();
    return dir;
}

// Serializes make_dated_cert, whose openssl runs read and update the shared index.txt and serial.
std::mutex& sign_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string test_ca_pem() {
    std::ifstream in(tls_files().ca);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Needs at least one name, since the first becomes the common name. Times are offsets from the
// current clock: from_secs = -7200 and until_secs = -3600 give a certificate that expired an hour
// ago. Reusing a stem overwrites its files.
DatedCert make_dated_cert(const std::string& stem, const std::vector<std::string>& names, int64_t from_secs,
                          int64_t until_secs, bool self_signed, bool subject_alt_names) {
    const TlsFiles& f = tls_files();
    std::lock_guard lock(sign_mutex());
    const std::string& d = ca_dir();
    const std::string base = d + "/" + stem;
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i)
        san += (i ? "," : "") + std::string(is_ip(names[i]) ? "IP:" : "DNS:") + names[i];

    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Used for both the enddate and the returned not_after, so the two agree to the second.
    const int64_t not_after = now + until_secs;
    // Writes the key and CSR that the ca step reads, so it has to run first.
    run_or_throw("openssl req -new -config " + shell_quote(d + "/ca.cnf") +
                 " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                 shell_quote(base + ".key") + " -out " + shell_quote(base + ".csr") + " -subj " +
                 shell_quote("/CN=" + names.front()) +
                 (subject_alt_names ? " -addext " + shell_quote(san) : std::string()));
    // -selfsign signs with the request's own key; otherwise the test CA's certificate and key sign
    // it.
    const std::string signer = self_signed
                                   ? " -selfsign -keyfile " + shell_quote(base + ".key")
                                   : " -cert " + shell_quote(f.ca) + " -keyfile " + shell_quote(f.ca_key);
    run_or_throw("openssl ca -batch -notext -config " + shell_quote(d + "/ca.cnf") + signer + " -in " +
                 shell_quote(base + ".csr") + " -out " + shell_quote(base + ".pem") + " -startdate " +
                 asn1_time(now + from_secs) + " -enddate " + asn1_time(not_after));
    return {{base + ".pem", base + ".key"}, not_after};
}

// A bad certificate or key throws before any port is opened, and the worker thread starts last,
// once every descriptor it reads is set.
TlsServer::TlsServer(const CertPair& cert, Options options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    ctx_ = ctx;
    // A nonzero max_version also lowers the floor to TLS 1.0 and the security level to 0, so old
    // protocols and their ciphers can be negotiated.
    if (options.max_version) {
        SSL_CTX_set_security_level(ctx, 0);  // OpenSSL 3 refuses TLS 1.0 and 1.1 at the default level
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, options.max_version);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("can't load " + cert.cert);
    Listener l = listen_on(options.host, 16);
    listen_fd_ = l.fd;
    port_ = l.port;
    // The server now owns the socket, so the Listener's destructor must not close it.
    l.fd = -1;
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { loop(); });
}

// Wakes and joins the thread before closing the descriptors and freeing the context it uses.
TlsServer::~TlsServer() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Serves one connection at a time; the wake pipe is checked before accepting, so shutdown wins
// over a pending connection.
void TlsServer::loop() {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The 5 s timeouts bound a handshake with a silent client, which would otherwise hold up
        // every later connection.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // The result is ignored and the connection closed at once; ERR_clear_error empties this
        // thread's OpenSSL error queue so one failure doesn't carry into the next.
        SSL_accept(ssl);
        SSL_free(ssl);
        ERR_clear_error();
        close(fd);
    }
}

Listener::~Listener() {
    for (int f : fillers) close(f);
    if (fd >= 0) close(fd);
}

// A host containing ':' is taken as IPv6, as with "::1". The zeroed address leaves port 0, so the
// kernel picks a free port, which getsockname reads back.
Listener listen_on(const std::string& host, int backlog) {
    sockaddr_storage ss{};
    socklen_t len;
    const bool v6 = host.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    Listener l;
    l.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(l.fd, backlog) != 0)
        throw std::runtime_error("can't listen on " + host);
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return l;
}

Listener dropping_listener() {
    Listener l = listen_on("127.0.0.1", 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a backlog of 0 the queue holds one connection; once it's there, new SYNs are dropped.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("can't fill the accept queue");
    // Kept in fillers so the parked connection stays in the queue for the Listener's whole life.
    l.fillers.push_back(filler);
    return l;
}

// Binds to port 0 to get a free port from the kernel, then releases it; nothing holds the port
// after return.
uint16_t closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);  // bound but never listened: connections are refused
    return ntohs(a.sin_port);
}

}  // namespace tarvelo::testing

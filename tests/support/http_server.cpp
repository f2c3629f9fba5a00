/*
 * Runs a loopback HTTP/1.1 server, optionally over TLS, whose acceptor thread hands each accepted
 * socket to a thread of its own running serve. serve parses each request head and body from a
 * per-connection buffer, records the request in requests_ under mutex_, finds a handler by exact
 * method and path through route, and writes the reply, bent by the reply's mode. mutex_ guards
 * routes, fallback, recorded requests, the connection and thread lists and the stopping flag;
 * bytes_sent_ is an atomic counter every Connection adds to. The destructor stops the acceptor
 * first, then interrupts connections and joins their threads.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"

namespace tarvelo::testing {
namespace {

// Ceiling on how far fill_until searches for a delimiter: once the buffer passes 1 MiB without it,
// reading stops and the connection ends. The check comes before each read, so the buffer can
// exceed this by up to one chunk.
constexpr size_t kMaxHead = 1 << 20;

// Header names compare whatever the locale a test sets.
using text::iequals;

// Strips spaces and tabs at both ends of a header value: ":  gzip \t" after the colon gives
// "gzip".
std::string trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Reason phrase for the status line; unlisted codes get the word "Status", so 418 goes out as
// "HTTP/1.1 418 Status".
const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Statuses that carry no body: no Content-Length is added for them and their body is never
// written.
bool has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// Linear scan in arrival order, so with two "Accept" headers the first one's value is returned.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

size_t Request::header_count(std::string_view name) const {
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Only Content-Type is set here; serve adds Content-Length when the reply is written.
Reply Reply::json(std::string body, int code) {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Reply Reply::with_status(int code) {
    Reply r;
    r.status = code;
    return r;
}

Reply Reply::redirect(int code, std::string location) {
    Reply r;
    r.status = code;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// One accepted socket, shared between its serving thread and the server's connections_ list. mutex
// keeps interrupt, called from the destructor's thread, from racing with close on the serving
// thread.
struct HttpServer::Connection {
    std::mutex mutex;
    int fd = -1;
    SSL* ssl = nullptr;
    std::atomic<size_t>* sent = nullptr;  // the server's count of bytes handed to connections

    // Returns the bytes read, 0 at end of stream and a negative value on error; the plain path
    // retries when a signal interrupts recv.
    long read_some(char* buf, size_t n) {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        for (;;) {
            const ssize_t got = ::recv(fd, buf, n, 0);
            if (got < 0 && errno == EINTR) continue;
            return static_cast<long>(got);
        }
    }

    // Loops because send and SSL_write may write only part; each piece written is added to the
    // server's counter, so bytes_sent counts exactly what went out before any failure.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long put;
            if (ssl) {
                put = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            } else {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // signal.
                put = static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
                if (put < 0 && errno == EINTR) continue;
            }
            if (put <= 0) return false;
            data.remove_prefix(static_cast<size_t>(put));
            *sent += static_cast<size_t>(put);
        }
        return true;
    }

    // Unblocks a thread waiting in read_some; the fd itself is closed by its own thread.
    void interrupt() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // Frees the TLS session before closing its fd; fd is reset to -1 so a later interrupt or a
    // second close does nothing.
    void close() {
        std::lock_guard lock(mutex);
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
    // Ignored process-wide because the TLS path writes without MSG_NOSIGNAL; a client hanging up
    // then fails the write instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    fallback_ = [](const Request&) { return Reply::with_status(404); };

    if (options_.tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // Loads a PEM chain and key; on any failure the context is freed before throwing.
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx) SSL_CTX_free(ctx);
            throw std::runtime_error("test server: cannot load the TLS certificate");
        }
        ssl_ctx_ = ctx;
    }

    addrinfo hints{};
    // AI_NUMERICHOST rejects names such as "localhost" without a look-up; service "0" makes bind
    // take a free port chosen by the kernel.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(options_.host.c_str(), "0", &hints, &found) != 0 || !found)
        throw std::runtime_error("test server: not a numeric address: " + options_.host);
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = listen_fd_ >= 0 && ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                       ::listen(listen_fd_, 64) == 0;
    freeaddrinfo(found);
    if (!bound) throw std::runtime_error("test server: cannot listen on " + options_.host);

    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Reads back the port the kernel assigned, from whichever address family was bound.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

    // Written by the destructor to wake the acceptor out of poll.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // Started last, once listen_fd_, port_ and wake_fd_ are set, since accept_loop uses them.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters: stopping_ releases serving threads waiting on a delay or a stall, the eventfd
// write ends accept_loop, and the acceptor is joined before connections_ is walked so the list no
// longer changes.
HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    // No new connection can appear now.
    for (auto& c : connections_) c->interrupt();
    // Only once every thread is joined can the listening socket and TLS context go; serving
    // threads use ssl_ctx_ in SSL_new.
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::origin() const {
    const bool v6 = options_.host.find(':') != std::string::npos;
    return std::string(options_.tls ? "https://" : "http://") + (v6 ? "[" : "") + options_.host +
           (v6 ? "]" : "") + ":" + std::to_string(port_);
}

std::string HttpServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

// Wraps a fixed reply in a handler that returns a copy of it for every request.
void HttpServer::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), [reply = std::move(reply)](const Request&) { return reply; });
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Keyed on the exact method and path pair, so a second on for the same pair replaces the
    // first.
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::fallback(Reply reply) {
    fallback([reply = std::move(reply)](const Request&) { return reply; });
}

void HttpServer::fallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HttpServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

size_t HttpServer::bytes_sent() const {
    return bytes_sent_.load();
}

size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

Request HttpServer::last() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? Request{} : requests_.back();
}

// The predicate is checked before waiting, so when n requests are already in it returns true at
// once.
bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return request_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Used by serve for reply delays and stalls: sleeps up to `wait` but wakes early once the
// destructor sets stopping_.
bool HttpServer::wait_or_stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, wait, [this] { return stopping_; });
}

// The handler is copied under the lock and called after it is released, so a handler may call
// requests(), on() or other locking members without deadlocking on mutex_; any exception it throws
// becomes a 500 reply.
Reply HttpServer::route(const Request& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find({request.method, request.path});
        handler = it != routes_.end() ? it->second : fallback_;
    }
    try {
        return handler(request);
    } catch (...) {
        return Reply::with_status(500);
    }
}

// poll waits on both the listening socket and the eventfd; any event on the eventfd ends the loop
// even if a connection is waiting too.
void HttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept skips to the next poll rather than stopping the server.
        if (fd < 0) continue;
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->sent = &bytes_sent_;
        // The lock keeps connections_ and threads_ consistent for the destructor and
        // connection_count.
        std::lock_guard lock(mutex_);
        connections_.push_back(conn);
        threads_.emplace_back([this, conn] {
            try {
                serve(conn);
            } catch (...) {
                conn->close();  // a malformed request ends its connection, nothing more
            }
        });
    }
}

// The TLS handshake runs on the serving thread, so a client that never completes it holds only its
// own thread; a failed handshake closes the connection without recording anything.
void HttpServer::serve(std::shared_ptr<Connection> conn) {
    if (ssl_ctx_) {
        conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) != 1) {
            ERR_clear_error();
            conn->close();
            return;
        }
    }

    std::string buf;
    char chunk[16384];
    // Reads until `buf` holds at least `n` bytes; false when the peer is gone.
    auto fill = [&](size_t n) {
        while (buf.size() < n) {
            const long got = conn->read_some(chunk, sizeof chunk);
            if (got <= 0) return false;
            buf.append(chunk, static_cast<size_t>(got));
        }
        return true;
    };
    // Reads until `buf` holds `needle`; its position, or npos when the peer is gone.
    auto fill_until = [&](std::string_view needle, size_t from) {
        for (;;) {
            const size_t at = buf.find(needle, from);
            if (at != std::string::npos) return at;
            if (buf.size() > kMaxHead) return std::string::npos;
            const long got = conn->read_some(chunk, sizeof chunk);
            if (got <= 0) return std::string::npos;
            buf.append(chunk, static_cast<size_t>(got));
        }
    };

    for (;;) {
        // end is the position of the first "\r\n\r\n", so the head, request line through blank
        // line, is end + 4 bytes long.
        const size_t end = fill_until("\r\n\r\n", 0);
        if (end == std::string::npos) break;
        Request req;
        req.head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);

        const size_t line_end = req.head.find("\r\n");
        const std::string line = req.head.substr(0, line_end);
        // The target lies between the first and last space: for "GET /a?x=1 HTTP/1.1" sp1 is 3,
        // sp2 is 10, target "/a?x=1", path "/a", query "x=1". A line with a single space gives sp1
        // equal to sp2 and ends the connection.
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) break;
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = line.substr(sp2 + 1);
        const size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);

        // Each header line runs from pos to the next "\r\n"; after the last one pos passes end, as
        // the blank line starts there. A line without a colon is kept as a name with an empty
        // value.
        size_t pos = line_end + 2;
        while (pos < end) {
            const size_t next = req.head.find("\r\n", pos);
            const std::string h = req.head.substr(pos, next - pos);
            pos = next + 2;
            const size_t colon = h.find(':');
            if (colon == std::string::npos) {
                req.headers.emplace_back(h, "");
            } else {
                req.headers.emplace_back(h.substr(0, colon), trim_ows(std::string_view(h).substr(colon + 1)));
            }
        }

        // The interim 100 goes out before the body is read, since a client waiting for it would
        // otherwise send nothing more.
        if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue"))
            if (!conn->write_all("HTTP/1.1 100 Continue\r\n\r\n")) break;

        const auto te = req.header("transfer-encoding");
        // A Transfer-Encoding naming chunked wins over any Content-Length. For
        // "5\r\nhello\r\n0\r\n\r\n" it reads size 5, takes "hello" and its CRLF, then size 0 and
        // the empty trailer line.
        if (te && te->find("chunked") != std::string::npos) {
            bool ok = true;
            for (;;) {
                const size_t le = fill_until("\r\n", 0);
                if (le == std::string::npos) {
                    ok = false;
                    break;
                }
                // Hex chunk size; std::stoul throws on a line that isn't a number, and the catch
                // in accept_loop then closes the connection.
                const size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
                buf.erase(0, le + 2);
                if (size == 0) {
                    // Trailers end with an empty line.
                    for (;;) {
                        const size_t te2 = fill_until("\r\n", 0);
                        if (te2 == std::string::npos) {
                            ok = false;
                            break;
                        }
                        buf.erase(0, te2 + 2);
                        // A zero-length line is the empty line ending the trailers; earlier
                        // trailer lines are discarded.
                        if (te2 == 0) break;
                    }
                    break;
                }
                // The chunk and its trailing CRLF must both be buffered; the CRLF is dropped with
                // it.
                if (!fill(size + 2)) {
                    ok = false;
                    break;
                }
                req.body.append(buf, 0, size);
                buf.erase(0, size + 2);
            }
            if (!ok) break;
        } else if (auto cl = req.header("content-length")) {
            // Also throws on a non-numeric value, closing the connection. With neither header the
            // body stays empty.
            const size_t size = std::stoul(*cl);
            if (!fill(size)) break;
            req.body = buf.substr(0, size);
            buf.erase(0, size);
        }

        {
            std::lock_guard lock(mutex_);
            // Recorded before routing so a handler, or a test in wait_for_requests, sees the
            // request even when the reply is delayed or never sent.
            requests_.push_back(req);
        }
        request_cv_.notify_all();
        const Reply reply = route(req);
        // A delay cut short by the destructor drops the connection without replying.
        if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) break;
        if (reply.mode == Reply::Mode::CloseBeforeReply) break;

        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        bool has_length = false;
        bool close_after = false;
        for (const auto& [k, v] : reply.headers) {
            head += k + ": " + v + "\r\n";
            // Headers go out as given; a reply that sets its own Content-Length or
            // Transfer-Encoding gets none added, and "Connection: close" ends the connection after
            // this reply.
            if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) has_length = true;
            if (iequals(k, "connection") && iequals(v, "close")) close_after = true;
        }
        size_t announced = reply.body.size();
        // A stalled reply with an empty body still announces one byte, so the client keeps waiting
        // for a body that never comes.
        if (reply.mode == Reply::Mode::StallAfterHead && announced == 0) announced = 1;
        if (!has_length && !has_no_body(reply.status))
            head += "Content-Length: " + std::to_string(announced) + "\r\n";
        head += "\r\n";

        if (reply.mode == Reply::Mode::StallAfterHead) {
            conn->write_all(head);
            // Holds the connection until the server is destroyed; the 24-hour bound only makes the
            // wait finite.
            wait_or_stop(std::chrono::hours(24));
            break;
        }
        if (reply.mode == Reply::Mode::CutBody) {
            // The head announces the full length but only the first half of the body follows: a
            // 10-byte body sends 5 bytes, then the connection closes.
            conn->write_all(head + reply.body.substr(0, reply.body.size() / 2));
            break;
        }
        // A HEAD reply keeps the Content-Length of the body it would have had, without the body.
        const bool send_body = req.method != "HEAD" && !has_no_body(reply.status);
        if (!conn->write_all(send_body ? head + reply.body : head)) break;

        const auto connection = req.header("connection");
        // Keep-alive ends on HTTP/1.0, a client "Connection: close" or a reply that asked for it;
        // otherwise the loop reads the next request from buf.
        if (close_after || version == "HTTP/1.0" || (connection && iequals(*connection, "close"))) break;
    }
    // Every way out of the loop, including a peer that went away, closes the connection here.
    conn->close();
}

}  // namespace tarvelo::testing

// A loopback HTTP(S) server for tests: scripted replies by method and path, and a record of every
// request exactly as it arrived.
//
//   tarvelo::testing::HttpServer server;                               // http://127.0.0.1:<free port>
//   server.on("GET", "/v1/projects", Reply::json(R"({"projects":[]})"));
//   auto result = call_the_client(server.url("/v1"));
//   EXPECT_EQ(server.last().header("authorization"), "Bearer tok");
//
// Options: another loopback address (`.host = "127.0.0.2"` or "::1") and TLS (`.tls = &tls_files().leaf`,
// see support/tls_files.hpp). Paths match exactly, without the query; anything unrouted gets the
// fallback reply (404 with an empty body unless set). A handler may compute its reply from the request.
//
// Replies can misbehave on purpose: `delay` waits before answering, `Reply::Mode::StallAfterHead` sends
// the status line and headers and then hangs until the server is destroyed, `CloseBeforeReply` drops the
// connection without a byte, `CutBody` announces the full length and closes half-way through the body.
//
// Connections are kept alive (HTTP/1.1). `Expect: 100-continue` is answered so that such a request is
// not slowed down, but it is recorded. The destructor ends every connection and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/tls_files.hpp"

namespace tarvelo::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // request target as sent: path and query
    std::string path;    // before '?'
    std::string query;   // after '?', raw (still encoded), empty when none
    HeaderList headers;  // in arrival order, names as sent
    std::string head;    // raw bytes from the request line up to and including the blank line
    std::string body;    // decoded when chunked

    // First header of that name (case-insensitive); none when absent.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // Number of headers of that name.
    size_t header_count(std::string_view name) const;
};

struct Reply {
    enum class Mode { Normal, StallAfterHead, CloseBeforeReply, CutBody };

    int status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::Normal;

    // 200 (or `code`) with Content-Type application/json.
    static Reply json(std::string body, int code = 200);
    // The status alone, an empty body.
    static Reply with_status(int code);
    // A redirect with a Location header.
    static Reply redirect(int code, std::string location);

    Reply& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    Reply& stall_after_head() {
        mode = Mode::StallAfterHead;
        return *this;
    }
    Reply& close_before_reply() {
        mode = Mode::CloseBeforeReply;
        return *this;
    }
    Reply& cut_body() {
        mode = Mode::CutBody;
        return *this;
    }
};

using Handler = std::function<Reply(const Request&)>;

class HttpServer {
public:
    struct Options {
        std::string host = "127.0.0.1";  // a loopback address
        const CertPair* tls = nullptr;   // serve HTTPS with this certificate
    };

    HttpServer();
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS; IPv6 hosts in brackets).
    std::string origin() const;
    // origin() followed by `path`.
    std::string url(std::string_view path = "") const;

    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    void fallback(Reply reply);
    void fallback(Handler handler);

    std::vector<Request> requests() const;
    size_t request_count() const;
    // The connections accepted so far: a client that keeps its connection open adds none for its next
    // request.
    size_t connection_count() const;
    // The bytes of replies handed to connections so far (TLS records' payload): a client that drops a
    // reply unread leaves the rest of a long one unsent once the connection's buffers are full.
    size_t bytes_sent() const;
    // The most recent request; an empty Request (method "") when there is none.
    Request last() const;
    // Waits until at least `n` requests arrived (for code that sends from other threads); false when
    // `limit` passed first. Returns as soon as they are in, so a generous limit costs nothing.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void clear_requests();

private:
    struct Connection;
    void accept_loop();
    void serve(std::shared_ptr<Connection> conn);
    Reply route(const Request& request);
    bool wait_or_stop(std::chrono::milliseconds wait);  // false when stopping

    Options options_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t port_ = 0;
    void* ssl_ctx_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    mutable std::condition_variable request_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    Handler fallback_;
    std::vector<Request> requests_;
    std::atomic<size_t> bytes_sent_{0};
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tarvelo::testing

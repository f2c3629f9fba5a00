/*
 * Talks to sway over its IPC socket. `message` frames a request, `ask` opens a fresh non-blocking
 * Unix socket for it and sends it, and an `Exchange` collects the reply through a socket notifier
 * and a single-shot timer. `reply_payload` tells the exchange when a whole reply has arrived or
 * when the bytes are malformed. `finish` runs `done` at most once and then deletes the exchange.
 * The JSON helpers turn GET_WORKSPACES and GET_TREE replies into rectangles, and `move_command`
 * builds the command text.
 */
#include "gui/sway.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvelo::sway {

namespace {

constexpr char magic[] = "i3-ipc";
// `sizeof` counts the terminating NUL, so subtracting one leaves the six magic bytes.
constexpr qsizetype magic_size = sizeof magic - 1;
// The magic plus two 32-bit fields (length and type): 6 + 8 = 14 bytes.
constexpr qsizetype header_size = magic_size + 8;
// Far beyond any tree of a desktop's windows: a reply that claims more is not sway's.
constexpr uint32_t largest_reply = 64u << 20;

// One request and its reply on a connection of its own. Deletes itself once `done` has run.
class Exchange : public QObject {
public:
    // Takes ownership of `fd`, which the destructor closes. The object is made with `new` and no
    // parent, and only `finish` (via `deleteLater`) frees it.
    Exchange(int fd, std::function<void(std::optional<QByteArray>)> done, int timeout_ms)
        : fd_(fd), done_(std::move(done)), notifier_(fd, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Exchange::readable);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { finish(std::nullopt); });
        timer_.start(timeout_ms);
    }
    ~Exchange() override { ::close(fd_); }

private:
    void readable() {
        char chunk[16384];
        for (;;) {
            // The socket is non-blocking, so the loop drains whatever has arrived and stops at
            // EAGAIN instead of waiting.
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received_.append(chunk, n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // `n == 0` means sway closed the connection. Any errno other than EAGAIN/EWOULDBLOCK
            // is a real error. Both end the exchange unless a whole reply is already buffered.
            const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            bool bad = false;
            // Only the first whole reply counts; bytes after it are ignored.
            if (std::optional<QByteArray> payload = reply_payload(received_, bad)) return finish(payload);
            if (bad || closed) return finish(std::nullopt);
            return;
        }
    }

    void finish(std::optional<QByteArray> payload) {
        // The notifier and the timer can both reach `finish`. After the first call `done_` is
        // empty, so any later call returns here.
        if (!done_) return;
        notifier_.setEnabled(false);
        timer_.stop();
        // `done_` is cleared and the deletion queued before `done` runs, so a re-entrant `finish`
        // during the callback stops at the guard.
        auto done = std::exchange(done_, nullptr);
        deleteLater();
        done(std::move(payload));
    }

    int fd_;
    std::function<void(std::optional<QByteArray>)> done_;
    QSocketNotifier notifier_;
    QTimer timer_;
    QByteArray received_;
};

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `address` is zero-filled, so a path shorter than `sun_path` keeps its terminating NUL.
    // Longer paths cannot, and are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole message or nothing: sway reads it at once, and a request is a few dozen bytes.
bool send_all(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send or EAGAIN also fails, rather than retrying in a loop.
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

QRect rect_of(const QJsonValue& value) {
    const QJsonObject r = value.toObject();
    return QRect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                 r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
}

bool find_window(const QJsonObject& node, uint32_t window, QJsonObject& found, int depth) {
    // A tree is a few levels deep (outputs, workspaces, splits); a reply nested beyond reason is not walked.
    if (depth > 64) return false;
    // The default of -1 means a node without a numeric "window" never matches. X window ids are
    // 32-bit, so they compare exactly as doubles.
    if (node.value(QLatin1String("window")).toDouble(-1) == static_cast<double>(window)) {
        found = node;
        return true;
    }
    // Floating containers are listed under "floating_nodes", not "nodes", so both lists are
    // searched.
    for (const char* key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue& child : node.value(QLatin1String(key)).toArray())
            if (find_window(child.toObject(), window, found, depth + 1)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> socket_path() {
    const char* value = std::getenv("SWAYSOCK");
    // An unset variable and an empty one both count as "not in a sway session".
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

QByteArray message(Request type, const QByteArray& payload) {
    QByteArray bytes(magic, magic_size);
    const auto length = static_cast<uint32_t>(payload.size());
    const auto kind = static_cast<uint32_t>(type);
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(reinterpret_cast<const char*>(&kind), sizeof kind);
    bytes.append(payload);
    return bytes;
}

std::optional<QByteArray> reply_payload(const QByteArray& bytes, bool& bad) {
    bad = false;
    if (bytes.size() < header_size) {
        // With less than a header, only check that what has come could still begin the magic. For
        // example, "i3-" keeps waiting, while "X" sets `bad`.
        bad = !QByteArray(magic, magic_size).startsWith(bytes.left(magic_size));
        return std::nullopt;
    }
    if (!bytes.startsWith(QByteArray(magic, magic_size))) {
        bad = true;
        return std::nullopt;
    }
    uint32_t length = 0;
    // The length is read in machine byte order. The type field that follows it is not checked.
    std::memcpy(&length, bytes.constData() + magic_size, sizeof length);
    if (length > largest_reply) {
        bad = true;
        return std::nullopt;
    }
    // The header is valid but the payload is still partial; wait for more bytes.
    if (bytes.size() < header_size + static_cast<qsizetype>(length)) return std::nullopt;
    return bytes.mid(header_size, length);
}

void ask(Request type, const QByteArray& payload, std::function<void(std::optional<QByteArray>)> done,
         int timeout_ms) {
    const std::optional<std::string> path = socket_path();
    const int fd = path ? connect_to(*path) : -1;
    if (fd < 0 || !send_all(fd, message(type, payload))) {
        if (fd >= 0) ::close(fd);
        // Later, as an answer would come: the caller's state is the same either way.
        QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    new Exchange(fd, std::move(done), timeout_ms);
}

std::optional<QRect> focused_workspace(const QByteArray& reply) {
    const QJsonDocument doc = QJsonDocument::fromJson(reply);
    // A reply that is not a JSON array gives an empty array and so yields nothing.
    for (const QJsonValue& workspace : doc.array()) {
        const QJsonObject w = workspace.toObject();
        if (!w.value(QLatin1String("focused")).toBool()) continue;
        const QRect r = rect_of(w.value(QLatin1String("rect")));
        // The first focused workspace decides the result; if its rectangle is empty, no later
        // entry is tried.
        if (r.isEmpty()) return std::nullopt;
        return r;
    }
    return std::nullopt;
}

std::optional<Framed> framed_window(const QByteArray& reply, uint32_t window) {
    const QJsonDocument doc = QJsonDocument::fromJson(reply);
    QJsonObject node;
    if (!doc.isObject() || !find_window(doc.object(), window, node, 0)) return std::nullopt;
    // The rectangle holds the window and its borders, the title bar above it (as i3 reports it); the
    // window's place is relative to that rectangle.
    const QRect outer = rect_of(node.value(QLatin1String("rect")));
    const QRect inner = rect_of(node.value(QLatin1String("window_rect")));
    const int title = rect_of(node.value(QLatin1String("deco_rect"))).height();
    if (outer.isEmpty() || inner.isEmpty()) return std::nullopt;
    // Example: outer 800x600, inner at (2,0) sized 796x596, title 24. The margins come out as left
    // 2, top 24, right 2, bottom 4, and the frame grows 24 px upward to a height of 624.
    const QMargins margins(inner.x(), title + inner.y(), outer.width() - inner.x() - inner.width(),
                           outer.height() - inner.y() - inner.height());
    // A negative margin means `window_rect` does not fit inside `rect`; such a node is rejected.
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0)
        return std::nullopt;
    return Framed{outer.adjusted(0, -title, 0, 0), margins};
}

QByteArray move_command(uint32_t window, QPoint at) {
    // For window 7 at (10,20) this builds "[id=7] move absolute position 10 px 20 px".
    return QByteArrayLiteral("[id=") + QByteArray::number(window) + "] move absolute position " +
           QByteArray::number(at.x()) + " px " + QByteArray::number(at.y()) + " px";
}

}  // namespace tarvelo::sway

// test-session: --wm --no-keyring --no-watcher --no-notify
// The popover as an X client in a sway session: sway centres every window an X client maps, tells X
// clients neither its bars' space nor its title bars, and answers on its IPC socket (SWAYSOCK). The
// popover is sized for the work area and frame that sway reports and moved through that socket to the
// corner by the bar, 12 pixels in, whatever position the bar sends with a click (waybar's is relative to
// the icon). A stand-in sway answers here: it frames each window with a 25 pixel title bar and 2 pixel
// borders, takes the window's size from the X server, and moves it where a command says. A SWAYSOCK
// that nobody answers on (left behind by a sway session) leaves the popover to the window manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/launch.hpp"
#include "core/channel.hpp"
#include "gui/windows.hpp"
#include "placement_support.hpp"
#include "support/x_panels.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using placement_support::activate;
using placement_support::describe;
using placement_support::show_status;
using view_support::wait_for;

namespace {

constexpr int title = 25, border = 2;

// A stand-in for sway's IPC: GET_WORKSPACES, GET_TREE and the one command the program sends.
class StandInSway {
public:
    explicit StandInSway(std::string path) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::unlink(path_.c_str());
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 16) == 0;
        accepting_ = std::make_unique<QSocketNotifier>(listener_, QSocketNotifier::Read);
        QObject::connect(accepting_.get(), &QSocketNotifier::activated, [this] { accept(); });
    }
    ~StandInSway() {
        clients_.clear();
        accepting_.reset();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

    bool listening() const { return listening_; }

    QRect workspace;                    // the focused workspace: the output less the bar
    std::map<uint32_t, QPoint> frames;  // each window's frame's top-left corner, once it has one
    std::vector<std::string> commands;

    // The window's frame as this sway has it: centred in the workspace until a command moved it.
    QRect frame(uint32_t window) {
        const QSize content = size_of(window) + QSize(2 * border, title + border);
        const auto at = frames.find(window);
        if (at != frames.end()) return QRect(at->second, content);
        return QRect(workspace.x() + (workspace.width() - content.width()) / 2,
                     workspace.y() + (workspace.height() - content.height()) / 2, content.width(),
                     content.height());
    }

    uint32_t watched = 0;  // the one window the tree holds

private:
    struct Client {
        int fd;
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray received;
        ~Client() {
            notifier.reset();
            ::close(fd);
        }
    };

    QSize size_of(uint32_t window) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x_.c, xcb_get_geometry(x_.c, window), nullptr);
        const QSize size = g ? QSize(g->width, g->height) : QSize();
        free(g);
        return size;
    }

    void accept() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto client = std::make_shared<Client>();
        client->fd = fd;
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Client* raw = client.get();
        QObject::connect(raw->notifier.get(), &QSocketNotifier::activated, [this, raw] { read(raw); });
        clients_.push_back(std::move(client));
    }

    void read(Client* client) {
        char chunk[4096];
        const ssize_t n = ::recv(client->fd, chunk, sizeof chunk, 0);
        if (n <= 0) return drop(client);
        client->received.append(chunk, n);
        if (client->received.size() < 14) return;
        uint32_t length = 0, type = 0;
        std::memcpy(&length, client->received.constData() + 6, 4);
        std::memcpy(&type, client->received.constData() + 10, 4);
        if (client->received.size() < 14 + static_cast<qsizetype>(length)) return;
        const std::string payload = client->received.mid(14, length).toStdString();
        std::string answer = "[]";
        if (type == 1) {
            answer = "[{\"name\":\"1\",\"focused\":true,\"rect\":" + rect(workspace) + "}]";
        } else if (type == 4) {
            std::string node;
            if (watched && size_of(watched).isValid()) {
                const QRect f = frame(watched);
                const QRect inner(border, 0, f.width() - 2 * border, f.height() - title - border);
                node = "{\"window\":" + std::to_string(watched) +
                       ",\"type\":\"floating_con\",\"rect\":" + rect(f.adjusted(0, title, 0, 0)) +
                       ",\"window_rect\":" + rect(inner) +
                       ",\"deco_rect\":" + rect(QRect(0, 0, f.width(), title)) + "}";
            }
            answer = "{\"nodes\":[{\"type\":\"output\",\"nodes\":[{\"type\":\"workspace\",\"nodes\":[]," +
                     std::string("\"floating_nodes\":[") + node + "]}]}]}";
        } else if (type == 0) {
            commands.push_back(payload);
            static const std::regex move(R"(\[id=(\d+)\] move absolute position (-?\d+) px (-?\d+) px)");
            std::smatch m;
            if (std::regex_match(payload, m, move))
                frames[static_cast<uint32_t>(std::stoul(m[1]))] = QPoint(std::stoi(m[2]), std::stoi(m[3]));
            answer = "[{\"success\":true}]";
        }
        QByteArray reply("i3-ipc");
        const auto size = static_cast<uint32_t>(answer.size());
        reply.append(reinterpret_cast<const char*>(&size), 4);
        reply.append(reinterpret_cast<const char*>(&type), 4);
        reply.append(answer.data(), static_cast<qsizetype>(answer.size()));
        (void)!::send(client->fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        drop(client);
    }

    void drop(Client* client) {
        client->notifier->setEnabled(false);
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->get() != client) continue;
            // Not from inside the notifier's own signal: later.
            std::shared_ptr<Client> gone = *it;
            clients_.erase(it);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [gone] {}, Qt::QueuedConnection);
            return;
        }
    }

    static std::string rect(const QRect& r) {
        return "{\"x\":" + std::to_string(r.x()) + ",\"y\":" + std::to_string(r.y()) +
               ",\"width\":" + std::to_string(r.width()) + ",\"height\":" + std::to_string(r.height()) + "}";
    }

    std::string path_;
    int listener_ = -1;
    bool listening_ = false;
    std::unique_ptr<QSocketNotifier> accepting_;
    std::vector<std::shared_ptr<Client>> clients_;
    tarvelo::testing::XConnection x_;
};

using XServer = tarvelo::testing::XPanels;

constexpr std::chrono::seconds limit{30};

}  // namespace

class PlacementSwayTest : public view_support::ModelTest {};

TEST_F(PlacementSwayTest, ThePopoverGoesByTheBarInTheWorkAreaSwayReports) {
    const char* dir = std::getenv("TARVELO_TEST_SESSION_DIR");
    ASSERT_NE(dir, nullptr);
    StandInSway sway(std::string(dir) + "/sway-ipc.sock");
    ASSERT_TRUE(sway.listening());
    ASSERT_EQ(setenv("SWAYSOCK", (std::string(dir) + "/sway-ipc.sock").c_str(), 1), 0);

    const int w = 1280, h = 800, bar = 30, m = 12;
    const int frame_w = 400 + 2 * border, frame_h = 554 + title + border;
    struct Case {
        const char* name;
        QRect workspace;
        std::optional<QPoint> click;  // what the bar sends with the click; none: the menu's entry
        QRect frame;                  // where the popover's frame belongs
    };
    const Case cases[] = {
        // waybar's default: a bar at the top, the tray at its right end.
        {"top bar, the menu", QRect(0, bar, w, h - bar), std::nullopt,
         QRect(w - m - frame_w, bar + m, frame_w, frame_h)},
        // A click sends the pointer's place within the icon, which reads as one at the bar's left end.
        {"top bar, a click", QRect(0, bar, w, h - bar), QPoint(11, 14),
         QRect(w - m - frame_w, bar + m, frame_w, frame_h)},
        {"bottom bar", QRect(0, 0, w, h - bar), QPoint(11, 14),
         QRect(w - m - frame_w, h - bar - m - frame_h, frame_w, frame_h)},
        // A workspace shorter than the popover: the frame, title bar included, keeps inside it.
        {"short workspace", QRect(0, bar, w, 500), std::nullopt,
         QRect(w - m - frame_w, bar + m, frame_w, 500 - 2 * m)},
    };
    for (const Case& c : cases) {
        sway.workspace = c.workspace;
        if (c.click)
            activate(c.click);
        else
            show_status();
        QWidget* popover = windows::popover_window();
        ASSERT_NE(popover, nullptr) << c.name;
        const auto id = static_cast<uint32_t>(popover->winId());
        sway.watched = id;
        QRect frame;
        EXPECT_TRUE(wait_for([&] { return (frame = sway.frame(id)) == c.frame; }, limit))
            << c.name << ": the frame at " << describe(frame) << ", not at " << describe(c.frame)
            << " in the workspace " << describe(c.workspace);
        EXPECT_TRUE(c.workspace.contains(frame)) << c.name;
        // The window moved through sway, not through a position it asked for.
        ASSERT_FALSE(sway.commands.empty()) << c.name;
        EXPECT_EQ(sway.commands.back(), "[id=" + std::to_string(id) + "] move absolute position " +
                                            std::to_string(c.frame.x()) + " px " +
                                            std::to_string(c.frame.y()) + " px")
            << c.name;
        sway.commands.clear();
        show_status();  // closes it
        ASSERT_EQ(windows::popover_window(), nullptr) << c.name;
        view_support::settle();
    }
    unsetenv("SWAYSOCK");
}

TEST_F(PlacementSwayTest, WithNoSwayAnsweringTheWindowManagerPlacesThePopover) {
    const char* dir = std::getenv("TARVELO_TEST_SESSION_DIR");
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(setenv("SWAYSOCK", (std::string(dir) + "/nobody-listens.sock").c_str(), 1), 0);
    XServer x;
    const QRect screen(0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels);
    const QRect area = screen.adjusted(0, 0, 0, -32);
    const xcb_window_t dock = x.dock("bottom", 32);
    ASSERT_TRUE(
        wait_for([&] { return QGuiApplication::primaryScreen()->availableGeometry() == area; }, limit));

    // The window manager stands still through the first open until the program has found that sway does
    // not answer, so that it frames the window only after the program placed it for no frame. It goes on
    // after a few seconds at the latest: stopped while it held the server, it would stop the program too.
    const std::vector<uint32_t> pid = x.cardinals(x.screen->root, "_OPENBOX_PID");
    ASSERT_EQ(pid.size(), 1u);
    class Stopped {
    public:
        explicit Stopped(pid_t pid) : pid_(pid) {
            ::kill(pid_, SIGSTOP);
            watch_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait_for(lock, std::chrono::seconds(5), [this] { return over_; });
                ::kill(pid_, SIGCONT);
            });
        }
        ~Stopped() {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                over_ = true;
            }
            done_.notify_all();
            watch_.join();
        }

    private:
        pid_t pid_;
        std::mutex mutex_;
        std::condition_variable done_;
        bool over_ = false;
        std::thread watch_;
    };

    // Twice: the second opens with the frame the first one learnt.
    for (int n = 0; n < 2; ++n) {
        std::optional<Stopped> stopped;
        if (n == 0) stopped.emplace(static_cast<pid_t>(pid[0]));
        show_status();
        QWidget* popover = windows::popover_window();
        ASSERT_NE(popover, nullptr);
        const auto id = static_cast<xcb_window_t>(popover->winId());
        if (stopped) {
            // Click positions count again once sway is found silent.
            ASSERT_TRUE(wait_for([] { return windows::desk() && windows::desk()->positions; }, limit));
            stopped.reset();
            ASSERT_TRUE(wait_for([&] { return !x.frame(id).isNull(); }, limit));
        }
        QRect frame;
        // By the bottom panel, title bar included, 12 pixels in from the area's bottom-right corner.
        EXPECT_TRUE(wait_for(
            [&] {
                frame = x.frame(id);
                return frame.height() > popover->height() && frame.right() == area.right() - 12 &&
                       frame.bottom() == area.bottom() - 12;
            },
            limit))
            << "open " << n << ": the frame at " << describe(frame) << " in " << describe(area);
        show_status();
        ASSERT_EQ(windows::popover_window(), nullptr);
        view_support::settle();
    }
    xcb_destroy_window(x.c, dock);
    xcb_flush(x.c);
    unsetenv("SWAYSOCK");
}

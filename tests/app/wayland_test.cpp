// test-session: --watcher --no-keyring --no-notify
// The real program in a Wayland session, inside a headless weston of the test's own: with XWayland it is
// an X client whether or not Qt's Wayland plugin is there, and its popover opens where the placement
// rule puts it; without XWayland it is a Wayland client whose popover has the program's own title bar
// and nothing of Qt's stand-in frame, and "Show status" always brings it up. Standard error holds only
// the program's own lines.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/windows.hpp"
#include "support/session_log.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr QSize screen_size{1280, 800};

const fs::path session_dir() {
    return fs::path(qEnvironmentVariable("TARVELO_TEST_SESSION_DIR").toStdString());
}

// A child that ends with the test even when the test is killed.
void start_tied(QProcess& process, const QString& program, const QStringList& arguments) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start(program, arguments);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The part of the screen that differs from the background, the popover's frame as the user sees it.
QRect shown(const QImage& shot) {
    const QRgb background = qRgb(0x33, 0x66, 0x99);
    QRect box;
    for (int y = 0; y < shot.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            if ((line[x] & 0xffffff) != (background & 0xffffff)) box |= QRect(x, y, 1, 1);
    }
    return box;
}

// weston on its headless output, software-rendered so that it can take screenshots, with a plain
// background, no panel and no animation: what changes on the screen is what the program shows.
class Weston {
public:
    Weston(const std::string& name, bool xwayland) : name_(name), dir_(session_dir() / name) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "weston.ini") << "[shell]\npanel-position=none\nanimation=none\nbackground-"
                                              "color=0xff336699\nbackground-image=\n";
        QStringList args = {"--config=" + path("weston.ini"),
                            "--backend=headless-backend.so",
                            "--use-pixman",
                            "--debug",  // the screenshot protocol
                            QString("--socket=%1").arg(QString::fromStdString(name)),
                            QString("--width=%1").arg(screen_size.width()),
                            QString("--height=%1").arg(screen_size.height()),
                            "--idle-time=0",
                            "--log=" + path("weston.log")};
        if (xwayland) args << "--xwayland";
        start_tied(process_, "weston", args);
        const fs::path socket = fs::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) / name;
        ready_ = process_.waitForStarted() && eventually([&] { return fs::exists(socket); });
        if (ready_ && xwayland) {
            ready_ = eventually([&] {
                const QRegularExpressionMatch m =
                    QRegularExpression("xserver listening on display (:\\d+)").match(log());
                if (m.hasMatch()) x_display_ = m.captured(1);
                return m.hasMatch();
            });
        }
    }
    // Once the desktop shell has drawn the background everywhere.
    bool ready() {
        return ready_ && eventually([&] { return shown(screenshot()).isEmpty(); });
    }
    ~Weston() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    QString socket() const { return QString::fromStdString(name_); }
    QString x_display() const { return x_display_; }
    QString log() const {
        QFile f(path("weston.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The screen as weston composes it.
    QImage screenshot() {
        const fs::path shots = dir_ / "shots";
        fs::remove_all(shots);
        fs::create_directories(shots);
        QProcess shooter;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WAYLAND_DISPLAY", socket());
        shooter.setProcessEnvironment(env);
        shooter.setWorkingDirectory(QString::fromStdString(shots.string()));
        start_tied(shooter, "weston-screenshooter", {});
        if (!shooter.waitForFinished(10000)) shooter.kill();
        for (const auto& entry : fs::directory_iterator(shots))
            return QImage(QString::fromStdString(entry.path().string()))
                .convertToFormat(QImage::Format_RGB32);
        return {};
    }

private:
    QString path(const char* file) const { return QString::fromStdString((dir_ / file).string()); }

    std::string name_;
    fs::path dir_;
    QProcess process_;
    bool ready_ = false;
    QString x_display_;
};

// An X server that refuses every client: it takes one cookie (from its -auth file) and the clients have
// none, as under a DISPLAY whose session's cookie is not in the program's environment.
class RefusingX {
public:
    RefusingX() {
        const fs::path dir = session_dir() / "refusing-x";
        fs::create_directories(dir);
        // One entry of an authority file: family (any), address, display number, method, cookie.
        const auto field = [](std::string& out, const std::string& bytes) {
            out += static_cast<char>(bytes.size() >> 8);
            out += static_cast<char>(bytes.size() & 0xff);
            out += bytes;
        };
        std::string entry("\xff\xff", 2);
        field(entry, "");
        field(entry, "");
        field(entry, "MIT-MAGIC-COOKIE-1");
        field(entry, std::string("0123456789abcdef"));
        std::ofstream(dir / "server-cookie", std::ios::binary) << entry;
        std::ofstream(dir / "no-cookie");
        clients_authority_ = QString::fromStdString((dir / "no-cookie").string());
        start_tied(process_, "Xvfb",
                   {"-displayfd", "1", "-auth", QString::fromStdString((dir / "server-cookie").string()),
                    "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        eventually([&] {
            process_.waitForReadyRead(100);
            number_ += QString::fromLatin1(process_.readAllStandardOutput());
            return number_.endsWith('\n');
        });
        number_ = number_.trimmed();
    }
    ~RefusingX() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    QString display() const { return number_.isEmpty() ? QString() : ":" + number_; }
    QString clients_authority() const { return clients_authority_; }

    // What a client without the cookie meets.
    bool refuses() const {
        const QByteArray name = display().toLatin1();
        xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
        const bool refused = xcb_connection_has_error(c) != 0;
        xcb_disconnect(c);
        return !number_.isEmpty() && refused;
    }

private:
    QProcess process_;
    QString number_;
    QString clients_authority_;
};

// The screen as a test looks at it: one screenshot and the part of it that is not background.
struct Sight {
    QImage shot;
    QRect seen;
};

// Waits until the screen shows the same thing twice in a row, and gives the last of the two: what a
// test reads off the screen it reads off that one shot, since the program may change the screen after
// the wait (a menu entry's reply comes before the program has acted on it).
Sight settled(Weston& weston, const std::function<bool(const QRect&)>& wanted) {
    QRect last(-1, -1, 0, 0);
    Sight sight;
    eventually([&] {
        sight.shot = weston.screenshot();
        sight.seen = shown(sight.shot);
        const bool stable = sight.seen == last;
        last = sight.seen;
        return stable && wanted(sight.seen);
    });
    return sight;
}

bool dark(QRgb c) {
    return qGray(c) < 128;
}

int dark_pixels(const QImage& shot, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += dark(shot.pixel(x, y));
    return n;
}

// Qt's plugin folder less its Wayland plugins, as on a system without qt6-wayland; the program, copied
// beside a qt.conf that points Qt there, finds no other.
QString program_without_wayland_plugin(const QString& program) {
    const fs::path root = session_dir() / "no-wayland";
    const fs::path plugins = root / "plugins";
    fs::create_directories(plugins / "platforms");
    const fs::path system = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
    for (const auto& entry : fs::directory_iterator(system)) {
        const std::string name = entry.path().filename().string();
        if (name == "platforms" || name.rfind("wayland", 0) == 0) continue;
        fs::create_directory_symlink(entry.path(), plugins / name);
    }
    for (const auto& entry : fs::directory_iterator(system / "platforms"))
        if (entry.path().filename().string().find("wayland") == std::string::npos)
            fs::create_symlink(entry.path(), plugins / "platforms" / entry.path().filename());
    const fs::path copy = root / "bin" / "tarvelo";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program.toStdString(), copy);
    std::ofstream(root / "bin" / "qt.conf") << "[Paths]\nPlugins = " << plugins.string() << "\n";
    return QString::fromStdString(copy.string());
}

struct Tarvelo {
    QProcess process;
    QString service;

    bool start(const QString& program, const QProcessEnvironment& env) {
        process.setProcessEnvironment(env);
        start_tied(process, program, {});
        if (!process.waitForStarted()) return false;
        service = QString("org.kde.StatusNotifierItem-%1-1").arg(process.processId());
        return eventually([&] {
                   for (const json& record : tarvelo::testing::session_log("TARVELO_TEST_WATCHER_LOG"))
                       if (record.value("event", "") == "registered" &&
                           record.value("service", "") == service.toStdString() &&
                           record.contains("properties"))
                           return true;
                   return process.state() != QProcess::Running;
               }) &&
               process.state() == QProcess::Running;
    }

    // The menu's entry, chosen as a host does over dbusmenu: 1 "Show status", 3 "Quit tarvelo".
    bool choose(int entry) {
        QDBusMessage click =
            QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
        click.setArguments({entry, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        return QDBusConnection::sessionBus().call(click, QDBus::Block, 5000).type() ==
               QDBusMessage::ReplyMessage;
    }

    // Which of Qt's window-system plugins the process loaded.
    std::string platform_plugin() const {
        QFile maps(QString("/proc/%1/maps").arg(process.processId()));
        if (!maps.open(QIODevice::ReadOnly)) return "";
        const QRegularExpressionMatch m =
            QRegularExpression("platforms/(libq[a-z-]+)\\.so").match(QString::fromUtf8(maps.readAll()));
        return m.hasMatch() ? m.captured(1).toStdString() : "";
    }

    // Quits through the menu and gives what it wrote to standard error.
    std::string quit() {
        choose(3);
        if (!process.waitForFinished(10000)) process.kill();
        return process.readAllStandardError().toStdString();
    }
};

QProcessEnvironment wayland_session(const Weston& weston, const QString& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("WAYLAND_DISPLAY", weston.socket());
    env.insert("XDG_SESSION_TYPE", "wayland");
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    return env;
}

QString program() {
    return QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/tarvelo";
}

// The popover's window on the X server: the top-level that carries the program's class, and where the
// program asked the window manager to put it (its WM_NORMAL_HINTS position).
std::optional<QPoint> asked_position(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    std::optional<QPoint> found;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<xcb_window_t> todo = {root};
    static const char wanted[] = "dev.tarvelo.tarvelo\0dev.tarvelo.tarvelo";
    while (!todo.empty() && !found && !xcb_connection_has_error(c)) {
        const xcb_window_t w = todo.back();
        todo.pop_back();
        xcb_get_property_reply_t* cls = xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool ours = cls && xcb_get_property_value_length(cls) == static_cast<int>(sizeof wanted) &&
                          std::memcmp(xcb_get_property_value(cls), wanted, sizeof wanted) == 0 &&
                          attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(cls);
        free(attributes);
        if (ours) {
            xcb_get_property_reply_t* hints = xcb_get_property_reply(
                c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                nullptr);
            if (hints && xcb_get_property_value_length(hints) >= 12) {
                const auto* v = static_cast<const int32_t*>(xcb_get_property_value(hints));
                if (v[0] & 1) found = QPoint(v[1], v[2]);  // USPosition
            }
            free(hints);
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            todo.insert(todo.end(), children, children + xcb_query_tree_children_length(tree));
        }
        free(tree);
    }
    xcb_disconnect(c);
    return found;
}

}  // namespace

// Under XWayland the program is the X client it is on an X11 desktop, with or without Qt's Wayland
// plugin installed: the popover asks for the placement rule's place (here the top-right corner, as
// weston's X window manager keeps no work area), weston puts it there, and standard error holds
// nothing, not Qt's note on a missing plugin.
TEST(Wayland, WithXWaylandThePopoverIsAnXWindowWhereThePlacementRulePutsIt) {
    Weston weston("wl-x", true);
    ASSERT_TRUE(weston.ready()) << weston.log().toStdString();
    const QString without_plugin = program_without_wayland_plugin(program());
    for (const QString& binary : {program(), without_plugin}) {
        SCOPED_TRACE(binary.toStdString());
        Tarvelo tarvelo;
        ASSERT_TRUE(tarvelo.start(binary, wayland_session(weston, weston.x_display())))
            << tarvelo.process.readAllStandardError().toStdString();
        EXPECT_EQ(tarvelo.platform_plugin(), "libqxcb");
        ASSERT_TRUE(tarvelo.choose(1));

        const QRect screen(QPoint(0, 0), screen_size);
        const QPoint rule =
            tarvelo::windows::popover_frame(tarvelo::windows::Desk{screen, screen}, QMargins()).topLeft();
        std::optional<QPoint> asked;
        eventually([&] { return (asked = asked_position(weston.x_display())).has_value(); });
        EXPECT_EQ(asked, rule);
        // What the user sees: the popover's light body fills the place the rule gives it.
        const QRect seen = settled(weston, [](const QRect& r) { return r.width() >= 400; }).seen;
        EXPECT_LE(std::abs(seen.right() - (rule.x() + 400)), 12) << seen.x() << "," << seen.y();
        EXPECT_LE(seen.top(), rule.y() + 12) << seen.y();

        EXPECT_EQ(tarvelo.quit(), "");
        EXPECT_EQ(tarvelo.process.exitCode(), 0);
        // The next program's popover is then the only window on the screen.
        ASSERT_TRUE(settled(weston, [](const QRect& r) { return r.isEmpty(); }).seen.isEmpty());
    }
}

// Without XWayland (and with a DISPLAY whose server is gone or refuses the program) the program is a
// Wayland client, and no line about the X server that refused it reaches standard error. weston
// draws no title bars, so the popover draws its own: exactly the window's 400 x 554 on the screen (Qt's
// stand-in frame and its shadow make it larger), a bar with "tarvelo" at the left and the close
// button at the right and nothing between them (no minimize, no maximize). A compositor tells a client
// nothing of what it hid, and this one gives no window the focus, so "Show status" shows the popover
// again each time rather than closing what may be out of sight.
TEST(Wayland, WithoutXWaylandThePopoverHasTheProgramsOwnTitleBarAndShowStatusShowsIt) {
    Weston weston("wl-only", false);
    ASSERT_TRUE(weston.ready()) << weston.log().toStdString();
    RefusingX refusing;
    const QString no_cookie = refusing.clients_authority();
    qputenv("XAUTHORITY", no_cookie.toLocal8Bit());
    ASSERT_TRUE(refusing.refuses());
    for (const QString& display : {QString(), QString(":4097"), refusing.display()}) {
        SCOPED_TRACE(display.toStdString());
        Tarvelo tarvelo;
        QProcessEnvironment env = wayland_session(weston, display);
        env.insert("XAUTHORITY", no_cookie);
        ASSERT_TRUE(tarvelo.start(program(), env)) << tarvelo.process.readAllStandardError().toStdString();
        EXPECT_EQ(tarvelo.platform_plugin(), "libqwayland-generic");

        for (int time = 1; time <= 3; ++time) {
            SCOPED_TRACE(time);
            ASSERT_TRUE(tarvelo.choose(1));
            const auto [now, seen] = settled(weston, [](const QRect& r) { return !r.isEmpty(); });
            ASSERT_EQ(seen.size(), tarvelo::windows::popover_size) << seen.x() << "," << seen.y();
            const QRect bar(seen.topLeft(), QSize(seen.width(), 34));
            // The title's letters, then an empty stretch, then the close button's cross.
            EXPECT_GT(dark_pixels(now, QRect(bar.left(), bar.top(), 80, bar.height())), 20);
            EXPECT_EQ(
                dark_pixels(now, QRect(bar.left() + 90, bar.top(), bar.width() - 90 - 34, bar.height() - 1)),
                0);
            EXPECT_GT(dark_pixels(now, QRect(bar.right() - 33, bar.top(), 34, bar.height())), 5);
        }
        EXPECT_EQ(tarvelo.quit(), "");
        EXPECT_EQ(tarvelo.process.exitCode(), 0);
        ASSERT_TRUE(settled(weston, [](const QRect& r) { return r.isEmpty(); }).seen.isEmpty());
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

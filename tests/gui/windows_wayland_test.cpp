// test-session: --x --no-keyring --no-watcher --no-notify
// The popover as a native Wayland client of a weston that draws no title bars, with a seat: weston's X11
// backend on the session's X server, driven by the pointer there. The popover has the program's own bar
// (a press on it moves the window, its close button closes it); the toggle closes a popover that has the
// focus but opens anew one that lost it, and "Show status" always shows it, minimized too.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QToolButton>
#include <QWindow>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/wayland.hpp"
#include "gui/windows.hpp"
#include "support/qt_wait.hpp"

using namespace tarvelo;
using tarvelo::testing::settle;
using tarvelo::testing::wait_for;
namespace fs = std::filesystem;

namespace {

constexpr QRgb background = 0xff336699;
QString x_display;

QProcess* start_tied(const QString& program, const QStringList& arguments) {
    auto* process = new QProcess();
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

void pointer(const QStringList& steps) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x_display);
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", steps);
    xdotool.waitForFinished(10000);
}

// The session's X server runs weston's output window, so the X screen is what weston shows.
QImage screen() {
    QProcess shot;
    shot.start("import", {"-display", x_display, "-window", "root", "png:-"});
    shot.waitForFinished(10000);
    return QImage::fromData(shot.readAllStandardOutput(), "PNG").convertToFormat(QImage::Format_RGB32);
}

// The part of weston's output that is not background: the popover as the user sees it. weston draws
// the pointer itself; it waits in the bottom-right corner, left out.
QRect shown() {
    pointer({"mousemove", "1279", "799"});
    const QImage shot = screen();
    const QRect corner(shot.width() - 40, shot.height() - 40, 40, 40);
    QRect box;
    for (int y = 0; y < shot.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            if ((line[x] | 0xff000000) != background && !corner.contains(x, y)) box |= QRect(x, y, 1, 1);
    }
    return box;
}

// A screenshot takes a while on a busy machine: the waits are long, and end as soon as it holds.
template <typename F>
bool soon(F done) {
    return wait_for(done, std::chrono::seconds(20));
}

// Waits, turning Qt's event loop, until weston shows a popover-sized window where it did not before.
QRect shown_other_than(const QRect& before) {
    QRect seen;
    soon([&] {
        seen = shown();
        return seen.size() == windows::popover_size && seen != before;
    });
    return seen;
}

// Counts the events of one type that an object gets.
class Count : public QObject {
public:
    explicit Count(QEvent::Type type) : type_(type) {}
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == type_;
        return false;
    }

private:
    QEvent::Type type_;
};

class WaylandPopover : public ::testing::Test {
protected:
    void SetUp() override {
        poller = std::make_shared<PollerControl>();
        model = std::make_unique<model::Model>(runtime.handle(), nullptr, poller);
        model::AppModel::set(model.get());
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        settle();
        soon([] { return shown().isEmpty(); });
        model.reset();
    }

    static bool active(QWidget* w) { return w && w->isVisible() && w->isActiveWindow(); }

    runtime::Runtime runtime;
    std::shared_ptr<PollerControl> poller;
    std::unique_ptr<model::Model> model;
};

}  // namespace

TEST_F(WaylandPopover, ItsOwnBarMovesTheWindowAndItsCloseButtonClosesIt) {
    ASSERT_TRUE(wayland::native());
    EXPECT_FALSE(wayland::compositor_decorates());
    windows::toggle_popover();
    QWidget* popover = windows::popover_window();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->windowFlags() & Qt::FramelessWindowHint);
    // The bar holds the title and the close button, nothing else: no minimize, no maximize.
    QWidget* bar = popover->findChild<QWidget*>("title-bar");
    ASSERT_TRUE(bar);
    const auto labels = bar->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "tarvelo");
    const auto buttons = bar->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->objectName(), "close");

    const QRect placed = shown_other_than({});
    ASSERT_EQ(placed.size(), windows::popover_size)
        << "weston shows no more than the window: no frame of Qt's";

    // A drag that starts on the bar moves the window by as much as the pointer went. The bar asks weston
    // for the move when Qt hands it the press; weston, taking the pointer for the move, takes it from
    // the window (the window hears it leave), and the pointer goes on from then.
    const QPoint grip = placed.topLeft() + QPoint(150, 17);
    Count presses(QEvent::MouseButtonPress);
    Count leaves(QEvent::Leave);
    bar->installEventFilter(&presses);
    popover->windowHandle()->installEventFilter(&leaves);
    pointer({"mousemove", QString::number(grip.x()), QString::number(grip.y()), "mousedown", "1"});
    ASSERT_TRUE(soon([&] { return presses.count == 1; }));
    ASSERT_TRUE(soon([&] { return leaves.count == 1; })) << "weston moves the window with the pointer";
    for (int step = 1; step <= 10; ++step)
        pointer({"mousemove", QString::number(grip.x() - 10 * step), QString::number(grip.y() + 5 * step)});
    pointer({"mouseup", "1"});
    // weston draws the moving window a frame at a time, the last one after the pointer stopped: for a
    // while the screen may show a place on its way.
    const QRect moved = placed.translated(-100, 50);
    QRect seen;
    EXPECT_TRUE(soon([&] { return (seen = shown()) == moved; }))
        << "shown at " << seen.x() << "," << seen.y() << " for " << moved.x() << "," << moved.y();

    // The close button closes it; the toggle then opens a new one.
    const QPoint close = moved.topRight() + QPoint(-17, 17);
    pointer({"mousemove", QString::number(close.x()), QString::number(close.y()), "click", "1"});
    EXPECT_TRUE(soon([] { return windows::popover_window() == nullptr; }));
    EXPECT_TRUE(soon([] { return shown().isEmpty(); }));
    windows::toggle_popover();
    EXPECT_TRUE(windows::popover_window());
}

TEST_F(WaylandPopover, TheToggleClosesAFocusedPopoverAndOpensAnewOneThatLostTheFocus) {
    windows::toggle_popover();
    QPointer<QWidget> first = windows::popover_window();
    ASSERT_TRUE(soon([&] { return active(first); }));
    windows::toggle_popover();
    EXPECT_TRUE(soon([&] { return first.isNull(); }));
    EXPECT_EQ(windows::popover_window(), nullptr);
    EXPECT_TRUE(soon([] { return shown().isEmpty(); }));

    // Behind another window that took the focus it may be out of sight: it opens anew, in front.
    windows::toggle_popover();
    QPointer<QWidget> second = windows::popover_window();
    ASSERT_TRUE(soon([&] { return active(second); }));
    QWidget other;
    other.resize(600, 600);
    other.show();
    ASSERT_TRUE(soon([&] { return !active(second); }));
    windows::toggle_popover();
    QPointer<QWidget> third = windows::popover_window();
    ASSERT_TRUE(third);
    EXPECT_NE(third, second);
    EXPECT_TRUE(soon([&] { return active(third); }));
}

// Minimized, the popover is out of sight, and Qt may not even hear that it lost the focus: weston sends
// a hidden window no frames, and Qt takes the news with the next one. "Show status" shows it, as it
// shows one in plain sight.
TEST_F(WaylandPopover, ShowStatusShowsAMinimizedPopover) {
    windows::show_status();
    QPointer<QWidget> first = windows::popover_window();
    ASSERT_TRUE(soon([&] { return active(first); }));
    const QRect placed = shown_other_than({});
    EXPECT_EQ(placed.size(), windows::popover_size);
    first->windowHandle()->showMinimized();
    ASSERT_TRUE(soon([] { return shown().isEmpty(); }));
    windows::show_status();
    QPointer<QWidget> second = windows::popover_window();
    ASSERT_TRUE(second);
    EXPECT_EQ(shown_other_than({}).size(), windows::popover_size);
    EXPECT_TRUE(soon([&] { return active(second); }));

    windows::show_status();
    QPointer<QWidget> third = windows::popover_window();
    ASSERT_TRUE(third);
    EXPECT_TRUE(soon([&] { return active(third); }));
    EXPECT_EQ(shown_other_than({}).size(), windows::popover_size);
}

int main(int argc, char** argv) {
    // weston on the session's X server, with its output window at the screen's origin, a plain
    // background, no panel and no animation; this process is its Wayland client.
    x_display = qEnvironmentVariable("DISPLAY");
    const fs::path dir = fs::path(qEnvironmentVariable("TARVELO_TEST_SESSION_DIR").toStdString()) / "weston";
    fs::create_directories(dir);
    std::ofstream(dir / "weston.ini")
        << "[shell]\npanel-position=none\nanimation=none\nbackground-color=0xff336699\nbackground-image=\n";
    const QString socket = "wl-windows";
    std::unique_ptr<QProcess> weston(start_tied(
        "weston",
        {"--config=" + QString::fromStdString((dir / "weston.ini").string()), "--backend=x11-backend.so",
         "--use-pixman", "--socket=" + socket, "--width=1280", "--height=800", "--idle-time=0",
         "--log=" + QString::fromStdString((dir / "weston.log").string())}));
    const fs::path runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(runtime_dir / socket.toStdString()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qputenv("WAYLAND_DISPLAY", socket.toUtf8());
    qputenv("QT_QPA_PLATFORM", "wayland");
    qunsetenv("DISPLAY");

    int status = 1;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        // weston moves its own pointer by the X pointer's motions, from wherever it put it at the start;
        // a trip to both far corners, where both stop at the edge, makes the two the same.
        soon([] { return !screen().isNull(); });
        for (const char* corner : {"0 0", "1279 799", "0 0"})
            pointer(QStringList{"mousemove"} + QString(corner).split(' '));
        // Once weston's shell has drawn its background.
        soon([] { return shown().isEmpty(); });
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    weston->terminate();
    weston->waitForFinished(5000);
    return status;
}

// test-session: --no-watcher --no-keyring --no-notify
// Without a tray the launch step says why, opens the popover, and ends the program when its last window
// closes; a window opened in the same turn as the close keeps it running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/launch.hpp"
#include "app/opener.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/windows.hpp"
#include "support/qt_wait.hpp"

using namespace tarvelo;
using tarvelo::testing::wait_for;

namespace {

std::string launch_output;
std::shared_ptr<channel::Sender> sender;

}  // namespace

TEST(Fallback, SaysWhyAndOpensThePopover) {
    EXPECT_EQ(
        launch_output,
        "tarvelo: no tray icon (nothing provides org.kde.StatusNotifierWatcher), opening the status window "
        "instead\n");
    EXPECT_NE(windows::popover_window(), nullptr);
}

TEST(Fallback, ListsStillReachTheModel) {
    StatusRow r;
    r.key = "a";
    r.health = Health::Failing;
    ASSERT_TRUE(sender->send(app_event::Statuses{{r}}));
    ASSERT_TRUE(wait_for([] { return model::AppModel::get().statuses().size() == 1; }));
}

TEST(Fallback, SettingsFromThePopoverKeepsItRunningUntilTheLastWindowCloses) {
    ASSERT_NE(windows::popover_window(), nullptr);
    bool settings_seen = false;
    // The popover's Settings button: the popover closes and the settings window opens in the same turn.
    QTimer::singleShot(0, qApp, [] { windows::open_settings_window(); });
    QTimer::singleShot(100, qApp, [&] {
        settings_seen = windows::settings_window() != nullptr && windows::popover_window() == nullptr;
        if (QWidget* settings = windows::settings_window()) settings->close();
    });
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);  // quit by the last window closing, not by the guard
    EXPECT_TRUE(settings_seen);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    runtime::Runtime runtime;
    auto [first, receiver] = channel::unbounded();
    channel::Sender plain = first;
    sender = std::make_shared<channel::Sender>(std::move(first));
    auto control = std::make_shared<PollerControl>();

    // The launch step's line goes to standard error; catch it in a file.
    char path[] = "/tmp/tarvelo-fallback-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(2);
    std::fflush(stderr);
    dup2(fd, 2);
    main::LaunchOptions options;
    options.bus_timeout_ms = 2000;
    main::launch({runtime.handle(), sender, control, std::move(plain), std::move(receiver)}, options);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    launch_output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(path);
    return RUN_ALL_TESTS();
}

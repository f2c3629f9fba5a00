// test-session: --x --watcher --no-keyring --no-notify
// The real program started again while it runs: the second start brings the running program's popover up
// and ends, silent and with status 0, leaving one tray item; a program killed outright leaves nothing that
// stops the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/session_log.hpp"
#include "support/x_connection.hpp"

using nlohmann::json;

namespace {

QString program() {
    return QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/tarvelo";
}

template <class F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string item_of(qint64 pid) {
    return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

// Items the watcher took, each as its service name.
std::vector<std::string> registered_items() {
    std::vector<std::string> items;
    for (const json& record : tarvelo::testing::session_log("TARVELO_TEST_WATCHER_LOG"))
        if (record.value("event", "") == "registered") items.push_back(record.value("service", ""));
    return items;
}

bool registered(qint64 pid) {
    for (const std::string& item : registered_items())
        if (item == item_of(pid)) return true;
    return false;
}

// The process's top-level windows that are on the screen (there is no window manager to reparent them).
int shown_windows(qint64 pid) {
    tarvelo::testing::XConnection x;
    const xcb_atom_t wm_pid = x.atom("_NET_WM_PID");
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.screen->root), nullptr), &free);
    if (!tree) return 0;
    int shown = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
            xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, children[i]), nullptr),
            &free);
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> owner(
            xcb_get_property_reply(
                x.c, xcb_get_property(x.c, 0, children[i], wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr),
            &free);
        if (owner && xcb_get_property_value_length(owner.get()) == 4 &&
            *static_cast<const uint32_t*>(xcb_get_property_value(owner.get())) == pid)
            ++shown;
    }
    return shown;
}

// A start that runs until it is told to end, with what it wrote on standard error.
struct Running {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    qint64 pid() const { return process->processId(); }
    void start() {
        process->start(program(), {});
        ASSERT_TRUE(process->waitForStarted());
        ASSERT_TRUE(eventually([&] { return registered(pid()) || process->state() != QProcess::Running; }));
        ASSERT_TRUE(registered(pid())) << process->readAllStandardError().toStdString();
    }
    void quit() {
        QDBusMessage click = QDBusMessage::createMethodCall(QString::fromStdString(item_of(pid())),
                                                            "/MenuBar", "com.canonical.dbusmenu", "Event");
        click.setArguments({3, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        (void)QDBusConnection::sessionBus().call(click, QDBus::Block, 5000);
        ASSERT_TRUE(process->waitForFinished(10000));
        EXPECT_EQ(process->exitCode(), 0);
    }
};

// A start expected to end by itself: its status and standard error.
struct Ended {
    int status;
    std::string error;
    qint64 pid;
};

Ended start_and_wait() {
    QProcess again;
    again.start(program(), {});
    if (!again.waitForStarted()) return {-1, "did not start", 0};
    const qint64 pid = again.processId();
    if (!again.waitForFinished(20000)) {
        again.kill();
        again.waitForFinished();
        return {-1, "still running: " + again.readAllStandardError().toStdString(), pid};
    }
    return {again.exitStatus() == QProcess::NormalExit ? again.exitCode() : -1,
            again.readAllStandardError().toStdString(), pid};
}

}  // namespace

TEST(SecondStart, BringsUpTheRunningPopoverAndEnds) {
    ASSERT_TRUE(QFileInfo(program()).isExecutable());
    Running first;
    first.start();
    EXPECT_EQ(shown_windows(first.pid()), 0);

    // Twice: the second time the popover is open already and stays open, in front.
    for (int round = 0; round < 2; ++round) {
        const Ended again = start_and_wait();
        EXPECT_EQ(again.status, 0) << round;
        EXPECT_EQ(again.error, "") << round;
        ASSERT_TRUE(eventually([&] { return shown_windows(first.pid()) == 1; })) << round;
        EXPECT_FALSE(registered(again.pid)) << round;
    }
    EXPECT_EQ(registered_items(), std::vector<std::string>{item_of(first.pid())});
    EXPECT_EQ(first.process->state(), QProcess::Running);
    first.quit();
    EXPECT_EQ(first.process->readAllStandardError().toStdString(), "");
}

// The bus frees the name with the process, however it ends; the next start runs in its place, and a start
// after that hands over to it.
TEST(SecondStart, AKilledProgramLeavesNothingThatStopsTheNext) {
    Running killed;
    killed.start();
    ::kill(static_cast<pid_t>(killed.pid()), SIGKILL);
    ASSERT_TRUE(killed.process->waitForFinished(10000));

    Running next;
    next.start();
    const Ended again = start_and_wait();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.error, "");
    ASSERT_TRUE(eventually([&] { return shown_windows(next.pid()) == 1; }));
    next.quit();
    EXPECT_EQ(next.process->readAllStandardError().toStdString(), "");
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

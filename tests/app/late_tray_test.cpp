// test-session: --no-watcher --no-keyring --no-notify
// A tray that is not there at start, or goes and comes: each case runs this program again inside a
// session of its own whose watcher stand-in stages it. Started before any watcher, or with a watcher
// that doesn't answer in time or refuses, the program opens the popover and ends with its last window;
// once a watcher takes the item it lives in the tray, and closing the popover keeps it running. A
// watcher that drops the item or restarts gets it registered again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/launch.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/windows.hpp"
#include "support/qt_wait.hpp"
#include "support/source_paths.hpp"

using namespace tarvelo;
using nlohmann::json;
using tarvelo::testing::wait_for;

namespace {

// Generous: a loaded machine can hold a watcher or the program a while.
constexpr std::chrono::seconds limit{30};

std::vector<json> log_records(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) out.push_back(json::parse(all.substr(start, end - start)));
    return out;
}

// The watcher's reads of the item after each registration it took.
size_t registrations(const std::string& log) {
    size_t n = 0;
    for (const json& record : log_records(log))
        if (record.value("event", "") == "registered" && record.contains("properties") &&
            record["properties"].value("Id", "") == "main")
            ++n;
    return n;
}

// Registrations the watcher holds without an answer.
size_t held(const std::string& log) {
    size_t n = 0;
    for (const json& record : log_records(log))
        if (record.value("event", "") == "held") ++n;
    return n;
}

const char* session_log() {
    const char* path = std::getenv("TARVELO_TEST_WATCHER_LOG");
    return path ? path : "";
}

// Steers the session's watcher stand-in.
bool tell_watcher(const char* method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "dev.tarvelo.TestWatcher", method);
    call.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        std::fprintf(stderr, "%s: %s\n", method, reply.errorMessage().toUtf8().constData());
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Sees the application asked to quit.
class QuitSpy : public QObject {
public:
    bool asked = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::Quit) asked = true;
        return false;
    }
};

// Closes the popover and turns the event loop: "quit" when that asked the program to end, else
// "running". The check that ends it is queued by the close, ahead of the exit queued here after it.
std::string close_popover() {
    QuitSpy spy;
    qApp->installEventFilter(&spy);
    QTimer::singleShot(0, qApp, [] {
        if (QWidget* popover = windows::popover_window()) popover->close();
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(7); });
    });
    QApplication::exec();
    qApp->removeEventFilter(&spy);
    return spy.asked ? "quit" : "running";
}

// One staged case, in the child; prints what it saw, one fact a line.
int child(const std::string& scenario) {
    runtime::Runtime runtime;
    auto [first, receiver] = channel::unbounded();
    channel::Sender plain = first;
    auto sender = std::make_shared<channel::Sender>(std::move(first));
    auto control = std::make_shared<PollerControl>();
    main::LaunchOptions options;
    // Short where the watcher is made not to answer: each registration waits that long.
    options.bus_timeout_ms = scenario == "hold" ? 300 : 5000;
    main::launch({runtime.handle(), sender, control, std::move(plain), std::move(receiver)}, options);
    std::printf("tray at start: %s\n", main::lives_in_tray() ? "yes" : "no");
    std::printf("popover: %s\n", windows::popover_window() ? "open" : "closed");

    if (scenario == "none") {
        std::printf("closing the popover: %s\n", close_popover().c_str());
        return 0;
    }

    QProcess late_watcher;
    std::string log = session_log();
    if (scenario == "late") {
        // A panel that starts after the program.
        log = std::string(std::getenv("TARVELO_TEST_SESSION_DIR")) + "/late-watcher.log";
        late_watcher.start(
            "/usr/bin/python3",
            {QString::fromStdString((tarvelo::testing::source_dir() / "tests/support/watcher.py").string()),
             "--log", QString::fromStdString(log)});
    } else if (scenario == "hold") {
        // Asked at the start, asked again at once, and again after that timed out too.
        const bool asked = wait_for([&] { return held(log) >= 3; }, limit);
        std::printf("asked again: %s\n", asked ? "yes" : "no");
        // The watcher answers at last, as GNOME Shell does once it has started.
        tell_watcher("Hold", {false});
    } else if (scenario == "refuse") {
        tell_watcher("Accept");
    }

    if (scenario != "tray") {
        const bool taken = wait_for([] { return main::lives_in_tray(); }, limit);
        std::printf("tray later: %s\n", taken ? "yes" : "no");
    }
    const bool read = wait_for([&] { return registrations(log) >= 1; }, limit);
    std::printf("read by the host: %s\n", read ? "yes" : "no");

    if (scenario == "tray") {
        // A host that dropped the item, then a panel that restarted: each time the item comes back.
        tell_watcher("Drop");
        std::printf("after a drop: %s\n",
                    wait_for([&] { return registrations(log) >= 2; }, limit) ? "back" : "gone");
        tell_watcher("Restart");
        std::printf("after a restart: %s\n",
                    wait_for([&] { return registrations(log) >= 3; }, limit) ? "back" : "gone");
    }

    std::printf("closing the popover: %s\n", close_popover().c_str());
    std::fflush(stdout);
    if (late_watcher.state() != QProcess::NotRunning) {
        late_watcher.terminate();
        late_watcher.waitForFinished(10000);
    }
    return 0;
}

struct Outcome {
    std::string out;
    std::string err;
};

Outcome run_case(const char* watcher, const char* scenario) {
    QProcess process;
    process.start(QString::fromStdString(tarvelo::testing::session_script().string()),
                  {watcher, "--no-keyring", "--no-notify", "--", QCoreApplication::applicationFilePath(),
                   "--late-tray-child", scenario});
    process.waitForFinished(180000);
    return {process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

}  // namespace

TEST(LateTray, APanelThatStartsAfterTheProgramTakesItsItem) {
    const Outcome o = run_case("--no-watcher", "late");
    EXPECT_EQ(o.out,
              "tray at start: no\npopover: open\ntray later: yes\nread by the host: yes\n"
              "closing the popover: running\n")
        << o.err;
    EXPECT_NE(o.err.find("tarvelo: no tray icon (nothing provides org.kde.StatusNotifierWatcher), opening "
                         "the status window instead\n"),
              std::string::npos)
        << o.err;
}

TEST(LateTray, ARegistrationThatTimedOutIsTriedAgainUntilTheWatcherAnswers) {
    const Outcome o = run_case("--watcher=hold", "hold");
    EXPECT_EQ(o.out,
              "tray at start: no\npopover: open\nasked again: yes\ntray later: yes\nread by the host: yes\n"
              "closing the popover: running\n")
        << o.err;
    EXPECT_NE(o.err.find("tarvelo: no tray icon ("), std::string::npos) << o.err;
}

TEST(LateTray, ARefusedRegistrationIsTriedAgainWhenTheWatcherGetsAHost) {
    const Outcome o = run_case("--watcher=refuse", "refuse");
    EXPECT_EQ(o.out,
              "tray at start: no\npopover: open\ntray later: yes\nread by the host: yes\n"
              "closing the popover: running\n")
        << o.err;
    EXPECT_NE(
        o.err.find("tarvelo: no tray icon (registrations refused), opening the status window instead\n"),
        std::string::npos)
        << o.err;
}

TEST(LateTray, AnItemTheWatcherDropsOrForgetsIsRegisteredAgain) {
    const Outcome o = run_case("--watcher", "tray");
    EXPECT_EQ(o.out,
              "tray at start: yes\npopover: closed\nread by the host: yes\nafter a drop: back\n"
              "after a restart: back\nclosing the popover: running\n")
        << o.err;
}

// Without a watcher ever coming, the program still ends with its last window.
TEST(LateTray, WithoutAWatcherClosingThePopoverEndsTheProgram) {
    const Outcome o = run_case("--no-watcher", "none");
    EXPECT_NE(o.out.find("closing the popover: quit\n"), std::string::npos) << o.out << o.err;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "--late-tray-child") return child(args[2].toStdString());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// test-session: --no-keyring --no-watcher --notify
// Notices as the session's notification server receives them, and what happens without a server or
// with one that never answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "gui/notify.hpp"
#include "support/session_log.hpp"
#include "support/source_paths.hpp"

using namespace tarvelo;
using tarvelo::testing::wait_for_session_log;

namespace {

// The program always has an application object; the notifier is used off its thread.
void ensure_app() {
    // The variables are static because Qt needs argc and argv to stay valid for the application
    // object's lifetime; one application is built on the first call and kept for the process. Its
    // name, from argv[0], is the app_name the server test expects.
    static int argc = 1;
    static char name[] = "test_gui_notify";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Cases that need a session of their own run inside one as a second run of this program.
bool nested() {
    // Only the presence of the variable counts, not its value.
    return std::getenv("TARVELO_NOTIFY_NESTED") != nullptr;
}

// Runs this same program again inside a new session made with the given options, limited to one
// Nested test. The check for one passed test also fails when that test was skipped.
void run_nested(const std::string& options, const std::string& test) {
    // /proc/self/exe names the binary now running.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "TARVELO_NOTIFY_NESTED=1 " + tarvelo::testing::session_script().string() +
                                " " + options + " -- " + self + " --gtest_filter=Nested." + test + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads the child's output until the end; stderr is joined to it by 2>&1.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // pclose gives the child's exit status, which is nonzero when the nested test failed.
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// Sends from a thread of its own, as the poller does; returns how long the call took.
std::chrono::milliseconds notify_from_worker(notify::DbusNotifier& notifier, const std::string& summary,
                                             const std::string& body) {
    const auto start = std::chrono::steady_clock::now();
    // The thread is joined before returning, so the captured references stay valid and the time
    // covers the whole call.
    std::thread([&] { notifier.notify(summary, body); }).join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Notify, EscapesMarkupInTheBody) {
    // The dot and the quotes pass unchanged, while <, > and & are escaped; an already escaped & is
    // escaped again, and an empty body stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"plain · text", "plain · text"},
        {"fix <script> & \"quotes\"", "fix &lt;script&gt; &amp; \"quotes\""},
        {"&amp;", "&amp;amp;"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(notify::escape_body(in), out) << in;
}

TEST(Notify, ServerReceivesSummaryAndEscapedBody) {
    ensure_app();
    EXPECT_EQ(notify::app_name(), "test_gui_notify");
    notify::DbusNotifier notifier;
    notify_from_worker(notifier, "api is failing", "Shop · build <main> & tests failed");
    notify_from_worker(notifier, "api is back to normal", "Shop · passed");

    const auto log = wait_for_session_log("TARVELO_TEST_NOTIFY_LOG", 2);
    ASSERT_EQ(log.size(), 2u);
    // The first notice is compared whole, so every field the notifier sends is pinned down, not
    // just the text.
    EXPECT_EQ(log[0], nlohmann::json::parse(R"({"app_name": "test_gui_notify", "replaces_id": 0,
        "app_icon": "", "summary": "api is failing", "body": "Shop · build &lt;main&gt; &amp; tests failed",
        "actions": [], "hints": {}, "expire_timeout": -1})"));
    EXPECT_EQ(log[1]["summary"], "api is back to normal");
    EXPECT_EQ(log[1]["body"], "Shop · passed");
}

TEST(Notify, NoServerOrNoBusIsIgnored) {
    // Once with a bus but no notification server, and once with no bus at all.
    run_nested("--no-notify", "NoServer");
    run_nested("--no-bus", "NoServer");
}

TEST(Notify, SilentServerHoldsTheCallOnlyUntilTheTimeout) {
    run_nested("--notify=silent", "SilentServer");
}

TEST(Nested, NoServer) {
    if (!nested()) GTEST_SKIP() << "runs inside a session of its own";
    ensure_app();
    notify::DbusNotifier notifier(std::chrono::milliseconds(200));
    notify_from_worker(notifier, "a", "b");
    notify_from_worker(notifier, "c", "d");  // and again: nothing sticks
    // A zero wait checks the log once: nothing reached a server.
    EXPECT_TRUE(wait_for_session_log("TARVELO_TEST_NOTIFY_LOG", 1, std::chrono::milliseconds(0)).empty());
}

TEST(Nested, SilentServer) {
    if (!nested()) GTEST_SKIP() << "runs inside a session of its own";
    ensure_app();
    notify::DbusNotifier notifier(std::chrono::milliseconds(200));
    for (const char* summary : {"first", "second"}) {
        const auto took = notify_from_worker(notifier, summary, "body");
        // Each call waits out the 200 ms limit, with a little slack below it.
        EXPECT_GE(took, std::chrono::milliseconds(190)) << summary;
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the shortened limit holds, not the default";
    }
    // The silent server still logged both notices, although it never answered.
    const auto log = wait_for_session_log("TARVELO_TEST_NOTIFY_LOG", 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["summary"], "second");
}

}  // namespace

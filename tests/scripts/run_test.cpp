// scripts/run without a desktop session, in a copy of the repository whose cmake, bootstrap, test
// session and program only write down that they ran: it configures and builds once, with TARVELO_JOBS
// as its parallelism, and then starts the program inside the session it opened. Then its demonstration
// for real, with the program built here: the screenshot it saves is the popover's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/shell.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

using tarvelo::testing::Ran;
using tarvelo::testing::run_shell;
using tarvelo::testing::shell_quote;
using tarvelo::testing::write_bytes;

void write_script(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_bytes(path, "#!/bin/sh\n" + text);
    fs::permissions(path, fs::perms::owner_all);
}

TEST(Run, BuildsOnceThenStartsTheProgramInItsSession) {
    char tmpl[] = "/tmp/tarvelo-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path repo = dir / "repo";
    const fs::path build = dir / "build";
    const fs::path log = dir / "log";
    fs::create_directories(repo / "scripts");
    fs::copy_file(tarvelo::testing::source_dir() / "scripts/run", repo / "scripts/run");
    write_script(repo / "scripts/bootstrap", "");
    write_script(dir / "bin/cmake", "echo \"cmake $*\" >>" + shell_quote(log.string()) + "\n");
    // The session passes over its options and runs the command with what the demonstration reads.
    write_script(repo / "tests/support/session",
                 "echo session >>" + shell_quote(log.string()) +
                     "\n"
                     "while [ \"$1\" != -- ]; do shift; done; shift\n"
                     "XDG_CONFIG_HOME=" +
                     shell_quote((dir / "config").string()) + " TARVELO_TEST_WATCHER_LOG=" +
                     shell_quote((dir / "watcher").string()) + " exec \"$@\"\n");
    // The program registers its tray item at once and ends: the demonstration's waits end with it.
    write_script(build / "tarvelo", "echo tarvelo >>" + shell_quote(log.string()) +
                                        "\necho \\\"org.kde.StatusNotifierItem-$$-1\\\" >" +
                                        shell_quote((dir / "watcher").string()) + "\n");

    const Ran ran = tarvelo::testing::run_shell(
        "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u TARVELO_DEMO_INSIDE PATH=" +
        shell_quote((dir / "bin").string()) + ":\"$PATH\" TARVELO_JOBS=2 TARVELO_BUILD_DIR=" +
        shell_quote(build.string()) + " " + shell_quote((repo / "scripts/run").string()));

    EXPECT_EQ(tarvelo::testing::read_bytes(log), "cmake -S " + repo.string() + " -B " + build.string() +
                                                     " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo\n"
                                                     "cmake --build " +
                                                     build.string() +
                                                     " -j 2 --target tarvelo\nsession\ntarvelo\n")
        << ran.output;
    fs::remove_all(dir);
}

// The demonstration in a test session as scripts/run opens it, inside a network namespace with only
// loopback, so that nothing the program starts (its update check included) leaves the machine. The
// screenshot is the popover window alone, at its fixed size (windows::popover_size), with its rows drawn:
// not the whole screen, which is black but for the popover in its corner.
TEST(Run, TheDemonstrationsScreenshotIsThePopover) {
    std::string why;
    if (!tarvelo::testing::can_make_namespaces(&why)) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/tarvelo-demo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_symlink(tarvelo::testing::build_dir() / "tarvelo", dir / "tarvelo");
    const fs::path source = tarvelo::testing::source_dir();
    const std::string demo =
        "ip link set lo up && exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY "
        "TARVELO_DEMO_INSIDE=1 TARVELO_BUILD_DIR=" +
        shell_quote(dir.string()) + " " + shell_quote((source / "tests/support/session").string()) +
        " --x --watcher --keyring --no-notify -- " + shell_quote((source / "scripts/run").string());
    const Ran ran = run_shell("unshare --net sh -c " + shell_quote(demo));
    const fs::path shot = dir / "tarvelo-demo.png";
    EXPECT_NE(ran.output.find("run: screenshot of the popover saved to " + shot.string()), std::string::npos)
        << ran.output;

    // Width, height and the number of colours in it: text and the health dots bring many.
    const Ran seen = run_shell("identify -format '%w %h %k' " + shell_quote(shot.string()));
    ASSERT_EQ(seen.status, 0) << seen.output;
    int width = 0, height = 0, colours = 0;
    ASSERT_EQ(std::sscanf(seen.output.c_str(), "%d %d %d", &width, &height, &colours), 3) << seen.output;
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 554);
    EXPECT_GT(colours, 16);
    fs::remove_all(dir);
}

}  // namespace

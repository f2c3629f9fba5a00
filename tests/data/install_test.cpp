// `cmake --install` into a temporary prefix: the program, the desktop entry, the metainfo and the icon
// land where GNUInstallDirs puts them, and the desktop and AppStream validators accept what was installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/shell.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

using tarvelo::testing::Ran;
using tarvelo::testing::run_shell;

// Every path goes through shell_quote because run_shell takes one command line, where spaces or
// quotes in a path would split it.
std::string quoted(const fs::path& p) {
    return tarvelo::testing::shell_quote(p.string());
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Installed : public ::testing::Test {
protected:
    // The install runs once for the whole suite, into a fresh directory that mkdtemp creates by
    // filling in the XXXXXX of tmpl.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tarvelo-install-XXXXXX";
        prefix_ = new fs::path(mkdtemp(tmpl));
        install_ =
            new Ran(run_shell(quoted(tarvelo::testing::cmake_program()) + " --install " +
                              quoted(tarvelo::testing::build_dir()) + " --prefix " + quoted(*prefix_)));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*prefix_);
        delete prefix_;
        delete install_;
    }
    // The result is kept and checked here, so each test fails with cmake's output when the install
    // failed, instead of failing on missing files.
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

    static fs::path path(const std::string& rel) { return *prefix_ / rel; }

    // These are static pointers because the static suite hooks create and free them, outside any
    // one test object.
    static inline fs::path* prefix_ = nullptr;
    static inline Ran* install_ = nullptr;
};

const std::string app_id = TARVELO_APP_ID;

}  // namespace

TEST_F(Installed, FilesLandByGnuInstallDirs) {
    const fs::path program = path("bin/tarvelo");
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(access(program.c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(path("share/applications/" + app_id + ".desktop")));
    EXPECT_TRUE(fs::is_regular_file(path("share/metainfo/" + app_id + ".metainfo.xml")));
    // The icon must be installed byte for byte from the source tree's image.
    EXPECT_EQ(read(path("share/icons/hicolor/512x512/apps/" + app_id + ".png")),
              read(tarvelo::testing::source_dir() / "data/tarvelo.png"));
}

TEST_F(Installed, DesktopEntryPassesDesktopFileValidate) {
    const fs::path entry = path("share/applications/" + app_id + ".desktop");
    const Ran ran = run_shell("desktop-file-validate " + quoted(entry));
    EXPECT_EQ(ran.status, 0) << ran.output;
    // Hints (such as the two main categories the entry names) are advice, not faults.
    EXPECT_EQ(ran.output.find(": error: "), std::string::npos) << ran.output;
    // Warnings fail the test just as errors do; only hints may appear.
    EXPECT_EQ(ran.output.find(": warning: "), std::string::npos) << ran.output;
    const std::string text = read(entry);
    // The line feeds on both sides make this match a whole Exec line, not a prefix or suffix of a
    // longer one.
    EXPECT_NE(text.find("\nExec=tarvelo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=" + app_id + "\n"), std::string::npos) << text;
}

TEST_F(Installed, MetainfoPassesAppstreamValidation) {
    const fs::path metainfo = path("share/metainfo/" + app_id + ".metainfo.xml");
    // --no-net keeps the validator from fetching anything, so the check runs offline.
    const Ran ran = run_shell("appstreamcli validate --no-net " + quoted(metainfo));
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string text = read(metainfo);
    EXPECT_NE(text.find("<name>tarvelo</name>"), std::string::npos) << text;
    EXPECT_NE(text.find("<summary>Health of your builds and production</summary>"), std::string::npos)
        << text;
}

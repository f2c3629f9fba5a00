// scripts/bootstrap with dpkg-query, dpkg and apt-get standing in for the package tools (each writes what
// it was asked to a log) and the real package lock: a package whose triggers are pending is installed, an
// unpacked one is configured rather than installed again, and nothing runs apt-get while another holds
// the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

using tarvelo::testing::read_bytes;
using tarvelo::testing::shell_quote;
using tarvelo::testing::write_bytes;

void write_script(const fs::path& path, const std::string& text) {
    write_bytes(path, "#!/bin/sh\n" + text);
    fs::permissions(path, fs::perms::owner_all);
}

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelo-bootstrap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "bin");
        // Every package is in the state the file `states` gives it by name, else installed.
        write_script(dir_ / "bin/dpkg-query",
                     "for a; do case $a in -*) ;; *)\n"
                     "  s=$(sed -n \"s/^$a //p\" " +
                         shell_quote((dir_ / "states").string()) +
                         ")\n"
                         "  echo \"$a ${s:-installed}\";; esac; done\n");
        for (const char* tool : {"apt-get", "dpkg"})
            write_script(dir_ / "bin" / tool, std::string("echo \"") + tool + " $*\" >>" +
                                                  shell_quote((dir_ / "log").string()) + "\n");
        write_script(dir_ / "bin/sudo", "exec \"$@\"\n");
        // The locales the tests use are there.
        write_script(dir_ / "bin/locale", "echo tr_TR.utf8; echo tr_TR.iso88599\n");
        write_bytes(dir_ / "states", "");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string command() const {
        return "PATH=" + shell_quote((dir_ / "bin").string()) + ":\"$PATH\" " +
               shell_quote((tarvelo::testing::source_dir() / "scripts/bootstrap").string()) + " 2>&1";
    }
    std::string log() const { return fs::exists(dir_ / "log") ? read_bytes(dir_ / "log") : ""; }

    fs::path dir_;
};

// What each state of a package leads to.
TEST_F(Bootstrap, InstallsOnlyWhatIsMissingAndConfiguresWhatIsUnpacked) {
    struct Case {
        const char* states;
        const char* log;
    };
    const Case cases[] = {
        {"", ""},
        {"cmake triggers-pending\nxvfb triggers-awaited\n", ""},
        {"orca unpacked\n", "dpkg --configure -a\n"},
        {"orca half-configured\n", "dpkg --configure -a\n"},
        {"orca not-installed\nxvfb config-files\n",
         "apt-get -o DPkg::Lock::Timeout=600 update -qq\n"
         "apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends xvfb orca\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.states);
        write_bytes(dir_ / "states", c.states);
        fs::remove(dir_ / "log");
        const tarvelo::testing::Ran ran = tarvelo::testing::run_shell(command());
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(log(), c.log);
    }
}

// Another apt-get holding the package lock is waited for, and said so; apt-get runs once it has ended.
TEST_F(Bootstrap, WaitsForThePackageLock) {
    if (geteuid() != 0) GTEST_SKIP() << "the package lock is root's";
    const int lock = ::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(lock, 0);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (::fcntl(lock, F_SETLK, &held) != 0) {
        ::close(lock);
        GTEST_SKIP() << "a real apt-get or dpkg holds the lock now";
    }
    write_bytes(dir_ / "states", "orca not-installed\n");
    FILE* out = ::popen(command().c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char line[4096];
    while (said.find("waiting") == std::string::npos && fgets(line, sizeof line, out)) said += line;
    EXPECT_NE(said.find("bootstrap: another apt-get or dpkg is running; waiting for it to end"),
              std::string::npos)
        << said;
    EXPECT_EQ(log(), "");
    ::close(lock);  // the other apt-get ends
    while (fgets(line, sizeof line, out)) said += line;
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(log().find("install -y -qq --no-install-recommends orca\n"), std::string::npos) << log();
}

}  // namespace

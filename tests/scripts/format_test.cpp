// scripts/format --check in a small repository of its own: it fails on every unformatted C or C++ source
// git would show, tracked or new, says how to mend it, and passes over what git ignores and what is no
// regular file; scripts/format then mends what the check found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;
using tarvelo::testing::shell_quote;
using tarvelo::testing::write_bytes;

namespace {

using tarvelo::testing::Ran;

// Runs a shell command in `dir`, standard error folded into the output.
Ran run_in(const fs::path& dir, const std::string& command) {
    return tarvelo::testing::run_shell("cd " + shell_quote(dir.string()) + " && " + command);
}

const std::string FORMATTED = "int main() {\n    return 0;\n}\n";
const std::string UNFORMATTED = "int main(){return 0;}\n";

// A repository holding the format script, the style and one formatted, committed source.
class Repository : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelo-format-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const fs::path source = tarvelo::testing::source_dir();
        fs::create_directories(dir_ / "scripts");
        fs::copy_file(source / "scripts/format", dir_ / "scripts/format");
        fs::copy_file(source / ".clang-format", dir_ / ".clang-format");
        write_bytes(dir_ / ".gitignore", "/build*/\n");
        write_bytes(dir_ / "main.cpp", FORMATTED);
        const Ran made =
            git("init -q . && " + git_command("add -A") + " && " + git_command("commit -q -m start"));
        ASSERT_EQ(made.status, 0) << made.output;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string git_command(const std::string& args) {
        return "git -c user.name=test -c user.email=test@localhost " + args;
    }
    Ran git(const std::string& args) const { return run_in(dir_, git_command(args)); }

    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((dir_ / rel).parent_path());
        write_bytes(dir_ / rel, text);
    }
    Ran check() const { return run_in(dir_, "scripts/format --check"); }

    fs::path dir_;
};

TEST_F(Repository, CheckFailsOnEveryUnformattedSourceGitShows) {
    const struct {
        const char* what;
        std::string file;
        std::string text;  // the file's text, or where a link points
        bool add;          // tracked, or only in the working tree
        bool fails;        // and then names the file
        bool link = false;
    } cases[] = {
        {"nothing new", "", "", false, false},
        {"a tracked unformatted source", "src/old.cpp", UNFORMATTED, true, true},
        {"a new unformatted source", "tests/new_test.cpp", UNFORMATTED, false, true},
        {"a new unformatted header", "src/new.hpp", UNFORMATTED, false, true},
        {"a new formatted source", "src/new.cpp", FORMATTED, false, false},
        {"an unformatted source in an ignored folder", "build/generated/moc.cpp", UNFORMATTED, false, false},
        {"an editor's lock file, a link to nowhere", "src/.#main.cpp", "user@host.4242:1765870000", false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.link) {
            fs::create_directories((dir_ / c.file).parent_path());
            fs::create_symlink(c.text, dir_ / c.file);
        } else if (!c.file.empty()) {
            write(c.file, c.text);
        }
        if (c.add) {
            ASSERT_EQ(git("add " + shell_quote(c.file)).status, 0);
        }
        const Ran ran = check();
        EXPECT_EQ(ran.status != 0, c.fails) << ran.output;
        if (c.fails) {
            EXPECT_NE(ran.output.find(c.file), std::string::npos) << ran.output;
            EXPECT_NE(ran.output.find("run scripts/format to format them"), std::string::npos) << ran.output;
        }
        const Ran formatted = run_in(dir_, "scripts/format");
        EXPECT_EQ(formatted.status, 0) << formatted.output;
        const Ran again = check();
        EXPECT_EQ(again.status, 0) << again.output;
        // Each case starts from the committed tree again.
        ASSERT_EQ(git("reset -q --hard && git clean -q -fdx").status, 0);
    }
}

}  // namespace

// scripts/test in a copy of the repository whose project is three small programs and four tests, with
// the real cmake, ninja and ctest: a selection of tests builds only the programs they run and the files
// they require, and anything it can't tell, or no selection at all, builds everything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

using tarvelo::testing::Ran;
using tarvelo::testing::shell_quote;
using tarvelo::testing::write_bytes;

using Built = std::set<std::string>;

void write_script(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_bytes(path, "#!/bin/sh\n" + text);
    fs::permissions(path, fs::perms::owner_all);
}

class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelo-selection-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        repo_ = tmpl;
        fs::create_directories(repo_ / "scripts");
        fs::copy_file(tarvelo::testing::source_dir() / "scripts/test", repo_ / "scripts/test");
        write_script(repo_ / "scripts/bootstrap", "");
        write_script(repo_ / "scripts/format", "");
        write_script(repo_ / "tests/support/session",
                     "while [ \"$1\" != -- ]; do shift; done; shift\nexec \"$@\"\n");
        write_bytes(repo_ / "main.c", "int main(void) { return 0; }\n");
        write_bytes(repo_ / "CMakeLists.txt",
                    "cmake_minimum_required(VERSION 3.25)\n"
                    "project(selection LANGUAGES C)\n"
                    "enable_testing()\n"
                    "foreach(name one two program)\n"
                    "  add_executable(${name} main.c)\n"
                    "endforeach()\n"
                    "add_test(NAME one COMMAND one)\n"
                    "add_test(NAME two COMMAND two)\n"
                    "add_test(NAME needs COMMAND one)\n"
                    "set_tests_properties(needs PROPERTIES REQUIRED_FILES $<TARGET_FILE:program>)\n"
                    "add_test(NAME plain COMMAND ${CMAKE_COMMAND} -E true)\n");
    }
    void TearDown() override { fs::remove_all(repo_); }

    // Runs scripts/test with `args`, the programs of an earlier run taken away first; the programs it built.
    Built built_by(const std::string& args) {
        const fs::path build = repo_ / "build";
        for (const char* name : {"one", "two", "program"}) fs::remove(build / name);
        const Ran ran = tarvelo::testing::run_shell(
            "PATH=" + shell_quote(tarvelo::testing::cmake_program().parent_path().string()) +
            ":\"$PATH\" TARVELO_JOBS=2 TARVELO_BUILD_DIR=" + shell_quote(build.string()) + " " +
            shell_quote((repo_ / "scripts/test").string()) + " " + args);
        EXPECT_EQ(ran.status, 0) << args << "\n" << ran.output;
        Built built;
        for (const char* name : {"one", "two", "program"})
            if (fs::exists(build / name)) built.insert(name);
        return built;
    }

    fs::path repo_;
};

TEST_F(Selection, BuildsWhatTheSelectedTestsNeed) {
    const Built all{"one", "two", "program"};
    const struct {
        const char* args;
        Built built;
    } cases[] = {
        {"", all},
        {"-R '^one$'", {"one"}},
        {"-R '^(one|two)$'", {"one", "two"}},
        // A file a test requires is built with its program.
        {"-R '^needs$'", {"one", "program"}},
        // A test that names nothing the build makes can't be told apart from one that needs all of it.
        {"-R '^(one|plain)$'", all},
        {"-E '^(two|plain)$' --output-on-failure", {"one", "program"}},
        // Arguments that select every test.
        {"--output-on-failure", all},
    };
    for (const auto& c : cases) EXPECT_EQ(built_by(c.args), c.built) << c.args;
}

}  // namespace

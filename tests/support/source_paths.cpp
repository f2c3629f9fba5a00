/*
 * Finds a file of name=value lines by walking from the running executable's folder up to the root,
 * reads it once, and answers each path query from its entries. The fixtures and session paths are
 * built on the "source" entry. A program whose own path can't be read, a file found nowhere, or an
 * entry missing or empty prints a message and ends the process with status 2.
 */
#include "support/source_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace tarvelo::testing {

namespace {

constexpr const char* FILE_NAME = "tarvelo-test-paths";

// _Exit runs no atexit handlers or static destructors and doesn't flush stdio, so stderr is
// flushed by hand first or the message could be lost.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "tests: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

// The file's `name=value` lines, read once.
const std::map<std::string, std::string>& entries() {
    // A function-local static is initialised once, even with concurrent first callers.
    static const std::map<std::string, std::string> read = [] {
        std::error_code ec;
        const fs::path program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) give_up("can't tell where this program is: " + ec.message());
        for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
            // The nearest folder that holds the file wins; folders further up are never read.
            if (std::ifstream in(dir / FILE_NAME); in) {
                std::map<std::string, std::string> found;
                for (std::string line; std::getline(in, line);) {
                    // The split is at the first '=', so "source=/a=b" maps source to "/a=b". Lines
                    // without '=' are skipped, and for a repeated name emplace keeps the first.
                    if (const size_t eq = line.find('='); eq != std::string::npos)
                        found.emplace(line.substr(0, eq), line.substr(eq + 1));
                }
                return found;
            }
            // The parent of the root is the root itself, so this check is what ends the climb.
            if (dir == dir.root_path() || dir.empty()) break;
        }
        give_up(std::string("no ") + FILE_NAME + " in the folders of " + program.string() +
                ": run the tests from their build folder, as built by scripts/test");
    }();
    return read;
}

fs::path entry(const std::string& name) {
    const auto& all = entries();
    const auto it = all.find(name);
    // An empty value counts as missing.
    if (it == all.end() || it->second.empty()) give_up(std::string(FILE_NAME) + " names no " + name);
    return it->second;
}

}  // namespace

fs::path source_dir() {
    return entry("source");
}

fs::path build_dir() {
    return entry("build");
}

fs::path cmake_program() {
    return entry("cmake");
}

fs::path fixtures_dir() {
    return source_dir() / "tests" / "fixtures";
}

fs::path session_script() {
    return source_dir() / "tests" / "support" / "session";
}

}  // namespace tarvelo::testing

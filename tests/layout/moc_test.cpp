// Every header that declares a Q_OBJECT class, in the program's Qt layers and in the tests' Qt support,
// went through moc in this build: one without a source of its name beside it too, and one added since
// the build was set up. Without its moc output the class links with an undefined vtable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

bool declares_qobject(const fs::path& header) {
    static const std::regex kMacro(R"(^\s*Q_OBJECT\b)");
    std::ifstream in(header);
    std::string line;
    while (std::getline(in, line))
        if (std::regex_search(line, kMacro)) return true;
    return false;
}

// The names of the moc outputs in a target's autogen folder.
std::set<std::string> mocced(const std::string& target) {
    std::set<std::string> out;
    const fs::path dir = tarvelo::testing::build_dir() / (target + "_autogen");
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) out.insert(entry.path().filename().string());
    return out;
}

TEST(Moc, EveryQObjectHeaderIsMocced) {
    const struct {
        const char* folder;
        const char* target;
    } places[] = {
        {"src/gui", "tarvelo_gui"},
        {"src/settings", "tarvelo_settings"},
        {"src/app", "tarvelo_app"},
        {"tests/support/qt", "tarvelo_testsupport_qt"},
    };
    size_t headers = 0;
    for (const auto& place : places) {
        const std::set<std::string> outputs = mocced(place.target);
        for (const auto& entry : fs::directory_iterator(tarvelo::testing::source_dir() / place.folder)) {
            if (entry.path().extension() != ".hpp" || !declares_qobject(entry.path())) continue;
            ++headers;
            EXPECT_TRUE(outputs.count("moc_" + entry.path().stem().string() + ".cpp"))
                << entry.path() << " has no moc output in " << place.target << "_autogen";
        }
    }
    // The program has such classes: a look that found none looked in the wrong place.
    EXPECT_GT(headers, 0u);
}

}  // namespace

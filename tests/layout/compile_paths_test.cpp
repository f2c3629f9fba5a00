// No compile command defines a path of the checkout or of its build: a definition goes into every object
// it reaches, and an object that holds the checkout's path differs in every clone, so the compiler cache
// would build it again there. Tests read such paths at run time (support/source_paths.hpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "support/files.hpp"
#include "support/source_paths.hpp"

TEST(CompilePaths, NoDefinitionHoldsTheCheckoutOrTheBuild) {
    const std::string text =
        tarvelo::testing::read_bytes(tarvelo::testing::build_dir() / "compile_commands.json");
    ASSERT_FALSE(text.empty()) << "no compile_commands.json in the build";
    const auto commands = nlohmann::json::parse(text);
    ASSERT_GT(commands.size(), 0u);
    const std::string paths[] = {tarvelo::testing::source_dir().string(),
                                 tarvelo::testing::build_dir().string()};
    std::map<std::string, size_t> found;  // each such definition, and in how many commands
    for (const auto& entry : commands) {
        const std::string command = entry.at("command").get<std::string>();
        // Each argument, split at the spaces between them (paths with spaces aside, that is all of them).
        for (size_t at = 0; at < command.size();) {
            const size_t end = std::min(command.find(' ', at), command.size());
            const std::string arg = command.substr(at, end - at);
            at = end + 1;
            // Qt's Test module defines its QT_TESTCASE_ folders for QFINDTESTDATA, which no test uses:
            // unexpanded, they leave the preprocessed source, and so the cached object, alike.
            if (arg.rfind("-D", 0) != 0 || arg.rfind("-DQT_TESTCASE_", 0) == 0) continue;
            if (std::any_of(std::begin(paths), std::end(paths),
                            [&](const std::string& path) { return arg.find(path) != std::string::npos; }))
                ++found[arg];
        }
    }
    std::string listed;
    for (const auto& [arg, count] : found) listed += arg + " (in " + std::to_string(count) + " commands)\n";
    EXPECT_TRUE(found.empty()) << listed;
}

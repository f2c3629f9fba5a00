// The settings screens are drawn from the catalog: no file under src/settings reaches into a service's
// namespace or names a service, so adding one never edits a screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "providers/catalog.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;

namespace {

std::string escaped(std::string_view text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

}  // namespace

TEST(SettingsNames, NoSettingsFileNamesAService) {
    std::set<std::string> names;
    for (const tarvelo::providers::ProviderInfo& p : tarvelo::providers::PROVIDERS) {
        names.insert(std::string(p.name));
        // The short name the picker title starts with ("GitHub · choose repositories").
        const std::string_view title = p.picker_title;
        names.insert(std::string(title.substr(0, title.find(" \u00b7 "))));
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(tarvelo::testing::source_dir() / "src" / "settings")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (const tarvelo::providers::ProviderInfo& p : tarvelo::providers::PROVIDERS) {
            const std::regex reach("\\b" + escaped(p.kind) + "::|\"" + escaped(p.kind) + "\"");
            EXPECT_FALSE(std::regex_search(text, reach)) << entry.path() << " reaches into " << p.kind;
        }
        for (const std::string& name : names) {
            const std::regex named("(^|[^A-Za-z0-9_])" + escaped(name) + "($|[^A-Za-z0-9_])");
            EXPECT_FALSE(std::regex_search(text, named)) << entry.path() << " names " << name;
        }
    }
    EXPECT_GT(files, 0u);
}

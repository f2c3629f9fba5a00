// The layers run one way: a file under src/<layer>/ includes headers of its own layer and those below,
// never one above, and the layers below gui stay free of Qt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// From the bottom up; each may include only itself and those before it.
const std::vector<std::string> layers = {"core", "providers", "engine", "gui", "settings", "app"};
const std::vector<std::string> qt_free = {"core", "providers", "engine"};

int rank(const std::string& layer) {
    const auto at = std::find(layers.begin(), layers.end(), layer);
    return at == layers.end() ? -1 : static_cast<int>(at - layers.begin());
}

bool is_qt_free(const std::string& layer) {
    return std::find(qt_free.begin(), qt_free.end(), layer) != qt_free.end();
}

// Every include under src that runs up, leaves the layers or brings Qt below gui, one line each.
std::vector<std::string> violations(const fs::path& src) {
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
    static const std::regex angled(R"(^\s*#\s*include\s*<(Q[A-Za-z]*)[/>])");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), src);
        const std::string layer = rel.begin()->string();
        if (rank(layer) < 0 || std::distance(rel.begin(), rel.end()) != 2) {
            found.push_back(rel.string() + ": not in a layer's folder");
            continue;
        }
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::string where = rel.string() + ":" + std::to_string(number) + ": ";
            std::smatch m;
            if (std::regex_search(line, m, quoted)) {
                const std::string target = m[1].str();
                if (rank(target) < 0)
                    found.push_back(where + "includes " + target + "/, which is no layer");
                else if (rank(target) > rank(layer))
                    found.push_back(where + layer + " includes " + target + ", a layer above it");
            } else if (is_qt_free(layer) && std::regex_search(line, m, angled)) {
                found.push_back(where + layer + " includes the Qt header " + m[1].str());
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/tarvelo-layers-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempTree() { fs::remove_all(path); }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
    fs::path path;
};

}  // namespace

TEST(Layers, NoIncludeRunsUp) {
    const auto found = violations(fs::path(TARVELO_SOURCE_DIR) / "src");
    EXPECT_TRUE(found.empty()) << joined(found);
}

// The check itself: each kind of fault in a small tree is reported, and the allowed arrows are not.
TEST(Layers, TheCheckFindsEachFault) {
    TempTree tree;
    tree.write("core/config.cpp", "#include \"core/text.hpp\"\n#include <fmt/format.h>\n");
    tree.write("engine/poller.cpp", "#include \"providers/client.hpp\"\n#include \"gui/model.hpp\"\n");
    tree.write("providers/client.hpp", "#include <QString>\n");
    tree.write("gui/model.cpp", "#include <QObject>\n#  include \"settings/settings.hpp\"\n");
    tree.write("app/main.cpp", "#include \"settings/settings.hpp\"\n#include \"support/qt_wait.hpp\"\n");
    tree.write("misc/extra.cpp", "\n");
    tree.write("gui/deeper/more.cpp", "\n");
    EXPECT_EQ(violations(tree.path), (std::vector<std::string>{
                                         "app/main.cpp:2: includes support/, which is no layer",
                                         "engine/poller.cpp:2: engine includes gui, a layer above it",
                                         "gui/deeper/more.cpp: not in a layer's folder",
                                         "gui/model.cpp:2: gui includes settings, a layer above it",
                                         "misc/extra.cpp: not in a layer's folder",
                                         "providers/client.hpp:1: providers includes the Qt header QString",
                                     }));
}

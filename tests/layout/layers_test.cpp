// The layers run one way: a file under src/<layer>/ includes headers of its own layer and those below,
// never one above, and the layers below gui stay free of Qt. A service file (one that defines a service's
// DESCRIPTOR) reaches the rest of the program only through providers/service.hpp: of the program's own
// headers it includes that one and the header of its own module (providers/<m>.hpp for a namespace
// tarvelo::<m> it opens; Postmark's and Resend's files share mail.hpp that way).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/source_paths.hpp"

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

const std::string SERVICE_KIT = "providers/service.hpp";

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The program headers a file of providers may include when it is a service file; empty when it is not.
// The providers namespace itself is the shared machinery's, so it opens no header of its own.
std::set<std::string> service_allowance(const std::vector<std::string>& lines) {
    static const std::regex descriptor(R"(\bDescriptor\s+DESCRIPTOR\s*[{=])");
    static const std::regex opened(R"(^\s*namespace\s+tarvelo::(\w+))");
    bool service = false;
    std::set<std::string> allowed = {SERVICE_KIT};
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, descriptor)) service = true;
        if (std::regex_search(line, m, opened) && m[1].str() != "providers")
            allowed.insert("providers/" + m[1].str() + ".hpp");
    }
    return service ? allowed : std::set<std::string>{};
}

// Every include under src that runs up, leaves the layers, brings Qt below gui or takes a service file
// past the service kit, one line each.
std::vector<std::string> violations(const fs::path& src) {
    static const std::regex quoted(R"re(^\s*#\s*include\s*"(([^"/]+)/[^"]*)")re");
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
        const auto lines = lines_of(entry.path());
        const auto allowed =
            layer == "providers" && ext == ".cpp" ? service_allowance(lines) : std::set<std::string>{};
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const std::string where = rel.string() + ":" + std::to_string(i + 1) + ": ";
            std::smatch m;
            if (std::regex_search(line, m, quoted)) {
                const std::string header = m[1].str();
                const std::string target = m[2].str();
                if (rank(target) < 0)
                    found.push_back(where + "includes " + target + "/, which is no layer");
                else if (rank(target) > rank(layer))
                    found.push_back(where + layer + " includes " + target + ", a layer above it");
                else if (!allowed.empty() && !allowed.count(header))
                    found.push_back(where + "a service file includes " + header + ", not only " +
                                    SERVICE_KIT + " and its own header");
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
    const auto found = violations(tarvelo::testing::source_dir() / "src");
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

// A service file takes the rest of the program through the service kit alone; the shared modules around
// it, and a file that only declares descriptors, include what they need.
TEST(Layers, AServiceFileIncludesOnlyTheKitAndItsOwnHeader) {
    TempTree tree;
    tree.write(
        "providers/github.cpp",
        "#include \"providers/github.hpp\"\n#include <fmt/format.h>\n#include \"providers/service.hpp\"\n"
        "namespace tarvelo::github {\nextern constexpr providers::Descriptor DESCRIPTOR{};\n}\n");
    tree.write("providers/gitlab.cpp",
               "#include \"providers/gitlab.hpp\"\n#include \"providers/providers.hpp\"\n"
               "#include \"core/secrets.hpp\"\n#include \"providers/github.hpp\"\n"
               "namespace tarvelo::gitlab {\nusing namespace providers;\nextern constexpr Descriptor "
               "DESCRIPTOR = {};\n}\n");
    tree.write("providers/postmark.cpp",
               "#include \"providers/mail.hpp\"\n#include \"providers/service.hpp\"\n"
               "namespace tarvelo::mail {\n}\nnamespace tarvelo::postmark {\n"
               "extern constexpr providers::Descriptor DESCRIPTOR{};\n}\n");
    tree.write("providers/fly.cpp",
               "#include \"providers/registry.hpp\"\nnamespace tarvelo::providers {\n"
               "extern constexpr Descriptor DESCRIPTOR{};\n}\n");
    tree.write("providers/registry.cpp",
               "#include \"providers/registry.hpp\"\n#include \"providers/github.hpp\"\n"
               "namespace tarvelo::github {\nextern const providers::Descriptor DESCRIPTOR;\n}\n");
    tree.write("providers/client.cpp",
               "#include \"providers/client.hpp\"\n#include \"providers/registry.hpp\"\n");
    tree.write("providers/github.hpp",
               "#include \"providers/client.hpp\"\n#include \"providers/decode.hpp\"\n");
    const std::string rule = ", not only providers/service.hpp and its own header";
    EXPECT_EQ(violations(tree.path),
              (std::vector<std::string>{
                  "providers/fly.cpp:1: a service file includes providers/registry.hpp" + rule,
                  "providers/gitlab.cpp:2: a service file includes providers/providers.hpp" + rule,
                  "providers/gitlab.cpp:3: a service file includes core/secrets.hpp" + rule,
                  "providers/gitlab.cpp:4: a service file includes providers/github.hpp" + rule,
              }));
}

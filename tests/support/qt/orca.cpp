#include "support/qt/orca.hpp"

#include <sys/stat.h>

#include <QProcess>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "support/qt_wait.hpp"

namespace tarvelo::testing::orca {

namespace {

const char* log_path() {
    const char* path = std::getenv("TARVELO_TEST_ORCA_LOG");
    return path && *path ? path : nullptr;
}

size_t log_size() {
    struct stat st {};
    const char* path = log_path();
    return path && ::stat(path, &st) == 0 ? size_t(st.st_size) : 0;
}

// Orca's line for what it sends to speech: `SPEECH OUTPUT: 'text'`, then at times the voice's name and
// its settings (a Python dict).
bool utterance(const std::string& line, std::string& text) {
    static const std::regex kLine(R"(SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\s*(?:\{.*\})?\s*$)");
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) return false;
    text = m[1].str();
    return true;
}

}  // namespace

bool present() {
    return log_path() != nullptr;
}

size_t mark() {
    return log_size();
}

bool press(const std::string& keys) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QString::fromStdString(keys)});
    if (!xdotool.waitForStarted(30000)) return false;
    // Turning the event loop: the program answers Orca while the key goes through.
    if (!wait_for([&] { return xdotool.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        return false;
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

std::vector<std::string> spoken_since(size_t mark) {
    std::vector<std::string> out;
    const char* path = log_path();
    if (!path) return out;
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(mark));
    std::string line, text;
    while (std::getline(in, line)) {
        // A line Orca is still writing is left for the next look.
        if (in.eof()) break;
        // Key echo ("tab ", "return ", a typed letter) ends with a space.
        if (utterance(line, text) && !(text.empty() || text.back() == ' ')) out.push_back(text);
    }
    return out;
}

bool logged_since(size_t mark, const std::string& text) {
    const char* path = log_path();
    if (!path) return false;
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(mark));
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void wait_until_done(std::chrono::milliseconds limit) {
    constexpr auto kQuiet = std::chrono::milliseconds(1500);
    size_t last = log_size();
    auto since = std::chrono::steady_clock::now();
    wait_for(
        [&] {
            const size_t now = log_size();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= kQuiet;
        },
        limit);
}

std::vector<std::string> heard_after(size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    wait_for([&] { return count_holding(spoken_since(mark), text) > 0; }, limit);
    wait_until_done();
    return spoken_since(mark);
}

size_t count_holding(const std::vector<std::string>& said, const std::string& text) {
    size_t n = 0;
    for (const std::string& s : said)
        if (s.find(text) != std::string::npos) ++n;
    return n;
}

std::string lines(const std::vector<std::string>& said) {
    std::string out;
    for (const std::string& s : said) out += "  \"" + s + "\"\n";
    return out.empty() ? "  (nothing)\n" : out;
}

}  // namespace tarvelo::testing::orca

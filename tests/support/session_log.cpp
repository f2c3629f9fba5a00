/*
 * Reads a log of JSON lines whose path comes from an environment variable and parses each complete
 * line. The waiting function reads the whole file again every 5 ms until it holds enough lines or
 * the time is up.
 */
#include "support/session_log.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvelo::testing {

std::vector<nlohmann::json> session_log(const char* variable) {
    std::vector<nlohmann::json> lines;
    const char* path = std::getenv(variable);
    if (path == nullptr) return lines;
    // A file that can't be opened gives an empty string, and so no lines.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // A line still being written has no newline yet; leave it for the next look.
    std::size_t start = 0;
    // For example, `{"a":1}\n{"b"` gives one object, and the fragment waits for a later look. A
    // complete line that isn't valid JSON makes nlohmann::json::parse throw, out of both
    // functions.
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(nlohmann::json::parse(all.substr(start, end - start)));
    return lines;
}

std::vector<nlohmann::json> wait_for_session_log(const char* variable, std::size_t count,
                                                 std::chrono::milliseconds limit, void (*idle)()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto lines = session_log(variable);
        // The deadline is checked only after a read, so even a zero limit looks once. The result
        // can hold more than `count` lines.
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
        if (idle != nullptr) idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tarvelo::testing

// Whole-file reads and writes for tests, and services.toml in the configuration folder of the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace tarvelo::testing {

// The file's bytes; empty when it can't be read.
inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// services.toml where the program looks for it.
inline std::filesystem::path config_file() {
    return *config::config_path();
}

inline std::string config_file_text() {
    return read_bytes(config_file());
}

// Replaces services.toml, making its folder when needed.
inline void write_config_file(std::string_view text) {
    std::filesystem::create_directories(config_file().parent_path());
    write_bytes(config_file(), text);
}

// The top of services.toml as the program writes it: its header line, then the general settings.
inline const std::string config_header =
    "# Managed by tarvelo. Tokens live in the OS keychain, never in this file.\n\n";
inline std::string config_top(uint64_t interval = 60, bool notifications = true,
                              std::string_view appearance = "system") {
    return config_header + "interval_secs = " + std::to_string(interval) +
           "\nnotifications = " + (notifications ? "true" : "false") + "\nappearance = \"" +
           std::string(appearance) + "\"\n";
}

}  // namespace tarvelo::testing

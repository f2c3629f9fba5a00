// Whole-file reads and writes for tests, and services.toml in the configuration folder of the session.
#pragma once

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

}  // namespace tarvelo::testing

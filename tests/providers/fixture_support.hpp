// Reply fixtures of the service tests: tests/fixtures/providers/<kind>/<endpoint>.json, shaped like the
// service's real replies, and a way to change one member of one for a case.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/value.hpp"
#include "support/source_paths.hpp"

namespace tarvelo::testing {

inline Value fixture(std::string_view kind, std::string_view endpoint) {
    const std::string path =
        (fixtures_dir() / "providers" / kind / (std::string(endpoint) + ".json")).string();
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no fixture " + path);
    std::stringstream text;
    text << in.rdbuf();
    return Value::parse(text.str());
}

// `reply` with the member at the JSON pointer `at` set to `value`.
inline Value patched(Value reply, const std::string& at, Value value) {
    reply[Value::json_pointer(at)] = std::move(value);
    return reply;
}

// `reply` without the member at the JSON pointer `at`.
inline Value without(Value reply, const std::string& at) {
    const Value::json_pointer pointer(at);
    reply[pointer.parent_pointer()].erase(pointer.back());
    return reply;
}

// Replaces services.toml, for the account operations that load it themselves.
inline void write_services(const std::string& text) {
    const std::filesystem::path file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

}  // namespace tarvelo::testing

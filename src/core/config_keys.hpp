// Named keys of the account and item tables, and the escape that keeps a parameter of the same name
// apart from them in the file.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvelo::config::keys {

inline constexpr std::array<std::string_view, 3> account = {"id", "name", "kind"};
inline constexpr std::array<std::string_view, 4> service = {"name", "project", "kind", "account"};

// True when `key` is some number of leading underscores (at least `min_underscores`) followed by one
// of `named`.
template <size_t N>
bool is_named_with_underscores(std::string_view key, const std::array<std::string_view, N>& named,
                               size_t min_underscores) {
    size_t n = 0;
    while (n < key.size() && key[n] == '_') ++n;
    if (n < min_underscores) return false;
    const std::string_view rest = key.substr(n);
    for (auto name : named) {
        if (rest == name) return true;
    }
    return false;
}

// Parameter key -> key in the file: `project` becomes `_project`, `_project` becomes `__project`.
template <size_t N>
std::string escape(std::string_view key, const std::array<std::string_view, N>& named) {
    if (is_named_with_underscores(key, named, 0)) return "_" + std::string(key);
    return std::string(key);
}

// Key in the file -> parameter key; the inverse of escape for every key that is not itself named.
template <size_t N>
std::string unescape(std::string_view key, const std::array<std::string_view, N>& named) {
    if (is_named_with_underscores(key, named, 1)) return std::string(key.substr(1));
    return std::string(key);
}

}  // namespace tarvelo::config::keys

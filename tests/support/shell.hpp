// Quoting for the shell commands that tests and benchmarks run.
#pragma once

#include <string>
#include <string_view>

namespace tarvelo::testing {

// `s` as one shell word: in single quotes, each single quote written as '\''.
inline std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace tarvelo::testing

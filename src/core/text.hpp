// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace tarvelo::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// Removes Unicode White_Space from both ends. Invalid UTF-8 is left as it is.
std::string_view trim(std::string_view s);

// Removes every Unicode White_Space character, wherever it stands. Invalid UTF-8 is kept.
std::string strip_space(std::string_view s);

// Empty once white space is removed from both ends.
inline bool is_blank(std::string_view s) {
    return trim(s).empty();
}

// Replaces every ill-formed sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarvelo::text

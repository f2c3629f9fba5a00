// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// Decodes the code point that starts at s[i] into `cp`; returns its length in bytes, or 0 where no
// well-formed sequence starts there.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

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

// A control character (C0, DEL, C1), a Unicode line or paragraph separator (U+2028, U+2029) or a
// bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): one
// that breaks a text into lines, drives a terminal or shows the text around it reordered.
bool is_control(char32_t c);

// Whether the text holds such a character, or a byte 0x80 to 0x9F of no UTF-8 sequence, which a
// single-byte reading takes for a C1 control.
bool has_control(std::string_view s);

// What a screen or the log shows of a text from outside: what would show a text other than it is (a
// control character, an embedding or override U+202A to U+202E, an isolate U+2066 to U+2069) and every
// ill-formed sequence replaced with U+FFFD; ordinary text of every script kept, the implicit direction
// marks (U+200E, U+200F, U+061C) that Hebrew and Arabic sentences hold among it. A tab shows as a space,
// and so does each line break (a line feed, a carriage return alone or before a line feed, U+2028,
// U+2029): a text shown on one line reads on. With `Lines::Keep`, for a text shown on several lines, each
// line break becomes one line feed instead.
enum class Lines : bool { Replace, Keep };
std::string printable(std::string_view s, Lines lines = Lines::Replace);

// The text with each stack on a character cut to its first `max`: the combining marks (Mn, Mc, Me) after
// it and the format characters among them (a zero-width joiner, non-joiner, space or word joiner), which
// stand on the character as marks do. The classes come from the program's own table (marks_table.hpp),
// whatever the process locale and the C library's Unicode. Unicode's stream-safe text allows 30 marks,
// more than any sentence of any script holds, while a stack of thousands on one letter costs a layout
// seconds. Ill-formed bytes are kept.
inline constexpr size_t MAX_COMBINING_RUN = 30;
std::string limit_marks(std::string_view s, size_t max = MAX_COMBINING_RUN);

// Full Unicode lower case of UTF-8 text; ill-formed bytes are kept as they are. The only lower-casing in
// the program: it never reads the process locale, which Qt sets from LANG (under tr_TR the C library
// lowers 'I' to 'I', and a single-byte locale maps bytes above 127).
std::string lower(std::string_view s);

// ASCII letters in lower case, every other byte as it is: names compared as resolvers and protocols
// compare them.
std::string ascii_lower(std::string_view s);

// Equal when lower-cased, for ASCII words such as header names, schemes and host names.
bool iequals(std::string_view a, std::string_view b);

// Character classes of ASCII alone, whatever the locale.
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// At most `max` characters (code points, an ill-formed byte counting as one): a longer text keeps its
// first `max` and ends in "…". A sequence is never cut through.
std::string clip(std::string_view s, size_t max);

// At most `max` lines (`max` at least 1), a line ending at a line feed: a longer text keeps its first `max`
// and ends in "…" in place of the line feed after them. A text whose last line ends in a line feed has no
// line after it.
std::string clip_lines(std::string_view s, size_t max);

}  // namespace tarvelo::text

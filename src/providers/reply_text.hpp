// How much of a reply's text the program keeps, and in what form: the rule every status, verification,
// listing and update failure shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tarvelo::providers {

// A reply may hold a message of megabytes on one line. What a screen shows of a reply (a status, the
// failure of a verification or a listing) keeps this many characters, cut by text::clip.
inline constexpr size_t MAX_REPLY_TEXT_CHARS = 300;

// What the program keeps of a text a server chose: cut to MAX_REPLY_TEXT_CHARS, no stack of combining
// marks taller than text::limit_marks allows, and without the controls, overrides and isolates that
// would break its line, drive a terminal or show it turned around (text::printable; `lines` keeps its
// line breaks, for a text shown on several lines).
inline std::string reply_text(std::string_view s, text::Lines lines = text::Lines::Replace) {
    return text::printable(text::clip(text::limit_marks(s), MAX_REPLY_TEXT_CHARS), lines);
}

// Release notes are read whole on several lines: they keep this many characters and lines, which no
// ordinary release's notes reach, while a manifest of megabytes still costs a layout no more than they.
inline constexpr size_t MAX_NOTES_CHARS = 10'000;
inline constexpr size_t MAX_NOTES_LINES = 200;

// What the program keeps of a release's notes: reply_text's rule with their line breaks kept as line
// feeds, cut to MAX_NOTES_CHARS and MAX_NOTES_LINES instead.
inline std::string notes_text(std::string_view s) {
    return text::clip_lines(
        text::clip(text::printable(text::limit_marks(s), text::Lines::Keep), MAX_NOTES_CHARS),
        MAX_NOTES_LINES);
}

// The failure with its text kept as reply_text keeps it, its cause kept.
inline Error clipped(Error error) {
    error.message = reply_text(error.message);
    return error;
}

}  // namespace tarvelo::providers

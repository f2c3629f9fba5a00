// How much of a reply's text the program keeps: the rule every status, verification, listing and
// update failure shares.
#pragma once

#include <cstddef>
#include <utility>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tarvelo::providers {

// A reply may hold a message of megabytes on one line. What a screen shows of a reply (a status, the
// failure of a verification or a listing) keeps this many characters, cut by text::clip.
inline constexpr size_t MAX_REPLY_TEXT_CHARS = 300;

// The failure with its text cut to MAX_REPLY_TEXT_CHARS, its cause kept.
inline Error clipped(Error error) {
    error.message = text::clip(error.message, MAX_REPLY_TEXT_CHARS);
    return error;
}

}  // namespace tarvelo::providers

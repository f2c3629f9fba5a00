// The one header a service file includes besides its own (a test holds every service file to that): its
// descriptor's types, the configuration, the keyring, the clock and core's text helpers (text::lower for
// status words), the shared client and decoder, the token signing of the services that sign their own,
// and the helpers every service shares (request paths, reply links, paging, the small word
// transformations of the status texts).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"
#include "providers/descriptor.hpp"
#include "providers/jwt.hpp"

namespace tarvelo::providers {

// A parameter placed into a request path. A stored value must not be able to reach another endpoint,
// so '?', '#', white space, control characters, non-ASCII bytes and a lone '%' are percent-encoded and a
// "." or ".." segment is escaped; an existing %XX escape stays as written.
enum class Slashes : bool {
    Encode,  // the value is one segment: '/' becomes %2F
    Keep,    // the value spans segments, such as "owner/repo"
};
std::string path_param(std::string_view value, Slashes slashes = Slashes::Encode);

// One path segment, everything outside RFC 3986 pchar encoded, '/' and '%' included.
std::string path_segment(std::string_view value);

// A link taken from a reply, kept only when it is an http or https address.
std::optional<std::string> web_link(std::optional<std::string> link);

// Every '_' replaced by a space: "timed_out" reads "timed out".
std::string spaced(std::string_view word);

// The first line of a text, without a carriage return before its line feed, trimmed; "" when absent.
std::string first_line(std::optional<std::string_view> text);

// A connect form field that must be filled in: its text unchanged, else "Fill in {} first".
Result<std::string> required_field(const std::optional<Extras>& fields, std::string_view key);
Result<std::string> required_field(const Extras& fields, std::string_view key);

std::string empty_token_error();

// Fetches pages 1, 2, ... one after another until a page holds fewer than `page_size` items, or ten
// pages are in. The first failing page's text is the result; nothing collected before it is kept.
using PageFetcher = std::function<Result<RemoteItems>(uint64_t page)>;
Result<RemoteItems> collect_pages(size_t page_size, const PageFetcher& fetch);

inline constexpr uint64_t MAX_PAGES = 10;

}  // namespace tarvelo::providers

// Helpers that every service file shares: putting parameters into request paths, keeping reply links,
// and the small word transformations of the status texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Unicode lower case of UTF-8 text (invalid sequences are kept as they are).
std::string lower(std::string_view text);

// Every '_' replaced by a space: "timed_out" reads "timed out".
std::string spaced(std::string_view word);

}  // namespace tarvelo::providers

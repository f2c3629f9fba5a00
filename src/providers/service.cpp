/*
 * Percent-encodes values for request paths, keeps only http and https links from replies, and
 * turns underscores in status words into spaces. path_param and path_segment both escape a bare
 * "." or ".." segment and encode any byte outside the pchar set. path_param keeps an existing %XX
 * escape, and under Slashes::Keep it splits on '/' and encodes each piece alone. path_segment
 * encodes every '%'.
 */
#include "providers/service.hpp"

#include <cstring>

#include "core/text.hpp"

namespace tarvelo::providers {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escape(std::string& out, unsigned char c) {
    out += '%';
    // High nibble then low nibble: '/' (0x2F) gives kHex[2] and kHex[15], so "%2F".
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

bool is_pchar(unsigned char c) {
    // The c != 0 test matters because strchr also finds the terminating NUL, which would let a
    // zero byte pass unescaped.
    return text::is_alnum(static_cast<char>(c)) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}

// "." and ".." would move the request up or stay; written as escapes they name a segment literally.
bool append_dots(std::string& out, std::string_view segment) {
    if (segment != "." && segment != "..") return false;
    for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return true;
}

void append_param_segment(std::string& out, std::string_view segment) {
    if (append_dots(out, segment)) return;
    for (size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        // A '%' followed by two hex digits is copied as is, so "a%2Fb" stays "a%2Fb". A lone '%',
        // or "%4G", becomes "%25", and the characters after it are handled on their own.
        if (c == '%' && i + 2 < segment.size() && text::is_hex(segment[i + 1]) &&
            text::is_hex(segment[i + 2])) {
            out.append(segment.substr(i, 3));
            i += 2;
        } else if (is_pchar(c)) {
            out += static_cast<char>(c);
        } else {
            escape(out, c);
        }
    }
}

}  // namespace

std::string path_param(std::string_view value, Slashes slashes) {
    std::string out;
    if (slashes == Slashes::Encode) {
        append_param_segment(out, value);
        return out;
    }
    size_t start = 0;
    // Each piece between slashes is encoded alone, so "a/../b" gives "a/%2E%2E/b" and "a//b" keeps
    // its empty piece. On the last piece slash is npos, and substr clamps the oversized length to
    // the rest of the value.
    while (true) {
        const size_t slash = value.find('/', start);
        append_param_segment(out, value.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string path_segment(std::string_view value) {
    std::string out;
    if (append_dots(out, value)) return out;
    for (unsigned char c : value) {
        if (is_pchar(c))
            out += static_cast<char>(c);
        else
            escape(out, c);
    }
    return out;
}

std::optional<std::string> web_link(std::optional<std::string> link) {
    if (!link) return std::nullopt;
    const size_t colon = link->find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string scheme = text::lower(std::string_view(*link).substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return link;
}

std::string spaced(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

}  // namespace tarvelo::providers

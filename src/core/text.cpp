#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace tarvelo::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an ill-formed sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the well-formed code point that ends at s[end-1], or 0.
size_t decode_back(std::string_view s, size_t end, char32_t& cp) {
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        const size_t start = end - len;
        if (decode(s, start, cp) == len) return len;
    }
    return 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time: a whole configuration file is read through here.
        uint64_t word;
        while (i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) != 0) break;
            i += sizeof word;
        }
        if (i == bytes.size()) break;
        const size_t n = decode(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    char32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = decode(s, begin, cp);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        const size_t n = decode_back(s, end, cp);
        if (n == 0 || !is_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string strip_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode(s, i, cp);
        if (n == 0) {
            out += s[i++];
            continue;
        }
        if (!is_space(cp)) out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = decode(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace tarvelo::text

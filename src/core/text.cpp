#include "core/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/marks_table.hpp"

namespace tarvelo::text {

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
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

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the well-formed code point that ends at s[end-1], or 0.
size_t decode_back(std::string_view s, size_t end, char32_t& cp) {
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        const size_t start = end - len;
        if (decode_utf8(s, start, cp) == len) return len;
    }
    return 0;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The C library's Unicode case tables, opened by name so that the process locale never decides.
locale_t unicode_ctype() {
    static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
}

bool is_cased(char32_t c, locale_t l) {
    return iswupper_l(static_cast<wint_t>(c), l) || iswlower_l(static_cast<wint_t>(c), l);
}

// Marks, format characters, modifier letters and the word-inner punctuation a word may hold.
bool is_case_ignorable(char32_t c) {
    return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xA8 || c == 0xAD || c == 0xAF ||
           c == 0xB4 || c == 0xB7 || c == 0xB8 || (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
           c == 0x2018 || c == 0x2019 || c == 0x2024 || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF;
}

// A capital sigma at the end of a word lowers to the final form.
bool ends_a_word(std::string_view s, size_t at, size_t len, locale_t l) {
    char32_t cp;
    bool after_letter = false;
    for (size_t end = at; end > 0;) {
        const size_t n = decode_back(s, end, cp);
        if (n == 0) break;
        end -= n;
        if (is_case_ignorable(cp)) continue;
        after_letter = is_cased(cp, l);
        break;
    }
    if (!after_letter) return false;
    for (size_t i = at + len; i < s.size();) {
        const size_t n = decode_utf8(s, i, cp);
        if (n == 0) return true;
        i += n;
        if (!is_case_ignorable(cp)) return !is_cased(cp, l);
    }
    return true;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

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
        const size_t n = decode_utf8(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    char32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = decode_utf8(s, begin, cp);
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
        const size_t n = decode_utf8(s, i, cp);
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
        const size_t n = decode_utf8(bytes, i, cp);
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

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||       // C0, DEL, C1 (NEL among them)
           c == 0x061C || c == 0x200E || c == 0x200F ||  // the Arabic letter mark and the two others
           (c >= 0x2028 && c <= 0x202E) ||               // line breaks, embeddings and overrides
           (c >= 0x2066 && c <= 0x2069);                 // isolates
}

bool has_control(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (const size_t n = decode_utf8(s, i, cp)) {
            if (is_control(cp)) return true;
            i += n;
            continue;
        }
        // A byte of no sequence, read as Latin-1 as a single-byte locale would: 0x80 to 0x9F is a C1
        // control.
        const auto stray = static_cast<unsigned char>(s[i++]);
        if (stray >= 0x80 && stray <= 0x9F) return true;
    }
    return false;
}

namespace {

// What printable replaces: is_control but for the implicit direction marks and the line separators,
// which are ordinary text or a line break.
bool shows_other_text(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view s, Lines lines) {
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode_utf8(s, i, cp);
        i += n == 0 ? 1 : n;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
        } else if (cp == '\t') {
            out += ' ';
        } else if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) {
            // On one line a break reads as the space between two words.
            out += lines == Lines::Keep ? '\n' : ' ';
            if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;  // CR LF is one break
        } else if (shows_other_text(cp)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i - n, n));
        }
    }
    return out;
}

namespace {

// A mark, or a format character such as a zero-width joiner or space, which stands on the character
// before it as a mark does: from our own table, never the C library's, whose Unicode may be older.
bool stacks(char32_t c) {
    const auto* end = std::end(tables::stacking);
    const auto* at = std::upper_bound(std::begin(tables::stacking), end, c,
                                      [](char32_t v, const tables::Range& r) { return v < r.first; });
    return at != std::begin(tables::stacking) && c <= (at - 1)->last;
}

}  // namespace

std::string limit_marks(std::string_view s, size_t max) {
    std::string out;
    out.reserve(s.size());
    size_t run = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const auto byte = static_cast<unsigned char>(s[i]);
        // ASCII holds no mark: the common case costs a compare.
        const size_t n = byte < 0x80 ? (cp = byte, 1) : decode_utf8(s, i, cp);
        if (n == 0) {
            run = 0;
            out += s[i++];
            continue;
        }
        run = cp >= 0xAD && stacks(cp) ? run + 1 : 0;
        if (run <= max) out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const locale_t unicode = unicode_ctype();
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += ascii_lower(s[i++]);
            continue;
        }
        const size_t n = decode_utf8(s, i, cp);
        if (n == 0 || !unicode) {
            out += s[i++];
            continue;
        }
        if (cp == 0x130) {
            out += "i\xCC\x87";  // İ: i and a combining dot above, the one lowering to two characters
        } else if (cp == 0x3A3) {
            append_utf8(out, ends_a_word(s, i, n, unicode) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode)));
        }
        i += n;
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string clip(std::string_view s, size_t max) {
    char32_t cp;
    size_t end = 0;
    for (size_t count = 0; end < s.size() && count < max; ++count) {
        const size_t n = decode_utf8(s, end, cp);
        end += n == 0 ? 1 : n;
    }
    if (end >= s.size()) return std::string(s);
    std::string out(s.substr(0, end));
    out += "\xE2\x80\xA6";
    return out;
}

std::string clip_lines(std::string_view s, size_t max) {
    size_t at = 0;
    for (size_t lines = 1;; ++lines) {
        const size_t end = s.find('\n', at);
        if (end == std::string_view::npos || end + 1 == s.size()) return std::string(s);
        if (lines == max) {
            std::string out(s.substr(0, end));
            out += "\xE2\x80\xA6";
            return out;
        }
        at = end + 1;
    }
}

}  // namespace tarvelo::text

#include "providers/service.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace tarvelo::providers {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escape(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

bool is_pchar(unsigned char c) {
    return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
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
        if (c == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2])) {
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
    std::string scheme = link->substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return link;
}

std::string lower(std::string_view text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    mbstate_t in_state{};
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 || !utf8) {
            out += static_cast<char>(std::tolower(c));
            ++i;
            continue;
        }
        wchar_t wc = 0;
        const locale_t old = uselocale(utf8);
        const size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &in_state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            uselocale(old);
            in_state = mbstate_t{};
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        char buf[MB_LEN_MAX];
        mbstate_t out_state{};
        const size_t m =
            wcrtomb(buf, static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), utf8)), &out_state);
        uselocale(old);
        if (m == static_cast<size_t>(-1))
            out.append(text.substr(i, n));
        else
            out.append(buf, m);
        i += n;
    }
    return out;
}

std::string spaced(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

}  // namespace tarvelo::providers

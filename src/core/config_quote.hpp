// Quoted text in the two forms the configuration writes: TOML basic strings in services.toml and JSON
// strings in item keys. Both escape quotes, backslashes and the usual control letters; they differ in
// DEL (TOML must escape it) and in the case of the hexadecimal digits of \u escapes.
#pragma once

#include <string>
#include <string_view>

namespace tarvelo::config {

enum class Quoting { Toml, Json };

inline void append_quoted(std::string& out, std::string_view s, Quoting quoting) {
    const char* hex = quoting == Quoting::Toml ? "0123456789ABCDEF" : "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || (c == 0x7F && quoting == Quoting::Toml)) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace tarvelo::config

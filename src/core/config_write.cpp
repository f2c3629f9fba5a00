// The written form of services.toml. Our own writer: the file's bytes are fixed, down to the order of
// sections and the spelling of floats, and no library writer produces exactly that.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/config_keys.hpp"
#include "core/config_quote.hpp"
#include "core/text.hpp"

namespace tarvelo::config {
namespace {

constexpr std::string_view kHeader =
    "# Managed by tarvelo. Tokens live in the OS keychain, never in this file.\n\n";
// TOML integers are signed 64-bit, so this is the largest value a file can hold; a larger uint64_t
// is refused, not written.
constexpr uint64_t kLargestInteger = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The longest number, sign and point included, that the TOML reader takes back wherever it stands: it
// looks ahead 127 characters, and a longer number is read back right only at some places in the file.
constexpr size_t kLongestPlainFloat = 127;

// System, and any value besides the three named ones, falls out of the switch to "system".
const char* appearance_word(Appearance a) {
    switch (a) {
        case Appearance::Light:
            return "light";
        case Appearance::Dark:
            return "dark";
        case Appearance::System:
            break;
    }
    return "system";
}

// An empty key, or one with a dot, a space or a non-ASCII byte, must be quoted: unquoted, "a.b"
// would read back as a nested table.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A parameter written as a sub-section of its own instead of a key line.
bool is_subsection(const Value& v) {
    if (v.is_object()) return true;
    // An empty array has no element to head a section, so it stays inline as [].
    if (!v.is_array() || v.empty()) return false;
    for (const auto& e : v) {
        if (!e.is_object()) return false;
    }
    return true;
}

// Builds the text in `out` and keeps the first problem in `error`; once an error is set, serialize
// returns it and the text is not used.
class Writer {
public:
    std::string out;
    std::string error;

    bool failed() const { return !error.empty(); }

    void string(std::string_view s, std::string_view where) {
        // TOML strings can hold only UTF-8, so other text is refused, with `where` naming the key.
        if (!text::is_utf8(s)) {
            set_error(fmt::format("`{}`: text that is not UTF-8 cannot be written", where));
            return;
        }
        append_quoted(out, s, Quoting::Toml);
    }

    void key(std::string_view k) {
        if (is_bare_key(k)) {
            out += k;
        } else {
            // A key that isn't bare is quoted, and the key itself names it in any error.
            string(k, k);
        }
    }

    // Renders a key alone through a scratch Writer, for a section header path; an error it meets
    // is copied here.
    std::string key_text(std::string_view k) {
        Writer w;
        w.key(k);
        if (w.failed()) set_error(w.error);
        return w.out;
    }

    void unsigned_integer(uint64_t n, std::string_view where) {
        if (n > kLargestInteger) {
            set_error(fmt::format("`{}`: the integer {} is out of range (the largest is {})", where, n,
                                  kLargestInteger));
            return;
        }
        out += std::to_string(n);
    }

    // Writes the shortest text that reads back to the same double. TOML reads a float only with a
    // point or an exponent, so 2.0 gives "2", then "2.0", and -0.0 gives "-0.0".
    void floating(double d) {
        if (std::isnan(d)) {
            out += "nan";
            return;
        }
        if (std::isinf(d)) {
            out += d < 0 ? "-inf" : "inf";
            return;
        }
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
        const bool whole = s.find('.') == std::string_view::npos;
        // The ".0" still to be added counts, so the written text stays within the limit, not just
        // the digits.
        if (s.size() + (whole ? 2 : 0) <= kLongestPlainFloat) {
            out += s;
            if (whole) out += ".0";
            return;
        }
        // The reader refuses longer numbers (1e300, 5e-324), and a file that no longer loads blocks every
        // later save; such values get an exponent instead.
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        s = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
        const size_t e = s.find('e');
        out += s.substr(0, e);
        // A one-digit mantissa has no point: 1e300 comes out as "1e+300" and is written as
        // "1.0e+300".
        if (s.substr(0, e).find('.') == std::string_view::npos) out += ".0";
        out += s.substr(e);
    }

    // A value on one line: a key line's right-hand side or an element of an inline array.
    void inline_value(const Value& v, std::string_view where) {
        // After the first error nothing more is written, so a nested array or table stops at its
        // first bad element.
        if (failed()) return;
        switch (v.type()) {
            case Value::value_t::string:
                string(v.get_ref<const std::string&>(), where);
                break;
            case Value::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                break;
            case Value::value_t::number_unsigned:
                unsigned_integer(v.get<uint64_t>(), where);
                break;
            case Value::value_t::number_integer:
                out += std::to_string(v.get<int64_t>());
                break;
            case Value::value_t::number_float:
                floating(v.get<double>());
                break;
            case Value::value_t::array: {
                out += '[';
                bool first = true;
                for (const auto& e : v) {
                    if (!first) out += ", ";
                    first = false;
                    inline_value(e, where);
                }
                out += ']';
                break;
            }
            case Value::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    break;
                }
                out += "{ ";
                bool first = true;
                for (const auto& [k, e] : v.items()) {
                    if (!first) out += ", ";
                    first = false;
                    key(k);
                    out += " = ";
                    inline_value(e, k);
                }
                out += " }";
                break;
            }
            case Value::value_t::null:
                // TOML has no null, so a null anywhere fails the whole save.
                set_error(fmt::format("`{}`: a null value cannot be written", where));
                break;
            default:
                set_error(fmt::format("`{}`: this kind of value cannot be written", where));
                break;
        }
    }

    void line(std::string_view file_key, const Value& v, std::string_view where) {
        key(file_key);
        out += " = ";
        inline_value(v, where);
        out += '\n';
    }

    // The key lines of a table, then its tables and arrays of tables as sub-sections below them.
    // `file_key` maps a parameter key to its key in the file (the escape at record level).
    template <class KeyMap>
    void table_body(const std::string& path, const Value& table, KeyMap file_key) {
        // Key lines come first: in TOML a key after a header belongs to that section, so it would
        // move into a sub-section written before it.
        for (const auto& [k, v] : table.items()) {
            if (failed()) return;
            if (!is_subsection(v)) line(file_key(k), v, k);
        }
        for (const auto& [k, v] : table.items()) {
            if (failed()) return;
            // Only this level goes through `file_key`; deeper tables keep their keys as they are,
            // since subsection passes `same`.
            if (is_subsection(v)) subsection(path + "." + key_text(file_key(k)), v);
        }
    }

    void subsection(const std::string& path, const Value& v) {
        const auto same = [](const std::string& k) { return k; };
        if (v.is_array()) {
            for (const auto& element : v) {
                // Each element repeats the [[path]] header, and TOML reads each repeat as one more
                // table in the array.
                out += "\n[[" + path + "]]\n";
                table_body(path, element, same);
            }
            return;
        }
        // A table holding only sub-sections needs no header, since TOML defines it through its
        // children's dotted headers. An empty table keeps its header, or it would vanish from the
        // file.
        bool only_subsections = !v.empty();
        for (const auto& [k, e] : v.items()) {
            if (!is_subsection(e)) only_subsections = false;
        }
        if (!only_subsections) out += "\n[" + path + "]\n";
        table_body(path, v, same);
    }

    void set_error(std::string message) {
        if (error.empty()) error = std::move(message);
    }
};

}  // namespace

Result<std::string> serialize(const Config& config) {
    Writer w;
    w.out.reserve(4096);
    w.out += kHeader;
    w.out += "interval_secs = ";
    w.unsigned_integer(config.interval_secs, "interval_secs");
    w.out += '\n';
    w.out += config.notifications ? "notifications = true\n" : "notifications = false\n";
    w.out += "appearance = \"";
    w.out += appearance_word(config.appearance);
    w.out += "\"\n";
    // An empty list becomes an inline [] so the key is still there. These lines must come before
    // the first [[...]] header, because any key after it would land in that section.
    if (config.accounts.empty()) w.out += "account = []\n";
    if (config.projects.empty()) w.out += "project = []\n";
    if (config.services.empty()) w.out += "service = []\n";

    const auto account_key = [](const std::string& k) { return keys::escape(k, keys::account); };
    const auto service_key = [](const std::string& k) { return keys::escape(k, keys::service); };

    for (const auto& a : config.accounts) {
        w.out += "\n[[account]]\n";
        w.line("id", a.id, "id");
        w.line("name", a.name, "name");
        w.line("kind", a.kind, "kind");
        // A default-constructed (null) map is simply no parameters.
        if (a.extras.is_object()) {
            w.table_body("account", a.extras, account_key);
        } else if (!a.extras.is_null()) {
            w.set_error("account parameters must be a table");
        }
        // Checked per record, so the first failing record ends the save.
        if (w.failed()) return fail(w.error);
    }
    for (const auto& p : config.projects) {
        w.out += "\n[[project]]\n";
        w.line("id", p.id, "id");
        w.line("name", p.name, "name");
        if (w.failed()) return fail(w.error);
    }
    for (const auto& s : config.services) {
        w.out += "\n[[service]]\n";
        w.line("name", s.name, "name");
        w.line("project", s.project, "project");
        w.line("kind", s.kind, "kind");
        if (s.account) w.line("account", *s.account, "account");
        if (s.extras.is_object()) {
            w.table_body("service", s.extras, service_key);
        } else if (!s.extras.is_null()) {
            w.set_error("item parameters must be a table");
        }
        if (w.failed()) return fail(w.error);
    }
    // This is the only check when all three lists are empty, so an out-of-range interval_secs is
    // caught here.
    if (w.failed()) return fail(w.error);
    return std::move(w.out);
}

}  // namespace tarvelo::config

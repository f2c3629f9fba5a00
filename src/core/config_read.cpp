// Reading services.toml into the records. toml++ keeps tables sorted by key, so every table's entries
// are put back into file order by their source position.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config.hpp"
#include "core/config_keys.hpp"
#include "core/text.hpp"

namespace tarvelo::config {
namespace {

// Key of the single-entry object that stands for a TOML date, time or date-time among the
// parameters; its value holds the text as the file spells it.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// A mapping fault, located in the file. Thrown and caught inside parse() only.
struct MapError {
    std::string message;
    // Usually the start of the offending value; for a missing key it is the start of the table
    // that lacks it.
    toml::source_position where;
};

// The article is part of each name so messages read as "expected a string, found an integer"; a
// node of type none is reported as "nothing".
const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

// Callers rely on this throwing: the pointer they have just tested for null is used on the very
// next line.
[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const toml::node& n) {
    throw MapError{fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, type_name(n)),
                   n.source().begin};
}

using Entry = std::pair<const toml::key*, toml::node*>;

// A table's entries in file order. Most tables hold a handful of keys: those are sorted on the stack.
class InFileOrder {
public:
    // A table of up to 16 entries is gathered in small_; a larger one gets a heap vector of
    // exactly its size.
    explicit InFileOrder(toml::table& t) {
        Entry* out = small_.data();
        if (t.size() > small_.size()) {
            large_.resize(t.size());
            out = large_.data();
        }
        begin_ = out;
        // These are pointers to the table's own keys and nodes, so the table must outlive this
        // object and must not change while it is in use.
        for (auto&& [k, v] : t) *out++ = {&k, &v};
        end_ = out;
        // Entries are ordered by the line and then the column of their key, e.g. (3,1) before
        // (3,9) before (4,1).
        const auto before = [](const Entry& a, const Entry& b) {
            const auto& pa = a.first->source().begin;
            const auto& pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        };
        // An empty large_ means the small path was taken, because a table that needed large_
        // resized it to a nonzero size.
        if (large_.empty()) {
            // Insertion sort: stable, and unlike std::stable_sort it asks for no buffer.
            for (Entry* i = begin_ + 1; i < end_; ++i) {
                const Entry e = *i;
                Entry* j = i;
                // The comparison is strict, so the shift stops at an equal position and entries
                // that compare equal keep their iteration order.
                for (; j > begin_ && before(e, *(j - 1)); --j) *j = *(j - 1);
                *j = e;
            }
        } else {
            std::stable_sort(begin_, end_, before);
        }
    }
    // Copying is refused because begin_ and end_ may point into small_, and a copy would then walk
    // the original's array.
    InFileOrder(const InFileOrder&) = delete;
    InFileOrder& operator=(const InFileOrder&) = delete;

    const Entry* begin() const { return begin_; }
    const Entry* end() const { return end_; }

private:
    std::array<Entry, 16> small_;
    std::vector<Entry> large_;
    Entry* begin_;
    Entry* end_;
};

// Adds an entry to a table known not to hold its key yet. The keys of one TOML table are distinct (the
// reader refuses a repeated one) and stay distinct through keys::unescape, so the ordered map's own
// insert, a linear search for the key each time, would only make a table of many keys quadratic.
void add_new(Value& table, std::string key, Value value) {
    // The entry is appended at the end, so entries keep the order in which they are added.
    table.get_ref<Value::object_t&>().emplace_back(std::move(key), std::move(value));
}

class Mapper {
public:
    // text_ is the file text after any byte order mark. It is read only through offset() when a
    // date or time is mapped.
    explicit Mapper(std::string_view text) : text_(text) {}

    // Strings are moved out of the tree, which is thrown away after mapping.
    Config config(toml::table& root) {
        Config c;
        // Top-level keys are handled in file order. A key not named below is ignored.
        for (const auto& [k, v] : InFileOrder(root)) {
            const std::string_view key = k->str();
            if (key == "interval_secs") {
                const auto* i = v->as_integer();
                if (!i) wrong_type(key, "an integer of 0 or more", *v);
                // A negative value is refused, with the value in the message. Zero passes here;
                // validate raises anything below min_interval_secs before a save.
                if (i->get() < 0) {
                    throw MapError{
                        fmt::format("invalid value for `{}`: expected an integer of 0 or more, found {}", key,
                                    i->get()),
                        v->source().begin};
                }
                c.interval_secs = static_cast<uint64_t>(i->get());
            } else if (key == "notifications") {
                const auto* b = v->as_boolean();
                if (!b) wrong_type(key, "a boolean", *v);
                c.notifications = b->get();
            } else if (key == "appearance") {
                c.appearance = appearance(*v);
            } else if (key == "account") {
                // Each [[account]] table becomes one record, appended in file order.
                for (toml::table* t : list(key, *v)) c.accounts.push_back(account(*t));
            } else if (key == "project") {
                // Each element of the projects array may be a table or a two-element array;
                // project() handles both.
                auto* arr = v->as_array();
                if (!arr) wrong_type(key, "an array", *v);
                for (auto& e : *arr) c.projects.push_back(project(e));
            } else if (key == "service") {
                const std::vector<toml::table*> tables = list(key, *v);
                c.services.reserve(c.services.size() + tables.size());
                for (toml::table* t : tables) c.services.push_back(service(*t));
            }
        }
        return c;
    }

private:
    std::string_view text_;
    std::vector<size_t> line_starts_;  // found on the first date or time only

    // The error points at the whole appearance value, whether that was a string or the table
    // holding the word.
    static Appearance appearance_word(std::string_view word, const toml::node& at) {
        if (word == "system") return Appearance::System;
        if (word == "light") return Appearance::Light;
        if (word == "dark") return Appearance::Dark;
        throw MapError{fmt::format("unknown appearance `{}`, expected `system`, `light` or `dark`", word),
                       at.source().begin};
    }

    // Two spellings are accepted: a string such as appearance = "dark", or a table with one key
    // naming the mode and an empty table or array as its value, such as appearance = { dark = {}
    // }.
    static Appearance appearance(const toml::node& v) {
        if (const auto* s = v.as_string()) return appearance_word(s->get(), v);
        if (const auto* t = v.as_table()) {
            if (t->size() != 1) {
                throw MapError{"`appearance` must be `system`, `light` or `dark`", v.source().begin};
            }
            const auto first = t->begin();
            const toml::key& word = first->first;
            const toml::node& inner = first->second;
            const Appearance a = appearance_word(word.str(), v);
            const bool empty = (inner.is_table() && inner.as_table()->empty()) ||
                               (inner.is_array() && inner.as_array()->empty());
            if (!empty) {
                throw MapError{fmt::format("`appearance.{}` must be empty", word.str()),
                               inner.source().begin};
            }
            return a;
        }
        // Any other type ends here, and the message names only the string form.
        wrong_type("appearance", "a string", v);
    }

    // Every element must be a table; the first one that is not is reported at its own position.
    static std::vector<toml::table*> list(std::string_view key, toml::node& v) {
        auto* arr = v.as_array();
        if (!arr) wrong_type(key, "an array of tables", v);
        std::vector<toml::table*> tables;
        tables.reserve(arr->size());
        for (auto& e : *arr) {
            auto* t = e.as_table();
            if (!t) wrong_type(key, "an array of tables", e);
            tables.push_back(t);
        }
        return tables;
    }

    static std::string required_string(toml::node& v, std::string_view key) {
        auto* s = v.as_string();
        if (!s) wrong_type(key, "a string", v);
        // The string is moved out of the node and left empty in the tree, so a node must not be
        // read twice.
        return std::move(s->get());
    }

    // Room for the parameters of a record: its keys less the named ones present.
    template <size_t N>
    static void reserve_params(Extras& extras, const InFileOrder& entries,
                               const std::array<std::string_view, N>& named) {
        // Counts the keys that are not exactly one of the named ones; an escaped key such as
        // _project counts as a parameter. For example, a table with name, project, kind, url and
        // method reserves room for 2.
        size_t count = 0;
        for (const auto& [k, v] : entries) {
            const std::string_view key = k->str();
            count += std::find(named.begin(), named.end(), key) == named.end();
        }
        extras.get_ref<Value::object_t&>().reserve(count);
    }

    // The first required key that is missing, in the record's order of keys.
    static void require(std::initializer_list<std::pair<std::string_view, bool>> keys_seen,
                        std::string_view record, const toml::node& at) {
        // Keys are checked in the given order, so when both id and kind are missing the message
        // names id.
        for (const auto& [key, seen] : keys_seen) {
            if (!seen) throw MapError{fmt::format("missing key `{}` in {}", key, record), at.source().begin};
        }
    }

    Account account(toml::table& t) {
        Account a;
        // The flags are for id, name and kind, in that order.
        std::array<bool, 3> seen{};
        const InFileOrder entries(t);
        reserve_params(a.extras, entries, keys::account);
        for (const auto& [k, v] : entries) {
            const std::string_view key = k->str();
            if (key == "id") {
                // The comma operator stores the string and then marks the key as seen; a value
                // that is not a string throws before the mark is set.
                a.id = required_string(*v, key), seen[0] = true;
            } else if (key == "name") {
                a.name = required_string(*v, key), seen[1] = true;
            } else if (key == "kind") {
                a.kind = required_string(*v, key), seen[2] = true;
            } else {
                // Any other key is a parameter. An escaped named key loses one leading underscore,
                // so _kind becomes kind and __kind becomes _kind.
                add_new(a.extras, keys::unescape(key, keys::account), value(*v));
            }
        }
        require({{"id", seen[0]}, {"name", seen[1]}, {"kind", seen[2]}}, "an account", t);
        return a;
    }

    // A project is either [id, name], with any further elements ignored, or a table with id and
    // name. In the table form other keys are dropped, whereas accounts and items keep theirs as
    // parameters.
    static Project project(toml::node& e) {
        Project p;
        if (auto* arr = e.as_array()) {
            // An empty array lacks both keys, so it reports id; a one-element array reports name.
            if (arr->size() < 1) throw MapError{"missing key `id` in a project", e.source().begin};
            if (arr->size() < 2) throw MapError{"missing key `name` in a project", e.source().begin};
            p.id = required_string(*arr->get(0), "id");
            p.name = required_string(*arr->get(1), "name");
            return p;
        }
        auto* t = e.as_table();
        if (!t) wrong_type("project", "an array of tables", e);
        std::array<bool, 2> seen{};
        for (const auto& [k, v] : InFileOrder(*t)) {
            const std::string_view key = k->str();
            if (key == "id") {
                p.id = required_string(*v, key), seen[0] = true;
            } else if (key == "name") {
                p.name = required_string(*v, key), seen[1] = true;
            }
        }
        require({{"id", seen[0]}, {"name", seen[1]}}, "a project", e);
        return p;
    }

    Service service(toml::table& t) {
        Service s;
        std::array<bool, 3> seen{};
        const InFileOrder entries(t);
        reserve_params(s.extras, entries, keys::service);
        for (const auto& [k, v] : entries) {
            const std::string_view key = k->str();
            if (key == "name") {
                s.name = required_string(*v, key), seen[0] = true;
            } else if (key == "project") {
                s.project = required_string(*v, key), seen[1] = true;
            } else if (key == "kind") {
                s.kind = required_string(*v, key), seen[2] = true;
            } else if (key == "account") {
                // account is optional, so it has no seen flag and is left out of the require list
                // below.
                s.account = required_string(*v, key);
            } else {
                add_new(s.extras, keys::unescape(key, keys::service), value(*v));
            }
        }
        require({{"name", seen[0]}, {"project", seen[1]}, {"kind", seen[2]}}, "an item", t);
        return s;
    }

    // Maps a TOML node to a parameter value recursively, moving strings out of the tree.
    Value value(toml::node& n) {
        switch (n.type()) {
            case toml::node_type::string:
                return std::move(n.as_string()->get());
            case toml::node_type::integer: {
                const int64_t i = n.as_integer()->get();
                // An integer of 0 or more is stored unsigned and a negative one signed, e.g. 5
                // becomes unsigned 5 and -5 stays signed.
                if (i >= 0) return Value(static_cast<uint64_t>(i));
                return Value(i);
            }
            case toml::node_type::floating_point: {
                const double d = n.as_floating_point()->get();
                // nan and inf become null. prune_params drops a null, and Service::key skips one
                // at the top level.
                if (!std::isfinite(d)) return Value(nullptr);
                return Value(d);
            }
            case toml::node_type::boolean:
                return n.as_boolean()->get();
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time: {
                // The file's own spelling is kept, so the value can be written back exactly as it
                // appeared.
                Value t = Value::object();
                t[std::string(kDateTimeKey)] = source_text(n);
                return t;
            }
            case toml::node_type::array: {
                toml::array& arr = *n.as_array();
                Value a = Value::array();
                a.get_ref<Value::array_t&>().reserve(arr.size());
                for (auto& e : arr) a.push_back(value(e));
                return a;
            }
            case toml::node_type::table: {
                toml::table& table = *n.as_table();
                Value t = Value::object();
                t.get_ref<Value::object_t&>().reserve(table.size());
                // Nested tables keep file order too. Their keys are taken as written, with no
                // unescaping.
                for (const auto& [k, v] : InFileOrder(table)) add_new(t, std::string(k->str()), value(*v));
                return t;
            }
            case toml::node_type::none:
                break;
        }
        // A node of type none maps to null.
        return Value(nullptr);
    }

    // Byte offset of a (1-based, counted in code points) source position.
    size_t offset(const toml::source_position& p) {
        // Line starts are collected once per Mapper, on the first call, as byte offsets: 0 and the
        // byte after each newline.
        if (line_starts_.empty()) {
            line_starts_.push_back(0);
            for (size_t i = 0; i < text_.size(); ++i) {
                if (text_[i] == '\n') line_starts_.push_back(i + 1);
            }
        }
        // A line number of 0 or one past the last line yields npos, which source_text treats as an
        // unusable region.
        if (p.line == 0 || p.line > line_starts_.size()) return std::string_view::npos;
        size_t i = line_starts_[p.line - 1];
        // Each column step moves past one code point: the lead byte and any continuation bytes
        // (10xxxxxx). For example, column 3 on a line that begins "é=" gives the line start plus
        // 3, past the two bytes of é and the one of =.
        for (toml::source_index col = 1; col < p.column && i < text_.size(); ++col) {
            ++i;
            while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    }

    // A date or time exactly as the file spells it; toml++'s own printing if the region is unusable.
    std::string source_text(const toml::node& n) {
        const auto& r = n.source();
        // Only a region on a single line with positive width is cut from the text. Its column span
        // is used as a byte length, which holds because a date or time is written in ASCII.
        if (r.begin.line == r.end.line && r.end.column > r.begin.column) {
            const size_t begin = offset(r.begin);
            const size_t length = r.end.column - r.begin.column;
            // The length check keeps the cut inside the text.
            if (begin != std::string_view::npos && begin + length <= text_.size()) {
                return std::string(text_.substr(begin, length));
            }
        }
        // Only one of the three tests matches, so exactly one form is printed.
        std::ostringstream out;
        if (const auto* d = n.as_date()) out << d->get();
        if (const auto* t = n.as_time()) out << t->get();
        if (const auto* dt = n.as_date_time()) out << dt->get();
        return out.str();
    }
};

std::string located(const std::string& path, const std::string& message, const toml::source_position& at) {
    return fmt::format("{}: {} at line {}, column {}", text::to_utf8_lossy(path), message, at.line,
                       at.column);
}

}  // namespace

namespace {

// `owned`, when given, holds `text` and is freed once mapped, while the tree still stands: freeing one
// large block right after the tree's many small ones would make the allocator sweep them all up then.
Result<Config> read(std::string_view text, const std::string& path_for_errors, std::string* owned) {
    // Invalid UTF-8 is refused before the reader sees the text, and this failure carries no
    // position.
    if (!text::is_utf8(text)) return fail("stream did not contain valid UTF-8");
    // The reader skips one leading byte order mark itself, and its positions count from after it. It gets
    // the text as it stands: stripping the mark here too would let a second one through.
    std::string_view body = text;
    // body is what Mapper measures byte offsets against, so it has to start where the reader's
    // positions start counting.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    try {
        // The path is also handed to the reader, for its own source records.
        toml::table root = toml::parse(text, std::string_view(path_for_errors));
        Config config = Mapper(body).config(root);
        // The text is freed after mapping, the last use of Mapper's view into it, and before root
        // is destroyed at the end of the block.
        if (owned) std::string().swap(*owned);
        return config;
    } catch (const toml::parse_error& e) {
        // Reader errors and mapping errors share one message form through located().
        return fail(located(path_for_errors, std::string(e.description()), e.source().begin));
    } catch (const MapError& e) {
        return fail(located(path_for_errors, e.message, e.where));
    } catch (const std::exception& e) {
        // Loads run on worker threads; nothing may escape them.
        return fail(fmt::format("{}: {}", text::to_utf8_lossy(path_for_errors), e.what()));
    }
}

}  // namespace

// The caller keeps the text alive, and nothing is freed here.
Result<Config> parse(std::string_view text, const std::string& path_for_errors) {
    return read(text, path_for_errors, nullptr);
}

Result<Config> parse_owned(std::string text, const std::string& path_for_errors) {
    // The same string is both the view that is read and the buffer to free; read() empties it only
    // after the mapping that reads through the view.
    return read(text, path_for_errors, &text);
}

}  // namespace tarvelo::config

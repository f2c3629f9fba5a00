#include "providers/decode.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <unordered_set>
#include <utility>

#include "core/value.hpp"

namespace tarvelo::decode::detail {
namespace {

using Json = nlohmann::ordered_json;
// The members of a kept object in their order. The ordered object's own look-up and insertion search it
// from the front, which makes a large object quadratic, so it is filled through this, its base.
using Members = Json::object_t::Container;

// The secret of the key index's hash, made once per process. The keys come from the reply: with a hash
// anyone can compute, a reply could bring thousands of keys of one hash and make the index quadratic.
const std::array<unsigned char, crypto_shorthash_KEYBYTES>& index_secret() {
    static const auto secret = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> s{};
        // Fails only without a source of randomness, which randombytes_buf then ends the process over.
        [[maybe_unused]] const int ready = sodium_init();
        randombytes_buf(s.data(), s.size());
        return s;
    }();
    return secret;
}

// The members of a kept object that has grown too large to search from the front, by key: the set holds
// their places, and hashes (SipHash under the process's secret) and compares the keys it finds there.
class KeyIndex {
public:
    explicit KeyIndex(const Members& members)
        : places_(members.size() * 2, Hash{&members, index_secret().data()}, Same{&members}) {
        for (size_t i = 0; i < members.size(); ++i) places_.insert(i);
    }
    // The place of the key of member `last` (the newest) if an earlier member has it; else takes it in.
    std::optional<size_t> earlier(size_t last) {
        const auto [at, fresh] = places_.insert(last);
        if (fresh) return std::nullopt;
        return *at;
    }

private:
    struct Hash {
        const Members* members;
        const unsigned char* secret;
        size_t operator()(size_t i) const {
            const std::string& key = (*members)[i].first;
            uint64_t h = 0;
            crypto_shorthash(reinterpret_cast<unsigned char*>(&h),
                             reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret);
            return static_cast<size_t>(h);
        }
    };
    struct Same {
        const Members* members;
        bool operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    std::unordered_set<size_t, Hash, Same> places_;
};

// Members a kept object may have before its keys are indexed; smaller objects are searched in order.
constexpr size_t INDEX_FROM = 16;

// One open array or object of the reply.
struct Frame {
    enum class Mode : uint8_t { Object, RecordArray, List, Any };
    Mode mode;
    const Kind* kind;   // the record or list kind; unused for Any
    void* target;       // the record, the vector, or the Json value being built
    uint64_t seen = 0;  // Object: members seen so far, one bit each; RecordArray: next member's index
    int pending = -1;   // Object: the member whose value comes next, -1 for a skipped key
    std::unique_ptr<KeyIndex> keys = nullptr;  // Any object: its keys, once it has INDEX_FROM members
};

// Where the next value goes.
struct Slot {
    const Kind* kind;
    Presence presence;
    void* (*locate)(void* owner);  // for record members: finds or emplaces the member
    void* owner;                   // the record, or the target itself when locate is null
};

// The SAX handler: every event lands in the slot that the open frames say is next. It keeps an explicit
// stack, so no call recurses on the reply's depth.
class Decoder {
public:
    Decoder(const Kind* root, void* target) : root_{root, Presence::Required, nullptr, target} {}

    const std::string& error() const { return error_; }
    // Where the reader found a syntax error or an unreadable number (characters read), when it did.
    std::optional<size_t> error_at() const { return error_at_; }

    bool null() {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            // Null leaves an optional member without a value, kept JSON included.
            if (s.presence == Presence::Optional) return true;
            if (s.kind->shape == Shape::Any) return put<Json>(s, nullptr);
            return fail("null for a member that needs a value");
        });
    }

    bool boolean(bool v) {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            switch (s.kind->shape) {
                case Shape::Bool:
                    return put<bool>(s, v);
                case Shape::Any:
                    return put<Json>(s, v);
                default:
                    return fail("boolean of the wrong type");
            }
        });
    }

    bool number_integer(int64_t v) {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            switch (s.kind->shape) {
                case Shape::I64:
                    return put<int64_t>(s, v);
                case Shape::F64:
                    return put<double>(s, static_cast<double>(v));
                case Shape::Any:
                    return put<Json>(s, v);
                // The reader reports only negative numbers this way, and "-0" as zero.
                case Shape::U64:
                    return v == 0 ? put<uint64_t>(s, 0) : fail("negative number for an unsigned member");
                case Shape::U8:
                    return v == 0 ? put<uint8_t>(s, 0) : fail("negative number for an unsigned member");
                default:
                    return fail("number of the wrong type");
            }
        });
    }

    bool number_unsigned(uint64_t v) {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            switch (s.kind->shape) {
                case Shape::U64:
                    return put<uint64_t>(s, v);
                case Shape::U8:
                    if (v > std::numeric_limits<uint8_t>::max()) return fail("number too large");
                    return put<uint8_t>(s, static_cast<uint8_t>(v));
                case Shape::I64:
                    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        return fail("number too large");
                    return put<int64_t>(s, static_cast<int64_t>(v));
                case Shape::F64:
                    return put<double>(s, static_cast<double>(v));
                case Shape::Any:
                    return put<Json>(s, v);
                default:
                    return fail("number of the wrong type");
            }
        });
    }

    // Integers too large for 64 bits arrive here too, so unsigned members refuse them.
    bool number_float(double v, const std::string&) {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            switch (s.kind->shape) {
                case Shape::F64:
                    return put<double>(s, v);
                case Shape::Any:
                    return put<Json>(s, v);
                default:
                    return fail("number of the wrong type");
            }
        });
    }

    bool string(std::string& v) {
        return scalar([&](const Slot& s) __attribute__((always_inline)) {
            switch (s.kind->shape) {
                case Shape::Text:
                    return put<std::string>(s, std::move(v));
                case Shape::Any:
                    return put<Json>(s, std::move(v));
                default:
                    return fail("text of the wrong type");
            }
        });
    }

    bool binary(Json::binary_t&) { return fail("binary value"); }

    bool start_object(size_t) { return open(false); }
    bool start_array(size_t) { return open(true); }

    bool key(std::string& k) {
        if (skip_) return true;
        Frame& f = stack_.back();
        if (f.mode == Frame::Mode::Any) {
            key_ = std::move(k);
            return true;
        }
        const Table* t = f.kind->table();
        f.pending = -1;
        for (size_t i = 0; i < t->count; ++i) {
            if (t->members[i].key != k) continue;
            const uint64_t bit = uint64_t{1} << i;
            if (f.seen & bit) return fail("repeated key " + k);
            f.seen |= bit;
            f.pending = static_cast<int>(i);
            break;
        }
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_at_ = position;
        return fail(e.what());
    }

private:
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    // The slot of the value that has just begun, or none after a failure. Sets skip_ for a value that no
    // member takes.
    std::optional<Slot> next() {
        if (stack_.empty()) {
            if (root_done_) {
                fail("more than one value");
                return std::nullopt;
            }
            root_done_ = true;
            return root_;
        }
        Frame& f = stack_.back();
        switch (f.mode) {
            case Frame::Mode::Object: {
                if (f.pending < 0) return Slot{&ignored_, Presence::Optional, nullptr, nullptr};
                const Member& m = f.kind->table()->members[f.pending];
                return Slot{m.kind, m.presence, m.slot, f.target};
            }
            case Frame::Mode::RecordArray: {
                const Table* t = f.kind->table();
                if (f.seen >= t->count) {
                    fail("array longer than the record");
                    return std::nullopt;
                }
                const Member& m = t->members[f.seen++];
                return Slot{m.kind, m.presence, m.slot, f.target};
            }
            case Frame::Mode::List:
                return Slot{f.kind->element, Presence::Required, nullptr, f.kind->append(f.target)};
            case Frame::Mode::Any: {
                auto& j = *static_cast<Json*>(f.target);
                Json* child;
                if (j.is_object()) {
                    child = member(f, static_cast<Members&>(*j.get_ptr<Json::object_t*>()));
                } else {
                    j.push_back(nullptr);
                    child = &j.back();
                }
                return Slot{&any_, Presence::Required, nullptr, child};
            }
        }
        return std::nullopt;
    }

    // The member of a kept object that the pending key names. A key that repeats keeps its first place,
    // and the value that comes now replaces the earlier one.
    Json* member(Frame& f, Members& members) {
        if (!f.keys) {
            for (auto& m : members) {
                if (m.first == key_) return &m.second;
            }
            members.emplace_back(std::move(key_), nullptr);
            if (members.size() >= INDEX_FROM) f.keys = std::make_unique<KeyIndex>(members);
            return &members.back().second;
        }
        members.emplace_back(std::move(key_), nullptr);
        if (const auto at = f.keys->earlier(members.size() - 1)) {
            members.pop_back();
            return &members[*at].second;
        }
        return &members.back().second;
    }

    // A scalar value: nothing is stored inside a skipped value or for a key no member takes; otherwise
    // `store` puts it in the slot that comes next, as that slot's shape says. It runs for every value of
    // a reply, so it, the handlers' stores and put are always inlined: left to itself the compiler made
    // them calls, and decoding a sixth slower.
    template <class Store>
    [[gnu::always_inline]] bool scalar(const Store& store) {
        if (skip_) return true;
        const std::optional<Slot> s = next();
        if (!s) return false;
        if (s->kind->shape == Shape::Ignored) return true;
        return store(*s);
    }

    static void* place(const Slot& s) { return s.locate ? s.locate(s.owner) : s.owner; }
    Json* any(const Slot& s) { return static_cast<Json*>(place(s)); }
    template <class T, class V>
    [[gnu::always_inline]] static bool put(const Slot& s, V&& v) {
        *static_cast<T*>(place(s)) = std::forward<V>(v);
        return true;
    }

    bool open(bool array) {
        if (++depth_ > MAX_DEPTH) return fail("nested too deeply");
        if (skip_) {
            ++skip_;
            return true;
        }
        auto s = next();
        if (!s) return false;
        switch (s->kind->shape) {
            case Shape::Ignored:
                skip_ = 1;
                return true;
            case Shape::Record:
                stack_.push_back(
                    {array ? Frame::Mode::RecordArray : Frame::Mode::Object, s->kind, place(*s)});
                return true;
            case Shape::List:
                if (!array) return fail("object where a list belongs");
                stack_.push_back({Frame::Mode::List, s->kind, place(*s)});
                return true;
            case Shape::Any: {
                Json* j = any(*s);
                *j = array ? Json::array() : Json::object();
                stack_.push_back({Frame::Mode::Any, nullptr, j});
                return true;
            }
            default:
                return fail(array ? "array of the wrong type" : "object of the wrong type");
        }
    }

    bool close() {
        --depth_;
        if (skip_) {
            --skip_;
            return true;
        }
        const Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.mode == Frame::Mode::Object) {
            const Table* t = f.kind->table();
            for (size_t i = 0; i < t->count; ++i) {
                if (t->members[i].presence == Presence::Required && !(f.seen & (uint64_t{1} << i)))
                    return fail("missing key " + std::string(t->members[i].key));
            }
        } else if (f.mode == Frame::Mode::RecordArray) {
            const Table* t = f.kind->table();
            for (size_t i = f.seen; i < t->count; ++i) {
                if (t->members[i].presence != Presence::Defaulted)
                    return fail("array shorter than the record");
            }
        }
        return true;
    }

    static constexpr Kind ignored_{Shape::Ignored};
    static constexpr Kind any_{Shape::Any};

    Slot root_;
    bool root_done_ = false;
    std::vector<Frame> stack_;
    size_t depth_ = 0;
    size_t skip_ = 0;  // depth inside a skipped array or object
    std::string key_;  // the pending key inside an object of any JSON
    std::string error_;
    std::optional<size_t> error_at_;
};

// The text as a stream buffer, without a copy, so that the reader's progress can be read back.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
    size_t consumed() const { return static_cast<size_t>(gptr() - eback()); }
};

// The reader's own text without its exception prefix and its position, which are given separately.
std::string plain_reason(std::string what) {
    if (what.rfind("[json.exception.", 0) == 0) {
        if (const size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    if (what.rfind("parse error", 0) == 0) {
        if (const size_t colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    return what;
}

// "at line {} column {}" of the character that `read` characters in end with.
std::string position_text(std::string_view text, size_t read) {
    size_t line = 1, column = 1;
    const size_t upto = std::min(read > 0 ? read - 1 : 0, text.size());
    for (size_t i = 0; i < upto; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

}  // namespace

Result<void> run(std::string_view json, const Kind* kind, void* target) {
    Decoder d(kind, target);
    bool ok = false;
    try {
        ok = Json::sax_parse(json.begin(), json.end(), &d);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(d.error().empty() ? "not a valid reply" : d.error());
    return {};
}

}  // namespace tarvelo::decode::detail

namespace tarvelo::decode {

Result<nlohmann::ordered_json> read_json(std::string_view json) {
    nlohmann::ordered_json value;
    detail::Decoder d(detail::kind_of<nlohmann::ordered_json>, &value);
    detail::TextBuffer buffer(json);
    std::istream in(&buffer);
    bool ok = false;
    try {
        ok = detail::Json::sax_parse(in, &d);
    } catch (const std::exception& e) {
        return fail(fmt::format("{} {}", detail::plain_reason(e.what()),
                                detail::position_text(json, buffer.consumed())));
    }
    if (ok) return value;
    const std::string why = d.error().empty() ? "not a valid reply" : d.error();
    return fail(fmt::format("{} {}", detail::plain_reason(why),
                            detail::position_text(json, d.error_at().value_or(buffer.consumed()))));
}

}  // namespace tarvelo::decode

namespace tarvelo::providers {

GqlField gql_reply_field(std::string_view key) {
    if (key == "data") return GqlField::Data;
    if (key == "errors") return GqlField::Errors;
    return GqlField::Skip;
}

}  // namespace tarvelo::providers

// Strict decoding of service replies into typed records.
//
// A record is a plain struct declared once, with a table of its members after it, in the same namespace:
//
//     struct Run {
//         std::optional<std::string> name;
//         uint64_t run_number = 0;
//         bool building = false;
//         std::vector<Step> steps;
//     };
//     TARVELO_RECORD(Run, opt(name), req(run_number), dflt(building), dflt(steps))
//
// req: the key must be there and not null. opt: the member is a std::optional; a missing key or null
// gives none. dflt: a missing key keeps the member's initial value; null fails. req_as, opt_as and
// dflt_as take the JSON key as a second argument for keys that aren't C++ names ("private").
// The order of the table is the order of the record's array form.
//
// Member types: std::string, bool, uint8_t, uint64_t, int64_t, double, std::vector<T>, another record,
// tarvelo::Value (any JSON, kept) and decode::Ignored (any JSON, only its presence counts).
//
// Keys a record doesn't name are skipped; a named key that repeats fails; inside kept JSON a key that
// repeats keeps its first place and its last value; any failure at any depth fails the whole reply. Nesting
// is bounded, so hostile replies can't exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace tarvelo::decode {

// The deepest nesting of arrays and objects a reply may have.
inline constexpr size_t MAX_DEPTH = 128;

// A member whose value may be any JSON; nothing of it is kept.
struct Ignored {
    bool operator==(const Ignored&) const = default;
};

enum class Shape : uint8_t { Text, Bool, U8, U64, I64, F64, List, Record, Any, Ignored };
enum class Presence : uint8_t { Required, Optional, Defaulted };

struct Table;

struct Kind {
    Shape shape;
    const Kind* element = nullptr;          // List: the element kind
    void* (*append)(void* list) = nullptr;  // List: adds a default element, returns it
    const Table* (*table)() = nullptr;      // Record: its member table
};

struct Member {
    std::string_view key;
    Presence presence;
    const Kind* kind;
    void* (*slot)(void* record);  // where the value goes (emplaces an optional)
};

struct Table {
    const Member* members;
    size_t count;
};

namespace detail {

template <class T>
struct KindOf;

template <class T>
inline constexpr const Kind* kind_of = &KindOf<T>::value;

template <class T>
void* append_to(void* list) {
    auto& v = *static_cast<std::vector<T>*>(list);
    v.emplace_back();
    return &v.back();
}

template <class R>
const Table* table_of() {
    return &tarvelo_decode_table(static_cast<const R*>(nullptr));
}

template <class R>
concept Record = requires(const R* r) {
    { tarvelo_decode_table(r) } -> std::same_as<const Table&>;
};

template <Shape S>
struct Scalar {
    static constexpr Kind value{S};
};

template <>
struct KindOf<std::string> : Scalar<Shape::Text> {};
template <>
struct KindOf<bool> : Scalar<Shape::Bool> {};
template <>
struct KindOf<uint8_t> : Scalar<Shape::U8> {};
template <>
struct KindOf<uint64_t> : Scalar<Shape::U64> {};
template <>
struct KindOf<int64_t> : Scalar<Shape::I64> {};
template <>
struct KindOf<double> : Scalar<Shape::F64> {};
template <>
struct KindOf<Ignored> : Scalar<Shape::Ignored> {};
template <>
struct KindOf<nlohmann::ordered_json> : Scalar<Shape::Any> {};

template <class T>
struct KindOf<std::vector<T>> {
    static constexpr Kind value{Shape::List, kind_of<T>, &append_to<T>, nullptr};
};

template <Record R>
struct KindOf<R> {
    static constexpr Kind value{Shape::Record, nullptr, nullptr, &table_of<R>};
};

template <class P>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
    using record = R;
    using type = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};

template <auto P>
void* plain_slot(void* record) {
    using R = typename MemberPointer<decltype(P)>::record;
    return &(static_cast<R*>(record)->*P);
}

template <auto P>
void* optional_slot(void* record) {
    using R = typename MemberPointer<decltype(P)>::record;
    return &(static_cast<R*>(record)->*P).emplace();
}

// Decodes `json` into the object at `target`, which has the kind `kind` and holds its initial value.
Result<void> run(std::string_view json, const Kind* kind, void* target);

}  // namespace detail

template <auto P>
constexpr Member member(std::string_view key, Presence presence) {
    using M = typename detail::MemberPointer<decltype(P)>::type;
    if constexpr (detail::IsOptional<M>::value) {
        return Member{key, presence, detail::kind_of<typename detail::IsOptional<M>::inner>,
                      &detail::optional_slot<P>};
    } else {
        return Member{key, presence, detail::kind_of<M>, &detail::plain_slot<P>};
    }
}

template <auto P>
constexpr Member required(std::string_view key) {
    static_assert(!detail::IsOptional<typename detail::MemberPointer<decltype(P)>::type>::value,
                  "a required member is not a std::optional");
    return member<P>(key, Presence::Required);
}

template <auto P>
constexpr Member optional(std::string_view key) {
    static_assert(detail::IsOptional<typename detail::MemberPointer<decltype(P)>::type>::value,
                  "an optional member is a std::optional");
    return member<P>(key, Presence::Optional);
}

template <auto P>
constexpr Member defaulted(std::string_view key) {
    static_assert(!detail::IsOptional<typename detail::MemberPointer<decltype(P)>::type>::value,
                  "a defaulted member is not a std::optional");
    return member<P>(key, Presence::Defaulted);
}

// One JSON value of any shape, read with the same bounds as a reply (nesting depth, numbers that fit a
// double). A failure says what and where: "{what} at line {} column {}".
Result<nlohmann::ordered_json> read_json(std::string_view json);

// Decodes one JSON value (white space around it allowed, nothing else) into a T: a record, or a list.
template <class T>
Result<T> parse(std::string_view json) {
    T value{};
    auto done = detail::run(json, detail::kind_of<T>, &value);
    if (!done) return done.failure();
    return value;
}

}  // namespace tarvelo::decode

#define TARVELO_DECODE_req(m) ::tarvelo::decode::required<&TarveloRecord::m>(#m)
#define TARVELO_DECODE_opt(m) ::tarvelo::decode::optional<&TarveloRecord::m>(#m)
#define TARVELO_DECODE_dflt(m) ::tarvelo::decode::defaulted<&TarveloRecord::m>(#m)
#define TARVELO_DECODE_req_as(m, key) ::tarvelo::decode::required<&TarveloRecord::m>(key)
#define TARVELO_DECODE_opt_as(m, key) ::tarvelo::decode::optional<&TarveloRecord::m>(key)
#define TARVELO_DECODE_dflt_as(m, key) ::tarvelo::decode::defaulted<&TarveloRecord::m>(key)

// TARVELO_DECODE_EACH(a, b, c) gives TARVELO_DECODE_a, TARVELO_DECODE_b, TARVELO_DECODE_c, for up to 32
// members; a flat chain keeps preprocessing cheap.
#define TARVELO_DECODE_ONE(member) TARVELO_DECODE_##member,
#define TARVELO_DECODE_E1(a) TARVELO_DECODE_ONE(a)
#define TARVELO_DECODE_E2(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E1(__VA_ARGS__)
#define TARVELO_DECODE_E3(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E2(__VA_ARGS__)
#define TARVELO_DECODE_E4(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E3(__VA_ARGS__)
#define TARVELO_DECODE_E5(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E4(__VA_ARGS__)
#define TARVELO_DECODE_E6(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E5(__VA_ARGS__)
#define TARVELO_DECODE_E7(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E6(__VA_ARGS__)
#define TARVELO_DECODE_E8(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E7(__VA_ARGS__)
#define TARVELO_DECODE_E9(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E8(__VA_ARGS__)
#define TARVELO_DECODE_E10(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E9(__VA_ARGS__)
#define TARVELO_DECODE_E11(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E10(__VA_ARGS__)
#define TARVELO_DECODE_E12(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E11(__VA_ARGS__)
#define TARVELO_DECODE_E13(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E12(__VA_ARGS__)
#define TARVELO_DECODE_E14(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E13(__VA_ARGS__)
#define TARVELO_DECODE_E15(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E14(__VA_ARGS__)
#define TARVELO_DECODE_E16(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E15(__VA_ARGS__)
#define TARVELO_DECODE_E17(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E16(__VA_ARGS__)
#define TARVELO_DECODE_E18(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E17(__VA_ARGS__)
#define TARVELO_DECODE_E19(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E18(__VA_ARGS__)
#define TARVELO_DECODE_E20(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E19(__VA_ARGS__)
#define TARVELO_DECODE_E21(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E20(__VA_ARGS__)
#define TARVELO_DECODE_E22(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E21(__VA_ARGS__)
#define TARVELO_DECODE_E23(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E22(__VA_ARGS__)
#define TARVELO_DECODE_E24(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E23(__VA_ARGS__)
#define TARVELO_DECODE_E25(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E24(__VA_ARGS__)
#define TARVELO_DECODE_E26(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E25(__VA_ARGS__)
#define TARVELO_DECODE_E27(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E26(__VA_ARGS__)
#define TARVELO_DECODE_E28(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E27(__VA_ARGS__)
#define TARVELO_DECODE_E29(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E28(__VA_ARGS__)
#define TARVELO_DECODE_E30(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E29(__VA_ARGS__)
#define TARVELO_DECODE_E31(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E30(__VA_ARGS__)
#define TARVELO_DECODE_E32(a, ...) TARVELO_DECODE_ONE(a) TARVELO_DECODE_E31(__VA_ARGS__)
#define TARVELO_DECODE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, \
                            _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, N, ...)    \
    N
#define TARVELO_DECODE_EACH(...)                                                                            \
    TARVELO_DECODE_PICK(                                                                                    \
        __VA_ARGS__, TARVELO_DECODE_E32, TARVELO_DECODE_E31, TARVELO_DECODE_E30, TARVELO_DECODE_E29,        \
        TARVELO_DECODE_E28, TARVELO_DECODE_E27, TARVELO_DECODE_E26, TARVELO_DECODE_E25, TARVELO_DECODE_E24, \
        TARVELO_DECODE_E23, TARVELO_DECODE_E22, TARVELO_DECODE_E21, TARVELO_DECODE_E20, TARVELO_DECODE_E19, \
        TARVELO_DECODE_E18, TARVELO_DECODE_E17, TARVELO_DECODE_E16, TARVELO_DECODE_E15, TARVELO_DECODE_E14, \
        TARVELO_DECODE_E13, TARVELO_DECODE_E12, TARVELO_DECODE_E11, TARVELO_DECODE_E10, TARVELO_DECODE_E9,  \
        TARVELO_DECODE_E8, TARVELO_DECODE_E7, TARVELO_DECODE_E6, TARVELO_DECODE_E5, TARVELO_DECODE_E4,      \
        TARVELO_DECODE_E3, TARVELO_DECODE_E2, TARVELO_DECODE_E1)                                            \
    (__VA_ARGS__)

// Declares the member table of record `Type`; use it right after the struct, in the struct's namespace.
#define TARVELO_RECORD(Type, ...)                                                                       \
    inline const ::tarvelo::decode::Table& tarvelo_decode_table(const Type*) {                          \
        using TarveloRecord = Type;                                                                     \
        static constexpr ::tarvelo::decode::Member members[] = {TARVELO_DECODE_EACH(__VA_ARGS__)};      \
        static_assert(sizeof(members) / sizeof(members[0]) <= 64, "a record has at most 64 members");   \
        static constexpr ::tarvelo::decode::Table table{members, sizeof(members) / sizeof(members[0])}; \
        return table;                                                                                   \
    }

// The same for a record template of one type parameter, such as a page wrapper around a list:
//     template <class T> struct Page { std::vector<T> values; };
//     TARVELO_RECORD_T(Page, req(values))
#define TARVELO_RECORD_T(Template, ...)                                                                 \
    template <class TarveloParam>                                                                       \
    const ::tarvelo::decode::Table& tarvelo_decode_table(const Template<TarveloParam>*) {               \
        using TarveloRecord = Template<TarveloParam>;                                                   \
        static constexpr ::tarvelo::decode::Member members[] = {TARVELO_DECODE_EACH(__VA_ARGS__)};      \
        static_assert(sizeof(members) / sizeof(members[0]) <= 64, "a record has at most 64 members");   \
        static constexpr ::tarvelo::decode::Table table{members, sizeof(members) / sizeof(members[0])}; \
        return table;                                                                                   \
    }

namespace tarvelo::providers {

// The member of a GraphQL reply object that a key names; any other key is skipped.
enum class GqlField : uint8_t { Data, Errors, Skip };
GqlField gql_reply_field(std::string_view key);

// One entry of a GraphQL reply's `errors`.
struct GqlError {
    std::string message;
    bool operator==(const GqlError&) const = default;
};
TARVELO_RECORD(GqlError, req(message))

// The envelope of every GraphQL reply: the query's own data record and the errors, both optional.
template <class Data, class Failure = GqlError>
struct GqlReply {
    std::optional<Data> data;
    std::optional<std::vector<Failure>> errors;
};

template <class Data, class Failure>
const decode::Table& tarvelo_decode_table(const GqlReply<Data, Failure>*) {
    using R = GqlReply<Data, Failure>;
    static constexpr decode::Member members[] = {decode::optional<&R::data>("data"),
                                                 decode::optional<&R::errors>("errors")};
    static constexpr decode::Table table{members, 2};
    return table;
}

}  // namespace tarvelo::providers

/*
 * Tests the record decoder: TARVELO_RECORD marks each member required (req), optional (opt),
 * defaulted (dflt) or defaulted under another key (dflt_as), and parse<T> turns JSON text into a
 * T, reporting through ok() and error(). The sample records each exercise one rule, and most tests
 * feed parse JSON that one rule should accept or reject. The same depth bound and repeated-key
 * rule hold for read_json, for members holding any JSON, and for the GraphQL reply envelope.
 */
#include "providers/decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/value.hpp"

namespace sample {

// A required text: null, a missing key, a number or a key differing only in case all fail.
struct Text {
    std::string v;
};
TARVELO_RECORD(Text, req(v))

struct MaybeText {
    std::optional<std::string> v;
};
// An optional member takes an absent key or null as none, but any non-text value still fails.
TARVELO_RECORD(MaybeText, opt(v))

struct Flag {
    bool v = false;
};
// A defaulted member keeps its initializer when the key is absent, so Flag reads false and FlagOn
// true, while null or a wrong type still fails.
TARVELO_RECORD(Flag, dflt(v))

struct FlagOn {
    bool v = true;
};
TARVELO_RECORD(FlagOn, dflt(v))

struct Count {
    uint64_t v = 0;
};
// Only a plain integer literal fits an unsigned member: 7.0, 7e0, -7 and "7" all fail, and
// 18446744073709551615 is the largest accepted.
TARVELO_RECORD(Count, req(v))

struct Small {
    uint8_t v = 0;
};
// Narrow members are range-checked against their own type, so 255 passes and 256 or -1 fail.
TARVELO_RECORD(Small, req(v))

struct Signed {
    int64_t v = 0;
};
TARVELO_RECORD(Signed, req(v))

struct Real {
    double v = 0;
};
TARVELO_RECORD(Real, req(v))

struct Names {
    std::vector<std::string> v;
};
TARVELO_RECORD(Names, req(v))

struct Pair {
    std::string a;
    std::string b;
};
// In array form elements fill the members in declaration order, and the count must match exactly.
TARVELO_RECORD(Pair, req(a), req(b))

struct PairTail {
    std::string a;
    std::vector<uint64_t> b;
};
// A trailing defaulted member may be left out of the array form, so ["a"] decodes with b empty.
TARVELO_RECORD(PairTail, req(a), dflt(b))

struct Commit {
    std::optional<std::string> message;
};
TARVELO_RECORD(Commit, opt(message))

struct Run {
    std::optional<std::string> name;
    uint64_t run_number = 0;
    std::optional<Commit> head_commit;
    bool is_private = false;
};
// is_private is read from the key "private"; an "is_private" key is then just an unknown key and
// is skipped whatever its type.
TARVELO_RECORD(Run, opt(name), req(run_number), opt(head_commit), dflt_as(is_private, "private"))

struct Rows {
    std::vector<std::vector<tarvelo::Value>> results;
};
// Members of Value type keep arbitrary JSON rather than checking a shape.
TARVELO_RECORD(Rows, req(results))

struct Data {
    std::string id;
};
TARVELO_RECORD(Data, req(id))

template <class T>
struct Page {
    std::vector<T> values;
};
// The template form declares the same rules once for every Page<T>.
TARVELO_RECORD_T(Page, req(values))

}  // namespace sample

namespace {

using tarvelo::decode::parse;

// Reducing each parse to a bool lets one function pointer type hold the decoder for any sample
// record.
template <class T>
bool decodes(std::string_view json) {
    return parse<T>(json).ok();
}

struct Case {
    bool (*decoder)(std::string_view);
    const char* type;
    std::string json;
    bool ok;
};

// #T records the type name so a failing case prints which record it ran against.
#define CASE(T, json, ok)                 \
    Case {                                \
        &decodes<sample::T>, #T, json, ok \
    }

TEST(Decode, RulesTable) {
    // The outer object plus 127 arrays makes 128 levels, which passes, while 128 arrays make 129
    // and fail, so values under unknown keys still count against the depth bound.
    const std::string deep_skipped =
        "{\"v\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string too_deep = "{\"v\":\"a\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
    // Each case pairs a record with JSON and whether parse should succeed; repeated known keys,
    // trailing text, a lone surrogate escape and invalid UTF-8 all fail, while repeated unknown
    // keys and surrounding whitespace pass.
    const Case cases[] = {
        // texts, unknown and repeated keys, the whole value
        CASE(Text, R"({"v":"a"})", true),
        CASE(Text, R"({"v":null})", false),
        CASE(Text, R"({})", false),
        CASE(Text, R"({"v":1})", false),
        CASE(Text, R"({"V":"a"})", false),
        CASE(Text, R"({"v":"a","v":"b"})", false),
        CASE(Text, R"({"x":1,"v":"a","x":[{"y":[null,{}]}],"z":{"v":1}})", true),
        CASE(Text, "\n {\"v\":\"a\"} \r\n\t", true),
        CASE(Text, R"({"v":"a"} x)", false),
        CASE(Text, R"({"v":"a"}{"v":"a"})", false),
        CASE(Text, "", false),
        CASE(Text, R"({"v":"a")", false),
        CASE(Text, R"({"v":"\ud800"})", false),
        CASE(Text, "{\"v\":\"\xff\"}", false),
        CASE(Text, R"("a")", false),
        CASE(Text, deep_skipped, true),
        CASE(Text, too_deep, false),
        // array form
        CASE(Text, R"(["a"])", true),
        CASE(Text, R"([])", false),
        CASE(Text, R"(["a","b"])", false),
        CASE(Pair, R"(["a","b"])", true),
        CASE(Pair, R"(["a"])", false),
        CASE(Pair, R"(["a","b","c"])", false),
        CASE(PairTail, R"(["a"])", true),
        CASE(PairTail, R"(["a",[1,2]])", true),
        CASE(MaybeText, R"([null])", true),
        CASE(MaybeText, R"([])", false),
        CASE(Run, R"([null,2,null])", true),
        CASE(Run, R"([null,2])", false),  // only a defaulted member may be left out at the end
        // optional and defaulted
        CASE(MaybeText, R"({})", true),
        CASE(MaybeText, R"({"v":null})", true),
        CASE(MaybeText, R"({"v":false})", false),
        CASE(Flag, R"({})", true),
        CASE(Flag, R"({"v":null})", false),
        CASE(Flag, R"({"v":1})", false),
        CASE(Flag, R"({"v":"true"})", false),
        // unsigned, signed and floating numbers
        CASE(Count, R"({"v":7})", true),
        CASE(Count, R"({"v":7.0})", false),
        CASE(Count, R"({"v":7e0})", false),
        CASE(Count, R"({"v":-7})", false),
        CASE(Count, R"({"v":"7"})", false),
        CASE(Count, R"({"v":true})", false),
        CASE(Count, R"({"v":18446744073709551615})", true),
        CASE(Count, R"({"v":18446744073709551616})", false),
        CASE(Small, R"({"v":255})", true),
        CASE(Small, R"({"v":256})", false),
        CASE(Small, R"({"v":-1})", false),
        CASE(Signed, R"({"v":-9223372036854775808})", true),
        CASE(Signed, R"({"v":9223372036854775807})", true),
        CASE(Signed, R"({"v":9223372036854775808})", false),
        CASE(Signed, R"({"v":1.5})", false),
        CASE(Real, R"({"v":1})", true),
        CASE(Real, R"({"v":-1})", true),
        CASE(Real, R"({"v":2.5e300})", true),
        CASE(Real, R"({"v":1e400})", false),
        CASE(Real, R"({"v":"1"})", false),
        // lists
        CASE(Names, R"({"v":[]})", true),
        CASE(Names, R"({"v":null})", false),
        CASE(Names, R"({"v":{}})", false),
        CASE(Names, R"({"v":["a",1]})", false),
        CASE(Names, R"({"v":["a",null]})", false),
        // nested records
        CASE(Run, R"({"run_number":1,"head_commit":{"message":"m","message":"n"}})", false),
        CASE(Run, R"({"run_number":1,"head_commit":{"msg":1,"msg":2}})", true),
        CASE(Run, R"({"run_number":1,"head_commit":[]})", false),
        CASE(Run, R"({"run_number":1,"head_commit":"m"})", false),
        CASE(Run, R"({"run_number":1,"private":true})", true),
        CASE(Run, R"({"run_number":1,"is_private":"no"})", true),
        CASE(Run, R"({"run_number":1,"private":"no"})", false),
    };
    // The streamed type name and JSON identify whichever case disagrees.
    for (const auto& c : cases) EXPECT_EQ(c.decoder(c.json), c.ok) << c.type << " " << c.json;
}

TEST(Decode, ValuesArriveInTheirMembers) {
    auto run = parse<sample::Run>(
        R"({"name":"CI \u00e9","extra":{"run_number":5},"run_number":18446744073709551615,)"
        R"("head_commit":{"message":null},"private":true})");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->name, "CI \u00e9");
    EXPECT_EQ(run->run_number, 18446744073709551615u);
    ASSERT_TRUE(run->head_commit.has_value());
    EXPECT_EQ(run->head_commit->message, std::nullopt);
    EXPECT_TRUE(run->is_private);

    auto empty = parse<sample::MaybeText>(R"({"v":""})");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->v, "");  // an empty text is a value, not none

    // A defaulted member given an explicit value takes it over its initializer, so FlagOn reads
    // false here.
    EXPECT_FALSE(parse<sample::Flag>("{}")->v);
    EXPECT_TRUE(parse<sample::FlagOn>("{}")->v);
    EXPECT_FALSE(parse<sample::FlagOn>(R"({"v":false})")->v);
    // -0 is accepted for an unsigned member and reads as 0.
    EXPECT_EQ(parse<sample::Count>(R"({"v":-0})")->v, 0u);
    EXPECT_EQ(parse<sample::Signed>(R"({"v":-42})")->v, -42);
    EXPECT_EQ(parse<sample::Real>(R"({"v":3})")->v, 3.0);

    auto pair = parse<sample::Pair>(R"(["first","second"])");
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->a, "first");
    EXPECT_EQ(pair->b, "second");
}

// A list reply decodes element by element, and each element may use object or array form.
TEST(Decode, ListsAsAWholeReply) {
    auto runs =
        parse<std::vector<sample::Run>>(R"([{"run_number":1},[null,2,null],{"run_number":3,"x":[]}])");
    ASSERT_TRUE(runs.ok()) << runs.error();
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[1].run_number, 2u);
    EXPECT_EQ((*runs)[2].run_number, 3u);

    // The top-level shape must match: an object is not a one-element list, and a list is not a
    // record.
    EXPECT_FALSE(parse<std::vector<sample::Run>>(R"({"run_number":1})").ok());
    EXPECT_FALSE(parse<sample::Run>(R"([{"run_number":1}])").ok());

    // One bad element at the end fails the whole reply.
    std::string hundred = "[";
    // 99 good elements, so only the hundredth decides whether the whole list decodes.
    for (int i = 0; i < 99; ++i) hundred += "{\"run_number\":" + std::to_string(i) + "},";
    EXPECT_TRUE(parse<std::vector<sample::Run>>(hundred + "{\"run_number\":99}]").ok());
    EXPECT_FALSE(parse<std::vector<sample::Run>>(hundred + "{\"run_number\":-99}]").ok());
}

TEST(Decode, RecordTemplates) {
    // The unknown "next" key is skipped and the second element uses array form.
    auto page = parse<sample::Page<sample::Data>>(R"({"next":null,"values":[{"id":"a"},["b"]]})");
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->values.size(), 2u);
    EXPECT_EQ(page->values[1].id, "b");
    // A missing id inside an element fails the page, as does a page with no values key.
    EXPECT_FALSE(parse<sample::Page<sample::Data>>(R"({"values":[{}]})").ok());
    EXPECT_FALSE(parse<sample::Page<sample::Data>>(R"({"next":1})").ok());
}

TEST(Decode, AnyJsonIsKeptOrCounted) {
    // Kept values stay as read: 7 remains an unsigned number, and the repeated key k ends with its
    // last value 3.
    auto rows = parse<sample::Rows>(R"({"results":[[7,"a",null,{"k":[1,{"k":2}],"k":3}],[]]})");
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->results.size(), 2u);
    const auto& first = rows->results[0];
    ASSERT_EQ(first.size(), 4u);
    EXPECT_TRUE(first[0].is_number_unsigned());
    EXPECT_EQ(first[0].get<uint64_t>(), 7u);
    EXPECT_EQ(first[1], "a");
    EXPECT_TRUE(first[2].is_null());
    EXPECT_EQ(first[3]["k"], 3);
    EXPECT_TRUE(rows->results[1].empty());

    // Ignored accepts any element, even one with a repeated key, but the reply itself must still
    // be an array.
    auto issues = parse<std::vector<tarvelo::decode::Ignored>>(R"([{"id":1,"id":1}, [], null, "x", 2.5])");
    ASSERT_TRUE(issues.ok());
    EXPECT_EQ(issues->size(), 5u);
    EXPECT_FALSE(parse<std::vector<tarvelo::decode::Ignored>>(R"({})").ok());
}

// A key that repeats inside kept JSON stays where it first came, with the value it came with last; an
// object or array replaced so keeps nothing of the first. Large objects take the same rule.
TEST(Decode, RepeatedKeysInAnyJsonKeepTheFirstPlaceAndTheLastValue) {
    // many has k0 to k99 and then repeats k50 twice, last as [7]; many_kept expects k50 still
    // fiftieth with only [7].
    std::string many = "{";
    std::string many_kept = "{";
    for (int i = 0; i < 100; ++i) {
        many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        many_kept += "\"k" + std::to_string(i) + "\":" + (i == 50 ? std::string("[7]") : std::to_string(i)) +
                     (i == 99 ? "}" : ",");
    }
    many += "\"k50\":{\"a\":1},\"k50\":[7]}";
    const struct {
        std::string json;
        std::string kept;
    } cases[] = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":{"x":1,"y":2},"b":null,"a":{"y":3}})", R"({"a":{"y":3},"b":null})"},
        {R"({"a":[1,2],"a":"t","b":{"c":1,"c":null},"a":null})", R"({"a":null,"b":{"c":null}})"},
        {many, many_kept},
    };
    for (const auto& c : cases) {
        // The same rule is checked both for read_json and for JSON kept inside a Rows member.
        const auto read = tarvelo::decode::read_json(c.json);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->dump(), c.kept) << c.json;
        const auto rows = parse<sample::Rows>("{\"results\":[[" + c.json + "]]}");
        ASSERT_TRUE(rows.ok()) << rows.error();
        EXPECT_EQ(rows->results.at(0).at(0).dump(), c.kept) << c.json;
    }
}

// Both halves of the GraphQL envelope are optional, each error must carry a message, data is
// decoded strictly as the record, and repeating data fails.
TEST(Decode, GraphqlEnvelope) {
    using Reply = tarvelo::providers::GqlReply<sample::Data>;
    auto empty = parse<Reply>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->data.has_value());
    EXPECT_FALSE(empty->errors.has_value());

    auto full = parse<Reply>(
        R"({"data":{"id":"x"},"errors":[{"message":"boom","path":["a"]}],"extensions":{"data":1}})");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->data->id, "x");
    ASSERT_EQ(full->errors->size(), 1u);
    EXPECT_EQ((*full->errors)[0].message, "boom");

    EXPECT_TRUE(parse<Reply>(R"({"data":null,"errors":null})").ok());
    EXPECT_FALSE(parse<Reply>(R"({"errors":[{"path":[]}]})").ok());
    EXPECT_FALSE(parse<Reply>(R"({"data":{}})").ok());
    EXPECT_FALSE(parse<Reply>(R"({"data":{"id":"x"},"data":{"id":"y"}})").ok());

    using tarvelo::providers::gql_reply_field;
    using tarvelo::providers::GqlField;
    // Field names match case-sensitively; every other key, such as extensions, is skipped.
    EXPECT_EQ(gql_reply_field("data"), GqlField::Data);
    EXPECT_EQ(gql_reply_field("errors"), GqlField::Errors);
    EXPECT_EQ(gql_reply_field("Data"), GqlField::Skip);
    EXPECT_EQ(gql_reply_field("extensions"), GqlField::Skip);
}

// A million levels must fail through the depth bound, whether as the whole reply, under a skipped
// key, in a list of Ignored, in kept JSON or as nested objects.
TEST(Decode, MillionDeepReplyFailsWithoutCrashing) {
    const size_t n = 1'000'000;
    std::string arrays(n, '[');
    arrays.append(n, ']');
    EXPECT_FALSE(parse<sample::Text>(arrays).ok());
    EXPECT_FALSE(parse<sample::Text>("{\"x\":" + arrays + ",\"v\":\"a\"}").ok());
    EXPECT_FALSE(parse<std::vector<tarvelo::decode::Ignored>>(arrays).ok());
    EXPECT_FALSE(parse<sample::Rows>("{\"results\":" + arrays + "}").ok());

    std::string objects;
    for (size_t i = 0; i < n; ++i) objects += "{\"v\":";
    objects += "\"a\"";
    objects.append(n, '}');
    EXPECT_FALSE(parse<sample::Text>(objects).ok());
}

// Any JSON with the reply bounds, and failures that say where the text stopped being readable.
TEST(Decode, ReadJsonKeepsTheBoundsAndLocatesFailures) {
    // Exactly MAX_DEPTH levels is the deepest read_json accepts; one more bracket fails at column
    // 129.
    const auto deepest =
        std::string(tarvelo::decode::MAX_DEPTH, '[') + std::string(tarvelo::decode::MAX_DEPTH, ']');
    const auto kept = tarvelo::decode::read_json(" {\"a\": [1, -2, 2.5, null, {\"b\": \"c\"}]}\n");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->dump(), R"({"a":[1,-2,2.5,null,{"b":"c"}]})");
    EXPECT_TRUE(tarvelo::decode::read_json(deepest).ok());

    // Each failure names the problem and the line and column where reading stopped, counting lines
    // from 1 across the embedded newlines.
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {"[" + deepest + "]", "nested too deeply at line 1 column 129"},
        {"{\n  \"v\": 1e400\n}", "number overflow parsing '1e400' at line 2 column 12"},
        {"{\"v\": ",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
         "at line 1 column 7"},
        {"1 2",
         "syntax error while parsing value - unexpected number literal; expected end of input at line 1 "
         "column 3"},
    };
    for (const auto& c : cases) {
        const auto r = tarvelo::decode::read_json(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

}  // namespace

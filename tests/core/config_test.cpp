// The written form of services.toml, the reading rules and loading.
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/config_support.hpp"

namespace tarvelo::config {
namespace {

using testing::ConfigHome;
using testing::fixture;

// 75 bytes, which is the length checked at the start of the default written form.
const std::string kHeader = "# Managed by tarvelo. Tokens live in the OS keychain, never in this file.\n\n";

// Non-default scalar values, plus a project name with a quote, a backslash and a tab to exercise
// string escaping.
Config projects_only() {
    Config c;
    c.interval_secs = 300;
    c.notifications = false;
    c.appearance = Appearance::Dark;
    c.projects = {{"project-0000002a", "Web shop"}, {"p2", "Say \"hi\" \\ tab\there"}};
    return c;
}

// Reading strips one leading underscore from a parameter name, as the unknown_keys case shows. So
// a parameter named "id" must be written so it does not clash with the account's own id.
Config item_without_account() {
    Config c;
    c.appearance = Appearance::Light;
    Account a{"github-1a2b3c4d", "octo", "github", Extras::object()};
    a.extras["owner"] = "octo";
    a.extras["id"] = "remote-7";  // named like the record's own key
    c.accounts.push_back(a);
    Service site{"Site", "p1", "http", std::nullopt, Extras::object()};
    site.extras["url"] = "https://example.com/health";
    site.extras["expect"] = 200;
    Service ci{"CI", "p1", "github", "github-1a2b3c4d", Extras::object()};
    ci.extras["repo"] = "octo/app";
    c.services = {site, ci};
    return c;
}

// An item with an empty, but present, account id. Its parameters cover nested tables, arrays of
// tables, mixed arrays, floats, an underscore-prefixed name, a key that needs quotes, and a
// datetime held as a one-key object.
Config nested() {
    Config c;
    c.projects = {{"p1", "Main"}};
    Service s{"Errors", "p1", "sentry", std::string(), Extras::object()};
    auto& x = s.extras;
    x["project"] = "backend";
    x["thresholds"] = Value::parse(R"({"warn": 2.0, "fail": 10, "window": {"minutes": 5}})");
    x["_project"] = "kept apart";
    x["ratio"] = 0.25;
    x["empty"] = Value::object();
    x["huge"] = 1e20;
    x["outer"] = Value::parse(R"({"inner": {"x": 1}})");
    x["delta"] = -3;
    x["steps"] = Value::parse(R"([{"name": "one", "opts": {"fast": true}}, {"name": "two"}])");
    x["weights"] = Value::parse(R"([1, 2.5, "x", {"a": 1, "b c": []}, {}])");
    x["when"] = Value::parse(R"({"$__toml_private_datetime": "1979-05-27T07:32:00Z"})");
    x["odd key"] = true;
    c.services.push_back(s);
    return c;
}

struct Golden {
    const char* file;
    std::function<Config()> make;
};

class WrittenForm : public ::testing::TestWithParam<Golden> {};

// The written text must match the golden file byte for byte. Reading the golden file and writing
// it again must give the same bytes.
TEST_P(WrittenForm, MatchesTheGoldenFileAndReadsBack) {
    const Config c = GetParam().make();
    const auto text = serialize(c);
    ASSERT_TRUE(text.ok()) << text.error();
    const std::string golden = fixture(GetParam().file);
    EXPECT_EQ(*text, golden);
    const auto back = parse(golden, "golden");
    ASSERT_TRUE(back.ok()) << back.error();
    // Sub-section parameters come after the plain ones once written, so compare the re-written text.
    EXPECT_EQ(serialize(*back).value(), golden);
}

// Each test is named after its fixture file, without the extension.
INSTANTIATE_TEST_SUITE_P(Config, WrittenForm,
                         ::testing::Values(Golden{"default.toml", default_config},
                                           Golden{"projects_only.toml", projects_only},
                                           Golden{"item_without_account.toml", item_without_account},
                                           Golden{"nested.toml", nested}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

TEST(WrittenForm, DefaultIsTheHeaderAndSixLines) {
    const std::string text = serialize(default_config()).value();
    // The first 75 bytes are the header; the rest is exactly six lines.
    EXPECT_EQ(text.substr(0, 75), kHeader);
    EXPECT_EQ(text.size(),
              75u + std::strlen("interval_secs = 60\nnotifications = true\nappearance = \"system\"\n"
                                "account = []\nproject = []\nservice = []\n"));
}

TEST(WrittenForm, ValuesAndKeys) {
    struct Case {
        Value value;
        std::string line;
    };
    const Case cases[] = {
        {2.0, "v = 2.0"},
        {-0.5, "v = -0.5"},
        {1e-7, "v = 0.0000001"},
        // Beyond 127 characters the reader doesn't always take plain decimals back, so these get an exponent.
        {1e125,  // 125 digits and ".0": the longest that stays plain
         "v = 99999999999999992486776161899288204254467086983483846143922597222529419997579302660316349376"
         "281765375153005841365553228283904.0"},
        {1e126, "v = 1.0e+126"},
        {-5e-324, "v = -5.0e-324"},
        {Value::array({1.7976931348623157e308}), "v = [1.7976931348623157e+308]"},
        {uint64_t{9223372036854775807u}, "v = 9223372036854775807"},
        {int64_t{-9223372036854775807 - 1}, "v = -9223372036854775808"},
        {"plain é ✓", "v = \"plain é ✓\""},
        {"bell\x07 del\x7f", "v = \"bell\\u0007 del\\u007F\""},
        {Value::array(), "v = []"},
        {Value::parse("[[1, {}], [{\"k\": null}]]").at(0), "v = [1, {}]"},
        {Value::parse("[{\"a\": 1}, 2]"), "v = [{ a = 1 }, 2]"},
    };
    // Each value goes under a fresh item as parameter v. Its line must appear whole between
    // newlines, and reading it back must give an equal Value, keeping int versus float.
    for (const auto& c : cases) {
        Config cfg;
        cfg.projects = {{"p", "P"}};
        cfg.services.push_back({"n", "p", "k", std::nullopt, Extras::object()});
        cfg.services[0].extras["v"] = c.value;
        const std::string text = serialize(cfg).value();
        EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line << "\n" << text;
        const auto back = parse(text, "x");
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->services[0].extras["v"], c.value) << c.line;
    }

    // An empty key and a dotted key get quotes. A key made only of letters, digits, '-' and '_'
    // stays bare.
    Config keys;
    keys.accounts.push_back({"a", "A", "k", Value::parse(R"({"": 1, "dotted.key": 2, "Bare-key_9": 3})")});
    const std::string text = serialize(keys).value();
    EXPECT_NE(text.find("\n\"\" = 1\n\"dotted.key\" = 2\nBare-key_9 = 3\n"), std::string::npos) << text;
}

// Floats whose plain form is about as long as the reader's look-ahead, at every place a 32-byte read
// block can put them, followed by text whose dots the reader could mistake for the number's end.
TEST(WrittenForm, LongFloatsReadBackWhereverTheyStand) {
    std::vector<double> values;
    std::set<size_t> lengths;
    for (int exp = -130; exp <= 130; ++exp) {
        for (double mantissa : {1.0, 1.2345678901234567, 7.5}) {
            for (double sign : {1.0, -1.0}) {
                // Sweeps signs, three mantissas and powers of ten from -130 to 130, keeping values
                // whose plain form is 125 to 129 characters long.
                const double v = sign * mantissa * std::pow(10.0, exp);
                char buf[400];
                const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
                std::string_view plain(buf, static_cast<size_t>(r.ptr - buf));
                // A value with no decimal point gains ".0" when written, so two is added. For
                // example, 1e124 prints as 125 digits and counts as 127.
                const size_t length = plain.size() + (plain.find('.') == std::string_view::npos ? 2 : 0);
                if (length < 125 || length > 129) continue;
                values.push_back(v);
                lengths.insert(length);
            }
        }
    }
    // Makes sure the sweep covered every length in the band around the 127-character switch.
    ASSERT_EQ(lengths, (std::set<size_t>{125, 126, 127, 128, 129}));
    for (const double v : values) {
        // Pads of 0 to 63 characters move the number's start across two 32-byte blocks. The dots
        // in "after" come right behind it.
        for (size_t offset = 0; offset < 64; ++offset) {
            Config cfg;
            cfg.projects = {{"p", "P"}};
            Extras extras = Extras::object();
            extras["pad"] = std::string(offset, 'p');
            extras["v"] = v;
            extras["after"] = std::string(64, '.');
            cfg.services.push_back({"n", "p", "k", std::nullopt, extras});
            const std::string text = serialize(cfg).value();
            const auto back = parse(text, "x");
            ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
            ASSERT_EQ(back->services[0].extras["v"], v) << text;
        }
    }
}

TEST(WrittenForm, NullParameterMapIsNoParameters) {
    Config c = item_without_account();
    // A default-constructed Extras is a null value, not an empty object.
    c.services[0].extras = Extras();
    c.accounts[0].extras = Extras();
    const std::string text = serialize(c).value();
    // The account's kind line is followed directly by the blank line and the next [[service]]
    // section, with no parameter lines for a null map.
    EXPECT_NE(
        text.find("kind = \"github\"\n\n[[service]]\nname = \"Site\"\nproject = \"p1\"\nkind = \"http\"\n\n"),
        std::string::npos)
        << text;
}

TEST(WrittenForm, UnwritableValuesFailWithoutText) {
    Config big;
    // 2^63 is beyond the signed 64-bit range TOML integers allow.
    big.interval_secs = 9223372036854775808u;
    const auto r = serialize(big);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("out of range"), std::string::npos) << r.error();

    struct Case {
        Value value;
        const char* fragment;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {Value::parse("[1, null]"), "null"},
        {Value::parse(R"({"deep": {"deeper": null}})"), "null"},
        {uint64_t{9223372036854775808u}, "out of range"},
        {std::string("\xff"), "UTF-8"},
    };
    // Each unwritable parameter fails the whole serialize, and the error must name the reason.
    for (const auto& c : cases) {
        Config cfg;
        cfg.accounts.push_back({"a", "A", "k", Extras::object()});
        cfg.accounts[0].extras["v"] = c.value;
        const auto w = serialize(cfg);
        ASSERT_FALSE(w.ok()) << c.value.dump();
        EXPECT_NE(w.error().find(c.fragment), std::string::npos) << w.error();
    }
}

// load(save(c)) == c for the values that need care.
TEST(RoundTrip, ParametersSurviveSaveAndLoad) {
    // Parameters named like record fields (project, kind, __account, name_) must come back as
    // parameters, not as the fields. 3.0 must stay a float.
    Config c = nested();
    Service both{"Pages", "p1", "cloudflare", "cf", Extras::object()};
    both.extras["project"] = "site-a";
    both.extras["__account"] = "two underscores";
    both.extras["three"] = 3.0;
    c.services.push_back(both);
    Account acct{"cf", "Cloudflare", "cloudflare", Extras::object()};
    acct.extras["kind"] = "param named kind";
    acct.extras["name_"] = "not escaped";
    c.accounts.push_back(acct);

    const auto back = parse(serialize(c).value(), "x");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->services[1].project, "p1");
    EXPECT_EQ(back->services[1].extras["project"], "site-a");
    EXPECT_EQ(back->services[1].extras["__account"], "two underscores");
    EXPECT_TRUE(back->services[1].extras["three"].is_number_float());
    EXPECT_EQ(back->accounts[0].kind, "cloudflare");
    EXPECT_EQ(back->accounts[0].extras["kind"], "param named kind");
    // Sub-section parameters move behind the plain ones; compare maps without regard to order.
    for (const auto& [k, v] : c.services[0].extras.items()) EXPECT_EQ(back->services[0].extras[k], v) << k;
    // The item with no sub-sections keeps its exact order, so a whole-record comparison works.
    EXPECT_EQ(back->services[1], c.services[1]);
    EXPECT_EQ(back->accounts, c.accounts);
}

TEST(RoundTrip, DateTimesKeepTheirOwnText) {
    const std::string file = kHeader +
                             "[[account]]\nid = \"a\"\nname = \"A\"\nkind = \"k\"\n"
                             "odt = 1979-05-27 07:32:00.999-07:00\n"
                             "ld = 1979-05-27\nlt = 07:32:00\n\"ünï\" = [1979-05-27t00:00:00z]\n";
    // Datetimes are kept as one-key objects holding their original text, including the space
    // separator, the fraction, the offset and lower-case t and z.
    const auto first = parse(file, "x");
    ASSERT_TRUE(first.ok()) << first.error();
    const Extras& x = first->accounts[0].extras;
    const auto dt = [](const char* text) { return Value{{"$__toml_private_datetime", text}}; };
    EXPECT_EQ(x["odt"], dt("1979-05-27 07:32:00.999-07:00"));
    EXPECT_EQ(x["ld"], dt("1979-05-27"));
    EXPECT_EQ(x["lt"], dt("07:32:00"));
    EXPECT_EQ(x["ünï"], Value::array({dt("1979-05-27t00:00:00z")}));
    // Writing and reading again gives an equal config, so the writer puts datetimes back as they
    // were read.
    const auto second = parse(serialize(*first).value(), "x");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, *first);
}

// Parameters come back in the file's order, however many there are and however their names sort.
TEST(RoundTrip, ManyParametersKeepTheFileOrder) {
    constexpr int count = 20'000;
    std::string file = kHeader + "[[service]]\nname = \"Big\"\nkind = \"http\"\n";
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        // Neither ascending nor descending by name.
        const std::string key = "p" + std::to_string((i * 7919) % count);
        file += key + " = " + std::to_string(i) + "\n";
        expected.push_back(key);
        if (i == count / 2) {
            // "_project" becomes the parameter "project", "project" fills the item's own field and
            // so is not in extras, and "__kind" becomes "_kind".
            file += "_project = \"escaped\"\nproject = \"p1\"\n__kind = \"twice\"\n";
            expected.insert(expected.end(), {"project", "_kind"});
        }
    }
    // The sub-table becomes one parameter "nested" placed after all plain keys. 31 shares no
    // factor with 1000, so its keys are a shuffled 0 to 999.
    file += "[service.nested]\n";
    for (int i = 0; i < 1000; ++i)
        file += "n" + std::to_string((i * 31) % 1000) + " = " + std::to_string(i) + "\n";
    expected.push_back("nested");

    const auto r = parse(file, "x");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->services.size(), 1u);
    const Service& s = r->services[0];
    EXPECT_EQ(s.project, "p1");
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.extras.items()) keys.push_back(k);
    EXPECT_EQ(keys, expected);
    // A non-negative integer is read as unsigned, so it compares equal to 0u.
    EXPECT_EQ(s.extras["p0"], 0u);
    EXPECT_EQ(s.extras["project"], "escaped");
    EXPECT_EQ(s.extras["_kind"], "twice");
    const Value& nested = s.extras["nested"];
    ASSERT_EQ(nested.size(), 1000u);
    int i = 0;
    for (const auto& [k, v] : nested.items()) {
        EXPECT_EQ(k, "n" + std::to_string((i * 31) % 1000));
        EXPECT_EQ(v, static_cast<uint64_t>(i));
        ++i;
    }
}

// One reading rule per row: the text after the header, and either a check or a piece of the error.
struct ReadCase {
    const char* name;
    std::string toml;
    std::function<void(const Config&)> check;
    // Null means the case must parse and check must pass.
    const char* error = nullptr;  // expected in "{path}: {message}"
};

class ReadingRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadingRules, Apply) {
    const auto& c = GetParam();
    const auto r = parse(c.toml, "/some/where/services.toml");
    if (c.error) {
        ASSERT_FALSE(r.ok()) << c.name;
        // A parse error starts with the path given to parse and a colon, and also names the line.
        EXPECT_EQ(r.error().rfind("/some/where/services.toml: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    } else {
        ASSERT_TRUE(r.ok()) << r.error();
        c.check(*r);
    }
}

// Several cases expect text that yields exactly the default config.
const auto is_default = [](const Config& c) { EXPECT_EQ(c, default_config()); };

INSTANTIATE_TEST_SUITE_P(
    Config, ReadingRules,
    ::testing::Values(
        ReadCase{"empty", "", is_default}, ReadCase{"comments", "# one\n\n   # two\n", is_default},
        ReadCase{"bom", "\xEF\xBB\xBFinterval_secs = 7\n",
                 [](const Config& c) { EXPECT_EQ(c.interval_secs, 7u); }},
        ReadCase{"two_boms", "\xEF\xBB\xBF\xEF\xBB\xBFinterval_secs = 7\n", nullptr, "line 1, column 1"},
        ReadCase{"only_interval", "interval_secs = 5",
                 [](const Config& c) {
                     Config want;
                     want.interval_secs = 5;
                     EXPECT_EQ(c, want);
                 }},
        ReadCase{"appearance_table", "[appearance.dark]\n",
                 [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Dark); }},
        ReadCase{"appearance_inline_array", "appearance = { light = [] }",
                 [](const Config& c) { EXPECT_EQ(c.appearance, Appearance::Light); }},
        ReadCase{"appearance_capital", "appearance = \"Dark\"", nullptr, "unknown appearance `Dark`"},
        ReadCase{"appearance_empty_table", "appearance = {}", nullptr, "appearance"},
        ReadCase{"appearance_two_keys", "appearance = { dark = {}, light = {} }", nullptr, "appearance"},
        ReadCase{"appearance_non_empty", "appearance = { dark = { a = 1 } }", nullptr, "must be empty"},
        ReadCase{"appearance_number", "appearance = 2", nullptr, "found an integer"},
        ReadCase{"interval_negative", "interval_secs = -1", nullptr, "`interval_secs`"},
        ReadCase{"interval_text", "interval_secs = \"60\"", nullptr, "found a string"},
        ReadCase{"notifications_text", "notifications = \"yes\"", nullptr, "expected a boolean"},
        ReadCase{"syntax", "interval_secs = = 1", nullptr, "line 1, column 17"},
        ReadCase{"repeated_key", "notifications = true\nnotifications = false", nullptr, "line 2"},
        ReadCase{"account_table", "[account]\nid = \"a\"", nullptr, "expected an array of tables"},
        ReadCase{"account_element", "account = [1]", nullptr, "expected an array of tables"},
        ReadCase{"missing_all", "[[account]]\nowner = 1", nullptr, "missing key `id` in an account"},
        ReadCase{"missing_name_kind", "[[account]]\nid = \"a\"", nullptr, "missing key `name`"},
        ReadCase{"missing_kind",
                 "[[account]]\nkind = \"k\"\nname = \"n\"\nid = \"a\"\n[[account]]\nid = \"b\"\nname = \"n\"",
                 nullptr, "missing key `kind` in an account at line 5"},
        ReadCase{"project_missing", "[[project]]\nname = \"n\"", nullptr, "missing key `id` in a project"},
        ReadCase{"item_missing", "[[service]]\nkind = \"http\"\nname = \"n\"", nullptr,
                 "missing key `project` in an item"},
        ReadCase{"item_account_type", "[[service]]\nname = \"n\"\nproject = \"p\"\nkind = \"k\"\naccount = 5",
                 nullptr, "invalid type for `account`"},
        ReadCase{"name_type", "[[project]]\nid = \"p\"\nname = 3", nullptr, "invalid type for `name`"},
        ReadCase{"project_array",
                 "project = [[\"p1\", \"Web\", \"ignored\"], { id = \"p2\", name = \"Two\", colour = 1 }]",
                 [](const Config& c) {
                     // The array form takes id and name by position and ignores extra elements.
                     // The table form ignores its unknown "colour" key.
                     EXPECT_EQ(c.projects, (std::vector<Project>{{"p1", "Web"}, {"p2", "Two"}}));
                 }},
        ReadCase{"project_array_short", "project = [[\"p1\"]]", nullptr, "missing key `name` in a project"},
        ReadCase{"project_array_type", "project = [[\"p1\", 2]]", nullptr, "invalid type for `name`"},
        ReadCase{
            "unknown_keys",
            "colour = \"red\"\n[[account]]\nzeta = 1\nid = \"a\"\nalpha = { b = 2, a = 1 }\nname = \"n\"\n"
            "kind = \"k\"\nmid = 2\n_name = \"param\"\n__kind = \"param2\"",
            [](const Config& c) {
                ASSERT_EQ(c.accounts.size(), 1u);
                // The unknown top-level "colour" is dropped. Unknown account keys become extras in
                // file order, with one leading underscore stripped from "_name" and "__kind".
                EXPECT_EQ(c.accounts[0].extras.dump(),
                          R"({"zeta":1,"alpha":{"b":2,"a":1},"mid":2,"name":"param","_kind":"param2"})");
            }},
        ReadCase{"numbers",
                 "[[service]]\nname = \"n\"\nproject = \"p\"\nkind = \"k\"\n"
                 "big = 9223372036854775807\nneg = -5\nf = 3.0\nn = nan\ni = -inf\n",
                 [](const Config& c) {
                     const Extras& x = c.services[0].extras;
                     // The largest signed 64-bit value is stored as unsigned, -5 as signed and 3.0
                     // as a float, while nan and -inf become null.
                     EXPECT_TRUE(x["big"].is_number_unsigned());
                     EXPECT_TRUE(x["neg"].is_number_integer() && !x["neg"].is_number_unsigned());
                     EXPECT_TRUE(x["f"].is_number_float());
                     EXPECT_TRUE(x["n"].is_null());
                     EXPECT_TRUE(x["i"].is_null());
                     // With no account key the item's account is absent, not an empty string.
                     EXPECT_FALSE(c.services[0].account.has_value());
                 }},
        ReadCase{"inline_accounts", "account = [{ id = \"a\", name = \"A\", kind = \"github\" }]",
                 [](const Config& c) {
                     // Inline tables in an account array read like [[account]] sections, with
                     // empty extras.
                     EXPECT_EQ(c.accounts, (std::vector<Account>{{"a", "A", "github", Extras::object()}}));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigHome, MissingFileLoadsTheDefault) {
    // With no file at the configured path, load gives the default config rather than an error.
    const auto r = load();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, default_config());
}

TEST_F(ConfigHome, ReadErrorsCarryNoPath) {
    // Read errors give only the bare system or decoder text: first invalid UTF-8, then a folder in
    // place of the file.
    write_file("interval_secs = 5\n# \xC3\x28\n");
    auto r = load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    r = load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::strerror(EISDIR));
}

TEST_F(ConfigHome, ParseErrorsCarryTheFullPath) {
    write_file("interval_secs = 5\nappearance = \"Dark\"\n");
    const auto r = load();
    ASSERT_FALSE(r.ok());
    // Parse errors from load start with the full file path, and name the line.
    EXPECT_EQ(r.error().rfind(file.string() + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
}

TEST_F(ConfigHome, SavedFileLoadsBack) {
    const Config c = item_without_account();
    ASSERT_TRUE(save(c).ok());
    // The saved bytes are exactly the golden fixture, and loading them gives back an equal config.
    EXPECT_EQ(testing::read_bytes(file), fixture("item_without_account.toml"));
    const auto back = load();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace tarvelo::config

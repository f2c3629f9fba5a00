// The checks before a save, and item keys.
#include <functional>

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace tarvelo::config {
namespace {

// The passing baseline is two accounts of different kinds, one project, an http item with a URL
// and a github item tied to account g1. Each test changes its own copy, so one rule breaks at a
// time.
Config base() {
    Config c;
    c.accounts = {{"g1", "Octo", "github", Extras::object()}, {"l1", "Lab", "gitlab", Extras::object()}};
    c.projects = {{"p1", "Main"}};
    c.services = {{"Site", "p1", "http", std::nullopt, Value{{"url", "https://example.com"}}},
                  {"CI", "p1", "github", "g1", Extras::object()}};
    return c;
}

// validate changes the config in place: any interval below 15 becomes 15 and larger ones stay. For
// example, 0 and 14 both become 15 and 16 stays 16.
TEST(Validate, RaisesTheIntervalToFifteen) {
    for (auto [given, want] : {std::pair<uint64_t, uint64_t>{0, 15}, {14, 15}, {15, 15}, {16, 16}}) {
        Config c = base();
        c.interval_secs = given;
        ASSERT_TRUE(validate(c).ok());
        EXPECT_EQ(c.interval_secs, want) << given;
    }
}

TEST(Validate, AccountHosts) {
    const std::pair<Value, bool> cases[] = {
        {"https://", true},
        {"  https://git.example.com/ \t", true},
        {"\xE2\x80\x83https://ci.example\xC2\xA0", true},  // Unicode white space around it
        {"http://localhost", true},
        {"http://localhost:8080", true},
        {"http://localhost:", true},
        {"http://127.0.0.1/ci", true},
        {"http://[::1]:3000", true},
        {"http://localhost/@elsewhere", true},  // the @ is in the path, the host is still this machine
        {"http://localhost.example.com", false},
        {"http://ci.example.com", false},
        {"HTTPS://ci.example.com", false},
        {"http://localhost:x@evil.example/", false},
        {"http://127.0.0.1:@evil.example", false},
        {"http://localhost@evil.example", false},
        {"http://[::1]:80:80", false},
        {"http://localhost?x", false},
        {42, true},     // not a string: not checked
        {"", true},     // blank: not checked
        {"   ", true},  // blank: not checked
    };
    for (const auto& [host, ok] : cases) {
        Config c = base();
        // The padded name shows that the error text quotes the account name exactly as stored, not
        // trimmed.
        c.accounts[1].name = " Lab ";
        c.accounts[1].extras["host"] = host;
        const auto r = validate(c);
        EXPECT_EQ(r.ok(), ok) << host.dump();
        if (!ok) {
            EXPECT_EQ(r.error(), " Lab : the host must start with https://") << host.dump();
        }
    }
}

// Each row breaks one rule of base(); the first failure in the order of the rules wins.
struct Failure {
    const char* name;
    // Breaks one rule on a fresh copy of base().
    std::function<void(Config&)> change;
    const char* error;
};

class ValidateFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(ValidateFailures, GiveTheFirstRuleText) {
    Config c = base();
    GetParam().change(c);
    const auto r = validate(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Config, ValidateFailures,
    ::testing::Values(
        Failure{"blank_account_before_everything",
                [](Config& c) {
                    // All three records get blank names, but accounts are checked before projects
                    // and items, so the account text wins. White space alone counts as blank.
                    c.accounts[0].name = " \t ";
                    c.projects[0].name = "";
                    c.services[0].name = "";
                },
                "every account needs a name"},
        Failure{"blank_project", [](Config& c) { c.projects[0].name = "\xE3\x80\x80"; },
                "every project needs a name"},
        Failure{"blank_item", [](Config& c) { c.services[1].name = ""; }, "every item needs a name"},
        Failure{"project_gone",
                [](Config& c) {
                    // The padded name again shows that the item name is quoted untrimmed in the
                    // message.
                    c.services[0].name = " Site ";
                    c.services[0].project = "p9";
                },
                " Site : its project no longer exists"},
        Failure{"account_gone", [](Config& c) { c.services[1].account = "g9"; },
                "CI: its account no longer exists"},
        Failure{"empty_account_id", [](Config& c) { c.services[1].account = ""; },
                "CI: its account no longer exists"},
        Failure{"wrong_account", [](Config& c) { c.services[1].account = "l1"; },
                "CI: it doesn't belong to that account"},
        Failure{"url_missing", [](Config& c) { c.services[0].extras = Extras::object(); },
                "Site: the URL must start with http:// or https://"},
        Failure{"url_spaces", [](Config& c) { c.services[0].extras["url"] = "   "; },
                "Site: the URL must start with http:// or https://"},
        Failure{"url_number", [](Config& c) { c.services[0].extras["url"] = 80; },
                "Site: the URL must start with http:// or https://"},
        Failure{"url_ftp", [](Config& c) { c.services[0].extras["url"] = "ftp://example.com"; },
                "Site: the URL must start with http:// or https://"},
        Failure{"url_leading_space", [](Config& c) { c.services[0].extras["url"] = " https://example.com"; },
                "Site: the URL must start with http:// or https://"},
        Failure{"url_null", [](Config& c) { c.services[0].extras["url"] = nullptr; },
                "Site: the URL must start with http:// or https://"}),
    [](const auto& info) { return std::string(info.param.name); });

// On success validate removes null-valued keys only at the top level of the extras it checks. "a"
// and "c" go, while the null inside array "d" and inside object "e" stays. An item whose only key
// is null ends as {}.
TEST(Validate, PassesAndDropsNullsOfWhatItReached) {
    Config c = base();
    c.services[0].extras["url"] = "http://example.com";
    c.accounts[0].extras =
        Value::parse(R"({"a": null, "b": 1, "c": null, "d": [1, null], "e": {"f": null}})");
    c.services[1].extras = Value::parse(R"({"x": null})");
    ASSERT_TRUE(validate(c).ok());
    EXPECT_EQ(c.accounts[0].extras.dump(), R"({"b":1,"d":[1,null],"e":{"f":null}})");
    EXPECT_EQ(c.services[1].extras.dump(), "{}");

    // A failure stops there: later accounts and items keep their nulls.
    Config f = base();
    f.accounts[1].extras["gone"] = nullptr;
    f.services[1].extras["gone"] = nullptr;
    f.services[0].extras["gone"] = nullptr;
    // The first item fails its project check. Both accounts were checked first and lost their
    // nulls. The failing item, and the item after it, keep theirs.
    f.services[0].project = "p9";
    EXPECT_FALSE(validate(f).ok());
    EXPECT_EQ(f.accounts[1].extras.dump(), "{}");
    EXPECT_TRUE(f.services[0].extras.contains("gone"));
    EXPECT_TRUE(f.services[1].extras.contains("gone"));
}

TEST(ItemKey, BaseKeys) {
    struct Case {
        Service item;
        const char* key;
    };
    const Case cases[] = {
        {{"n", "p", "http", std::nullopt, Value{{"url", "https://a"}}}, R"(http::{"url":"https://a"})"},
        {{"n", "p", "github", "g1", Extras::object()}, "github:g1:{}"},
        {{"n", "p", "github", "", Extras::object()}, "github::{}"},
        {{"n", "p", "tcp", std::nullopt, Value::parse(R"({"host": "h", "gone": null, "port": 22})")},
         R"(tcp::{"host":"h","port":22})"},
        {{"n", "p", "k", std::nullopt, Value::parse(R"({"a": [1, null], "t": {"z": null, "y": -2}})")},
         R"(k::{"a":[1,null],"t":{"z":null,"y":-2}})"},
        {{"n", "p", "k", std::nullopt, Value{{"s", "tab\t quote\" é / \x7f \x01 \\"}}},
         "k::{\"s\":\"tab\\t quote\\\" é / \x7f \\u0001 \\\\\"}"},
        {{"n", "p", "k", std::nullopt, Value{{"f", 0.1}, {"g", 3.0}, {"h", 3}, {"i", 1e300}, {"b", false}}},
         R"(k::{"f":0.1,"g":3.0,"h":3,"i":1e+300,"b":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.item.key(), c.key);
}

// item_key(i) adds "#n", where n counts earlier items with the same key(). Name and project are
// not part of it, and an added null key is dropped. So indices 2, 3 and 4 are the first, second
// and third repeats of index 0.
TEST(ItemKey, NumbersIdenticalItemsInListOrder) {
    Config c = base();
    const Service site = c.services[0];
    Service renamed = site;
    renamed.name = "Other name";
    renamed.project = "p2";
    Service with_null = site;
    with_null.extras["cleared"] = nullptr;
    c.services = {site, c.services[1], renamed, with_null, site};
    const std::string k = site.key();
    EXPECT_EQ(c.item_key(0), k);
    EXPECT_EQ(c.item_key(1), "github:g1:{}");
    EXPECT_EQ(c.item_key(2), k + "#1");
    EXPECT_EQ(c.item_key(3), k + "#2");
    EXPECT_EQ(c.item_key(4), k + "#3");

    // Kind and account that only join to the same text still count as the same key.
    Config joined;
    // Kind "x:y" with account "z" and kind "x" with account "y:z" both give "x:y:z:{}", so the
    // second counts as a repeat.
    joined.services = {{"a", "p", "x:y", "z", Extras::object()}, {"b", "p", "x", "y:z", Extras::object()}};
    EXPECT_EQ(joined.item_key(1), "x:y:z:{}#1");
}

}  // namespace
}  // namespace tarvelo::config

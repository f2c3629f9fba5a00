#include "providers/providers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/http_server.hpp"

using tarvelo::Health;
using tarvelo::Value;
using tarvelo::config::Account;
using tarvelo::config::Service;
using tarvelo::providers::Status;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;

namespace {

Service item(std::string kind, Value extras = Value::object(), std::optional<std::string> account = {}) {
    Service s;
    s.name = "item";
    s.kind = std::move(kind);
    s.extras = std::move(extras);
    s.account = std::move(account);
    return s;
}

Account account(std::string id, Value extras = Value::object()) {
    Account a;
    a.id = std::move(id);
    a.name = "acct";
    a.kind = "github";
    a.extras = std::move(extras);
    return a;
}

tarvelo::providers::HttpClient client() {
    auto made = tarvelo::providers::http_client(tarvelo::providers::ClientOptions{});
    EXPECT_TRUE(made.ok());
    return std::move(made.value());
}

std::string outcome(const tarvelo::Result<Status>& r) {
    return r.ok() ? "status: " + r->text : r.error();
}

}  // namespace

TEST(Providers, KindTableCoversEveryWordOnce) {
    const auto kinds = tarvelo::providers::kinds();
    ASSERT_EQ(kinds.size(), 29u);
    std::set<std::string_view> words;
    for (size_t i = 0; i < kinds.size(); ++i) {
        words.insert(kinds[i].kind);
        EXPECT_EQ(kinds[i].own_check, i < 5) << kinds[i].kind;
    }
    EXPECT_EQ(words.size(), 29u);
}

// Configuration problems are found before any request, in the table's reading order.
TEST(Providers, ConfigurationErrors) {
    const Account bare = account("a1");
    const struct {
        const char* label;
        Service item;
        const Account* account;
        const char* expected;
    } cases[] = {
        {"service without account", item("github", {{"repo", "o/r"}}), nullptr, "account missing"},
        {"unknown word without account", item("gitbucket"), nullptr, "account missing"},
        {"unknown word with account", item("gitbucket"), &bare, "unknown provider gitbucket"},
        {"case matters", item("GitHub"), &bare, "unknown provider GitHub"},
        {"account parameter first", item("buildkite"), &bare, "org is missing"},
        {"blank text", item("github", {{"repo", "   "}}), &bare, "repo is missing"},
        {"number instead of text", item("github", {{"repo", 42}}), &bare, "repo is missing"},
        {"null", item("github", {{"repo", nullptr}}), &bare, "repo is missing"},
        {"item parameter of an account key", item("sentry", {{"org", "o"}, {"project", "p"}}), &bare,
         "org is missing"},
        {"own check", item("http"), nullptr, "url is missing"},
        {"tcp reads host first", item("tcp", {{"port", "80"}}), nullptr, "host is missing"},
        {"tcp port", item("tcp", {{"host", "127.0.0.1"}}), nullptr, "port is missing"},
        {"tls", item("tls", {{"host", " "}}), nullptr, "host is missing"},
        {"domain", item("domain"), &bare, "domain is missing"},
        {"dns", item("dns"), nullptr, "host is missing"},
        {"posthog", item("posthog"), &bare, "host is missing"},
        {"railway", item("railway"), &bare, "project_id is missing"},
        {"jenkins", item("jenkins"), &bare, "host is missing"},
        {"appstore", item("appstore"), &bare, "key_id is missing"},
        {"googleplay", item("googleplay"), &bare, "package is missing"},
    };
    const auto http = client();
    for (const auto& c : cases) {
        auto result = tarvelo::providers::fetch_status(http, c.item, c.account);
        EXPECT_EQ(outcome(result), c.expected) << c.label;
    }
}

TEST(Providers, CheckItemFindsTheFirstAccountWithTheId) {
    tarvelo::config::Config config;
    config.accounts = {account("a1"), account("a1", {{"org", "first"}})};
    config.services = {item("buildkite", {{"pipeline", "p"}}, "a1"), item("buildkite", {}, "nobody")};
    const auto http = client();
    EXPECT_EQ(outcome(tarvelo::providers::check_item(http, config, 0)), "org is missing");
    EXPECT_EQ(outcome(tarvelo::providers::check_item(http, config, 1)), "account missing");
}

// The own checks run through the dispatch against loopback; an account on them is ignored.
TEST(Providers, OwnChecksThroughTheDispatch) {
    HttpServer server;
    server.on("GET", "/up", Reply::with_status(200));
    server.on("GET", "/gone", Reply::with_status(404));
    const auto http = client();
    const Account other = account("gh", {{"org", "x"}});

    const struct {
        Value extras;
        const Account* account;
        Health health;
    } cases[] = {
        {{{"url", server.url("/up")}}, nullptr, Health::Ok},
        {{{"url", server.url("/up")}}, &other, Health::Ok},
        {{{"url", server.url("/gone")}, {"expect", 404}}, nullptr, Health::Ok},
        {{{"url", server.url("/gone")}}, nullptr, Health::Failing},
        // An expect that isn't a whole number of zero or more counts as absent.
        {{{"url", server.url("/up")}, {"expect", -1}}, nullptr, Health::Ok},
        {{{"url", server.url("/up")}, {"expect", 2.5}}, nullptr, Health::Ok},
        {{{"url", server.url("/up")}, {"expect", "404"}}, nullptr, Health::Ok},
    };
    for (const auto& c : cases) {
        auto result = tarvelo::providers::fetch_status(http, item("http", c.extras), c.account);
        ASSERT_TRUE(result.ok()) << c.extras.dump() << ": " << result.error();
        EXPECT_EQ(result->health, c.health) << c.extras.dump();
        EXPECT_EQ(result->link, c.extras["url"].get<std::string>());
    }

    auto port = tarvelo::providers::fetch_status(http, item("tcp", {{"host", "127.0.0.1"}, {"port", "http"}}),
                                                 nullptr);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(*port, (Status{"the port must be a number", Health::Unknown, std::nullopt}));
}

TEST(Providers, StatusRowNamesTheFirstMatchingProjectAndAccount) {
    tarvelo::config::Config config;
    config.projects = {{"p", "Shop"}, {"p", "Other"}};
    config.accounts = {account("a"), account("a")};
    config.accounts[1].name = "second";
    config.services = {item("http", {}, "a")};
    config.services[0].project = "p";
    config.services[0].name = "  spaced  ";
    const auto row =
        tarvelo::providers::status_row(config, 0, "k#1", Status{"up", Health::Ok, "https://x"}, 1234);
    EXPECT_EQ(row.key, "k#1");
    EXPECT_EQ(row.name, "  spaced  ");
    EXPECT_EQ(row.detail, "up");
    EXPECT_EQ(row.project, "Shop");
    EXPECT_EQ(row.account, "acct");
    EXPECT_EQ(row.link, "https://x");
    EXPECT_EQ(row.checked_at, 1234u);
    EXPECT_EQ(row.health, Health::Ok);
}

TEST(Providers, FirstLine) {
    const struct {
        std::optional<std::string_view> in;
        const char* out;
    } cases[] = {
        {std::nullopt, ""},
        {"fix the build\r\nlong story", "fix the build"},
        {"  one line  ", "one line"},
        {"\nstarts with a break", ""},
        {"tabs\tinside \u00a0\n", "tabs\tinside"},
        {"no break at all", "no break at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvelo::providers::first_line(c.in), c.out);
}

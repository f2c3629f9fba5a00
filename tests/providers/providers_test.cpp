#include "providers/providers.hpp"

#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "providers/registry.hpp"
#include "support/cert_fixtures.hpp"
#include "support/http_server.hpp"

using tarvelo::Health;
using tarvelo::Value;
using tarvelo::config::Account;
using tarvelo::config::Service;
using tarvelo::providers::Status;
using namespace tarvelo::testing;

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

// Every word of the registry reaches its own branch of the status fetch: without its parameters an item
// stops at the first required one, and a service's item without an account at the account.
TEST(Providers, EveryRegisteredWordReachesItsBranch) {
    const auto http = client();
    auto first_required = [](std::span<const tarvelo::providers::Param> params) -> std::string {
        for (const auto& p : params)
            if (p.required) return std::string(p.key) + " is missing";
        return {};
    };
    for (const auto* c : tarvelo::providers::checks()) {
        const std::string expected = first_required(c->params);
        ASSERT_FALSE(expected.empty()) << c->info.id;
        EXPECT_EQ(outcome(tarvelo::providers::fetch_status(http, item(std::string(c->info.id)), nullptr)),
                  expected);
    }
    for (const auto* d : tarvelo::providers::services()) {
        const std::string kind(d->info.kind);
        EXPECT_EQ(outcome(tarvelo::providers::fetch_status(http, item(kind), nullptr)), "account missing");
        Account own = account("a1");
        own.kind = kind;
        const std::string expected = first_required(d->params);
        if (expected.empty()) continue;  // it would go on to read the keyring
        EXPECT_EQ(outcome(tarvelo::providers::fetch_status(http, item(kind), &own)), expected);
    }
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
        // Each service item gets an account of its own kind here; other kinds are tested below.
        std::optional<Account> own;
        if (c.account) {
            own = *c.account;
            own->kind = c.item.kind;
        }
        auto result = tarvelo::providers::fetch_status(http, c.item, own ? &*own : nullptr);
        EXPECT_EQ(outcome(result), c.expected) << c.label;
    }
}

// An account of another service would hand this service its token and parameters. The fetch ends
// before either is read, and before any request; the own checks still ignore their account.
TEST(Providers, AnAccountOfAnotherServiceIsRefused) {
    HttpServer server;
    server.fallback(Reply::json("[]"));
    const auto http = client();
    Account gitlab = account("gl", {{"host", server.origin()}, {"username", "ada"}});
    gitlab.kind = "gitlab";
    const Account github = account("gh", {{"team_id", "t"}, {"host", server.origin()}});
    const struct {
        Service item;
        const Account* account;
        const char* expected;
    } cases[] = {
        {item("github", {{"repo", "o/r"}}), &gitlab, "it doesn't belong to that account"},
        {item("github"), &gitlab, "it doesn't belong to that account"},  // before the parameters
        {item("gitlab", {{"project_id", "7"}}), &github, "it doesn't belong to that account"},
        {item("jenkins", {{"job", "build"}}), &gitlab, "it doesn't belong to that account"},
        {item("vercel", {{"project_id", "p"}}), &github, "it doesn't belong to that account"},
        {item("gitbucket"), &github, "unknown provider gitbucket"},
        {item("dns", {{"host", "127.0.0.1"}}), &gitlab, "status: 127.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(tarvelo::providers::fetch_status(http, c.item, c.account)), c.expected)
            << c.item.kind << " with a " << c.account->kind << " account";
    EXPECT_EQ(server.request_count(), 0u);
}

// The file may name any host; a token goes in clear text only to this machine. The rule is the
// frame's, for every service that reads `host` from its account.
TEST(Providers, PlainHttpHostsElsewhereGetNoToken) {
    HttpServer elsewhere({.host = "127.0.0.2"});
    elsewhere.fallback(Reply::json("[]"));
    const auto http = client();
    const std::string port = std::to_string(elsewhere.port());
    // The account has no token, so a host that passes ends at the token, before any request.
    const std::string no_token = tarvelo::secrets::token("a").error();
    const struct {
        const char* kind;
        Value item_params;
        Value account_params;
        std::string expected;
    } cases[] = {
        {"gitlab",
         {{"project_id", "7"}},
         {{"host", "http://127.0.0.2:" + port}},
         "the host must start with https://"},
        {"gitlab",
         {{"project_id", "7"}},
         {{"host", " HTTP://127.0.0.2:" + port + "/ "}},
         "the host must start with https://"},
        {"jenkins",
         {{"job", "j"}},
         {{"host", "http://127.0.0.2:" + port}, {"username", "ada"}},
         "the host must start with https://"},
        {"posthog",
         Value::object(),
         {{"host", "http://127.0.0.2:" + port}, {"project_id", "1"}},
         "the host must start with https://"},
        // A missing parameter is still reported first; https and this machine pass on to the branch.
        {"jenkins",
         Value::object(),
         {{"host", "http://127.0.0.2:" + port}, {"username", "ada"}},
         "job is missing"},
        {"posthog",
         Value::object(),
         {{"host", "https://eu.posthog.invalid"}, {"project_id", "1"}},
         "status: " + no_token},
        {"posthog",
         Value::object(),
         {{"host", "http://localhost:" + port}, {"project_id", "1"}},
         "status: " + no_token},
    };
    for (const auto& c : cases) {
        Account a = account("a", c.account_params);
        a.kind = c.kind;
        EXPECT_EQ(outcome(tarvelo::providers::fetch_status(http, item(c.kind, c.item_params), &a)),
                  c.expected)
            << c.kind << " " << c.account_params.dump();
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Providers, CheckItemFindsTheFirstAccountWithTheId) {
    tarvelo::config::Config config;
    config.accounts = {account("a1"), account("a1", {{"org", "first"}})};
    for (auto& a : config.accounts) a.kind = "buildkite";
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

// A port written as a number (`port = 5432` in services.toml) is read as the subtitle reads it; what
// is neither a port text nor an integer of zero or more reads as before.
TEST(Providers, ATcpPortMayBeAnInteger) {
    const Listener open = listen_on("127.0.0.1");
    const std::string port = std::to_string(open.port);
    const auto http = client();
    const struct {
        Value port;
        std::string outcome;  // a prefix of it
    } cases[] = {
        {static_cast<int64_t>(open.port), "status: open · "},  // as the configuration's TOML reader gives it
        {static_cast<uint64_t>(open.port), "status: open · "},
        {port, "status: open · "},
        {70000, "status: the port must be a number"},
        {-1, "port is missing"},
        {static_cast<double>(open.port), "port is missing"},
        {true, "port is missing"},
        {" ", "port is missing"},
    };
    for (const auto& c : cases) {
        const Service tcp = item("tcp", {{"host", "127.0.0.1"}, {"port", c.port}});
        const std::string outcome = ::outcome(tarvelo::providers::fetch_status(http, tcp, nullptr));
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.port.dump() << ": " << outcome;
    }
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

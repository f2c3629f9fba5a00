// test-session: --keyring --no-watcher --no-notify
// What the services make of the words in their replies: the same under any process locale, and never
// longer than a row and a tooltip can show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/config.hpp"
#include "engine/updater.hpp"
#include "providers/eas.hpp"
#include "providers/posthog.hpp"
#include "providers/providers.hpp"
#include "providers/railway.hpp"
#include "providers/supabase.hpp"
#include "providers/vercel.hpp"
#include "providers/verify.hpp"
#include "service_support.hpp"
#include "support/process_locale.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

constexpr const char* kAlertId = "01937c1e-9a2b-7c3d-8e4f-5a6b7c8d9e0f";

std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Equal texts; a failure tells the lengths and the start, not a megabyte.
::testing::AssertionResult same_text(const std::string& text, const std::string& expected) {
    if (text == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << text.size() << " bytes, expected " << expected.size() << ": " << text.substr(0, 80);
}

std::string vercel_reply(const std::string& members) {
    Value reply = fixture("vercel", "deployments");
    reply["deployments"][0] = with_members(reply["deployments"][0], members);
    return reply.dump();
}

// A Railway reply: its fixture `name` with the member at `pointer` set to `value`.
std::string railway_reply(const std::string& name, const std::string& pointer, Value value) {
    return patched(fixture("railway", name), pointer, std::move(value)).dump();
}

void store_tokens() {
    for (const char* account : {"vercel-1", "railway-1", "supabase-1", "eas-1", "posthog-1"})
        store_token(account, "tok");
}

}  // namespace

// Qt sets the C library's locale from LANG: under Turkish, tolower('I') is 'I' in UTF-8 and a dotless i
// byte in ISO-8859-9. Neither may reach a status word or the health read from it.
TEST(ReplyText, StatusWordsReadTheSameUnderEveryLocale) {
    store_tokens();
    for (const char* lang : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
        SCOPED_TRACE(lang);
        const ProcessLocale locale(lang);
        ASSERT_TRUE(locale.active());
        HttpServer server;
        const providers::HttpClient client = client_for(server);
        const struct {
            const char* service;
            std::string reply;
            std::function<providers::Status()> fetch;
            std::string text;
            Health health;
        } cases[] = {
            {"Vercel", vercel_reply(R"("state":"INITIALIZING","meta":null)"),
             [&] { return vercel::fetch_status(client, "prj_1", std::nullopt, "vercel-1"); }, "initializing",
             Health::Running},
            {"Railway", railway_reply("deployments", "/data/deployments/edges/0/node/status", "FAILED"),
             [&] { return railway::fetch_status(client, "p-1", "e-1", "s-1", "railway-1"); }, "failed",
             Health::Failing},
            {"Supabase", patched(fixture("supabase", "project"), "/status", "ACTIVE_HEALTHY").dump(),
             [&] { return supabase::fetch_status(client, "lmnopqrstuvwxabc", "supabase-1"); },
             "active healthy", Health::Ok},
            {"Expo",
             patched(patched(fixture("eas", "builds"), "/data/app/byId/ios",
                             Value::parse(R"([{"status":"IN_PROGRESS"}])")),
                     "/data/app/byId/android", Value::parse(R"([{"status":"FINISHED"}])"))
                 .dump(),
             [&] { return eas::fetch_status(client, "3f0c2a1e", "eas-1"); },
             "iOS in progress · Android finished", Health::Running},
            {"PostHog", with_members(fixture("posthog", "alert"), R"("state":"FIRING")").dump(),
             [&] { return posthog::alert_status(client, server.origin(), "12345", kAlertId, "posthog-1"); },
             "firing", Health::Failing},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.service);
            server.fallback(Reply::json(c.reply));
            const providers::Status s = c.fetch();
            EXPECT_EQ(s.text, c.text);
            EXPECT_EQ(s.health, c.health);
        }
    }
}

// Under a single-byte locale the C library counts é (0xE9) as a letter: it must not pass into a path raw,
// nor make a version identifier.
TEST(ReplyText, PathsAndVersionsTakeOnlyAsciiLetters) {
    const ProcessLocale locale("tr_TR.ISO-8859-9");
    ASSERT_TRUE(locale.active());
    EXPECT_EQ(providers::path_param("caf\xE9/x", providers::Slashes::Keep), "caf%E9/x");
    EXPECT_EQ(providers::path_segment("caf\xE9"), "caf%E9");
    EXPECT_EQ(updater::compare_versions("1.0.0-b\xE9ta", "1.0.0"), std::nullopt);
    EXPECT_TRUE(updater::compare_versions("1.0.0-beta", "1.0.0").has_value());
}

// A reply may hold a message of megabytes on one line; the status keeps its first 300 characters, and
// 30 combining marks of a stack on one letter.
TEST(ReplyText, ALongStatusTextIsCutAt300Characters) {
    store_tokens();
    HttpServer server;
    const providers::HttpClient client = client_for(server);
    const auto account = [](const char* id, const char* kind, Value extras = Value::object()) {
        return config::Account{id, "acct", kind, std::move(extras)};
    };
    const auto item = [](const char* kind, const char* account, Value extras) {
        return config::Service{"item", "p", kind, account, std::move(extras)};
    };
    const std::string long_word = repeated("X", 100000);
    const struct {
        const char* name;
        std::string reply;
        config::Account account;
        config::Service item;
        std::string text;
    } cases[] = {
        {"a GraphQL error of a million characters",
         railway_reply("errors", "/errors/0/message", repeated("\u00e9", 1000000)),
         account("railway-1", "railway", {{"project_id", "p-1"}}),
         item("railway", "railway-1", {{"environment_id", "e-1"}, {"service_id", "s-1"}}),
         "Railway: " + repeated("\u00e9", 291) + "\u2026"},
        {"a state word of 100,000 letters", vercel_reply(R"("state":")" + long_word + R"(")"),
         account("vercel-1", "vercel"), item("vercel", "vercel-1", {{"project_id", "prj_1"}}),
         repeated("x", 300) + "\u2026"},
        {"a text of 300 characters, kept whole",
         vercel_reply(R"("state":")" + repeated("\u00c9", 300) + R"(","meta":null)"),
         account("vercel-1", "vercel"), item("vercel", "vercel-1", {{"project_id", "prj_1"}}),
         repeated("\u00e9", 300)},
        {"301 characters", vercel_reply(R"("state":")" + repeated("\U0001F600", 301) + R"(","meta":null)"),
         account("vercel-1", "vercel"), item("vercel", "vercel-1", {{"project_id", "prj_1"}}),
         repeated("\U0001F600", 300) + "\u2026"},
        {"a letter under 100,000 combining marks",
         vercel_reply(R"("state":"E)" + repeated("\u0301", 100000) + R"(","meta":null)"),
         account("vercel-1", "vercel"), item("vercel", "vercel-1", {{"project_id", "prj_1"}}),
         "e" + repeated("\u0301", 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fallback(Reply::json(c.reply));
        const auto s = providers::fetch_status(client, c.item, &c.account);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->text, c.text);
    }
}

// What the settings window shows of a verification or a listing is cut as a status is: a 200 reply whose
// GraphQL error is 1 MiB long gives the three the same text.
TEST(ReplyText, VerificationAndListingErrorsAreCutAsTheStatusIs) {
    store_tokens();
    HttpServer server;
    const providers::HttpClient client = client_for(server);
    const DefaultClientAt at{server};
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"eas-1\"\nname = \"e\"\nkind = \"eas\"\n\n"
                           "[[account]]\nid = \"railway-1\"\nname = \"r\"\nkind = \"railway\"\n"
                           "project_id = \"p-1\"\n";
    const std::string message = repeated("\u00e9", 512 * 1024);
    const struct {
        const char* kind;
        const char* name;
        config::Account account;
        config::Service item;
    } cases[] = {
        {"eas",
         "Expo",
         {"eas-1", "e", "eas", empty_extras()},
         {"item", "p", "eas", "eas-1", {{"app_id", "a"}}}},
        {"railway",
         "Railway",
         {"railway-1", "r", "railway", {{"project_id", "p-1"}}},
         {"item", "p", "railway", "railway-1", {{"environment_id", "e-1"}, {"service_id", "s-1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        server.fallback(Reply::json(patched(fixture(c.kind, "errors"), "/errors/0/message", message).dump()));
        const std::string prefix = std::string(c.name) + ": ";  // ASCII: one character a byte
        const std::string cut = prefix + repeated("\u00e9", 300 - prefix.size()) + "\u2026";
        const auto status = providers::fetch_status(client, c.item, &c.account);
        EXPECT_TRUE(same_text(status ? status->text : status.error(), cut));
        EXPECT_TRUE(same_text(error_of(providers::verify_account(c.kind, "tok", std::nullopt)), cut));
        EXPECT_TRUE(same_text(error_of(providers::list_remote(c.account.id)), cut));
    }
}

// A text a server chose reaches a row, a tooltip, a banner, the picker and a notice without what would
// show another text in its place: a fork's commit message that turns "gnp.exe" around, sets a terminal's
// title or opens an isolate. Ordinary text of any script stays as it came, its direction marks too.
TEST(ReplyText, TextsOfServersKeepNoControlsOverridesOrIsolates) {
    const std::string crafted =
        "Fix login\u202egnp.exe \x1b]0;owned\a \u2066x\u2069 \u05e9\u05dc\u05d5\u05dd\u200f \u00e9";
    const std::string shown =
        "Fix login\uFFFDgnp.exe \uFFFD]0;owned\uFFFD \uFFFDx\uFFFD \u05e9\u05dc\u05d5\u05dd\u200f \u00e9";
    for (const char* account : {"github-1", "uptimerobot-1", "eas-1", "railway-1", "checkly-1"})
        store_token(account, "tok");
    HttpServer server;
    const providers::HttpClient client = client_for(server);
    const DefaultClientAt at{server};
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"github-1\"\nname = \"g\"\nkind = \"github\"\n\n"
                           "[[account]]\nid = \"checkly-1\"\nname = \"c\"\nkind = \"checkly\"\n"
                           "account_id = \"acct-42\"\n\n"
                           "[[account]]\nid = \"railway-1\"\nname = \"r\"\nkind = \"railway\"\n"
                           "project_id = \"p-1\"\n";
    const auto status = [&](config::Account account, config::Service item) {
        const auto s = providers::fetch_status(client, item, &account);
        return s ? s->text : s.error();
    };
    const auto names = [](const Result<providers::RemoteItems>& items) {
        if (!items) return items.error();
        std::string out;
        for (const auto& item : *items) out += item.name + "|" + item.detail.value_or("") + ";";
        return out;
    };
    const struct {
        const char* name;
        std::string reply;
        std::function<std::string()> read;
        std::string text;
    } cases[] = {
        {"a GitHub commit message",
         patched(fixture("github", "runs"), "/workflow_runs/0/head_commit/message", crafted + "\n\nbody")
             .dump(),
         [&] {
             return status({"github-1", "g", "github", empty_extras()},
                           {"web", "p", "github", "github-1", {{"repo", "acme/web"}}});
         },
         "#418 success · CI · " + shown},
        {"a GitHub workflow's name",
         patched(fixture("github", "runs"), "/workflow_runs/0/name", crafted).dump(),
         [&] {
             return status({"github-1", "g", "github", empty_extras()},
                           {"web", "p", "github", "github-1", {{"repo", "acme/web"}}});
         },
         "#418 success · " + shown + " · Fix login redirect"},
        {"an UptimeRobot reason",
         Value{{"stat", "fail"}, {"error", {{"type", "invalid_parameter"}, {"message", crafted}}}}.dump(),
         [&] {
             return status({"uptimerobot-1", "u", "uptimerobot", empty_extras()},
                           {"m", "p", "uptimerobot", "uptimerobot-1", {{"monitor_id", "777712"}}});
         },
         "UptimeRobot: " + shown},
        {"an EAS build error",
         patched(patched(patched(fixture("eas", "builds"), "/data/app/byId/ios",
                                 Value::parse(R"([{"status":"ERRORED","error":{"message":null}}])")),
                         "/data/app/byId/ios/0/error/message", crafted),
                 "/data/app/byId/android", Value::array())
             .dump(),
         [&] {
             return status({"eas-1", "e", "eas", empty_extras()},
                           {"app", "p", "eas", "eas-1", {{"app_id", "3f0c2a1e"}}});
         },
         "iOS errored: " + shown},
        {"a GraphQL error", railway_reply("errors", "/errors/0/message", crafted),
         [&] {
             return status(
                 {"railway-1", "r", "railway", {{"project_id", "p-1"}}},
                 {"svc", "p", "railway", "railway-1", {{"environment_id", "e-1"}, {"service_id", "s-1"}}});
         },
         "Railway: " + shown},
        {"a GraphQL error of a verification", railway_reply("errors", "/errors/0/message", crafted),
         [&] { return error_of(providers::verify_account("railway", "tok", std::nullopt)); },
         "Railway: " + shown + ". Use a project token (Project \u2192 Settings \u2192 Tokens)"},
        {"a verified account's label", patched(fixture("github", "user"), "/name", crafted).dump(),
         [&] {
             const auto scopes = providers::verify_account("github", "tok", std::nullopt);
             return scopes ? scopes->at(0).value + "|" + scopes->at(0).label : scopes.error();
         },
         "octo|" + shown},
        {"Railway's environment name, each row's second line",
         railway_reply("services", "/data/project/environments/edges/1/node/name", crafted),
         [&] { return names(providers::list_remote("railway-1")); },
         "web|" + shown + ";worker|" + shown + ";"},
        {"Checkly's check names", patched(fixture("checkly", "check-statuses"), "/1/name", crafted).dump(),
         [&] { return names(providers::list_remote("checkly-1")); }, "API health|;" + shown + "|;"},
        {"GitHub's repository names",
         patched(fixture("github", "repos"), "/0/full_name", "acme/" + crafted).dump(),
         [&] {
             const auto items = providers::list_remote("github-1");
             // The id stays as the service wrote it: the item's requests need it exactly.
             if (items && !items->empty()) {
                 EXPECT_EQ(items->at(0).id, "acme/" + crafted);
             }
             return names(items);
         },
         "acme/" + shown + "|Private;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fallback(Reply::json(c.reply));
        EXPECT_EQ(c.read(), c.text);
    }
}

// A verified account's label becomes its name in the file, the sidebar and the window's title, and a
// listed name and detail the picker's rows and the new item's name: each is bounded as every reply's
// text is (300 characters, 30 marks on a letter, whatever stands between them), while the ids stay as
// the service wrote them, for its requests.
TEST(ReplyText, LabelsAndListedTextsAreBoundedAsEveryReplyText) {
    for (const char* account : {"github-1", "railway-1"}) store_token(account, "tok");
    HttpServer server;
    const DefaultClientAt at{server};
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"github-1\"\nname = \"g\"\nkind = \"github\"\n\n"
                           "[[account]]\nid = \"railway-1\"\nname = \"r\"\nkind = \"railway\"\n"
                           "project_id = \"p-1\"\n";
    const std::string megabyte = repeated("\u00e9", 512 * 1024);
    const std::string cut = repeated("\u00e9", 300) + "\u2026";
    const std::string stack = "e" + repeated("\u0301", 5'000);
    const std::string split = "e" + repeated(repeated("\u0301", 30) + "\u200d", 10);
    const auto label = [] {
        const auto scopes = providers::verify_account("github", "tok", std::nullopt);
        return scopes ? scopes->at(0).value + "|" + scopes->at(0).label : scopes.error();
    };
    const auto listed = [](const char* account) {
        return [account] {
            const auto items = providers::list_remote(account);
            if (!items) return items.error();
            std::string out;
            for (const auto& item : *items)
                out += item.id + "|" + item.name + "|" + item.detail.value_or("") + ";";
            return out;
        };
    };
    const struct {
        const char* name;
        std::string reply;
        std::function<std::string()> read;
        std::string text;
    } cases[] = {
        {"a label of a megabyte", patched(fixture("github", "user"), "/name", megabyte).dump(), label,
         "octo|" + cut},
        {"a label under 5,000 marks", patched(fixture("github", "user"), "/name", stack).dump(), label,
         "octo|e" + repeated("\u0301", 30)},
        {"a label under marks split by joiners", patched(fixture("github", "user"), "/name", split).dump(),
         label, "octo|e" + repeated("\u0301", 30)},
        {"a listed name of a megabyte, its id whole",
         patched(fixture("github", "repos"), "/0/full_name", "acme/" + megabyte).dump(), listed("github-1"),
         "acme/" + megabyte + "|acme/" + repeated("\u00e9", 295) + "\u2026|Private;"},
        {"a listed name under 5,000 marks", patched(fixture("github", "repos"), "/0/full_name", stack).dump(),
         listed("github-1"), stack + "|e" + repeated("\u0301", 30) + "|Private;"},
        {"a listed detail of a megabyte",
         railway_reply("services", "/data/project/environments/edges/1/node/name", megabyte),
         [] {
             const auto items = providers::list_remote("railway-1");
             return items && !items->empty() ? items->at(0).detail.value_or("(none)") : items.error();
         },
         cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fallback(Reply::json(c.reply));
        EXPECT_TRUE(same_text(c.read(), c.text));
    }
}

// A text shown on one line reads on where the server broke it: a line feed, a CR, CR LF, U+2028 and
// U+2029 each read as one space, as a tab does, in a status, a failure, a verified label and the
// picker's names, under any locale; what is unsafe among them is still replaced.
TEST(ReplyText, ALineBreakOnOneLineReadsAsASpace) {
    for (const char* account : {"buildkite-1", "uptimerobot-1", "railway-1", "github-1"})
        store_token(account, "tok");
    HttpServer server;
    const providers::HttpClient client = client_for(server);
    const DefaultClientAt at{server};
    const auto file = *config::config_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[[account]]\nid = \"github-1\"\nname = \"g\"\nkind = \"github\"\n";
    const auto status = [&](config::Account account, config::Service item) {
        const auto s = providers::fetch_status(client, item, &account);
        return s ? s->text : s.error();
    };
    const auto buildkite = [&] {
        return status({"buildkite-1", "b", "buildkite", {{"org", "acme"}}},
                      {"ci", "p", "buildkite", "buildkite-1", {{"pipeline", "web"}}});
    };
    const auto uptimerobot = [&] {
        return status({"uptimerobot-1", "u", "uptimerobot", empty_extras()},
                      {"m", "p", "uptimerobot", "uptimerobot-1", {{"monitor_id", "777712"}}});
    };
    const auto railway = [&] {
        return status(
            {"railway-1", "r", "railway", {{"project_id", "p-1"}}},
            {"svc", "p", "railway", "railway-1", {{"environment_id", "e-1"}, {"service_id", "s-1"}}});
    };
    const auto uptimerobot_error = [](const std::string& message) {
        return Value{{"stat", "fail"}, {"error", {{"type", "invalid_parameter"}, {"message", message}}}}
            .dump();
    };
    const struct {
        const char* name;
        std::string reply;
        std::function<std::string()> read;
        std::string text;
    } cases[] = {
        {"a Buildkite message with a lone CR",
         patched(fixture("buildkite", "builds"), "/0/message", "Fix\rbuild").dump(), buildkite,
         "#1024 passed \u00b7 Fix build"},
        {"a Buildkite message's first line with U+2028 and U+2029",
         patched(fixture("buildkite", "builds"), "/0/message", "a\u2028b\u2029c\nbody").dump(), buildkite,
         "#1024 passed \u00b7 a b c"},
        // Their own messages are cut at the first line feed; what stays of them is one line.
        {"an UptimeRobot reason with a lone CR and U+2029",
         uptimerobot_error("Line one\rline two\u2029three"), uptimerobot,
         "UptimeRobot: Line one line two three"},
        {"an UptimeRobot reason with U+2028 and a control",
         uptimerobot_error("line\x1btwo\u2028three\r\nfour"), uptimerobot,
         "UptimeRobot: line\uFFFDtwo three"},
        {"a GraphQL error", railway_reply("errors", "/errors/0/message", "Line one\u2028line two\r\nthree"),
         railway, "Railway: Line one line two"},
        {"a verified account's label", patched(fixture("github", "user"), "/name", "Octo\r\nCat").dump(),
         [&] {
             const auto scopes = providers::verify_account("github", "tok", std::nullopt);
             return scopes ? scopes->at(0).label : scopes.error();
         },
         "Octo Cat"},
        {"a listed name", patched(fixture("github", "repos"), "/0/full_name", "acme/web\u2029x").dump(),
         [&] {
             const auto items = providers::list_remote("github-1");
             return items && !items->empty() ? items->at(0).name : items.error();
         },
         "acme/web x"},
    };
    for (const char* lang : {"C", "tr_TR.ISO-8859-9"}) {
        const ProcessLocale locale(lang);
        ASSERT_TRUE(locale.active());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(lang) + ": " + c.name);
            server.fallback(Reply::json(c.reply));
            EXPECT_EQ(c.read(), c.text);
        }
    }
}

// A row's link shows in its tooltip and to a screen reader: one holding what would show another text
// than it is (an override that turns "gnp.exe" around, an isolate, a direction mark, a line separator)
// is no address, and the row goes without it; an ordinary one stays as it came.
TEST(ReplyText, ALinkThatWouldShowAnotherTextIsDropped) {
    store_token("github-1", "tok");
    HttpServer server;
    const providers::HttpClient client = client_for(server);
    const DefaultClientAt at{server};
    const config::Account account{"github-1", "g", "github", empty_extras()};
    const config::Service item{"web", "p", "github", "github-1", {{"repo", "acme/web"}}};
    const std::string run = "https://github.com/acme/web/actions/runs/9081";
    const struct {
        std::string link;
        bool kept;
    } cases[] = {
        {run, true},
        {run + "/caf\u00e9/\u05e9", true},
        {run + "\u202egnp.exe", false},
        {run + "\u2066x\u2069", false},
        {run + "\u200f", false},
        {run + "\u2028x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.link));
        server.fallback(
            Reply::json(patched(fixture("github", "runs"), "/workflow_runs/0/html_url", c.link).dump()));
        const auto status = providers::fetch_status(client, item, &account);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->link, c.kept ? std::optional<std::string>(c.link) : std::nullopt);
    }

    // The website check names the address it was given as its link: one it refuses is none either.
    const config::Service site{"site", "p", "http", std::nullopt, {{"url", run + "\u202egnp.exe"}}};
    const auto refused = providers::fetch_status(client, site, nullptr);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->text, "unreachable");
    EXPECT_EQ(refused->link, std::nullopt);
}

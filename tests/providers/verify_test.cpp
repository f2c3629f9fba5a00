// test-session: --keyring --no-watcher --no-notify
// The account operations' frame: input checks, branch selection, the listing's own loading.
#include "providers/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "providers/expiry.hpp"
#include "providers/network.hpp"
#include "providers/providers.hpp"
#include "providers/website.hpp"
#include "service_support.hpp"
#include "support/cert_fixtures.hpp"
#include "support/connect_proxy.hpp"
#include "support/netns.hpp"
#include "support/process_locale.hpp"
#include "support/tls_files.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;
namespace fs = std::filesystem;

namespace {

// Overwrites the config file with the given text, creating its folder first, since each test
// starts with that folder removed; config_path() is dereferenced unchecked, so it must yield a
// path here.
void write_config(const std::string& text) {
    const fs::path file = *config::config_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Builds one [[account]] table whose name is "n-" plus the id; extras are pasted raw after the
// kind line, so callers pass whole TOML lines, e.g. account_toml("a", "github") gives id "a", name
// "n-a", kind "github".
std::string account_toml(const std::string& id, const std::string& kind, const std::string& extras = "") {
    return fmt::format("[[account]]\nid = \"{}\"\nname = \"n-{}\"\nkind = \"{}\"\n{}\n", id, id, kind,
                       extras);
}

// Each test gets an empty config folder and a server answering GET /user with login "octo", which
// is what a github verification reads.
class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        // Errors go to ec so a folder that does not exist yet is not a failure.
        fs::remove_all(config::config_path()->parent_path(), ec);
        server.on("GET", "/user", Reply::json(R"({"login":"octo","name":"Octo"})"));
    }

    HttpServer server;
    // Declared after server, so it is built from an already constructed server and destroyed
    // before it.
    tarvelo::testing::DefaultClientAt at{server};
};

}  // namespace

// Every case must fail before a request is sent: a blank token, even one ending in a no-break
// space, wins over an unknown kind; kinds are matched case-sensitively; a host of only spaces or a
// non-string host counts as missing; jenkins asks for host before username.
TEST_F(Frame, VerificationChecksComeFirst) {
    const Extras spaces = {{"host", "  \t"}};
    const Extras number = {{"host", 42}};
    const Extras host_only = {{"host", "https://ci.example.com"}};
    const struct {
        std::string kind;
        std::string token;
        std::optional<Extras> fields;
        std::string result;
    } cases[] = {
        {"github", " \t\r\n\xc2\xa0", std::nullopt, "Paste a token first"},
        {"nosuch", "", std::nullopt, "Paste a token first"},
        {"GitHub", "tok", std::nullopt, "unknown provider GitHub"},
        {"http", "tok", std::nullopt, "unknown provider http"},  // an own check: nothing to verify
        {"gitlab", "tok", std::nullopt, "Fill in host first"},
        {"gitlab", "tok", spaces, "Fill in host first"},
        {"gitlab", "tok", number, "Fill in host first"},
        {"jenkins", "tok", empty_extras(), "Fill in host first"},
        {"jenkins", "tok", host_only, "Fill in username first"},
        {"bitbucket", "tok", empty_extras(), "Fill in workspace first"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(providers::verify_account(c.kind, c.token, c.fields)), c.result) << c.kind;
    // One total over all cases: no check above may have reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Frame, VerificationSendsTheTrimmedToken) {
    // The spaces and newline around the token are dropped, so the header carries "Bearer ghp_tok";
    // the scope comes from the /user reply the fixture registered.
    auto scopes = providers::verify_account("github", "  ghp_tok\n", std::nullopt);
    ASSERT_TRUE(scopes) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<providers::Scope>{{"octo", "Octo"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer ghp_tok");
}

// A token must not go in clear text to a machine the save would refuse as a host afterwards.
TEST_F(Frame, PlainHttpHostsElsewhereAreRefusedBeforeAnyConnection) {
    // A second server on another address than the fixture's server, standing for a machine
    // elsewhere.
    HttpServer other({.host = "127.0.0.2"});
    // Would answer as a successful verification, so only the refusal can produce the expected
    // error.
    other.fallback(Reply::json(R"({"username":"ada"})"));
    const std::string host = fmt::format("http://127.0.0.2:{}", other.port());
    for (const std::string kind : {"gitlab", "jenkins"}) {
        // The exact origin, one padded with spaces and a trailing slash, and one with an
        // upper-case scheme must all be refused alike.
        for (const std::string& typed :
             {host, " " + host + "/ ", "HTTP://127.0.0.2:" + std::to_string(other.port())}) {
            const Extras fields = {{"host", typed}, {"username", "ada"}};
            EXPECT_EQ(error_of(providers::verify_account(kind, "tok", fields)),
                      "the host must start with https://");
        }
    }
    EXPECT_EQ(other.request_count(), 0u);

    // This machine's own addresses may speak plain http; hosts without a scheme keep their own results.
    server.on("GET", "/api/v4/user", Reply::json(R"({"username":"ada"})"));
    // Plain http to the fixture server's own origin passes the rule and verifies.
    EXPECT_EQ(error_of(providers::verify_account("gitlab", "tok", Extras{{"host", server.origin()}})), "ok");
    // A host with no scheme is not refused by the https rule; it fails later with the provider's
    // own error.
    EXPECT_EQ(error_of(providers::verify_account("gitlab", "tok", Extras{{"host", "gitlab.invalid"}})),
              "GitLab unreachable");
    EXPECT_EQ(error_of(providers::verify_account("jenkins", "tok",
                                                 Extras{{"host", "ci.invalid:8080"}, {"username", "ada"}})),
              "the Jenkins address isn't valid");
}

// A host written into the file by hand gets the same rule as a typed one, before the token is read.
TEST_F(Frame, ListingSendsNoTokenToAPlainHttpHostElsewhere) {
    HttpServer other({.host = "127.0.0.2"});
    other.fallback(Reply::json("[]"));
    const std::string host = fmt::format("http://127.0.0.2:{}", other.port());
    // Only the gitlab account has a token; the jenkins one still gets the https refusal, so the
    // host is checked before the keyring is read.
    store_token("gitlab-h", "tok-g");
    write_config(account_toml("gitlab-h", "gitlab", "host = \"" + host + "\"") +
                 account_toml("jenkins-h", "jenkins", "host = \"" + host + "/\"\nusername = \"ada\""));
    EXPECT_EQ(error_of(providers::list_remote("gitlab-h")), "the host must start with https://");
    EXPECT_EQ(error_of(providers::list_remote("jenkins-h")),
              "the host must start with https://");  // no token
    EXPECT_EQ(other.request_count(), 0u);
}

// libcurl reads "http:/host", "HTTP:/host" and "http:///host" as http://host, and takes what stands
// before an '@' as user info: every such spelling is plain http to another machine, in the
// verification, the listing and the status fetch alike.
TEST_F(Frame, EverySpellingOfPlainHttpElsewhereIsRefused) {
    HttpServer other({.host = "127.0.0.2"});
    // One reply that satisfies every kind's request, so any request that slipped through would not
    // fail on its own.
    other.fallback(Reply::json(R"({"username":"ada","results":[],"jobs":[]})"));
    const std::string at = fmt::format("127.0.0.2:{}", other.port());
    const std::string spellings[] = {
        "http:/" + at,
        "HTTP:/" + at,
        "hTtP:/" + at + "/",
        "http:///" + at,
        " http:/" + at + " \t",
        "http:/127.0.0.1:80@" + at,
        "http://127.0.0.1:80@" + at,
        "http:/localhost@" + at,
    };
    const struct {
        const char* kind;
        std::string extras;  // besides the host
        Extras item;
    } kinds[] = {
        {"gitlab", "", Extras{{"project_id", "7"}}},
        {"posthog", "project_id = \"1\"", Extras::object()},
        {"jenkins", "username = \"ada\"", Extras{{"job", "build"}}},
    };
    const std::string refused = "the host must start with https://";
    for (const std::string& host : spellings) {
        std::string toml;
        for (const auto& k : kinds) {
            const std::string id = fmt::format("{}-h", k.kind);
            // The host is written as a quoted string, so spellings with leading spaces or a tab
            // survive into the file unchanged.
            toml += account_toml(id, k.kind, fmt::format("host = {}\n{}", Value(host).dump(), k.extras));
            store_token(id, "tok-secret");
        }
        write_config(toml);
        // The accounts are expected in the order they were written, so accounts.at(i) below
        // matches kinds[i].
        const auto config = config::load();
        ASSERT_TRUE(config) << config.error();
        const auto client = providers::http_client();
        ASSERT_TRUE(client) << client.error();
        for (size_t i = 0; i < std::size(kinds); ++i) {
            const auto& k = kinds[i];
            // The printed form makes spaces and tabs in the spelling visible in a failure message.
            const std::string shown = std::string(k.kind) + " " + ::testing::PrintToString(host);
            Extras fields = {{"host", host}, {"username", "ada"}};
            // Each spelling is refused on all three paths: verification with the typed fields, the
            // listing loaded from the file, and the status fetch for an item of that account.
            EXPECT_EQ(error_of(providers::verify_account(k.kind, "tok-secret", fields)), refused) << shown;
            EXPECT_EQ(error_of(providers::list_remote(fmt::format("{}-h", k.kind))), refused) << shown;
            config::Service item{"item", "p", k.kind, fmt::format("{}-h", k.kind), k.item};
            const auto status = providers::fetch_status(*client, item, &config->accounts.at(i));
            EXPECT_EQ(status ? status->text : status.error(), refused) << shown;
        }
    }
    // Should a request arrive anyway, its head must not contain the token; the count check after
    // it requires that none arrive at all.
    for (const auto& request : other.requests())
        EXPECT_EQ(request.head.find("tok-secret"), std::string::npos) << request.head;
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(Frame, ListingLoadsTheAccountAndItsToken) {
    store_token("github-a", "tok-a");
    store_token("buildkite-a", "tok-b");
    store_token("googleplay-a", "tok-c");
    server.on("GET", "/user/repos", Reply::json(R"([{"full_name":"acme/web","private":false}])"));
    write_config(account_toml("github-a", "github") + account_toml("github-a", "buildkite") +
                 account_toml("buildkite-a", "buildkite", "org = \"  \"") +
                 account_toml("googleplay-a", "googleplay") + account_toml("gone-a", "github"));

    // Two accounts share the id "github-a"; the github one comes first, so its token and provider
    // are used and the buildkite duplicate is ignored.
    auto items = providers::list_remote("github-a");  // the first of two accounts with that id
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (providers::RemoteItems{{"acme/web", "acme/web", std::nullopt, "Public"}}));
    EXPECT_EQ(server.last().header("authorization"), "Bearer tok-a");

    EXPECT_EQ(error_of(providers::list_remote("nobody")), "that account no longer exists");
    // An org of only spaces counts as missing.
    EXPECT_EQ(error_of(providers::list_remote("buildkite-a")), "org is missing");
    EXPECT_EQ(error_of(providers::list_remote("googleplay-a")), "unknown provider googleplay");
    // The account exists but has no stored token; the error names the id.
    EXPECT_EQ(error_of(providers::list_remote("gone-a")), "no token \"gone-a\" in keyring");

    // An interval given as a string makes the whole file fail to load, and the listing passes on
    // that error.
    write_config("interval_secs = \"soon\"\n");
    const std::string error = error_of(providers::list_remote("github-a"));
    // rfind at position 0 tests that the error starts with the config path followed by ": ".
    EXPECT_EQ(error.rfind(config::config_path()->string() + ": ", 0), 0u) << error;
}

namespace {

// An international name whose ASCII form alone the namespace's hosts file knows: a request reaches the
// loopback peers only by that form. Read as Latin-1, its UTF-8 bytes make another valid name.
const std::string kName = "b\u00fccher.test";
const std::string kAscii = "xn--bcher-kva.test";

// A file's lines; none when it is missing.
std::vector<std::string> read_lines(const std::string& path) {
    // A missing file leaves the stream failed, so getline never succeeds and the result is empty.
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(Names, EveryLocaleReachesTheSameHost) {
    std::string why;
    if (!can_make_namespaces(&why)) GTEST_SKIP() << why;
    const std::string folder = tarvelo::testing::latin1_locale_folder(&why);
    // An empty folder means the Latin-1 locale could not be built; why then holds the reason.
    if (folder.empty()) GTEST_SKIP() << why;
    // The built locale goes with the test.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> built(
        &folder, [](const std::string* f) {
            std::error_code ignored;
            fs::remove_all(*f, ignored);
        });
    DnsNamespace setup;
    // Only the ASCII form of each name is listed, so a lookup by the UTF-8 or Latin-1 bytes finds
    // nothing.
    setup.etc_hosts = "127.0.0.1 localhost\n";
    for (const char* label : {"gitlab", "jenkins", "posthog", "www"})
        setup.etc_hosts += fmt::format("127.0.0.1 {}.{}\n", label, kAscii);
    // Each locale in a program of its own, which takes it from its environment before any thread starts,
    // as the program's start does: setlocale can't be switched safely once gio's thread runs.
    std::vector<std::string> first;  // what the UTF-8 locale's requests gave
    for (const std::string lang : {"C.UTF-8", "de_DE.ISO-8859-1", "C"}) {
        const std::string outcomes = folder + "/outcomes." + lang;
        // LC_ALL and LC_CTYPE are cleared so that LANG alone decides the locale, and LOCPATH lets
        // the built Latin-1 locale be found.
        setup.environment = {"LANG=" + lang, "LC_ALL=", "LC_CTYPE=", "LOCPATH=" + folder,
                             "TARVELO_TEST_OUTCOMES=" + outcomes};
        EXPECT_EQ(run_in_dns_namespace("NamesInside.*", setup), 0) << lang;
        // The first locale's lines become the reference and the later ones must equal them; if the
        // first file were empty, the next locale would take its place, which the final check
        // catches.
        if (first.empty())
            first = read_lines(outcomes);
        else
            EXPECT_EQ(read_lines(outcomes), first) << lang;
    }
    EXPECT_FALSE(first.empty());
}

// Under a UTF-8 locale, a Latin-1 one and C alike, every request of the self-hosted services carries
// its token to the host by the name's ASCII form, which is also the name TLS verifies; the own checks
// reach it, and ask the registry for it, by that form too. What the requests gave is written to the file
// that TARVELO_TEST_OUTCOMES names, to be compared with the other locales'.
TEST(NamesInside, TheAsciiFormUnderEveryLocale) {
    // Only the child program started inside the namespace runs this test.
    if (!in_dns_namespace()) GTEST_SKIP() << "runs inside Names.EveryLocaleReachesTheSameHost";
    const char* const outcomes_file = std::getenv("TARVELO_TEST_OUTCOMES");
    ASSERT_NE(outcomes_file, nullptr);
    // Set once for the whole program, which ends with this test.
    const char* const lang = std::getenv("LANG");
    // An empty name makes setlocale read the locale from the environment; it returns null when
    // that locale is not installed.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the locale " << lang << " is missing";
    ProxyEnvironment no_proxy("");
    // The certificate names only the ASCII forms, so TLS verification passes only when the client
    // uses that form.
    const CertPair leaf = make_leaf("international", {"gitlab." + kAscii, "jenkins." + kAscii,
                                                      "posthog." + kAscii, "www." + kAscii, "127.0.0.1"});
    providers::ClientOptions options;
    options.timeout = std::chrono::seconds(5);
    options.ca_file = tls_files().ca;
    // The previous defaults are put back at the end of the test.
    const providers::ClientOptions saved = providers::default_client_options();
    providers::set_default_client_options(options);

    const struct {
        const char* kind;
        std::string extras;  // besides the host
        Extras fields;       // of the connect form, besides the host
        Extras item;
    } kinds[] = {
        {"gitlab", "", Extras::object(), Extras{{"project_id", "42"}}},
        {"jenkins", "username = \"ada\"", Extras{{"username", "ada"}}, Extras{{"job", "build"}}},
        {"posthog", "project_id = \"1\"", Extras::object(), Extras{{"alert_id", "7"}}},
    };
    for (const auto& k : kinds) store_token(fmt::format("{}-i", k.kind), "tok-secret");

    HttpServer server({.tls = &leaf});
    // Every request is answered 403; the texts only need to match across locales, and each request
    // still counts and keeps its headers.
    server.fallback(Reply::with_status(403));
    // Addresses are written with the international name, while the Host header must show the ASCII
    // form.
    const auto address = [&](const char* label) {
        return fmt::format("https://{}.{}:{}", label, kName, server.port());
    };
    const auto reached = [&](const char* label) {
        return fmt::format("{}.{}:{}", label, kAscii, server.port());
    };
    std::string toml;
    for (const auto& k : kinds)
        toml += account_toml(fmt::format("{}-i", k.kind), k.kind,
                             fmt::format("host = {}\n{}", Value(address(k.kind)).dump(), k.extras));
    write_config(toml);
    const auto config = config::load();
    ASSERT_TRUE(config) << config.error();
    const providers::HttpClient client = providers::http_client(options).value();

    std::vector<std::string> outcomes;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        const auto& k = kinds[i];
        const std::string id = fmt::format("{}-i", k.kind);
        Extras fields = k.fields;
        fields["host"] = address(k.kind);
        const config::Service item{"item", "p", k.kind, id, k.item};
        const std::pair<const char*, std::function<std::string()>> requests[] = {
            {"status",
             [&] {
                 const auto s = providers::fetch_status(client, item, &config->accounts.at(i));
                 return s ? s->text : s.error();
             }},
            {"verification",
             [&] { return error_of(providers::verify_account(k.kind, "tok-secret", fields)); }},
            {"listing", [&] { return error_of(providers::list_remote(id)); }},
        };
        for (const auto& [what, send] : requests) {
            // Cleared so that the count and last() refer only to this call.
            server.clear_requests();
            outcomes.push_back(send());
            // Each path must send exactly one request.
            ASSERT_EQ(server.request_count(), 1u) << k.kind << " " << what << ": " << outcomes.back();
            EXPECT_EQ(server.last().header("host"), reached(k.kind)) << k.kind << " " << what;
            EXPECT_TRUE(server.last().has_header("authorization")) << k.kind << " " << what;
        }
    }

    // The website check, straight and through a redirect to the name.
    server.on("GET", "/moved", Reply::redirect(302, address("www") + "/"));
    for (const std::string& url : {address("www") + "/", server.url("/moved")}) {
        server.clear_requests();
        // 403 is passed as the expected status, so the server's fallback answer counts as healthy.
        const auto site = http::check_website(client, url, 403);
        EXPECT_EQ(site.health, Health::Ok) << url << ": " << site.text;
        EXPECT_EQ(server.last().header("host"), reached("www")) << url;
    }
    // A listener on loopback, which the TCP check reaches through the hosts file.
    const Listener port = listen_on("127.0.0.1");
    const auto tcp = network::check_tcp("www." + kName, std::to_string(port.port));
    EXPECT_EQ(tcp.health, Health::Ok) << tcp.text;
    // The DNS check's text is the resolved address.
    EXPECT_EQ(network::check_dns("www." + kName).text, "127.0.0.1");
    const auto certificate = expiry::check_certificate(fmt::format("www.{}:{}", kName, server.port()),
                                                       {.roots_pem = test_ca_pem()});
    EXPECT_EQ(certificate.health, Health::Ok) << certificate.text;
    providers::ClientOptions registry = options;
    // The registry lookup goes to the test server; its result is ignored and only the requested
    // path is checked.
    registry.endpoints.set("rdap", server.origin());
    (void)expiry::check_domain(providers::http_client(registry).value(), kName);
    EXPECT_EQ(server.last().path, "/domain/" + kAscii);

    // One outcome per line, read back by the parent test with read_lines.
    std::ofstream out(outcomes_file);
    for (const std::string& outcome : outcomes) out << outcome << "\n";
    // Restores the saved defaults.
    providers::set_default_client_options(saved);
}

// Pages of 100: one full page then a short one gives 100 + 3 = 103 from two fetches; ten full
// pages give 1000 and stop without an eleventh fetch; a failing page 3 ends after three fetches
// with its own error.
TEST(CollectPages, StopsAtAShortPageOrTheTenth) {
    const struct {
        size_t full_pages;  // pages before the short one
        std::optional<uint64_t> failing;
        size_t fetched;
        std::string result;
    } cases[] = {
        {0, std::nullopt, 1, "3"},      {1, std::nullopt, 2, "103"},    {9, std::nullopt, 10, "903"},
        {10, std::nullopt, 10, "1000"}, {20, std::nullopt, 10, "1000"}, {5, 3, 3, "page 3 failed"},
    };
    for (const auto& c : cases) {
        size_t fetched = 0;
        auto items = providers::collect_pages(100, [&](uint64_t page) -> Result<providers::RemoteItems> {
            ++fetched;
            // A nullopt failing never equals a page number, so those cases never fail.
            if (page == c.failing) return fail(fmt::format("page {} failed", page));
            // Pages up to full_pages hold 100 items; every later page is short, with 3.
            const size_t n = page <= c.full_pages ? 100 : 3;
            return providers::RemoteItems(n, providers::RemoteItem{std::to_string(page), "", {}, {}});
        });
        EXPECT_EQ(items ? std::to_string(items->size()) : items.error(), c.result);
        EXPECT_EQ(fetched, c.fetched);
        if (items && !items->empty()) {
            // Pages are numbered from 1, and the first page's items come first.
            EXPECT_EQ(items->front().id, "1");
        }
    }
}

/*
 * Checks the catalog of providers and check kinds that the screens read. PROVIDERS must line up
 * one to one with the service descriptors, in strictly ascending kind order, and every lookup by
 * kind or check id must match the exact string. Further tests tie catalog flags and forms to the
 * descriptors' list functions and branch params, pin the PostHog region and look-back data, and
 * exercise the per-provider functions that turn a picked remote item into stored params, match
 * stored params back to a remote id, summarise an account and build an item's subtitle.
 */
#include "providers/catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/registry.hpp"

namespace {

using namespace tarvelo::providers;
using tarvelo::Extras;

// Parses a JSON literal into Extras, for inputs and expected values.
Extras json(const char* text) {
    return Extras::parse(text);
}

// Throws on an unknown kind instead of yielding a null reference; GoogleTest reports the exception
// as a test failure.
const ProviderInfo& provider(std::string_view kind) {
    const ProviderInfo* p = provider_info(kind);
    if (!p) throw std::runtime_error("no provider " + std::string(kind));
    return *p;
}

TEST(Catalog, ProvidersInKindOrder) {
    ASSERT_EQ(PROVIDERS.size(), services().size());
    // The same address, not an equal copy: each descriptor's info is the catalog entry itself.
    for (size_t i = 0; i < PROVIDERS.size(); ++i) EXPECT_EQ(&PROVIDERS[i], &services()[i]->info);
    EXPECT_EQ(PROVIDERS.front().name, "App Store Connect");
    EXPECT_EQ(PROVIDERS.back().name, "Vercel");
    // Strictly ascending kinds also means no kind appears twice.
    for (size_t i = 1; i < PROVIDERS.size(); ++i) EXPECT_LT(PROVIDERS[i - 1].kind, PROVIDERS[i].kind);
    for (const auto& p : PROVIDERS) EXPECT_EQ(provider_info(p.kind), &p) << p.kind;

    std::vector<std::string_view> checks;
    for (const auto& c : CHECK_KINDS) checks.push_back(c.id);
    // The check kinds in the order they are listed.
    EXPECT_EQ(checks, (std::vector<std::string_view>{"http", "tls", "domain", "tcp", "dns"}));
}

TEST(Catalog, LookupsCompareWholeWordsExactly) {
    // Lookups fail on a different case, surrounding spaces, an empty kind or a prefix.
    EXPECT_EQ(provider_info("GitHub"), nullptr);
    EXPECT_EQ(provider_info(" github"), nullptr);
    EXPECT_EQ(provider_info("github "), nullptr);
    EXPECT_EQ(provider_info(""), nullptr);
    EXPECT_EQ(provider_info("git"), nullptr);
    ASSERT_NE(provider_info("github"), nullptr);
    EXPECT_EQ(provider_info("github")->name, "GitHub Actions");

    EXPECT_EQ(provider_name("github"), "GitHub Actions");
    // An unknown kind is shown as the kind itself, and an empty kind stays empty.
    EXPECT_EQ(provider_name("foo"), "foo");
    EXPECT_EQ(provider_name(""), "");

    ASSERT_NE(check_kind("http"), nullptr);
    EXPECT_EQ(check_kind("http")->name, "Website or API");
    EXPECT_EQ(check_kind("https"), nullptr);
    EXPECT_EQ(check_kind("HTTP"), nullptr);
    ASSERT_NE(check_kind("tls"), nullptr);
    EXPECT_EQ(check_kind("tls")->name, "Certificate expiry");
    // Provider kinds and check ids are looked up separately: neither finds the other.
    EXPECT_EQ(provider_info("http"), nullptr);
    EXPECT_EQ(check_kind("github"), nullptr);
}

TEST(Catalog, FlagsAndFormsBelongToTheirProviders) {
    std::set<std::string_view> multiline, look_back, manual, region, fields;
    std::map<std::string_view, std::string_view> branch;
    for (const auto& p : PROVIDERS) {
        if (p.multiline_token) multiline.insert(p.kind);
        if (p.picker_look_back) look_back.insert(p.kind);
        if (!p.manual_fields.empty()) manual.insert(p.kind);
        if (p.account_form.variant == AccountForm::Region) region.insert(p.kind);
        if (p.account_form.variant == AccountForm::Fields) fields.insert(p.kind);
        // A Fields form always has fields, and no other variant has any.
        EXPECT_EQ(p.account_form.variant == AccountForm::Fields, !p.account_form.fields.empty()) << p.kind;
        if (p.item_option.variant == ItemOption::Branch) branch[p.kind] = p.item_option.help;
    }
    using Set = std::set<std::string_view>;
    EXPECT_EQ(multiline, (Set{"appstore", "googleplay"}));
    EXPECT_EQ(look_back, (Set{"posthog"}));
    // Items are typed by hand exactly where the service can't list them.
    Set unlisted;
    // A service without a list function is exactly one that has hand-entry fields.
    for (const Descriptor* d : services())
        if (!d->list) unlisted.insert(d->info.kind);
    EXPECT_EQ(manual, unlisted);
    EXPECT_EQ(region, (Set{"posthog"}));
    EXPECT_EQ(fields, (Set{"appstore", "bitbucket", "checkly", "fly", "gitlab", "jenkins"}));
    EXPECT_EQ(provider("posthog").item_option.variant, ItemOption::LookBack);
    // The branch option is offered by exactly the services whose items may name a branch.
    for (const Descriptor* d : services()) {
        bool takes_branch = false;
        // Only an optional branch param counts; a required one would not offer the branch option.
        for (const Param& p : d->params) takes_branch = takes_branch || (p.key == "branch" && !p.required);
        EXPECT_EQ(branch.contains(d->info.kind), takes_branch) << d->info.kind;
    }
    // GitHub, GitLab and Bitbucket share one help text; Buildkite's speaks of builds.
    EXPECT_EQ(branch["github"], "Leave empty to follow the latest run on any branch.");
    EXPECT_EQ(branch["gitlab"], branch["github"]);
    EXPECT_EQ(branch["bitbucket"], branch["github"]);
    EXPECT_EQ(branch["buildkite"], "Leave empty to follow the latest build on any branch.");
}

TEST(Catalog, ConnectAndHandEntryForms) {
    const auto& fly = provider("fly").account_form.fields;
    ASSERT_EQ(fly.size(), 1u);
    EXPECT_EQ(fly[0].key, "org");
    EXPECT_EQ(fly[0].label, "Organization");
    EXPECT_EQ(fly[0].default_value, "personal");

    const auto& bitbucket = provider("bitbucket").account_form.fields;
    ASSERT_EQ(bitbucket.size(), 1u);
    // Bitbucket's workspace has no default, only a placeholder.
    EXPECT_EQ(bitbucket[0].default_value, "");
    EXPECT_EQ(bitbucket[0].placeholder, "my-team");

    const auto& jenkins = provider("jenkins").account_form.fields;
    ASSERT_EQ(jenkins.size(), 2u);
    EXPECT_EQ(jenkins[0].key, "host");
    EXPECT_EQ(jenkins[1].key, "username");

    const auto& gitlab = provider("gitlab").account_form.fields;
    ASSERT_EQ(gitlab.size(), 1u);
    // GitLab's host field defaults to an https address.
    EXPECT_EQ(gitlab[0].default_value.substr(0, 8), "https://");

    // Google Play: the track may stay empty, the package name may not.
    const auto& manual = provider("googleplay").manual_fields;
    ASSERT_EQ(manual.size(), 2u);
    EXPECT_EQ(manual[0].key, "package");
    EXPECT_FALSE(manual[0].optional);
    EXPECT_EQ(manual[1].key, "track");
    EXPECT_TRUE(manual[1].optional);

    const CheckKind* tcp = check_kind("tcp");
    ASSERT_NE(tcp, nullptr);
    ASSERT_EQ(tcp->fields.size(), 2u);
    EXPECT_EQ(tcp->fields[1].key, "port");
    EXPECT_EQ(tcp->fields[1].placeholder, "5432");
    // No check kind field has a default or may be left empty.
    for (const auto& c : CHECK_KINDS) {
        for (const auto& f : c.fields) {
            EXPECT_EQ(f.default_value, "") << c.id;
            EXPECT_FALSE(f.optional) << c.id;
        }
    }
}

// A region choice and a look-back are drawn by the screens from these records alone.
TEST(Catalog, RegionChoicesAndLookBacks) {
    for (const auto& p : PROVIDERS) {
        SCOPED_TRACE(std::string(p.kind));
        // A provider offers a look-back in the picker exactly when it names a remote item for it.
        EXPECT_EQ(p.picker_look_back, !p.look_back_remote.empty());
        // The default look-back must be one of the offered windows, so the choice starts on one of
        // them.
        if (p.item_option.variant == ItemOption::LookBack) {
            bool starts_on_one = false;
            for (const LookBack& w : p.item_option.windows)
                starts_on_one = starts_on_one || w.minutes == p.item_option.default_minutes;
            EXPECT_TRUE(starts_on_one);
        }
        if (p.account_form.variant != AccountForm::Region) continue;
        const FieldSpec& region = p.account_form.region;
        EXPECT_EQ(region.kind, FieldSpec::Choice);
        bool asks_for_host = false, starts_on_one = false;
        // Every region option either has an https host or leaves it empty to ask for one; at least
        // one must ask, and the default value must be one of the options.
        for (const ChoiceOption& o : region.options) {
            if (o.host.empty())
                asks_for_host = true;
            else
                EXPECT_EQ(o.host.substr(0, 8), "https://") << o.value;
            starts_on_one = starts_on_one || o.value == region.default_value;
        }
        EXPECT_TRUE(asks_for_host);
        EXPECT_TRUE(starts_on_one);
        EXPECT_EQ(p.account_form.host.kind, FieldSpec::Text);
    }

    const ProviderInfo& posthog = provider("posthog");
    const AccountForm& form = posthog.account_form;
    EXPECT_EQ(form.region.key, "region");
    EXPECT_EQ(form.region.label, "Region");
    EXPECT_EQ(form.region.default_value, "us");
    std::vector<std::string> options;
    for (const ChoiceOption& o : form.region.options)
        options.push_back(std::string(o.value) + " " + std::string(o.label) +
                          (o.host.empty() ? "" : " host"));
    // The " host" suffix marks options with a fixed host: us and eu have one, custom asks for it.
    EXPECT_EQ(options, (std::vector<std::string>{"us US host", "eu EU host", "custom Custom"}));
    EXPECT_EQ(form.host.key, "host");
    EXPECT_EQ(form.host.label, "Host");
    EXPECT_EQ(form.host.help, "The address of your self-hosted PostHog.");
    EXPECT_EQ(posthog.look_back_remote, "events");
    // 360 minutes is the "6 h" window.
    EXPECT_EQ(posthog.item_option.default_minutes, 360u);
    EXPECT_EQ(posthog.item_option.help, "Fails when no event arrived within this time.");
    std::vector<std::string> windows;
    for (const LookBack& w : posthog.item_option.windows)
        windows.push_back(std::string(w.short_label) + "=" + std::to_string(w.minutes));
    EXPECT_EQ(windows,
              (std::vector<std::string>{"1 h=60", "6 h=360", "24 h=1440", "7 d=10080", "1 mo=43200"}));
}

TEST(Catalog, HelpTextsFitLinux) {
    const auto& help = provider("appstore").token_help;
    // The App Store help gives Linux clipboard commands and none for macOS.
    EXPECT_EQ(help.find("pbcopy"), std::string_view::npos);
    EXPECT_NE(help.find("(in a terminal: xclip -selection clipboard < AuthKey_XXXX.p8, or wl-copy < "
                        "AuthKey_XXXX.p8 on Wayland)."),
              std::string_view::npos);
    EXPECT_EQ(help.substr(0, 26), "In App Store Connect, open");

    const auto& buildkite = provider("buildkite").token_help;
    EXPECT_EQ(buildkite.substr(0, 24), "Create an API token at b");  // host and path, no scheme
    EXPECT_EQ(buildkite.find("://"), std::string_view::npos);

    // On Linux the secret store is the keyring.
    EXPECT_EQ(provider("appstore").token_note, "The private key stays in your keyring.");
    EXPECT_EQ(provider("googleplay").token_note, "The key stays in your keyring.");
    // No token help or note mentions a Keychain.
    for (const auto& p : PROVIDERS) {
        for (std::string_view text : {p.token_help, p.token_note})
            EXPECT_EQ(text.find("Keychain"), std::string_view::npos) << p.kind;
    }
}

TEST(Catalog, ScopeParams) {
    const Extras none = Extras::object();
    // Vercel stores no params for an empty scope and team_id otherwise; Neon ignores the scope.
    EXPECT_EQ(provider("vercel").scope_params("", none), Extras::object());
    EXPECT_EQ(provider("vercel").scope_params("team_1", none), json(R"({"team_id":"team_1"})"));
    EXPECT_EQ(provider("github").scope_params("octo", none), json(R"({"login":"octo"})"));
    EXPECT_EQ(provider("neon").scope_params("ignored", none), Extras::object());

    // Entered fields are read as parameter texts; the order of the keys is kept.
    const Extras fields =
        json(R"({"key_id":"K1","issuer_id":"no","host":"https://git.example","username":"u"})");
    // Each provider keeps only its own keys: App Store takes key_id from the fields and issuer_id
    // from the scope, over the field's "no"; GitLab takes host from the fields and username from
    // the scope; Jenkins keeps both fields and ignores the scope.
    EXPECT_EQ(provider("appstore").scope_params("ISS", fields).dump(),
              R"({"key_id":"K1","issuer_id":"ISS"})");
    EXPECT_EQ(provider("gitlab").scope_params("me", fields).dump(),
              R"({"host":"https://git.example","username":"me"})");
    EXPECT_EQ(provider("jenkins").scope_params("scope", fields).dump(),
              R"({"host":"https://git.example","username":"u"})");
    // A blank host is trimmed to empty, region is not stored, and the scope becomes project_id.
    EXPECT_EQ(provider("posthog").scope_params("7", json(R"({"host":"   ","region":"eu"})")).dump(),
              R"({"host":"","project_id":"7"})");
    // A field that isn't text is stored as an empty text.
    EXPECT_EQ(provider("appstore").scope_params("ISS", json(R"({"key_id":5})")).dump(),
              R"({"key_id":"","issuer_id":"ISS"})");
}

TEST(Catalog, AccountSummaries) {
    // A non-blank team_id reads as a team; a blank one as the personal account.
    EXPECT_EQ(provider("vercel").account_summary(json(R"({"team_id":"t"})")),
              (SummaryRows{{"Scope", "Team"}}));
    EXPECT_EQ(provider("vercel").account_summary(json(R"({"team_id":" "})")),
              (SummaryRows{{"Scope", "Personal account"}}));
    EXPECT_EQ(provider("gitlab").account_summary(json(R"({"username":"me","host":"https://g"})")),
              (SummaryRows{{"Host", "https://g"}, {"User", "me"}}));
    // A non-text organization is shown empty; Railway has no summary rows at all.
    EXPECT_EQ(provider("sentry").account_summary(json(R"({"org":3})")), (SummaryRows{{"Organization", ""}}));
    EXPECT_TRUE(provider("railway").account_summary(json(R"({"project_id":"p"})")).empty());
}

TEST(Catalog, RemoteItemParams) {
    // Options carry the chosen look-back minutes, which only PostHog reads.
    const Extras options = json(R"({"minutes":360})");
    const RemoteItem repo{"octo/tray", "tray", std::nullopt, std::nullopt};
    const Extras github = provider("github").remote_item_params(repo, options);
    // GitHub stores the repository and an explicit null branch.
    EXPECT_EQ(github.dump(), R"({"repo":"octo/tray","branch":null})");

    const RemoteItem service{"svc", "web", std::nullopt, std::nullopt};
    // Without an environment on the item, Railway stores an empty environment_id.
    EXPECT_EQ(provider("railway").remote_item_params(service, options).dump(),
              R"({"environment_id":"","service_id":"svc"})");
    const RemoteItem with_env{"svc", "web", "env", std::nullopt};
    EXPECT_EQ(provider("railway").remote_item_params(with_env, options).dump(),
              R"({"environment_id":"env","service_id":"svc"})");

    const auto& posthog = provider("posthog");
    const RemoteItem events{"events", "Events", std::nullopt, std::nullopt};
    // Only a positive integer is kept; a missing, negative, fractional or text value falls back to
    // the default 360.
    const struct {
        const char* options;
        const char* stored;
    } look_back[] = {
        {R"({"minutes":1440})", R"({"alert_id":null,"minutes":1440})"},
        {R"({})", R"({"alert_id":null,"minutes":360})"},
        {R"({"minutes":-60})", R"({"alert_id":null,"minutes":360})"},
        {R"({"minutes":60.0})", R"({"alert_id":null,"minutes":360})"},
        {R"({"minutes":"60"})", R"({"alert_id":null,"minutes":360})"},
    };
    for (const auto& c : look_back) {
        EXPECT_EQ(posthog.remote_item_params(events, json(c.options)).dump(), c.stored) << c.options;
    }
    // 90 is not among the offered windows and is still kept, so any positive integer passes.
    EXPECT_EQ(posthog.remote_item_params(events, Extras{{"minutes", 90}}).dump(),
              R"({"alert_id":null,"minutes":90})");
    const RemoteItem alert{"42", "Error spike", std::nullopt, std::nullopt};
    // Any other id is an alert: only alert_id is stored, without minutes.
    EXPECT_EQ(posthog.remote_item_params(alert, options).dump(), R"({"alert_id":"42"})");

    // Google Play can't list items, so a picked item stores nothing.
    EXPECT_EQ(provider("googleplay").remote_item_params(repo, options), Extras::object());
}

// Whatever a provider stores for a picked item, the picker then sees that item as added. A service that
// can't list its items has no picker.
TEST(Catalog, StoredItemsMatchTheirRemoteRow) {
    const Extras options = json(R"({"minutes":360})");
    // For every listable provider, what it stores for id-1 matches that exact id only, and empty
    // params match no id.
    for (const Descriptor* d : services()) {
        if (!d->list) continue;
        const ProviderInfo& p = d->info;
        const RemoteItem item{"id-1", "name", "env-1", std::nullopt};
        const Extras stored = p.remote_item_params(item, options);
        EXPECT_TRUE(p.matches_remote(stored, "id-1")) << p.kind;
        EXPECT_FALSE(p.matches_remote(stored, "id-2")) << p.kind;
        EXPECT_FALSE(p.matches_remote(stored, "id-1 ")) << p.kind;
        EXPECT_FALSE(p.matches_remote(Extras::object(), "id-1")) << p.kind;
    }
}

TEST(Catalog, MatchesRemote) {
    const auto& github = provider("github");
    // Matching is exact, with trailing spaces counting.
    EXPECT_TRUE(github.matches_remote(json(R"({"repo":"o/r"})"), "o/r"));
    EXPECT_FALSE(github.matches_remote(json(R"({"repo":"o/r "})"), "o/r"));
    // GitHub's names ignore case, as GitHub compares them; Jenkins' job names don't.
    EXPECT_TRUE(github.matches_remote(json(R"({"repo":"Acme/Web"})"), "acme/web"));
    EXPECT_FALSE(github.matches_remote(json(R"({"repo":"acme/web-"})"), "acme/web"));
    EXPECT_FALSE(provider("jenkins").matches_remote(json(R"({"job":"Deploy"})"), "deploy"));
    // Empty or blank ids never match, even against the same stored text.
    EXPECT_FALSE(github.matches_remote(json(R"({"repo":""})"), ""));
    EXPECT_FALSE(github.matches_remote(json(R"({"repo":"  "})"), "  "));
    const auto& uptime = provider("uptimerobot");
    EXPECT_TRUE(uptime.matches_remote(json(R"({"monitor_id":"7"})"), "7"));
    // A numeric monitor_id doesn't match its text form.
    EXPECT_FALSE(uptime.matches_remote(json(R"({"monitor_id":7})"), "7"));

    const auto& posthog = provider("posthog");
    // Anything without a non-blank text alert_id is the events item, including a numeric alert_id
    // and a blank one.
    for (const char* events_item :
         {R"({})", R"({"alert_id":null})", R"({"alert_id":5})", R"({"alert_id":" "})", R"({"minutes":60})"}) {
        EXPECT_TRUE(posthog.matches_remote(json(events_item), "events")) << events_item;
        EXPECT_FALSE(posthog.matches_remote(json(events_item), "5")) << events_item;
    }
    EXPECT_FALSE(posthog.matches_remote(json(R"({"alert_id":"5"})"), "events"));
    EXPECT_TRUE(posthog.matches_remote(json(R"({"alert_id":"5"})"), "5"));

    EXPECT_FALSE(provider("googleplay").matches_remote(json(R"({"package":"a"})"), "a"));
}

TEST(Catalog, ItemSubtitles) {
    // Notable cases: GitHub keeps a branch verbatim with its spaces, while Bitbucket drops a blank
    // branch; Buildkite without a pipeline leaves "Pipeline " with a trailing space; Google Play's
    // track defaults to production; PostHog shows 90 as "90 min", 360 as "6 hours" and 43200 as "1
    // month", with invalid minutes falling back to 6 hours; a TCP port may be a number or text,
    // and a negative one is dropped; an unknown kind yields the kind itself.
    const struct {
        const char* kind;
        const char* params;
        const char* subtitle;
    } cases[] = {
        {"github", R"({"repo":"o/r"})", "o/r"},
        {"github", R"({"repo":"o/r","branch":" dev "})", "o/r \u00b7  dev "},
        {"bitbucket", R"({"repo":"o/r","branch":"  "})", "o/r"},
        {"gitlab", R"({"project_id":"1","branch":"main"})", "Pipelines \u00b7 main"},
        {"gitlab", R"({})", "Pipelines"},
        {"buildkite", R"({})", "Pipeline "},
        {"buildkite", R"({"pipeline":"deploy","branch":"main"})", "Pipeline deploy \u00b7 main"},
        {"sentry", R"({"project":"web"})", "Unresolved issues of web"},
        {"googleplay", R"({"package":"com.example.app"})", "com.example.app \u00b7 production"},
        {"googleplay", R"({"package":"com.example.app","track":"beta"})", "com.example.app \u00b7 beta"},
        {"posthog", R"({"alert_id":"5","minutes":60})", "Alert"},
        {"posthog", R"({"minutes":90})", "Events arriving \u00b7 last 90 min"},
        {"posthog", R"({"minutes":360})", "Events arriving \u00b7 last 6 hours"},
        {"posthog", R"({})", "Events arriving \u00b7 last 6 hours"},
        {"posthog", R"({"minutes":43200})", "Events arriving \u00b7 last 1 month"},
        {"posthog", R"({"minutes":60.0})", "Events arriving \u00b7 last 6 hours"},
        {"posthog", R"({"minutes":-60})", "Events arriving \u00b7 last 6 hours"},
        {"postmark", R"({})", "Bounces and complaints, last 7 days"},
        {"fly", R"({})", "Machines and health checks"},
        {"http", R"({"url":"https://example.com/health"})", "https://example.com/health"},
        {"tls", R"({"host":"example.com"})", "Certificate of example.com"},
        {"domain", R"({"domain":"example.com"})", "Registration of example.com"},
        {"tcp", R"({"host":"db","port":5432})", "db:5432"},
        {"tcp", R"({"host":"db","port":"5432"})", "db:5432"},
        {"tcp", R"({"host":"db","port":-1})", "db:"},
        {"dns", R"({"host":"example.com"})", "Resolves example.com"},
        {"nope", R"({"url":"x"})", "nope"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_subtitle(c.kind, json(c.params)), c.subtitle) << c.kind;
}

}  // namespace

#include "providers/catalog.hpp"

#include "core/text.hpp"

namespace tarvelo::providers {
namespace {

// A parameter's text: a string with something besides white space, unchanged; otherwise empty.
std::string text_of(const Extras& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    const auto& s = it->get_ref<const std::string&>();
    return text::is_blank(s) ? std::string() : s;
}

// A parameter that is an integer of zero or more, whichever way the JSON holds it.
std::optional<uint64_t> count_of(const Extras& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::string joined(std::string first, const std::string& second) {
    if (second.empty()) return first;
    return first + " \u00b7 " + second;
}

// --- scope_params ---------------------------------------------------------------------------------

template <const char* Key>
Extras scope_as(const std::string& scope, const Extras&) {
    Extras e = empty_extras();
    e[Key] = scope;
    return e;
}

// --- account_summary ------------------------------------------------------------------------------

template <const char* Label, const char* Key>
SummaryRows summary_of(const Extras& params) {
    return {{Label, text_of(params, Key)}};
}

// --- remote_item_params and matches_remote --------------------------------------------------------

template <const char* Key>
Extras store_id(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    e[Key] = item.id;
    return e;
}

// Items that follow a branch start on every branch.
template <const char* Key>
Extras store_id_any_branch(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    e[Key] = item.id;
    e["branch"] = nullptr;
    return e;
}

template <const char* Key>
bool id_matches(const Extras& params, std::string_view remote_id) {
    const std::string stored = text_of(params, Key);
    return !stored.empty() && stored == remote_id;
}

template <const char* Text>
std::string fixed_subtitle(const Extras&) {
    return Text;
}

std::string look_back_text(const Extras& params) {
    const auto minutes = count_of(params, "minutes");
    if (!minutes) return "6 hours";
    for (const auto& l : posthog::LOOK_BACK) {
        if (l.minutes == *minutes) return std::string(l.long_label);
    }
    return std::to_string(*minutes) + " min";
}

constexpr char k_account_id[] = "account_id";
constexpr char k_alert_id[] = "alert_id";
constexpr char k_app[] = "app";
constexpr char k_app_id[] = "app_id";
constexpr char k_check_id[] = "check_id";
constexpr char k_client_email[] = "client_email";
constexpr char k_endpoint_id[] = "endpoint_id";
constexpr char k_job[] = "job";
constexpr char k_login[] = "login";
constexpr char k_metric[] = "metric";
constexpr char k_monitor_id[] = "monitor_id";
constexpr char k_org[] = "org";
constexpr char k_owner_id[] = "owner_id";
constexpr char k_pipeline[] = "pipeline";
constexpr char k_project[] = "project";
constexpr char k_project_id[] = "project_id";
constexpr char k_project_ref[] = "project_ref";
constexpr char k_repo[] = "repo";
constexpr char k_service_id[] = "service_id";
constexpr char k_site_id[] = "site_id";
constexpr char k_workspace[] = "workspace";

constexpr char l_account_id[] = "Account ID";
constexpr char l_organization[] = "Organization";
constexpr char l_service_account[] = "Service account";
constexpr char l_user[] = "User";
constexpr char l_workspace[] = "Workspace";

constexpr char s_app_store[] = "App Store review status";
constexpr char s_check[] = "Check status";
constexpr char s_eas[] = "Latest iOS and Android builds";
constexpr char s_fly[] = "Machines and health checks";
constexpr char s_jenkins[] = "Last build";
constexpr char s_neon[] = "Latest operation";
constexpr char s_netlify[] = "Netlify site";
constexpr char s_pages[] = "Pages deployments";
constexpr char s_postmark[] = "Bounces and complaints, last 7 days";
constexpr char s_railway[] = "Railway service";
constexpr char s_render[] = "Render service";
constexpr char s_resend[] = "Bounces and failures, last 100 emails";
constexpr char s_stripe[] = "Webhook endpoint";
constexpr char s_supabase[] = "Project status";
constexpr char s_uptime[] = "Uptime monitor";
constexpr char s_vercel[] = "Production deployments";

// --- the providers' own functions -----------------------------------------------------------------

Extras appstore_scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["key_id"] = text_of(fields, "key_id");
    e["issuer_id"] = scope;
    return e;
}

Extras gitlab_scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e["username"] = scope;
    return e;
}

// The server is the scope: what was entered is stored, the scope value is not used.
Extras jenkins_scope(const std::string&, const Extras& fields) {
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e["username"] = text_of(fields, "username");
    return e;
}

Extras posthog_scope(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e["project_id"] = scope;
    return e;
}

// A personal account has no team.
Extras vercel_scope(const std::string& scope, const Extras&) {
    Extras e = empty_extras();
    if (!scope.empty()) e["team_id"] = scope;
    return e;
}

SummaryRows appstore_summary(const Extras& p) {
    return {{"Key ID", text_of(p, "key_id")}, {"Issuer ID", text_of(p, "issuer_id")}};
}

SummaryRows gitlab_summary(const Extras& p) {
    return {{"Host", text_of(p, "host")}, {"User", text_of(p, "username")}};
}

SummaryRows jenkins_summary(const Extras& p) {
    return {{"Address", text_of(p, "host")}, {"User", text_of(p, "username")}};
}

SummaryRows posthog_summary(const Extras& p) {
    return {{"Host", text_of(p, "host")}, {"Project", text_of(p, "project_id")}};
}

SummaryRows vercel_summary(const Extras& p) {
    return {{"Scope", text_of(p, "team_id").empty() ? "Personal account" : "Team"}};
}

Extras railway_item(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    e["environment_id"] = item.secondary_id.value_or("");
    e["service_id"] = item.id;
    return e;
}

// The "events" row watches incoming events over the picked look-back; every other row is an alert.
Extras posthog_item(const RemoteItem& item, const Extras& options) {
    Extras e = empty_extras();
    if (item.id == "events") {
        e["alert_id"] = nullptr;
        e["minutes"] = count_of(options, "minutes").value_or(posthog::DEFAULT_LOOK_BACK_MINUTES);
    } else {
        e["alert_id"] = item.id;
    }
    return e;
}

bool posthog_matches(const Extras& params, std::string_view remote_id) {
    const std::string alert = text_of(params, "alert_id");
    if (remote_id == "events") return alert.empty();
    return !alert.empty() && alert == remote_id;
}

std::string repo_subtitle(const Extras& p) {
    return joined(text_of(p, "repo"), text_of(p, "branch"));
}
std::string gitlab_subtitle(const Extras& p) {
    return joined("Pipelines", text_of(p, "branch"));
}
std::string buildkite_subtitle(const Extras& p) {
    return joined("Pipeline " + text_of(p, "pipeline"), text_of(p, "branch"));
}
std::string sentry_subtitle(const Extras& p) {
    return "Unresolved issues of " + text_of(p, "project");
}

std::string googleplay_subtitle(const Extras& p) {
    std::string track = text_of(p, "track");
    if (track.empty()) track = "production";
    return text_of(p, "package") + " \u00b7 " + track;
}

std::string posthog_subtitle(const Extras& p) {
    if (!text_of(p, "alert_id").empty()) return "Alert";
    return "Events arriving \u00b7 last " + look_back_text(p);
}

std::string http_subtitle(const Extras& p) {
    return text_of(p, "url");
}
std::string tls_subtitle(const Extras& p) {
    return "Certificate of " + text_of(p, "host");
}
std::string domain_subtitle(const Extras& p) {
    return "Registration of " + text_of(p, "domain");
}
std::string dns_subtitle(const Extras& p) {
    return "Resolves " + text_of(p, "host");
}
std::string tcp_subtitle(const Extras& p) {
    const auto port = count_of(p, "port");
    return text_of(p, "host") + ":" + (port ? std::to_string(*port) : text_of(p, "port"));
}

// --- form fields ----------------------------------------------------------------------------------

constexpr FieldSpec APPSTORE_FIELDS[] = {
    {"key_id", "Key ID", "Listed next to the key in App Store Connect.", "", "", false},
    {"issuer_id", "Issuer ID", "Shown above the list of keys.", "", "", false},
};
constexpr FieldSpec BITBUCKET_FIELDS[] = {
    {"workspace", "Workspace", "The ID in your Bitbucket URLs.", "my-team", "", false},
};
constexpr FieldSpec CHECKLY_FIELDS[] = {
    {"account_id", "Account ID", "Under Account settings \u2192 General.", "", "", false},
};
constexpr FieldSpec FLY_FIELDS[] = {
    {"org", "Organization", "The slug of your Fly.io organization.", "", "personal", false},
};
constexpr FieldSpec GITLAB_FIELDS[] = {
    {"host", "Host", "Change it for a self-hosted GitLab.", "", "https://gitlab.com", false},
};
constexpr FieldSpec JENKINS_FIELDS[] = {
    {"host", "Address", "", "https://jenkins.example.com", "", false},
    {"username", "User name", "", "", "", false},
};
constexpr FieldSpec GOOGLEPLAY_MANUAL_FIELDS[] = {
    {"package", "Package name", "Google Play can't list your apps, so type it.", "com.example.app", "",
     false},
    {"track", "Track", "production, beta, alpha or internal.", "production", "", true},
};

constexpr FieldSpec HTTP_FIELDS[] = {
    {"url", "URL", "Healthy when it answers with a 2xx status.", "https://api.example.com/health", "", false},
};
constexpr FieldSpec TLS_FIELDS[] = {
    {"host", "Host", "Warns 14 days ahead and fails in the last 3.", "example.com", "", false},
};
constexpr FieldSpec DOMAIN_FIELDS[] = {
    {"domain", "Domain",
     "The registered domain, like example.com. Warns 30 days ahead and fails in the last 7.", "example.com",
     "", false},
};
constexpr FieldSpec TCP_FIELDS[] = {
    {"host", "Host", "", "db.example.com", "", false},
    {"port", "Port", "Healthy when something accepts a connection.", "5432", "", false},
};
constexpr FieldSpec DNS_FIELDS[] = {
    {"host", "Name", "Healthy when it resolves to at least one address.", "example.com", "", false},
};

constexpr ItemOption BRANCH_RUN{ItemOption::Branch, "Leave empty to follow the latest run on any branch."};
constexpr ItemOption BRANCH_BUILD{ItemOption::Branch,
                                  "Leave empty to follow the latest build on any branch."};

}  // namespace

Extras no_params(const std::string&, const Extras&) {
    return empty_extras();
}
Extras no_params(const RemoteItem&, const Extras&) {
    return empty_extras();
}
SummaryRows no_summary(const Extras&) {
    return {};
}
bool never_matches(const Extras&, std::string_view) {
    return false;
}

constexpr std::array<ProviderInfo, 24> PROVIDERS{{
    {
        .kind = "appstore",
        .name = "App Store Connect",
        .description = "Review status of your apps",
        .token_label = "Private key (.p8)",
        .token_help =
            "In App Store Connect, open Users and Access \u2192 Integrations \u2192 App Store Connect "
            "API, create a key with the App Manager role and download its .p8 file. Paste the file's "
            "contents below (in a terminal: xclip -selection clipboard < AuthKey_XXXX.p8, or "
            "wl-copy < AuthKey_XXXX.p8 on Wayland).",
        .token_note = "The private key stays in your keyring.",
        .multiline_token = true,
        .account_form = {AccountForm::Fields, APPSTORE_FIELDS},
        .scope_label = "Account",
        .scope_params = appstore_scope,
        .account_summary = appstore_summary,
        .noun = "apps",
        .picker_title = "App Store Connect \u00b7 choose apps",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_app_id>,
        .matches_remote = id_matches<k_app_id>,
        .item_subtitle = fixed_subtitle<s_app_store>,
    },
    {
        .kind = "betterstack",
        .name = "Better Stack",
        .description = "Uptime monitors",
        .token_label = "API token",
        .token_help =
            "In Better Stack Uptime, open Settings \u2192 API tokens and create an Uptime API token.",
        .token_note = "It can read the monitors of one team.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Team",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "monitors",
        .picker_title = "Better Stack \u00b7 choose monitors",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_monitor_id>,
        .matches_remote = id_matches<k_monitor_id>,
        .item_subtitle = fixed_subtitle<s_uptime>,
    },
    {
        .kind = "bitbucket",
        .name = "Bitbucket Pipelines",
        .description = "Pipelines of a repository",
        .token_label = "API token",
        .token_help =
            "In Bitbucket, open your workspace's Settings \u2192 Access tokens and create a token with "
            "read access to repositories and pipelines.",
        .token_note = "A workspace token only sees that workspace.",
        .multiline_token = false,
        .account_form = {AccountForm::Fields, BITBUCKET_FIELDS},
        .scope_label = "Workspace",
        .scope_params = scope_as<k_workspace>,
        .account_summary = summary_of<l_workspace, k_workspace>,
        .noun = "repositories",
        .picker_title = "Bitbucket \u00b7 choose repositories",
        .manual_fields = {},
        .item_option = BRANCH_RUN,
        .picker_look_back = false,
        .remote_item_params = store_id_any_branch<k_repo>,
        .matches_remote = id_matches<k_repo>,
        .item_subtitle = repo_subtitle,
    },
    {
        .kind = "buildkite",
        .name = "Buildkite",
        .description = "Builds of an organization",
        .token_label = "API token",
        .token_help = "Create an API token at buildkite.com/user/api-access-tokens. Allow the "
                      "read_organizations, read_pipelines and read_builds scopes.",
        .token_note = "Read-only access is enough.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Organization",
        .scope_params = scope_as<k_org>,
        .account_summary = summary_of<l_organization, k_org>,
        .noun = "pipelines",
        .picker_title = "Buildkite \u00b7 choose pipelines",
        .manual_fields = {},
        .item_option = BRANCH_BUILD,
        .picker_look_back = false,
        .remote_item_params = store_id_any_branch<k_pipeline>,
        .matches_remote = id_matches<k_pipeline>,
        .item_subtitle = buildkite_subtitle,
    },
    {
        .kind = "checkly",
        .name = "Checkly",
        .description = "Status of your checks",
        .token_label = "API token",
        .token_help = "In Checkly, open User settings \u2192 API keys and create a key.",
        .token_note = "Read access is enough.",
        .multiline_token = false,
        .account_form = {AccountForm::Fields, CHECKLY_FIELDS},
        .scope_label = "Account",
        .scope_params = scope_as<k_account_id>,
        .account_summary = summary_of<l_account_id, k_account_id>,
        .noun = "checks",
        .picker_title = "Checkly \u00b7 choose checks",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_check_id>,
        .matches_remote = id_matches<k_check_id>,
        .item_subtitle = fixed_subtitle<s_check>,
    },
    {
        .kind = "cloudflare",
        .name = "Cloudflare Pages",
        .description = "Deployments of Pages projects",
        .token_label = "API token",
        .token_help = "In Cloudflare, open My Profile \u2192 API Tokens and create a custom token with the "
                      "permission Account \u2192 Cloudflare Pages \u2192 Read.",
        .token_note = "Read-only access is enough.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = scope_as<k_account_id>,
        .account_summary = summary_of<l_account_id, k_account_id>,
        .noun = "Pages projects",
        .picker_title = "Cloudflare \u00b7 choose Pages projects",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_project>,
        .matches_remote = id_matches<k_project>,
        .item_subtitle = fixed_subtitle<s_pages>,
    },
    {
        .kind = "eas",
        .name = "Expo (EAS)",
        .description = "Latest iOS and Android builds",
        .token_label = "API token",
        .token_help = "In Expo, open Account settings \u2192 Access tokens and create a token.",
        .token_note = "It can read the apps of your account.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "apps",
        .picker_title = "Expo \u00b7 choose apps",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_app_id>,
        .matches_remote = id_matches<k_app_id>,
        .item_subtitle = fixed_subtitle<s_eas>,
    },
    {
        .kind = "fly",
        .name = "Fly.io",
        .description = "Health of your apps",
        .token_label = "API token",
        .token_help = "In a terminal, run: fly tokens create readonly <your organization>. Paste the whole "
                      "value it prints.",
        .token_note = "A read-only token is enough.",
        .multiline_token = false,
        .account_form = {AccountForm::Fields, FLY_FIELDS},
        .scope_label = "Organization",
        .scope_params = scope_as<k_org>,
        .account_summary = summary_of<l_organization, k_org>,
        .noun = "apps",
        .picker_title = "Fly.io \u00b7 choose apps",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_app>,
        .matches_remote = id_matches<k_app>,
        .item_subtitle = fixed_subtitle<s_fly>,
    },
    {
        .kind = "github",
        .name = "GitHub Actions",
        .description = "Workflow runs of a repository",
        .token_label = "API token",
        .token_help = "In GitHub, open Settings \u2192 Developer settings \u2192 Personal access tokens and "
                      "create a fine-grained token. Give it read access to Actions and Metadata on the "
                      "repositories to watch.",
        .token_note = "Read-only access is enough.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = scope_as<k_login>,
        .account_summary = summary_of<l_user, k_login>,
        .noun = "repositories",
        .picker_title = "GitHub \u00b7 choose repositories",
        .manual_fields = {},
        .item_option = BRANCH_RUN,
        .picker_look_back = false,
        .remote_item_params = store_id_any_branch<k_repo>,
        .matches_remote = id_matches<k_repo>,
        .item_subtitle = repo_subtitle,
    },
    {
        .kind = "gitlab",
        .name = "GitLab CI",
        .description = "Pipelines of a project",
        .token_label = "API token",
        .token_help = "In GitLab, open Preferences \u2192 Access tokens and create a personal access token "
                      "with the read_api scope.",
        .token_note = "Read-only access is enough.",
        .multiline_token = false,
        .account_form = {AccountForm::Fields, GITLAB_FIELDS},
        .scope_label = "Account",
        .scope_params = gitlab_scope,
        .account_summary = gitlab_summary,
        .noun = "projects",
        .picker_title = "GitLab \u00b7 choose projects",
        .manual_fields = {},
        .item_option = BRANCH_RUN,
        .picker_look_back = false,
        .remote_item_params = store_id_any_branch<k_project_id>,
        .matches_remote = id_matches<k_project_id>,
        .item_subtitle = gitlab_subtitle,
    },
    {
        .kind = "googleplay",
        .name = "Google Play",
        .description = "Release status of your apps",
        .token_label = "Service account key (JSON)",
        .token_help = "In Google Cloud, create a service account and download its JSON key. In Play Console, "
                      "open Users and permissions and invite the service account's email with permission to "
                      "view app information. Paste the JSON below.",
        .token_note = "The key stays in your keyring.",
        .multiline_token = true,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = scope_as<k_client_email>,
        .account_summary = summary_of<l_service_account, k_client_email>,
        .noun = "apps",
        .picker_title = "Google Play \u00b7 add an app by package name",
        .manual_fields = GOOGLEPLAY_MANUAL_FIELDS,
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = no_params,
        .matches_remote = never_matches,
        .item_subtitle = googleplay_subtitle,
    },
    {
        .kind = "jenkins",
        .name = "Jenkins",
        .description = "Last builds of your jobs",
        .token_label = "API token",
        .token_help =
            "In Jenkins, open your user menu \u2192 Security \u2192 API Token, and add a new token.",
        .token_note = "It is used with your user name.",
        .multiline_token = false,
        .account_form = {AccountForm::Fields, JENKINS_FIELDS},
        .scope_label = "Server",
        .scope_params = jenkins_scope,
        .account_summary = jenkins_summary,
        .noun = "jobs",
        .picker_title = "Jenkins \u00b7 choose jobs",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_job>,
        .matches_remote = id_matches<k_job>,
        .item_subtitle = fixed_subtitle<s_jenkins>,
    },
    {
        .kind = "neon",
        .name = "Neon",
        .description = "Operations on your projects",
        .token_label = "API token",
        .token_help = "In Neon, open Account settings \u2192 API keys and create a key.",
        .token_note = "Fails when the latest operation, like a restart or a branch, failed.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "projects",
        .picker_title = "Neon \u00b7 choose projects",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_project_id>,
        .matches_remote = id_matches<k_project_id>,
        .item_subtitle = fixed_subtitle<s_neon>,
    },
    {
        .kind = "netlify",
        .name = "Netlify",
        .description = "Deploys of your sites",
        .token_label = "API token",
        .token_help = "In Netlify, open User settings \u2192 Applications \u2192 Personal access tokens, and "
                      "create a new token.",
        .token_note = "It can read all of your sites.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "sites",
        .picker_title = "Netlify \u00b7 choose sites",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_site_id>,
        .matches_remote = id_matches<k_site_id>,
        .item_subtitle = fixed_subtitle<s_netlify>,
    },
    {
        .kind = "posthog",
        .name = "PostHog",
        .description = "Alerts and incoming events of a project",
        .token_label = "API token",
        .token_help = "In PostHog, open your account settings and create a personal API key under Personal "
                      "API keys. Give it the project:read, alert:read and query:read scopes.",
        .token_note = "Read-only scopes are enough.",
        .multiline_token = false,
        .account_form = {AccountForm::Region},
        .scope_label = "Project",
        .scope_params = posthog_scope,
        .account_summary = posthog_summary,
        .noun = "alerts and checks",
        .picker_title = "PostHog \u00b7 choose alerts and checks",
        .manual_fields = {},
        .item_option = {ItemOption::LookBack},
        .picker_look_back = true,
        .remote_item_params = posthog_item,
        .matches_remote = posthog_matches,
        .item_subtitle = posthog_subtitle,
    },
    {
        .kind = "postmark",
        .name = "Postmark",
        .description = "Bounces and spam complaints",
        .token_label = "API token",
        .token_help = "In Postmark, open your server, then API Tokens, and copy a Server API token.",
        .token_note = "Warns at 5% bounces or complaints over a week and fails at 10%.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Server",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "checks",
        .picker_title = "Postmark \u00b7 choose delivery health",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_metric>,
        .matches_remote = id_matches<k_metric>,
        .item_subtitle = fixed_subtitle<s_postmark>,
    },
    {
        .kind = "railway",
        .name = "Railway",
        .description = "Deployments of a project",
        .token_label = "API token",
        .token_help =
            "In Railway, open your project, then Settings \u2192 Tokens. Create a project token for "
            "the environment you want to watch.",
        .token_note = "A project token can only read that one project.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Project",
        .scope_params = scope_as<k_project_id>,
        .account_summary = no_summary,
        .noun = "services",
        .picker_title = "Railway \u00b7 choose services",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = railway_item,
        .matches_remote = id_matches<k_service_id>,
        .item_subtitle = fixed_subtitle<s_railway>,
    },
    {
        .kind = "render",
        .name = "Render",
        .description = "Deploys of your services",
        .token_label = "API token",
        .token_help = "In Render, open Account Settings \u2192 API Keys and create a key.",
        .token_note = "Render keys can read every workspace you belong to.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Workspace",
        .scope_params = scope_as<k_owner_id>,
        .account_summary = no_summary,
        .noun = "services",
        .picker_title = "Render \u00b7 choose services",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_service_id>,
        .matches_remote = id_matches<k_service_id>,
        .item_subtitle = fixed_subtitle<s_render>,
    },
    {
        .kind = "resend",
        .name = "Resend",
        .description = "Bounces and failed emails",
        .token_label = "API token",
        .token_help =
            "In Resend, open API Keys and create a key with full access, which is what reading sent "
            "emails needs.",
        .token_note = "Warns at 5% bounced or failed among the last 100 emails and fails at 10%.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "checks",
        .picker_title = "Resend \u00b7 choose delivery health",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_metric>,
        .matches_remote = id_matches<k_metric>,
        .item_subtitle = fixed_subtitle<s_resend>,
    },
    {
        .kind = "sentry",
        .name = "Sentry",
        .description = "Unresolved issues of a project",
        .token_label = "API token",
        .token_help =
            "In Sentry, open Settings \u2192 Developer Settings \u2192 Personal Tokens and create a "
            "token. Allow the org:read, project:read and event:read scopes.",
        .token_note = "Read-only access is enough.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Organization",
        .scope_params = scope_as<k_org>,
        .account_summary = summary_of<l_organization, k_org>,
        .noun = "projects",
        .picker_title = "Sentry \u00b7 choose projects",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_project>,
        .matches_remote = id_matches<k_project>,
        .item_subtitle = sentry_subtitle,
    },
    {
        .kind = "stripe",
        .name = "Stripe",
        .description = "Webhook endpoints that keep working",
        .token_label = "API token",
        .token_help = "In Stripe, open Developers \u2192 API keys and create a restricted key. Give it only "
                      "Read on Webhook Endpoints.",
        .token_note = "Fails when Stripe has switched an endpoint off after failed deliveries.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "webhook endpoints",
        .picker_title = "Stripe \u00b7 choose webhook endpoints",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_endpoint_id>,
        .matches_remote = id_matches<k_endpoint_id>,
        .item_subtitle = fixed_subtitle<s_stripe>,
    },
    {
        .kind = "supabase",
        .name = "Supabase",
        .description = "Health of your projects",
        .token_label = "API token",
        .token_help = "In Supabase, open Account \u2192 Access Tokens and generate a token.",
        .token_note = "A token can see every project of your account.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "projects",
        .picker_title = "Supabase \u00b7 choose projects",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_project_ref>,
        .matches_remote = id_matches<k_project_ref>,
        .item_subtitle = fixed_subtitle<s_supabase>,
    },
    {
        .kind = "uptimerobot",
        .name = "UptimeRobot",
        .description = "Uptime monitors",
        .token_label = "API token",
        .token_help = "In UptimeRobot, open Integrations \u2192 API and create a read-only API key.",
        .token_note = "Use the read-only key, not the main one.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = no_params,
        .account_summary = no_summary,
        .noun = "monitors",
        .picker_title = "UptimeRobot \u00b7 choose monitors",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_monitor_id>,
        .matches_remote = id_matches<k_monitor_id>,
        .item_subtitle = fixed_subtitle<s_uptime>,
    },
    {
        .kind = "vercel",
        .name = "Vercel",
        .description = "Production deployments of a project",
        .token_label = "API token",
        .token_help =
            "In Vercel, open Account Settings \u2192 Tokens and create a token. Choose the account or "
            "team it should see.",
        .token_note = "Read access is enough.",
        .multiline_token = false,
        .account_form = {},
        .scope_label = "Account",
        .scope_params = vercel_scope,
        .account_summary = vercel_summary,
        .noun = "projects",
        .picker_title = "Vercel \u00b7 choose projects",
        .manual_fields = {},
        .item_option = {},
        .picker_look_back = false,
        .remote_item_params = store_id<k_project_id>,
        .matches_remote = id_matches<k_project_id>,
        .item_subtitle = fixed_subtitle<s_vercel>,
    },
}};

constexpr std::array<CheckKind, 5> CHECK_KINDS{{
    {"http", "Website or API", "Checks that an address responds", "API health", HTTP_FIELDS, http_subtitle},
    {"tls", "Certificate expiry", "Warns before a TLS certificate runs out", "Website certificate",
     TLS_FIELDS, tls_subtitle},
    {"domain", "Domain expiry", "Warns before a domain registration runs out", "Domain", DOMAIN_FIELDS,
     domain_subtitle},
    {"tcp", "TCP port", "Checks that a port accepts connections", "Database port", TCP_FIELDS, tcp_subtitle},
    {"dns", "DNS record", "Checks that a name still resolves", "Website DNS", DNS_FIELDS, dns_subtitle},
}};

const ProviderInfo* provider_info(std::string_view kind) {
    for (const auto& p : PROVIDERS) {
        if (p.kind == kind) return &p;
    }
    return nullptr;
}

const CheckKind* check_kind(std::string_view id) {
    for (const auto& c : CHECK_KINDS) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

std::string provider_name(std::string_view kind) {
    const ProviderInfo* p = provider_info(kind);
    return std::string(p ? p->name : kind);
}

std::string kind_subtitle(std::string_view kind, const Extras& params) {
    if (const CheckKind* c = check_kind(kind)) return c->item_subtitle(params);
    if (const ProviderInfo* p = provider_info(kind)) return p->item_subtitle(params);
    return std::string(kind);
}

}  // namespace tarvelo::providers

// PostHog: alerts and incoming events of a project.
#include "providers/posthog.hpp"

#include <fmt/format.h>

#include <limits>

#include "providers/service.hpp"

namespace tarvelo::posthog {

// Base addresses, listed by the descriptor below.
constexpr providers::Address POSTHOG_US{"posthog_us", "https://us.posthog.com",
                                        providers::Address::Requested};
// Like the US base, it is marked Requested and listed in ADDRESSES. Its url is also the value the
// EU region option fills in as the account host.
constexpr providers::Address POSTHOG_EU{"posthog_eu", "https://eu.posthog.com",
                                        providers::Address::Requested};

namespace {

using providers::Status;

// Shown when a reply parses but lacks what is counted on: a non-negative integer in the first cell
// of a query result, or an alert id that alert_id can read.
constexpr const char* kUnexpected = "unexpected PostHog response";

// The listing's row for the events arriving in the project; every other row is an alert.
constexpr std::string_view EVENTS = "events";

// The windows an events item can look back over; one without a stored window looks back 6 hours.
constexpr uint64_t DEFAULT_MINUTES = 360;
// An events item stores one of these minutes values. look_back_text shows the long label of the
// row whose minutes equal the stored value, e.g. 10080 shows "7 days". The 360 row matches
// DEFAULT_MINUTES, so the default is among the choices.
constexpr providers::LookBack LOOK_BACK[] = {
    {"1 h", 60, "1 hour"},    {"6 h", 360, "6 hours"},    {"24 h", 1440, "24 hours"},
    {"7 d", 10080, "7 days"}, {"1 mo", 43200, "1 month"},
};

// Where an account lives: one of PostHog's two clouds, or a server of the user's own.
constexpr providers::ChoiceOption REGIONS[] = {
    {"us", "US", POSTHOG_US.url},
    {"eu", "EU", POSTHOG_EU.url},
    {"custom", "Custom"},
};

// PostHog's own words for a reply status outside 200 to 299.
std::string status_words(long status, std::string_view scope) {
    // Reached only for statuses outside 2xx, through send_for_body's callback. A 403 names the
    // scope the request needed, e.g. "the API key needs the alert:read scope" for an alert fetch.
    // Any other status, such as 500, reads "PostHog API 500".
    switch (status) {
        case 401:
            return "PostHog rejected the API key";
        case 403:
            return fmt::format("the API key needs the {} scope", scope);
        case 404:
            return "PostHog doesn't know that project";
        default:
            return fmt::format("PostHog API {}", status);
    }
}

// The state is compared in lower case, so "Firing" and "FIRING" both fail. A missing or empty
// state is Unknown with "no state yet". An "errored" alert warns, since the alert itself, not what
// it watches, went wrong. Any other word is shown, lowered, by its first line and is Unknown.
std::pair<std::string, Health> state_of(const std::optional<std::string>& state) {
    const std::string word = text::lower(state.value_or(""));
    if (word.empty()) return {"no state yet", Health::Unknown};
    if (word == "not firing") return {"not firing", Health::Ok};
    if (word == "firing") return {"firing", Health::Failing};
    if (word == "errored") return {"the alert itself errored", Health::Warning};
    return {providers::first_line(word), Health::Unknown};  // "snoozed" among them
}

// The first value of the first row, when it is a count.
std::optional<uint64_t> count_of_events(const QueryResult& result) {
    // An empty result list, or an empty first row, gives no count.
    if (result.results.empty() || result.results.front().empty()) return std::nullopt;
    const Value& v = result.results.front().front();
    // Only a non-negative integer counts. A negative number, a float or a string gives none, which
    // events_status reports as kUnexpected rather than as a wrong count.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

}  // namespace

// A string comes back unchanged; a non-negative integer comes back in decimal, e.g. 42 becomes
// "42". A negative integer, a float, null or any other type gives none, and list_remote then fails
// the whole listing.
std::optional<std::string> alert_id(const Value& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
    if (id.is_number_integer() && id.get<int64_t>() >= 0) return std::to_string(id.get<int64_t>());
    return std::nullopt;
}

std::string_view address(std::string_view host) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return host;
}

// No stored minutes means 360. Zero is raised to 1, so the query never asks for an empty interval.
// Anything above 4294967295 is capped there, so the narrowing cast below cannot wrap: 5000000000
// gives 4294967295.
uint32_t window(std::optional<uint64_t> minutes) {
    const uint64_t m = minutes.value_or(DEFAULT_MINUTES);
    if (m == 0) return 1;
    if (m > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(m);
}

std::string window_label(uint32_t m) {
    // Whole days are tried before whole hours, so 1440 reads "day", 2880 "2 days" and 43200 "30
    // days". Next, 360 reads "6 h" and 90 reads "90 min". The text follows "in the last ".
    if (m % 1440 == 0) return m == 1440 ? "day" : fmt::format("{} days", m / 1440);
    if (m % 60 == 0) return fmt::format("{} h", m / 60);
    return fmt::format("{} min", m);
}

// The scope view is captured by the callback and used only while reply_body runs inside this call.
Result<std::string> send_for_body(const providers::HttpClient& client, providers::Request request,
                                  std::string_view api_key, std::string_view scope) {
    // PostHog is sent no Accept header.
    request.bearer(api_key);
    return providers::reply_body(providers::send(client, request), "PostHog",
                                 [scope](long status) { return status_words(status, scope); });
}

// Reads one alert of the project and turns its enabled flag and state into a status. The link to
// the project's alert list is built before the token is read, so every outcome, even a missing
// token, carries it.
Status alert_status(const providers::HttpClient& client, std::string_view host, const std::string& project_id,
                    const std::string& alert_id, const std::string& account_id) {
    const std::string_view root = address(host);
    const std::string project = providers::path_param(project_id);
    const std::string link = fmt::format("{}/project/{}/alerts", root, project);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    const std::string url =
        fmt::format("{}/api/projects/{}/alerts/{}/", root, project, providers::path_param(alert_id));
    // This request needs the alert:read scope, which is the scope a 403 reply names.
    auto alert = send<Alert>(client, providers::Request::get(url), *token, "alert:read");
    if (!alert) return {alert.error(), Health::Unknown, link};
    // A disabled alert is Unknown whatever its state, so a firing but disabled alert never fails
    // the row.
    if (!alert->enabled) return {"disabled", Health::Unknown, link};
    auto [text, health] = state_of(alert->state);
    return {std::move(text), health, link};
}

// Counts the project's events newer than `minutes` ago through the query endpoint and fails on
// none. status passes the stored minutes through window, so from there `minutes` is at least 1.
Status events_status(const providers::HttpClient& client, std::string_view host,
                     const std::string& project_id, uint32_t minutes, const std::string& account_id) {
    const std::string_view root = address(host);
    const std::string project = providers::path_param(project_id);
    const std::string link = fmt::format("{}/project/{}/activity/explore", root, project);
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    // The body is {"name": ..., "query": {"kind": "HogQLQuery", "query": ...}}. Only the integer
    // `minutes` is formatted into the query text, so it carries nothing but digits.
    Value query = Value::object();
    query["name"] = "tarvelo: events arriving";
    query["query"] = Value::object();
    query["query"]["kind"] = "HogQLQuery";
    query["query"]["query"] =
        fmt::format("select count() from events where timestamp > now() - interval {} minute", minutes);
    providers::Request request =
        providers::Request::post(fmt::format("{}/api/projects/{}/query/", root, project));
    request.json(query);
    // This request needs the query:read scope, which is the scope a 403 reply names.
    auto result = send<QueryResult>(client, std::move(request), *token, "query:read");
    if (!result) return {result.error(), Health::Unknown, link};
    const auto count = count_of_events(*result);
    if (!count) return {kUnexpected, Health::Unknown, link};
    const std::string label = window_label(minutes);
    // With 360 minutes, 0 events give "no events in the last 6 h" as Failing, while 12 give "12
    // events in the last 6 h" as Ok.
    if (*count == 0) return {fmt::format("no events in the last {}", label), Health::Failing, link};
    return {fmt::format("{} events in the last {}", *count, label), Health::Ok, link};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    // A missing host fails here, before any request is sent.
    auto host = providers::required_field(fields, "host");
    if (!host) return host.failure();
    const std::string url = fmt::format("{}/api/projects/", address(*host));
    // Offers each project the key can read as a scope, its numeric id in decimal with its name. An
    // empty project list gives no scopes rather than a failure.
    auto page = send<Page<Project>>(client, providers::Request::get(url), token, "project:read");
    if (!page) return page.failure();
    std::vector<providers::Scope> scopes;
    for (auto& p : page->results) scopes.push_back({std::to_string(p.id), std::move(p.name)});
    return scopes;
}

// The events row comes first, also for a project without alerts.
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    // A missing host or project_id becomes empty text. Only this one request is sent, for at most
    // 100 alerts, and no further page is read.
    const std::string url = fmt::format(
        "{}/api/projects/{}/alerts/?limit=100", address(providers::param_str(params, "host").value_or("")),
        providers::path_param(providers::param_str(params, "project_id").value_or("")));
    auto page = send<Page<NamedAlert>>(client, providers::Request::get(url), token, "alert:read");
    if (!page) return page.failure();
    // The events row, with id "events" as EVENTS, comes before the alerts, so a project without
    // alerts still offers it.
    providers::RemoteItems items{
        {"events", "Events arriving", std::nullopt, "Checks that events keep coming in"}};
    for (auto& a : page->results) {
        auto id = alert_id(a.id);
        // One alert id that alert_id cannot read fails the whole listing rather than dropping that
        // alert.
        if (!id) return fail(kUnexpected);
        items.push_back({std::move(*id), std::move(a.name), std::nullopt, "Alert"});
    }
    return items;
}

namespace {

using namespace providers;

// The "events" row watches incoming events over the picked look-back; every other row is an alert.
Extras item_params(const RemoteItem& item, const Extras& options) {
    // Picking the events row stores alert_id as null together with the picked minutes, or 360 when
    // none was picked. Any other row stores its id as alert_id and no minutes.
    Extras e = empty_extras();
    if (item.id == EVENTS) {
        e["alert_id"] = nullptr;
        e["minutes"] = count_of(options, "minutes").value_or(DEFAULT_MINUTES);
    } else {
        e["alert_id"] = item.id;
    }
    return e;
}

// An item matches the events row only when it names no alert. It matches an alert row only when
// its alert id is non-empty and equal to the row's id.
bool matches(const Extras& params, std::string_view remote_id) {
    const std::string alert = text_of(params, "alert_id");
    if (remote_id == EVENTS) return alert.empty();
    return !alert.empty() && alert == remote_id;
}

// No stored minutes reads "6 hours", the default's label. A value found in LOOK_BACK reads its
// long label, and any other value, e.g. 90, reads "90 min".
std::string look_back_text(const Extras& params) {
    const auto minutes = count_of(params, "minutes");
    if (!minutes) return "6 hours";
    for (const auto& l : LOOK_BACK) {
        if (l.minutes == *minutes) return std::string(l.long_label);
    }
    return std::to_string(*minutes) + " min";
}

// Any non-empty alert id reads "Alert"; otherwise e.g. 1440 stored minutes read "Events arriving ·
// last 24 hours".
std::string subtitle(const Extras& p) {
    if (!text_of(p, "alert_id").empty()) return "Alert";
    return "Events arriving \u00b7 last " + look_back_text(p);
}

// Its required parameters were checked before it runs; `account` is never null. An item without an
// alert watches the events arriving.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    // host and project_id come from the account and were checked present by the dispatch, so they
    // are dereferenced without a test.
    const std::string host = *param_str(a->extras, "host");
    const std::string project = *param_str(a->extras, "project_id");
    // An item holding an alert_id takes the alert branch; any other item watches events over its
    // stored minutes, bounded by window.
    if (auto alert = param_str(item.extras, "alert_id"))
        return alert_status(client, host, project, *alert, a->id);
    return events_status(client, host, project, window(param_u64(item.extras, "minutes")), a->id);
}

// Each item uses only one of alert_id and minutes, so both are optional. Because host is an
// account parameter, the dispatch also runs check_host on it before any token is read.
constexpr Param PARAMS[] = {required_account("host"), required_account("project_id"),
                            optional_item("alert_id"), optional_item("minutes")};
// Account verification reads only the host; the project is picked from what verify_account
// returns.
constexpr std::string_view VERIFY_FIELDS[] = {"host"};
// The listing reads the host and the picked project from these keys.
constexpr std::string_view LIST_PARAMS[] = {"host", "project_id"};
constexpr Address ADDRESSES[] = {POSTHOG_US, POSTHOG_EU};

}  // namespace

// Ties the pieces together. The region form fills the host from the us or eu option, or from the
// custom host field. look_back_remote names the events row as the one the picker's look-back
// applies to. item_params, matches and subtitle agree on one rule: an item with an alert id is an
// alert, and any other item is the events row.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "posthog",
            .name = "PostHog",
            .description = "Alerts and incoming events of a project",
            .token_help =
                "In PostHog, open your account settings and create a personal API key under Personal "
                "API keys. Give it the project:read, alert:read and query:read scopes.",
            .token_note = "Read-only scopes are enough.",
            .account_form =
                {
                    .variant = AccountForm::Region,
                    .region = {.key = "region",
                               .label = "Region",
                               .default_value = "us",
                               .kind = FieldSpec::Choice,
                               .options = REGIONS},
                    .host = {.key = "host",
                             .label = "Host",
                             .help = "The address of your self-hosted PostHog.",
                             .placeholder = "https://posthog.example.com"},
                },
            .scope_label = "Project",
            .scope_params = host_scope_as<"project_id">,
            .account_summary = host_summary_of<"Project", "project_id">,
            .noun = "alerts and checks",
            .picker_title = "PostHog \u00b7 choose alerts and checks",
            .item_option = {.variant = ItemOption::LookBack,
                            .help = "Fails when no event arrived within this time.",
                            .windows = LOOK_BACK,
                            .default_minutes = DEFAULT_MINUTES},
            .picker_look_back = true,
            .look_back_remote = EVENTS,
            .remote_item_params = item_params,
            .matches_remote = matches,
            .item_subtitle = subtitle,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = VERIFY_FIELDS,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::posthog

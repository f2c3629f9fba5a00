// Checkly: status of checks.
#include "providers/checkly.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "providers/service.hpp"

namespace tarvelo::checkly {

// Base addresses, listed by the descriptor below.
constexpr providers::Address CHECKLY{"checkly", "https://api.checklyhq.com/v1",
                                     providers::Address::Requested};
// In this file it only builds the link that every status from fetch_status carries, whether the
// status succeeded or failed.
constexpr providers::Address CHECKLY_WEB{"checkly_web", "https://app.checklyhq.com",
                                         providers::Address::LinkOnly};

namespace {

// Whole days, rounded down; days beyond what 64 bits hold read as the nearest that do.
int64_t whole_days(double days) {
    // Rounds toward minus infinity first, so 2.9 days reads 2 and -0.5 reads -1.
    const double floor = std::floor(days);
    // 2^63 is exact as a double while INT64_MAX is not, so comparing against it keeps the cast in
    // range; 1e19 days clamps to the maximum.
    if (floor >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (floor < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(floor);
}

}  // namespace

// Builds the bearer GET of base address plus path with an empty query, and adds the account id as
// the X-Checkly-Account header.
providers::Request request(const providers::HttpClient& client, const std::string& path,
                           const std::string& account_id, const std::string& api_key) {
    providers::Request r = providers::authorised_get(client.address(CHECKLY) + path, api_key, {});
    r.header("X-Checkly-Account", account_id);
    return r;
}

providers::Status fetch_status(const providers::HttpClient& client, const std::string& account_id,
                               const std::string& check_id, const std::string& account) {
    // The id as path_param returns it serves both the web link and the API path.
    const std::string id = providers::path_param(check_id);
    const std::string link = fmt::format("{}/checks/{}", client.address(CHECKLY_WEB), id);
    // The token is looked up by the account's id; when it is missing the status is Unknown, but it
    // still carries the link.
    auto token = secrets::token(account);
    if (!token) return {token.error(), Health::Unknown, link};
    auto s = get_json<Status>(client, "/check-statuses/" + id, account_id, *token);
    if (!s) return {s.error(), Health::Unknown, link};

    // The certificate note is added to every outcome when the reply has sslDaysRemaining; 12.7
    // gives " · certificate 12 days left".
    const std::string certificate = s->sslDaysRemaining ? fmt::format(" \u00b7 certificate {} days left",
                                                                      whole_days(*s->sslDaysRemaining))
                                                        : "";
    // The order sets precedence: failures outrank errors, which outrank degradation. A status with
    // both hasFailures and isDegraded reads failing, and a status with no flags reads passing,
    // because absent flags default to false.
    if (s->hasFailures) return {"failing" + certificate, Health::Failing, link};
    if (s->hasErrors) return {"the check itself errored" + certificate, Health::Warning, link};
    if (s->isDegraded) return {"degraded" + certificate, Health::Warning, link};
    return {"passing" + certificate, Health::Ok, link};
}

// The account id is kept exactly as entered: it is what the account stores.
Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    // An absent or blank account_id becomes empty text and is still sent as the header; the key
    // passes when the status list decodes.
    const std::string account_id = providers::param_str(fields, "account_id").value_or("");
    auto statuses = get_json<std::vector<Status>>(client, "/check-statuses", account_id, token);
    if (!statuses) return statuses.failure();
    // The result is one scope whose value is the account id and whose label is "Checkly".
    return std::vector<providers::Scope>{{account_id, "Checkly"}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    const std::string account_id = providers::param_str(params, "account_id").value_or("");
    auto statuses = get_json<std::vector<Status>>(client, "/check-statuses", account_id, token);
    if (!statuses) return statuses.failure();
    // Holds one item per check status. The check's id and name are moved out of the decoded reply,
    // and the two trailing fields stay empty.
    providers::RemoteItems items;
    for (auto& s : *statuses)
        items.push_back({std::move(s.checkId), std::move(s.name), std::nullopt, std::nullopt});
    return items;
}

namespace {

using namespace providers;

// The account id field, shown after the token on the connect form and not optional.
constexpr FieldSpec FIELDS[] = {
    {"account_id", "Account ID", "Under Account settings \u2192 General.", "", "", false},
};

// Its required parameters were checked before it runs; `account` is never null.
Result<providers::Status> status(const HttpClient& client, const config::Service& item,
                                 const config::Account* a) {
    // Both param_str results are dereferenced unchecked; this relies on PARAMS marking both keys
    // as required.
    return fetch_status(client, *param_str(a->extras, "account_id"), *param_str(item.extras, "check_id"),
                        a->id);
}

// account_id comes from the account and check_id from the item; these are the two values status
// reads.
constexpr Param PARAMS[] = {required_account("account_id"), required_item("check_id")};
// Verifying a key and listing checks each need only the account id.
constexpr std::string_view VERIFY_FIELDS[] = {"account_id"};
constexpr std::string_view LIST_PARAMS[] = {"account_id"};
constexpr Address ADDRESSES[] = {CHECKLY, CHECKLY_WEB};

}  // namespace

// Ties this file's functions to the catalog row: status serves watched items, verify_account the
// connect form, list_remote the picker.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "checkly",
            .name = "Checkly",
            .description = "Status of your checks",
            .token_help = "In Checkly, open User settings \u2192 API keys and create a key.",
            .token_note = "Read access is enough.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_params = scope_as<"account_id">,
            .account_summary = summary_of<"Account ID", "account_id">,
            .noun = "checks",
            .picker_title = "Checkly \u00b7 choose checks",
            .remote_item_params = store_id<"check_id">,
            .matches_remote = id_matches<"check_id">,
            .item_subtitle = fixed_subtitle<"Check status">,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = VERIFY_FIELDS,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
    .addresses = ADDRESSES,
};

}  // namespace tarvelo::checkly

// Resend: bounced and failed emails among the last 100 sent.
#include <fmt/format.h>

#include "providers/mail.hpp"
#include "providers/service.hpp"

namespace tarvelo::mail {

// Base addresses, listed by the descriptor below.
constexpr providers::Address RESEND{"resend", "https://api.resend.com", providers::Address::Requested};
// LinkOnly, so links to sent emails stay on the real site when requests are moved.
constexpr providers::Address RESEND_WEB{"resend_web", "https://resend.com", providers::Address::LinkOnly};

namespace {

constexpr const char* kName = "Resend";

// limit is passed as text because it goes straight into the query string: "100" for status, "1"
// for verification.
Result<Emails> get_emails(const providers::HttpClient& client, const std::string& token, const char* limit) {
    return providers::get_json<Emails>(client, kName, client.address(RESEND) + "/emails", token,
                                       {{"limit", limit}});
}

// Resend's own event words, compared exactly; every other event, and none, counts as delivered.
bool went_wrong(const std::optional<std::string>& event) {
    // A missing last event counts as fine, so an email still in flight is not counted against
    // delivery.
    return event &&
           (*event == "bounced" || *event == "complained" || *event == "suppressed" || *event == "failed");
}

}  // namespace

// Counts bad events among at most 100 returned emails and lets judge turn the count and the total
// into text and health.
providers::Status resend_status(const providers::HttpClient& client, const std::string& account_id) {
    const std::string link = client.address(RESEND_WEB) + "/emails";
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    auto emails = get_emails(client, *token, "100");
    // A failed request gives Unknown health with the error's text and the emails link.
    if (!emails) return {emails.error(), Health::Unknown, link};
    uint64_t bad = 0;
    for (const Email& e : emails->data) bad += went_wrong(e.last_event) ? 1 : 0;
    // The total is the number of emails actually returned, which may be under 100 for a new
    // account.
    auto [text, health] = judge(emails->data.size(), static_cast<double>(bad), "bounced or failed");
    return {text + " recently", health, link};
}

Result<std::vector<providers::Scope>> verify_resend(const providers::HttpClient& client,
                                                    const std::string& token, const Extras&) {
    // Fetching one email only proves the key can read emails; nothing of it is kept.
    auto emails = get_emails(client, token, "1");
    if (!emails) return emails.failure();
    // Resend has no scope to choose: one scope with an empty id, named after the service.
    return std::vector<providers::Scope>{{"", kName}};
}

}  // namespace tarvelo::mail

namespace tarvelo::resend {
namespace {

using namespace providers;

// It reads no parameters; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service&, const config::Account* a) {
    // Nothing of the item is read; each Resend item reports the same account-wide figure.
    return mail::resend_status(client, a->id);
}

constexpr Address ADDRESSES[] = {mail::RESEND, mail::RESEND_WEB};

}  // namespace

// There are no parameters; listing is delegated to mail::postmark_items, and an ok result may be
// reused for 300 seconds.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "resend",
            .name = "Resend",
            .description = "Bounces and failed emails",
            .token_help =
                "In Resend, open API Keys and create a key with full access, which is what reading sent "
                "emails needs.",
            .token_note = "Warns at 5% bounced or failed among the last 100 emails and fails at 10%.",
            .noun = "checks",
            .picker_title = "Resend \u00b7 choose delivery health",
            .remote_item_params = store_id<"metric">,
            .matches_remote = id_matches<"metric">,
            .item_subtitle = fixed_subtitle<"Bounces and failures, last 100 emails">,
        },
    .status = status,
    .verify = mail::verify_resend,
    .list = mail::postmark_items,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::resend

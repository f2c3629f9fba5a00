// Postmark: bounces and spam complaints of the server a token belongs to, over the last week.
#include <fmt/format.h>

#include "providers/mail.hpp"
#include "providers/service.hpp"

namespace tarvelo::mail {

// Takes the calendar day of `now`, counted in whole days of system_clock time, and steps back
// seven. year_month_day carries month and year borders, so the 3rd of a month lands in the month
// before. The day is written as year-month-day, with month and day padded to two digits.
std::string postmark_from_date(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const year_month_day day{floor<days>(now) - days{7}};
    return fmt::format("{}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

// The link is built before the token is read, so a missing token or a failed request still leaves
// the row a link to the servers page.
providers::Status postmark_status(const providers::HttpClient& client, const std::string& account_id,
                                  std::chrono::system_clock::time_point now) {
    const std::string link = client.address(POSTMARK_WEB) + "/servers";
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, link};

    auto stats =
        postmark_get<PostmarkStats>(client, "/stats/outbound?fromdate=" + postmark_from_date(now), *token);
    if (!stats) return {stats.error(), Health::Unknown, link};
    // Bounces and complaints are added into one bad count, which judge weighs against the sent
    // count; its text gets " this week" appended.
    const double bad = static_cast<double>(stats->bounced) + static_cast<double>(stats->spam_complaints);
    auto [text, health] = judge(stats->sent, bad, "bounced or reported");
    return {text + " this week", health, link};
}

// A server token belongs to one server, so verification returns one scope, with an empty id and
// the server's name after "Postmark · ".
Result<std::vector<providers::Scope>> verify_postmark(const providers::HttpClient& client,
                                                      const std::string& token, const Extras&) {
    auto server = postmark_get<Server>(client, "/server", token);
    if (!server) return server.failure();
    return std::vector<providers::Scope>{{"", "Postmark \u00b7 " + server->name}};
}

}  // namespace tarvelo::mail

namespace tarvelo::postmark {
namespace {

using namespace providers;

// It reads no parameters; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service&, const config::Account* a) {
    // The wall clock is read here and passed down, so the week counted back ends on the current
    // day.
    return mail::postmark_status(client, a->id, clock::wall_now());
}

constexpr Address ADDRESSES[] = {mail::POSTMARK, mail::POSTMARK_WEB};

}  // namespace

// It declares no params, so the dispatch checks only that the item has an account of the postmark
// kind before status runs.
extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "postmark",
            .name = "Postmark",
            .description = "Bounces and spam complaints",
            .token_help = "In Postmark, open your server, then API Tokens, and copy a Server API token.",
            .token_note = "Warns at 5% bounces or complaints over a week and fails at 10%.",
            .scope_label = "Server",
            .noun = "checks",
            .picker_title = "Postmark \u00b7 choose delivery health",
            .remote_item_params = store_id<"metric">,
            .matches_remote = id_matches<"metric">,
            .item_subtitle = fixed_subtitle<"Bounces and complaints, last 7 days">,
        },
    .status = status,
    .verify = mail::verify_postmark,
    .list = mail::postmark_items,
    .addresses = ADDRESSES,
    .reuse_secs = 300,
};

}  // namespace tarvelo::postmark

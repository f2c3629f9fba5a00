/*
 * Shared mail judgement: turns a count of bad messages among all sent into a text and a health
 * level. It also gives the one fixed picker row, which is built without contacting any service.
 */
#include "providers/mail.hpp"

#include <fmt/format.h>

#include "providers/service.hpp"

namespace tarvelo::mail {

namespace {

// Example: 19 messages gives "only 19 emails, too few to judge" with Ok health, whatever bad is.
constexpr uint64_t kFewest = 20;  // fewer messages than this say nothing about delivery

}  // namespace

Judgement judge(uint64_t total, double bad, std::string_view label) {
    if (total < kFewest) return {fmt::format("only {} emails, too few to judge", total), Health::Ok};
    // Example: 15 bad of 200 is 7.5%, which is at least 5 and under 10, so Warning with "7.5%
    // <label> of 200 emails".
    const double share = bad * 100.0 / static_cast<double>(total);
    const Health health = share >= 10.0 ? Health::Failing : share >= 5.0 ? Health::Warning : Health::Ok;
    return {fmt::format("{:.1f}% {} of {} emails", share, label, total), health};
}

Result<std::vector<providers::RemoteItem>> postmark_items(const providers::HttpClient&, const std::string&,
                                                          const Extras&) {
    // The client, token and params are ignored; the row is the same for every account.
    return std::vector<providers::RemoteItem>{
        {"delivery", "Delivery", std::nullopt, "Bounces and spam complaints"}};
}

}  // namespace tarvelo::mail

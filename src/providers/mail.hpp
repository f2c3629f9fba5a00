// Mail delivery: Postmark and Resend, judged by the share of bounced and complained-about mail.
// The records, the judgement and the fixed listing live here; each service's requests, status fetch,
// verification and descriptor live in its own file (postmark.cpp, resend.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::mail {

// Postmark's base addresses.
inline constexpr providers::Address POSTMARK{"postmark", "https://api.postmarkapp.com",
                                             providers::Address::Requested};
inline constexpr providers::Address POSTMARK_WEB{"postmark_web", "https://account.postmarkapp.com",
                                                 providers::Address::LinkOnly};

// Postmark (its keys start with a capital letter).
struct Server {
    std::string name;
};
TARVELO_RECORD(Server, req_as(name, "Name"))

struct PostmarkStats {
    uint64_t sent = 0;
    uint64_t bounced = 0;
    uint64_t spam_complaints = 0;
};
TARVELO_RECORD(PostmarkStats, dflt_as(sent, "Sent"), dflt_as(bounced, "Bounced"),
               dflt_as(spam_complaints, "SpamComplaints"))

// Resend.
struct Email {
    std::optional<std::string> last_event;
};
TARVELO_RECORD(Email, opt(last_event))

struct Emails {
    std::vector<Email> data;
};
TARVELO_RECORD(Emails, req(data))

// A GET of `path` (query included) on the Postmark API with the server token in its own header, which
// the redirect rule drops when the request leaves Postmark's origin.
template <class T>
Result<T> postmark_get(const providers::HttpClient& client, const std::string& path,
                       const std::string& token) {
    providers::Request request = providers::Request::get(client.address(POSTMARK) + path);
    request.credential_header("X-Postmark-Server-Token", token);
    return providers::send_json<T>(client, std::move(request), "Postmark");
}

// The health of `bad` among `total` messages and its text without the window word. `bad` is a double
// so that counts near 2^64 add up without wrapping.
struct Judgement {
    std::string text;
    Health health;
};
Judgement judge(uint64_t total, double bad, std::string_view label);

// The first day of Postmark's week: the UTC date seven days before `now`, as "YYYY-MM-DD".
std::string postmark_from_date(std::chrono::system_clock::time_point now);

providers::Status postmark_status(const providers::HttpClient& client, const std::string& account_id,
                                  std::chrono::system_clock::time_point now);
providers::Status resend_status(const providers::HttpClient& client, const std::string& account_id);

Result<std::vector<providers::Scope>> verify_postmark(const providers::HttpClient& client,
                                                      const std::string& token, const Extras& fields);
Result<std::vector<providers::Scope>> verify_resend(const providers::HttpClient& client,
                                                    const std::string& token, const Extras& fields);

// The one row both services list; it asks nothing of the service.
Result<std::vector<providers::RemoteItem>> postmark_items(const providers::HttpClient& client,
                                                          const std::string& token, const Extras& params);

}  // namespace tarvelo::mail

#include "providers/website.hpp"
#include "providers/descriptor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvelo::http {

providers::Status check_website(const providers::HttpClient& client, const std::string& url,
                                std::optional<uint64_t> expect) {
    // The client reads the address up to a NUL: the shorter address it would check is not this one. A
    // control, a line separator or a direction mark makes no address either (the host checks refuse
    // them too), and would show the settings' text of the address other than what is asked.
    if (text::has_control(url)) return {"unreachable", Health::Failing, url};
    // No credentials go with this request, so the client follows redirects without its credential rules.
    const providers::Response r =
        providers::send(client, providers::Request::get(url), providers::BodyMode::HeadOnly);
    if (r.failure == providers::Failure::TimedOut) return {"timed out", Health::Failing, url};
    if (!r.answered()) return {"unreachable", Health::Failing, url};

    const long status = r.status;
    // Statuses are 16-bit numbers: an `expect` above 65535 compares by its low 16 bits.
    const bool healthy =
        expect ? status == static_cast<long>(static_cast<uint16_t>(*expect)) : status >= 200 && status <= 299;
    // Up to the head: a short body read after it, to keep the connection, doesn't count, and neither
    // does a wait for a free look-up slot, which is time spent on other names, not this address's.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed - r.lookup_wait).count();
    return {fmt::format("{} · {} ms", status, ms), healthy ? Health::Ok : Health::Failing, url};
}

namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"url", "URL", "Healthy when it answers with a 2xx status.", "https://api.example.com/health", "", false},
};

std::string subtitle(const Extras& p) {
    return text_of(p, "url");
}

Result<Status> check(const HttpClient& client, const config::Service& item, const config::Account*) {
    return check_website(client, *param_str(item.extras, "url"), param_u64(item.extras, "expect"));
}

constexpr Param PARAMS[] = {optional_item("expect"), required_item("url")};

}  // namespace

extern constexpr providers::CheckDescriptor WEBSITE_CHECK{
    .info = {"http", "Website or API", "Checks that an address responds", "API health", FIELDS, subtitle},
    .params = PARAMS,
    .check = check,
};

}  // namespace tarvelo::http

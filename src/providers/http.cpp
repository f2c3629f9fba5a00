#include "providers/http.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarvelo::http {

providers::Status check_website(const providers::HttpClient& client, const std::string& url,
                                std::optional<uint64_t> expect) {
    const auto start = std::chrono::steady_clock::now();
    // No credentials go with this request, so the client follows redirects without its credential rules.
    const providers::Response r =
        providers::send(client, providers::Request::get(url), providers::BodyMode::HeadOnly);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (r.failure == providers::Failure::TimedOut) return {"timed out", Health::Failing, url};
    if (!r.answered()) return {"unreachable", Health::Failing, url};

    const long status = r.status;
    // Statuses are 16-bit numbers: an `expect` above 65535 compares by its low 16 bits.
    const bool healthy =
        expect ? status == static_cast<long>(static_cast<uint16_t>(*expect)) : status >= 200 && status <= 299;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return {fmt::format("{} · {} ms", status, ms), healthy ? Health::Ok : Health::Failing, url};
}

}  // namespace tarvelo::http

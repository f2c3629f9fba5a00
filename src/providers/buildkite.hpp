// Buildkite: the newest build of a pipeline, the organizations a token can see, their pipelines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::buildkite {

struct Organization {
    std::string slug;
    std::string name;
};
TARVELO_RECORD(Organization, req(slug), req(name))

struct Pipeline {
    std::string slug;
    std::string name;
};
TARVELO_RECORD(Pipeline, req(slug), req(name))

struct Build {
    std::string state;
    uint64_t number = 0;
    std::optional<std::string> message;
    std::optional<std::string> web_url;
};
TARVELO_RECORD(Build, req(state), req(number), opt(message), opt(web_url))

// The text for a reply status outside 200 to 299.
std::string error_text(long status);

// Buildkite's own GET: bearer token, no Accept header, Buildkite's texts. `status_text` words a status
// outside 200 to 299 (error_text unless the caller knows better).
Result<std::string> get_body(const providers::HttpClient& client, const std::string& token, std::string url,
                             const providers::Pairs& query, std::string (*status_text)(long) = error_text);

template <class T>
Result<T> get(const providers::HttpClient& client, const std::string& token, std::string url,
              const providers::Pairs& query, std::string (*status_text)(long) = error_text) {
    return providers::decode_body<T>(get_body(client, token, std::move(url), query, status_text),
                                     "Buildkite");
}

providers::Status fetch_status(const providers::HttpClient& client, const std::string& org,
                               const std::string& pipeline, const std::optional<std::string>& branch,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::buildkite

// GitHub Actions: the newest counting workflow run of a repository, the token's user, its repositories.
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

namespace tarvelo::github {

// verify_account uses name as the scope label and falls back to login when it is absent.
struct User {
    std::string login;
    std::optional<std::string> name;
};
TARVELO_RECORD(User, req(login), opt(name))

struct Repository {
    // Read from the JSON key "private", a name the field can't have because it is a C++ keyword.
    std::string full_name;
    bool is_private = false;
};
TARVELO_RECORD(Repository, req(full_name), req_as(is_private, "private"))

struct Commit {
    // Optional; fetch_status shows only its first line.
    std::optional<std::string> message;
};
TARVELO_RECORD(Commit, opt(message))

struct Run {
    // Every field but run_number is optional: fetch_status and health_of fall back to "workflow",
    // "unknown" or Unknown when one is missing.
    std::optional<std::string> name;
    uint64_t run_number = 0;
    std::optional<std::string> status;
    std::optional<std::string> conclusion;
    std::optional<std::string> html_url;
    std::optional<Commit> head_commit;
};
TARVELO_RECORD(Run, opt(name), req(run_number), opt(status), opt(conclusion), opt(html_url), opt(head_commit))

struct Runs {
    // The runs of one page of the listing, newest first.
    std::vector<Run> workflow_runs;
};
TARVELO_RECORD(Runs, req(workflow_runs))

// GitHub's own sender: the API base address followed by `path`, GitHub's media type and API version,
// and GitHub's failure texts instead of the shared helper's.
Result<std::string> get_body(const providers::HttpClient& client, const std::string& token,
                             const std::string& path, const providers::Pairs& query);

// Decodes whatever get_body returns as T, naming GitHub as the provider.
template <class T>
Result<T> get_json(const providers::HttpClient& client, const std::string& token, const std::string& path,
                   const providers::Pairs& query) {
    return providers::decode_body<T>(get_body(client, token, path, query), "GitHub");
}

providers::Status fetch_status(const providers::HttpClient& client, const std::string& repo,
                               const std::optional<std::string>& branch, const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::github

// Jenkins: the last build of a job on the user's own server, the server itself, its top-level jobs.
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

namespace tarvelo::jenkins {

struct Root {
    std::optional<std::string> nodeName;
};
TARVELO_RECORD(Root, opt(nodeName))

struct Job {
    std::string name;
    std::optional<std::string> job_class;
};
TARVELO_RECORD(Job, req(name), opt_as(job_class, "_class"))

struct Jobs {
    std::vector<Job> jobs;
};
TARVELO_RECORD(Jobs, req(jobs))

struct Build {
    uint64_t number = 0;
    std::optional<std::string> result;
    std::optional<bool> building;  // absent or null: not building
    std::optional<std::string> url;
};
TARVELO_RECORD(Build, req(number), opt(result), opt(building), opt(url))

// The server address (trimmed, one trailing '/' dropped) with each segment appended as one encoded path
// segment, and the query pair tree = `fields` after any query it had. Else "the Jenkins address isn't
// valid".
Result<std::string> job_url(std::string_view host, const std::vector<std::string>& segments,
                            std::string_view fields);

// The jobs worth picking: folders and multibranch projects left out.
std::vector<providers::RemoteItem> job_items(const std::vector<Job>& jobs);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& host,
                               const std::string& username, const std::string& job,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::jenkins

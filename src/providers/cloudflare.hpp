// Cloudflare Pages: the newest deployment of a Pages project, the accounts a token sees, their projects.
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

namespace tarvelo::cloudflare {

// The envelope of every reply; the rest of it (success, errors, result_info) is not read.
template <class T>
struct Reply {
    std::vector<T> result;
};
TARVELO_RECORD_T(Reply, req(result))

struct Account {
    std::string id;
    std::string name;
};
TARVELO_RECORD(Account, req(id), req(name))

struct Project {
    std::string name;
};
TARVELO_RECORD(Project, req(name))

struct Stage {
    std::string status;
};
TARVELO_RECORD(Stage, req(status))

struct Metadata {
    std::optional<std::string> branch;
    std::optional<std::string> commit_message;
};
TARVELO_RECORD(Metadata, opt(branch), opt(commit_message))

struct Trigger {
    std::optional<Metadata> metadata;
};
TARVELO_RECORD(Trigger, opt(metadata))

struct Deployment {
    std::optional<std::string> environment;
    std::optional<Stage> latest_stage;
    std::optional<Trigger> deployment_trigger;
};
TARVELO_RECORD(Deployment, opt(environment), opt(latest_stage), opt(deployment_trigger))

// The service serves at most 10 projects per page, whatever larger page size is asked for.
inline constexpr size_t PROJECTS_PER_PAGE = 10;

providers::Status fetch_status(const providers::HttpClient& client, const std::string& account_id,
                               const std::string& project, const std::string& account_key);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::cloudflare

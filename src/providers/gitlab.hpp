// GitLab CI: the newest pipeline of a project on the account's server, the token's user, its projects.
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

namespace tarvelo::gitlab {

// Decoded from the /user reply; verify_account falls back to username when name is absent.
struct User {
    std::string username;
    std::optional<std::string> name;
};
// username is required and name optional, mirroring the member types above.
TARVELO_RECORD(User, req(username), opt(name))

struct Project {
    // Kept numeric here; list_remote turns it into a decimal string for the item id.
    uint64_t id = 0;
    std::string path_with_namespace;
};
TARVELO_RECORD(Project, req(id), req(path_with_namespace))

struct Pipeline {
    // id is printed after '#' in the status text, and status is the word health_of maps. ref and
    // web_url may be missing, so a row can lack the branch or a link.
    uint64_t id = 0;
    std::string status;
    std::optional<std::string> ref;
    std::optional<std::string> web_url;
};
TARVELO_RECORD(Pipeline, req(id), req(status), opt(ref), opt(web_url))

// "{host}/api/v4", every '/' at the end of the host removed first.
std::string api_base(std::string_view host);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& host,
                               const std::string& project_id, const std::optional<std::string>& branch,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::gitlab

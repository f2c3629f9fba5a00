// Supabase: the state of one project, and the projects a token can see.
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

namespace tarvelo::supabase {

// A reply may name the project by `ref`, by `id` or by both; a missing one reads as empty.
struct Project {
    std::string ref;
    std::string id;
    std::string name;
    std::optional<std::string> status;
};
TARVELO_RECORD(Project, dflt(ref), dflt(id), req(name), opt(status))

// GET {api}/projects: every project of the token, in the service's order, unpaged.
Result<std::vector<Project>> list_projects(const providers::HttpClient& client, const std::string& token);

providers::Status fetch_status(const providers::HttpClient& client, const std::string& project_ref,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::supabase

// Neon: the newest operation on one project, and the projects a token can see.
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

namespace tarvelo::neon {

// One entry of the project list; id becomes the stored project_id and name the picker label.
struct Project {
    std::string id;
    std::string name;
    std::optional<std::string> region_id;
};
// region_id alone is a std::optional, so list_remote passes it on as it is.
TARVELO_RECORD(Project, req(id), req(name), opt(region_id))

struct Projects {
    // list_remote reads the projects in the order the reply gives them.
    std::vector<Project> projects;
};
TARVELO_RECORD(Projects, req(projects))

struct Operation {
    // action is passed through providers::spaced for the text; status is matched word by word in
    // health_of.
    std::string action;
    std::string status;
};
TARVELO_RECORD(Operation, req(action), req(status))

struct Operations {
    // fetch_status asks for a limit of 1 and reads only the first element, so an empty array is
    // its no-operations case.
    std::vector<Operation> operations;
};
TARVELO_RECORD(Operations, req(operations))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::neon

// Sentry: the unresolved issues of a project, the organizations a token sees, their projects.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::sentry {

struct Organization {
    std::string slug;
    std::string name;
};
TARVELO_RECORD(Organization, req(slug), req(name))

struct Project {
    std::string slug;
    std::string name;
};
TARVELO_RECORD(Project, req(slug), req(name))

// Only the number of issues is read, never their contents.
using Issues = std::vector<decode::Ignored>;

// The request asks for at most this many issues; a full page reads "100+".
inline constexpr size_t ISSUE_LIMIT = 100;

providers::Status fetch_status(const providers::HttpClient& client, const std::string& org,
                               const std::string& project, const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::sentry

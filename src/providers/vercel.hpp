// Vercel: the newest production deployment of a project, the token's user and teams, its projects.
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

namespace tarvelo::vercel {

// The decoder record lists username as required and name as optional, which matches the one
// std::optional member.
struct Person {
    std::string username;
    std::optional<std::string> name;
};
TARVELO_RECORD(Person, req(username), opt(name))

struct Me {
    // Holds one Person.
    Person user;
};
TARVELO_RECORD(Me, req(user))

struct Team {
    std::string id;
    std::string name;
};
TARVELO_RECORD(Team, req(id), req(name))

struct Teams {
    // Each element decodes as a Team, so every listed team has to carry both an id and a name.
    std::vector<Team> teams;
};
TARVELO_RECORD(Teams, req(teams))

struct Project {
    std::string id;
    std::string name;
};
TARVELO_RECORD(Project, req(id), req(name))

struct Projects {
    // Each element decodes as a Project, so each listed project carries both an id and a name.
    std::vector<Project> projects;
};
TARVELO_RECORD(Projects, req(projects))

struct Meta {
    // Both commit fields are std::optional and recorded with opt, so a caller checks each one
    // before using it.
    std::optional<std::string> githubCommitMessage;
    std::optional<std::string> githubCommitRef;
};
TARVELO_RECORD(Meta, opt(githubCommitMessage), opt(githubCommitRef))

struct Deployment {
    // All four members are std::optional and listed with opt, so code that reads a Deployment
    // checks each one, meta included, before use.
    std::optional<std::string> state;
    std::optional<std::string> url;
    std::optional<std::string> inspectorUrl;
    std::optional<Meta> meta;
};
TARVELO_RECORD(Deployment, opt(state), opt(url), opt(inspectorUrl), opt(meta))

struct Deployments {
    // The list itself is listed as required, while each entry's members stay optional.
    std::vector<Deployment> deployments;
};
TARVELO_RECORD(Deployments, req(deployments))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& project_id,
                               const std::optional<std::string>& team_id, const std::string& account_id);

// The token comes apart from the connect form's fields; the result is the list of scopes, each
// with a label and a value, or a failure.
Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
// Lists the items the account offers as RemoteItems for the given token and parameters, or returns
// a failure.
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::vercel

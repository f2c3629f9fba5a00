// Render: the newest deploy of a service, the workspaces a key can see, a workspace's services.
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

namespace tarvelo::render {

// A workspace as the owners listing gives it; verify_account turns id and name into a Scope.
struct Owner {
    std::string id;
    std::string name;
};
TARVELO_RECORD(Owner, req(id), req(name))

struct OwnerEntry {
    Owner owner;
};
TARVELO_RECORD(OwnerEntry, req(owner))

struct Service {
    std::string id;
    std::string name;
    std::optional<std::string> type;
};
TARVELO_RECORD(Service, req(id), req(name), opt(type))

struct ServiceEntry {
    Service service;
    // Render's paging token on each listed entry; list_remote reads it only from a page's last
    // entry.
    std::optional<std::string> cursor;
};
TARVELO_RECORD(ServiceEntry, req(service), opt(cursor))

struct Commit {
    // Optional, so a deploy whose commit has no message still decodes.
    std::optional<std::string> message;
};
TARVELO_RECORD(Commit, opt(message))

struct Deploy {
    std::string status;
    // Optional: a deploy without a commit decodes, and fetch_status then shows the status alone.
    std::optional<Commit> commit;
};
TARVELO_RECORD(Deploy, req(status), opt(commit))

struct DeployEntry {
    Deploy deploy;
};
TARVELO_RECORD(DeployEntry, req(deploy))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& service_id,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::render

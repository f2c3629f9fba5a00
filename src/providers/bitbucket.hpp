// Bitbucket Pipelines: the newest pipeline of a workspace's repository, the workspace itself, its
// repositories.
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

namespace tarvelo::bitbucket {

// One page of a list; the element record depends on the request.
template <class T>
struct Page {
    // Only values is read from a reply, so each request yields exactly one page of elements.
    std::vector<T> values;
};
TARVELO_RECORD_T(Page, req(values))

struct Repository {
    std::string slug;
    std::string name;
};
TARVELO_RECORD(Repository, req(slug), req(name))

struct Named {
    std::string name;
};
TARVELO_RECORD(Named, req(name))

struct State {
    // The state word that outcome_of tests, such as COMPLETED, PENDING or IN_PROGRESS. result is
    // read only when the name is COMPLETED, and stage only for PAUSED or HALTED.
    std::string name;
    std::optional<Named> result;
    std::optional<Named> stage;
};
TARVELO_RECORD(State, req(name), opt(result), opt(stage))

struct Target {
    // Optional at both levels. When it is missing, fetch_status never matches the pipeline to a
    // branch and prints no branch after the run number.
    std::optional<std::string> ref_name;
};
TARVELO_RECORD(Target, opt(ref_name))

struct Pipeline {
    // Marked req, so the zero default is replaced by the reply's number. That number appears after
    // # in the text and ends the run link.
    uint64_t build_number = 0;
    State state;
    std::optional<Target> target;
};
TARVELO_RECORD(Pipeline, req(build_number), req(state), opt(target))

providers::Status fetch_status(const providers::HttpClient& client, const std::string& workspace,
                               const std::string& repo, const std::optional<std::string>& branch,
                               const std::string& account_id);

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields);
Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params);

}  // namespace tarvelo::bitbucket

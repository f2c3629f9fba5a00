// The two account operations behind the settings window: checking a newly typed token (the scopes it
// can see) and listing the items an account offers for picking. Both block their thread; the caller
// runs them as jobs on the runtime. Each picks its service's branch from the registry by the exact provider
// word.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"

namespace tarvelo::providers {

// The token as typed and the connect form's fields (none counts as no fields).
Result<Scopes> verify_account(const std::string& kind, const std::string& token,
                              const std::optional<Extras>& fields);

// Loads services.toml and the account's token itself; never uses a copy someone else holds.
Result<RemoteItems> list_remote(const std::string& account_id);

}  // namespace tarvelo::providers

// The two account operations behind the settings window: checking a newly typed token (the scopes it
// can see) and listing the items an account offers for picking. Both block their thread; the caller
// runs them as jobs on the runtime. Each picks its service's branch by the exact provider word.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"

namespace tarvelo::providers {

using Scopes = std::vector<Scope>;
using RemoteItems = std::vector<RemoteItem>;

// The token as typed and the connect form's fields (none counts as no fields).
Result<Scopes> verify_account(const std::string& kind, const std::string& token,
                              const std::optional<Extras>& fields);

// Loads services.toml and the account's token itself; never uses a copy someone else holds.
Result<RemoteItems> list_remote(const std::string& account_id);

// A connect form field that must be filled in: its text unchanged, else "Fill in {} first".
Result<std::string> required_field(const std::optional<Extras>& fields, std::string_view key);
Result<std::string> required_field(const Extras& fields, std::string_view key);

std::string empty_token_error();

// Fetches pages 1, 2, ... one after another until a page holds fewer than `page_size` items, or ten
// pages are in. The first failing page's text is the result; nothing collected before it is kept.
using PageFetcher = std::function<Result<RemoteItems>(uint64_t page)>;
Result<RemoteItems> collect_pages(size_t page_size, const PageFetcher& fetch);

inline constexpr uint64_t MAX_PAGES = 10;

}  // namespace tarvelo::providers

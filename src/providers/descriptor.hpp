// What the program knows about one service or own check, kept in that service's own file.
//
// How a service fills in its descriptor (src/providers/neon.cpp is a plain one to copy):
//   - its file includes "providers/service.hpp" (never providers.hpp or verify.hpp) and ends with
//         extern constexpr providers::Descriptor DESCRIPTOR{...};
//     in the service's own namespace (`tarvelo::<kind>`), so the registry can list it;
//   - the members are written as designated initialisers (`.info = {...}, .params = PARAMS, ...`), which
//     must follow the order the members are declared in: Descriptor's below, ProviderInfo's in
//     src/providers/catalog.hpp;
//   - `.info` is its catalog row, a ProviderInfo (src/providers/catalog.hpp): `.kind`, `.name`,
//     `.description` and `.item_subtitle` are required; every other field has a default and is written
//     only where the service differs from it;
//   - `.status` (required) is the small adapter that reads the parameters and calls
//     `<kind>::fetch_status`; `.params` are the parameters it requires, in reading order;
//   - `.verify` and `.list` come together: `<kind>::verify_account` and `<kind>::list_remote`, with the
//     connect form fields and account parameters they require in `.verify_fields` and `.list_params`.
//     Only a service whose items are typed by hand (Google Play) verifies without listing; a branch left
//     null reads as "unknown provider {}", as for a word nobody knows;
//   - `.addresses` lists the base addresses it uses, each a constant of its file that its code reaches
//     through `client.address(...)`: `Requested` for every address a request goes to, `LinkOnly` for
//     addresses that only form links. Tests move every requested address onto one loopback origin and
//     keep its path (`Endpoints::at`, src/providers/client.hpp): neon's "https://console.neon.tech/api/v2"
//     is served at "<origin>/api/v2", so a test serves "/api/v2/projects" for its project list;
//   - `.reuse_secs` is how long an ok result is kept before asking again (0: every round).
// A required member left out, or a required function given as null or through a pointer, does not
// compile (`Required`, src/providers/catalog.hpp); a required text is a literal or a std::string_view
// constant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/status.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/account.hpp"
#include "providers/address.hpp"
#include "providers/catalog.hpp"

namespace tarvelo::providers {

class HttpClient;

// A kind's status code. `account` is null only for the program's own checks. An error text is only for
// configuration problems found before any request; everything met while checking is a Status.
using Branch = Result<Status> (*)(const HttpClient& client, const config::Service& item,
                                  const config::Account* account);
// The token as typed (trimmed, not empty) and the connect form's fields.
using VerifyBranch = Result<Scopes> (*)(const HttpClient&, const std::string& token, const Extras& fields);
// The account's token and parameters.
using ListBranch = Result<RemoteItems> (*)(const HttpClient&, const std::string& token, const Extras& params);

// One parameter of the status fetch: the item's or the account's.
struct Param {
    enum class From : uint8_t { Item, Account };
    std::string_view key;
    From from;
    bool required;
};

constexpr Param required_item(std::string_view key) {
    return {key, Param::From::Item, true};
}
constexpr Param optional_item(std::string_view key) {
    return {key, Param::From::Item, false};
}
constexpr Param required_account(std::string_view key) {
    return {key, Param::From::Account, true};
}
constexpr Param optional_account(std::string_view key) {
    return {key, Param::From::Account, false};
}

struct Descriptor {
    ProviderInfo info;
    std::span<const Param> params = {};
    Required<Branch> status;
    std::span<const std::string_view> verify_fields = {};
    VerifyBranch verify = nullptr;
    std::span<const std::string_view> list_params = {};
    ListBranch list = nullptr;
    std::span<const Address> addresses = {};
    uint64_t reuse_secs = 0;
};

// The program's own checks need no account; their required parameters were checked before they run.
struct CheckDescriptor {
    CheckKind info;
    std::span<const Param> params;
    Required<Branch> check;
    uint64_t reuse_secs = 0;
    std::span<const Address> addresses = {};
};

// --- helpers for catalog rows ---------------------------------------------------------------------

// A text given as a template argument: `store_id<"repo">`.
template <size_t N>
struct Word {
    char chars[N]{};
    constexpr Word(const char (&text)[N]) {  // NOLINT: implicit on purpose
        for (size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A parameter's text: a string with something besides white space, unchanged; otherwise empty.
std::string text_of(const Extras& params, std::string_view key);
// A parameter that is an integer of zero or more, whichever way the JSON holds it.
std::optional<uint64_t> count_of(const Extras& params, std::string_view key);
// "first · second", or `first` alone when `second` is empty.
std::string joined(std::string first, const std::string& second);

// scope_params: the scope value stored under Key.
template <Word Key>
Extras scope_as(const std::string& scope, const Extras&) {
    Extras e = empty_extras();
    e[std::string(Key.view())] = scope;
    return e;
}

// account_summary: one row, Label and the parameter Key.
template <Word Label, Word Key>
SummaryRows summary_of(const Extras& params) {
    return {{std::string(Label.view()), text_of(params, Key.view())}};
}

// scope_params of a service on a host of the account's choosing: the connect form's host, then the
// scope value stored under Key.
template <Word Key>
Extras host_scope_as(const std::string& scope, const Extras& fields) {
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e[std::string(Key.view())] = scope;
    return e;
}

// account_summary of such a service: the host, then Label and the parameter Key.
template <Word Label, Word Key>
SummaryRows host_summary_of(const Extras& params) {
    return {{"Host", text_of(params, "host")}, {std::string(Label.view()), text_of(params, Key.view())}};
}

// remote_item_params: the remote item's id stored under Key.
template <Word Key>
Extras store_id(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    e[std::string(Key.view())] = item.id;
    return e;
}

// Items that follow a branch start on every branch.
template <Word Key>
Extras store_id_any_branch(const RemoteItem& item, const Extras&) {
    Extras e = empty_extras();
    e[std::string(Key.view())] = item.id;
    e["branch"] = nullptr;
    return e;
}

// matches_remote: the parameter Key holds the remote id.
template <Word Key>
bool id_matches(const Extras& params, std::string_view remote_id) {
    const std::string stored = text_of(params, Key.view());
    return !stored.empty() && stored == remote_id;
}

// matches_remote of a service whose ids ignore the case of their ASCII letters, as GitHub's owner and
// repository names do: an id typed by hand as Acme/Web is the listed acme/web.
template <Word Key>
bool id_matches_any_case(const Extras& params, std::string_view remote_id) {
    const std::string stored = text_of(params, Key.view());
    return !stored.empty() && text::iequals(stored, remote_id);
}

// item_subtitle: the same text for every item.
template <Word Text>
std::string fixed_subtitle(const Extras&) {
    return std::string(Text.view());
}

inline constexpr ItemOption BRANCH_RUN{ItemOption::Branch,
                                       "Leave empty to follow the latest run on any branch."};
inline constexpr ItemOption BRANCH_BUILD{ItemOption::Branch,
                                         "Leave empty to follow the latest build on any branch."};

}  // namespace tarvelo::providers

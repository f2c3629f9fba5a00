// The built-in, read-only description of everything a user can connect and watch: the services, the own
// checks, the form fields they ask for, and the small functions that turn what the settings window has
// in hand into stored parameters and back into texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "providers/account.hpp"

namespace tarvelo::providers {

// One button of a choice field: the value the form keeps, its label, and the host it fills in. An option
// without a host leaves the address to a host field the form shows while the option is chosen.
struct ChoiceOption {
    std::string_view value;
    std::string_view label;
    std::string_view host = {};
};

// One form field. The hand-entry and check forms start empty; only the connect form starts with
// `default_value`. A choice is a group of buttons, one per option, starting on `default_value`.
struct FieldSpec {
    enum Kind : uint8_t { Text, Choice };
    std::string_view key = {};
    std::string_view label = {};
    std::string_view help = {};
    std::string_view placeholder = {};
    std::string_view default_value = {};
    bool optional = false;
    Kind kind = Text;
    std::span<const ChoiceOption> options = {};
};

// What the connect form asks besides the token.
struct AccountForm {
    enum Variant : uint8_t {
        None,    // the token alone
        Fields,  // `fields`, after the token field
        Region,  // where the account lives: `region`, and `host` while the chosen option fills in none
    };
    Variant variant = None;
    std::span<const FieldSpec> fields = {};
    // Region: a field of kind choice, and the text field that takes the host when no option gives one.
    FieldSpec region = {};
    FieldSpec host = {};
};

// A window an item can look back over: its button label, its length, and how a subtitle names it.
struct LookBack {
    std::string_view short_label;
    uint64_t minutes;
    std::string_view long_label;
};

// The extra setting of an item on its own screen.
struct ItemOption {
    enum Variant : uint8_t {
        None,
        Branch,    // a "Branch" field with `help` below it
        LookBack,  // a choice among `windows`, with `help` below it
    };
    Variant variant = None;
    std::string_view help = {};
    std::span<const providers::LookBack> windows = {};
    // The window a look-back starts on when none is stored or picked yet.
    uint64_t default_minutes = 360;
};

using SummaryRows = std::vector<std::pair<std::string, std::string>>;

// A member every record must fill in. It has no default, so a designated initialiser that leaves it out
// does not compile, nor does a function given as null or through a pointer.
template <class T>
class Required;

template <class R, class... Args>
class Required<R (*)(Args...)> {
public:
    using Function = R (*)(Args...);
    // Only a function named as such: a reference to it is never null, while a pointer, even one held in
    // a constant, may be. (Comparing a function's address with null while compiling is no way out:
    // under -fsanitize=null GCC leaves that comparison to run time.)
    constexpr Required(R (&f)(Args...)) : f_(f) {}  // NOLINT: implicit on purpose
    Required(std::nullptr_t) = delete;
    constexpr operator Function() const { return f_; }

private:
    Function f_;
};

// A required text reads as the std::string_view it is: a literal or a std::string_view constant.
template <>
struct Required<std::string_view> : std::string_view {
    constexpr Required(const char* text) : std::string_view(text) {}       // NOLINT: implicit on purpose
    constexpr Required(std::string_view text) : std::string_view(text) {}  // NOLINT: implicit on purpose
};

// Shared catalog functions.
Extras no_params(const std::string& scope_value, const Extras& fields);
Extras no_params(const RemoteItem& item, const Extras& options);
SummaryRows no_summary(const Extras& params);
bool never_matches(const Extras& params, std::string_view remote_id);

// One service's row. A row names `kind`, `name`, `description` and `item_subtitle`, which have no
// default, and only those other fields that differ from their defaults.
struct ProviderInfo {
    Required<std::string_view> kind;
    Required<std::string_view> name;
    Required<std::string_view> description;
    std::string_view token_label = "API token";
    std::string_view token_help;
    std::string_view token_note;
    bool multiline_token = false;
    AccountForm account_form = {};
    std::string_view scope_label = "Account";
    // The chosen scope's value and the entered account fields → the new account's parameters.
    Extras (*scope_params)(const std::string& scope_value, const Extras& fields) = no_params;
    // Account parameters → (label, value) rows of the account screen.
    SummaryRows (*account_summary)(const Extras& params) = no_summary;
    std::string_view noun;
    std::string_view picker_title;
    std::span<const FieldSpec> manual_fields = {};
    ItemOption item_option = {};
    bool picker_look_back = false;
    // The id of the remote item that takes a look-back (the item option's windows) when it is picked, and
    // that an item watches when its screen offers one.
    std::string_view look_back_remote = {};
    // A picked remote item and the picker options ({"minutes": n}) → the new item's parameters.
    Extras (*remote_item_params)(const RemoteItem& item, const Extras& options) = no_params;
    // Whether an item with these parameters already watches the remote item with this id.
    bool (*matches_remote)(const Extras& params, std::string_view remote_id) = never_matches;
    // Item parameters → the second line of the item's row.
    Required<std::string (*)(const Extras& params)> item_subtitle;
};

struct CheckKind {
    Required<std::string_view> id;
    Required<std::string_view> name;
    std::string_view description;
    std::string_view default_name;
    std::span<const FieldSpec> fields;
    Required<std::string (*)(const Extras& params)> item_subtitle;
};

struct Descriptor;
struct CheckDescriptor;

// The rows of the registry's descriptors, read like a constant array of them.
template <class Holder, class Record>
class RecordList {
public:
    class iterator {
    public:
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using reference = const Record&;
        using pointer = const Record*;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        iterator(const RecordList* list, size_t index) : list_(list), index_(index) {}
        const Record& operator*() const { return (*list_)[index_]; }
        const Record* operator->() const { return &(*list_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const RecordList* list_ = nullptr;
        size_t index_ = 0;
    };

    constexpr explicit RecordList(std::span<const Holder* const> holders) : holders_(holders) {}

    constexpr size_t size() const { return holders_.size(); }
    constexpr bool empty() const { return holders_.empty(); }
    const Record& operator[](size_t index) const;
    const Record& front() const { return (*this)[0]; }
    const Record& back() const { return (*this)[size() - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::span<const Holder* const> holders_;
};

// The lists and look-ups below read the registry, so they are defined in registry.cpp.

// In ascending order of kind, one per service descriptor of the registry.
extern const RecordList<Descriptor, ProviderInfo> PROVIDERS;
// http, tls, domain, tcp, dns.
extern const RecordList<CheckDescriptor, CheckKind> CHECK_KINDS;

// What an item is, told by examples of what the catalog offers: the note of a project's screen.
inline constexpr std::string_view ITEM_NOTE =
    "An item is one thing that is checked: a Railway service, a Buildkite pipeline, a PostHog alert or a "
    "URL.";

// Exact, case-sensitive lookups; null when no record has the word.
const ProviderInfo* provider_info(std::string_view kind);
const CheckKind* check_kind(std::string_view id);
// The provider's display name, or the word itself.
std::string provider_name(std::string_view kind);
// The subtitle of an item of any kind: a check first, a provider second, else the word, kept as a reply's
// text is (reply_text.hpp), for the screen.
std::string kind_subtitle(std::string_view kind, const Extras& params);

}  // namespace tarvelo::providers

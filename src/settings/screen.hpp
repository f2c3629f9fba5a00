// The screens of the settings window and the sidebar entry that is highlighted: plain values, free of
// Qt, so the window opener and tests can name them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarvelo::settings {

namespace screen {
// Each screen and selection is a plain value with a defaulted ==, which compares its fields one by
// one.
struct General {
    bool operator==(const General&) const = default;
};
struct Project {
    std::string id;
    bool operator==(const Project&) const = default;
};
struct NewProject {
    bool operator==(const NewProject&) const = default;
};
// The id of the project the item will be added to.
struct AddItem {
    std::string project;
    bool operator==(const AddItem&) const = default;
};
struct AddCheck {
    std::string project;
    std::string kind;
    bool operator==(const AddCheck&) const = default;
};
// The project to add to, and the connected account whose remote entries are listed.
struct PickRemote {
    std::string project;
    std::string account;
    bool operator==(const PickRemote&) const = default;
};
struct AddManual {
    std::string project;
    std::string account;
    bool operator==(const AddManual&) const = default;
};
// An item is named by its position in the config's item list, not by an id.
struct Item {
    uint64_t index = 0;
    bool operator==(const Item&) const = default;
};
struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};
// The id of the account that accounts::ReplaceToken is built for.
struct ReplaceToken {
    std::string account;
    bool operator==(const ReplaceToken&) const = default;
};
struct Updates {
    bool operator==(const Updates&) const = default;
};
struct AddAccount {
    bool operator==(const AddAccount&) const = default;
};
// The provider that accounts::Connect is built for.
struct Connect {
    std::string provider;
    bool operator==(const Connect&) const = default;
};
}  // namespace screen

using Screen =
    std::variant<screen::General, screen::Project, screen::NewProject, screen::AddItem, screen::AddCheck,
                 screen::PickRemote, screen::AddManual, screen::Item, screen::Account, screen::ReplaceToken,
                 screen::Updates, screen::AddAccount, screen::Connect>;

namespace selection {
struct General {
    bool operator==(const General&) const = default;
};
// screen_of and selection_of carry this id over unchanged to screen::Project and back.
struct Project {
    std::string id;
    bool operator==(const Project&) const = default;
};
struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};
struct Updates {
    bool operator==(const Updates&) const = default;
};
// No sidebar entry is highlighted; screen_of still shows the General screen for it.
struct None {
    bool operator==(const None&) const = default;
};
}  // namespace selection

using Selection = std::variant<selection::General, selection::Project, selection::Account, selection::Updates,
                               selection::None>;

}  // namespace tarvelo::settings

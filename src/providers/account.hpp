// What the account verification and the remote listing give back to the settings window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::providers {

// One thing a token can see (an organization, team, workspace, project...). The label becomes the new
// account's name; the provider's scope_params decides what of the value is stored.
struct Scope {
    std::string value;
    std::string label;

    bool operator==(const Scope&) const = default;
};

// One item an account offers for picking.
struct RemoteItem {
    std::string id;    // what remote_item_params stores and matches_remote compares
    std::string name;  // the default name of a new item
    std::optional<std::string> secondary_id;
    std::optional<std::string> detail;  // second line of the picker row

    bool operator==(const RemoteItem&) const = default;
};

using Scopes = std::vector<Scope>;
using RemoteItems = std::vector<RemoteItem>;

}  // namespace tarvelo::providers

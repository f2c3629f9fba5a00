// The user's base folders, as the XDG base directory rules name them.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvelo::xdg {

// $HOME when set and not empty, else the home directory of the user's account entry; nothing when
// neither names one.
std::optional<std::filesystem::path> home();

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::optional<std::filesystem::path> data_home();

}  // namespace tarvelo::xdg

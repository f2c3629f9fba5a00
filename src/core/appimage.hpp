// The AppImage this process runs from, when there is one.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvelo::appimage {

// $APPIMAGE when it is set, not empty, absolute and names a regular file; otherwise nothing, and the
// program behaves as when the variable is unset. The desktop integration and the updater both ask this.
std::optional<std::filesystem::path> appimage_path();

}  // namespace tarvelo::appimage

// The settings window's opener. It lives here, above the settings layer whose root view it builds,
// and is handed down to the popover's "open settings" action.
#pragma once

#include <optional>

#include "settings/screen.hpp"

namespace tarvelo::settings {
class Settings;
}

namespace tarvelo::windows {

// Closes the popover, reloads the configuration and focuses the settings window or opens it. A screen
// is shown in an open window; without one an open window keeps its screen and a new one shows General.
void open_settings_window(std::optional<settings::Screen> screen = std::nullopt);

// The settings window's root view while it lives, else null.
settings::Settings* settings_view();

// Makes open_settings_window the popover's "open settings" action. The launch step does this first.
void install_opener();

}  // namespace tarvelo::windows

// The program's two windows: the status popover and the settings window.
#pragma once

class QWidget;

namespace tarvelo::windows {

// Opens the popover, or closes it when it is open.
void toggle_popover();

// Closes the popover, reloads the configuration and brings the settings window forward.
void open_settings_window();

// The open popover, if any.
QWidget* popover_window();
// The open settings window, if any.
QWidget* settings_window();

}  // namespace tarvelo::windows

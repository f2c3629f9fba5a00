// The launch step and what it needs: the desktop entry and icon written when the program runs as an
// AppImage, and the check that a tray host exists before the tray item is built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "gui/tray.hpp"

namespace tarvelo::main {

// $XDG_DATA_HOME when absolute, else <home>/.local/share; nothing when there is no home folder.
std::optional<std::filesystem::path> data_dir();

std::filesystem::path icon_file(const std::filesystem::path& data);
std::filesystem::path desktop_file(const std::filesystem::path& data);

// The built-in 512x512 application icon, as the PNG bytes written to disk.
std::string_view icon_png();

// The Exec value for the AppImage path, quoted and escaped for a desktop entry; an error when the
// path holds a control character, which no escape can carry safely.
Result<std::string> exec_value(const std::filesystem::path& appimage);
std::string desktop_entry(const std::string& exec, const std::filesystem::path& icon);

// Writes content to path unless the file already holds exactly these bytes.
Result<void> write_if_changed(const std::filesystem::path& path, std::string_view content);

// Writes the icon and then the desktop entry; the error is the one-line reason for the user.
Result<void> install_desktop_integration(const std::filesystem::path& appimage, const std::filesystem::path& data);

// Nothing when a tray can be shown, else why not. Uses a private connection of its own.
std::optional<std::string> tray_problem(const std::string& hint, int timeout_ms = tray::default_timeout_ms);

// " (GNOME needs the AppIndicator extension for tray icons)" on GNOME, else empty.
std::string gnome_hint();

}  // namespace tarvelo::main

// The launch step and what it needs: the desktop entry and icon written when the program runs as an
// AppImage, and the check that a tray host exists before the tray item is built.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gui/tray.hpp"

class QObject;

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
Result<void> install_desktop_integration(const std::filesystem::path& appimage,
                                         const std::filesystem::path& data);

// Nothing when a tray can be shown, else why not. Uses a private connection of its own.
std::optional<std::string> tray_problem(const std::string& hint, int timeout_ms = tray::default_timeout_ms);

// " (GNOME needs the AppIndicator extension for tray icons)" on GNOME, else empty.
std::string gnome_hint();

// What start-up hands to the launch step.
struct LaunchInput {
    runtime::Handle runtime;
    std::shared_ptr<channel::Sender> sender;
    std::shared_ptr<PollerControl> poller;
    std::optional<channel::Sender> plain;
    channel::Receiver receiver;
};

// Time limits, shortened by tests.
struct LaunchOptions {
    int bus_timeout_ms = tray::default_timeout_ms;
    tray::Pacing tray_pacing;
    std::chrono::milliseconds refresh_period{2000};
    // The program passes its update schedule; without one (tests) nothing is checked.
    std::optional<UpdateSchedule> updates;
};

// Runs once on the interface thread when the application has started: desktop files, the model, the
// tray (or the popover when there is none) and the interface tasks.
void launch(LaunchInput input, LaunchOptions options = {});

// The tray item and what its icon currently shows. Interface thread only.
struct TrayState {
    std::unique_ptr<tray::Item> handle;
    Health worst = Health::Ok;
    // The look the icon was drawn for; none when nothing told it and the icon reads on either.
    std::optional<bool> dark = false;
};

// GNOME panels are dark; elsewhere the desktop portal's preference decides. None when neither tells:
// the panel may then be light or dark whatever the windows look like.
std::optional<bool> dark_flag();

// Drains the interface channel on the interface thread until every sender is gone.
void run_tray_loop(channel::Receiver receiver, std::shared_ptr<TrayState> state);
// Handles one event as the loop does.
void handle_event(AppEvent event, TrayState* state);
// Redraws the icon when the panel turns light or dark; checks every period.
void refresh_tray_icon(std::shared_ptr<TrayState> state, std::chrono::milliseconds period);
// One turn of the refresh.
void refresh_once(TrayState& state);

// The tray's two hooks: they only hand the event to the interface channel.
void forward_tray_event(const channel::Sender& sender, TrayEvent event);
void forward_menu_event(const channel::Sender& sender, std::string id);

// Quits when a window closed and, once the current event is handled, none is left open. Deleting the
// returned observer ends that.
QObject* quit_when_last_window_closes();

// Whether the program lives in the tray: from the start, or since a watcher took its item later. Until
// then, closing the last window ends it.
bool lives_in_tray();

}  // namespace tarvelo::main

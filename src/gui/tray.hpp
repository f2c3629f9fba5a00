// The tray: the icon drawn in code, the desktop checks, and our own StatusNotifierItem with its
// com.canonical.dbusmenu menu, served over D-Bus from a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/status.hpp"

class QDBusConnection;

namespace tarvelo::tray {

inline constexpr const char* watcher_service = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcher_path = "/StatusNotifierWatcher";
inline constexpr const char* item_path = "/StatusNotifierItem";
inline constexpr const char* menu_path = "/MenuBar";
// D-Bus's own 25 s would freeze start-up on a stuck bus; tests shorten this further.
inline constexpr int default_timeout_ms = 3000;

// One picture as the StatusNotifierItem pixmap wants it: A, R, G, B bytes per pixel, rows from the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;

    bool operator==(const Picture&) const = default;
};

// The sizes the icon is offered at, so that a host takes the one nearest the size it draws instead of
// shrinking the 32 px picture.
inline constexpr int icon_sizes[] = {16, 22, 24, 32, 48};

// The tray icon: its 32x32 picture, and the same drawing at each other size of icon_sizes.
struct Icon {
    int width = 32;
    int height = 32;
    std::vector<uint8_t> argb;
    std::vector<Picture> more;

    bool operator==(const Icon&) const = default;
};

// The glyph for the worst health: 4096 bytes of straight R, G, B, A, rows from the top.
std::vector<uint8_t> render_rgba(Health worst, bool dark);
// The same drawing at one of icon_sizes, size x size pixels; empty for another size.
std::vector<uint8_t> render_rgba(Health worst, bool dark, int size);
// Every size of the picture, bytes reordered for the tray.
Icon render_icon(Health worst, bool dark);
// For a panel whose look nothing tells: the glyph drawn light on a dark screen inside a dark rim, so
// that the strokes read on a dark panel and the screen and rim on a light one. R, G, B, A as above.
std::vector<uint8_t> render_rgba_any_panel(Health worst);
std::vector<uint8_t> render_rgba_any_panel(Health worst, int size);
// The icon for the panel: drawn for its look when that is known, else the one that reads on either.
Icon panel_icon(Health worst, std::optional<bool> dark);

// XDG_CURRENT_DESKTOP names GNOME among its colon-separated parts.
bool is_gnome();

// Reads the watcher's IsStatusNotifierHostRegistered through org.freedesktop.DBus.Properties.Get.
Result<bool> has_status_notifier_host(QDBusConnection& connection, int timeout_ms = default_timeout_ms);

struct MenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct Attributes {
    std::string id;
    std::vector<MenuEntry> menu;
    Icon icon;
    std::string tooltip;
    std::optional<std::string> title;
};

// Called on the tray thread; they must only hand the event on.
struct Hooks {
    std::function<void(TrayEvent)> tray_event;
    std::function<void(std::string)> menu_event;
    // A watcher took the item after its build: a panel that came late, one that restarted or dropped
    // the item, or a registration tried again.
    std::function<void()> registered;
    // The watcher failed the item too many times in a row, the last time for this reason: the item
    // waits for a watcher that starts anew.
    std::function<void(std::string)> resting;
};

// How the item goes back to a watcher that failed it (dropped it, did not answer in time, refused it,
// had no host): the first try after a failure goes at once, each further one in a row waits twice as
// long as the one before, from `first` up to `longest`, and after `tries` of them the item rests. A
// watcher that starts by itself (a panel that comes or restarts) is asked at once all the same.
struct Pacing {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{60000};
    int tries = 10;
    // A registration that stood this long was kept: what fails it next starts a new count.
    std::chrono::milliseconds settle{60000};
};

class Host;

// A StatusNotifierItem registered with the watcher. Setters run on the tray thread and return once it
// has applied the change.
//
// The item stays registered by itself: it registers again whenever a watcher comes (a panel that starts
// late or restarts), gets a host, or drops the item, and it asks again a watcher that did not answer in
// time. A watcher that refused it is asked again when it changes or gets a host. Every way back to the
// watcher goes at the pace of `Pacing`.
class Item {
public:
    // Exports the item on a connection of its own and, with `register_now`, registers it, waiting up
    // to timeout_ms for the watcher's answer. Fails only when the item can't be put on the bus; a
    // registration that fails leaves it built, waiting for a watcher (registration_error()).
    static Result<std::unique_ptr<Item>> build(Attributes attributes, Hooks hooks,
                                               int timeout_ms = default_timeout_ms, bool register_now = true,
                                               Pacing pacing = {});
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    const std::string& id() const { return id_; }
    // The well-known name the item owns, "org.kde.StatusNotifierItem-<pid>-<n>".
    const std::string& service_name() const { return service_; }
    // Why the registration at the build failed; nothing when it succeeded or was not tried.
    const std::optional<std::string>& registration_error() const { return registration_error_; }

    Result<void> set_icon(const Icon& icon);
    Result<void> set_tooltip(const std::string& text);
    Result<void> set_title(const std::optional<std::string>& title);

private:
    Item() = default;
    std::string id_;
    std::string service_;
    std::optional<std::string> registration_error_;
    std::unique_ptr<Host> host_;
};

}  // namespace tarvelo::tray

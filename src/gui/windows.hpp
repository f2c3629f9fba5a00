// The program's two windows, the status popover and the settings window: their handles, options and
// placement, and the light or dark look that follows the configuration and the desktop.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace tarvelo::windows {

// The handles of both windows. A handle may be stale: a window can go through its own close button or
// the window manager, so every use looks whether the window is still open.
struct Windows {
    // The settings window's root view (a settings::Settings, built above this layer).
    QPointer<QWidget> settings_view;
    QPointer<QWidget> popover;
    QPointer<QWidget> settings;
    // What the popover's "open settings" buttons do: the program hands in its window opener at start.
    std::function<void()> open_settings;

    static Windows& global();
};

inline constexpr QSize popover_size{400, 554};
inline constexpr QSize settings_size{900, 620};
inline constexpr QSize settings_minimum{720, 440};
// Between the popover's frame and the edges of the work area.
inline constexpr int popover_margin = 12;

// What a window's placement knows of the screen it opens on.
struct Desk {
    QRect screen;        // the primary screen's bounds
    QRect area;          // what its panels leave to windows (the window manager's work area)
    bool gnome = false;  // GNOME Shell, whose top bar holds the tray icons at its right end
    // Whether the position a click sends can tell where the icon is: sway's bar sends one relative to the
    // icon, which reads as a place in its strip.
    bool positions = true;
};
// The primary screen as it is now, if there is one. Under sway, as an X client through XWayland, the area
// is sway's focused workspace as last heard, which X clients are not told.
std::optional<Desk> desk();

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// Whether a position a tray host sent with a click can be the icon's place on the screen: on the screen
// and in the strip of it that a panel takes. Hosts differ (some send screen coordinates, some the
// pointer's place within the icon, some nothing but zeros), and only this tells them apart.
bool is_icon_position(const Desk& desk, QPoint position);
// The corner of the work area by the panel that holds the tray icon: the panel's side, and along it the
// end nearer the icon when its position is known. Without a position the side comes from the edges the
// panels take, a top or bottom panel before a side one, and the right end of a panel's length; with
// nothing to tell, and on GNOME, the top-right corner.
Corner popover_corner(const Desk& desk, std::optional<QPoint> icon);
// The popover's frame on the screen (the window manager's title bar and borders, `frame`, included):
// 12 pixels in from the corner of the work area by the icon's panel, and no taller than the work area
// less those margins; at (100, 100) without a screen. An area too small for the frame keeps the
// frame's top-left corner inside it.
QRect popover_frame(std::optional<Desk> desk, QMargins frame, std::optional<QPoint> icon = std::nullopt);
// The settings window's client area: centred in `area` with its frame, as large as fits up to
// 900 x 620 and no smaller than its minimum; 900 x 620 at (0, 0) without a screen.
QRect settings_geometry(std::optional<QRect> area, QMargins frame = {});
// The primary display's bounds, if there is a display.
std::optional<QRect> primary_display();
// The primary display less what its panels reserve (the window manager's work area), if there is one.
std::optional<QRect> available_area();
// The frame the window manager gave the last window of a kind (its object name, "popover-window" or
// "settings-window"), or none before it framed one.
QMargins known_frame(const QString& kind);

// Closes the popover when it is open, else opens it by the tray icon's panel. As a native Wayland client
// an open popover without the focus opens anew instead: the compositor may have hidden it and tells no
// client so.
void toggle_popover();
// The same for a click on the tray icon: `icon` is the position the tray host sent with it, if any; a
// plausible one is kept for the opens that come without one (the menu's "Show status").
void toggle_popover_at(std::optional<QPoint> icon);

// Keeps a window's frame where `rule` puts it for the frame the window manager draws around it: placed
// at once with the frame the last framed window had, again once the window manager has framed this one
// and its frame turns out other, and, with `follow_screen`, whenever the screen or its work area changes
// (a panel that comes, goes or moves). A `fixed` window takes the rule's size as its only size. Under
// sway, which centres every X client's window and frames it without telling, a `fixed` window is moved
// through sway's IPC, once sway has mapped it, for the frame and work area that sway reports.
struct PlaceOptions {
    bool fixed = false;
    bool follow_screen = false;
};
void place_window(QWidget* window, std::function<QRect(QMargins frame)> rule, PlaceOptions options);
// Opens the popover, or brings an open one forward; as a native Wayland client, which can neither raise
// nor unminimize its window, an open popover opens anew, in front.
void show_popover();
// The tray menu's "Show status": the popover toggles, but as a native Wayland client it always shows,
// since the program cannot tell whether an open popover is seen.
void show_status();

// A new top-level window of the program: its id, icon and title, deleted on close (and its freed memory
// given back once it is gone), with an empty vertical layout for its content.
QWidget* new_window(const char* object_name);
// Shows a window that is already open in front, unminimised and focused.
void bring_forward(QWidget* window);

// Applies the look for a new window and again whenever the desktop's preference changes, for as long
// as the window lives.
void watch_window_appearance(QWidget* window);
void reapply_appearance(QWidget* window);

// The open popover and settings window, or null.
QWidget* popover_window();
QWidget* settings_window();

}  // namespace tarvelo::windows

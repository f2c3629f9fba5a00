// The program's two windows, the status popover and the settings window: their handles, options and
// placement, and the light or dark look that follows the configuration and the desktop.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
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

// Where the popover's frame (the window manager's title bar and borders, `frame`, included) has its
// top-left corner: 12 pixels in from the top-right corner of `area`, the part of the screen that the
// panels leave to windows; (100, 100) without a screen. An area too narrow for the frame keeps its
// left edge.
QPoint popover_origin(std::optional<QRect> area, QMargins frame = {});
// The settings window centred on the primary display, as large as fits up to 900 x 620.
QRect settings_geometry(std::optional<QRect> display);
// The primary display's bounds, if there is a display.
std::optional<QRect> primary_display();
// The primary display less what its panels reserve (the window manager's work area), if there is one.
std::optional<QRect> available_area();

// Closes the popover when it is open, else opens it.
void toggle_popover();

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

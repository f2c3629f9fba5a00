// What the popover placement tests share: a tray host's click and menu entry, as the interface channel
// hands them on, and a rectangle written out for a failure message.
#pragma once

#include <QPoint>
#include <QRect>
#include <optional>
#include <string>

#include "app/launch.hpp"
#include "core/channel.hpp"

namespace placement_support {

// What a tray host sends when the icon is clicked, with the click's position where the host gives one.
inline void activate(std::optional<QPoint> at) {
    tarvelo::TrayEvent e;
    e.kind = tarvelo::TrayEvent::Kind::Click;
    e.button = tarvelo::TrayEvent::Button::Left;
    e.button_state = tarvelo::TrayEvent::ButtonState::Up;
    if (at) e.position = {static_cast<double>(at->x()), static_cast<double>(at->y())};
    tarvelo::main::handle_event(tarvelo::app_event::Tray{e}, nullptr);
}

// The menu's "Show status", which comes without a position.
inline void show_status() {
    tarvelo::main::handle_event(tarvelo::app_event::Menu{"status"}, nullptr);
}

inline std::string describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

}  // namespace placement_support

// What the program needs to know of a Wayland compositor when it runs as a native Wayland client.
#pragma once

namespace tarvelo::wayland {

// True when Qt runs on its Wayland plugin (not through XWayland).
bool native();

// True when the compositor offers to draw windows' title bars (the xdg-decoration protocol), as KWin
// and sway do; mutter and weston leave them to the client. Asked once, on Qt's own connection.
bool compositor_decorates();

}  // namespace tarvelo::wayland

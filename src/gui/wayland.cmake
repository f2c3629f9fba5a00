# Under Wayland the windows ask the compositor whether it draws title bars, through the libwayland-client
# that Qt's Wayland plugin loads: its headers only, nothing linked.
pkg_check_modules(WAYLAND_CLIENT REQUIRED wayland-client)
target_include_directories(tarvelo_gui PRIVATE ${WAYLAND_CLIENT_INCLUDE_DIRS})

# The title bar asks an X11 window manager for its window menu with a client message, through the xcb
# connection that Qt already holds.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(tarvelo_gui PUBLIC PkgConfig::XCB)

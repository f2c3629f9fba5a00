# The 512x512 application icon that the launch step writes next to the desktop entry, built into the
# program as a byte array so the file it writes is always exactly this one.
set(TARVELO_ICON_PNG ${CMAKE_SOURCE_DIR}/src/gui/icon-512.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVELO_ICON_PNG})
file(READ ${TARVELO_ICON_PNG} tarvelo_icon_hex HEX)
string(LENGTH "${tarvelo_icon_hex}" tarvelo_icon_hex_len)
math(EXPR tarvelo_icon_size "${tarvelo_icon_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," tarvelo_icon_bytes "${tarvelo_icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/gui_icon_png.hpp CONTENT
"// Generated from src/gui/icon-512.png at configure time.
#pragma once
#include <cstddef>
namespace tarvelo::generated {
inline constexpr unsigned char icon_png[${tarvelo_icon_size}] = {${tarvelo_icon_bytes}};
}
")

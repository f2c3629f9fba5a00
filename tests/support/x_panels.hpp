// A test's own connection to the session's X server, as a panel's: docks along an edge, the work area and
// window frames as the window manager announces them.
#pragma once

#include <xcb/xcb.h>

#include <QRect>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/x_connection.hpp"

namespace tarvelo::testing {

// The session's X server as a panel sees it: docks that reserve an edge, the work area the window
// manager keeps, and a window's frame.
class XPanels : public XConnection {
public:
    std::vector<uint32_t> cardinals(xcb_window_t window, const char* name) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, 64), nullptr);
        std::vector<uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        free(reply);
        return values;
    }

    // _NET_WORKAREA of the first desktop, as the window manager keeps it.
    QRect work_area() {
        const auto v = cardinals(screen->root, "_NET_WORKAREA");
        if (v.size() < 4) return {};
        return QRect(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                     static_cast<int>(v[3]));
    }

    // The window's frame on screen: its client area where the server has it, widened by the frame
    // extents the window manager announces.
    QRect frame(xcb_window_t window) {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr);
        QRect client;
        if (geometry && at) client = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
        free(geometry);
        free(at);
        const auto e = cardinals(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
        if (e.size() < 4 || client.isNull()) return {};
        return client.adjusted(-static_cast<int>(e[0]), -static_cast<int>(e[2]), static_cast<int>(e[1]),
                               static_cast<int>(e[3]));
    }

    // A panel: a dock window along one edge that reserves its thickness with a strut.
    xcb_window_t dock(const std::string& edge, int thickness) {
        const int w = screen->width_in_pixels, h = screen->height_in_pixels;
        QRect at(0, 0, w, thickness);
        uint32_t strut[12] = {};  // left, right, top, bottom, then the start and end of each
        if (edge == "top") {
            strut[2] = static_cast<uint32_t>(thickness);
            strut[9] = static_cast<uint32_t>(w - 1);
        } else if (edge == "bottom") {
            at = QRect(0, h - thickness, w, thickness);
            strut[3] = static_cast<uint32_t>(thickness);
            strut[11] = static_cast<uint32_t>(w - 1);
        } else if (edge == "left") {
            at = QRect(0, 0, thickness, h);
            strut[0] = static_cast<uint32_t>(thickness);
            strut[5] = static_cast<uint32_t>(h - 1);
        } else {
            at = QRect(w - thickness, 0, thickness, h);
            strut[1] = static_cast<uint32_t>(thickness);
            strut[7] = static_cast<uint32_t>(h - 1);
        }
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(at.x()),
                          static_cast<int16_t>(at.y()), static_cast<uint16_t>(at.width()),
                          static_cast<uint16_t>(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const xcb_atom_t dock_type = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                            1, &dock_type);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_map_window(c, window);
        xcb_flush(c);
        return window;
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(c, window);
        xcb_flush(c);
    }
};

}  // namespace tarvelo::testing

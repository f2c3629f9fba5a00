// test-session: --wm --no-keyring --no-watcher --no-notify
// The popover as a window manager frames it beside a panel: its frame, title bar included, lies inside
// the work area that a panel at the top, the bottom or the right leaves, 12 pixels in from the area's
// top-right corner.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/windows.hpp"
#include "support/x_connection.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::wait_for;

namespace {

// The session's X server as a panel sees it.
class XServer : public tarvelo::testing::XConnection {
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

// Generous: the window manager answers within milliseconds, but a loaded machine can hold it a while.
constexpr std::chrono::seconds limit{30};

QRect qt_area() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

}  // namespace

class PlacementX11Test : public view_support::ModelTest {};

TEST_F(PlacementX11Test, ThePopoversFrameLiesInsideTheWorkAreaBesideEachPanel) {
    XServer x;
    ASSERT_EQ(xcb_connection_has_error(x.c), 0);
    const QRect screen(0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels);
    ASSERT_TRUE(wait_for([&] { return x.work_area() == screen; }, limit))
        << "no work area from the window manager";

    struct Case {
        const char* edge;
        QRect area;  // what the panel leaves
    };
    const int t = 32;
    // The first case opens the first popover, placed before the frame is known; once the window manager
    // has framed it, it is past its start and handles the panels that follow.
    const Case cases[] = {
        {"none", screen},
        {"top", screen.adjusted(0, t, 0, 0)},
        {"bottom", screen.adjusted(0, 0, 0, -t)},
        {"right", screen.adjusted(0, 0, -t, 0)},
    };
    for (const Case& c : cases) {
        const bool panel_case = std::string(c.edge) != "none";
        const xcb_window_t panel = panel_case ? x.dock(c.edge, t) : xcb_window_t{XCB_WINDOW_NONE};
        ASSERT_TRUE(wait_for([&] { return x.work_area() == c.area && qt_area() == c.area; }, limit))
            << c.edge << ": the window manager's area " << x.work_area().width() << "x"
            << x.work_area().height() << ", Qt's " << qt_area().width() << "x" << qt_area().height();
        for (int open = 0; open < 2; ++open) {  // the second opens with the frame it knows
            windows::toggle_popover();
            QWidget* popover = windows::popover_window();
            ASSERT_NE(popover, nullptr);
            const auto id = static_cast<xcb_window_t>(popover->winId());
            QRect frame;
            const auto in_place = [&] {
                frame = x.frame(id);
                return frame.right() == c.area.right() - 12 && frame.top() == c.area.top() + 12;
            };
            EXPECT_TRUE(wait_for(in_place, limit))
                << c.edge << " open " << open << ": frame at " << frame.x() << "," << frame.y() << " "
                << frame.width() << "x" << frame.height();
            EXPECT_TRUE(c.area.contains(frame)) << c.edge;
            // A real frame: a title bar above the content, borders at its sides.
            EXPECT_GT(frame.height(), windows::popover_size.height()) << c.edge;
            windows::toggle_popover();
            view_support::settle();
        }
        if (!panel_case) continue;
        x.destroy(panel);
        ASSERT_TRUE(wait_for([&] { return x.work_area() == screen && qt_area() == screen; }, limit))
            << c.edge;
    }
}

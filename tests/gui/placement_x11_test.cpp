// test-session: --wm --screen=1024x600 --no-keyring --no-watcher --no-notify
// Both windows as a window manager frames them on a small screen beside a panel on each edge: the
// popover's frame, title bar included, lies inside the work area, 12 pixels in from the corner by the
// panel that holds the icon and no taller than the area less those margins; it follows a panel that
// comes while it is open. The settings window's frame is centred in the work area and no taller.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/launch.hpp"
#include "app/opener.hpp"
#include "core/channel.hpp"
#include "gui/windows.hpp"
#include "placement_support.hpp"
#include "support/x_panels.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using placement_support::activate;
using placement_support::describe;
using placement_support::show_status;
using view_support::wait_for;

namespace {

using XServer = tarvelo::testing::XPanels;

// Generous: the window manager answers within milliseconds, but a loaded machine can hold it a while.
constexpr std::chrono::seconds limit{30};

QRect qt_area() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

}  // namespace

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

const char* name(Corner c) {
    switch (c) {
        case Corner::TopLeft:
            return "top-left";
        case Corner::TopRight:
            return "top-right";
        case Corner::BottomLeft:
            return "bottom-left";
        case Corner::BottomRight:
            return "bottom-right";
    }
    return "";
}

// The frame stands 12 pixels in from both edges of the area's corner, inside the area.
bool at_corner(const QRect& frame, const QRect& area, Corner corner) {
    const bool left = corner == Corner::TopLeft || corner == Corner::BottomLeft;
    const bool top = corner == Corner::TopLeft || corner == Corner::TopRight;
    return area.contains(frame) &&
           (left ? frame.left() == area.left() + 12 : frame.right() == area.right() - 12) &&
           (top ? frame.top() == area.top() + 12 : frame.bottom() == area.bottom() - 12);
}

class PlacementX11Test : public view_support::ModelTest {};

TEST_F(PlacementX11Test, BothFramesLieInsideTheWorkAreaThePopoverByTheIconsPanel) {
    XServer x;
    ASSERT_EQ(xcb_connection_has_error(x.c), 0);
    const int w = x.screen->width_in_pixels, h = x.screen->height_in_pixels;
    const QRect screen(0, 0, w, h);
    ASSERT_TRUE(wait_for([&] { return x.work_area() == screen; }, limit))
        << "no work area from the window manager";

    struct Open {
        std::optional<QPoint> icon;  // the position the host sends with Activate; none: the menu's entry
        Corner corner;
    };
    struct Case {
        const char* edge;
        QRect area;  // what the panel leaves
        std::vector<Open> opens;
    };
    const int t = 32;
    // The first open places the first popover before the frame is known; once the window manager has
    // framed it, it is past its start and the others open with the frame it knows.
    const Case cases[] = {
        // A position relative to the icon (waybar's) tells nothing.
        {"none", screen, {{{}, Corner::TopRight}, {QPoint(10, 12), Corner::TopRight}}},
        {"top", screen.adjusted(0, t, 0, 0), {{QPoint(20, 16), Corner::TopLeft}, {{}, Corner::TopLeft}}},
        // LXQt's and Plasma's default: the tray at the bottom panel's right end.
        {"bottom",
         screen.adjusted(0, 0, 0, -t),
         {{{}, Corner::BottomRight},
          {QPoint(w - 20, h - 16), Corner::BottomRight},
          {QPoint(20, h - 16), Corner::BottomLeft}}},
        // The menu's entry comes without a position; the one the last click sent holds.
        {"left",
         screen.adjusted(t, 0, 0, 0),
         {{QPoint(16, h - 20), Corner::BottomLeft},
          {{}, Corner::BottomLeft},
          {QPoint(10, 12), Corner::TopLeft}}},
        {"right",
         screen.adjusted(0, 0, -t, 0),
         {{{}, Corner::TopRight}, {QPoint(w - 16, h - 20), Corner::BottomRight}}},
    };
    for (const Case& c : cases) {
        const bool panel_case = std::string(c.edge) != "none";
        const xcb_window_t panel = panel_case ? x.dock(c.edge, t) : xcb_window_t{XCB_WINDOW_NONE};
        ASSERT_TRUE(wait_for([&] { return x.work_area() == c.area && qt_area() == c.area; }, limit))
            << c.edge << ": the window manager's area " << describe(x.work_area()) << ", Qt's "
            << describe(qt_area());
        for (size_t n = 0; n < c.opens.size(); ++n) {
            const Open& open = c.opens[n];
            if (open.icon)
                activate(open.icon);
            else
                show_status();
            QWidget* popover = windows::popover_window();
            ASSERT_NE(popover, nullptr);
            const auto id = static_cast<xcb_window_t>(popover->winId());
            QRect frame;
            EXPECT_TRUE(wait_for([&] { return at_corner(frame = x.frame(id), c.area, open.corner); }, limit))
                << c.edge << " open " << n << ": frame at " << describe(frame) << ", not at the "
                << name(open.corner) << " of " << describe(c.area);
            // A real frame, a title bar above the content, as tall as the area leaves room for.
            EXPECT_GT(frame.height(), popover->height()) << c.edge;
            EXPECT_EQ(frame.height(), std::min(c.area.height() - 24, windows::popover_size.height() +
                                                                         frame.height() - popover->height()))
                << c.edge;
            activate(open.icon);  // closes it
            ASSERT_EQ(windows::popover_window(), nullptr);
            view_support::settle();
        }

        // The settings window: its frame centred in the area, inside it.
        windows::open_settings_window();
        QWidget* settings = windows::settings_window();
        ASSERT_NE(settings, nullptr);
        const auto id = static_cast<xcb_window_t>(settings->winId());
        QRect frame;
        const auto centred = [&] {
            frame = x.frame(id);
            const int across = (frame.left() - c.area.left()) - (c.area.right() - frame.right());
            const int down = (frame.top() - c.area.top()) - (c.area.bottom() - frame.bottom());
            return c.area.contains(frame) && std::abs(across) <= 1 && std::abs(down) <= 1 &&
                   frame.height() > settings->height();
        };
        EXPECT_TRUE(wait_for(centred, limit))
            << c.edge << ": settings frame at " << describe(frame) << " in " << describe(c.area);
        settings->close();
        view_support::settle();

        if (!panel_case) continue;
        x.destroy(panel);
        ASSERT_TRUE(wait_for([&] { return x.work_area() == screen && qt_area() == screen; }, limit))
            << c.edge;
    }
}

// A popover opened before its panel came moves to its place beside it, and back once the panel goes.
TEST_F(PlacementX11Test, AnOpenPopoverFollowsAPanelThatComes) {
    XServer x;
    ASSERT_EQ(xcb_connection_has_error(x.c), 0);
    const QRect screen(0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels);
    ASSERT_TRUE(wait_for([&] { return x.work_area() == screen && qt_area() == screen; }, limit));

    show_status();
    QWidget* popover = windows::popover_window();
    ASSERT_NE(popover, nullptr);
    const auto id = static_cast<xcb_window_t>(popover->winId());
    QRect frame;
    EXPECT_TRUE(wait_for([&] { return at_corner(frame = x.frame(id), screen, Corner::TopRight); }, limit))
        << describe(frame);

    const QRect area = screen.adjusted(0, 0, 0, -32);
    const xcb_window_t panel = x.dock("bottom", 32);
    EXPECT_TRUE(wait_for([&] { return at_corner(frame = x.frame(id), area, Corner::BottomRight); }, limit))
        << "with the panel: " << describe(frame);
    x.destroy(panel);
    EXPECT_TRUE(wait_for([&] { return at_corner(frame = x.frame(id), screen, Corner::TopRight); }, limit))
        << "once it went: " << describe(frame);
    EXPECT_EQ(windows::popover_window(), popover);
    show_status();
}

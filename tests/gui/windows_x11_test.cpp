// test-session: --x --no-keyring --no-watcher --no-notify
// The windows as an X11 dock sees them: the application id as their class, so the desktop entry's
// StartupWMClass matches, and the program's icon.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QIcon>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "gui/windows.hpp"
#include "support/x_connection.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::wait_for;

namespace {

// The session's X server as a dock sees it.
class XServer : public tarvelo::testing::XConnection {
public:
    std::string property(xcb_window_t window, xcb_atom_t name) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (!reply) return {};
        // The length is in bytes already.
        const std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<size_t>(xcb_get_property_value_length(reply)));
        free(reply);
        return value;
    }
};

}  // namespace

class WindowsX11Test : public view_support::ModelTest {};

TEST_F(WindowsX11Test, BothWindowsCarryTheApplicationIdAsClassAndTheProgramIcon) {
    XServer display;
    ASSERT_EQ(xcb_connection_has_error(display.c), 0);
    const xcb_atom_t net_wm_icon = display.atom("_NET_WM_ICON");
    const std::string app_id = TARVELO_APP_ID;
    const std::string expected = app_id + '\0' + app_id + '\0';

    windows::toggle_popover();
    windows::open_settings_window();
    windows::toggle_popover();  // the settings window stays; the popover opens again beside it
    for (QWidget* window : {windows::popover_window(), windows::settings_window()}) {
        ASSERT_NE(window, nullptr);
        const auto id = static_cast<xcb_window_t>(window->winId());
        EXPECT_TRUE(wait_for([&] { return display.property(id, XCB_ATOM_WM_CLASS) == expected; }))
            << window->objectName().toStdString() << ": \"" << display.property(id, XCB_ATOM_WM_CLASS)
            << "\"";

        EXPECT_FALSE(window->windowIcon().isNull());
        EXPECT_EQ(window->windowIcon().availableSizes().value(0), QSize(512, 512));
        // Width, height, then the pixels: 32-bit values each.
        EXPECT_TRUE(wait_for([&] { return display.property(id, net_wm_icon).size() > 8; }))
            << window->objectName().toStdString();
    }
}

// The window-system plugin the program asks Qt for, chosen from the session's environment before the
// GUI application exists.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/platform.hpp"

using tarvelo::main::preferred_platform;

namespace {

// env is the whole environment the function sees; x_answers is what the X probe returns; expected
// is the plugin to request, or nullopt to leave the choice to Qt.
struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool x_answers;
    std::optional<std::string> expected;
};

}  // namespace

TEST(Platform, XWaylandIsPreferredInAWaylandSessionUnlessTheUserChoseOrNoXServerAnswers) {
    // xcb comes back only when there is a Wayland sign (a non-empty WAYLAND_DISPLAY, or
    // XDG_SESSION_TYPE exactly "wayland"), a non-empty DISPLAY, no non-empty QT_QPA_PLATFORM, and
    // an answering X server; the match on "Wayland" is case-sensitive.
    const Case cases[] = {
        {"Wayland session with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true, "xcb"},
        {"session type alone",
         {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
         true,
         "xcb"},
        {"the user's choice stands",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
         true,
         std::nullopt},
        {"an empty choice is none",
         {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}},
         true,
         "xcb"},
        {"only Wayland",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
         true,
         std::nullopt},
        {"an empty DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, true, std::nullopt},
        {"a DISPLAY whose server is gone",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":9"}},
         false,
         std::nullopt},
        {"an X11 session, Qt's default",
         {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}},
         true,
         std::nullopt},
        {"an empty WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, true, std::nullopt},
        {"another session type", {{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        // Unset names come back as nullopt, separate from names set to an empty string, which
        // several cases rely on.
        const auto env = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(preferred_platform(env,
                                     [&] {
                                         ++asked;
                                         return c.x_answers;
                                     }),
                  c.expected);
        // The X server is asked only when the answer depends on it: a connection costs a round trip.
        EXPECT_EQ(asked, c.expected ? 1 : asked);
        EXPECT_LE(asked, 1);
    }
}

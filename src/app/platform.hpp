// Which of Qt's window-system plugins the program asks for, chosen before the GUI application exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarvelo::main {

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// "xcb" in a Wayland session that also offers an X server (XWayland) which answers, so that the
// popover opens where the placement rule puts it, which a Wayland client cannot ask for; nothing
// (Qt's own choice) otherwise, and always when the user names a platform in QT_QPA_PLATFORM.
std::optional<std::string> preferred_platform(const Environment& env,
                                              const std::function<bool()>& x_server_answers);

// The process's environment, and whether the X server that DISPLAY names accepts a connection (asked
// before any other thread starts: standard error is shut while it is asked).
std::optional<std::string> process_environment(const char* name);
bool x_server_answers();

}  // namespace tarvelo::main

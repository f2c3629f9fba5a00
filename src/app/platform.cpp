#include "app/platform.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace tarvelo::main {

namespace {

bool set(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

std::optional<std::string> preferred_platform(const Environment& env,
                                              const std::function<bool()>& x_server_answers) {
    if (set(env("QT_QPA_PLATFORM"))) return std::nullopt;
    // The same test Qt makes before it tries its Wayland plugin first.
    const bool wayland_session = set(env("WAYLAND_DISPLAY")) || env("XDG_SESSION_TYPE") == "wayland";
    if (!wayland_session || !set(env("DISPLAY"))) return std::nullopt;
    // A DISPLAY left behind by a session whose X server is gone: Qt finds the Wayland compositor itself.
    if (!x_server_answers()) return std::nullopt;
    return "xcb";
}

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool x_server_answers() {
    // libxcb writes a refusing server's reason ("Authorization required, ...") to standard error. The
    // program goes on as a Wayland client then, and the line is none of its own: standard error is shut
    // for the attempt, which comes before any other thread starts.
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool muted = saved >= 0 && nothing >= 0 && ::dup2(nothing, STDERR_FILENO) >= 0;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool answers = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    if (muted) ::dup2(saved, STDERR_FILENO);
    if (nothing >= 0) ::close(nothing);
    if (saved >= 0) ::close(saved);
    return answers;
}

}  // namespace tarvelo::main

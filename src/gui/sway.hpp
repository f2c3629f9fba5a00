// What the program asks sway over its IPC socket (SWAYSOCK) when it runs there as an X client through
// XWayland: sway centres every window an X client maps, whatever position the client asks for, and tells
// X clients neither the space its bars take nor the title bars it draws. Its IPC tells both and moves a
// window where the program wants it.
#pragma once

#include <QByteArray>
#include <QMargins>
#include <QRect>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvelo::sway {

// The IPC socket's path in a sway session (SWAYSOCK), if there is one.
std::optional<std::string> socket_path();

// The message types the program sends.
enum class Request : uint32_t { Command = 0, Workspaces = 1, Tree = 4 };

// One message as sway frames it: "i3-ipc", the payload's length and the type, both 32 bits in the
// machine's byte order, then the payload.
QByteArray message(Request type, const QByteArray& payload);
// The payload of a whole reply at the start of `bytes`, or nothing while it is still incomplete (or not
// a reply at all: then `bad` is set).
std::optional<QByteArray> reply_payload(const QByteArray& bytes, bool& bad);

// Sends one request on a connection of its own, without waiting: `done` runs on this thread with the
// reply's payload, or with nothing when nobody listens, the reply is malformed or none came within
// `timeout_ms`.
void ask(Request type, const QByteArray& payload, std::function<void(std::optional<QByteArray>)> done,
         int timeout_ms = 2000);

// From a GET_WORKSPACES reply: the focused workspace's rectangle, its output less what the bars take.
std::optional<QRect> focused_workspace(const QByteArray& reply);

// An X window as sway frames it: the frame's outer rectangle on the screen and the margins of its title
// bar and borders around the window.
struct Framed {
    QRect frame;
    QMargins margins;
};
// From a GET_TREE reply: the container of the X window `window`, if sway has mapped it.
std::optional<Framed> framed_window(const QByteArray& reply, uint32_t window);

// The command that moves the container of the X window `window` so that its frame's top-left corner
// stands at `at`.
QByteArray move_command(uint32_t window, QPoint at);

}  // namespace tarvelo::sway

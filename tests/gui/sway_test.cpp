// What the program reads from sway's IPC: a reply's framing, the focused workspace, and an X window's
// frame in the tree, from replies as sway 1.7 sends them.
#include "gui/sway.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace tarvelo;

namespace {

// Wraps a payload with sway::message; only the default type is used here, so the header bytes the
// tests cut and overwrite come from that one call.
QByteArray framed(const QByteArray& payload, uint32_t type = 4) {
    return sway::message(static_cast<sway::Request>(type), payload);
}

}  // namespace

TEST(SwayTest, AReplyIsReadWholeOrNotAtAll) {
    // Fourteen header bytes plus the seven-byte payload make 21, so `left(14)` holds the header
    // alone and `left(20)` is one payload byte short.
    const QByteArray whole = framed("{\"a\":1}");
    // A null payload with `bad` false is only incomplete, so the reader can wait for more; `bad`
    // true marks bytes that can never become a reply.
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QByteArray> payload;
        bool bad;
    };
    QByteArray oversized = framed("");
    const uint32_t huge = 1u << 30;
    // The four length bytes follow the six-byte magic, since "another magic" replaces just the
    // first six. They are overwritten in host byte order with 2^30.
    std::memcpy(oversized.data() + 6, &huge, sizeof huge);
    const Case cases[] = {
        {"whole", whole, QByteArray("{\"a\":1}"), false},
        {"with more behind it", whole + "i3-ipc", QByteArray("{\"a\":1}"), false},
        {"a header only", whole.left(14), std::nullopt, false},
        {"half the magic", whole.left(3), std::nullopt, false},
        {"the payload cut", whole.left(whole.size() - 1), std::nullopt, false},
        {"another magic", QByteArray("i3-ipX") + whole.mid(6), std::nullopt, true},
        {"not sway at all", QByteArray("HTTP/1.1 200"), std::nullopt, true},
        {"a length beyond any tree", oversized, std::nullopt, true},
    };
    // `bad` starts false each time, so a case that leaves it unset reads as incomplete.
    for (const Case& c : cases) {
        bool bad = false;
        EXPECT_EQ(sway::reply_payload(c.bytes, bad), c.payload) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
    }
}

TEST(SwayTest, TheFocusedWorkspaceIsTheWorkArea) {
    const QByteArray two = R"([{"name":"1","focused":false,"rect":{"x":0,"y":30,"width":1280,"height":770}},
        {"name":"2","focused":true,"rect":{"x":1280,"y":0,"width":1024,"height":570}}])";
    EXPECT_EQ(sway::focused_workspace(two), QRect(1280, 0, 1024, 570));
    EXPECT_EQ(sway::focused_workspace(
                  R"([{"name":"1","focused":false,"rect":{"x":0,"y":0,"width":9,"height":9}}])"),
              std::nullopt);
    EXPECT_EQ(sway::focused_workspace("not json"), std::nullopt);
    // A focused workspace with an empty rectangle gives no work area, like having none focused.
    EXPECT_EQ(sway::focused_workspace(R"([{"focused":true,"rect":{"x":0,"y":0,"width":0,"height":0}}])"),
              std::nullopt);
}

TEST(SwayTest, AnXWindowsFrameIsItsTitleBarAndBorders) {
    // As sway 1.7 reported the popover at 1280x800 with waybar: the rectangle below the title bar, the
    // window inside it, and the title bar's height.
    const QByteArray tree = R"({"id":1,"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace",
        "nodes":[{"window":4194310,"rect":{"x":0,"y":55,"width":1280,"height":745},
                  "window_rect":{"x":2,"y":0,"width":1276,"height":743},"deco_rect":{"x":0,"y":0,"width":1280,"height":25}}],
        "floating_nodes":[{"type":"floating_con","window":4194323,"rect":{"x":438,"y":138,"width":404,"height":556},
                  "window_rect":{"x":2,"y":0,"width":400,"height":554},"deco_rect":{"x":0,"y":0,"width":404,"height":25}}]}]}]})";
    const std::optional<sway::Framed> popover = sway::framed_window(tree, 4194323);
    ASSERT_TRUE(popover);
    // The frame is the rect raised by the title bar: y 138−25=113, height 556+25=581. The margins
    // are 2 left from window_rect.x, 25 top, 404−400−2=2 right and 556−554=2 bottom.
    EXPECT_EQ(popover->frame, QRect(438, 113, 404, 581));
    EXPECT_EQ(popover->margins, QMargins(2, 25, 2, 2));
    const std::optional<sway::Framed> tiled = sway::framed_window(tree, 4194310);
    ASSERT_TRUE(tiled);
    // The same arithmetic on the tiled window: y 55−25=30 and height 745+25=770.
    EXPECT_EQ(tiled->frame, QRect(0, 30, 1280, 770));
    // A window sway has not mapped, or a window larger than its frame, tells nothing.
    EXPECT_EQ(sway::framed_window(tree, 7), std::nullopt);
    // window_rect is 20 wide inside a rect 10 wide, so no frame is given.
    EXPECT_EQ(sway::framed_window(R"({"window":7,"rect":{"x":0,"y":0,"width":10,"height":10},
        "window_rect":{"x":2,"y":0,"width":20,"height":10},"deco_rect":{"height":0}})",
                                  7),
              std::nullopt);
}

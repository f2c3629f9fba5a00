// A connection of a test's own to the session's X server, as a panel's or a dock's: only what reached the
// server counts. Each X test adds the reads it needs.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarvelo::testing {

class XConnection {
public:
    XConnection() : c(xcb_connect(nullptr, &screen_number)) {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
        screen = it.data;
    }
    ~XConnection() { xcb_disconnect(c); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return found;
    }

    int screen_number = 0;
    xcb_connection_t* c;
    xcb_screen_t* screen = nullptr;
};

}  // namespace tarvelo::testing

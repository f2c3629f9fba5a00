// The accessibility bus a desktop offers, stood in for on the session's own bus with a screen reader
// switched on: Qt's bridge finds it, counts a screen reader as present and sends the widgets' events, and
// puts the program's objects on the bus.
#pragma once

namespace tarvelo::testing {

// Offers the bus once per process and waits for Qt's accessibility to turn on; false when it can't.
bool screen_reader_present();

}  // namespace tarvelo::testing

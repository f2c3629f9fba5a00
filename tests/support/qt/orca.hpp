// What Orca, the screen reader of a session started with --orca (tests/support/session), speaks, read
// from its debug log, and real keys pressed as a user presses them. Orca asks the program about what it
// presents while it speaks, so every wait here turns the event loop.
//
//   const size_t mark = orca::mark();
//   orca::press("Return");
//   const std::vector<std::string> said = orca::heard_after(mark, "rejected");
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarvelo::testing::orca {

// Whether the session runs Orca.
bool present();

// Where the log ends now: what is spoken after it is what the next step made Orca say.
size_t mark();

// Presses keys on the focused window through the X server, as a keyboard does (xdotool's names:
// "Return", "Tab", "shift+Tab", "Down"); false when xdotool failed.
bool press(const std::string& keys);

// What Orca spoke after `mark`, key echo left out, in order.
std::vector<std::string> spoken_since(size_t mark);

// Waits until something spoken after `mark` holds `text` (at most `limit`), then until Orca is done (its
// log quiet), and gives everything spoken after `mark`. Orca lags behind the program by seconds on a busy
// machine, so the limits are generous; a wait that ends without the text gives what was spoken instead.
std::vector<std::string> heard_after(size_t mark, const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits until Orca has handled every accessibility event the program sent so far (at most `limit`): the
// program's pending events run first, then a mark goes out behind them and Orca's log shows it taken.
void wait_until_done(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a line Orca logged after `mark` holds `text` (its own complaints, such as "bad content sent to
// speak()" for an event that carried an object where a text belongs).
bool logged_since(size_t mark, const std::string& text);

// How many of the utterances hold `text`.
size_t count_holding(const std::vector<std::string>& said, const std::string& text);

// The utterances, one a line, for a failure's message.
std::string lines(const std::vector<std::string>& said);

}  // namespace tarvelo::testing::orca

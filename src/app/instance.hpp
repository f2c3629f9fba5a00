// One running program per session: the first start owns the application id as a name on the session bus
// and serves org.freedesktop.Application there; a later start asks it to bring its popover up and ends.
// The bus frees the name when its owner's process ends, however it ends, so a crash leaves nothing that
// stops the next start.
#pragma once

#include <string>

namespace tarvelo::main {

inline constexpr int default_instance_timeout_ms = 10000;

enum class Start {
    // This process owns the name: it runs.
    First,
    // A running program took the request: this process ends.
    Handed,
    // The running program holds the name but did not answer: this process ends too, since a second
    // poller would ask every service twice and send every notice twice.
    Unanswered,
    // No session bus, or one that refused the name: nothing can tell of another program, so this one runs
    // (without a bus it has no tray and no notices, and ends when its window closes).
    Unguarded,
};

// Needs the application object. Serves Activate from the first process on, before the name is taken, so
// that a start racing this one finds the object in place.
Start claim_or_hand_over(int timeout_ms = default_instance_timeout_ms);

// The object path of the application id under the desktop entry rules: "/dev/tarvelo/tarvelo".
std::string application_path();

// What Activate does in the running program: the popover comes up, or forward when it is open.
void bring_up_popover();

}  // namespace tarvelo::main

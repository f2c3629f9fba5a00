// Runs the Qt event loop for tests of work that comes back through it.
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <chrono>
#include <thread>

namespace tarvelo::testing {

// One turn of the event loop as the program's own loop takes it: what is pending runs, and with nothing
// pending the loop waits, a millisecond at most, telling the platform first. Qt's Wayland plugin sends
// the compositor the requests it queued then, or when the compositor's events come in: a loop that never
// waits leaves a window's move or minimize queued until something else happens to send it.
inline void turn() {
    if (!QAbstractEventDispatcher::instance()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.setSingleShot(true);
    wake.start(1);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// True once cond() holds, turning the event loop meanwhile; false after `limit` without it.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        turn();
    }
    return true;
}

// Turns the event loop a while, for a check that something queued did not arrive.
inline void keep_turning() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs posted events, deferred deletions included.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace tarvelo::testing

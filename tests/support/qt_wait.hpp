// Runs the Qt event loop for tests of work that comes back through it.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <chrono>
#include <thread>

namespace tarvelo::testing {

// True once cond() holds, turning the event loop meanwhile; false after `limit` without it.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

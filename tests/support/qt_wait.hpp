// Runs the Qt event loop until a condition holds, for tests of work that comes back through it.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace tarvelo::testing {

// True once cond() holds; false after five seconds without it.
template <class F>
bool wait_for(F cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tarvelo::testing

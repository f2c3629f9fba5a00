// Hands functions to the interface thread from any thread, until the object they were meant for is gone.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvelo::ui {

// Queues functions to run in `target`'s thread. The target's owner calls close() from its destructor;
// from then on (and for calls racing the close) post() drops the function instead of queuing it onto
// a dead object. Shared by pointer with the worker threads that post.
class Relay {
public:
    explicit Relay(QObject* target) : target_(target) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // False when the relay was closed and `fn` was dropped.
    bool post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (!target_) return false;
        QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace tarvelo::ui

// The interface channel (poller and tray to the interface thread) and the poller control (interface to
// poller). Plain threads and locks: the Qt side is told through a hook that events are waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/status.hpp"

namespace tarvelo {

// One tray icon event as the tray service reports it.
struct TrayEvent {
    enum class Kind : uint8_t { Click, DoubleClick, Enter, Move, Leave };
    enum class Button : uint8_t { Left, Right, Middle };
    enum class ButtonState : uint8_t { Up, Down };
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Rect {
        Point position;
        double width = 0;
        double height = 0;
        bool operator==(const Rect&) const = default;
    };

    Kind kind = Kind::Click;
    std::string id;
    Point position;
    Rect rect;
    // Only meaningful for Click.
    Button button = Button::Left;
    ButtonState button_state = ButtonState::Up;

    bool operator==(const TrayEvent&) const = default;
};

namespace app_event {
struct Statuses {
    std::vector<StatusRow> rows;
    bool operator==(const Statuses&) const = default;
};
struct Tray {
    TrayEvent event;
    bool operator==(const Tray&) const = default;
};
struct Menu {
    std::string id;  // "status", "settings" or "quit"
    bool operator==(const Menu&) const = default;
};
}  // namespace app_event

// The message of the interface channel.
using AppEvent = std::variant<app_event::Statuses, app_event::Tray, app_event::Menu>;

namespace channel {

struct Shared;

// A sending end. Copies are further senders of the same channel. Sending never waits.
class Sender {
public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept;
    Sender& operator=(const Sender& other);
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();

    // False when the receiver is gone; the event is then dropped.
    bool send(AppEvent event) const;

private:
    void release();
    std::shared_ptr<Shared> shared_;
};

// The one receiving end. Dropping it closes the channel for every sender.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Shared> shared);
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // Waits for the next event; nothing once every sender is gone and the queue is empty.
    std::optional<AppEvent> recv();
    // The next event if one is queued, without waiting.
    std::optional<AppEvent> try_recv();
    // True once every sender is gone (events may still be queued).
    bool senders_gone() const;

    // Called after every successful send, on the sender's thread and without any lock held, so the
    // interface thread can be asked to drain (e.g. a queued Qt call). Must be cheap and not throw; a
    // send racing the receiver's end may still call it once, so it must not assume the receiver lives.
    void set_waiting_hook(std::function<void()> hook);

private:
    void close();
    std::shared_ptr<Shared> shared_;
};

std::pair<Sender, Receiver> unbounded();

}  // namespace channel

// A notify signal that stores at most one wake-up: firing it while nobody waits makes the next wait
// end at once; several such firings count as one.
class Wake {
public:
    void notify();
    // True when woken (or a stored wake-up was taken), false when the timeout passed first.
    bool wait_for(std::chrono::steady_clock::duration timeout);
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
};

// Shared between the interface and the poller.
struct PollerControl {
    // The last round's rows; the lock is held only to replace or copy the whole list.
    std::vector<StatusRow> copy_latest() const;
    void store_latest(std::vector<StatusRow> rows);

    Wake wake;
    std::atomic<bool> refresh{false};

private:
    mutable std::mutex latest_mutex_;
    std::vector<StatusRow> latest_;
};

}  // namespace tarvelo

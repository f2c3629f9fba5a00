/*
 * Implements the interface channel as one Shared block under a mutex. Senders append to a deque
 * and count themselves, the single receiver takes from the front, and the condition variable wakes
 * a blocked recv on each send and when the last sender leaves. A send copies the hook under the
 * lock and calls it after unlocking, so the hook never runs with the mutex held. Closing the
 * receiver marks the channel gone, empties the queue and drops the hook, and every later send
 * returns false. Wake is a one-permit wake-up, and PollerControl keeps a lock-guarded copy of the
 * last rows.
 */
#include "core/channel.hpp"

#include <algorithm>
#include <deque>

namespace tarvelo {

namespace channel {

struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<AppEvent> queue;
    // Counts live senders only; a moved-from Sender holds null and is not counted.
    size_t senders = 0;
    bool receiver_gone = false;
    std::function<void()> hook;
};

Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
}

Sender::Sender(const Sender& other) : shared_(other.shared_) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
}

// The count is unchanged because the moved-from sender holds null, and its release does nothing.
Sender::Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}

Sender& Sender::operator=(const Sender& other) {
    // The temporary copy raises the count first, and the move assignment then releases the old
    // channel, so assigning a sender of the same channel never drops the count to zero.
    if (this != &other) *this = Sender(other);
    return *this;
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Sender::~Sender() {
    release();
}

void Sender::release() {
    if (!shared_) return;
    bool last = false;
    {
        std::lock_guard lock(shared_->mutex);
        last = --shared_->senders == 0;
    }
    // Wakes a blocked recv so it can return nothing once the queue is empty.
    if (last) shared_->arrived.notify_all();
    shared_.reset();
}

bool Sender::send(AppEvent event) const {
    if (!shared_) return false;
    std::function<void()> hook;
    {
        std::lock_guard lock(shared_->mutex);
        // Checked under the lock, so after close no event enters the queue.
        if (shared_->receiver_gone) return false;
        shared_->queue.push_back(std::move(event));
        hook = shared_->hook;
    }
    shared_->arrived.notify_one();
    if (hook) hook();
    return true;
}

Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Receiver::~Receiver() {
    close();
}

void Receiver::close() {
    if (!shared_) return;
    std::deque<AppEvent> dropped;  // destroyed outside the lock
    std::function<void()> hook;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        // The queued events and the hook are moved out under the lock and destroyed only after it
        // is released.
        dropped.swap(shared_->queue);
        hook.swap(shared_->hook);
    }
    shared_.reset();
}

std::optional<AppEvent> Receiver::recv() {
    std::unique_lock lock(shared_->mutex);
    // Queued events are still handed out after every sender has left; recv gives nothing only when
    // both the queue is empty and the count is zero.
    shared_->arrived.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (shared_->queue.empty()) return std::nullopt;
    AppEvent event = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return event;
}

std::optional<AppEvent> Receiver::try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    AppEvent event = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return event;
}

bool Receiver::senders_gone() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->senders == 0;
}

void Receiver::set_waiting_hook(std::function<void()> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->hook = std::move(hook);
}

std::pair<Sender, Receiver> unbounded() {
    auto shared = std::make_shared<Shared>();
    Sender sender(shared);
    return {std::move(sender), Receiver(std::move(shared))};
}

}  // namespace channel

void Wake::notify() {
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    cv_.notify_one();
}

bool Wake::wait_for(std::chrono::steady_clock::duration timeout) {
    // Keep now + timeout clear of overflow; a century is forever here.
    const auto century =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24 * 365 * 100));
    // Clamps huge timeouts such as duration::max(), which would otherwise overflow when added to
    // now.
    return wait_until(std::chrono::steady_clock::now() + std::min(timeout, century));
}

bool Wake::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate catches both a stored permit and spurious wake-ups; taking the permit resets
    // it, so two notifies before a wait wake it once.
    if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
}

std::vector<StatusRow> PollerControl::copy_latest() const {
    std::lock_guard lock(latest_mutex_);
    return latest_;
}

void PollerControl::store_latest(std::vector<StatusRow> rows) {
    std::vector<StatusRow> previous;  // freed outside the lock
    {
        std::lock_guard lock(latest_mutex_);
        // The old rows are swapped out and freed after unlocking, so copy_latest never waits on
        // their destruction.
        previous.swap(latest_);
        latest_ = std::move(rows);
    }
}

}  // namespace tarvelo

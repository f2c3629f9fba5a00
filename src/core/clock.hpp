// The program's clocks, in one place: the wall clock (Unix time: what rows, dates and token lifetimes are
// told in), the boot clock (ages that count through suspend) and the monotonic clock of limits and
// deadlines. Code that a test drives through time takes a `clock::Source`; the test hands it a TestClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarvelo::clock {

// Limits and deadlines: never set back.
using Monotonic = std::chrono::steady_clock;

// A clock read as whole seconds.
using Source = std::function<uint64_t()>;

// Unix seconds of a time point, 0 before 1970.
uint64_t unix_secs(std::chrono::system_clock::time_point time);
// The wall clock now.
std::chrono::system_clock::time_point wall_now();
// Unix seconds now, 0 before 1970.
uint64_t unix_secs();
// Seconds since boot, counting through suspend.
uint64_t boot_secs();

// A clock a test sets by hand. Its source reads it from any thread, also after the clock is gone.
class TestClock {
public:
    explicit TestClock(uint64_t secs = 0) : secs_(std::make_shared<std::atomic<uint64_t>>(secs)) {}

    uint64_t now() const { return secs_->load(); }
    void set(uint64_t secs) { secs_->store(secs); }
    void advance(uint64_t secs) { secs_->fetch_add(secs); }
    Source source() const {
        return [secs = secs_] { return secs->load(); };
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> secs_;
};

}  // namespace tarvelo::clock

/*
 * Reads the wall clock through system_clock and the boot clock through clock_gettime, falling back
 * to CLOCK_MONOTONIC when CLOCK_BOOTTIME fails. Both give whole seconds, and times before 1970
 * become 0.
 */
#include "core/clock.hpp"

#include <time.h>

namespace tarvelo::clock {

uint64_t unix_secs(std::chrono::system_clock::time_point time) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // For example, a time point 5 seconds before the epoch gives -5 and is clamped to 0.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::chrono::system_clock::time_point wall_now() {
    return std::chrono::system_clock::now();
}

uint64_t unix_secs() {
    return unix_secs(wall_now());
}

uint64_t boot_secs() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace tarvelo::clock

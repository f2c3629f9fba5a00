#include "core/cores.hpp"

#include <pthread.h>

#include <optional>

namespace tarvelo::cores {

namespace {

// The core the asking thread runs on, as a set; none when the thread may run on one core only, or its
// cores can't be read. Programs started side by side start on different cores, so they rarely share one.
std::optional<cpu_set_t> pick() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return std::nullopt;
    if (CPU_COUNT(&allowed) < 2) return std::nullopt;
    int core = sched_getcpu();
    if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &allowed)) {
        core = 0;
        while (!CPU_ISSET(core, &allowed)) ++core;
    }
    cpu_set_t picked;
    CPU_ZERO(&picked);
    CPU_SET(core, &picked);
    return picked;
}

}  // namespace

OnNetworkCore::OnNetworkCore() {
    static const std::optional<cpu_set_t> core = pick();
    if (!core) return;
    CPU_ZERO(&before_);
    if (pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;
    cpu_set_t both;
    CPU_AND(&both, &before_, &*core);
    // A thread kept off that core stays where it is.
    if (CPU_COUNT(&both) == 0) return;
    moved_ = pthread_setaffinity_np(pthread_self(), sizeof *core, &*core) == 0;
}

OnNetworkCore::~OnNetworkCore() {
    if (moved_) (void)pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
}

}  // namespace tarvelo::cores

// Where the network work runs: the HTTP client's loops and the poller's fetch threads share one core.
#pragma once

#include <sched.h>

namespace tarvelo::cores {

// While it lives, keeps the calling thread on the process's network core: one of the cores the thread
// may run on, picked by the first thread that asks and the same for every thread after it. A reply
// handed from a client's loop to the thread waiting for it then wakes that thread where the loop already
// runs, instead of waking a sleeping core for it, which costs far more than the hand-over itself; and the
// machine's other cores stay asleep while a round runs. When it ends, the thread may run wherever it could
// before. Nothing changes for a thread kept off that core, when the first thread to ask could run on one
// core only, or where the system refuses.
class OnNetworkCore {
public:
    OnNetworkCore();
    ~OnNetworkCore();
    OnNetworkCore(const OnNetworkCore&) = delete;
    OnNetworkCore& operator=(const OnNetworkCore&) = delete;

private:
    cpu_set_t before_;
    bool moved_ = false;
};

}  // namespace tarvelo::cores

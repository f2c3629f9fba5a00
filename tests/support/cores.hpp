// The cores a test's thread may run on, and the process's network core as a thread is given it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "core/cores.hpp"

namespace tarvelo::testing {

inline cpu_set_t cores_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    return set;
}

// The cores a thread keeps to under `cores::OnNetworkCore`: one core, unless the machine lets the tests
// run on one only, when it is every core the thread may use.
inline cpu_set_t network_core() {
    const cores::OnNetworkCore on_core;
    return cores_of_this_thread();
}

}  // namespace tarvelo::testing

#include "core/cores.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "support/cores.hpp"

using tarvelo::cores::OnNetworkCore;
using tarvelo::testing::cores_of_this_thread;

namespace {

bool same(const cpu_set_t& a, const cpu_set_t& b) {
    return CPU_EQUAL(&a, &b) != 0;
}

}  // namespace

// Every thread that asks is kept on one and the same core of those it may use, and gets all of them back
// afterwards; a thread kept off that core stays where it is.
TEST(NetworkCore, OneCoreForEveryThreadThenBackToAll) {
    const cpu_set_t all = cores_of_this_thread();
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "this machine lets the tests run on one core only";

    cpu_set_t core;
    {
        const OnNetworkCore on_core;
        core = cores_of_this_thread();
        EXPECT_EQ(CPU_COUNT(&core), 1);
        cpu_set_t within;
        CPU_AND(&within, &core, &all);
        EXPECT_TRUE(same(within, core));

        cpu_set_t other;
        std::thread([&] {
            const OnNetworkCore again;
            other = cores_of_this_thread();
        }).join();
        EXPECT_TRUE(same(other, core));
    }
    EXPECT_TRUE(same(cores_of_this_thread(), all));

    // Kept to a core that isn't the network core.
    int elsewhere = 0;
    while (!CPU_ISSET(elsewhere, &all) || CPU_ISSET(elsewhere, &core)) ++elsewhere;
    std::thread([&] {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(elsewhere, &only);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof only, &only), 0);
        {
            const OnNetworkCore on_core;
            EXPECT_TRUE(same(cores_of_this_thread(), only));
        }
        EXPECT_TRUE(same(cores_of_this_thread(), only));
    }).join();
}

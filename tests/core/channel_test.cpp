/*
 * Tests the core's cross-thread plumbing. Wake is a one-slot wake-up whose wait_for returns true
 * when woken and false on timeout. The unbounded channel carries AppEvent values from copyable
 * senders to one receiver, in send order. PollerControl holds the latest status rows. The helpers
 * turn plain strings into events and rows, and turn a received optional back into text.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using tarvelo::AppEvent;
using tarvelo::PollerControl;
using tarvelo::StatusRow;
using tarvelo::Wake;
namespace app_event = tarvelo::app_event;

namespace {

// Lets the tests send a Menu event by its id alone, without spelling out the AppEvent variant each
// time.
AppEvent menu(const char* id) {
    return app_event::Menu{id};
}

StatusRow row(const char* key) {
    StatusRow r;
    r.key = key;
    return r;
}

// recv and try_recv give nullopt when nothing more will come, so "<end>" marks that case and
// "<other>" marks any alternative that is not a Menu.
std::string menu_id(const std::optional<AppEvent>& e) {
    if (!e) return "<end>";
    if (auto* m = std::get_if<app_event::Menu>(&*e)) return m->id;
    return "<other>";
}

}  // namespace

// A stored wake-up ends the next wait at once; wakes given while nobody waits count as one.
TEST(Wake, StoredWakeUps) {
    const struct {
        const char* name;
        int wakes_before;
        bool first_wait_woken;
        bool second_wait_woken;
    } cases[] = {
        {"no wake: the wait times out", 0, false, false},
        {"a wake during the round ends the next wait", 1, true, false},
        {"three wakes give one extra round", 3, true, false},
    };
    for (const auto& c : cases) {
        Wake wake;
        // Wakes collapse into one: three notify calls make the first wait return true at once, and
        // the second 0s wait then times out with false.
        for (int i = 0; i < c.wakes_before; ++i) wake.notify();
        // A wait that is expected to end at once may be long: it fails by hanging, not by sleeping.
        EXPECT_EQ(wake.wait_for(c.first_wait_woken ? 1h : 0s), c.first_wait_woken) << c.name;
        EXPECT_EQ(wake.wait_for(0s), c.second_wait_woken) << c.name;
    }
}

TEST(Wake, WakeWhileWaitingEndsTheWait) {
    Wake wake;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        EXPECT_TRUE(wake.wait_for(1h));
    });
    while (!waiting) std::this_thread::yield();
    wake.notify();
    waiter.join();
    EXPECT_FALSE(wake.wait_for(0s));  // the wake-up was used by the waiter
}

TEST(Wake, HugeTimeoutDoesNotOverflow) {
    Wake wake;
    wake.notify();
    // The largest duration cannot be added to the clock's current time without overflow. The
    // stored wake must still end this wait with true.
    EXPECT_TRUE(wake.wait_for(std::chrono::steady_clock::duration::max()));
}

TEST(Channel, EventsArriveInOrderAndEndWithTheLastSender) {
    auto [sender, receiver] = tarvelo::channel::unbounded();
    // The copy is a second sender, and the channel stays open until both are destroyed.
    auto second = sender;
    EXPECT_TRUE(sender.send(menu("status")));
    EXPECT_TRUE(second.send(menu("settings")));
    EXPECT_TRUE(sender.send(app_event::Statuses{{row("k")}}));
    EXPECT_EQ(menu_id(receiver.recv()), "status");
    EXPECT_EQ(menu_id(receiver.recv()), "settings");
    auto statuses = receiver.recv();
    ASSERT_TRUE(statuses && std::holds_alternative<app_event::Statuses>(*statuses));
    EXPECT_EQ(std::get<app_event::Statuses>(*statuses).rows.at(0).key, "k");
    EXPECT_FALSE(receiver.try_recv().has_value());

    { auto gone = std::move(sender); }
    // Moving into a scoped local destroys that sender. One sender remains, so the channel is not
    // closed yet.
    EXPECT_FALSE(receiver.senders_gone());
    second.send(menu("quit"));
    { auto gone = std::move(second); }
    EXPECT_TRUE(receiver.senders_gone());
    EXPECT_EQ(menu_id(receiver.recv()), "quit");  // queued events still arrive
    EXPECT_EQ(menu_id(receiver.recv()), "<end>");
}

TEST(Channel, SendingAfterTheReceiverIsGoneDropsTheEvent) {
    auto [sender, receiver] = tarvelo::channel::unbounded();
    sender.send(menu("status"));
    { auto gone = std::move(receiver); }
    // With the receiver destroyed, send reports failure with false and the event is dropped.
    EXPECT_FALSE(sender.send(menu("quit")));
    EXPECT_FALSE(sender.send(app_event::Statuses{}));
}

TEST(Channel, WaitingHookRunsOnEverySend) {
    auto [sender, receiver] = tarvelo::channel::unbounded();
    std::atomic<int> calls{0};
    receiver.set_waiting_hook([&] { ++calls; });
    // The thread gets its own copy of the sender, so both threads send at the same time.
    std::thread tray([s = sender] {
        for (int i = 0; i < 100; ++i) s.send(menu("status"));
    });
    for (int i = 0; i < 100; ++i) sender.send(app_event::Statuses{});
    tray.join();
    // The hook runs once per send, whatever thread sends: 100 from each thread gives 200.
    EXPECT_EQ(calls.load(), 200);
    int received = 0;
    while (receiver.try_recv()) ++received;
    EXPECT_EQ(received, 200);
}

TEST(Channel, ReceiverWaitsForSendersOnOtherThreads) {
    auto [sender, receiver] = tarvelo::channel::unbounded();
    // The sender is moved, not copied, into the thread. When the thread ends, the last sender is
    // gone, recv returns nullopt and the loop stops. A copy kept here would make the loop wait
    // forever.
    std::thread poller([s = std::move(sender)] {
        for (int i = 0; i < 1000; ++i) s.send(menu("status"));
    });
    int received = 0;
    while (receiver.recv()) ++received;
    poller.join();
    EXPECT_EQ(received, 1000);
}

TEST(PollerControl, LatestIsReplacedWhole) {
    PollerControl control;
    EXPECT_TRUE(control.copy_latest().empty());
    EXPECT_FALSE(control.refresh.load());
    // store_latest replaces the rows rather than appending: after two stores only "c" remains.
    control.store_latest({row("a"), row("b")});
    control.store_latest({row("c")});
    auto latest = control.copy_latest();
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].key, "c");
}

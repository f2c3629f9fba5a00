/*
 * Exercises the task runtime: spawning jobs and joining their handles for a value or an error,
 * completion callbacks, the separate blocking pool, and shutdown with a time bound that cancels
 * jobs that haven't started. It also covers the per-thread stop flag and the current-runtime
 * lookup. Expected error strings are built by text, which puts a task id into a pattern. The tests
 * wait on promises, so the order of events is fixed and doesn't depend on timing.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using tarvelo::runtime::Options;
using tarvelo::runtime::Runtime;

namespace {

// Replaces only the first "{}" with the id: "task {} was cancelled" with id 3 becomes "task 3 was
// cancelled".
std::string text(const char* pattern, tarvelo::runtime::TaskId id) {
    std::string out = pattern;
    out.replace(out.find("{}"), 2, std::to_string(id));
    return out;
}

}  // namespace

TEST(Runtime, JobOutcomes) {
    Runtime rt;
    auto value = rt.spawn([] { return 42; });
    auto with_message = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
    // Throwing a value that is not a std::exception yields the error without "with message".
    auto without_message = rt.spawn([]() -> int { throw 7; });
    auto nothing = rt.spawn([] {});

    // The handles are joined only after all four jobs are spawned, so the jobs may run in any
    // order.
    auto v = value.join();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 42);
    auto m = with_message.join();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), text("task {} panicked with message boom", with_message.id()));
    auto w = without_message.join();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), text("task {} panicked", without_message.id()));
    EXPECT_TRUE(nothing.join().ok());

    EXPECT_NE(value.id(), with_message.id());
    // Task ids are distinct and start above zero.
    EXPECT_GT(value.id(), 0u);
}

TEST(Runtime, MoveOnlyJobAndDoneCallback) {
    Runtime rt;
    auto owned = std::make_unique<int>(5);
    // The capture holds a unique_ptr, so spawn must accept a callable that can only be moved.
    auto handle = rt.spawn([p = std::move(owned)] { return *p * 2; });
    std::promise<int> got;
    // The callback may run on a worker thread, so the promise carries the result back; -1 marks an
    // error.
    handle.on_done([&](tarvelo::Result<int> r) { got.set_value(r.ok() ? *r : -1); });
    EXPECT_EQ(got.get_future().get(), 10);
}

TEST(Runtime, DroppedHandleLeavesTheJobRunning) {
    Runtime rt;
    std::promise<void> go;
    std::promise<void> done;
    {
        // The handle is destroyed at the closing brace while the job is still waiting. The job
        // finishing afterwards shows that dropping a handle neither cancels nor blocks the job.
        auto handle = rt.spawn([g = go.get_future().share(), &done] {
            g.wait();
            done.set_value();
        });
    }
    go.set_value();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, BlockingPoolRunsWhileWorkersAreBusy) {
    // With one worker held busy by the first job, the blocking job can finish only on the blocking
    // pool. Otherwise joining it would never return before release is set.
    Runtime rt(Options{.workers = 1});
    std::promise<void> release;
    auto busy = rt.spawn([r = release.get_future().share()] { r.wait(); });
    auto blocking = rt.spawn_blocking([] { return std::string("ran"); });
    auto result = blocking.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, "ran");
    release.set_value();
    EXPECT_TRUE(busy.join().ok());
}

TEST(Runtime, ShutdownCancelsJobsThatNeverStarted) {
    Runtime rt(Options{.workers = 1});
    std::promise<void> started;
    std::promise<void> release;
    auto running = rt.spawn([&started, r = release.get_future().share()] {
        started.set_value();
        r.wait();
        return 1;
    });
    // Waiting for started ensures the single worker is taken, so the next job stays queued.
    started.get_future().wait();
    auto queued = rt.spawn([] { return 2; });

    // shutdown returns false when its bound passes while a job still runs, but it still cancels
    // the queued job.
    EXPECT_FALSE(rt.shutdown(0ms));  // the running job is still busy
    auto q = queued.join();
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), text("task {} was cancelled", queued.id()));

    // Once shutdown has begun, a new spawn is cancelled at once instead of being queued.
    auto late = rt.spawn([] { return 3; });
    EXPECT_EQ(late.join().error(), text("task {} was cancelled", late.id()));

    release.set_value();
    // The second shutdown waits up to its bound for the released job, so it returns true and the
    // job's value is kept.
    EXPECT_TRUE(rt.shutdown(10s));  // a later shutdown waits for what is still running
    auto r = running.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
}

TEST(Runtime, StopFlagEndsLongJobsSoShutdownIsQuick) {
    Runtime rt;
    std::promise<void> started;
    // The job loops until shutdown sets its stop flag. Without that flag, shutdown(10s) would time
    // out and the join would never return.
    auto looping = rt.spawn([&started] {
        EXPECT_FALSE(tarvelo::runtime::stop_requested());
        started.set_value();
        while (!tarvelo::runtime::stop_requested()) std::this_thread::yield();
        return std::string("stopped");
    });
    started.get_future().wait();
    EXPECT_TRUE(rt.shutdown(10s));
    EXPECT_EQ(*looping.join(), "stopped");
    EXPECT_FALSE(tarvelo::runtime::stop_requested());  // this thread belongs to no runtime
}

TEST(Runtime, CurrentRuntimeAndStopBinding) {
    // Outside any runtime, current() is empty.
    EXPECT_FALSE(tarvelo::runtime::current().has_value());
    Runtime rt;
    auto nested = rt.spawn([] {
        auto here = tarvelo::runtime::current();
        if (!here) return std::string("no runtime");
        // A job can reach its own runtime through current() and join a blocking job from it.
        return *here->spawn_blocking([] { return std::string("nested"); }).join();
    });
    EXPECT_EQ(*nested.join(), "nested");

    std::stop_source source;
    {
        // StopBinding makes stop_requested on this thread follow the given token for the binding's
        // scope; after the scope it reads false again.
        tarvelo::runtime::StopBinding bind(source.get_token());
        EXPECT_FALSE(tarvelo::runtime::stop_requested());
        source.request_stop();
        EXPECT_TRUE(tarvelo::runtime::stop_requested());
    }
    EXPECT_FALSE(tarvelo::runtime::stop_requested());
}

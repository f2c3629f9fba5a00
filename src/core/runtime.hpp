// The runtime: a worker pool for jobs, a blocking pool for keyring and update work, join handles, and a
// stop flag that long operations check so that quitting never hangs on a stuck network call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarvelo::runtime {

using TaskId = uint64_t;

namespace detail {

std::string cancelled_text(TaskId id);
std::string panicked_text(TaskId id);
std::string panicked_text(TaskId id, const char* what);
TaskId next_task_id();

// A queued job, type-erased so that move-only callables fit.
class Job {
public:
    explicit Job(TaskId id) : id_(id) {}
    virtual ~Job() = default;
    virtual void run() = 0;     // never throws
    virtual void cancel() = 0;  // never throws; for a job that will never run
    TaskId id() const { return id_; }

private:
    TaskId id_;
};

template <class T>
class TaskState {
public:
    void finish(Result<T> result) {
        std::function<void(Result<T>)> callback;
        {
            std::lock_guard lock(mutex_);
            if (callback_) {
                callback = std::move(callback_);
                callback_ = nullptr;
            } else {
                result_.emplace(std::move(result));
            }
            done_ = true;
        }
        cv_.notify_all();
        if (callback) callback(std::move(result));
    }

    Result<T> take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        if (!result_) return fail("the task's outcome was already handed out");
        Result<T> out = std::move(*result_);
        result_.reset();
        return out;
    }

    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done_; });
    }

    bool finished() {
        std::lock_guard lock(mutex_);
        return done_;
    }

    void set_callback(std::function<void(Result<T>)> callback) {
        std::unique_lock lock(mutex_);
        if (!done_) {
            callback_ = std::move(callback);
            return;
        }
        std::optional<Result<T>> ready = std::move(result_);
        result_.reset();
        lock.unlock();
        if (ready) callback(std::move(*ready));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<Result<T>> result_;
    std::function<void(Result<T>)> callback_;
};

template <class F, class T>
class JobFor final : public Job {
public:
    JobFor(TaskId id, F f, std::shared_ptr<TaskState<T>> state)
        : Job(id), f_(std::move(f)), state_(std::move(state)) {}

    void run() override {
        std::optional<Result<T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                f_();
                result.emplace(Result<void>());
            } else {
                result.emplace(f_());
            }
        } catch (const std::exception& e) {
            result.emplace(fail(panicked_text(id(), e.what())));
        } catch (...) {
            result.emplace(fail(panicked_text(id())));
        }
        finish(std::move(*result));
    }

    void cancel() override { finish(fail(cancelled_text(id()))); }

private:
    void finish(Result<T> result) {
        try {
            state_->finish(std::move(result));
        } catch (...) {
            // A completion callback threw; it must not take the pool thread down with it.
        }
    }

    F f_;
    std::shared_ptr<TaskState<T>> state_;
};

struct Inner;
enum class PoolKind { Worker, Blocking };
void submit(const std::shared_ptr<Inner>& inner, PoolKind pool, std::unique_ptr<Job> job);

}  // namespace detail

// The outcome of a job: its value, or "task {} was cancelled" / "task {} panicked[ with message {}]".
// Dropping a handle leaves the job running.
template <class T>
class JoinHandle {
public:
    JoinHandle(TaskId id, std::shared_ptr<detail::TaskState<T>> state) : id_(id), state_(std::move(state)) {}

    TaskId id() const { return id_; }

    // Blocks until the job has ended. Call once; not on the interface thread.
    Result<T> join() { return state_->take(); }

    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        return state_->wait_for(timeout);
    }

    bool is_finished() const { return state_->finished(); }

    // Hands the outcome to `callback` instead of join(): on the thread that ends the job, or at once here
    // when it has already ended. The callback must not throw.
    void on_done(std::function<void(Result<T>)> callback) { state_->set_callback(std::move(callback)); }

private:
    TaskId id_;
    std::shared_ptr<detail::TaskState<T>> state_;
};

// A shared reference to a runtime; cheap to copy and safe to keep after the runtime shut down (jobs
// spawned then are cancelled at once).
class Handle {
public:
    explicit Handle(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}

    template <class F>
    auto spawn(F f) {
        return spawn_on(detail::PoolKind::Worker, std::move(f));
    }
    template <class F>
    auto spawn_blocking(F f) {
        return spawn_on(detail::PoolKind::Blocking, std::move(f));
    }

    bool stop_requested() const;
    std::stop_token stop_token() const;

private:
    template <class F>
    auto spawn_on(detail::PoolKind pool, F f) {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::TaskState<T>>();
        const TaskId id = detail::next_task_id();
        detail::submit(inner_, pool, std::make_unique<detail::JobFor<F, T>>(id, std::move(f), state));
        return JoinHandle<T>(id, std::move(state));
    }

    std::shared_ptr<detail::Inner> inner_;
};

struct Options {
    size_t workers = 0;        // 0: the number of processors, at least 4
    size_t blocking_max = 64;  // threads of the blocking pool at most
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

// Owns the pools. Its destructor shuts down (see shutdown()).
class Runtime {
public:
    explicit Runtime(Options options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const { return Handle(inner_); }

    template <class F>
    auto spawn(F f) {
        return handle().spawn(std::move(f));
    }
    template <class F>
    auto spawn_blocking(F f) {
        return handle().spawn_blocking(std::move(f));
    }

    // Sets the stop flag, cancels the jobs that haven't started, and waits up to `grace` for running
    // jobs. True when every pool thread ended in time; threads still busy are left to finish alone.
    bool shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    std::shared_ptr<detail::Inner> inner_;
};

// The runtime whose pool runs the calling thread, if any.
std::optional<Handle> current();

// The stop flag of the calling thread: its runtime's, or the one bound with StopBinding. Threads that
// belong to no runtime never see a stop.
bool stop_requested();
std::stop_token current_stop_token();

// Gives the calling thread a stop token for its lifetime in scope, for helper threads that a job starts
// itself (the poller's fetch workers).
class StopBinding {
public:
    explicit StopBinding(std::stop_token token);
    ~StopBinding();
    StopBinding(const StopBinding&) = delete;
    StopBinding& operator=(const StopBinding&) = delete;

private:
    std::stop_token previous_;
};

}  // namespace tarvelo::runtime

#include "core/runtime.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <thread>

namespace tarvelo::runtime {

namespace {

thread_local std::weak_ptr<detail::Inner> current_inner;
thread_local std::stop_token current_token;
thread_local const void* current_pool = nullptr;

}  // namespace

namespace detail {

std::string cancelled_text(TaskId id) {
    return fmt::format("task {} was cancelled", id);
}
std::string panicked_text(TaskId id) {
    return fmt::format("task {} panicked", id);
}
std::string panicked_text(TaskId id, const char* what) {
    return fmt::format("task {} panicked with message {}", id, what ? what : "");
}

TaskId next_task_id() {
    static std::atomic<TaskId> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Threads are started on demand up to `max_threads` and detach at once: each holds the runtime alive
// while it runs, so a job stuck past the shutdown grace time can't outlive what it uses.
struct Pool {
    size_t max_threads = 1;
    std::optional<std::chrono::milliseconds> keep_alive;  // idle threads end after this; none: never

    std::mutex mutex;
    std::condition_variable work;     // a job is queued, or stopping
    std::condition_variable drained;  // a thread ended
    std::deque<std::unique_ptr<Job>> queue;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
};

struct Inner : std::enable_shared_from_this<Inner> {
    Pool workers;
    Pool blocking;
    std::stop_source stop;

    Pool& pool(PoolKind kind) { return kind == PoolKind::Worker ? workers : blocking; }
};

namespace {

void thread_main(std::shared_ptr<Inner> inner, Pool& pool) {
    current_inner = inner;
    current_token = inner->stop.get_token();
    current_pool = &pool;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (pool.queue.empty() && !pool.stopping) {
            ++pool.idle;
            bool timed_out = false;
            if (pool.keep_alive) {
                timed_out = !pool.work.wait_for(lock, *pool.keep_alive,
                                                [&] { return !pool.queue.empty() || pool.stopping; });
            } else {
                pool.work.wait(lock, [&] { return !pool.queue.empty() || pool.stopping; });
            }
            --pool.idle;
            if (timed_out) break;
        }
        if (pool.stopping) break;  // queued jobs were cancelled by shutdown
        std::unique_ptr<Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
    --pool.threads;
    lock.unlock();
    pool.drained.notify_all();
    current_inner.reset();
}

}  // namespace

void submit(const std::shared_ptr<Inner>& inner, PoolKind kind, std::unique_ptr<Job> job) {
    Pool& pool = inner->pool(kind);
    std::unique_lock lock(pool.mutex);
    if (pool.stopping) {
        lock.unlock();
        job->cancel();
        return;
    }
    pool.queue.push_back(std::move(job));
    if (pool.idle < pool.queue.size() && pool.threads < pool.max_threads) {
        ++pool.threads;
        try {
            std::thread(thread_main, inner, std::ref(pool)).detach();
        } catch (const std::system_error&) {
            --pool.threads;  // out of threads: the job waits for a busy one
        }
    }
    lock.unlock();
    pool.work.notify_one();
}

}  // namespace detail

bool Handle::stop_requested() const {
    return inner_->stop.stop_requested();
}
std::stop_token Handle::stop_token() const {
    return inner_->stop.get_token();
}

Runtime::Runtime(Options options) : inner_(std::make_shared<detail::Inner>()) {
    size_t workers = options.workers;
    if (workers == 0) workers = std::max<size_t>(4, std::thread::hardware_concurrency());
    inner_->workers.max_threads = workers;
    inner_->blocking.max_threads = std::max<size_t>(1, options.blocking_max);
    inner_->blocking.keep_alive = options.blocking_keep_alive;
}

Runtime::~Runtime() {
    // An explicit shutdown already spent the grace time; don't wait a second time on the way out.
    if (!inner_->stop.stop_requested()) shutdown();
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
    inner_->stop.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool all_ended = true;
    for (detail::Pool* pool : {&inner_->workers, &inner_->blocking}) {
        std::deque<std::unique_ptr<detail::Job>> never_started;
        {
            std::lock_guard lock(pool->mutex);
            pool->stopping = true;
            never_started.swap(pool->queue);
        }
        pool->work.notify_all();
        for (auto& job : never_started) job->cancel();
    }
    for (detail::Pool* pool : {&inner_->workers, &inner_->blocking}) {
        std::unique_lock lock(pool->mutex);
        // A job that shuts down its own runtime waits for itself; don't count the calling thread.
        const size_t own = current_pool == pool ? 1 : 0;
        if (!pool->drained.wait_until(lock, deadline, [&] { return pool->threads <= own; }))
            all_ended = false;
    }
    return all_ended;
}

std::optional<Handle> current() {
    if (auto inner = current_inner.lock()) return Handle(std::move(inner));
    return std::nullopt;
}

bool stop_requested() {
    return current_token.stop_requested();
}
std::stop_token current_stop_token() {
    return current_token;
}

StopBinding::StopBinding(std::stop_token token) : previous_(std::move(current_token)) {
    current_token = std::move(token);
}
StopBinding::~StopBinding() {
    current_token = std::move(previous_);
}

}  // namespace tarvelo::runtime

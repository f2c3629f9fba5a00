#include "engine/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "providers/client.hpp"
#include "providers/providers.hpp"
#include "providers/registry.hpp"
#include "providers/reply_text.hpp"

namespace tarvelo::poller {

uint64_t round_interval(uint64_t interval_secs) {
    return std::clamp(interval_secs, config::min_interval_secs, interval_cap_secs);
}

uint64_t min_age(std::string_view kind, Health cached) {
    const uint64_t ok_age = providers::reuse_secs(kind);
    // A result that isn't ok is looked at again within five minutes.
    return cached == Health::Ok ? ok_age : std::min<uint64_t>(ok_age, 300);
}

std::vector<Notice> count_failures(FailureState& state, const std::vector<StatusRow>& rows) {
    const bool counted_before = state.first_round_done;
    state.first_round_done = true;

    std::unordered_set<std::string_view> present;
    for (const auto& row : rows) present.insert(row.key);
    std::erase_if(state.failures, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(state.alerted, [&](const auto& key) { return !present.contains(key); });

    std::vector<Notice> notices;
    // A name or a project may have been listed by a service and written to the file as it came, and a
    // notice server shows what it gets: each is kept as a reply's text is, so none shows another text
    // than itself there, or a megabyte; the name is cut before the words that say what happened.
    const auto notice = [](std::string_view what, const StatusRow& row) {
        const std::string detail = providers::reply_text(row.detail);
        const std::string body =
            row.project ? fmt::format("{} \u00b7 {}", providers::reply_text(*row.project), detail) : detail;
        return Notice{fmt::format("{} {}", providers::reply_text(row.name), what), body};
    };
    for (const auto& row : rows) {
        if (row.health != Health::Failing) {
            state.failures.erase(row.key);
            if (row.health == Health::Ok && state.alerted.erase(row.key) > 0) {
                notices.push_back(notice("is back to normal", row));
            }
            continue;
        }
        const uint32_t count = ++state.failures[row.key];
        if (!counted_before) {
            state.alerted.insert(row.key);  // failing already at start: only its recovery is news
        } else if (count >= 2 && state.alerted.insert(row.key).second) {
            notices.push_back(notice("is failing", row));
        }
    }
    return notices;
}

void sort_rows(std::vector<StatusRow>& rows, const std::vector<config::Project>& projects) {
    const auto position = [&](const StatusRow& row) {
        if (row.project) {
            for (size_t i = 0; i < projects.size(); ++i) {
                if (projects[i].name == *row.project) return i;
            }
        }
        return projects.size();
    };
    std::vector<std::pair<size_t, StatusRow>> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.emplace_back(position(row), std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].second);
}

// Threads that take a share of each round's fetches. Each round hands every one of them the round's
// job; run() returns once all of them, and the calling thread, have finished it. They carry the stop
// token of the thread that started them, the poller's own.
struct Poller::Workers {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    const std::function<void()>* job = nullptr;
    uint64_t generation = 0;
    size_t remaining = 0;  // workers yet to finish the current job
    bool quitting = false;
    std::vector<std::thread> threads;

    // Starts up to `count` threads; fewer when the system refuses more.
    explicit Workers(size_t count) {
        const std::stop_token stop = runtime::current_stop_token();
        threads.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            try {
                threads.emplace_back([this, stop] {
                    runtime::StopBinding bind(stop);
                    loop();
                });
            } catch (const std::system_error&) {
                break;  // fewer threads only means fewer fetches at once
            }
        }
    }

    ~Workers() {
        {
            std::lock_guard lock(mutex);
            quitting = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
    }

    void loop() {
        uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quitting || generation != seen; });
            if (quitting) return;
            seen = generation;
            const std::function<void()>& current = *job;
            lock.unlock();
            current();  // never throws: the round's work catches everything itself
            lock.lock();
            if (--remaining == 0) finished.notify_all();
        }
    }

    // Runs `work` on every worker and on the calling thread, and waits until all of them are done.
    void run(const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex);
            job = &work;
            remaining = threads.size();
            ++generation;
        }
        wake.notify_all();
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();  // the workers still use the round's state: wait first
        }
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return remaining == 0; });
        job = nullptr;
        if (failure) std::rethrow_exception(failure);
    }
};

Poller::Poller(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.wall_clock) deps_.wall_clock = [] { return clock::unix_secs(); };
    if (!deps_.boot_clock) deps_.boot_clock = clock::boot_secs;
    deps_.in_flight = std::max<size_t>(1, deps_.in_flight);
}

Poller::~Poller() = default;

std::chrono::seconds Poller::round(PollerControl& control) {
    if (control.refresh.exchange(false)) cache_.clear();

    std::optional<Result<config::Config>> loaded;
    try {
        loaded.emplace(deps_.load_config());
    } catch (const std::exception& e) {
        loaded.emplace(fail(e.what()));
    } catch (...) {
        loaded.emplace(fail("services.toml couldn't be read"));
    }
    if (!loaded->ok()) {
        std::vector<StatusRow> rows;
        rows.push_back(config_failure_row(loaded->error()));
        publish(control, std::move(rows));
        return std::chrono::seconds(config_failure_interval_secs);
    }
    return loaded_round(control, loaded->value());
}

std::chrono::seconds Poller::loaded_round(PollerControl& control, const config::Config& config) {
    const auto& items = config.services;

    std::vector<std::string> account_ids;
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& item : items) {
            if (item.account && seen.insert(*item.account).second) account_ids.push_back(*item.account);
        }
    }
    if (deps_.warm_up) {
        try {
            deps_.warm_up(account_ids);
        } catch (...) {
            // Only a head start: each fetch reads its own token when the warm-up failed.
        }
    }

    // "#n" when n earlier items share the base key; counted in one pass.
    std::vector<std::string> keys;
    keys.reserve(items.size());
    {
        std::unordered_map<std::string, size_t> seen;
        for (const auto& item : items) {
            std::string base = item.key();
            const size_t earlier = seen[base]++;
            keys.push_back(earlier == 0 ? std::move(base) : fmt::format("{}#{}", base, earlier));
        }
    }

    std::vector<CachedStatus> results = fetch_all(config, keys);

    std::unordered_map<std::string, CachedStatus> next;
    next.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) next.emplace(keys[i], results[i]);
    cache_ = std::move(next);

    std::vector<StatusRow> rows;
    rows.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        rows.push_back(
            providers::status_row(config, i, std::move(keys[i]), results[i].status, results[i].checked_at));
    }
    sort_rows(rows, config.projects);

    std::vector<Notice> notices = count_failures(failures_, rows);
    if (config.notifications) send_notices(notices);

    publish(control, std::move(rows));
    return std::chrono::seconds(round_interval(config.interval_secs));
}

std::vector<CachedStatus> Poller::fetch_all(const config::Config& config,
                                            const std::vector<std::string>& keys) {
    const auto& items = config.services;
    std::vector<CachedStatus> results(items.size());

    // Ages are measured on the boot clock, read once: a wall clock set back must not keep a result.
    const uint64_t now = deps_.boot_clock();
    std::vector<size_t> due;
    for (size_t i = 0; i < items.size(); ++i) {
        if (auto hit = cache_.find(keys[i]); hit != cache_.end()) {
            const CachedStatus& cached = hit->second;
            const uint64_t age = now > cached.fetched_at ? now - cached.fetched_at : 0;
            if (age < min_age(items[i].kind, cached.status.health)) {
                results[i] = cached;
                continue;
            }
        }
        due.push_back(i);
    }
    if (due.empty()) return results;

    // Items enter in order and at most `in_flight` are in progress; each result lands at its index.
    std::atomic<size_t> next{0};
    const std::function<void()> work = [&] {
        for (size_t slot = next++; slot < due.size(); slot = next++) {
            const size_t i = due[slot];
            std::optional<providers::Status> status;
            try {
                Result<providers::Status> fetched = deps_.fetch(config, i);
                if (fetched.ok()) {
                    status = std::move(fetched.value());
                } else {
                    status = providers::Status{fetched.error(), Health::Unknown, std::nullopt};
                }
            } catch (const std::exception& e) {
                status = providers::Status{fmt::format("check failed: {}", e.what()), Health::Unknown, {}};
            } catch (...) {
                status = providers::Status{"check failed", Health::Unknown, std::nullopt};
            }
            results[i] = CachedStatus{std::move(*status), deps_.wall_clock(), deps_.boot_clock()};
        }
    };
    // A single fetch needs no helper; the poller's own thread takes a share in any case.
    if (due.size() == 1 || deps_.in_flight == 1) {
        work();
        return results;
    }
    if (!workers_) workers_ = std::make_unique<Workers>(deps_.in_flight - 1);
    workers_->run(work);
    return results;
}

void Poller::send_notices(const std::vector<Notice>& notices) {
    if (!deps_.notifier) return;
    for (const auto& notice : notices) {
        try {
            deps_.notifier->notify(notice.summary, notice.body);
        } catch (...) {
            // An undeliverable notice is dropped; the next ones are still tried.
        }
    }
}

void Poller::publish(PollerControl& control, std::vector<StatusRow> rows) {
    control.store_latest(rows);
    if (!deps_.publish) return;
    try {
        deps_.publish(std::move(rows));
    } catch (...) {
        // The interface side is gone or failing; the list stays in PollerControl::latest.
    }
}

void run(Poller& poller, PollerControl& control, std::stop_token stop) {
    std::stop_callback end_wait(stop, [&control] { control.wake.notify(); });
    while (!stop.stop_requested()) {
        std::chrono::seconds interval(config_failure_interval_secs);
        try {
            interval = poller.round(control);
        } catch (...) {
            // A round that broke (out of memory and the like) must not end polling for good.
        }
        if (stop.stop_requested()) break;
        control.wake.wait_for(interval);
    }
}

Deps standard_deps(std::shared_ptr<channel::Sender> sender, std::shared_ptr<Notifier> notifier) {
    Result<providers::HttpClient> client = providers::http_client();
    // Ends the task; the runtime reports it as the task's panic message.
    if (!client) throw std::runtime_error(fmt::format("static client config: {}", client.error()));

    Deps deps;
    // Read each round; parsed again only when its bytes changed.
    deps.load_config = [loader = std::make_shared<config::Loader>()] { return loader->load(); };
    deps.warm_up = [](const std::vector<std::string>& account_ids) {
        if (account_ids.empty()) return;  // own checks alone: no token to read
        if (auto rt = runtime::current()) {
            (void)rt->spawn_blocking([account_ids] { secrets::prefetch_tokens(account_ids); }).join();
        } else {
            secrets::prefetch_tokens(account_ids);
        }
    };
    deps.fetch = [http = std::move(client.value())](const config::Config& config, size_t index) {
        return providers::check_item(http, config, index);
    };
    deps.notifier = std::move(notifier);
    deps.publish = [sender = std::move(sender)](std::vector<StatusRow> rows) {
        if (sender) sender->send(app_event::Statuses{std::move(rows)});
    };
    return deps;
}

void poll_loop(std::shared_ptr<channel::Sender> sender, std::shared_ptr<PollerControl> control,
               std::shared_ptr<Notifier> notifier) {
    Poller poller(standard_deps(std::move(sender), std::move(notifier)));
    run(poller, *control, runtime::current_stop_token());
}

}  // namespace tarvelo::poller

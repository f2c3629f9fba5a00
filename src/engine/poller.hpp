// The poller: rounds of checks on the interval or at a wake-up, results reused while young enough, at
// most 8 fetches at once, failure counting with desktop notices, and the status list published.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/notifier.hpp"
#include "core/result.hpp"
#include "core/status.hpp"

namespace tarvelo::poller {

inline constexpr uint64_t interval_cap_secs = 946'080'000;
inline constexpr uint64_t config_failure_interval_secs = 60;
inline constexpr size_t max_in_flight = 8;

// The configured interval as the poller uses it: raised to config::min_interval_secs and capped.
uint64_t round_interval(uint64_t interval_secs);

// How long a result of `kind` whose health was `cached` may be reused, in seconds (0: never).
uint64_t min_age(std::string_view kind, Health cached);

struct CachedStatus {
    providers::Status status;
    uint64_t checked_at = 0;  // wall clock, Unix seconds: what the row shows
    uint64_t fetched_at = 0;  // boot clock, seconds: what ages are measured on
};

// Failure counting state, kept for the poller's whole life.
struct FailureState {
    std::unordered_map<std::string, uint32_t> failures;
    std::unordered_set<std::string> alerted;
    bool first_round_done = false;
};

struct Notice {
    std::string summary;
    std::string body;  // plain text; the notifier escapes it for the server
    bool operator==(const Notice&) const = default;
};

// Counts one round's sorted rows and returns the notices it queues, in order.
std::vector<Notice> count_failures(FailureState& state, const std::vector<StatusRow>& rows);

// Stable sort by the position of the row's project (by name) in `projects`; unknown projects last.
void sort_rows(std::vector<StatusRow>& rows, const std::vector<config::Project>& projects);

// Everything a round uses from outside, so that tests drive rounds without network, keyring or sleep.
struct Deps {
    std::function<Result<config::Config>()> load_config;
    // Reads the named accounts' tokens into the keyring cache; its outcome is ignored.
    std::function<void(const std::vector<std::string>& account_ids)> warm_up;
    // The status fetch of item `index`; called from up to `in_flight` threads at once.
    std::function<Result<providers::Status>(const config::Config&, size_t index)> fetch;
    clock::Source wall_clock;            // Unix seconds, 0 before 1970; none: clock::unix_secs
    clock::Source boot_clock;            // seconds, counting through suspend; none: clock::boot_secs
    std::shared_ptr<Notifier> notifier;  // none: notices are dropped
    // Hands a copy of the round's rows to the interface (after PollerControl::latest was replaced).
    std::function<void(std::vector<StatusRow>)> publish;
    size_t in_flight = max_in_flight;
};

class Poller {
public:
    explicit Poller(Deps deps);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // One round, refresh flag to publication; returns the wait before the next one.
    std::chrono::seconds round(PollerControl& control);

    const std::unordered_map<std::string, CachedStatus>& cache() const { return cache_; }
    const FailureState& failure_state() const { return failures_; }

private:
    std::chrono::seconds loaded_round(PollerControl& control, const config::Config& config);
    std::vector<CachedStatus> fetch_all(const config::Config& config, const std::vector<std::string>& keys);
    void send_notices(const std::vector<Notice>& notices);
    void publish(PollerControl& control, std::vector<StatusRow> rows);

    Deps deps_;
    std::unordered_map<std::string, CachedStatus> cache_;
    FailureState failures_;
    // The fetch workers beside the poller's own thread, started at the first round that needs them and
    // kept for the next rounds.
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

// Rounds and waits until `stop` is requested; a stop also ends a wait.
void run(Poller& poller, PollerControl& control, std::stop_token stop);

// What the poller of start-up uses: a config::Loader (services.toml read each round, parsed again only
// when it changed), its own HTTP client, the keyring warm-up on the blocking pool, the given notifier,
// and the rows sent as app_event::Statuses (none without a sender).
// Throws when the HTTP client can't be set up.
Deps standard_deps(std::shared_ptr<channel::Sender> sender, std::shared_ptr<Notifier> notifier);

// The poller task as start-up spawns it on the runtime: its own HTTP client, the keyring warm-up on
// the blocking pool, and the given notifier. Ends only when the runtime stops.
void poll_loop(std::shared_ptr<channel::Sender> sender, std::shared_ptr<PollerControl> control,
               std::shared_ptr<Notifier> notifier);

}  // namespace tarvelo::poller

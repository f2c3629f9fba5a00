/*
 * Exercises the poller one round at a time and in its loop, through a Harness that builds a Poller
 * from injected dependencies: a config loader, a warm-up hook, a per-service fetch, wall and boot
 * test clocks, a recording notifier and a publish sink. Each test scripts per-service health, runs
 * rounds, and reads back published rows, fetch counts, warm-up calls and notices. The round tests
 * cover row keys and order, reuse of earlier results by kind, health and boot-clock age, forced
 * refresh, failed config loads, interval bounds, fetch errors, the concurrency limit, failure
 * counting and notice texts. Fetches may run on other threads, so every piece of state they share
 * with the test body sits behind one mutex.
 */
#include "engine/poller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "support/http_server.hpp"

using namespace std::chrono_literals;
using tarvelo::Health;
using tarvelo::PollerControl;
using tarvelo::Result;
using tarvelo::StatusRow;
using tarvelo::config::Config;
using tarvelo::config::Service;
using tarvelo::poller::Notice;
using tarvelo::poller::Poller;
using tarvelo::providers::Status;

namespace {

// Builds a Service for a table row. Extras that aren't an object are replaced by empty_extras(),
// so every Service carries an object.
Service item(std::string name, std::string project, std::string kind, tarvelo::Extras extras = {},
             std::optional<std::string> account = std::nullopt) {
    Service s;
    s.name = std::move(name);
    s.project = std::move(project);
    s.kind = std::move(kind);
    s.account = std::move(account);
    s.extras = extras.is_object() ? std::move(extras) : tarvelo::empty_extras();
    return s;
}

// Keeps every notify() call as a Notice. take() hands over and clears what has arrived, so each
// check sees only the notices since the previous take. Both run under a mutex because the poller
// may notify from its own threads.
class RecordingNotifier : public tarvelo::Notifier {
public:
    void notify(const std::string& summary, const std::string& body) override {
        std::lock_guard lock(mutex);
        sent.push_back({summary, body});
    }
    std::vector<Notice> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    std::mutex mutex;
    std::vector<Notice> sent;
};

// A poller whose configuration, fetch, clocks, notifier and interface are all in the test's hands.
struct Harness {
    // Every dependency is a lambda capturing this, so the harness fields drive the Poller: tests
    // edit config, load_error and scripts between rounds, and read back fetches, warm_ups and
    // published.
    Harness() {
        tarvelo::poller::Deps deps;
        // Returns a copy of the current config, or a failure while load_error is set, so a round
        // can be made to see an unreadable configuration.
        deps.load_config = [this]() -> Result<Config> {
            std::lock_guard lock(mutex);
            if (load_error) return tarvelo::fail(*load_error);
            return config;
        };
        deps.warm_up = [this](const std::vector<std::string>& ids) {
            std::lock_guard lock(mutex);
            warm_ups.push_back(ids);
        };
        // Counts the fetch and copies the service's script under the lock, then runs it with the
        // lock released, so a script that blocks or throws doesn't hold the harness mutex. An
        // unscripted service reports Ok with the detail "fine".
        deps.fetch = [this](const Config& c, size_t i) -> Result<Status> {
            const std::string& name = c.services[i].name;
            std::function<Result<Status>()> script;
            {
                std::lock_guard lock(mutex);
                ++fetches[name];
                auto found = scripts.find(name);
                if (found != scripts.end()) script = found->second;
            }
            if (script) return script();
            return Status{"fine", Health::Ok, std::nullopt};
        };
        // The wall clock only stamps checked_at on rows. The boot clock is what the poller
        // measures a result's age with.
        deps.wall_clock = wall.source();
        deps.boot_clock = boot.source();
        deps.notifier = notifier;
        // Keeps every published list in order, so last() is the most recent round's rows.
        deps.publish = [this](std::vector<StatusRow> rows) {
            std::lock_guard lock(mutex);
            published.push_back(std::move(rows));
        };
        poller = std::make_unique<Poller>(std::move(deps));
    }

    // Replaces the service's script with one that always returns this health and detail, with no
    // link.
    void health(const std::string& name, Health h, std::string text = "detail") {
        std::lock_guard lock(mutex);
        scripts[name] = [h, text] { return Result<Status>(Status{text, h, std::nullopt}); };
    }

    // Returns the wait the poller asks for before the next round.
    std::chrono::seconds round() { return poller->round(control); }
    int fetched(const std::string& name) {
        std::lock_guard lock(mutex);
        return fetches[name];
    }
    // Requires at least one published round: it reads the back of published.
    std::vector<StatusRow> last() {
        std::lock_guard lock(mutex);
        return published.back();
    }

    std::mutex mutex;
    Config config;
    std::optional<std::string> load_error;
    std::map<std::string, std::function<Result<Status>()>> scripts;
    std::map<std::string, int> fetches;
    std::vector<std::vector<std::string>> warm_ups;
    std::vector<std::vector<StatusRow>> published;
    // Rows fetched before the wall clock moves are stamped 1'700'000'000, which the expectations
    // below compare against.
    tarvelo::clock::TestClock wall{1'700'000'000};
    tarvelo::clock::TestClock boot{1'000};
    // Shared so the test can read notices while the Poller holds the same notifier.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    PollerControl control;
    std::unique_ptr<Poller> poller;
};

std::vector<std::string> keys(const std::vector<StatusRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
}

std::vector<std::string> names(const std::vector<StatusRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

}  // namespace

// Rows are ordered by their project's position in config.projects, with item order kept inside a
// project. Projects that share a display name share a position, and a row whose project isn't
// listed goes last.
TEST(PollerRound, KeysRowsAndProjectOrder) {
    Harness h;
    h.config.projects = {{"p-b", "Backend"}, {"p-w", "Web"}, {"p-w2", "Web"}};
    h.config.accounts = {{"gh-1", "octo", "github", tarvelo::empty_extras()}};
    const tarvelo::Extras url = {{"url", "https://a"}};
    h.config.services = {
        item("first", "p-w", "http", url),
        item("stray", "p-gone", "http", {{"url", "https://b"}}),
        item("second", "p-w2", "http", url),  // same name as Web: sorts at Web's place
        item("ci", "p-b", "github", {{"repo", "o/r"}}, "gh-1"),
        item("third", "p-w", "http", {{"url", "https://a"}, {"note", nullptr}}),
        item("orphan", "p-b", "github", {}, "gh-missing"),
    };
    // Only ci is scripted; the other services report the default Ok "fine".
    h.health("ci", Health::Running, "build #4");
    h.round();

    const auto rows = h.last();
    // Backend (p-b) comes first, so ci and orphan lead. Web covers both p-w and p-w2, so first,
    // second and third follow in item order. stray, whose project p-gone isn't listed, comes last.
    EXPECT_EQ(names(rows), (std::vector<std::string>{"ci", "orphan", "first", "second", "third", "stray"}));
    // A key is kind, account id and the extras as JSON. Services with an identical key get "#1",
    // "#2" appended in item order. third's null-valued note leaves its key equal to first's, so it
    // becomes "#2".
    const std::string base = R"(http::{"url":"https://a"})";
    EXPECT_EQ(keys(rows),
              (std::vector<std::string>{R"(github:gh-1:{"repo":"o/r"})", "github:gh-missing:{}", base,
                                        base + "#1", base + "#2", R"(http::{"url":"https://b"})"}));
    EXPECT_EQ(rows[0].project, "Backend");
    // The account id gh-1 is shown by its configured name. orphan's gh-missing matches no account,
    // so its row has no account at all.
    EXPECT_EQ(rows[0].account, "octo");
    EXPECT_EQ(rows[0].detail, "build #4");
    EXPECT_EQ(rows[0].health, Health::Running);
    EXPECT_EQ(rows[0].checked_at, 1'700'000'000u);
    EXPECT_EQ(rows[1].account, std::nullopt);
    EXPECT_EQ(rows[2].account, std::nullopt);
    EXPECT_EQ(rows[5].project, std::nullopt);

    // The control holds the same list that was published.
    EXPECT_EQ(h.control.copy_latest(), rows);
    ASSERT_EQ(h.warm_ups.size(), 1u);
    // One warm-up per round, given the account ids the services name, in item order.
    EXPECT_EQ(h.warm_ups[0], (std::vector<std::string>{"gh-1", "gh-missing"}));
}

// An empty configuration still produces a round, an empty published list, an empty cache and the
// 60-second wait.
TEST(PollerRound, NoItems) {
    Harness h;
    EXPECT_EQ(h.round(), 60s);
    ASSERT_EQ(h.warm_ups.size(), 1u);  // the warm-up runs even with nothing to read
    EXPECT_TRUE(h.warm_ups[0].empty());
    EXPECT_TRUE(h.last().empty());
    EXPECT_TRUE(h.poller->cache().empty());
}

// Round one fetches at boot time 1000; round two comes `age` seconds later.
TEST(PollerRound, ReuseByMinimumAge) {
    // Each case runs two rounds on fresh harnesses and checks whether the second fetched again.
    // Worked example: tls at Ok is fetched at boot 1000; advancing 3'599 gives age 3'599, so the
    // result is reused; advancing 3'600 reaches the minimum age and fetches again. http and github
    // are fetched every round even at age 0. Kinds match case-sensitively, so "TLS" is refetched
    // after 1 second.
    const struct {
        const char* kind;
        Health health;
        uint64_t age;
        bool fetched_again;
    } cases[] = {
        {"tls", Health::Ok, 3'599, false},       {"tls", Health::Ok, 3'600, true},
        {"tls", Health::Warning, 299, false},    {"tls", Health::Warning, 300, true},
        {"tls", Health::Unknown, 299, false},    {"domain", Health::Ok, 21'599, false},
        {"domain", Health::Ok, 21'600, true},    {"domain", Health::Failing, 300, true},
        {"eas", Health::Ok, 299, false},         {"googleplay", Health::Ok, 300, true},
        {"resend", Health::Failing, 299, false}, {"http", Health::Ok, 0, true},
        {"github", Health::Ok, 0, true},         {"TLS", Health::Ok, 1, true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.config.services = {item("x", "", c.kind)};
        h.health("x", c.health);
        h.round();
        h.boot.advance(c.age);
        // The wall clock moves 7 seconds, so a refetched row is stamped 1'700'000'007 while a
        // reused row keeps 1'700'000'000.
        h.wall.advance(7);  // the wall clock only stamps rows
        h.round();
        const std::string label = fmt::format("{} {} after {}s", c.kind, static_cast<int>(c.health), c.age);
        EXPECT_EQ(h.fetched("x"), c.fetched_again ? 2 : 1) << label;
        EXPECT_EQ(h.last().at(0).checked_at, c.fetched_again ? 1'700'000'007u : 1'700'000'000u) << label;
    }
}

// Age is measured on the boot clock. Moving the wall clock back a day doesn't make the result look
// fresh; the 3'600 boot seconds reach tls Ok's minimum age, so the certificate is fetched again.
// The new row is stamped with the set-back wall time.
TEST(PollerRound, WallClockSetBackDoesNotKeepAResult) {
    Harness h;
    h.config.services = {item("cert", "", "tls", {{"host", "a"}})};
    h.round();
    h.wall.set(h.wall.now() - 86'400);  // a day back on the wall clock, an hour on the boot clock
    h.boot.advance(3'600);
    h.round();
    EXPECT_EQ(h.fetched("cert"), 2);
    EXPECT_EQ(h.last().at(0).checked_at, 1'700'000'000u - 86'400);
}

TEST(PollerRound, RefreshFetchesEverything) {
    Harness h;
    h.config.services = {item("cert", "", "tls"), item("reg", "", "domain")};
    h.round();
    // Setting refresh forces the next round to fetch everything regardless of age, and the round
    // turns the flag back off.
    h.control.refresh = true;
    h.round();
    EXPECT_FALSE(h.control.refresh.load());
    EXPECT_EQ(h.fetched("cert"), 2);
    EXPECT_EQ(h.fetched("reg"), 2);
    h.round();  // the flag was swapped off: reused again
    EXPECT_EQ(h.fetched("cert"), 2);
}

// A round whose config load fails publishes only config_failure_row and waits 60 seconds. It
// leaves the cache and the failure counts as they were and makes no fetch and no warm-up, so the
// next good round carries on where the last good one stopped.
TEST(PollerRound, FailedLoadPublishesOneWarningRowAndKeepsState) {
    Harness h;
    h.config.projects = {{"p", "Prod"}};
    h.config.services = {item("cert", "p", "tls"), item("site", "p", "http")};
    h.health("site", Health::Failing);
    h.round();
    h.round();
    // site fails in both of the first rounds. Failing from the very first round is recorded as
    // announced without sending a notice, which is why its recovery is announced below.
    ASSERT_EQ(h.notifier->take().size(), 0u);  // failing from the start: announced silently
    const auto cache = h.poller->cache().size();
    const auto failures = h.poller->failure_state().failures;

    h.load_error = "/cfg/services.toml: expected a table";
    EXPECT_EQ(h.round(), 60s);
    const auto rows = h.last();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], tarvelo::config_failure_row("/cfg/services.toml: expected a table"));
    EXPECT_EQ(rows[0].key, "config");
    // The row is named after the last path component of the failing file.
    EXPECT_EQ(rows[0].name, "services.toml");
    EXPECT_EQ(rows[0].health, Health::Warning);
    EXPECT_EQ(rows[0].checked_at, 0u);
    EXPECT_EQ(h.control.copy_latest(), rows);
    EXPECT_EQ(h.poller->cache().size(), cache);
    EXPECT_EQ(h.poller->failure_state().failures, failures);
    EXPECT_EQ(h.fetched("site"), 2);
    // Two good rounds warmed up; the failed round did not.
    EXPECT_EQ(h.warm_ups.size(), 2u);

    h.load_error.reset();
    h.health("site", Health::Ok, "200 · 12 ms");
    h.round();
    // The certificate cached two good rounds ago is still under its minimum age, so it isn't
    // fetched again.
    EXPECT_EQ(h.fetched("cert"), 1);  // still young enough
    // The recovery notice's body is the project's display name, " · ", then the new detail.
    EXPECT_EQ(h.notifier->take(),
              (std::vector<Notice>{{"site is back to normal", "Prod \u00b7 200 · 12 ms"}}));
}

// A round whose load fails doesn't count as the first round. The next good round is still treated
// as the first, so site failing from there on is never announced and no notice appears.
TEST(PollerRound, FailedLoadBeforeTheFirstRoundKeepsItSilent) {
    Harness h;
    h.config.services = {item("site", "", "http")};
    h.health("site", Health::Failing);
    h.load_error = "unreadable";
    h.round();
    h.load_error.reset();
    h.round();
    h.round();
    EXPECT_TRUE(h.notifier->take().empty());
}

// The configured interval is held between 15 seconds and 946'080'000 seconds. Values up to
// UINT64_MAX clamp to the cap, and 0 rises to the floor.
TEST(PollerRound, IntervalFloorAndCap) {
    const struct {
        uint64_t configured;
        std::chrono::seconds waited;
    } cases[] = {{0, 15s},
                 {14, 15s},
                 {15, 15s},
                 {60, 60s},
                 {946'080'000, 946'080'000s},
                 {1'000'000'000, 946'080'000s},
                 {UINT64_MAX, 946'080'000s}};
    for (const auto& c : cases) {
        Harness h;
        h.config.interval_secs = c.configured;
        EXPECT_EQ(h.round(), c.waited) << c.configured;
    }
}

// An error result becomes an Unknown row with the error text and no link. A thrown exception
// becomes Unknown with "check failed: " in front of what(). A Status's third field becomes the
// row's link.
TEST(PollerRound, FetchErrorsBecomeUnknownAndAreCached) {
    Harness h;
    h.config.services = {item("a", "", "github"), item("b", "", "tls"), item("c", "", "http")};
    h.scripts["a"] = [] { return Result<Status>(tarvelo::fail("account missing")); };
    h.scripts["b"] = []() -> Result<Status> { throw std::runtime_error("bad state"); };
    h.scripts["c"] = [] { return Result<Status>(Status{"up", Health::Ok, "https://c"}); };
    h.round();
    auto rows = h.last();
    EXPECT_EQ(rows[0].detail, "account missing");
    EXPECT_EQ(rows[0].health, Health::Unknown);
    EXPECT_EQ(rows[0].link, std::nullopt);
    EXPECT_EQ(rows[1].detail, "check failed: bad state");
    EXPECT_EQ(rows[1].health, Health::Unknown);
    EXPECT_EQ(rows[2].link, "https://c");
    h.round();
    // github results are never reused, so a is fetched again. The tls result b, Unknown, is
    // reused.
    EXPECT_EQ(h.fetched("a"), 2);
    EXPECT_EQ(h.fetched("b"), 1);  // an Unknown certificate result is kept for up to five minutes
}

TEST(PollerRound, WarmUpFailureIsIgnored) {
    Harness h;
    h.config.services = {item("a", "", "http")};
    // Swaps in a Poller whose warm-up throws and that has no clocks, notifier or publish set. The
    // round must still fetch and store its rows in the harness's control.
    h.poller = std::make_unique<Poller>([&] {
        tarvelo::poller::Deps deps;
        deps.load_config = [&]() -> Result<Config> { return h.config; };
        deps.warm_up = [](const std::vector<std::string>&) { throw std::runtime_error("keyring gone"); };
        deps.fetch = [](const Config&, size_t) -> Result<Status> { return Status{"ok", Health::Ok, {}}; };
        return deps;
    }());
    h.round();
    EXPECT_EQ(h.control.copy_latest().at(0).detail, "ok");
}

// Twenty fetches that block: never more than eight in progress, and rows stay in item order however
// the fetches finish. The first eight are let go last to first, so item order can't come by accident.
TEST(PollerRound, AtMostEightFetchesAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
    bool open = false;
    size_t first_eight_done = 0;
    std::vector<size_t> finished;

    Config config;
    for (int i = 0; i < 20; ++i)
        config.services.push_back(item(fmt::format("i{:02}", i), "", "http", {{"n", i}}));
    tarvelo::poller::Deps deps;
    deps.load_config = [&]() -> Result<Config> { return config; };
    deps.fetch = [&](const Config& c, size_t i) -> Result<Status> {
        std::unique_lock lock(mutex);
        most = std::max(most, ++in_flight);
        changed.notify_all();
        // Fetches 8 and up go as soon as the gate opens. Fetch i below 8 waits until 7 − i of the
        // first eight have finished: 7 needs none, 6 needs one, and 0 goes last. The first eight
        // therefore finish in reverse order.
        changed.wait(lock, [&] { return open && (i >= 8 || first_eight_done >= 7 - i); });
        --in_flight;
        if (i < 8) ++first_eight_done;
        finished.push_back(i);
        changed.notify_all();
        return Status{c.services[i].name, Health::Ok, std::nullopt};
    };
    Poller poller(std::move(deps));
    PollerControl control;
    std::thread round([&] { poller.round(control); });
    {
        std::unique_lock lock(mutex);
        // Opens the gate only once eight fetches are blocked together. If the poller ran fewer
        // than eight at once this wait would never end; if it ran more, most would pass 8.
        changed.wait(lock, [&] { return in_flight >= 8; });
        open = true;
    }
    changed.notify_all();
    round.join();
    EXPECT_EQ(most, 8);
    // Every item ran once; in which order they finished is the scheduler's business.
    std::sort(finished.begin(), finished.end());
    std::vector<size_t> each(20);
    std::iota(each.begin(), each.end(), size_t{0});
    EXPECT_EQ(finished, each);
    const auto rows = control.copy_latest();
    ASSERT_EQ(rows.size(), 20u);
    // Rows come out in item order, each carrying its own name as the detail, whatever order the
    // fetches finished in.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i].detail, fmt::format("i{:02}", i));
}

// Each case scripts one item's health per round ('-' removes it); the first round is the first
// counted one. `off` marks the rounds run with notifications switched off.
TEST(PollerRound, FailureCountingAndNotices) {
    // Health letters: F failing, U unknown, W warning, anything else Ok. Two failing rounds in a
    // row send "is failing" at the second. An announced item sends "is back to normal" once it is
    // Ok; Warning or Unknown keep it announced. Removal forgets its counts. With notifications
    // off, counting and state changes go on but nothing is sent.
    const struct {
        const char* name;
        const char* healths;
        const char* off;
        std::vector<std::pair<int, std::string>> notices;  // round and summary
    } cases[] = {
        {"failing in the first round: silent, then its recovery", "FFFO", "", {{3, "w is back to normal"}}},
        {"F,F later: one notice at the second", "OFFF", "", {{2, "w is failing"}}},
        {"F,U,F,F after the notice: nothing new",
         "OFFUFFO",
         "",
         {{2, "w is failing"}, {6, "w is back to normal"}}},
        {"F,O: nothing at all", "OFO", "", {}},
        {"announced, then warning: stays announced",
         "OFFWWO",
         "",
         {{2, "w is failing"}, {5, "w is back to normal"}}},
        {"removed and added again counts afresh", "OFF-FF", "", {{2, "w is failing"}, {5, "w is failing"}}},
        {"notifications off: counted, not sent when switched on",
         "OFFFO",
         "0123",
         {{4, "w is back to normal"}}},
        {"off only while announced", "OFFO", "2", {{3, "w is back to normal"}}},
    };
    for (const auto& c : cases) {
        Harness h;
        const std::string script = c.healths;
        const std::string off = c.off;
        std::vector<std::pair<int, std::string>> sent;
        for (size_t r = 0; r < script.size(); ++r) {
            const char s = script[r];
            // The service list is rebuilt each round, so '-' leaves the configuration empty for
            // that round.
            h.config.services.clear();
            if (s != '-') h.config.services = {item("w", "", "http")};
            // Notifications are on unless this round's digit appears in off. Digits are single
            // characters, so this covers rounds 0 to 9.
            h.config.notifications = off.find(char('0' + r)) == std::string::npos;
            const Health health = s == 'F'   ? Health::Failing
                                  : s == 'U' ? Health::Unknown
                                  : s == 'W' ? Health::Warning
                                             : Health::Ok;
            h.health("w", health);
            h.round();
            // Each notice is tagged with its 0-based round, as in the expected lists.
            for (const auto& n : h.notifier->take()) sent.emplace_back(static_cast<int>(r), n.summary);
        }
        EXPECT_EQ(sent, c.notices) << c.name;
    }
}

// The summary is "<name> is failing". The body is "<project> · <detail>", or the detail alone when
// the project isn't listed. Bidi overrides, isolates and control characters become U+FFFD, tabs
// become spaces, and markup is left as text.
TEST(PollerRound, NoticeBodies) {
    Harness h;
    // A name or a project a service listed and the file kept as it came: shown without its override,
    // isolate or terminal control, its Hebrew and its direction mark kept.
    h.config.projects = {{"p", "Shop"}, {"q", "\u05d7\u05e0\u05d5\u05ea\u200f\u2067"}};
    h.config.services = {item("api", "p", "http"), item("db", "nowhere", "http"),
                         item("web\u202egnp.exe\x1b]0;x\a", "q", "http")};
    // The first round is all Ok, so failures in the next two rounds are announced at the second of
    // them.
    h.round();
    h.health("api", Health::Failing, "500 <b>&</b>");
    h.health("db", Health::Failing, "down");
    h.health("web\u202egnp.exe\x1b]0;x\a", Health::Failing, "500\tdown");
    h.round();
    h.round();
    // Plain texts: escaping for the notification server is the notifier's business.
    EXPECT_EQ(h.notifier->take(),
              (std::vector<Notice>{{"api is failing", "Shop \u00b7 500 <b>&</b>"},
                                   {"web\uFFFDgnp.exe\uFFFD]0;x\uFFFD is failing",
                                    "\u05d7\u05e0\u05d5\u05ea\u200f\uFFFD \u00b7 500 down"},
                                   {"db is failing", "down"}}));
}

// A name or a project of a megabyte, or a stack of 5,000 marks, that a listing gave and the file kept,
// reaches a notice as a reply's text would: 300 characters and 30 marks on a letter, the words after
// the name kept, its line breaks read as spaces.
TEST(PollerRound, NoticeTextsAreBoundedAsReplyTexts) {
    // Names and projects are cut to 300 characters followed by "…". A letter keeps at most 30
    // combining marks. Line breaks in projects and details turn into single spaces.
    Harness h;
    const std::string huge(1'000'000, 'n');
    std::string stack = "e";
    for (int i = 0; i < 5'000; ++i) stack += "\u0301";
    // Each U+0301 takes two bytes in UTF-8, so "e" plus 30 marks is 1 + 60 bytes.
    const std::string thirty = stack.substr(0, 1 + 30 * 2);
    h.config.projects = {{"p", huge}, {"q", "Shop\r\nEU"}};
    h.config.services = {item(huge, "p", "http"), item(stack, "q", "http")};
    h.round();
    h.health(huge, Health::Failing, "down");
    h.health(stack, Health::Failing, "500\nInternal");
    h.round();
    h.round();
    // The name is cut at 300 characters and " is failing" still follows it. The project cut in the
    // body is followed by " · down".
    const std::string cut = std::string(300, 'n') + "\u2026";
    EXPECT_EQ(h.notifier->take(),
              (std::vector<Notice>{{cut + " is failing", cut + " \u00b7 down"},
                                   {thirty + " is failing", "Shop EU \u00b7 500 Internal"}}));
}

TEST(PollerRound, NoticesGoOnPastAFailingNotifier) {
    // Records each summary and then throws, so every notify() call fails.
    struct Flaky : tarvelo::Notifier {
        void notify(const std::string& summary, const std::string&) override {
            tried.push_back(summary);
            throw std::runtime_error("no bus");
        }
        std::vector<std::string> tried;
    };
    auto flaky = std::make_shared<Flaky>();
    Config config;
    config.services = {item("a", "", "http"), item("b", "", "http")};
    int round_no = 0;
    tarvelo::poller::Deps deps;
    deps.load_config = [&]() -> Result<Config> { return config; };
    deps.fetch = [&](const Config&, size_t) -> Result<Status> {
        // round_no is read here and advanced by the loop below. Round 0 is Ok and rounds 1 and 2
        // fail, so both services are announced in round 2.
        return Status{"x", round_no == 0 ? Health::Ok : Health::Failing, {}};
    };
    deps.notifier = flaky;
    Poller poller(std::move(deps));
    PollerControl control;
    for (round_no = 0; round_no < 3; ++round_no) poller.round(control);
    // The exception from a's notice doesn't stop b's notice being tried, and the round still
    // stores both rows.
    EXPECT_EQ(flaky->tried, (std::vector<std::string>{"a is failing", "b is failing"}));
    EXPECT_EQ(control.copy_latest().size(), 2u);
}

// The loop: a wake during a round ends the following wait at once; a stop ends a wait too.
TEST(PollerLoop, WakeDuringARoundStartsTheNextAtOnce) {
    std::mutex mutex;
    std::condition_variable published;
    int rounds = 0;
    PollerControl control;
    Config config;
    config.interval_secs = 3'600;
    config.services = {item("a", "", "http")};
    tarvelo::poller::Deps deps;
    deps.load_config = [&]() -> Result<Config> { return config; };
    // During the first round's fetch this raises refresh and then wakes the loop. The hour-long
    // wait after that round must end at once, and the second round takes the refresh flag.
    deps.fetch = [&](const Config&, size_t) -> Result<Status> {
        std::lock_guard lock(mutex);
        if (rounds == 0) {
            // The flag is set before the wake so that the round the wake starts already sees it.
            control.refresh = true;  // what "Check everything now" does, in this order
            control.wake.notify();
        }
        return Status{"x", Health::Ok, {}};
    };
    // Counts rounds by their publish calls and signals the waiting test body.
    deps.publish = [&](std::vector<StatusRow>) {
        std::lock_guard lock(mutex);
        ++rounds;
        published.notify_all();
    };
    Poller poller(std::move(deps));
    std::stop_source stop;
    std::thread loop([&] { tarvelo::poller::run(poller, control, stop.get_token()); });
    {
        std::unique_lock lock(mutex);
        // Waits for the second round. Without the wake that would take the full 3'600-second
        // interval.
        published.wait(lock, [&] { return rounds == 2; });
    }
    // The second round consumed the refresh flag.
    EXPECT_FALSE(control.refresh.load());
    stop.request_stop();  // ends the hour-long wait
    loop.join();
    EXPECT_EQ(rounds, 2);
}

TEST(PollerPure, SortRowsIsStableByProjectPosition) {
    std::vector<StatusRow> rows(5);
    const char* projects[] = {"B", nullptr, "A", "B", "Z"};
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].key = std::to_string(i);
        if (projects[i]) rows[i].project = projects[i];
    }
    // The projects list gives positions A 0 and B 1; b2 shares B's position. Rows 0 and 3 keep
    // their relative order within B. Rows 1 (no project) and 4 (Z, unlisted) go last, in their
    // original order.
    tarvelo::poller::sort_rows(rows, {{"a", "A"}, {"b", "B"}, {"b2", "B"}});
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"2", "0", "3", "1", "4"}));
}

// The real task on the runtime: services.toml read from disk, the website check against loopback, the
// list sent on the channel; a wake runs another round and the runtime's stop ends the task.
TEST(PollerLoop, RunsTheOwnChecksOnTheRuntime) {
    // The loopback server answers GET /health with 200, so the http check reports Ok.
    tarvelo::testing::HttpServer server;
    server.on("GET", "/health", tarvelo::testing::Reply::with_status(200));

    char dir[] = "/tmp/poller-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The config save below and poll_loop's own config load both look here for services.toml.
    setenv("XDG_CONFIG_HOME", dir, 1);
    Config config;
    config.projects = {{"p", "Web"}};
    config.services = {item("site", "p", "http", {{"url", server.url("/health")}})};
    ASSERT_TRUE(tarvelo::config::save(config).ok());

    // poll_loop sends each round's rows as an app_event::Statuses event on this channel.
    auto [sender, receiver] = tarvelo::channel::unbounded();
    auto shared = std::make_shared<tarvelo::channel::Sender>(std::move(sender));
    auto control = std::make_shared<PollerControl>();
    auto notifier = std::make_shared<RecordingNotifier>();
    tarvelo::runtime::Runtime rt;
    // The task captures shared pointers to the sender, control and notifier.
    auto task = rt.spawn([=] { tarvelo::poller::poll_loop(shared, control, notifier); });

    for (int round = 1; round <= 2; ++round) {
        auto event = receiver.recv();
        ASSERT_TRUE(event && std::holds_alternative<tarvelo::app_event::Statuses>(*event));
        const auto& rows = std::get<tarvelo::app_event::Statuses>(*event).rows;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].health, Health::Ok) << rows[0].detail;
        EXPECT_EQ(rows[0].project, "Web");
        EXPECT_EQ(rows[0].link, server.url("/health"));
        EXPECT_EQ(control->copy_latest(), rows);
        // The request count equals the round number, so an http check is made anew every round.
        EXPECT_EQ(server.request_count(), static_cast<size_t>(round));
        // Each wake starts the next round instead of waiting out the configured interval.
        control->wake.notify();
    }
    // Shutdown must stop the task within ten seconds, and the task must then end without an error.
    EXPECT_TRUE(rt.shutdown(std::chrono::seconds(10)));
    EXPECT_TRUE(task.join().ok());
    std::filesystem::remove_all(dir);
}

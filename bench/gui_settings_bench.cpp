// Rendering the settings window, offscreen: a render of a project screen of 100, 1,000 and 10,000 items, with
// the keyboard focus on its Add Item button, one status round (the model's new rows) while that screen is
// open, which renders the sidebar and the screen again, and one item added to the project. Goal: a render
// costs in step with the screen's controls, each row as much at 10,000 items as at 1,000. The verdict is
// taken from the instructions that a render, a status round and an item added run, counted by valgrind's
// callgrind in a second run of this program (valgrind on the PATH): a count that neither the machine's load
// nor its caches move (at 10,000 rows the widgets no longer fit in the caches, and the time grows about twice
// as fast as the work). What the rows add is what two sizes' counts differ by, so the screen's fixed work
// weighs on neither side: the program exits 1 when a row adds over 1.1 times as many instructions from 1,000
// to 10,000 items as from 100 to 1,000, and 2 when it can't count. The times are shown beside: the sizes take
// turns, in one order and then in the other, and each ratio is the median of the ratios within one turn, so a
// slow phase of a shared machine weighs on both sides of a ratio. Then the blinking caret, by the interface
// thread's CPU time: a blink in the focused Name field against one in a plain Qt line edit in its place, and
// the time a second takes with the focus on a sidebar entry. The configuration lives in a temporary folder of
// its own. An argument sets the number of turns (5); `caret` measures the caret alone.

#include <spawn.h>
#include <sys/wait.h>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/opener.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/sidebar.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"

#include "cpu_time.h"
#include "gui_support.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TARVELO_CALLGRIND 1
#endif

extern char** environ;

using namespace tarvelo;
using bench::median;
using bench::since;
using bench::turn;

namespace {

constexpr size_t kSizes[] = {100, 1000, 10000};
// The most a row's instructions may grow by from one step of ten times the rows to the next: the same,
// and a tenth for what a count under valgrind still varies by (the texts each status round shows, the
// order the allocator hands memory out).
constexpr double kLimit = 1.1;
// The argument that makes this program the counting run.
constexpr const char* kCountingRun = "--counting-run";

config::Config configuration(size_t count) {
    config::Config c = config::default_config();
    c.appearance = config::Appearance::Light;
    c.projects.push_back({"project-0", "Storefront"});
    c.projects.push_back({"project-1", "Backend"});
    for (size_t i = 0; i < count; ++i) {
        config::Service s;
        s.name = fmt::format("Service {} health", i);
        s.project = "project-0";
        s.kind = "http";
        s.extras["url"] = fmt::format("https://s{}.example.com", i);
        c.services.push_back(std::move(s));
    }
    return c;
}

std::vector<StatusRow> rows(size_t count, size_t round) {
    std::vector<StatusRow> out;
    for (size_t i = 0; i < count; ++i) {
        StatusRow r;
        r.key = fmt::format("http::{{\"url\":\"https://s{}.example.com\"}}", i);
        r.name = fmt::format("Service {} health", i);
        r.detail = fmt::format("200 · {} ms", 40 + (i + round) % 300);
        r.project = "Storefront";
        r.checked_at = 1'700'000'000 + round;
        r.health = Health::Ok;
        out.push_back(std::move(r));
    }
    return out;
}

// The settings window on the project screen of `count` items, shown and active.
settings::Settings* open_project_screen(size_t count) {
    if (!config::save(configuration(count)).ok()) return nullptr;
    windows::open_settings_window(settings::screen::Project{"project-0"});
    QApplication::processEvents();
    settings::Settings* root = windows::settings_view();
    QWidget* window = windows::settings_window();
    if (!root || !window || !root->current()) return nullptr;
    window->activateWindow();
    turn();
    return root;
}

void close_window() {
    if (QWidget* window = windows::settings_window()) window->close();
    turn();
}

void focus_add_item(settings::Settings* root) {
    if (auto* add = root->current()->findChild<QPushButton*>(QStringLiteral("add-item")))
        add->setFocus(Qt::OtherFocusReason);
    turn();
}

// Saves the configuration with one item more in the project; the screen renders at the next turn.
bool add_item(model::Model& model, size_t number) {
    config::Config more = model.config_snapshot();
    config::Service added;
    added.name = fmt::format("Service added {}", number);
    added.project = "project-0";
    added.kind = "http";
    added.extras["url"] = fmt::format("https://added{}.example.com", number);
    more.services.push_back(std::move(added));
    return model.save_config(std::move(more)).ok();
}

struct Figures {
    double render = 0;  // ms, median
    double round = 0;   // ms, median
    double added = 0;   // ms
};

Figures measure(model::Model& model, size_t count, size_t turn_number) {
    Figures f;
    settings::Settings* root = open_project_screen(count);
    if (!root) return f;
    focus_add_item(root);

    std::vector<double> renders;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        root->current()->render_now();
        turn();
        renders.push_back(since(start));
    }
    std::vector<double> rounds;
    for (size_t i = 0; i < 15; ++i) {
        model.store_statuses(rows(count, turn_number * 100 + i));
        const auto start = std::chrono::steady_clock::now();
        turn();
        rounds.push_back(since(start));
    }
    // One item more: the rows change, and the screen and the sidebar render once.
    if (add_item(model, 0)) {
        const auto start = std::chrono::steady_clock::now();
        turn();
        f.added = since(start);
    }
    close_window();
    f.render = median(renders);
    f.round = median(rounds);
    return f;
}

// Counts the paint events a widget gets and ends a loop at the count asked for.
class PaintCount : public QObject {
public:
    PaintCount(QWidget* watched, int until, QEventLoop& loop) : until_(until), loop_(loop) {
        watched->installEventFilter(this);
    }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && ++count_ == until_) loop_.quit();
        return false;
    }

private:
    int count_ = 0;
    int until_;
    QEventLoop& loop_;
};

// The interface thread's CPU time, in ms, for each paint of a focused line edit while nothing but its
// caret changes: the event loop runs until `blinks` paints are counted. Negative when they never come.
double per_blink(QLineEdit* field, int blinks) {
    field->setFocus(Qt::OtherFocusReason);
    for (int i = 0; i < 3; ++i) turn();
    QEventLoop loop;
    PaintCount paints(field, blinks, loop);
    QTimer::singleShot(std::chrono::seconds(30), &loop, &QEventLoop::quit);
    const long start = thread_cpu_us();
    loop.exec();
    const long spent = thread_cpu_us() - start;
    field->removeEventFilter(&paints);
    if (paints.count() < blinks) return -1;
    return spent / 1000.0 / blinks;
}

// The interface thread's CPU time, in ms, of `seconds` of the event loop.
double per_second(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), &loop, &QEventLoop::quit);
    const long start = thread_cpu_us();
    loop.exec();
    return (thread_cpu_us() - start) / 1000.0 / seconds;
}

struct Caret {
    double ringed = -1;  // ms a blink
    double bare = -1;    // ms a blink
    double idle = -1;    // ms a second
};

Caret caret_once() {
    Caret f;
    settings::Settings* root = open_project_screen(100);
    auto* name = root ? root->current()->findChild<QLineEdit*>() : nullptr;
    if (!name) return f;
    constexpr int kBlinks = 100;
    f.ringed = per_blink(name, kBlinks);

    QWidget* entry = nullptr;
    for (QWidget* w : root->sidebar()->findChildren<QWidget*>())
        if (w->objectName().startsWith(QStringLiteral("nav-project-")) && (w->focusPolicy() & Qt::TabFocus))
            entry = w;
    if (entry) {
        entry->setFocus(Qt::OtherFocusReason);
        turn();
        f.idle = per_second(0.5);
    }

    // The same field as a plain line edit of Qt's: the filters the program put on it (its focus ring, its
    // keys) taken off.
    for (QObject* child : name->children()) name->removeEventFilter(child);
    f.bare = per_blink(name, kBlinks);
    close_window();
    return f;
}

void caret() {
    // Each blink paints the caret once: a paint every half flash time.
    const int flash = QApplication::cursorFlashTime();
    const double blinks_a_second = flash > 0 ? 2000.0 / flash : 0;
    // Short, so that the blinks outweigh the noise of the machine.
    QApplication::setCursorFlashTime(10);
    std::vector<double> ringed, bare, idle;
    for (int i = 0; i < 3; ++i) {
        const Caret f = caret_once();
        ringed.push_back(f.ringed);
        bare.push_back(f.bare);
        idle.push_back(f.idle);
    }
    QApplication::setCursorFlashTime(flash);
    fmt::print("settings: caret blinking in the focused Name field: {:.3f} ms a blink, {:.2f} ms a second\n",
               median(ringed), median(ringed) * blinks_a_second);
    fmt::print(
        "settings: caret blinking in a plain Qt line edit in its place: {:.3f} ms a blink, {:.2f} ms a "
        "second\n",
        median(bare), median(bare) * blinks_a_second);
    fmt::print("settings: focus on a sidebar entry: {:.2f} ms a second\n", median(idle));
}

// --- Instructions ---

std::string label(const char* what, size_t count) {
    return fmt::format("{} {}", what, count);
}

// The counting run, under callgrind: each render, status round and item added at every size, counted
// alone and dumped under its label ("render 1000"). Only these are instrumented; opening a screen runs at
// valgrind's plain speed.
int counting_run(int argc, char** argv) {
#ifdef TARVELO_CALLGRIND
    if (!RUNNING_ON_VALGRIND) return 2;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    bench::BenchModel bench_model;
    model::Model& model = bench_model.model;
    constexpr int kCounted = 5;
    for (size_t count : kSizes) {
        settings::Settings* root = open_project_screen(count);
        if (!root) return 3;
        focus_add_item(root);
        // What the first renders after opening still set up stays out of the count.
        for (int i = 0; i < 2; ++i) {
            root->current()->render_now();
            turn();
        }
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < kCounted; ++i) {
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
            root->current()->render_now();
            turn();
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(label("render", count).c_str());
        }
        for (int i = 0; i < kCounted; ++i) {
            model.store_statuses(rows(count, static_cast<size_t>(i)));
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
            turn();
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(label("round", count).c_str());
        }
        for (int i = 0; i < 3; ++i) {
            if (!add_item(model, static_cast<size_t>(i))) return 3;
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
            turn();
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(label("added", count).c_str());
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        close_window();
    }
    return 0;
#else
    (void)argc;
    (void)argv;
    return 2;
#endif
}

// Instructions by label, each counted run's; or why there are none.
struct Counts {
    std::map<std::string, std::vector<double>> by_label;
    std::string error;
};

// Runs this program again under callgrind, which writes a file of counts for each dump into `folder`,
// and reads each file's label and total.
Counts count_instructions(const std::string& folder) {
    Counts counts;
#ifndef TARVELO_CALLGRIND
    (void)folder;
    counts.error = "built without valgrind's headers";
    return counts;
#else
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) {
        counts.error = "can't find this program";
        return counts;
    }
    const std::string out = "--callgrind-out-file=" + folder + "/counts";
    std::vector<std::string> words = {
        "valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no", "--quiet",
        out,        self.string(),      kCountingRun};
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    // The same hash order in every run, so that the hash tables' work is the same too.
    setenv("QT_HASH_SEED", "0", 1);
    pid_t child = 0;
    if (posix_spawnp(&child, "valgrind", nullptr, nullptr, args.data(), environ) != 0) {
        counts.error = "valgrind isn't installed";
        return counts;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        counts.error = "the counting run under valgrind failed";
        return counts;
    }
    constexpr std::string_view kLabel = "desc: Trigger: Client Request: ";
    constexpr std::string_view kTotal = "totals: ";
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        if (!entry.path().filename().string().starts_with("counts.")) continue;
        std::ifstream in(entry.path());
        std::string line, name;
        double total = -1;
        while (std::getline(in, line)) {
            if (line.starts_with(kLabel)) name = line.substr(kLabel.size());
            if (line.starts_with(kTotal)) total = std::strtod(line.c_str() + kTotal.size(), nullptr);
        }
        if (!name.empty() && total >= 0) counts.by_label[name].push_back(total);
    }
    if (counts.by_label.empty()) counts.error = "callgrind wrote no counts";
    return counts;
#endif
}

// Prints the instructions at each size, the ratio of each step and what each row added in each step; false
// when a row added more in the step to the largest size than in the one before, past the limit, or when a
// count is missing. The rows' share is what the sizes differ by, so a screen's own fixed work (its header,
// the sidebar, a layout pass) weighs on neither side.
bool judge(const Counts& counts, const char* what, const char* shown) {
    std::vector<double> total;
    for (size_t count : kSizes) {
        const auto at = counts.by_label.find(label(what, count));
        total.push_back(at == counts.by_label.end() ? 0 : median(at->second));
        fmt::print("settings: project screen of {} items, {}: {:.2f} M instructions\n", count, shown,
                   total.back() / 1e6);
        if (total.back() <= 0) {
            fmt::print(stderr, "no count of {} at {} items\n", shown, count);
            return false;
        }
    }
    std::vector<double> per_row;
    for (size_t i = 1; i < std::size(kSizes); ++i) {
        per_row.push_back((total[i] - total[i - 1]) / static_cast<double>(kSizes[i] - kSizes[i - 1]));
        fmt::print(
            "settings: {} at {} items against one at {}: {:.2f}x the instructions, {:.0f} instructions a row "
            "more\n",
            shown, kSizes[i], kSizes[i - 1], total[i] / total[i - 1], per_row.back());
    }
    for (size_t i = 1; i < per_row.size(); ++i) {
        const double growth = per_row[i] / std::max(per_row[i - 1], 1.0);
        fmt::print("settings: a row of {} from {} to {} items against from {} to {}: {:.3f}x\n", shown,
                   kSizes[i], kSizes[i + 1], kSizes[i - 1], kSizes[i], growth);
        if (growth > kLimit) {
            fmt::print(
                stderr,
                "a row of {} from {} to {} items runs over {:.1f}x the instructions of one from {} to {}\n",
                shown, kSizes[i], kSizes[i + 1], kLimit, kSizes[i - 1], kSizes[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::BenchHome home("tarvelo-settings-bench");
    if (!home.ok()) return 3;
    if (argc > 1 && std::string(argv[1]) == kCountingRun) return counting_run(argc, argv);
    const bool caret_only = argc > 1 && std::string(argv[1]) == "caret";
    const long asked = argc > 1 && !caret_only ? std::strtol(argv[1], nullptr, 10) : 5;
    const size_t turns = caret_only ? 0 : asked > 0 ? static_cast<size_t>(asked) : 5;
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        bench::BenchModel bench_model;
        model::Model& model = bench_model.model;

        std::map<size_t, std::vector<double>> renders, rounds, additions;
        // Per step (the size it ends at): the ratio of each turn.
        std::map<size_t, std::vector<double>> steps;
        for (size_t t = 0; t < turns; ++t) {
            std::vector<size_t> order(std::begin(kSizes), std::end(kSizes));
            if (t % 2 == 1) std::reverse(order.begin(), order.end());
            std::map<size_t, double> now;
            for (size_t count : order) {
                const Figures f = measure(model, count, t);
                renders[count].push_back(f.render);
                rounds[count].push_back(f.round);
                additions[count].push_back(f.added);
                now[count] = f.render;
            }
            for (size_t i = 1; i < std::size(kSizes); ++i)
                steps[kSizes[i]].push_back(now[kSizes[i]] / std::max(now[kSizes[i - 1]], 0.001));
        }
        for (size_t i = 0; turns > 0 && i < std::size(kSizes); ++i) {
            const size_t count = kSizes[i];
            fmt::print("settings: project screen of {} items, focus on Add Item: {:.3f} ms/render\n", count,
                       median(renders[count]));
            fmt::print("settings: project screen of {} items open, one status round: {:.3f} ms\n", count,
                       median(rounds[count]));
            fmt::print("settings: project screen of {} items open, one item added: {:.3f} ms\n", count,
                       median(additions[count]));
            if (i == 0) continue;
            const size_t from = kSizes[i - 1];
            const double ratio = median(steps[count]);
            fmt::print(
                "settings: a render at {} items against one at {}: {:.2f}x the time (median of {} turns)\n",
                count, from, ratio, turns);
        }
        if (turns > 0) {
            const Counts counts = count_instructions(home.folder());
            if (!counts.error.empty()) {
                fmt::print(stderr, "instructions not counted: {}\n", counts.error);
                status = 2;
            } else {
                const bool renders_held = judge(counts, "render", "a render");
                const bool rounds_held = judge(counts, "round", "a status round");
                const bool additions_held = judge(counts, "added", "an item added");
                if (!renders_held || !rounds_held || !additions_held) status = 1;
            }
        }
        caret();
    }
    return status;
}

// Rendering the settings window, offscreen: a render of a project screen of 100, 1,000 and 10,000 items,
// with the keyboard focus on its Add Item button, one status round (the model's new rows) while that
// screen is open, which renders the sidebar and the screen again, and one item added to the project. The
// sizes take turns, in one order and then in the other, and each ratio is the median of the ratios within one
// turn: a slow phase of a shared machine then weighs on both sides of a ratio. Goal: a render costs in step
// with the screen's controls, at most about ten times that of a screen ten times smaller; the program exits 1
// past 12x. Then the blinking caret, by the interface thread's CPU time: a blink in the focused Name field
// against one in a plain Qt line edit in its place, and the time a second takes with the focus on a sidebar
// entry. The configuration lives in a temporary folder of its own. An argument sets the number of turns (5);
// `caret` measures the caret alone.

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

using namespace tarvelo;

namespace {

constexpr size_t kSizes[] = {100, 1000, 10000};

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

double median(std::vector<double> ms) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// What the event loop does after a render: posted events, then the widgets a render let go of (which a
// bare processEvents outside a running loop never deletes).
void turn() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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

struct Figures {
    double render = 0;  // ms, median
    double round = 0;   // ms, median
    double added = 0;   // ms
};

Figures measure(model::Model& model, size_t count, size_t turn_number) {
    Figures f;
    settings::Settings* root = open_project_screen(count);
    if (!root) return f;
    if (auto* add = root->current()->findChild<QPushButton*>(QStringLiteral("add-item")))
        add->setFocus(Qt::OtherFocusReason);
    turn();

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
    config::Config more = model.config_snapshot();
    config::Service added;
    added.name = "Service added";
    added.project = "project-0";
    added.kind = "http";
    added.extras["url"] = "https://added.example.com";
    more.services.push_back(std::move(added));
    if (model.save_config(std::move(more)).ok()) {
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

}  // namespace

int main(int argc, char** argv) {
    const bench::BenchHome home("tarvelo-settings-bench");
    if (!home.ok()) return 3;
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
            fmt::print("settings: a render at {} items against one at {}: {:.2f}x (median of {} turns)\n",
                       count, from, ratio, turns);
            if (ratio > 12.0) {
                fmt::print(stderr, "a render at {} items costs over 12x one at {}\n", count, from);
                status = 1;
            }
        }
        caret();
    }
    return status;
}

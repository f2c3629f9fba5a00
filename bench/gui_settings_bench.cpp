// Rendering the settings window, offscreen: a render of a project screen of 100 and of 1,000 items, with
// the keyboard focus on its Add Item button, and one status round (the model's new rows) while that
// screen is open, which renders the sidebar and the screen again. Goal: a render at 1,000 items costs at
// most about ten times one at 100 (linear in the screen's controls); the program exits 1 past 12x.
// The configuration lives in a temporary folder of its own.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/opener.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"

#include "gui_support.hpp"

using namespace tarvelo;

namespace {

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

struct Figures {
    double render = 0;  // ms, median
    double round = 0;   // ms, median
};

Figures measure(model::Model& model, size_t count) {
    Figures f;
    if (!config::save(configuration(count)).ok()) return f;
    windows::open_settings_window(settings::screen::Project{"project-0"});
    QApplication::processEvents();
    settings::Settings* root = windows::settings_view();
    QWidget* window = windows::settings_window();
    if (!root || !window) return f;
    window->activateWindow();
    turn();
    if (auto* add = root->current()->findChild<QPushButton*>(QStringLiteral("add-item")))
        add->setFocus(Qt::OtherFocusReason);
    turn();

    std::vector<double> renders;
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        root->current()->render_now();
        turn();
        renders.push_back(since(start));
    }
    std::vector<double> rounds;
    for (size_t i = 0; i < 30; ++i) {
        model.store_statuses(rows(count, i));
        const auto start = std::chrono::steady_clock::now();
        turn();
        rounds.push_back(since(start));
    }
    window->close();
    turn();
    f.render = median(renders);
    f.round = median(rounds);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::BenchHome home("tarvelo-settings-bench");
    if (!home.ok()) return 3;
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        bench::BenchModel bench_model;
        model::Model& model = bench_model.model;

        std::vector<double> renders;
        for (size_t count : {size_t{100}, size_t{1000}}) {
            const Figures f = measure(model, count);
            fmt::print("settings: project screen of {} items, focus on Add Item: {:.3f} ms/render\n", count,
                       f.render);
            fmt::print("settings: project screen of {} items open, one status round: {:.3f} ms\n", count,
                       f.round);
            renders.push_back(f.render);
        }
        const double ratio = renders[1] / std::max(renders[0], 0.001);
        fmt::print("settings: a render at 1,000 items against one at 100: {:.2f}x\n", ratio);
        if (ratio > 12.0) {
            fmt::print(stderr, "a render at 1,000 items costs over 12x one at 100\n");
            status = 1;
        }
    }
    return status;
}

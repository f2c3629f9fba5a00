// Updating a shown popover over lists of 500 and 2,000 rows in 25 projects, offscreen. The update runs
// on each poller round while the popover is open (it is not built while closed): the model's new list,
// the rows brought up to date, the list laid out and painted. Three kinds of round for each size: one row's
// detail changed, every row's detail changed (as when each website check reports a new latency), and a
// row gone or back (the list's shape changes and is laid out again). Budget at 2,000 rows: no update
// over 16 ms, of any kind, and every detail changed within 1.3x a row gone or back (medians). The first
// build, when the popover opens, is printed beside them.
#include <stdlib.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/ui.hpp"

using namespace tarvelo;

namespace {

std::vector<StatusRow> generate(size_t count, uint64_t now) {
    std::vector<StatusRow> rows;
    const Health healths[] = {Health::Ok,      Health::Ok,      Health::Ok,     Health::Failing,
                              Health::Warning, Health::Running, Health::Unknown};
    for (size_t i = 0; i < count; ++i) {
        StatusRow r;
        r.key = fmt::format("http::{{\"url\":\"https://s{}.example.com\"}}", i);
        r.name = fmt::format("Service {} health", i);
        r.detail = fmt::format("200 · {} ms", 40 + i % 300);
        if (i % 20 != 19) r.project = fmt::format("Project {}", i % 25);
        if (i % 3 == 0) r.account = fmt::format("account {}", i % 7);
        if (i % 2 == 0) r.link = fmt::format("https://s{}.example.com", i);
        r.checked_at = now - i;
        r.health = healths[i % 7];
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

namespace {

struct Figures {
    double median, mean, max;
};

enum class Round { OneRow, EveryRow, RowGoesOrComes };

const char* describe(Round kind) {
    switch (kind) {
        case Round::OneRow:
            return "one row changed";
        case Round::EveryRow:
            return "every detail changed";
        case Round::RowGoesOrComes:
            return "a row gone or back";
    }
    return "";
}

// `rounds` updates of a popover shown over `count` rows, each changing the rows as `kind` says; `opened`
// receives the time the popover took to be built and shown.
Figures time_updates(model::Model& model, size_t count, Round kind, uint64_t now, double& opened) {
    std::vector<StatusRow> rows = generate(count, now);
    model.store_statuses(rows);
    const auto open_start = std::chrono::steady_clock::now();

    QWidget window;
    window.resize(400, 554);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    popover::Actions actions;
    actions.clock = [now] { return std::optional<uint64_t>(now); };
    auto* view = new Popover(model, &window, actions);
    layout->addWidget(view);
    window.show();
    QApplication::processEvents();
    opened = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - open_start).count();

    const int rounds = 30;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        switch (kind) {
            case Round::OneRow:
                rows[static_cast<size_t>(i)].detail = fmt::format("round {}", i);
                break;
            case Round::EveryRow:
                for (size_t r = 0; r < rows.size(); ++r)
                    rows[r].detail = fmt::format("200 · {} ms", 40 + (r + static_cast<size_t>(i)) % 300);
                break;
            case Round::RowGoesOrComes:
                break;
        }
        if (kind == Round::RowGoesOrComes && i % 2 == 0) {
            // A row near the top goes, so the rows after it in its group move up and the rest stay.
            std::vector<StatusRow> fewer;
            for (size_t r = 0; r < rows.size(); ++r)
                if (r != static_cast<size_t>(i)) fewer.push_back(rows[r].clone());
            model.store_statuses(std::move(fewer));
        } else {
            model.store_statuses(rows);
        }
        const auto start = std::chrono::steady_clock::now();
        view->render();
        QApplication::processEvents();  // layout and paint of the new list
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    window.hide();
    delete view;
    std::sort(ms.begin(), ms.end());
    double total = 0;
    for (double m : ms) total += m;
    return {ms[ms.size() / 2], total / static_cast<double>(ms.size()), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    runtime::Runtime runtime;
    auto poller = std::make_shared<PollerControl>();
    model::Model model(runtime.handle(), nullptr, poller);
    model::AppModel::set(&model);
    ui::set_look(ui::Look::Light);
    const uint64_t now = popover::unix_now().value_or(0);

    int status = 0;
    for (size_t count : {size_t{500}, size_t{2000}}) {
        double every_row = 0, reshaped = 0;
        for (Round kind : {Round::OneRow, Round::EveryRow, Round::RowGoesOrComes}) {
            double opened = 0;
            const Figures f = time_updates(model, count, kind, now, opened);
            fmt::print("popover: {} rows, {}: {:.3f} ms/update (mean {:.3f}, max {:.3f})\n", count,
                       describe(kind), f.median, f.mean, f.max);
            if (kind == Round::OneRow) fmt::print("popover: {} rows, opened in {:.3f} ms\n", count, opened);
            if (kind == Round::EveryRow) every_row = f.median;
            if (kind == Round::RowGoesOrComes) reshaped = f.median;
            if (count == 2000 && f.max > 16.0) {
                fmt::print(stderr, "{}: an update over the budget of 16 ms at 2,000 rows\n", describe(kind));
                status = 1;
            }
        }
        // New texts in every row cost no more than a change of the list's shape: a row's texts are
        // measured when it is painted or asked for its tooltip, not on every update.
        const double ratio = every_row / std::max(reshaped, 0.001);
        fmt::print("popover: {} rows, every detail changed against a row gone or back: {:.2f}x\n", count,
                   ratio);
        if (count == 2000 && ratio > 1.3) {
            fmt::print(stderr, "every detail changed costs over 1.3x a row gone or back at 2,000 rows\n");
            status = 1;
        }
    }
    return status;
}

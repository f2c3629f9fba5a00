// Rebuilding a shown popover over a 500-row list in 25 projects, as after every poller round, offscreen.
// Budget: 30 ms per rebuild (median).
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

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    runtime::Runtime runtime;
    auto poller = std::make_shared<PollerControl>();
    model::Model model(runtime.handle(), nullptr, poller);
    model::AppModel::set(&model);
    ui::set_look(ui::Look::Light);

    const uint64_t now = popover::unix_now().value_or(0);
    std::vector<StatusRow> rows = generate(500, now);
    model.store_statuses(rows);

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

    const int rounds = 30;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        rows[static_cast<size_t>(i)].detail = fmt::format("round {}", i);
        model.store_statuses(rows);
        const auto start = std::chrono::steady_clock::now();
        view->render();
        QApplication::processEvents();  // layout and paint of the new list
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    double total = 0;
    for (double m : ms) total += m;
    const double median = ms[ms.size() / 2];
    fmt::print("popover: 500 rows, {} rebuilds\n", rounds);
    fmt::print("rebuild: {:.3f} ms/op (mean {:.3f}, max {:.3f})\n", median, total / ms.size(), ms.back());
    window.hide();
    delete view;
    if (median > 30.0) {
        fmt::print(stderr, "over the budget of 30 ms per rebuild\n");
        return 1;
    }
    return 0;
}

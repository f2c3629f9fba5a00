// What a release server's texts cost the interface thread, offscreen. A manifest is served on loopback
// and read by the program's own update check; what the check gives is stored in the model, as the update
// timer stores it, with the popover shown over 50 rows and its banner. Then: the Updates screen opened,
// a status round (the model's new rows) while both are shown, and a resize of both windows (an argument
// sets how many rounds and resizes, 5; their median is reported). Four
// manifests: a plain one; notes at the bound the program keeps (200 lines, 10,000 characters); a valid
// version with 2.4 MB of notes (a flood of combining marks, then lines of 100,000 characters); and the
// same notes under a valid version of 100,000 characters. Goal: every figure
// of a crafted manifest within 2x the plain one's, or 20 ms above it (a figure of a few ms is noise); the
// program exits 1 otherwise.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/opener.hpp"
#include "core/channel.hpp"
#include "engine/updater.hpp"
#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/ui.hpp"
#include "gui/windows.hpp"
#include "settings/screen.hpp"
#include "settings/settings.hpp"
#include "support/http_server.hpp"

#include "gui_support.hpp"

using namespace tarvelo;
using bench::median;
using bench::since;
using bench::turn;

namespace {

std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// 2.4 MB: a letter under 500,000 combining acute accents (1 MB), then 14 lines of 100,000 letters.
std::string crafted_notes() {
    std::string notes = "e" + repeated("\u0301", 500'000) + "\n";
    for (int i = 0; i < 14; ++i) notes += repeated("x", 100'000) + "\n";
    return notes;
}

// 200 lines of 50 characters, words among them: the longest notes kept whole.
std::string notes_at_the_bound() {
    std::string notes;
    for (int i = 1; i <= 200; ++i) {
        std::string line = fmt::format("- Change {}: the popover keeps its place", i);
        line.resize(49, '.');
        notes += line + "\n";
    }
    return notes;
}

struct Manifest {
    const char* name;
    std::string body;
};

std::vector<Manifest> manifests() {
    const auto manifest = [](const std::string& version, const std::string& notes) {
        const nlohmann::json entry{
            {"url", "https://example.com/tarvelo.AppImage"}, {"signature", "c2ln"}, {"format", "appimage"}};
        return nlohmann::json{{"version", version},
                              {"notes", notes},
                              {"pub_date", "2026-12-01T10:00:00Z"},
                              {"platforms", {{"linux-x86_64", entry}}}}
            .dump();
    };
    const std::string notes = crafted_notes();
    return {
        {"plain manifest",
         manifest("0.3.0",
                  "Faster rounds: items that share an account are asked together. The popover shows each "
                  "group's worst item first and keeps its place when the list changes. Certificate checks "
                  "name the host that failed. Settings: the picker remembers what you searched for.")},
        {"notes at the bound", manifest("0.3.0", notes_at_the_bound())},
        {"2.4 MB of notes", manifest("0.3.0", notes)},
        {"100,000-character version and 2.4 MB of notes",
         manifest("0.3.0-" + repeated("a", 100'000 - 6), notes)},
    };
}

std::vector<StatusRow> rows(size_t round) {
    std::vector<StatusRow> out;
    for (size_t i = 0; i < 50; ++i) {
        StatusRow r;
        r.key = fmt::format("http::{{\"url\":\"https://s{}.example.com\"}}", i);
        r.name = fmt::format("Service {} health", i);
        r.detail = fmt::format("200 · {} ms", 40 + (i + round) % 300);
        r.project = fmt::format("Project {}", i % 5);
        r.checked_at = 1'700'000'000 + round;
        r.health = Health::Ok;
        out.push_back(std::move(r));
    }
    return out;
}

struct Figures {
    double shown = 0;   // ms, the popover shown with the outcome of the check
    double open = 0;    // ms
    double round = 0;   // ms, median
    double resize = 0;  // ms, median
};

// Each figure is printed as it is measured: a run over a slow manifest shows how far it got.
void report(const Manifest& manifest, const std::string& what) {
    fmt::print("release texts: {}: {}\n", manifest.name, what);
    std::fflush(stdout);
}

Figures measure(model::Model& model, testing::HttpServer& server, const Manifest& manifest, int repeats) {
    Figures f;
    server.on("GET", "/latest.json", testing::Reply::json(manifest.body));
    updater::Settings settings;
    settings.current_version = "0.2.0";
    settings.endpoints = {server.url("/latest.json")};
    settings.target = "linux-x86_64";
    settings.executable = "/tmp/tarvelo-release-text-bench.AppImage";
    settings.user_agent = "tarvelo/0.2.0";
    settings.allow_loopback_http = true;
    // As the update timer does: a failed check is dropped, a successful one stored.
    model.store_update(updater::UpdateCheck{std::nullopt, "0.2.0"});
    const auto check = updater::check_for_update(settings);
    if (check) {
        report(manifest, check->update ? fmt::format("offered, version of {} characters, notes of {} bytes",
                                                     check->update->version.size(),
                                                     check->update->notes ? check->update->notes->size() : 0)
                                       : "no update");
        model.store_update(*check);
    } else {
        report(manifest, "refused: " + check.error().substr(0, 80));
    }
    model.store_statuses(rows(0));

    QWidget window;
    window.resize(windows::popover_size);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    popover::Actions actions;
    actions.clock = [] { return std::optional<uint64_t>(1'700'000'000); };
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    auto start = std::chrono::steady_clock::now();
    layout->addWidget(new Popover(model, &window, actions));
    window.show();
    turn();
    f.shown = since(start);
    report(manifest, fmt::format("popover shown in {:.1f} ms", f.shown));

    start = std::chrono::steady_clock::now();
    windows::open_settings_window(settings::screen::Updates{});
    turn();
    f.open = since(start);
    report(manifest, fmt::format("Updates screen opened in {:.1f} ms", f.open));
    QWidget* settings_window = windows::settings_window();
    if (!settings_window) return f;
    turn();

    std::vector<double> rounds;
    for (int i = 1; i <= repeats; ++i) {
        model.store_statuses(rows(static_cast<size_t>(i)));
        start = std::chrono::steady_clock::now();
        turn();
        rounds.push_back(since(start));
    }
    f.round = median(rounds);
    report(manifest, fmt::format("a status round {:.1f} ms (median of {})", f.round, rounds.size()));

    std::vector<double> resizes;
    const QSize popover_size = window.size(), settings_size = settings_window->size();
    for (int i = 1; i <= repeats; ++i) {
        const int grow = i % 2 == 1 ? 120 : 0;
        start = std::chrono::steady_clock::now();
        window.resize(popover_size + QSize(grow, grow));
        settings_window->resize(settings_size + QSize(grow, grow));
        turn();
        resizes.push_back(since(start));
    }
    f.resize = median(resizes);
    report(manifest,
           fmt::format("a resize of both windows {:.1f} ms (median of {})", f.resize, resizes.size()));
    settings_window->close();
    window.hide();
    turn();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::BenchHome home("tarvelo-release-text-bench");
    if (!home.ok()) return 3;
    const long asked = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
    const int repeats = asked > 0 && asked < 1000 ? static_cast<int>(asked) : 5;
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ui::set_look(ui::Look::Light);
        bench::BenchModel bench_model;
        testing::HttpServer server;
        std::optional<Figures> plain;
        for (const Manifest& manifest : manifests()) {
            const Figures f = measure(bench_model.model, server, manifest, repeats);
            if (!plain) {
                plain = f;
                continue;
            }
            const auto judge = [&](const char* what, double crafted, double base) {
                if (crafted <= std::max(2 * base, base + 20)) return;
                fmt::print(stderr, "{}: {} takes {:.1f} ms against {:.1f} ms with a plain manifest\n",
                           manifest.name, what, crafted, base);
                status = 1;
            };
            judge("showing the popover", f.shown, plain->shown);
            judge("opening the Updates screen", f.open, plain->open);
            judge("a status round", f.round, plain->round);
            judge("a resize", f.resize, plain->resize);
        }
    }
    return status;
}

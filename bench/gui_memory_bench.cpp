// Memory of the program's windows: resident (Rss) and private (Private_Clean + Private_Dirty) memory from
// /proc/self/smaps_rollup before the first opening, while open and after closing, for the popover over
// 100 and 2,000 rows and for the settings window over a services.toml of as many items. Each size runs
// in a process of its own, so every first opening is a real first one. Goal: after closing, both figures
// within 3 MiB of those before the first opening; the program exits 1 when a figure misses it.
// It also lists the shared libraries mapped before the first opening and those each window's first
// opening added (/proc/self/maps); an image-format plugin among them misses the goal too, since the
// program reads no image that needs one.
//
//   build/bench/gui_memory_bench                 offscreen (unless QT_QPA_PLATFORM says otherwise)
//   tests/support/session --x -- build/bench/gui_memory_bench     on an Xvfb display
//
// The windows are opened and closed the way the program does it (the popover's toggle, the settings
// opener, a close), and the event loop then turns a while, as it would at rest. The configuration lives
// in a temporary folder of its own.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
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

constexpr size_t projects = 25;
constexpr double goal_mib = 3.0;

struct Memory {
    long rss_kib = 0;
    long private_kib = 0;
    long anonymous_kib = 0;
};

Memory measure() {
    std::ifstream in("/proc/self/smaps_rollup");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        if (!(fields >> key >> kib)) continue;  // the first line names the address range
        if (key == "Rss:") m.rss_kib = kib;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kib += kib;
        if (key == "Anonymous:") m.anonymous_kib = kib;
    }
    return m;
}

// The shared libraries mapped into the process, by path.
std::set<std::string> libraries() {
    std::ifstream in("/proc/self/maps");
    std::set<std::string> paths;
    for (std::string line; std::getline(in, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            paths.insert(line.substr(path));
    }
    return paths;
}

std::string file_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// `what` and the file names of `paths`, a few to a line.
void print_libraries(const std::string& what, const std::set<std::string>& paths) {
    fmt::print("    {} ({}):", what, paths.size());
    size_t column = 0;
    for (const std::string& path : paths) {
        if (column++ % 5 == 0) fmt::print("\n       ");
        fmt::print(" {}", file_name(path));
    }
    fmt::print("{}\n", paths.empty() ? " none" : "");
}

// Prints what a window's first opening mapped (in `after`, not in `before`); true when an image-format
// plugin is among them.
bool print_added(const char* window, const std::set<std::string>& before,
                 const std::set<std::string>& after) {
    std::set<std::string> added;
    std::set<std::string> plugins;
    for (const std::string& path : after) {
        if (before.contains(path)) continue;
        added.insert(path);
        if (path.find("/imageformats/") != std::string::npos) plugins.insert(path);
    }
    print_libraries(fmt::format("libraries the {}'s first opening mapped", window), added);
    if (plugins.empty())
        fmt::print("    no image-format plugin mapped\n");
    else
        print_libraries("image-format plugins mapped", plugins);
    return !plugins.empty();
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// Runs `action` from the event loop, as a click or the tray would, then lets the loop turn for a while as
// it does between a user's clicks.
void run_then_rest(const std::function<void()>& action, int ms = 500) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, action);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

config::Config configuration(size_t count) {
    config::Config c = config::default_config();
    c.appearance = config::Appearance::Light;
    for (size_t p = 0; p < projects; ++p)
        c.projects.push_back({fmt::format("project-{}", p), fmt::format("Project {}", p)});
    for (size_t i = 0; i < count; ++i) {
        config::Service s;
        s.name = fmt::format("Service {} health", i);
        s.project = fmt::format("project-{}", i % projects);
        s.kind = "http";
        s.extras["url"] = fmt::format("https://s{}.example.com", i);
        c.services.push_back(std::move(s));
    }
    return c;
}

std::vector<StatusRow> rows(size_t count, uint64_t now) {
    const Health healths[] = {Health::Ok,      Health::Ok,      Health::Ok,     Health::Failing,
                              Health::Warning, Health::Running, Health::Unknown};
    std::vector<StatusRow> out;
    for (size_t i = 0; i < count; ++i) {
        StatusRow r;
        r.key = fmt::format("http::{{\"url\":\"https://s{}.example.com\"}}", i);
        r.name = fmt::format("Service {} health", i);
        r.detail = fmt::format("200 · {} ms", 40 + i % 300);
        r.project = fmt::format("Project {}", i % projects);
        if (i % 2 == 0) r.link = fmt::format("https://s{}.example.com", i);
        r.checked_at = now - i;
        r.health = healths[i % 7];
        out.push_back(std::move(r));
    }
    return out;
}

struct Phases {
    Memory before, open, closed, again;
};

void print(const char* window, size_t count, const Phases& p, bool& missed) {
    auto line = [](const char* phase, const Memory& m, const Memory& base) {
        fmt::print(
            "    {:<26} Rss {:6.1f} MiB ({:+5.1f})   private {:6.1f} MiB ({:+5.1f})   of it anonymous "
            "{:6.1f} MiB ({:+5.1f})\n",
            phase, mib(m.rss_kib), mib(m.rss_kib - base.rss_kib), mib(m.private_kib),
            mib(m.private_kib - base.private_kib), mib(m.anonymous_kib),
            mib(m.anonymous_kib - base.anonymous_kib));
    };
    fmt::print("  {}, {} rows:\n", window, count);
    line("before the first opening", p.before, p.before);
    line("open", p.open, p.before);
    line("after closing", p.closed, p.before);
    line("after a second opening", p.again, p.before);
    for (const Memory& m : {p.closed, p.again}) {
        if (mib(m.rss_kib - p.before.rss_kib) > goal_mib ||
            mib(m.private_kib - p.before.private_kib) > goal_mib)
            missed = true;
    }
}

int run(size_t count) {
    const bench::BenchHome home("tarvelo-memory-bench");
    if (!home.ok()) return 3;

    int argc = 1;
    char name[] = "gui_memory_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    bench::BenchModel bench_model;
    model::Model& model = bench_model.model;
    windows::install_opener();
    if (!config::save(configuration(count)).ok()) return 3;
    model.reload();
    model.store_statuses(rows(count, static_cast<uint64_t>(::time(nullptr))));
    run_then_rest([] {});

    bool missed = false;
    const std::set<std::string> mapped = libraries();
    if (count == 100) print_libraries("libraries mapped before the first opening", mapped);
    Phases popover;
    popover.before = measure();
    run_then_rest(windows::toggle_popover);
    popover.open = measure();
    const std::set<std::string> popover_mapped = libraries();
    run_then_rest(windows::toggle_popover);
    popover.closed = measure();
    run_then_rest(windows::toggle_popover);
    run_then_rest(windows::toggle_popover);
    popover.again = measure();
    print("popover", count, popover, missed);
    missed = print_added("popover", mapped, popover_mapped) || missed;

    // The settings window on a project's screen, which lists that project's items.
    Phases settings;
    settings.before = measure();
    const std::set<std::string> settings_before = libraries();
    std::set<std::string> settings_mapped;
    for (int pass = 0; pass < 2; ++pass) {
        run_then_rest([] { windows::open_settings_window(settings::screen::Project{"project-0"}); });
        if (pass == 0) {
            settings.open = measure();
            settings_mapped = libraries();
        }
        run_then_rest([] {
            if (QWidget* window = windows::settings_window()) window->close();
        });
        (pass == 0 ? settings.closed : settings.again) = measure();
    }
    print("settings window", count, settings, missed);
    missed = print_added("settings window", settings_before, settings_mapped) || missed;

    return missed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--rows") return run(std::stoul(argv[2]));

    fmt::print("window memory ({}), smaps_rollup; goal: after closing within {:.0f} MiB of before\n",
               getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "offscreen", goal_mib);
    std::fflush(stdout);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = 0;
    for (const char* count : {"100", "2000"}) {
        const std::string command = fmt::format("'{}' --rows {}", self, count);
        const int rc = std::system(command.c_str());
        const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : 3;
        if (code == 1) status = std::max(status, 1);
        if (code > 1) {
            fmt::print(stderr, "the {} rows run ended with status {}\n", count, rc);
            status = 3;
        }
    }
    if (status == 1)
        fmt::print(
            "goal missed: a window's memory stayed more than {:.0f} MiB higher, or its opening mapped an "
            "image-format plugin\n",
            goal_mib);
    return status;
}

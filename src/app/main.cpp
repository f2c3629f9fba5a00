// Start-up: the heap's arenas, the GUI application, the one-program check, the runtime, the interface
// channel and the poller control, the poller, then the launch step, which does the rest once the
// application runs.
#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.hpp"
#include "app/launch.hpp"
#include "app/platform.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/heap.hpp"
#include "core/runtime.hpp"
#include "engine/poller.hpp"
#include "engine/updater.hpp"
#include "gui/notify.hpp"

using namespace tarvelo;

int main(int argc, char** argv) {
    heap::share_arenas();
    // The program reads no argument: Qt gets the program name alone, and the platform the session
    // calls for. An argument rather than QT_QPA_PLATFORM, which the browser that opens a link would
    // inherit.
    char fallback_name[] = "tarvelo";
    char platform_option[] = "-platform";
    std::optional<std::string> platform =
        main::preferred_platform(main::process_environment, main::x_server_answers);
    std::vector<char*> qt_argv = {argc > 0 && argv[0] ? argv[0] : fallback_name};
    if (platform) {
        qt_argv.push_back(platform_option);
        qt_argv.push_back(platform->data());
    }
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(qt_argv.size()) - 1;
    QApplication app(qt_argc, qt_argv.data());
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral(TARVELO_APP_ID));

    // A second start brings the running program's popover up and ends before it starts anything: no
    // poller, no tray item, no files touched.
    switch (main::claim_or_hand_over()) {
        case main::Start::Handed:
            return 0;
        case main::Start::Unanswered:
            return 1;
        case main::Start::First:
        case main::Start::Unguarded:
            break;
    }

    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvelo: could not start the runtime: %s\n", e.what());
        return 1;
    }

    auto [first, receiver] = channel::unbounded();
    channel::Sender plain = first;
    auto sender = std::make_shared<channel::Sender>(std::move(first));
    auto control = std::make_shared<PollerControl>();
    std::shared_ptr<Notifier> notifier = std::make_shared<notify::DbusNotifier>();
    (void)rt->spawn([sender, control, notifier] { poller::poll_loop(sender, control, notifier); });
    // Hidden temporary files of saves and downloads whose process was killed half-way.
    (void)rt->spawn_blocking([] {
        config::remove_stale_temporaries();
        updater::remove_stale_downloads(updater::default_settings());
    });
    runtime::Handle handle = rt->handle();

    main::LaunchInput input{handle, sender, control, std::move(plain), std::move(receiver)};
    QTimer::singleShot(0, &app, [&input] {
        try {
            main::LaunchOptions options;
            options.updates = main::UpdateSchedule{};
            main::launch(std::move(input), std::move(options));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarvelo: %s\n", e.what());
            QCoreApplication::exit(1);
        }
    });
    const int status = app.exec();
    if (!rt->shutdown()) {
        // A job is still stuck in a call after the grace time: leave without running destructors
        // under it.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return status;
}

// The update timer of the interface, and the exit that follows a successful install.
#pragma once

#include <chrono>
#include <functional>

#include "core/result.hpp"
#include "core/updater.hpp"

namespace tarvelo::main {

struct UpdateSchedule {
    std::chrono::milliseconds first{5'000};
    std::chrono::milliseconds every{21'600'000};  // counted from the end of the previous check
    std::function<Result<updater::UpdateCheck>()> check = [] {
        return updater::check_for_update(updater::default_settings());
    };
};

// Checks on the runtime after `first`, then every `every`, storing each successful outcome in the
// model; failures are dropped. Interface thread; runs for the life of the application.
void schedule_update_checks(UpdateSchedule schedule = {});

// Hands the exit to the interface thread: output is flushed and the process ends at once with status 0,
// without running destructors under a live toolkit. Safe from any thread.
void request_exit_after_update();

// The popover's and the Updates screen's install job: install_update with the program's settings.
Result<void> install_update_job(const updater::UpdateCheck& check);

}  // namespace tarvelo::main

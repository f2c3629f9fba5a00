// The update timer of the interface.
#pragma once

#include <chrono>
#include <functional>

#include "core/result.hpp"
#include "engine/updater.hpp"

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

}  // namespace tarvelo::main

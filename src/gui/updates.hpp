// The install of an update that the popover and the Updates screen start, and the exit that follows
// a successful one.
#pragma once

#include "core/result.hpp"
#include "engine/updater.hpp"

namespace tarvelo::ui {

// Hands the exit to the interface thread: output is flushed and the process ends at once with status 0,
// without running destructors under a live toolkit. Safe from any thread.
void request_exit_after_update();

// The popover's and the Updates screen's install job: install_update with the program's settings.
Result<void> install_update_job(const updater::UpdateCheck& check);

}  // namespace tarvelo::ui

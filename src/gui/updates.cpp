/*
 * Runs the updater's install with the program's default settings, passing
 * request_exit_after_update as the step the updater can call to end the process.
 */
#include "gui/updates.hpp"

#include <unistd.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>

namespace tarvelo::ui {

void request_exit_after_update() {
    QMetaObject::invokeMethod(
        qApp,
        [] {
            // _exit skips stdio's own flushing at exit, so buffered output is written here first
            // or it would be lost.
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(0);
        },
        Qt::QueuedConnection);
}

Result<void> install_update_job(const updater::UpdateCheck& check) {
    return updater::install_update(updater::default_settings(), check, request_exit_after_update);
}

}  // namespace tarvelo::ui

/*
 * Runs update checks on a chain of single-shot timers. The next timer is set only when a check has
 * finished, so checks never overlap and the gap counts from each check's end. Every timer and
 * callback shares the one schedule.
 */
#include "app/updates.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <memory>

#include "gui/model.hpp"

namespace tarvelo::main {
namespace {

void check_after(std::shared_ptr<UpdateSchedule> schedule, std::chrono::milliseconds wait) {
    QTimer::singleShot(wait, qApp, [schedule] {
        auto& model = model::AppModel::get();
        model.spawn<updater::UpdateCheck>(
            &model, schedule->check, [schedule](Result<updater::UpdateCheck> outcome) {
                if (outcome) model::AppModel::get().store_update(std::move(outcome.value()));
                // Rescheduled after failures too, so a failed check does not stop later ones.
                check_after(schedule, schedule->every);
            });
    });
}

}  // namespace

void schedule_update_checks(UpdateSchedule schedule) {
    auto shared = std::make_shared<UpdateSchedule>(std::move(schedule));
    check_after(shared, shared->first);
}

}  // namespace tarvelo::main

// The update timer: checks run on the runtime and successful outcomes land in the model.
#include "app/updates.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <atomic>

#include "gui/model.hpp"
#include "support/qt_wait.hpp"

using namespace tarvelo;
using tarvelo::testing::wait_for;
using namespace std::chrono_literals;

namespace {

updater::UpdateCheck offering(const std::string& version) {
    updater::Update u;
    u.version = version;
    return {u, "0.2.0"};
}

}  // namespace

TEST(UpdateTimer, StoresSuccessesAndKeepsThemThroughFailures) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "tarvelo";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    runtime::Runtime rt;
    model::Model model(rt.handle(), nullptr, nullptr);
    model::AppModel::set(&model);
    int changes = 0;
    QObject::connect(&model, &model::Model::changed, [&] { ++changes; });

    // First an update, then a failed check, then a newer update.
    std::atomic<int> calls{0};
    main::UpdateSchedule schedule;
    schedule.first = 0ms;
    schedule.every = 5ms;
    schedule.check = [&calls]() -> Result<updater::UpdateCheck> {
        switch (calls++) {
            case 0:
                return offering("0.2.1");
            case 1:
                return fail(
                    "Couldn't check for updates: Could not fetch a valid release JSON from the remote");
            case 2:
                return offering("0.2.2");
            default:
                throw std::runtime_error("boom");  // a failed job is dropped like a failed check
        }
    };
    EXPECT_FALSE(model.update_check());
    main::schedule_update_checks(schedule);

    ASSERT_TRUE(wait_for([&] { return model.update_check().has_value(); }));
    EXPECT_EQ(model.update_check()->update->version, "0.2.1");
    ASSERT_TRUE(wait_for([&] { return calls >= 2; }));
    EXPECT_EQ(model.update_check()->update->version, "0.2.1");  // the failure kept the last outcome
    ASSERT_TRUE(wait_for([&] { return model.update_check()->update->version == "0.2.2"; }));
    ASSERT_TRUE(wait_for([&] { return calls >= 5; }));
    EXPECT_EQ(model.update_check()->update->version, "0.2.2");
    EXPECT_EQ(changes, 2);
}

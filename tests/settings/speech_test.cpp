// test-session: --orca --no-keyring --no-watcher --no-notify
// What Orca, the screen reader, speaks of the settings window as a user who can't see it hears it: real
// keys through the X server, every utterance read from Orca's log. One Orca serves every case in turn.
#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "support/qt/orca.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace orca = tarvelo::testing::orca;

namespace {

class SpeechTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(orca::present()) << "no Orca in this session";
        ModelTest::SetUp();
        config::Config c = config::default_config();
        c.projects = {{"p1", "Storefront"}};
        ASSERT_TRUE(config::save(c).ok());
        model->reload();
        // The window is active and Orca has read it, up to the focused select, before a case begins.
        const size_t mark = orca::mark();
        windows::open_settings_window();
        window = windows::settings_window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_for([&] { return window->isActiveWindow(); }, std::chrono::seconds(30)));
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        const std::vector<std::string> said = orca::heard_after(mark, "Check combo box");
        ASSERT_EQ(orca::count_holding(said, "Check combo box"), 1u) << orca::lines(said);
    }

    // What Orca speaks after the keys, once it has spoken `expected` (or waited long for it) and is done.
    std::vector<std::string> hear(const std::string& keys, const std::string& expected) {
        const size_t mark = orca::mark();
        EXPECT_TRUE(orca::press(keys)) << keys;
        return orca::heard_after(mark, expected);
    }

    QWidget* window = nullptr;
    QPointer<settings::Settings> root;
};

}  // namespace

// The interval select is read by its label, role and choice as the focus comes to it.
TEST_F(SpeechTest, TheIntervalSelectIsReadWithItsChoiceOnFocus) {
    hear("Tab", "Notify when something fails");
    const std::vector<std::string> said = hear("shift+Tab", "Every minute");
    EXPECT_EQ(orca::count_holding(said, "Check combo box"), 1u) << orca::lines(said);
    EXPECT_EQ(orca::count_holding(said, "Every minute"), 1u) << orca::lines(said);
}

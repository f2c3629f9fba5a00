// test-session: --no-keyring --no-watcher --no-notify
// The General screen on a real model and a real services.toml: each control writes the file at once,
// shows the value in effect, and goes back to it when the save is refused.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/ui.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/general.hpp"
#include "support/files.hpp"

using namespace tarvelo;
using tarvelo::testing::config_file_text;
using tarvelo::testing::config_top;
using tarvelo::testing::write_config_file;
using view_support::settle;

namespace {

// The three empty arrays every file in these tests ends with; appended after config_top so each
// expected text matches the whole file byte for byte.
const std::string kLists = "account = []\nproject = []\nservice = []\n";

// Each test fills root, general, select and toggle through open_with before using them; root and
// general are QPointers, so a screen that gets rebuilt leaves them null instead of dangling.
class GeneralTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Starts every test from the light look; the refused-save test relies on this when it
        // expects the look to stay Light after a refused click.
        ui::set_look(ui::Look::Light);
    }

    // Writes the file, opens the window (which reloads it) and finds the General screen's controls.
    void open_with(const std::string& text) {
        write_config_file(text);
        // Opening the window reloads the file just written, so the screen shows what open_with was
        // given.
        windows::open_settings_window();
        settle();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        // qobject_cast gives null when the window opened on another screen, and the assert then
        // stops the helper.
        general = qobject_cast<settings::general::General*>(root->current());
        ASSERT_NE(general, nullptr);
        select = general->findChild<QComboBox*>("select");
        toggle = general->findChild<QAbstractButton*>("notifications");
        ASSERT_NE(select, nullptr);
        ASSERT_NE(toggle, nullptr);
    }
    // The three look buttons are found by object name, for example "appearance-dark".
    QPushButton* look_button(const char* word) {
        return general->findChild<QPushButton*>(QStringLiteral("appearance-%1").arg(word));
    }
    // Returns the word of the first button whose "selected" property is true, or an empty string
    // when none is.
    std::string selected_look() {
        for (const char* word : {"system", "light", "dark"})
            if (look_button(word)->property("selected").toBool()) return word;
        return "";
    }
    // nullopt means no error label exists at all, which tells "no banner" apart from a banner with
    // empty text.
    std::optional<std::string> banner() {
        auto* text = general->findChild<QLabel*>("page-error-text");
        if (!text) return std::nullopt;
        return text->text().toStdString();
    }

    QPointer<settings::Settings> root;
    QPointer<settings::general::General> general;
    QComboBox* select = nullptr;
    QAbstractButton* toggle = nullptr;
};

}  // namespace

TEST_F(GeneralTest, EachControlWritesTheFile) {
    // Judging by the labels and checks below, the arguments are the interval in seconds,
    // notifications on and the look: 60 shows "Every minute", the toggle starts checked and
    // "system" is selected.
    open_with(config_top(60, true, "system") + kLists);
    EXPECT_EQ(general->page()->title().toStdString(), "General");
    EXPECT_EQ(general->findChild<QPushButton*>("back"), nullptr);
    EXPECT_EQ(select->currentText().toStdString(), "Every minute");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(selected_look(), "system");
    QStringList labels;
    for (int i = 0; i < select->count(); ++i) labels << select->itemText(i);
    // The four choices stand for 30, 60, 300 and 3600 seconds; "Every minute" is at index 1.
    EXPECT_EQ(labels, (QStringList{"Every 30 seconds", "Every minute", "Every 5 minutes", "Every hour"}));

    // Picking "Every 5 minutes" writes 300 and keeps the rest.
    QTest::keyClick(select, Qt::Key_Down);
    settle();
    EXPECT_EQ(config_file_text(), config_top(300, true, "system") + kLists);
    EXPECT_EQ(select->currentText().toStdString(), "Every 5 minutes");

    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), config_top(300, false, "system") + kLists);
    EXPECT_FALSE(toggle->isChecked());

    QTest::mouseClick(look_button("dark"), Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), config_top(300, false, "dark") + kLists);
    EXPECT_EQ(selected_look(), "dark");
    EXPECT_EQ(ui::current_look(), ui::Look::Dark);

    // The selected button again: nothing saved (the hand-written comment stays), the look unchanged.
    write_config_file("# mine\n" + config_top(300, false, "dark") + kLists);
    // The model has to read the hand-written comment too, so the later comparison can prove the
    // file was not rewritten.
    model->reload();
    QTest::mouseClick(look_button("dark"), Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), "# mine\n" + config_top(300, false, "dark") + kLists);
    EXPECT_EQ(ui::current_look(), ui::Look::Dark);
    EXPECT_EQ(banner(), std::nullopt);
}

// Only 30, 60, 300 and 3600 seconds have a choice, so any other stored interval leaves the combo
// box with no current item (index -1).
TEST_F(GeneralTest, IntervalsOutsideTheTable) {
    // 120: no choice shown; another change writes 120 again.
    open_with(config_top(120, true, "system") + kLists);
    EXPECT_EQ(select->currentIndex(), -1);
    // Saving the notifications toggle writes the whole top of the file, so the interval goes out
    // as well; it stays 120 instead of snapping to a choice.
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), config_top(120, false, "system") + kLists);
    EXPECT_EQ(select->currentIndex(), -1);

    // 10: the save raises it to 15, still not a choice.
    write_config_file(config_top(10, true, "system") + kLists);
    model->reload();
    settle();
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    // 10 was stored, but the save writes 15: the toggle's save does not keep an interval below 15.
    EXPECT_EQ(config_file_text(), config_top(15, false, "system") + kLists);
    EXPECT_EQ(select->currentIndex(), -1);

    // A reload shows the value in effect.
    write_config_file(config_top(3600, true, "system") + kLists);
    model->reload();
    settle();
    EXPECT_EQ(select->currentText().toStdString(), "Every hour");
    // An unknown label changes nothing.
    general->set_interval("Every day");
    settle();
    EXPECT_EQ(config_file_text(), config_top(3600, true, "system") + kLists);
}

TEST_F(GeneralTest, RefusedSavesShowTheReasonAndTheValueInEffect) {
    // services.toml failed to load: the defaults are shown and every change is refused.
    open_with("interval_secs = [\n");
    EXPECT_EQ(select->currentText().toStdString(), "Every minute");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(selected_look(), "system");
    // Kept so the end of the test can show that no refused change touched the file.
    const std::string broken = config_file_text();
    const std::string refusal =
        "tarvelo can't read services.toml, so it won't overwrite it. Fix or remove the file, then reopen "
        "Settings. (" +
        model->config().error() + ")";

    QTest::mouseClick(look_button("light"), Qt::LeftButton);
    settle();
    EXPECT_EQ(banner(), refusal);
    EXPECT_EQ(selected_look(), "system");
    EXPECT_EQ(ui::current_look(), ui::Look::Light);  // the look of "system" on this desktop, unchanged

    // After the refused click the look is applied again from the model, which is "system" and
    // shows as Light here, so a Dark set by hand beforehand does not survive it.
    ui::set_look(ui::Look::Dark);
    QTest::mouseClick(look_button("light"), Qt::LeftButton);
    settle();
    EXPECT_EQ(ui::current_look(), ui::Look::Light) << "the look follows the model, not the click";
    // Puts back the look SetUp chose, so the checks that follow see the same desktop look.
    ui::set_look(ui::Look::Light);

    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    // The refused toggle snaps back to the value in effect.
    EXPECT_TRUE(toggle->isChecked());
    QTest::keyClick(select, Qt::Key_Down);
    settle();
    EXPECT_EQ(select->currentText().toStdString(), "Every minute");
    EXPECT_EQ(config_file_text(), broken);
    EXPECT_EQ(banner(), refusal);

    // Fixed and reloaded: a later success leaves the banner of the failure until the screen is built anew.
    write_config_file(config_top(60, true, "system") + kLists);
    model->reload();
    settle();
    // Once a good file is reloaded the save goes through, yet the old banner stays on this
    // instance of the screen.
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), config_top(60, false, "system") + kLists);
    EXPECT_EQ(banner(), refusal);
    // Clicking General in the sidebar builds the screen anew, so general is fetched again before
    // the banner is read.
    QTest::mouseClick(root->sidebar()->findChild<QWidget*>("nav-general"), Qt::LeftButton);
    settle();
    general = qobject_cast<settings::general::General*>(root->current());
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(banner(), std::nullopt);
}

TEST_F(GeneralTest, ASaveIsRefusedForARuleAnotherPartBreaks) {
    // The project's name is only blanks; the General controls do not touch projects, yet
    // validating the whole file refuses the save.
    open_with(config_top(60, true, "system") +
              "account = []\nservice = []\n\n[[project]]\nid = \"p\"\nname = \"  \"\n");
    const std::string before = config_file_text();
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(banner(), "every project needs a name");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(config_file_text(), before);
}

// The combo box keeps focus while the model sends a burst of notifications, which shows the screen
// redraws its contents without replacing its controls.
TEST_F(GeneralTest, TypedFocusSurvivesTheModelsNotifications) {
    open_with(config_top(60, true, "system") + kLists);
    QWidget* window = windows::settings_window();
    window->activateWindow();
    select->setFocus();
    // setFocus may not take if the window manager did not activate the window, so the last check
    // runs only when focus really landed.
    const bool focused = QApplication::focusWidget() == select;
    const int renders = general->render_count();
    // Five notifications in a row, then one settle: the count shows they are merged into one
    // render, not five.
    for (int i = 0; i < 5; ++i) model->store_statuses({});
    settle();
    EXPECT_EQ(general->render_count(), renders + 1);  // a burst renders once
    // The same object is still found, so the render updated the control instead of building a new
    // one.
    EXPECT_EQ(general->findChild<QComboBox*>("select"), select);
    if (focused) {
        EXPECT_EQ(QApplication::focusWidget(), select);
    }
}

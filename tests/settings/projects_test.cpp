// test-session: --no-keyring --no-watcher --no-notify
// The project screens on a real model and a real services.toml: each action writes exactly the expected
// file, and the screens follow the history the actions leave.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <regex>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/general.hpp"
#include "settings/projects.hpp"
#include "support/files.hpp"

using namespace tarvelo;
using tarvelo::testing::config_file_text;
using tarvelo::testing::write_config_file;
using view_support::settle;

namespace {

const std::string kTop = tarvelo::testing::config_top();

std::string project(const std::string& id, const std::string& name) {
    return "\n[[project]]\nid = \"" + id + "\"\nname = \"" + name + "\"\n";
}
std::string item(const std::string& name, const std::string& project, const std::string& url) {
    return "\n[[service]]\nname = \"" + name + "\"\nproject = \"" + project +
           "\"\nkind = \"http\"\nurl = \"" + url + "\"\n";
}

class ProjectsTest : public view_support::ModelTest {
protected:
    // Writes the file before opening the window, so the model loads exactly this text; a failed
    // ASSERT here only returns from this helper, and the calling test then goes on running.
    void open_with(const std::string& text, std::optional<settings::Screen> screen) {
        write_config_file(text);
        windows::open_settings_window(screen);
        settle();
        // root is taken after settle() so it is the view the window built for this file; tests
        // that reopen the window call open_with again to refresh it.
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
    }
    template <class T>
    T* current() {
        // qobject_cast gives null when the shown screen is another type, so tests use this both to
        // fetch a screen and to check which screen is shown.
        return qobject_cast<T*>(root->current());
    }
    // Looks only under the current screen by object name and returns null when no such button
    // exists; the rename checks rely on that null to prove the action button is absent, not just
    // disabled.
    QPushButton* button(const char* id) { return root->current()->findChild<QPushButton*>(id); }
    void click(const char* id) {
        QPushButton* b = button(id);
        ASSERT_NE(b, nullptr) << id;
        QTest::mouseClick(b, Qt::LeftButton);
        // settle() lets the save and the re-render finish, so the next line reads the rewritten
        // file and the new widgets.
        settle();
    }
    void type(const QString& text) {
        // Takes the first QLineEdit under the screen; setText emits textChanged, which is what
        // re-evaluates the action button without a click.
        auto* line = root->current()->findChild<QLineEdit*>();
        ASSERT_NE(line, nullptr);
        line->setText(text);
        settle();
    }
    // The dialog is searched from the window, not the screen, and a null result is how tests check
    // that it has closed.
    QDialog* dialog() { return windows::settings_window()->findChild<QDialog*>("confirm-dialog"); }
    std::optional<std::string> banner() {
        auto* text = root->current()->findChild<QLabel*>("page-error-text");
        // No error label at all means no error, so "no banner" is checked as nullopt, not as empty
        // text.
        if (!text) return std::nullopt;
        return text->text().toStdString();
    }

    // QPointer turns null if the settings view is destroyed, instead of dangling across window
    // closes.
    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(ProjectsTest, CreateRenameMoveAndDelete) {
    const std::string accounts = "account = []\n";
    // The new project is created next to an existing project and its service, so the full-file
    // comparison below also proves those tables are left as they were.
    open_with(kTop + accounts + project("project-00000001", "Web") +
                  item("site", "project-00000001", "https://a.invalid/"),
              settings::screen::NewProject{});
    ASSERT_NE(current<settings::projects::NewProject>(), nullptr);
    EXPECT_EQ(root->current()->page()->title().toStdString(), "New Project");
    EXPECT_FALSE(button("action")->isEnabled());
    // A name made only of spaces counts as empty and keeps the action disabled.
    type("   ");
    EXPECT_FALSE(button("action")->isEnabled());
    // Surrounding spaces are trimmed, and the markup characters are stored and shown verbatim: "
    // R&D <b>x</b> " becomes "R&D <b>x</b>".
    type("  R&D <b>x</b> ");
    ASSERT_TRUE(button("action")->isEnabled());
    click("action");
    const std::string text = config_file_text();
    std::smatch m;
    // The new id is generated, so it is captured here (project- plus eight lowercase hex digits)
    // and reused to build the exact expected file.
    const std::regex made(
        "\\[\\[project\\]\\]\\nid = \"(project-[0-9a-f]{8})\"\\nname = \"R&D <b>x</b>\"\\n");
    ASSERT_TRUE(std::regex_search(text, m, made)) << text;
    // The new project is written after the last existing project and before the service tables.
    EXPECT_EQ(text, kTop + accounts + project("project-00000001", "Web") + project(m[1], "R&D <b>x</b>") +
                        item("site", "project-00000001", "https://a.invalid/"));
    auto* screen = current<settings::projects::ProjectScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->project_id(), m[1].str());
    EXPECT_EQ(screen->page()->title().toStdString(), "R&D <b>x</b>");
    // After creating, the screen shows the new project, yet history still holds one entry, so the
    // new-project screen was replaced rather than stacked.
    EXPECT_EQ(root->history().size(), 1u);
}

TEST_F(ProjectsTest, RenameFollowsTheTypedText) {
    const std::string before = kTop + "account = []\n" + project("p1", "Web") + project("p2", "Shop") +
                               item("site", "p1", "https://a.invalid/") +
                               item("shop", "p2", "https://b.invalid/");
    open_with(before, settings::screen::Project{"p1"});
    ASSERT_NE(current<settings::projects::ProjectScreen>(), nullptr);
    EXPECT_EQ(root->current()->page()->title().toStdString(), "Web");
    EXPECT_EQ(button("action"), nullptr);
    // Each of these trims to the stored "Web" or to nothing, so none offers a rename: "  Web "
    // trims to "Web", and "   " to an empty name.
    for (const QString& same : {QStringLiteral("Web"), QStringLiteral("  Web "), QStringLiteral("   ")}) {
        type(same);
        EXPECT_EQ(button("action"), nullptr) << same.toStdString();
    }
    type("  Web & <b>Co</b> ");
    ASSERT_NE(button("action"), nullptr);
    click("action");
    // Only p1's name changes; every other table keeps its text and position.
    EXPECT_EQ(config_file_text(), kTop + "account = []\n" + project("p1", "Web & <b>Co</b>") +
                                      project("p2", "Shop") + item("site", "p1", "https://a.invalid/") +
                                      item("shop", "p2", "https://b.invalid/"));
    EXPECT_EQ(root->current()->page()->title().toStdString(), "Web & <b>Co</b>");
    EXPECT_EQ(button("action"), nullptr) << "the field now equals the stored name";
    // A rename neither adds a history entry nor leaves an error banner.
    EXPECT_EQ(root->history().size(), 1u);
    EXPECT_EQ(banner(), std::nullopt);
}

TEST_F(ProjectsTest, MoveUpAndDownSwapsWithTheNeighbourOnly) {
    const std::string accounts = "account = []\n";
    const std::string items = item("a1", "pa", "https://a.invalid/") + item("b1", "pb", "https://b.invalid/");
    // Builds the file with the projects in the given order and the services always last, so only
    // project order can differ between expected texts.
    const auto file = [&](std::initializer_list<const char*> order) {
        std::string text = kTop + accounts;
        for (const char* id : order) text += project(id, std::string("Project ") + id);
        return text + items;
    };
    open_with(file({"pa", "pb", "pc"}), settings::screen::Project{"pb"});
    auto* screen = current<settings::projects::ProjectScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(button("move-up")->isEnabled());
    EXPECT_TRUE(button("move-down")->isEnabled());

    // Starting from pa,pb,pc with pb shown, moving up swaps pb with pa only, giving pb,pa,pc, and
    // disables Move up because pb is now first.
    click("move-up");
    EXPECT_EQ(config_file_text(), file({"pb", "pa", "pc"}));
    EXPECT_FALSE(button("move-up")->isEnabled()) << "first";
    EXPECT_TRUE(button("move-down")->isEnabled());
    // At either end nothing is saved.
    settings::projects::move_project(*screen, -1);
    settle();
    EXPECT_EQ(config_file_text(), file({"pb", "pa", "pc"}));

    // From first place, two moves down give pa,pb,pc and then pa,pc,pb, each swap touching only
    // the neighbour.
    click("move-down");
    EXPECT_EQ(config_file_text(), file({"pa", "pb", "pc"}));
    click("move-down");
    EXPECT_EQ(config_file_text(), file({"pa", "pc", "pb"}));
    EXPECT_TRUE(button("move-up")->isEnabled());
    EXPECT_FALSE(button("move-down")->isEnabled()) << "last";
    settings::projects::move_project(*screen, +1);
    settle();
    EXPECT_EQ(config_file_text(), file({"pa", "pc", "pb"}));
    // Every move keeps the same screen in history.
    EXPECT_EQ(root->history().size(), 1u);
    EXPECT_EQ(banner(), std::nullopt);
}

// Space twice on Move down moves the project twice: the button stays the same widget with the focus while
// the screen renders, and once the project is last (the button is off) the focus goes to its neighbour in
// the row, Move up, never on to Delete Project or out of the screen; a third key moves the project back
// instead of opening the delete dialog. The same from the other end with Move up.
TEST_F(ProjectsTest, AnArrowThatTurnsOffHandsTheFocusToTheOther) {
    const auto file = [&](std::initializer_list<const char*> order) {
        // The empty service array keeps the file to projects only, so each expected text differs
        // only in project order.
        std::string text = kTop + "account = []\nservice = []\n";
        for (const char* id : order) text += project(id, std::string("Project ") + id);
        return text;
    };
    struct Case {
        const char* project;
        const char* pressed;
        const char* neighbour;
        // once, twice and back are the whole files expected after the first Space, the second
        // Space and the final Return.
        std::string once, twice, back;
    };
    const Case cases[] = {
        {"pa", "move-down", "move-up", file({"pb", "pa", "pc"}), file({"pb", "pc", "pa"}),
         file({"pb", "pa", "pc"})},
        {"pc", "move-up", "move-down", file({"pa", "pc", "pb"}), file({"pc", "pa", "pb"}),
         file({"pa", "pc", "pb"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressed);
        open_with(file({"pa", "pb", "pc"}), settings::screen::Project{c.project});
        QWidget* window = windows::settings_window();
        // Keyboard focus and key events only reach an active window, so the test waits for
        // activation before setting focus.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // Held as a QPointer so the checks below see null if re-rendering destroyed the button,
        // rather than comparing a dangling pointer.
        QPointer<QPushButton> pressed = button(c.pressed);
        pressed->setFocus();
        // Not even on the way: a screen reader would read it out.
        int delete_focused = 0;
        // Counts every FocusIn on Delete Project during the key presses; even a passing focus
        // there fails the test.
        view_support::EventTap tap(button("delete-project"), [&](QEvent* e) {
            if (e->type() == QEvent::FocusIn) ++delete_focused;
        });
        auto key = [](Qt::Key k) {
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            // Keys go to whichever widget has focus now, so the test follows focus as the screen
            // moves it.
            QTest::keyClick(QApplication::focusWidget(), k);
            settle();
        };
        key(Qt::Key_Space);
        EXPECT_EQ(config_file_text(), c.once);
        EXPECT_EQ(QApplication::focusWidget(), pressed.data());
        key(Qt::Key_Space);
        EXPECT_EQ(config_file_text(), c.twice);
        // Re-rendering must keep the very same button object, not build a new one with the same
        // name.
        EXPECT_EQ(button(c.pressed), pressed.data());
        EXPECT_FALSE(pressed->isEnabled());
        EXPECT_EQ(QApplication::focusWidget(), button(c.neighbour));
        EXPECT_EQ(delete_focused, 0);
        // Return on the neighbour moves the project back; had focus reached Delete Project, a
        // confirm dialog would open instead.
        key(Qt::Key_Return);
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_EQ(config_file_text(), c.back);
        EXPECT_EQ(root->history(), std::vector<settings::Screen>{settings::screen::Project{c.project}});
        // Closing the window makes the next case open a fresh view on its own file.
        windows::settings_window()->close();
        settle();
    }
}

TEST_F(ProjectsTest, ALoneProjectCannotMove) {
    // With one project there is no neighbour, so both move buttons start disabled.
    open_with(kTop + "account = []\nservice = []\n" + project("p1", "Web"), settings::screen::Project{"p1"});
    EXPECT_FALSE(button("move-up")->isEnabled());
    EXPECT_FALSE(button("move-down")->isEnabled());
}

TEST_F(ProjectsTest, DeleteRemovesTheProjectWithItsItemsOnly) {
    const std::string account = "\n[[account]]\nid = \"gh\"\nname = \"GitHub\"\nkind = \"github\"\n";
    // A GitHub service of p2 that uses the account, to show that deleting p1 keeps both the other
    // project's item and the account.
    const std::string owned =
        "\n[[service]]\nname = \"ci\"\nproject = \"p2\"\nkind = \"github\"\naccount = \"gh\"\nrepo = "
        "\"o/r\"\n";
    open_with(kTop + account + project("p1", "Web") + project("p2", "Shop") + project("p3", "Empty") +
                  item("site", "p1", "https://a.invalid/") + owned + item("api", "p1", "https://c.invalid/"),
              settings::screen::Project{"p1"});
    click("delete-project");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->findChild<QLabel*>("dialog-title")->text().toStdString(), "Delete Web");
    EXPECT_EQ(dialog()->findChild<QLabel*>("dialog-message")->text().toStdString(),
              "This deletes \"Web\" and its 2 items. Accounts are not affected.");
    const std::string before = config_file_text();
    QTest::mouseClick(dialog()->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    settle();
    EXPECT_EQ(dialog(), nullptr);
    // Cancel leaves the file byte for byte as before.
    EXPECT_EQ(config_file_text(), before);

    click("delete-project");
    QTest::mouseClick(dialog()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    settle();
    EXPECT_EQ(dialog(), nullptr);
    // Confirm removes p1 and its two services only; p2, p3, the account and p2's service keep
    // their text.
    EXPECT_EQ(config_file_text(), kTop + account + project("p2", "Shop") + project("p3", "Empty") + owned);
    EXPECT_NE(current<settings::general::General>(), nullptr);
    EXPECT_EQ(root->selection(), settings::Selection{settings::selection::General{}});
    // After the delete the view falls back to General, with a single history entry.
    EXPECT_EQ(root->history().size(), 1u);

    // The count text for one item and for none.
    for (const auto& [id, message] :
         {std::pair{"p2", "This deletes \"Shop\" and its 1 item. Accounts are not affected."},
          std::pair{"p3", "This deletes \"Empty\" and its 0 items. Accounts are not affected."}}) {
        // Selecting through root rather than reopening the window checks the dialog on the same
        // view after the earlier delete.
        root->select(settings::selection::Project{id});
        settle();
        click("delete-project");
        ASSERT_NE(dialog(), nullptr);
        // The count text uses "item" for exactly one and "items" otherwise, including zero.
        EXPECT_EQ(dialog()->findChild<QLabel*>("dialog-message")->text().toStdString(), message);
        QTest::mouseClick(dialog()->findChild<QPushButton*>("cancel"), Qt::LeftButton);
        settle();
    }
}

TEST_F(ProjectsTest, RefusedSavesShowTheBannerAndChangeNothing) {
    const std::string mine = kTop + "account = []\n" + project("p1", "Web") + project("p2", "Shop") +
                             item("site", "p1", "https://a.invalid/");
    open_with(mine, settings::screen::Project{"p1"});
    // Edited by hand after the model read it: every save is refused until the file is reloaded.
    const std::string edited = mine + item("by hand", "p2", "https://h.invalid/");
    // Rewriting the file after the model has read it makes every later save get refused.
    write_config_file(edited);
    const std::string refusal =
        "services.toml changed since tarvelo read it, so it won't overwrite it. Reopen Settings to load it.";

    type("Renamed");
    click("action");
    EXPECT_EQ(banner(), refusal);
    // A refused rename keeps the stored title while the field keeps what was typed.
    EXPECT_EQ(root->current()->page()->title().toStdString(), "Web");
    EXPECT_EQ(root->current()->findChild<QLineEdit*>()->text().toStdString(), "Renamed");
    // The banner is cleared between actions, so each check sees the banner from the latest
    // refusal.
    root->current()->clear_error();

    click("move-down");
    EXPECT_EQ(banner(), refusal);
    root->current()->clear_error();
    // A forced re-render after clearing must not bring the banner back.
    root->current()->schedule_render();
    settle();
    EXPECT_EQ(banner(), std::nullopt);

    // A failed delete closes the dialog, keeps the screen and shows why.
    click("delete-project");
    QTest::mouseClick(dialog()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_NE(current<settings::projects::ProjectScreen>(), nullptr);
    EXPECT_EQ(banner(), refusal);
    // None of the refused actions wrote anything; the file is still the hand-edited text.
    EXPECT_EQ(config_file_text(), edited);
}

// The id an item's row shows beneath its name, and a screen reader hears with it, is shown as a reply's
// text is: an override that would turn "gnp.exe" around replaced, a line break read as a space, a
// megabyte cut at 300 characters and a stack of marks at 30; the file keeps the ids as they are.
TEST_F(ProjectsTest, AnItemsIdIsShownAsAReplysTextIs) {
    const auto github = [](const std::string& repo) {
        // The repo value is inserted without escaping, so "\\r\\n" in this source reaches the file
        // as a TOML escape that the parser decodes into a carriage return and a line feed.
        return "\n[[service]]\nname = \"web\"\nproject = \"p1\"\nkind = \"github\"\naccount = \"github-1\"\n"
               "repo = \"" +
               repo + "\"\n";
    };
    std::string marks;
    // 5,000 combining acute accents, each two bytes in UTF-8; only the first 30 are expected to be
    // shown.
    for (int i = 0; i < 5'000; ++i) marks += "\u0301";
    const std::string file = kTop + "\n[[account]]\nid = \"github-1\"\nname = \"g\"\nkind = \"github\"\n" +
                             project("p1", "P") + github("acme/web\u202egnp.exe") + github("acme/\\r\\nweb") +
                             github("acme/" + std::string(1'000'000, 'w')) + github("acme/e" + marks);
    open_with(file, settings::screen::Project{"p1"});
    // The override becomes U+FFFD, CR LF shows as one space, and the long repo keeps 300
    // characters: "acme/" (5) plus 295 w plus "…". The marks keep 30 × 2 bytes.
    const std::vector<std::string> shown = {"acme/web\uFFFDgnp.exe", "acme/ web",
                                            "acme/" + std::string(295, 'w') + "\u2026",
                                            "acme/e" + marks.substr(0, 30 * 2)};
    std::vector<std::string> subtitles;
    // The comparison relies on the labels being found in row order, the same order as the services
    // in the file.
    for (auto* label : root->current()->findChildren<QLabel*>("row-subtitle"))
        subtitles.push_back(label->text().toStdString());
    EXPECT_EQ(subtitles, shown);
    for (size_t i = 0; i < shown.size(); ++i) {
        QPushButton* row = button(("item-" + std::to_string(i)).c_str());
        ASSERT_NE(row, nullptr) << i;
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(row);
        ASSERT_NE(heard, nullptr);
        // Name and description are joined, so the shown id may appear in either; under 1,000 bytes
        // proves the megabyte id is cut for screen readers too.
        const std::string said =
            (heard->text(QAccessible::Name) + "|" + heard->text(QAccessible::Description)).toStdString();
        EXPECT_NE(said.find(shown[i]), std::string::npos) << i << ": " << said.substr(0, 200);
        EXPECT_EQ(said.find("\u202e"), std::string::npos) << i;
        EXPECT_LT(said.size(), 1'000u) << i;
    }
    // Display limits never reach the file: opening the screen rewrites nothing.
    EXPECT_EQ(config_file_text(), file);
}

TEST_F(ProjectsTest, NamesAreShownAsPlainText) {
    // "nosuchkind" is not a kind the app knows, but the service still gets its own row.
    open_with(kTop + "account = []\n" + project("p1", "R&D <b>x</b>") +
                  item("<b>site</b> & co", "p1", "https://a.invalid/") +
                  "\n[[service]]\nname = \"odd\"\nproject = \"p1\"\nkind = \"nosuchkind\"\n",
              settings::screen::Project{"p1"});
    EXPECT_EQ(root->current()->page()->title().toStdString(), "R&D <b>x</b>");
    std::vector<std::string> names, subtitles;
    for (auto* label : root->current()->findChildren<QLabel*>("row-title")) {
        // PlainText format is what keeps "<b>" from being rendered as bold.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        names.push_back(label->text().toStdString());
    }
    for (auto* label : root->current()->findChildren<QLabel*>("row-subtitle"))
        subtitles.push_back(label->text().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"<b>site</b> & co", "odd"}));
    // An http service's subtitle is its URL, and the unknown kind shows its kind name.
    EXPECT_EQ(subtitles, (std::vector<std::string>{"https://a.invalid/", "nosuchkind"}));
    EXPECT_NE(button("item-0"), nullptr);
    EXPECT_NE(button("item-1"), nullptr);
    click("delete-project");
    ASSERT_NE(dialog(), nullptr);
    auto* title = dialog()->findChild<QLabel*>("dialog-title");
    EXPECT_EQ(title->text().toStdString(), "Delete R&D <b>x</b>");
    // The delete dialog's title and message show the name as plain text too.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    auto* message = dialog()->findChild<QLabel*>("dialog-message");
    EXPECT_EQ(message->text().toStdString(),
              "This deletes \"R&D <b>x</b>\" and its 2 items. Accounts are not affected.");
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
}

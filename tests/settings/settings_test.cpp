// test-session: --no-keyring --no-watcher --no-notify
// The settings window's frame on a real model and a real services.toml: the history of screens, the
// sidebar and its highlight, the page frame and form pieces, the confirmation dialog, and what happens to
// handlers and job outcomes once a screen or the window has gone.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/dialog.hpp"
#include "gui/settings_focus.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "providers/catalog.hpp"
#include "settings/accounts.hpp"
#include "settings/form.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"

using namespace tarvelo;
using settings::Screen;
using tarvelo::testing::write_config_file;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace selection = settings::selection;

namespace {

config::Config two_projects_one_id() {
    config::Config c = config::default_config();
    c.projects = {{"p1", "Storefront"}, {"p1", "Storefront copy"}, {"p2", "R&D <b>bold</b>"}};
    c.accounts = {{"github-1", "octo & co", "github", empty_extras()}};
    return c;
}

class SettingsTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        // The Updates screen checks at once: on a job of the test's own, never the built-in address.
        settings::updates::Jobs jobs;
        jobs.check = [] { return Result<updater::UpdateCheck>(updater::UpdateCheck{std::nullopt, "0.2.0"}); };
        jobs.install = [](const updater::UpdateCheck&) { return Result<void>(); };
        settings::updates::set_jobs(jobs);
        ModelTest::SetUp();
        ASSERT_TRUE(config::save(two_projects_one_id()).ok());
        windows::open_settings_window();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        settle();
    }

    // The test's two projects again, the second with an API check, read by the model as the file has them.
    void start_over_with_an_item() {
        ASSERT_TRUE(config::save(two_projects_one_id()).ok());
        model->reload();
        config::Config with_item = model->config_snapshot();
        with_item.services.push_back(
            {"API", "p2", "http", std::nullopt, Extras{{"url", "https://api.example.com"}}});
        ASSERT_TRUE(model->save_config(with_item).ok());
    }

    std::vector<ui::SidebarButton*> highlighted() const {
        std::vector<ui::SidebarButton*> out;
        for (auto* b : root->sidebar()->entries())
            if (b->highlighted()) out.push_back(b);
        return out;
    }
    std::vector<std::string> entry_labels() const {
        std::vector<std::string> out;
        for (auto* b : root->sidebar()->entries()) out.push_back(b->label().toStdString());
        return out;
    }
    ui::SidebarButton* entry(const char* id) const {
        return root->sidebar()->findChild<ui::SidebarButton*>(QString::fromLatin1(id));
    }
    QPushButton* back_of(settings::View* view) const {
        return view ? view->findChild<QPushButton*>("back") : nullptr;
    }
    void TearDown() override {
        ModelTest::TearDown();
        settings::updates::set_jobs(settings::updates::Jobs::standard());
    }

    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(SettingsTest, HistoryRules) {
    const settings::Handle handle(root);
    // One screen: no Back.
    ASSERT_EQ(root->history(), std::vector<Screen>{screen::General{}});
    EXPECT_EQ(back_of(root->current()), nullptr);

    // Navigating twice: each new page has Back, and the screens below keep what was typed into them.
    QPointer<settings::View> bottom = root->current();
    auto* typed = new QLineEdit(bottom);
    typed->setText("draft");
    settings::Settings::navigate(handle, screen::AddItem{"p1"});
    settings::Settings::navigate(handle, screen::AddCheck{"p1", "http"});
    settle();
    ASSERT_EQ(root->history().size(), 3u);
    EXPECT_NE(back_of(root->current()), nullptr);
    EXPECT_TRUE(std::holds_alternative<selection::General>(root->selection()));

    // Back by five with three screens leaves the bottom one, exactly as it was.
    QPointer<settings::View> middle = root->views()[1];
    settings::Settings::back(handle, 5);
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::General{}});
    EXPECT_EQ(root->current(), bottom.data());
    EXPECT_TRUE(model::released(middle));
    settle();
    EXPECT_TRUE(middle.isNull());
    EXPECT_EQ(typed->text(), "draft");
    EXPECT_EQ(back_of(root->current()), nullptr);

    // Back by one with one screen changes nothing.
    settings::Settings::back(handle, 1);
    EXPECT_EQ(root->current(), bottom.data());

    // The Back button goes back by one.
    settings::Settings::navigate(handle, screen::Updates{});
    settle();
    QTest::mouseClick(back_of(root->current()), Qt::LeftButton);
    settle();
    EXPECT_EQ(root->current(), bottom.data());

    // Adding items from a form goes back two: [project, add-item, check form] leaves the project screen.
    root->select(selection::Project{"p1"});
    settings::Settings::navigate(handle, screen::AddItem{"p1"});
    settings::Settings::navigate(handle, screen::AddCheck{"p1", "tls"});
    settings::Settings::back(handle, 2);
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Project{"p1"}});

    // Re-selecting the highlighted entry builds its screen anew and drops everything above it.
    root->select(selection::General{});
    bottom = root->current();
    new QLineEdit(bottom);
    settings::Settings::navigate(handle, screen::AddAccount{});
    QTest::mouseClick(entry("nav-general"), Qt::LeftButton);
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::General{}});
    EXPECT_NE(root->current(), bottom.data());
    EXPECT_EQ(root->current()->findChild<QLineEdit*>(), nullptr);
    settle();
    EXPECT_TRUE(bottom.isNull());
}

// What the keyboard meets on every screen: the first Tab stop is the screen's first control (Back where
// the screen has one) and never a scroll area; Escape and Alt+Left go back where there is a Back; Enter
// works a focused button, row or sidebar entry as Space does; the focus follows into a screen that opens
// and back to the control that opened it.
class KeyboardTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        config::Config c = model->config_snapshot();
        c.services.push_back({"API", "p2", "http", std::nullopt, Extras{{"url", "https://api.example.com"}}});
        ASSERT_TRUE(model->save_config(c).ok());
        window = windows::settings_window();
        ASSERT_NE(window, nullptr);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        settle();
    }
    QWidget* focus() const { return QApplication::focusWidget(); }
    // A control as the tests name it: its element id, or its kind for a field's input.
    static std::string name_of(const QWidget* w) {
        if (!w) return "(no focus)";
        return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                          : w->objectName())
            .toStdString();
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(focus() ? focus() : window.data(), static_cast<Qt::Key>(key), modifiers);
        settle();
    }
    // Settled, the Updates screen's check ended.
    void ready() {
        settle();
        if (auto* updates = dynamic_cast<settings::updates::UpdatesScreen*>(root->current())) {
            ASSERT_TRUE(wait_for([&] { return !updates->checking(); }));
            settle();
        }
    }
    // Tab in a window where nothing has the focus: the screen's first stop.
    std::string first_stop() {
        if (QWidget* f = focus()) f->clearFocus();
        press(Qt::Key_Tab);
        return name_of(focus());
    }

    QPointer<QWidget> window;
};

TEST_F(KeyboardTest, EveryScreenStartsAtItsFirstControlAndGoesBackByKey) {
    const settings::Handle handle(root);
    const std::string first_provider = "provider-" + std::string(providers::PROVIDERS.front().kind);
    const std::string first_check = "check-" + std::string(providers::CHECK_KINDS.front().id);
    struct Case {
        Screen screen;
        std::string first;  // the first stop when the screen is the only one
    };
    const Case cases[] = {
        {screen::General{}, "select"},
        {screen::Updates{}, "check"},
        {screen::Project{"p2"}, "QLineEdit"},
        {screen::NewProject{}, "QLineEdit"},
        {screen::AddItem{"p2"}, first_check},
        {screen::AddCheck{"p2", "http"}, "QLineEdit"},
        {screen::Item{0}, "QLineEdit"},
        {screen::Account{"github-1"}, "QLineEdit"},
        {screen::ReplaceToken{"github-1"}, "QLineEdit"},
        {screen::AddAccount{}, first_provider},
        {screen::Connect{"github"}, "QLineEdit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen.index());
        root->open_screen(c.screen);
        ready();
        ASSERT_EQ(root->history().size(), 1u);
        EXPECT_EQ(first_stop(), c.first);
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(focus()), nullptr);
        EXPECT_TRUE(root->current()->isAncestorOf(focus()));
        // No Back: Escape stays.
        press(Qt::Key_Escape);
        EXPECT_EQ(root->history().size(), 1u);

        // Opened over another screen: Back comes first, and Escape and Alt+Left go back.
        for (const std::pair<int, Qt::KeyboardModifiers> keys :
             {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier}}) {
            root->select(selection::General{});
            settings::Settings::navigate(handle, c.screen);
            ready();
            EXPECT_EQ(name_of(focus()), "back") << "opening a screen takes the focus along";
            EXPECT_EQ(first_stop(), "back");
            press(keys.first, keys.second);
            EXPECT_EQ(root->history(), std::vector<Screen>{screen::General{}}) << keys.first;
        }
    }
}

TEST_F(KeyboardTest, EnterWorksButtonsRowsAndEntriesAndFocusFollowsTheScreens) {
    // A sidebar entry: its screen opens and the entry keeps the focus.
    entry("nav-project-2")->setFocus();
    press(Qt::Key_Return);
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Project{"p2"}});
    EXPECT_EQ(name_of(focus()), "nav-project-2");
    EXPECT_TRUE(root->sidebar()->isAncestorOf(focus()));

    // A button opens its screen, whose first control takes the focus.
    QPushButton* add = root->current()->findChild<QPushButton*>("add-item");
    ASSERT_NE(add, nullptr);
    add->setFocus();
    press(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(root->history().size(), 2u);
    EXPECT_EQ(name_of(focus()), "back");

    // A row opens its screen; back again, the focus is on the row that opened it.
    const QString check =
        QStringLiteral("check-") +
        QString::fromUtf8(providers::CHECK_KINDS.front().id.data(), providers::CHECK_KINDS.front().id.size());
    QPushButton* row = root->current()->findChild<QPushButton*>(check);
    ASSERT_NE(row, nullptr);
    row->setFocus();
    press(Qt::Key_Return);
    ASSERT_EQ(root->history().size(), 3u);
    press(Qt::Key_Escape);
    ASSERT_EQ(root->history().size(), 2u);
    EXPECT_EQ(name_of(focus()), check.toStdString());

    // Back by Enter: the project screen, its Add Item button focused again.
    QPushButton* back = root->current()->findChild<QPushButton*>("back");
    ASSERT_NE(back, nullptr);
    back->setFocus();
    press(Qt::Key_Return);
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Project{"p2"}});
    EXPECT_EQ(name_of(focus()), "add-item");
}

// Tab goes through the shown screen's controls in the order they stand and then through the sidebar's,
// round to the screen's first, after every kind of render: rows that come, go or change places, a button
// that comes into the header and goes, sidebar entries that come and change places, a choice whose chosen
// button changes, screens opened over others and closed.
TEST_F(KeyboardTest, TabFollowsTheControlsAsTheyStandAfterEveryRender) {
    const settings::Handle handle(root);
    // The controls in the order they stand, as Tab meets them: enabled ones only.
    auto standing = [&] {
        std::vector<std::string> out;
        std::vector<QWidget*> stops = ui::tab_stops(root->current());
        const std::vector<QWidget*> entries = ui::tab_stops(root->sidebar());
        stops.insert(stops.end(), entries.begin(), entries.end());
        for (QWidget* stop : stops)
            if (stop->isEnabled()) out.push_back(name_of(stop));
        return out;
    };
    // From the first control, Tab once for every control and once more, back to the first.
    auto tabbed = [&](size_t count) {
        std::vector<std::string> out;
        if (QWidget* f = focus()) f->clearFocus();
        press(Qt::Key_Tab);
        for (size_t i = 0; i < count; ++i) {
            out.push_back(name_of(focus()));
            press(Qt::Key_Tab);
        }
        out.push_back(name_of(focus()));
        return out;
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        ready();
        std::vector<std::string> expected = standing();
        ASSERT_GT(expected.size(), 2u);
        expected.push_back(expected.front());
        EXPECT_EQ(tabbed(expected.size() - 1), expected);
    };
    auto service = [](const char* name) {
        return config::Service{name, "p2", "http", std::nullopt,
                               Extras{{"url", std::string("https://") + name + ".example.com"}}};
    };
    auto change = [&](const std::function<void(config::Config&)>& edit) {
        config::Config c = model->config_snapshot();
        edit(c);
        ASSERT_TRUE(model->save_config(c).ok());
    };

    root->select(selection::Project{"p2"});
    check("the project screen");
    change([&](config::Config& c) {
        c.services.insert(c.services.begin(), service("web"));
        c.services.push_back(service("docs"));
    });
    check("rows come before and after");
    change([&](config::Config& c) { std::swap(c.services.front(), c.services.back()); });
    check("rows change places");
    change([&](config::Config& c) { c.services.erase(c.services.begin() + 1); });
    check("a row goes");
    auto* name = root->current()->findChild<QLineEdit*>();
    ASSERT_NE(name, nullptr);
    name->setFocus();
    QTest::keyClicks(name, QStringLiteral(" v2"));
    ready();
    ASSERT_NE(root->current()->findChild<QPushButton*>(QStringLiteral("action")), nullptr);
    check("the header's button comes");
    name->setFocus();
    for (int i = 0; i < 3; ++i) QTest::keyClick(name, Qt::Key_Backspace);
    check("the header's button goes");
    change([&](config::Config& c) {
        c.projects.insert(c.projects.begin(), config::Project{"p0", "Mobile"});
    });
    check("a sidebar entry comes");
    change([&](config::Config& c) { std::swap(c.projects[0], c.projects[3]); });
    check("sidebar entries change places");

    root->select(selection::General{});
    check("General");
    root->current()->findChild<QPushButton*>(QStringLiteral("appearance-dark"))->click();
    check("the chosen appearance changes");
    settings::Settings::navigate(handle, screen::AddItem{"p2"});
    check("a screen over General");
    // The banner comes between Back and the screen's first control.
    root->current()->set_error("That didn't work.");
    root->current()->schedule_render();
    check("an error banner comes");
    settings::Settings::back(handle, 1);
    check("back on General");
}

// A button at work keeps the focus and takes no key, click or screen-reader press; a screen reader hears it
// busy, under its own name. When its work ends the focus goes where the result leads: the same button when
// nothing new was found, the install button that takes its place when a release was.
TEST_F(KeyboardTest, ABusyButtonKeepsTheFocus) {
    std::atomic<bool> go{true}, found{false};
    std::atomic<int> checks{0};
    struct Release {
        std::atomic<bool>& go;
        ~Release() { go = true; }
    } release{go};
    settings::updates::Jobs jobs;
    jobs.check = [&go, &found, &checks] {
        ++checks;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        updater::UpdateCheck check{std::nullopt, "0.2.0"};
        if (found) {
            check.update.emplace();
            check.update->version = "0.3.0";
        }
        return Result<updater::UpdateCheck>(check);
    };
    jobs.install = [](const updater::UpdateCheck&) { return Result<void>(); };
    settings::updates::set_jobs(jobs);
    root->select(selection::Updates{});
    ready();
    ASSERT_EQ(checks.load(), 1);
    QPushButton* check = root->current()->findChild<QPushButton*>("check");
    ASSERT_NE(check, nullptr);
    check->setFocus();
    go = false;
    press(Qt::Key_Space);

    // Watched: a press it took would render the screen again, putting a new button in its place.
    QPointer<ui::Button> busy = qobject_cast<ui::Button*>(focus());
    ASSERT_NE(busy, nullptr) << name_of(focus());
    EXPECT_EQ(name_of(busy), "check");
    EXPECT_TRUE(busy->loading());
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(busy);
    ASSERT_NE(heard, nullptr);
    EXPECT_TRUE(heard->state().busy);
    EXPECT_FALSE(heard->state().disabled);
    EXPECT_TRUE(heard->state().focused);
    EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), "Check for updates");
    ASSERT_NE(heard->actionInterface(), nullptr);
    EXPECT_FALSE(heard->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    int clicks = 0;
    QObject::connect(busy, &QPushButton::clicked, [&clicks] { ++clicks; });
    for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        press(key);
        ASSERT_EQ(focus(), busy) << key;
    }
    QTest::mouseClick(busy, Qt::LeftButton);
    settle();
    ASSERT_EQ(focus(), busy);
    heard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    ASSERT_EQ(focus(), busy);
    EXPECT_EQ(clicks, 0);
    // Tab still moves on from it, and Shift+Tab back.
    press(Qt::Key_Tab);
    EXPECT_NE(focus(), busy);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus(), busy);

    go = true;
    ready();
    EXPECT_EQ(checks.load(), 2);
    auto* done = qobject_cast<ui::Button*>(focus());
    ASSERT_NE(done, nullptr) << name_of(focus());
    EXPECT_EQ(name_of(done), "check");
    EXPECT_FALSE(done->loading());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(done)->state().busy);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(done)->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));

    found = true;
    press(Qt::Key_Return);
    ready();
    EXPECT_EQ(name_of(focus()), "install");
}

// Enter in a single-line field works the screen's main button as a form's default button does, as the
// text typed so far leaves the button (also when no render came between the last key and Enter), and
// does nothing while the button is off or at work; a screen that stays keeps the focus on the field.
TEST_F(KeyboardTest, EnterInAFieldWorksTheMainButtonOnlyWhenItCanAct) {
    const auto project_named = [this](const std::string& name) {
        const config::Config c = model->config_snapshot();
        return std::any_of(c.projects.begin(), c.projects.end(),
                           [&](const config::Project& p) { return p.name == name; });
    };
    // GitLab is asked at the host its form names: this loopback service, which answers when let go.
    tarvelo::testing::HttpServer server;
    view_support::Gate let_go;
    server.on("GET", "/api/v4/user", [gone = let_go.opened()](const tarvelo::testing::Request&) {
        gone.wait();
        return tarvelo::testing::Reply::with_status(401);
    });
    const QString gitlab = QString::fromStdString(server.origin());
    const auto asked = [&server] { return server.requests().size(); };

    // What the actions do, seen from outside.
    const std::function<bool()> created = [&] { return model->config_snapshot().projects.size() != 3; };
    const std::function<bool()> renamed = [&] { return project_named("Research"); };
    const std::function<bool()> updated = [&] { return model->config_snapshot().services[0].name != "API"; };
    // Connecting, or refused before it asked anything.
    const std::function<bool()> connecting = [this] {
        auto* connect = qobject_cast<settings::accounts::Connect*>(root->current());
        return connect && (connect->busy() || connect->error());
    };
    const std::function<bool()> asked_again = [&] { return asked() != 1; };

    struct Case {
        std::string name;
        Screen screen;                // an item's is opened from its project's
        std::vector<QString> texts;   // the texts of the first shown fields, in their order, rendered
        size_t field;                 // the field Enter is pressed in
        std::optional<QString> then;  // its text just before Enter, with no render between
        bool busy;                    // Enter was pressed in it once before, and its work goes on
        bool acts;
        std::function<bool()> done;  // whether the action ran
    };
    const QString stored = QStringLiteral("R&D <b>bold</b>");
    const Case cases[] = {
        {"create", screen::NewProject{}, {"Docs"}, 0, std::nullopt, false, true, created},
        {"rename", screen::Project{"p2"}, {"Research"}, 0, std::nullopt, false, true, renamed},
        {"update", screen::Item{0}, {"API v2"}, 0, std::nullopt, false, true, updated},
        // The main button off.
        {"a blank name", screen::NewProject{}, {"   "}, 0, std::nullopt, false, false, created},
        {"no name", screen::Item{0}, {""}, 0, std::nullopt, false, false, updated},
        // Off as the text now stands, not yet rendered.
        {"token cleared", screen::Connect{"github"}, {"ghp-token"}, 0, "", false, false, connecting},
        {"name cleared", screen::NewProject{}, {"Docs"}, 0, "", false, false, created},
        {"stored name typed back", screen::Project{"p2"}, {"Research"}, 0, stored, false, false, renamed},
        // The main button at work.
        {"busy", screen::Connect{"gitlab"}, {gitlab, "glpat"}, 1, std::nullopt, true, false, asked_again},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_over_with_an_item());
        if (std::holds_alternative<screen::Item>(c.screen)) {
            root->open_screen(screen::Project{"p2"});
            settings::Settings::navigate(settings::Handle(root), c.screen);
        } else {
            root->open_screen(c.screen);
        }
        ready();
        QPointer<settings::View> view = root->current();
        std::vector<QLineEdit*> fields;
        for (QWidget* stop : ui::tab_stops(view))
            if (auto* line = qobject_cast<QLineEdit*>(stop)) fields.push_back(line);
        ASSERT_GE(fields.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) fields[i]->setText(c.texts[i]);
        QLineEdit* field = fields[c.field];
        field->setFocus();
        settle();
        if (c.busy) {
            press(Qt::Key_Return);
            ASSERT_TRUE(server.wait_for_requests(1));
            settle();
            auto* at_work = qobject_cast<ui::Button*>(view->page()->right());
            ASSERT_NE(at_work, nullptr);
            ASSERT_TRUE(at_work->loading());
        }
        // The main button as the last render left it.
        int clicks = 0;
        const QObject counting;
        if (auto* action = qobject_cast<QAbstractButton*>(view->page()->right()))
            QObject::connect(action, &QAbstractButton::clicked, &counting, [&clicks] { ++clicks; });
        if (c.then) field->setText(*c.then);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        EXPECT_EQ(clicks, c.acts ? 1 : 0);
        EXPECT_EQ(c.done(), c.acts);
        // A rename stays on its screen, as does a screen whose button did nothing.
        if (!c.acts || std::holds_alternative<screen::Project>(c.screen)) {
            EXPECT_EQ(root->current(), view.data());
            EXPECT_EQ(focus(), field);
        } else {
            EXPECT_NE(root->current(), view.data());
        }
    }
}

// Escape and Alt+Left keep a screen while a field of it holds unsaved text, whichever control has the
// focus (the changed field, another field, Back, the sidebar): they do nothing then, and what was typed
// stays. Text as it opened, with only blanks added, or as it was just saved counts as unchanged, and the
// keys go back. A click on Back goes back as ever.
TEST_F(KeyboardTest, TheBackKeysKeepAScreenWhileAFieldHoldsUnsavedText) {
    const settings::Handle handle(root);
    struct Case {
        std::string name;
        Screen screen;
        Screen under;        // the screen it is opened over
        QString typed;       // added at the end of its first shown field
        int erased;          // then as many Backspaces
        bool save;           // then Enter in it saves (a rename, which stays)
        QString after_save;  // typed on after the save
        std::string focus;   // where the keys are pressed: "field", "next field", "back", "sidebar"
        bool stays;
    };
    const Case cases[] = {
        {"a rename", screen::Project{"p2"}, screen::General{}, "draft", 0, false, "", "field", true},
        {"a rename, from the next field", screen::Item{0}, screen::Project{"p2"}, " v2", 0, false, "",
         "next field", true},
        {"a host, from Back", screen::Connect{"gitlab"}, screen::General{}, "/x", 0, false, "", "back", true},
        {"a token, from the sidebar", screen::ReplaceToken{"github-1"}, screen::General{}, "tok", 0, false,
         "", "sidebar", true},
        {"blanks only", screen::Item{0}, screen::Project{"p2"}, "  ", 0, false, "", "field", false},
        {"a saved rename", screen::Project{"p2"}, screen::General{}, " Lab", 0, true, "", "field", false},
        {"a saved account rename, from Back", screen::Account{"github-1"}, screen::General{}, " CI", 0, true,
         "", "back", false},
        {"typed on after a save", screen::Project{"p2"}, screen::General{}, " Lab", 0, true, "s", "field",
         true},
        {"typed back", screen::Project{"p2"}, screen::General{}, "draft", 5, false, "", "field", false},
    };
    for (const Case& c : cases) {
        for (const std::pair<int, Qt::KeyboardModifiers> keys :
             {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier}}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(keys.first);
            ASSERT_NO_FATAL_FAILURE(start_over_with_an_item());
            root->open_screen(c.under);
            settings::Settings::navigate(handle, c.screen);
            ready();
            QPointer<settings::View> view = root->current();
            std::vector<QLineEdit*> fields;
            for (QWidget* stop : ui::tab_stops(view))
                if (auto* line = qobject_cast<QLineEdit*>(stop)) fields.push_back(line);
            ASSERT_GE(fields.size(), c.focus == "next field" ? 2u : 1u);
            QPointer<QLineEdit> field = fields[0];
            field->setFocus();
            field->end(false);
            QTest::keyClicks(field, c.typed);
            for (int i = 0; i < c.erased; ++i) QTest::keyClick(field, Qt::Key_Backspace);
            settle();
            const QString held = field->text();
            if (c.save) {
                press(Qt::Key_Return);
                ASSERT_EQ(root->current(), view.data());
                ASSERT_EQ(view->page()->title(), held.trimmed());
                QTest::keyClicks(field, c.after_save);
                settle();
            }
            if (c.focus == "next field") fields[1]->setFocus();
            if (c.focus == "back") back_of(view)->setFocus();
            if (c.focus == "sidebar") entry("nav-general")->setFocus();
            QPointer<QWidget> focused = focus();
            ASSERT_NE(focused, nullptr);
            press(keys.first, keys.second);
            if (!c.stays) {
                EXPECT_EQ(root->history(), std::vector<Screen>{c.under});
                continue;
            }
            ASSERT_EQ(root->current(), view.data());
            EXPECT_EQ(root->history().size(), 2u);
            EXPECT_EQ(field->text(), held + c.after_save);
            EXPECT_EQ(focus(), focused.data());
            // Back, clicked, goes back with what was typed.
            QTest::mouseClick(back_of(view), Qt::LeftButton);
            settle();
            EXPECT_EQ(root->history(), std::vector<Screen>{c.under});
        }
    }

    // The choice among a token's scopes shows no field: there the keys go back to the form, with the token
    // as it was typed, which then keeps the form.
    root->select(selection::General{});
    settings::Settings::navigate(handle, screen::Connect{"buildkite"});
    ready();
    QPointer<settings::accounts::Connect> connect =
        qobject_cast<settings::accounts::Connect*>(root->current());
    ASSERT_NE(connect, nullptr);
    QPointer<QLineEdit> token = connect->findChild<QLineEdit*>();
    ASSERT_NE(token, nullptr);
    token->setText(QStringLiteral("bk-token"));
    settle();
    connect->on_verified(providers::Scopes{{"acme", "Acme"}, {"beta", "Beta"}});
    settle();
    ASSERT_TRUE(connect->scopes().has_value());
    press(Qt::Key_Escape);
    EXPECT_FALSE(connect->scopes().has_value());
    EXPECT_EQ(token->text(), QStringLiteral("bk-token"));
    press(Qt::Key_Escape);
    EXPECT_EQ(root->current(), connect.data());
    EXPECT_EQ(root->history().size(), 2u);
}

// Ctrl+W closes the settings window, wherever the focus is.
TEST_F(KeyboardTest, CtrlWClosesTheWindow) {
    root->open_screen(screen::NewProject{});
    ready();
    root->current()->findChild<QLineEdit*>()->setFocus();
    press(Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(wait_for([&] { return window.isNull() || !window->isVisible(); }));
    EXPECT_EQ(windows::settings_window(), nullptr);
}

// A group of choices is one Tab stop, its chosen button; the arrow keys move the choice and choose, round
// the ends, and the focus goes with the choice.
TEST_F(KeyboardTest, AGroupOfChoicesIsOneStopAndTheArrowsChoose) {
    struct Case {
        Screen screen;
        QString group;
        std::vector<std::string> values;  // in order, the first chosen as the screen opens
    };
    const Case cases[] = {
        {screen::General{}, QStringLiteral("appearance"), {"system", "light", "dark"}},
        {screen::Connect{"posthog"}, QStringLiteral("region"), {"us", "eu", "custom"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group.toStdString());
        root->open_screen(c.screen);
        ready();
        auto chosen = [&] {
            auto* group = root->current()->findChild<ui::Choice*>(c.group);
            return group ? group->selected() : std::string("(none)");
        };
        auto button_id = [&](size_t i) {
            return c.group.toStdString() + "-" + c.values[i % c.values.size()];
        };
        ASSERT_EQ(chosen(), c.values[0]);
        // Of the group's buttons, Tab meets the chosen one alone.
        std::vector<std::string> met;
        if (QWidget* f = focus()) f->clearFocus();
        for (int i = 0; i < 12; ++i) {
            press(Qt::Key_Tab);
            const std::string name = name_of(focus());
            if (name.rfind(c.group.toStdString() + "-", 0) == 0) met.push_back(name);
        }
        EXPECT_EQ(met, std::vector<std::string>(met.empty() ? 0 : met.size(), button_id(0)));
        EXPECT_FALSE(met.empty());

        root->current()->findChild<QWidget*>(QString::fromStdString(button_id(0)))->setFocus();
        const std::pair<Qt::Key, size_t> moves[] = {
            {Qt::Key_Right, 1}, {Qt::Key_Down, 2}, {Qt::Key_Right, 0}, {Qt::Key_Left, 2}, {Qt::Key_Up, 1}};
        for (const auto& [key, then] : moves) {
            press(key);
            EXPECT_EQ(chosen(), c.values[then]) << key;
            EXPECT_EQ(name_of(focus()), button_id(then)) << key;
        }
        if (c.group == QLatin1String("appearance")) {
            EXPECT_EQ(model->config_snapshot().appearance, config::Appearance::Light);
        }
    }
}

TEST_F(SettingsTest, OpenScreenAndSelectAfter) {
    const settings::Handle handle(root);
    struct Case {
        Screen screen;
        std::function<bool(const settings::Selection&)> selected;
    };
    const Case cases[] = {
        {screen::General{}, [](auto& s) { return std::holds_alternative<selection::General>(s); }},
        {screen::Project{"p2"}, [](auto& s) { return s == settings::Selection(selection::Project{"p2"}); }},
        {screen::Account{"github-1"},
         [](auto& s) { return s == settings::Selection(selection::Account{"github-1"}); }},
        {screen::Updates{}, [](auto& s) { return std::holds_alternative<selection::Updates>(s); }},
        {screen::Connect{"github"}, [](auto& s) { return std::holds_alternative<selection::None>(s); }},
        {screen::Item{3}, [](auto& s) { return std::holds_alternative<selection::None>(s); }},
    };
    for (const Case& c : cases) {
        settings::Settings::navigate(handle, screen::NewProject{});
        root->open_screen(c.screen);
        EXPECT_TRUE(c.selected(root->selection())) << c.screen.index();
        EXPECT_EQ(root->history(), std::vector<Screen>{c.screen});
    }
    settings::select_after(handle, selection::Account{"github-1"});
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Account{"github-1"}});
}

TEST_F(SettingsTest, SidebarEntriesAndHighlight) {
    EXPECT_EQ(entry_labels(),
              (std::vector<std::string>{"Storefront", "Storefront copy", "R&D <b>bold</b>", "New Project",
                                        "octo & co", "Add Account", "General", "Updates"}));
    auto* version = root->sidebar()->findChild<QLabel*>("settings-version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text().toStdString(), "Version 0.2.0");
    EXPECT_EQ(root->sidebar()->width(), 220);
    ASSERT_EQ(highlighted().size(), 1u);
    EXPECT_EQ(highlighted()[0]->objectName().toStdString(), "nav-general");

    // Two projects with one id are both highlighted.
    QTest::mouseClick(entry("nav-project-1"), Qt::LeftButton);
    settle();
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Project{"p1"}});
    ASSERT_EQ(highlighted().size(), 2u);
    EXPECT_EQ(highlighted()[0]->label().toStdString(), "Storefront");
    EXPECT_EQ(highlighted()[1]->label().toStdString(), "Storefront copy");

    QTest::mouseClick(entry("nav-account-0"), Qt::LeftButton);
    settle();
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Account{"github-1"}});
    ASSERT_EQ(highlighted().size(), 1u);
    EXPECT_EQ(highlighted()[0]->label().toStdString(), "octo & co");

    // New Project and Add Account show their screens with nothing highlighted.
    for (const char* id : {"nav-new-project", "nav-add-account"}) {
        QTest::mouseClick(entry(id), Qt::LeftButton);
        settle();
        EXPECT_TRUE(std::holds_alternative<selection::None>(root->selection())) << id;
        EXPECT_TRUE(highlighted().empty()) << id;
    }
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::AddAccount{}});

    QTest::mouseClick(entry("nav-updates"), Qt::LeftButton);
    settle();
    EXPECT_EQ(root->history(), std::vector<Screen>{screen::Updates{}});
    EXPECT_EQ(highlighted()[0]->objectName().toStdString(), "nav-updates");

    // A renamed project shows at once: the sidebar follows the model.
    config::Config c = model->config_snapshot();
    c.projects[2].name = "Research";
    ASSERT_TRUE(model->save_config(c).ok());
    settle();
    EXPECT_EQ(entry("nav-project-2")->label().toStdString(), "Research");
}

TEST_F(SettingsTest, LoadFailureLeavesOnlyTheAddEntries) {
    write_config_file("interval_secs = \"often\"\n");
    model->reload();
    settle();
    EXPECT_EQ(entry_labels(), (std::vector<std::string>{"New Project", "Add Account", "General", "Updates"}));
    std::vector<std::string> groups;
    for (auto* g : root->sidebar()->findChildren<QLabel*>("nav-group"))
        groups.push_back(g->text().toStdString());
    EXPECT_EQ(groups, (std::vector<std::string>{"Projects", "Accounts", "tarvelo"}));
}

TEST_F(SettingsTest, HandlersAfterTheWindowClosedChangeNothing) {
    const settings::Handle handle(root);
    settings::Settings::navigate(handle, screen::AddAccount{});
    QPointer<settings::View> view = root->current();
    QWidget* window = windows::settings_window();
    ASSERT_NE(window, nullptr);
    window->close();
    // Closed, its deletion still pending: every way in does nothing.
    EXPECT_TRUE(root->closed());
    EXPECT_TRUE(model::released(view));
    settings::Settings::navigate(handle, screen::Updates{});
    settings::Settings::back(handle, 1);
    settings::select_after(handle, selection::General{});
    QWidget shelter;
    ui::Elements elements(&shelter);
    EXPECT_EQ(settings::back_button(handle, elements), nullptr);
    EXPECT_EQ(root->history().size(), 2u);
    settle();
    EXPECT_TRUE(handle.isNull());
    settings::Settings::navigate(handle, screen::Updates{});
    settings::Settings::back(handle, 1);
    settings::select_after(handle, selection::General{});
    EXPECT_EQ(settings::back_button(handle, elements), nullptr);
}

TEST_F(SettingsTest, JobOutcomesForAScreenThatWentBackAreDropped) {
    const settings::Handle handle(root);
    settings::Settings::navigate(handle, screen::Connect{"github"});
    QPointer<settings::View> connect = root->current();
    std::atomic<bool> go{false};
    bool delivered = false, live_delivered = false;
    connect->spawn<int>(
        [&go] {
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Result<int>(1);
        },
        [&](Result<int>) { delivered = true; });
    settings::Settings::back(handle, 1);
    // Released, not yet deleted: no settle, so the deferred deletion stays pending.
    ASSERT_FALSE(connect.isNull());
    root->current()->spawn<int>([] { return Result<int>(2); }, [&](Result<int>) { live_delivered = true; });
    go = true;
    runtime.shutdown();
    QCoreApplication::processEvents();
    EXPECT_TRUE(live_delivered);
    EXPECT_FALSE(delivered);
}

TEST_F(SettingsTest, ConfirmedActionThatFailsClosesTheDialogAndShowsTheBanner) {
    settings::View* view = root->current();
    QWidget* window = windows::settings_window();
    auto dialog_of = [&] { return window->findChild<QDialog*>("confirm-dialog"); };

    // Cancel and Esc close it without running the action.
    int runs = 0;
    for (int way = 0; way < 2; ++way) {
        view->confirm("Delete R&D", "It goes for good.", "Delete", [&] {
            ++runs;
            return Result<void>{};
        });
        QDialog* d = dialog_of();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowModality(), Qt::WindowModal);
        EXPECT_EQ(d->findChild<QLabel*>("dialog-title")->text().toStdString(), "Delete R&D");
        EXPECT_EQ(d->findChild<ui::Button*>("confirm")->label().toStdString(), "Delete");
        if (way == 0)
            QTest::mouseClick(d->findChild<QPushButton*>("cancel"), Qt::LeftButton);
        else
            QTest::keyClick(d, Qt::Key_Escape);
        settle();
        EXPECT_EQ(dialog_of(), nullptr);
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(view->findChild<QWidget*>("page-error"), nullptr);

    // A save refused because services.toml failed to load: the dialog closes, the screen shows why.
    write_config_file("appearance = 3\n");
    model->reload();
    view->confirm("Delete Storefront", "msg", "Delete", [&] {
        ++runs;
        return model->save_config(model->config_snapshot());
    });
    QTest::mouseClick(dialog_of()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dialog_of(), nullptr);
    auto* text = view->findChild<QLabel*>("page-error-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().left(52).toStdString(), "tarvelo can't read services.toml, so it won't overwr");
}

TEST_F(SettingsTest, PageFrame) {
    settings::View* view = root->current();
    ui::Page* page = view->page();
    auto* body = page->findChild<QScrollArea*>("page-body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(page->findChild<QWidget*>("page-header")->height(), 44);

    // The banner is the body's first element; markup in outside text is shown as it stands.
    QWidget* a = ui::caption("one");
    page->show_page("A very long title", nullptr, nullptr, std::string("<b>bad</b> & worse"), {a});
    auto* column = page->findChild<QWidget*>("page-column");
    ASSERT_NE(column, nullptr);
    auto* banner = page->findChild<QWidget*>("page-error");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(column->layout()->itemAt(0)->widget(), banner);
    EXPECT_EQ(column->layout()->itemAt(1)->widget(), a);
    auto* text = banner->findChild<QLabel*>("page-error-text");
    EXPECT_EQ(text->text().toStdString(), "<b>bad</b> & worse");
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_LE(column->maximumWidth(), 640);

    // Without an error there is no banner; an element handed in again is the same widget.
    QWidget* b = ui::caption("two");
    page->show_page("T", nullptr, nullptr, std::nullopt, {b, a});
    settle();
    EXPECT_EQ(page->findChild<QWidget*>("page-error"), nullptr);
    EXPECT_EQ(column->layout()->itemAt(0)->widget(), b);
    EXPECT_EQ(column->layout()->itemAt(1)->widget(), a);

    // An input kept across renders survives an element that held it and was not handed in again.
    ui::FormField name = settings::input_field("Name", "", "  R&D  ", false, view);
    ui::Elements& e = page->elements();
    QWidget* s = ui::section(e, QStringLiteral("s"), QStringLiteral("S"), {ui::field(e, name)});
    page->set_content({s});
    page->set_content({b});
    settle();
    ASSERT_FALSE(name.input.isNull());
    EXPECT_EQ(ui::raw_input_text(name), "  R&D  ");
    EXPECT_EQ(ui::input_text(name), "R&D");
    // Handed in again, it is shown again; an element the screen hid itself stays hidden.
    QWidget* element = ui::field(e, name);
    QWidget* c = ui::caption("three");
    page->set_content({element, c});
    settle();
    EXPECT_TRUE(element->isVisibleTo(page));
    EXPECT_TRUE(name.input->isVisibleTo(page));
    page->set_content({c});
    page->set_content({element, c});
    settle();
    EXPECT_TRUE(element->isVisibleTo(page)) << "left out for one render";
    c->hide();
    page->set_content({element, c});
    EXPECT_FALSE(c->isVisibleTo(page));

    // Sections: a line under every row but the last.
    for (size_t n : {3u, 1u, 0u}) {
        std::vector<QWidget*> rows;
        for (size_t i = 0; i < n; ++i) rows.push_back(ui::label_value("k", "v"));
        QWidget* sec = ui::section(e, QStringLiteral("lines-%1").arg(n),
                                   n == 0 ? std::nullopt : std::optional<QString>("T"), rows);
        int lines = 0;
        for (auto* w : sec->findChildren<QWidget*>("section-row")) lines += w->property("separated").toBool();
        EXPECT_EQ(lines, n > 0 ? int(n) - 1 : 0) << n;
        EXPECT_EQ(sec->findChild<QLabel*>("section-title") != nullptr, n != 0);
        delete sec;
    }
}

// A row that a render leaves out of its section takes its wrap along, wherever it stood: the card holds a
// wrap for each row left and paints one line between each two of them, none where the row was.
TEST(SettingsPieces, ARowLeftOutOfItsSectionTakesItsWrapAlong) {
    // The last row stands taller, so a line left where a row above it was would cross it.
    const std::vector<QString> all{"alpha", "beta", "gamma"};
    for (size_t gone = 0; gone < all.size(); ++gone) {
        SCOPED_TRACE(gone);
        ui::Page page;
        page.resize(480, 400);
        page.show();
        ui::Elements& e = page.elements();
        auto render = [&](const std::vector<QString>& keys) {
            e.begin();
            std::vector<QWidget*> rows;
            for (const QString& key : keys)
                rows.push_back(ui::label_value(e, key, key, key == "gamma" ? "one\ntwo" : "one"));
            page.show_page("T", nullptr, nullptr, std::nullopt,
                           {ui::section(e, QStringLiteral("s"), QStringLiteral("S"), rows)});
            e.end();
            settle();
        };
        render(all);
        std::vector<QString> left = all;
        left.erase(left.begin() + static_cast<long>(gone));
        render(left);

        auto* first = page.findChild<QWidget*>("section-row");
        ASSERT_NE(first, nullptr);
        QWidget* card = first->parentWidget();
        int shown = 0;
        for (QWidget* wrap : card->findChildren<QWidget*>("section-row", Qt::FindDirectChildrenOnly))
            shown += wrap->isVisibleTo(card);
        EXPECT_EQ(shown, 2);
        EXPECT_EQ(card->layout()->count(), 2);
        // Down the middle of the card: its border at the top and the bottom and the line between the rows.
        const QImage image = view_support::painted(card);
        const int x = image.width() / 2;
        const QColor line = image.pixelColor(x, 0);
        int lines = 0;
        for (int y = 0; y < image.height(); ++y) lines += image.pixelColor(x, y) == line;
        EXPECT_EQ(lines, 3);
    }
}

// A row asked for but left out of its section, and handed back by another render in the same turn of the
// event loop, stands in a wrap that stays: not in the one it was left in, which is on its way out.
TEST(SettingsPieces, ARowHandedBackInTheSameTurnStandsInAWrapThatStays) {
    ui::Page page;
    page.resize(480, 400);
    page.show();
    ui::Elements& e = page.elements();
    auto render = [&](bool with_beta) {
        e.begin();
        QWidget* alpha = ui::label_value(e, "alpha", "alpha", "one");
        QWidget* beta = ui::label_value(e, "beta", "beta", "one");
        std::vector<QWidget*> rows{alpha};
        if (with_beta) rows.push_back(beta);
        page.show_page("T", nullptr, nullptr, std::nullopt,
                       {ui::section(e, QStringLiteral("s"), QStringLiteral("S"), rows)});
        e.end();
        return beta;
    };
    render(true);
    settle();
    render(false);
    const QPointer<QWidget> beta = render(true);
    settle();
    ASSERT_TRUE(beta);
    EXPECT_TRUE(beta->isVisibleTo(&page));
    QWidget* card = beta->parentWidget()->parentWidget();
    EXPECT_EQ(card->layout()->count(), 2);
}

// Tab goes through a page's controls and then a sidebar's in the order they stand, round to the first,
// after every kind of render the window's Tab order is told of: rows of a section that change places (as
// the widgets they are, kept by their keys), parts of the content that change places, a button that comes
// into the header, an error banner that comes above the content, a choice whose chosen button changes,
// and sidebar entries that come between others and change places.
TEST(SettingsPieces, TabFollowsThePiecesAsTheyStand) {
    ui::set_look(ui::Look::Light);
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* page = new ui::Page(&window);
    auto* sidebar = new ui::Sidebar(QStringLiteral("nav"), 160, &window);
    row->addWidget(page, 1);
    row->addWidget(sidebar);
    ui::TabOrder order;
    ui::Elements& e = page->elements();

    struct Look {
        std::vector<QString> rows{"a", "b", "c"};
        std::vector<QString> content{"rows", "look", "other"};
        bool save = false;
        bool error = false;
        std::string chosen = "light";
        std::vector<QString> entries{"x", "y"};
    } look;
    auto render = [&] {
        e.begin();
        std::vector<QWidget*> rows;
        for (const QString& id : look.rows) rows.push_back(ui::row(e, id, id, QString(), std::nullopt));
        auto* choice = e.get<ui::Choice>(QStringLiteral("appearance"), [] {
            return new ui::Choice(QStringLiteral("appearance"),
                                  {{"light", "Light"}, {"dark", "Dark"}, {"system", "System"}});
        });
        choice->set_selected(look.chosen);
        std::vector<QWidget*> content;
        for (const QString& part : look.content) {
            if (part == QLatin1String("rows"))
                content.push_back(ui::section(e, part, QStringLiteral("Rows"), rows));
            else if (part == QLatin1String("look"))
                content.push_back(ui::setting_row(e, part, QStringLiteral("Look"), QString(), choice));
            else
                content.push_back(ui::button(e, part, QStringLiteral("Other")));
        }
        page->show_page(QStringLiteral("Pieces"),
                        ui::button(e, QStringLiteral("back"), QStringLiteral("Back")),
                        look.save ? ui::button(e, QStringLiteral("save"), QStringLiteral("Save")) : nullptr,
                        look.error ? std::optional<std::string>("That didn't work.") : std::nullopt, content);
        e.end();
        ui::SidebarGroup group{QStringLiteral("Entries"), {}};
        for (const QString& id : look.entries) group.entries.push_back({id, id, ui::Icon::Plus, false, {}});
        sidebar->set_groups({group}, QString());
        order.update({page, sidebar});
        settle();
    };
    render();
    window.resize(640, 480);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    auto name_of = [](const QWidget* w) { return w ? w->objectName().toStdString() : "(no focus)"; };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        render();
        std::vector<std::string> standing;
        for (QWidget* scope : {static_cast<QWidget*>(page), static_cast<QWidget*>(sidebar)})
            for (QWidget* stop : ui::tab_stops(scope)) standing.push_back(name_of(stop));
        ASSERT_GT(standing.size(), 2u);
        standing.push_back(standing.front());
        ui::focusable_stop(page)->setFocus(Qt::TabFocusReason);
        std::vector<std::string> tabbed{name_of(window.focusWidget())};
        while (tabbed.size() < standing.size()) {
            QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
            tabbed.push_back(name_of(window.focusWidget()));
        }
        EXPECT_EQ(tabbed, standing);
    };
    check("as it opened");
    look.chosen = "system";
    check("another choice is chosen");
    look.rows = {"c", "a", "b"};
    check("rows change places");
    look.content = {"other", "rows", "look"};
    check("the content's parts change places");
    look.save = true;
    check("a button comes into the header");
    look.error = true;
    check("an error banner comes");
    look.chosen = "dark";
    check("the choice between the two is chosen");
    look.entries = {"x", "z", "y"};
    check("a sidebar entry comes between two");
    look.entries = {"y", "z", "x"};
    check("sidebar entries change places");
}

// A setting row handed another control holds that one, also when the new control took the place in memory
// of one that is gone: the row knows its control as the widget it is, not by its address.
TEST(SettingsPieces, ASettingRowHoldsTheControlItIsHanded) {
    QWidget shelter;
    ui::Elements e(&shelter);
    auto* first = new ui::Switch(QStringLiteral("notifications"));
    QWidget* before = ui::setting_row(e, QStringLiteral("row"), QStringLiteral("Notify"), QString(), first);
    const void* place = first;
    delete first;
    // An allocator mostly hands the place just freed to the next object of its size.
    std::vector<std::unique_ptr<ui::Switch>> elsewhere;
    ui::Switch* second = nullptr;
    for (int i = 0; i < 32 && !second; ++i) {
        auto* made = new ui::Switch(QStringLiteral("notifications"));
        if (made == place)
            second = made;
        else
            elsewhere.emplace_back(made);
    }
    if (!second) second = elsewhere.emplace_back(new ui::Switch(QStringLiteral("notifications"))).release();
    SCOPED_TRACE(second == place ? "at the freed place" : "elsewhere");
    QWidget* after = ui::setting_row(e, QStringLiteral("row"), QStringLiteral("Notify"), QString(), second);
    EXPECT_NE(after, before);
    EXPECT_EQ(second->parentWidget(), after);
    EXPECT_TRUE(second->isVisibleTo(after));
    delete after;
    settle();
}

TEST(SettingsPieces, ParamTextNewIdAndFields) {
    const Extras params = Extras::parse(
        R"({"minutes": 360, "branch": "main", "flag": true, "none": null, "list": [1], "map": {}, "neg": -4,
            "ratio": 0.5})");
    struct Case {
        const char* key;
        const char* text;
    };
    for (const Case& c :
         {Case{"minutes", "360"}, Case{"branch", "main"}, Case{"flag", ""}, Case{"none", ""},
          Case{"list", ""}, Case{"map", ""}, Case{"missing", ""}, Case{"neg", "-4"}, Case{"ratio", "0.5"}})
        EXPECT_EQ(settings::param_text(params, c.key), c.text) << c.key;

    const std::regex shape("project-[0-9a-f]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = settings::new_id("project");
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 1u);
    EXPECT_TRUE(std::regex_match(settings::new_id("github"), std::regex("github-[0-9a-f]{8}")));

    QWidget owner;
    ui::FormField f = settings::with_help(settings::input_field("Token", "paste it", "", true, &owner), "");
    EXPECT_TRUE(f.help.isEmpty());
    f = settings::with_help(std::move(f), "Where to make one.");
    EXPECT_EQ(f.help.toStdString(), "Where to make one.");
    auto* line = qobject_cast<QLineEdit*>(f.input.data());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->echoMode(), QLineEdit::Password);
    EXPECT_EQ(line->placeholderText().toStdString(), "paste it");
    ui::Elements elements(&owner);
    QWidget* element = ui::field(elements, f);
    EXPECT_EQ(ui::field(elements, f), element);
    ui::FormField bare = settings::input_field("Name", "", "x", false, &owner);
    EXPECT_FALSE(
        ui::field(elements, bare)->findChild<QLabel*>("field-help")->isVisibleTo(ui::field(elements, bare)));

    // A field's input is named by its label, "&" included, which the label shows as it is, not taken for
    // a shortcut.
    ui::FormField shared = settings::input_field("R&D", "", "", false, &owner);
    auto* shared_label = ui::field(elements, shared)->findChild<QLabel*>("field-label");
    ASSERT_NE(shared_label, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shared.input)->text(QAccessible::Name).toStdString(),
              "R&D");
    QLabel unlabelled;
    unlabelled.setFont(shared_label->font());
    unlabelled.setTextFormat(Qt::PlainText);
    unlabelled.setText("R&D");
    EXPECT_EQ(shared_label->sizeHint(), unlabelled.sizeHint());

    // "&" in a button label is shown, not taken for a shortcut.
    ui::Button button("action", "R&D");
    EXPECT_EQ(button.text().toStdString(), "R&&D");
    EXPECT_EQ(button.label().toStdString(), "R&D");
    // At work it stays enabled, so that it keeps the focus, and takes no click.
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&clicks] { ++clicks; });
    button.resize(button.sizeHint());
    button.set_loading(true);
    EXPECT_TRUE(button.isEnabled());
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    button.set_loading(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

// A sidebar selection shows its own screen, and that screen is found to be the selection's again; a screen
// opened over the sidebar's is no selection, and no selection shows General.
TEST(Selections, EachSidebarSelectionAndItsScreenMapBothWays) {
    const settings::Selection entries[] = {selection::General{}, selection::Project{"p1"},
                                           selection::Account{"github-1"}, selection::Updates{}};
    for (const settings::Selection& entry : entries) {
        SCOPED_TRACE(entry.index());
        EXPECT_EQ(settings::selection_of(settings::screen_of(entry)), entry);
    }
    EXPECT_EQ(settings::screen_of(selection::Project{"p1"}), Screen(screen::Project{"p1"}));
    EXPECT_EQ(settings::screen_of(selection::None{}), Screen(screen::General{}));
    EXPECT_EQ(settings::selection_of(screen::AddItem{"p1"}), std::nullopt);
    EXPECT_EQ(settings::selection_of(screen::Connect{"github"}), std::nullopt);
}

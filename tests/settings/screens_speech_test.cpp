// test-session: --orca --keyring --no-watcher --no-notify
// What Orca speaks as a new screen of the settings window comes up, as a user who can't see it hears it:
// the screen's title as the focus comes into it, then the control the focus lands on, a text field the
// screen fills in included; never the screen area's "layered pane". A screen's caption is read on the
// first arrival at it, not on a return. A screen that comes up while the focus stays on its sidebar entry
// is told by its title. Real keys through the X server, every utterance read from Orca's log; one Orca
// hears the moments one after the other.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "../providers/service_support.hpp"
#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "providers/catalog.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"
#include "speech_support.hpp"
#include "support/http_server.hpp"
#include "support/qt/orca.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace selection = settings::selection;
namespace orca = tarvelo::testing::orca;
using settings::View;

namespace {

class ScreensSpeechTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(orca::present()) << "no Orca in this session";
        ModelTest::SetUp();
        server.on("GET", "/user", Reply::json(R"({"login":"acme"})"));
        server.on("GET", "/v2/organizations",
                  Reply::json(R"([{"slug":"acme","name":"Acme"},{"slug":"beta","name":"Beta"}])"));
        // The picker's listing is held: the moment is its screen opening while it lists.
        server.on("GET", "/user/repos", [held = listing.opened()](const tarvelo::testing::Request&) {
            held.wait();
            return Reply::json(
                R"([{"id": 1, "full_name": "acme/r1", "private": true, "owner": {"login": "acme"}},)"
                R"({"id": 2, "full_name": "acme/r2", "private": true, "owner": {"login": "acme"}}])");
        });
        // The Updates screen's check waits until the case ends, and never goes beyond this machine.
        settings::updates::Jobs jobs;
        jobs.check = [gate = check.opened()]() -> Result<updater::UpdateCheck> {
            gate.wait();
            return fail("not in this test");
        };
        jobs.install = [](const updater::UpdateCheck&) -> Result<void> { return fail("not in this test"); };
        settings::updates::set_jobs(jobs);
        tarvelo::testing::store_token("github-1", "ghp");
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}, {"p2", "Other"}};
        c.accounts = {{"github-1", "Acme", "github", empty_extras()}};
        c.services = {{"API", "p1", "http", std::nullopt, Extras{{"url", "https://api.example.com"}}},
                      {"Shop", "p1", "http", std::nullopt, Extras{{"url", "https://shop.example.com"}}}};
        ASSERT_TRUE(config::save(c).ok());
        model->reload();
        // The window is active and Orca has read it, up to the focused select, before the moments begin.
        std::vector<std::string> said;
        ASSERT_NO_FATAL_FAILURE(speech_support::open_settings_heard(window, root, said));
    }
    void TearDown() override {
        listing.open();
        check.open();
        ModelTest::TearDown();
        settings::updates::set_jobs(settings::updates::Jobs::standard());
    }

    // Puts the focus on the control of the current screen (or the sidebar) with that element id, and lets
    // Orca be done with it.
    void focus_on(const char* id, bool in_sidebar = false) {
        QWidget* scope = in_sidebar ? static_cast<QWidget*>(root->sidebar()) : root->current();
        QWidget* w = scope->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(w, nullptr) << id;
        w->setFocus(Qt::TabFocusReason);
        settle();
        orca::wait_until_done();
    }
    // Types into the focused text field with real keys, a letter at a time.
    void type(const char* text) {
        ASSERT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
        for (const char* c = text; *c; ++c) {
            const std::string key = *c == '_' ? "underscore" : std::string(1, *c);
            ASSERT_TRUE(orca::press(key)) << key;
        }
        settle();
        orca::wait_until_done();
    }

    // Shows a screen while the focus is on a sidebar entry, which keeps it, and lets Orca be done with it.
    void show_from_sidebar(const std::function<void()>& show) {
        focus_on("nav-general", true);
        show();
        settle();
        orca::wait_until_done();
    }
    void select_from_sidebar(settings::Selection s) {
        show_from_sidebar([&] { root->select(std::move(s)); });
    }
    // Presses the key on the control of the current screen with that element id and waits for the next
    // screen to be shown.
    void press_on(const char* id, const char* key = "Return") {
        const View* shown = root->current();
        focus_on(id);
        ASSERT_TRUE(orca::press(key)) << key;
        ASSERT_TRUE(wait_for([&] { return root->current() != shown; })) << id;
        settle();
        orca::wait_until_done();
    }

    HttpServer server;
    tarvelo::testing::DefaultClientAt at{server};
    view_support::Gate listing, check;
    QWidget* window = nullptr;
    QPointer<settings::Settings> root;
};

// Each of the texts spoken once, in this order.
void expect_heard_once_in_order(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
    size_t from = 0;
    for (const std::string& text : heard) {
        EXPECT_EQ(orca::count_holding(said, text), 1u) << text << " in\n" << orca::lines(said);
        // In order: each after the one before.
        while (from < said.size() && said[from].find(text) == std::string::npos) ++from;
        EXPECT_LT(from, said.size()) << text << " after the one before, in\n" << orca::lines(said);
    }
}

}  // namespace

// Each moment starts from the control the user works it with and presses its key; Orca speaks the new
// screen's title once, as a panel, and the control the focus lands on once.
TEST_F(ScreensSpeechTest, ANewScreenIsHeardByItsTitleAndWhereTheFocusLands) {
    auto project = [&](const char* id) {
        root->select(selection::Project{id});
        settle();
    };
    auto open_item = [&] {
        project("p1");
        press_on("item-1");
    };
    auto token = [&](const char* provider, const char* typed) {
        root->show_screen(screen::Connect{provider});
        settle();
        for (QLineEdit* line : root->current()->findChildren<QLineEdit*>())
            if (line->echoMode() == QLineEdit::Password) line->setFocus(Qt::TabFocusReason);
        settle();
        orca::wait_until_done();
        type(typed);
    };
    struct Moment {
        const char* name;
        std::function<void()> before;
        const char* key;
        std::vector<std::string> heard;  // each spoken once, in this order
    };
    const Moment moments[] = {
        {"Enter on an item row",
         [&] { project("p1"), focus_on("item-0"); },
         "Return",
         {"API panel", "Back push button"}},
        {"Escape", open_item, "Escape", {"Web panel", "Shop push button"}},
        {"Back", [&] { open_item(), focus_on("back"); }, "Return", {"Web panel", "Shop push button"}},
        {"Add Item",
         [&] { project("p1"), focus_on("add-item"); },
         "Return",
         {"Add Item panel", "Back push button"}},
        {"the sidebar into the screen",
         [&] { project("p1"), focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Web panel", "Delete Project push button"}},
        {"Create",
         [&] {
             root->show_screen(screen::NewProject{});
             settle();
             root->current()->findChild<QLineEdit*>()->setFocus(Qt::TabFocusReason);
             settle();
             type("Fresh");
         },
         "Return",
         {"Fresh panel", "Name text"}},
        {"Connect accepted", [&] { token("github", "ghp_new"); }, "Return", {"acme panel", "Name text"}},
        {"Connect with several scopes",
         [&] { token("buildkite", "bk"); },
         "Return",
         {"Choose Organization panel", "Acme push button"}},
        {"a scope picked", [&] { focus_on("choice-1"); }, "Return", {"Beta panel", "Name text"}},
        {"opening the picker",
         [&] {
             project("p1");
             settings::Settings::navigate(settings::Handle(root), screen::AddItem{"p1"});
             settle();
             focus_on("from-github-1");
         },
         "Return",
         {"Acme panel", "Loading repositories…"}},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        m.before();
        const size_t mark = orca::mark();
        ASSERT_TRUE(orca::press(m.key));
        const std::vector<std::string> said = orca::heard_after(mark, m.heard.back());
        expect_heard_once_in_order(said, m.heard);
        EXPECT_EQ(orca::count_holding(said, "layered pane"), 0u) << orca::lines(said);
    }
}

// The first arrival at a screen reads its caption with its title and the control the focus lands on; a
// return to a screen that shows a caption heard in the window reads the title and the control alone: on
// Escape and Back, after Add, Add 2, a delete and Create, and from the sidebar.
TEST_F(ScreensSpeechTest, AReturnToAScreenReadsItsTitleAndTheFocusedControlNotItsCaption) {
    listing.open();
    const std::string item_note(providers::ITEM_NOTE);
    const std::string token_help(providers::provider_info("gitlab")->token_help);
    const std::string updates_note = "tarvelo checks for updates by itself.";
    auto web = [&] { select_from_sidebar(selection::Project{"p1"}); };
    auto add_form = [&] {
        web();
        press_on("add-item");
        press_on("check-tcp");
        const QList<QLineEdit*> fields = root->current()->findChildren<QLineEdit*>();
        ASSERT_EQ(fields.size(), 3);
        for (auto [field, text] : {std::pair{fields[0], "DB"}, std::pair{fields[1], "db.example.com"},
                                   std::pair{fields[2], "5432"}})
            field->setText(QString::fromLatin1(text));
        settle();
        fields[2]->setFocus(Qt::TabFocusReason);
        settle();
        orca::wait_until_done();
    };
    auto picker = [&] {
        web();
        press_on("add-item");
        press_on("from-github-1");
        ASSERT_TRUE(wait_for([&] {
            return root->current()->findChild<QWidget*>(QStringLiteral("remote-acme/r2")) != nullptr;
        }));
        for (const char* id : {"remote-acme/r1", "remote-acme/r2"})
            root->current()->findChild<QAbstractButton*>(QString::fromLatin1(id))->click();
        settle();
        focus_on("action");
    };
    auto confirm_delete = [&] {
        web();
        press_on("item-1");
        focus_on("delete-item");
        ASSERT_TRUE(orca::press("Return"));
        ASSERT_TRUE(wait_for([] { return QApplication::activeModalWidget() != nullptr; }));
        settle();
        orca::wait_until_done();
        // From Cancel, where the dialog opens, to Delete.
        ASSERT_TRUE(orca::press("Tab"));
        settle();
        orca::wait_until_done();
    };
    auto new_project = [&] {
        root->show_screen(screen::NewProject{});
        settle();
        root->current()->findChild<QLineEdit*>()->setFocus(Qt::TabFocusReason);
        settle();
        type("Fresh");
    };
    struct Moment {
        const char* name;
        std::function<void()> before;
        const char* key;
        std::vector<std::string> heard;  // each spoken once, in this order
        std::string caption;
        size_t captions;  // how often the caption is spoken: once on the first arrival, never on a return
    };
    const Moment moments[] = {
        {"the first arrival, from the sidebar",
         [&] { web(), focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Web panel", item_note, "Delete Project push button"},
         item_note,
         1},
        {"from the sidebar again",
         [&] { focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Web panel", "Delete Project push button"},
         item_note,
         0},
        {"Escape",
         [&] { web(), press_on("item-1"); },
         "Escape",
         {"Web panel", "Shop push button"},
         item_note,
         0},
        {"Back",
         [&] { web(), press_on("item-1"), focus_on("back"); },
         "Return",
         {"Web panel", "Shop push button"},
         item_note,
         0},
        {"Add", add_form, "Return", {"Web panel", "Add Item push button"}, item_note, 0},
        {"Add 2", picker, "Return", {"Web panel", "Add Item push button"}, item_note, 0},
        {"a delete", confirm_delete, "Return", {"Web panel", "DB push button"}, item_note, 0},
        {"Create", new_project, "Return", {"Fresh panel", "Name text"}, item_note, 0},
        {"the first arrival at Updates",
         [&] { select_from_sidebar(selection::Updates{}), focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Updates panel", updates_note, "Check for updates push button"},
         updates_note,
         1},
        {"Updates again",
         [&] { focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Updates panel", "Check for updates push button"},
         updates_note,
         0},
        {"the first arrival at Connect",
         [&] {
             show_from_sidebar([&] { root->show_screen(screen::Connect{"gitlab"}); });
             focus_on("nav-project-0", true);
         },
         "shift+Tab",
         {"Connect GitLab CI panel", token_help, "API token password text"},
         token_help,
         1},
        {"Connect again",
         [&] { focus_on("nav-project-0", true); },
         "shift+Tab",
         {"Connect GitLab CI panel", "API token password text"},
         token_help,
         0},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(m.before());
        const size_t mark = orca::mark();
        ASSERT_TRUE(orca::press(m.key));
        const std::vector<std::string> said = orca::heard_after(mark, m.heard.back());
        expect_heard_once_in_order(said, m.heard);
        EXPECT_EQ(orca::count_holding(said, m.caption), m.captions) << orca::lines(said);
    }
}

// Enter or Space on a sidebar entry shows its screen while the focus stays on the entry: Orca tells the
// new screen by its title, once, and reads no screen the focus did not go to.
TEST_F(ScreensSpeechTest, AnEnterOnASidebarEntryTellsTheNewScreen) {
    struct Moment {
        const char* entry;
        const char* key;
        const char* title;
    };
    const Moment moments[] = {
        {"nav-project-1", "Return", "Other"},         {"nav-account-0", "Return", "Acme"},
        {"nav-add-account", "Return", "Add Account"}, {"nav-new-project", "Return", "New Project"},
        {"nav-general", "Return", "General"},         {"nav-project-0", "space", "Web"},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.entry);
        focus_on(m.entry, true);
        QWidget* entry = QApplication::focusWidget();
        const View* shown = root->current();
        const size_t mark = orca::mark();
        ASSERT_TRUE(orca::press(m.key));
        ASSERT_TRUE(wait_for([&] { return root->current() != shown; }));
        const std::vector<std::string> said = orca::heard_after(mark, m.title);
        EXPECT_EQ(orca::count_holding(said, m.title), 1u) << orca::lines(said);
        EXPECT_EQ(orca::count_holding(said, "panel"), 0u) << orca::lines(said);
        EXPECT_EQ(QApplication::focusWidget(), entry);
    }
}

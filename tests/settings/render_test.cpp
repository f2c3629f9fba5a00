// test-session: --x --keyring --no-watcher --no-notify
// A render that changes nothing changes nothing: with the focus on any kind of control of the settings
// window, poll rounds and an update-check result re-render the window, and the focused control stays the
// same widget with the focus, no focus event reaching it and none told to a screen reader, and no control
// tells a screen reader of a new name, description, state or value.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "../providers/service_support.hpp"
#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/picker.hpp"
#include "settings/settings.hpp"
#include "support/http_server.hpp"
#include "support/qt/screen_reader.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace selection = settings::selection;

namespace {

// The accessibility Focus events sent while it lives, and the changes of a name, description, state or
// value, each as its kind and the element id of the control it is about.
std::vector<QObject*> told_focus;
std::vector<std::string> told_changes;

struct HearFocus {
    HearFocus() {
        told_focus.clear();
        told_changes.clear();
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            const char* kind = nullptr;
            switch (event->type()) {
                case QAccessible::Focus:
                    told_focus.push_back(event->object());
                    return;
                case QAccessible::NameChanged:
                    kind = "name";
                    break;
                case QAccessible::DescriptionChanged:
                    kind = "description";
                    break;
                case QAccessible::StateChanged:
                    kind = "state";
                    break;
                case QAccessible::ValueChanged:
                    kind = "value";
                    break;
                default:
                    return;
            }
            QObject* about = event->object();
            told_changes.push_back(std::string(kind) + " of " +
                                   (about ? about->objectName().toStdString() : std::string("?")));
        });
    }
    ~HearFocus() { QAccessible::installUpdateHandler(nullptr); }
};

// A control as the tests name it: its element id, else its kind.
std::string name_of(const QObject* w) {
    if (!w) return "(none)";
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
        .toStdString();
}

// What a screen reader was told of a text field's text or caret, in the order it was told, with the focus
// events among them: a reader that hears of a field's text or caret before its focus moves to the field
// silently, and then passes over its focus event.
std::vector<std::pair<QAccessible::Event, QPointer<QObject>>> told_in_order;

// The controls of one window that take the focus while it lives, in order: as Qt tells the widgets and as
// a screen reader is told.
struct FocusTrail : QObject {
    explicit FocusTrail(QWidget* window) : window(window) {
        qApp->installEventFilter(this);
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            switch (event->type()) {
                case QAccessible::Focus:
                    told_focus.push_back(event->object());
                    break;
                case QAccessible::TextCaretMoved:
                case QAccessible::TextInserted:
                case QAccessible::TextRemoved:
                case QAccessible::TextUpdated:
                case QAccessible::TextSelectionChanged:
                    // A reader presents these of a text field, where they move it there silently.
                    if (!qobject_cast<QLineEdit*>(event->object())) return;
                    break;
                default:
                    return;
            }
            told_in_order.emplace_back(event->type(), event->object());
        });
        told_focus.clear();
        told_in_order.clear();
    }
    // What was told of the control before its first focus event.
    std::vector<std::string> told_before_focus(const QObject* control) const {
        std::vector<std::string> out;
        for (const auto& [what, about] : told_in_order) {
            if (about != control) continue;
            if (what == QAccessible::Focus) break;
            out.push_back(what == QAccessible::TextCaretMoved ? "caret moved"
                          : what == QAccessible::TextInserted ? "text inserted"
                          : what == QAccessible::TextRemoved  ? "text removed"
                          : what == QAccessible::TextUpdated  ? "text updated"
                                                              : "selection changed");
        }
        return out;
    }
    ~FocusTrail() override {
        qApp->removeEventFilter(this);
        QAccessible::installUpdateHandler(nullptr);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* w = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::FocusIn && w && w->window() == window) focused.push_back(name_of(w));
        return false;
    }
    std::vector<std::string> told() const {
        std::vector<std::string> out;
        for (QObject* o : told_focus) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && w->window() == window) out.push_back(name_of(w));
        }
        return out;
    }
    QWidget* window;
    std::vector<std::string> focused;
};

// The name of the innermost named panel around the control, as a screen reader reads it out when the focus
// comes into it: the screen it is on. "(layered pane)" when an unnamed stack stands in the way first, which
// a reader speaks by its role.
std::string heard_in(QWidget* control) {
    QAccessibleInterface* at = control ? QAccessible::queryAccessibleInterface(control) : nullptr;
    for (at = at ? at->parent() : nullptr; at; at = at->parent()) {
        if (at->role() == QAccessible::LayeredPane && at->text(QAccessible::Name).isEmpty())
            return "(layered pane)";
        if (at->role() == QAccessible::Grouping && !at->text(QAccessible::Name).isEmpty())
            return at->text(QAccessible::Name).toStdString();
    }
    return "(none)";
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

class RenderTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        ASSERT_TRUE(tarvelo::testing::screen_reader_present());
        server.on("GET", "/user/repos",
                  Reply::json(R"([{"id":1,"full_name":"acme/web","private":true,"owner":{"login":"acme"}},
                                  {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}}])"));
        server.on("GET", "/user", Reply::json(R"({"login":"acme"})"));
        tarvelo::testing::store_token("github-1", "ghp");
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}, {"p2", "Other"}};
        c.accounts = {{"github-1", "Acme", "github", empty_extras()}};
        c.services = {{"API", "p1", "http", std::nullopt, Extras{{"url", "https://api.example.com"}}},
                      {"Docs", "p2", "http", std::nullopt, Extras{{"url", "https://docs.example.com"}}},
                      {"Shop", "p1", "http", std::nullopt, Extras{{"url", "https://shop.example.com"}}}};
        ASSERT_TRUE(config::save(c).ok());
        start = c;
        model->reload();
        windows::open_settings_window();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        window = windows::settings_window();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        settle();
    }

    // A poll round: every row's detail is new.
    void status_round(int round) {
        model->store_statuses({view_support::row("API", Health::Ok, "Web", 1'700'000'000 + round),
                               view_support::row("Docs " + std::to_string(round), Health::Failing, "Other")});
        settle();
    }

    config::Config start;
    HttpServer server;
    tarvelo::testing::DefaultClientAt at{server};
    QPointer<settings::Settings> root;
    QPointer<QWidget> window;
};

}  // namespace

TEST_F(RenderTest, RoundsAndAnUpdateCheckLeaveTheFocusedControlAlone) {
    const settings::Handle handle(root);
    struct Case {
        const char* kind;
        std::function<void()> open;
        std::function<QWidget*()> control;
    };
    auto in_screen = [this](const char* id) {
        return [this, id]() -> QWidget* {
            return root->current()->findChild<QWidget*>(QString::fromLatin1(id));
        };
    };
    auto project = [this] { root->select(selection::Project{"p1"}); };
    auto general = [this] { root->select(selection::General{}); };
    const Case cases[] = {
        {"button", project, in_screen("add-item")},
        {"icon button", project, in_screen("move-down")},
        {"row", project, in_screen("item-0")},
        {"sidebar entry", project,
         [this]() -> QWidget* {
             return root->sidebar()->findChild<QWidget*>(QStringLiteral("nav-project-1"));
         }},
        {"switch", general, in_screen("notifications")},
        {"select", general, in_screen("select")},
        {"field", project, [this]() -> QWidget* { return root->current()->findChild<QLineEdit*>(); }},
        {"item field",
         [&] {
             project();
             settings::Settings::navigate(handle, screen::Item{0});
         },
         [this]() -> QWidget* { return root->current()->findChild<QLineEdit*>(); }},
        {"account field", [this] { root->select(selection::Account{"github-1"}); },
         [this]() -> QWidget* { return root->current()->findChild<QLineEdit*>(); }},
        {"picker row",
         [&] {
             project();
             settings::Settings::navigate(handle, screen::AddItem{"p1"});
             settings::Settings::navigate(handle, screen::PickRemote{"p1", "github-1"});
             settle();
             ASSERT_TRUE(wait_for([this] {
                 auto* picker = dynamic_cast<settings::items::PickRemote*>(root->current());
                 return picker && std::holds_alternative<settings::items::listing::Loaded>(picker->listing());
             }));
             settle();
         },
         in_screen("remote-acme/api")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.open();
        settle();
        QPointer<QWidget> control = c.control();
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_EQ(QApplication::focusWidget(), control.data());

        int focus_events = 0;
        view_support::EventTap tap(control, [&](QEvent* e) {
            if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) ++focus_events;
        });
        const HearFocus hear;
        const int screen_renders = root->current()->render_count();
        const int sidebar_renders = root->render_count();
        for (int round = 0; round < 3; ++round) status_round(round);
        updater::Update update;
        update.version = "9.9.9";
        model->store_update(updater::UpdateCheck{update, "0.2.0"});
        settle();
        // The window did render, four times over.
        EXPECT_GE(root->current()->render_count(), screen_renders + 4);
        EXPECT_GE(root->render_count(), sidebar_renders + 4);
        EXPECT_EQ(focus_events, 0);
        EXPECT_TRUE(told_focus.empty()) << told_focus.size() << " Focus events";
        EXPECT_TRUE(told_changes.empty()) << joined(told_changes);
        EXPECT_EQ(QApplication::focusWidget(), control.data());
        EXPECT_EQ(c.control(), control.data());
    }
}

// A change of screen puts the focus once, on the control the new screen gives it: never first on the
// sidebar's first entry or the screen's panel on the way. Each change starts from the control the user
// works it with, by key; a deleted item hands the focus to its neighbour row (the one after it, else the
// one before, else Add Item), a deleted project or a removed account to the sidebar entry of the screen
// shown next; a picker whose listing runs to the text that tells so. A screen reader hears the new
// screen's title as the focus comes into it, and of a text field the screen fills in nothing before its
// focus.
TEST_F(RenderTest, AChangeOfScreenMovesTheFocusOnce) {
    const settings::Handle handle(root);
    // The picker's listing is held while the case looks at where its screen put the focus.
    view_support::Gate listing;
    server.on("GET", "/user/repos", [held = listing.opened()](const tarvelo::testing::Request&) {
        held.wait();
        return Reply::json(R"([{"id":1,"full_name":"acme/web","private":true,"owner":{"login":"acme"}}])");
    });
    auto focused = [] { return QApplication::focusWidget(); };
    auto focus_on = [this](const char* id) {
        QWidget* w = root->current()->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(w, nullptr) << id;
        w->setFocus(Qt::TabFocusReason);
        settle();
    };
    auto type_in = [this](int position, const char* text) {
        const QList<QLineEdit*> lines = root->current()->findChildren<QLineEdit*>();
        ASSERT_GT(lines.size(), position);
        lines[position]->setFocus(Qt::TabFocusReason);
        lines[position]->setText(QString::fromUtf8(text));
        settle();
    };
    auto open_item = [&](const char* project, const char* row) {
        root->select(selection::Project{project});
        settle();
        focus_on(row);
        QTest::keyClick(focused(), Qt::Key_Return);
        settle();
    };
    // The project screen with the focus on Add Item, and the add-item screen that Enter there opens.
    auto at_add_item = [&](const char* project) {
        root->select(selection::Project{project});
        settle();
        focus_on("add-item");
    };
    auto open_add_item = [&](const char* project) {
        at_add_item(project);
        QTest::keyClick(focused(), Qt::Key_Return);
        settle();
    };
    // Opens the delete dialog of the screen by key, with its confirm button focused.
    auto ask_delete = [&](const char* button) {
        focus_on(button);
        QTest::keyClick(focused(), Qt::Key_Return);
        settle();
        auto* dialog = window->findChild<QDialog*>(QStringLiteral("confirm-dialog"));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        dialog->findChild<QWidget*>(QStringLiteral("confirm"))->setFocus(Qt::TabFocusReason);
        settle();
    };
    struct Case {
        const char* change;
        std::function<void()> before;  // ends with the focus on the control that works the change
        Qt::Key key;
        std::string focus;   // where the focus ends
        std::string screen;  // the title heard as the focus comes in
        bool in_sidebar = false;
    };
    const Case cases[] = {
        {"Enter on an item row",
         [&] { root->select(selection::Project{"p1"}), settle(), focus_on("item-0"); }, Qt::Key_Return,
         "back", "API"},
        {"Escape", [&] { open_item("p1", "item-2"); }, Qt::Key_Escape, "item-2", "Web"},
        {"Back", [&] { open_item("p1", "item-2"), focus_on("back"); }, Qt::Key_Return, "item-2", "Web"},
        {"Add Item", [&] { at_add_item("p1"); }, Qt::Key_Return, "back", "Add Item"},
        {"opening the picker", [&] { open_add_item("p1"), focus_on("from-github-1"); }, Qt::Key_Return,
         "loading", "Acme"},
        {"adding an item",
         [&] {
             open_add_item("p2");
             focus_on("check-http");
             QTest::keyClick(focused(), Qt::Key_Return);
             settle();
             type_in(1, "https://new.example.com");
             type_in(0, "New");
         },
         Qt::Key_Return, "add-item", "Other"},
        {"Create",
         [&] {
             root->show_screen(screen::NewProject{});
             settle();
             type_in(0, "Fresh");
         },
         Qt::Key_Return, "QLineEdit", "Fresh"},
        {"Connect succeeding",
         [&] {
             root->show_screen(screen::Connect{"github"});
             settle();
             for (QLineEdit* line : root->current()->findChildren<QLineEdit*>()) {
                 if (line->echoMode() != QLineEdit::Password) continue;
                 line->setFocus(Qt::TabFocusReason);
                 line->setText(QStringLiteral("ghp_new"));
             }
             settle();
         },
         Qt::Key_Return, "QLineEdit", "acme"},
        {"deleting an item with one after it", [&] { open_item("p1", "item-0"), ask_delete("delete-item"); },
         Qt::Key_Return, "item-1", "Web"},
        {"deleting the last item", [&] { open_item("p1", "item-2"), ask_delete("delete-item"); },
         Qt::Key_Return, "item-0", "Web"},
        {"deleting the only item", [&] { open_item("p2", "item-1"), ask_delete("delete-item"); },
         Qt::Key_Return, "add-item", "Other"},
        {"deleting a project",
         [&] { root->select(selection::Project{"p2"}), settle(), ask_delete("delete-project"); },
         Qt::Key_Return, "nav-general", "(none)", true},
        {"removing an account",
         [&] { root->select(selection::Account{"github-1"}), settle(), ask_delete("remove-account"); },
         Qt::Key_Return, "nav-general", "(none)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(model->save_config(start).ok());
        root->select(selection::General{});
        settle();
        c.before();
        // The key goes to the focused control, or to the confirm button of a dialog that is open: the
        // window below may take the activation back from it at any time, as no window manager rules.
        QWidget* pressed = focused();
        for (auto* dialog : window->findChildren<QDialog*>(QStringLiteral("confirm-dialog")))
            if (dialog->isVisible()) pressed = dialog->findChild<QWidget*>(QStringLiteral("confirm"));
        ASSERT_NE(pressed, nullptr);
        const std::vector<settings::Screen> before = root->history();
        {
            FocusTrail trail(window);
            QTest::keyClick(pressed, c.key);
            settle();
            // Connect's verification comes back later.
            ASSERT_TRUE(wait_for([&] { return root->history() != before; }));
            settle();
            // A dialog that closes hands the activation back to the window, as the window manager does.
            if (!window->isActiveWindow()) {
                window->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(window));
                settle();
            }
            EXPECT_NE(root->history(), before);
            EXPECT_EQ(trail.focused, std::vector<std::string>{c.focus});
            EXPECT_EQ(trail.told(), std::vector<std::string>{c.focus});
            EXPECT_EQ(trail.told_before_focus(focused()), std::vector<std::string>{});
        }
        EXPECT_EQ(heard_in(focused()), c.screen);
        EXPECT_EQ(name_of(focused()), c.focus);
        QWidget* scope = c.in_sidebar ? static_cast<QWidget*>(root->sidebar()) : root->current();
        EXPECT_TRUE(focused() && scope->isAncestorOf(focused()));
    }
}

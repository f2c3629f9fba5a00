// test-session: --x --keyring --no-watcher --no-notify
// A render that changes nothing changes nothing: with the focus on any kind of control of the settings
// window, poll rounds and an update-check result re-render the window, and the focused control stays the
// same widget with the focus, no focus event reaching it and none told to a screen reader, and no control
// tells a screen reader of a new name, description, state or value.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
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
        tarvelo::testing::store_token("github-1", "ghp");
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}, {"p2", "Other"}};
        c.accounts = {{"github-1", "Acme", "github", empty_extras()}};
        c.services = {{"API", "p1", "http", std::nullopt, Extras{{"url", "https://api.example.com"}}}};
        ASSERT_TRUE(config::save(c).ok());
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

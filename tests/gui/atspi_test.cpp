// test-session: --x --no-keyring --no-watcher --no-notify
// What a screen reader reads over the accessibility bus itself, where Qt's bridge adds to what the widgets'
// interfaces tell: the roles and states of the popover's rows, the roles and names of the settings window's
// screen area and screens, and the change of a busy button's state.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLabel>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/popover.hpp"
#include "gui/settings_page.hpp"
#include "settings/settings.hpp"
#include "support/qt/screen_reader.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::row;
using view_support::settle;
using view_support::wait_for;

namespace {

constexpr int kTransient = 28;  // ATSPI_STATE_TRANSIENT

// The reply to a call about the widget's object, made as a screen reader makes it: over the bus, to every
// connection that may answer for it, the first that does. The bridge answers on this thread, so the call
// waits with the event loop running.
std::optional<QDBusMessage> bus_ask(QWidget* w, const QString& interface, const QString& method,
                                    const QList<QVariant>& arguments = {}) {
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(w);
    if (!heard) return std::nullopt;
    const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(heard));
    QDBusConnection session = QDBusConnection::sessionBus();
    for (const QString& name : session.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1Char(':')) || name == session.baseService()) continue;
        QDBusMessage ask = QDBusMessage::createMethodCall(name, path, interface, method);
        ask.setArguments(arguments);
        QDBusPendingCall pending = session.asyncCall(ask, 5000);
        if (!wait_for([&] { return pending.isFinished(); })) continue;
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
        return reply;
    }
    return std::nullopt;
}

// The state set the bridge gives for the widget.
std::optional<uint64_t> bus_state(QWidget* w) {
    const auto reply = bus_ask(w, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
    if (!reply) return std::nullopt;
    QList<uint> words;
    reply->arguments().at(0).value<QDBusArgument>() >> words;
    if (words.size() != 2) return std::nullopt;
    return uint64_t(words[0]) | (uint64_t(words[1]) << 32);
}

// The role the bridge gives for the widget (AT-SPI's numbers), and its name.
std::optional<uint> bus_role(QWidget* w) {
    const auto reply = bus_ask(w, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole"));
    if (!reply) return std::nullopt;
    return reply->arguments().at(0).toUInt();
}
std::string bus_name(QWidget* w) {
    const auto reply = bus_ask(w, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                               {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
    return reply ? reply->arguments().at(0).value<QDBusVariant>().variant().toString().toStdString()
                 : std::string("(no answer)");
}

// AT-SPI's roles.
constexpr uint kFiller = 20, kLabel = 29, kLayeredPane = 30, kPanel = 39, kLink = 88, kTableRow = 90,
               kComment = 97;

// The object path a screen reader knows the widget by.
QString path_of(QWidget* w) {
    return QStringLiteral("/org/a11y/atspi/accessible/%1")
        .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(w)));
}

// The state changes sent over the bus while it lives, each as the state and whether it is on, of the
// objects they name.
class StateChanges : public QObject {
    Q_OBJECT

public:
    StateChanges() {
        QDBusConnection::sessionBus().connect(
            QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
            QStringLiteral("StateChanged"), this, SLOT(changed(QDBusMessage)));
    }
    ~StateChanges() override {
        QDBusConnection::sessionBus().disconnect(
            QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
            QStringLiteral("StateChanged"), this, SLOT(changed(QDBusMessage)));
    }
    std::vector<std::string> of(const QString& path) const {
        std::vector<std::string> out;
        for (const auto& [at, change] : heard)
            if (at == path) out.push_back(change);
        return out;
    }

public slots:
    void changed(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2) return;
        heard.emplace_back(message.path(),
                           args.at(0).toString().toStdString() + " " + std::to_string(args.at(1).toInt()));
    }

private:
    std::vector<std::pair<QString, std::string>> heard;
};

}  // namespace

class AccessibilityBusTest : public view_support::ModelTest {};

// A popover row is kept across rounds and tells its changes: the bus never marks it transient (a
// snapshot a screen reader must not keep), with a link or without. A row with a link is a link; one
// without is a row, never a label, whose description a screen reader would not speak.
TEST_F(AccessibilityBusTest, PopoverRowsAreLinksOrRowsThatAreNotTransient) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    model->store_statuses({row("deploy", Health::Failing, "Web", 0, "https://ci.example.org/7"),
                           row("db", Health::Warning, "Web")});
    QWidget window;
    window.resize(400, 554);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    popover::Actions actions;
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    auto* view = new Popover(*model, &window, actions);
    layout->addWidget(view);
    window.show();
    settle();
    for (const auto& [id, role] : {std::pair{"row-0-0", kLink}, std::pair{"row-0-1", kTableRow}}) {
        SCOPED_TRACE(id);
        QWidget* row = view->findChild<QWidget*>(id);
        const std::optional<uint64_t> state = bus_state(row);
        ASSERT_TRUE(state.has_value());
        EXPECT_FALSE(*state & (uint64_t(1) << kTransient));
        EXPECT_EQ(bus_role(row), role);
        EXPECT_NE(bus_role(row), kLabel);
    }
}

// The settings window's screen area is passed over, not a "layered pane" said each time the focus comes
// into it, and each screen is a panel named by its title, said as the focus comes into it. A screen
// reader reads a panel's labels out with it: a help text beneath a control, which it hears as the
// control's description, is a note instead.
TEST_F(AccessibilityBusTest, TheScreenAreaIsPassedOverAndAScreenIsAPanelNamedByItsTitle) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    config::Config c = config::default_config();
    c.projects = {{"p1", "Web"}};
    ASSERT_TRUE(config::save(c).ok());
    model->reload();
    windows::open_settings_window();
    settings::Settings* root = windows::settings_view();
    ASSERT_NE(root, nullptr);
    root->select(settings::selection::Project{"p1"});
    settle();
    QWidget* area = root->findChild<QWidget*>(QStringLiteral("settings-screen"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(bus_role(area), kFiller);
    EXPECT_NE(bus_role(area), kLayeredPane);
    EXPECT_EQ(bus_role(root->current()->page()), kPanel);
    EXPECT_EQ(bus_name(root->current()->page()), "Web");
    for (const char* help : {"Shown as a section title in the popover.",
                             "The sidebar and the popover list projects in this order."}) {
        SCOPED_TRACE(help);
        QLabel* shown = nullptr;
        for (QLabel* label : root->current()->findChildren<QLabel*>())
            if (label->text() == QString::fromUtf8(help)) shown = label;
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(bus_role(shown), kComment);
    }
    settings::Settings::navigate(settings::Handle(root), settings::screen::AddItem{"p1"});
    settle();
    EXPECT_EQ(bus_name(root->current()->page()), "Add Item");
}

// A button at work tells a screen reader so over the bus when its work starts and when it ends, as the
// object the reader knows it by; a render that sets the same state again tells nothing.
TEST_F(AccessibilityBusTest, ABusyButtonTellsWhenItsWorkStartsAndEnds) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new ui::Button(QStringLiteral("check"), QStringLiteral("Check for updates"));
    layout->addWidget(button);
    window.show();
    settle();
    const QString path = path_of(button);
    const StateChanges changes;
    button->set_loading(true);
    EXPECT_TRUE(wait_for([&] { return !changes.of(path).empty(); }));
    button->set_loading(true);
    button->set_loading(false);
    EXPECT_TRUE(wait_for([&] { return changes.of(path).size() >= 2; }));
    button->set_loading(false);
    settle();
    EXPECT_EQ(changes.of(path), (std::vector<std::string>{"busy 1", "busy 0"}));
}

#include "atspi_test.moc"

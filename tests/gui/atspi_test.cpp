// test-session: --x --no-keyring --no-watcher --no-notify
// What a screen reader reads over the accessibility bus itself, where Qt's bridge adds to what the widgets'
// interfaces tell: the states of the popover's rows, and the change of a busy button's state.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "gui/popover.hpp"
#include "gui/settings_page.hpp"
#include "support/qt/screen_reader.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::row;
using view_support::settle;
using view_support::wait_for;

namespace {

constexpr int kTransient = 28;  // ATSPI_STATE_TRANSIENT

// The state set the bridge gives for the widget, asked as a screen reader asks: over the bus, of every
// connection that answers for the widget's object. The bridge answers on this thread, so the call waits
// with the event loop running.
std::optional<uint64_t> bus_state(QWidget* w) {
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(w);
    if (!heard) return std::nullopt;
    const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(heard));
    QDBusConnection session = QDBusConnection::sessionBus();
    for (const QString& name : session.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1Char(':')) || name == session.baseService()) continue;
        const QDBusMessage ask = QDBusMessage::createMethodCall(
            name, path, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        QDBusPendingCall pending = session.asyncCall(ask, 5000);
        if (!wait_for([&] { return pending.isFinished(); })) continue;
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
        QList<uint> words;
        reply.arguments().at(0).value<QDBusArgument>() >> words;
        if (words.size() != 2) continue;
        return uint64_t(words[0]) | (uint64_t(words[1]) << 32);
    }
    return std::nullopt;
}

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
// snapshot a screen reader must not keep), with a link or without.
TEST_F(AccessibilityBusTest, PopoverRowsAreNotTransient) {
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
    for (const char* id : {"row-0-0", "row-0-1"}) {
        SCOPED_TRACE(id);
        const std::optional<uint64_t> state = bus_state(view->findChild<QWidget*>(id));
        ASSERT_TRUE(state.has_value());
        EXPECT_FALSE(*state & (uint64_t(1) << kTransient));
    }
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

// test-session: --x --no-keyring --no-watcher --no-notify
// What a screen reader reads over the accessibility bus itself, where Qt's bridge adds to what the widgets'
// interfaces tell: the states of the popover's rows.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVBoxLayout>
#include <optional>

#include "gui/popover.hpp"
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

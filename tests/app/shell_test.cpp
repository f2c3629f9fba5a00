// test-session: --watcher --no-keyring --no-notify
// The launch step with a tray: status lists become the tray's look and reach the model, tray clicks and
// menu choices become window actions, and Quit ends the application with status 0.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "app/launch.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"
#include "gui/tray.hpp"
#include "gui/tray_dbus.hpp"
#include "gui/windows.hpp"
#include "support/qt_wait.hpp"

using namespace tarvelo;
using tarvelo::testing::wait_for;

// Just the signal half of org.freedesktop.portal.Settings.
class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

namespace {

// What start-up made; the launch step runs once per process.
struct Shell {
    runtime::Runtime runtime;
    std::shared_ptr<channel::Sender> sender;
    std::shared_ptr<PollerControl> control = std::make_shared<PollerControl>();
    std::string service;
};
Shell* shell = nullptr;

StatusRow row(const char* key, Health health) {
    StatusRow r;
    r.key = key;
    r.name = key;
    r.health = health;
    return r;
}

QDBusConnection host_bus() {
    static QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "test-host");
    return bus;
}

QDBusMessage item_call(const char* path, const char* interface, const char* method,
                       const QVariantList& args) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(QString::fromStdString(shell->service), path, interface, method);
    m.setArguments(args);
    return host_bus().call(m, QDBus::Block, 5000);
}

QVariant property(const char* name) {
    const QDBusMessage reply = item_call(tray::item_path, "org.freedesktop.DBus.Properties", "Get",
                                         {QStringLiteral("org.kde.StatusNotifierItem"), QString(name)});
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

std::string tooltip() {
    return qdbus_cast<tray::wire::ToolTip>(property("ToolTip")).title.toStdString();
}
std::string title() {
    return property("Title").toString().toStdString();
}
// The 32 px picture among the sizes the item offers.
std::vector<uint8_t> icon() {
    for (const auto& pixmap : qdbus_cast<tray::wire::Pixmaps>(property("IconPixmap")))
        if (pixmap.width == 32) return {pixmap.bytes.begin(), pixmap.bytes.end()};
    return {};
}

void activate(const char* method) {
    (void)item_call(tray::item_path, "org.kde.StatusNotifierItem", method, {5, 5});
}

void menu_click(int id) {
    (void)item_call(tray::menu_path, "com.canonical.dbusmenu", "Event",
                    {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
}

void send(std::vector<StatusRow> rows) {
    ASSERT_TRUE(shell->sender->send(app_event::Statuses{std::move(rows)}));
}

}  // namespace

TEST(Shell, ModelStartsFromTheLatestListAndLaterListsArrive) {
    // The first list was stored before the launch step ran.
    EXPECT_EQ(model::AppModel::get().statuses().size(), 1u);
    send({row("a", Health::Ok), row("b", Health::Unknown)});
    ASSERT_TRUE(wait_for([] { return model::AppModel::get().statuses().size() == 2; }));
}

TEST(Shell, StatusListsSetTheTraysLook) {
    tray::wire::register_types();
    send({row("a", Health::Failing), row("b", Health::Warning), row("c", Health::Failing),
          row("d", Health::Ok)});
    ASSERT_TRUE(wait_for([] { return tooltip() == "tarvelo: 2 failing, 1 warning"; })) << tooltip();
    EXPECT_EQ(title(), "2");
    // No portal and not GNOME: nothing tells the panel's look.
    EXPECT_EQ(icon(), tray::panel_icon(Health::Failing, std::nullopt).argb);
    EXPECT_EQ(model::AppModel::get().statuses().size(), 4u);

    send({row("b", Health::Warning)});
    ASSERT_TRUE(wait_for([] { return tooltip() == "tarvelo: 0 failing, 1 warning"; })) << tooltip();
    EXPECT_EQ(title(), "");
    EXPECT_EQ(icon(), tray::panel_icon(Health::Warning, std::nullopt).argb);

    send({});
    ASSERT_TRUE(wait_for([] { return tooltip() == "tarvelo: 0 failing, 0 warning"; })) << tooltip();
    EXPECT_EQ(icon(), tray::panel_icon(Health::Ok, std::nullopt).argb);
    EXPECT_TRUE(model::AppModel::get().statuses().empty());
}

TEST(Shell, PrimaryActivationTogglesThePopover) {
    ASSERT_EQ(windows::popover_window(), nullptr);
    activate("Activate");
    ASSERT_TRUE(wait_for([] { return windows::popover_window() != nullptr; }));
    activate("SecondaryActivate");
    activate("ContextMenu");
    activate("Activate");
    ASSERT_TRUE(wait_for([] { return windows::popover_window() == nullptr; }));
    // The two other clicks did nothing: a third primary activation opens it again.
    activate("Activate");
    ASSERT_TRUE(wait_for([] { return windows::popover_window() != nullptr; }));
    activate("Activate");
    ASSERT_TRUE(wait_for([] { return windows::popover_window() == nullptr; }));
}

TEST(Shell, TheIconFollowsWhatThePortalTellsOfThePanel) {
    send({row("w", Health::Warning)});
    ASSERT_TRUE(wait_for([] { return icon() == tray::panel_icon(Health::Warning, std::nullopt).argb; }));

    // A portal appears and tells a look; no new list arrives. Dark, light, then no preference.
    PortalSettings portal;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal");
    ASSERT_TRUE(
        bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    const std::pair<uint, tray::Icon> steps[] = {
        {1u, tray::render_icon(Health::Warning, true)},
        {2u, tray::render_icon(Health::Warning, false)},
        {0u, tray::panel_icon(Health::Warning, std::nullopt)},
    };
    for (const auto& [scheme, want] : steps) {
        // Sent until the subscription has seen the portal's name.
        ASSERT_TRUE(wait_for([&] {
            emit portal.SettingChanged("org.freedesktop.appearance", "color-scheme",
                                       QDBusVariant(QVariant(scheme)));
            return icon() == want.argb;
        })) << scheme;
    }
    bus.unregisterService("org.freedesktop.portal.Desktop");
}

TEST(Shell, MenuEntries) {
    menu_click(1);  // Show status
    ASSERT_TRUE(wait_for([] { return windows::popover_window() != nullptr; }));
    menu_click(2);  // Settings…: the popover closes, the settings window opens
    ASSERT_TRUE(wait_for([] { return windows::settings_window() != nullptr; }));
    EXPECT_EQ(windows::popover_window(), nullptr);

    // With a tray, closing every window leaves the program running.
    windows::settings_window()->close();
    QCoreApplication::processEvents();
    QTimer::singleShot(50, qApp, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QApplication::exec(), 7);  // ended by the timer, not by the closed window

    // Quit ends the application's run with status 0.
    QTimer::singleShot(0, qApp, [] {
        QDBusMessage m = QDBusMessage::createMethodCall(QString::fromStdString(shell->service),
                                                        tray::menu_path, "com.canonical.dbusmenu", "Event");
        m.setArguments({3, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        host_bus().asyncCall(m);
    });
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    Shell s;
    shell = &s;
    auto [first, receiver] = channel::unbounded();
    channel::Sender plain = first;
    s.sender = std::make_shared<channel::Sender>(std::move(first));
    s.control->store_latest({row("early", Health::Ok)});
    main::LaunchOptions options;
    options.bus_timeout_ms = 2000;
    options.refresh_period = std::chrono::milliseconds(20);
    main::launch({s.runtime.handle(), s.sender, s.control, std::move(plain), std::move(receiver)}, options);
    s.service = "org.kde.StatusNotifierItem-" + std::to_string(QCoreApplication::applicationPid()) + "-1";
    return RUN_ALL_TESTS();
}

#include "shell_test.moc"

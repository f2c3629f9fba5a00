// test-session: --no-keyring --no-watcher --no-notify
// The dark flag's source: the desktop portal's colour scheme, read once without waiting and then
// followed through SettingChanged.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <chrono>
#include <optional>
#include <thread>

#include "app/launch.hpp"
#include "gui/portal.hpp"
#include "support/qt_wait.hpp"

using tarvelo::portal::ColorScheme;
using tarvelo::testing::wait_for;

// A stand-in for org.freedesktop.portal.Settings on the session bus.
class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint scheme = 1;

public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(0u));
        // Read answers with a variant inside a variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

TEST(Portal, WithoutAPortalTheSchemeIsLight) {
    ColorScheme scheme;
    tarvelo::testing::keep_turning();
    EXPECT_FALSE(scheme.dark());
}

TEST(Portal, ReadsThenFollowsTheScheme) {
    PortalSettings settings;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal");
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &settings,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));

    ColorScheme scheme;
    EXPECT_FALSE(scheme.dark());  // the first read doesn't block
    EXPECT_FALSE(scheme.tells());
    QSignalSpy changed(&scheme, &ColorScheme::changed);
    ASSERT_TRUE(wait_for([&] { return scheme.dark(); }));
    EXPECT_TRUE(scheme.tells());
    EXPECT_EQ(changed.count(), 1);

    emit settings.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(QVariant(2u)));
    emit settings.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(wait_for([&] { return !scheme.dark(); }));
    EXPECT_TRUE(scheme.tells());
    EXPECT_EQ(changed.count(), 2);

    // "No preference" keeps the windows light, but tells nothing.
    emit settings.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant(0u)));
    ASSERT_TRUE(wait_for([&] { return !scheme.tells(); }));
    EXPECT_FALSE(scheme.dark());
    EXPECT_EQ(changed.count(), 2);
    bus.unregisterService("org.freedesktop.portal.Desktop");
}

// The tray draws for a look only where one is told: GNOME's panels are dark whatever the portal says;
// elsewhere the portal's dark or light decides, and without either the look is unknown.
TEST(Portal, DarkFlagIsKnownOnGnomeOrWhenThePortalSaysIt) {
    using tarvelo::main::dark_flag;
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    EXPECT_EQ(dark_flag(), std::optional<bool>(true));
    unsetenv("XDG_CURRENT_DESKTOP");
    tarvelo::testing::keep_turning();
    EXPECT_EQ(dark_flag(), std::nullopt);  // no portal

    PortalSettings settings;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal-flag");
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &settings,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    struct Case {
        uint scheme;
        std::optional<bool> dark;
    };
    const Case cases[] = {{1, true}, {0, std::nullopt}, {2, false}, {0, std::nullopt}, {1, true}};
    for (const Case& c : cases) {
        // Sent until the subscription has seen the portal's name.
        ASSERT_TRUE(wait_for([&] {
            emit settings.SettingChanged("org.freedesktop.appearance", "color-scheme",
                                         QDBusVariant(QVariant(c.scheme)));
            return dark_flag() == c.dark;
        })) << c.scheme;
    }
    emit settings.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(wait_for([&] { return dark_flag() == std::optional<bool>(false); }));
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    EXPECT_EQ(dark_flag(), std::optional<bool>(true));
    unsetenv("XDG_CURRENT_DESKTOP");
    bus.unregisterService("org.freedesktop.portal.Desktop");
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "portal_test.moc"

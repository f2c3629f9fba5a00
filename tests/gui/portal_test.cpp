// test-session: --no-keyring --no-watcher --no-notify
// The dark flag's source: the desktop portal's colour scheme, read without waiting however late the
// portal answers or starts, and followed through SettingChanged.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <optional>
#include <thread>

#include "app/launch.hpp"
#include "gui/portal.hpp"
#include "support/qt_wait.hpp"

using tarvelo::portal::ColorScheme;
using tarvelo::testing::wait_for;

// A stand-in for org.freedesktop.portal.Settings on the session bus; it answers Read after `delay_ms`.
class PortalSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint scheme = 1;
    int delay_ms = 0;
    int reads = 0;

public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        ++reads;
        if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(0u));
        // Read answers with a variant inside a variant.
        const QDBusVariant value(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
        if (delay_ms == 0) return value;
        setDelayedReply(true);
        QTimer::singleShot(delay_ms, this,
                           [reply = message().createReply(QVariant::fromValue(value)), bus = connection()] {
                               bus.send(reply);
                           });
        return {};
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

// The stand-in on a connection of its own, holding the portal's name until it goes.
class OnBus {
public:
    OnBus(const QString& name, PortalSettings& settings) : name_(name) {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        ok_ = bus.registerObject("/org/freedesktop/portal/desktop", &settings,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
              bus.registerService("org.freedesktop.portal.Desktop");
    }
    ~OnBus() { QDBusConnection::disconnectFromBus(name_); }
    bool ok() const { return ok_; }

private:
    QString name_;
    bool ok_ = false;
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

// A portal that answers its first read after 3.5 s, as one does at a slow login: the answer counts when
// it comes.
TEST(Portal, FollowsAnAnswerThatComesLate) {
    PortalSettings settings;
    settings.delay_ms = 3500;
    OnBus portal("portal-late", settings);
    ASSERT_TRUE(portal.ok());

    ColorScheme scheme;
    QSignalSpy changed(&scheme, &ColorScheme::changed);
    ASSERT_TRUE(wait_for([&] { return scheme.dark(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(scheme.tells());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(settings.reads, 1);

    // And it is followed after that.
    emit settings.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(wait_for([&] { return !scheme.dark(); }));
    EXPECT_EQ(changed.count(), 2);
}

// No portal at start; one starts later and is read without any SettingChanged; it starts again with
// another answer, which is read too; one that goes away leaves the last answer standing.
TEST(Portal, ReadsAPortalThatStartsLaterOrAgain) {
    ColorScheme scheme;
    tarvelo::testing::keep_turning();
    EXPECT_FALSE(scheme.tells());

    struct Start {
        uint scheme;
        bool dark;
    };
    const Start starts[] = {{1, true}, {2, false}, {1, true}};
    int n = 0;
    for (const Start& start : starts) {
        PortalSettings settings;
        settings.scheme = start.scheme;
        {
            OnBus portal(QStringLiteral("portal-again-%1").arg(++n), settings);
            ASSERT_TRUE(portal.ok());
            ASSERT_TRUE(wait_for([&] { return scheme.tells() && scheme.dark() == start.dark; })) << n;
            EXPECT_EQ(settings.reads, 1) << n;
        }
        tarvelo::testing::keep_turning();
        EXPECT_TRUE(scheme.tells()) << n;
        EXPECT_EQ(scheme.dark(), start.dark) << n;
    }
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

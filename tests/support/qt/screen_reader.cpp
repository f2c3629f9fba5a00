/*
 * Stands in for a desktop's accessibility bus on the session bus. An object registered at
 * /org/a11y/bus under the service org.a11y.Bus answers the address request with the session bus's
 * own address, and its adaptor reports both accessibility and a screen reader as enabled. The
 * first call registers them and then turns the event loop until Qt reports its accessibility
 * active; later calls return that first result.
 */
#include "support/qt/screen_reader.hpp"

#include <QAccessible>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "support/qt_wait.hpp"

namespace {

// GetAddress reads DBUS_SESSION_BUS_ADDRESS, so whoever asks is sent back to the very bus this
// object sits on.
class AccessibilityBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

public slots:
    QString GetAddress() { return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); }
};

// Both properties read through on(), which always gives true.
class AccessibilityStatus : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ on)
    Q_PROPERTY(bool ScreenReaderEnabled READ on)

public:
    explicit AccessibilityStatus(QObject* bus) : QDBusAbstractAdaptor(bus) {}
    bool on() const { return true; }
};

}  // namespace

namespace tarvelo::testing {

bool screen_reader_present() {
    static const bool present = [] {
        QDBusConnection session = QDBusConnection::sessionBus();
        // The bus object has no parent and is never deleted, so its registration lasts for the
        // whole process; the adaptor is its child.
        auto* bus = new AccessibilityBus;
        new AccessibilityStatus(bus);
        // When either registration fails, false is kept for every later call, with no retry.
        if (!session.registerObject(QStringLiteral("/org/a11y/bus"), bus,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAdaptors) ||
            !session.registerService(QStringLiteral("org.a11y.Bus")))
            return false;
        // This uses wait_for's default limit of five seconds.
        return wait_for([] { return QAccessible::isActive(); });
    }();
    return present;
}

}  // namespace tarvelo::testing

#include "screen_reader.moc"

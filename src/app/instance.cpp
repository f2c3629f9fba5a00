#include "app/instance.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include "gui/windows.hpp"

namespace tarvelo::main {

namespace {

const char* const application_interface = "org.freedesktop.Application";

// org.freedesktop.Application as the desktop entry rules define it: the program opens no files and has
// no actions, so Activate is all it serves.
class Application : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    using QObject::QObject;

public slots:
    // Queued: the launch step, posted at start before any call can come in, has run by then.
    void Activate(const QVariantMap&) {
        QTimer::singleShot(0, qApp, [] { bring_up_popover(); });
    }
};

QDBusMessage bus_call(const char* method) {
    return QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", method);
}

enum class Claim { Owned, Taken, Refused };

Claim request_name(QDBusConnection& bus, const QString& name, int timeout_ms) {
    QDBusMessage request = bus_call("RequestName");
    request << name << uint(4);  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    const QDBusMessage reply = bus.call(request, QDBus::Block, timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage) return Claim::Refused;
    switch (reply.arguments().value(0).toUInt()) {
        case 1:  // primary owner
        case 4:  // already the owner
            return Claim::Owned;
        case 3:  // exists
            return Claim::Taken;
        default:
            return Claim::Refused;
    }
}

bool has_owner(QDBusConnection& bus, const QString& name, int timeout_ms) {
    QDBusMessage ask = bus_call("NameHasOwner");
    ask << name;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, timeout_ms);
    // Counted as owned when the bus can't say: ending is safer than a second poller.
    return reply.type() != QDBusMessage::ReplyMessage || reply.arguments().value(0).toBool();
}

}  // namespace

std::string application_path() {
    std::string path = "/";
    for (char c : std::string(TARVELO_APP_ID)) path += c == '.' ? '/' : c;
    return path;
}

void bring_up_popover() {
    windows::show_popover();
}

Start claim_or_hand_over(int timeout_ms) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return Start::Unguarded;
    const QString name = QStringLiteral(TARVELO_APP_ID);
    const QString path = QString::fromStdString(application_path());
    auto* application = new Application(qApp);
    if (!bus.registerObject(path, application, QDBusConnection::ExportAllSlots)) {
        delete application;
        return Start::Unguarded;
    }
    // A running program that ends while it is asked frees the name: this start then takes it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        switch (request_name(bus, name, timeout_ms)) {
            case Claim::Owned:
                return Start::First;
            case Claim::Refused:
                bus.unregisterObject(path);
                delete application;
                return Start::Unguarded;
            case Claim::Taken:
                break;
        }
        QDBusMessage activate =
            QDBusMessage::createMethodCall(name, path, application_interface, QStringLiteral("Activate"));
        activate << QVariantMap();
        const QDBusMessage reply = bus.call(activate, QDBus::Block, timeout_ms);
        if (reply.type() == QDBusMessage::ReplyMessage) return Start::Handed;
        if (has_owner(bus, name, timeout_ms)) return Start::Unanswered;
    }
    return Start::Unanswered;
}

}  // namespace tarvelo::main

#include "instance.moc"

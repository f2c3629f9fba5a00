/*
 * Tracks the desktop's light or dark preference through the XDG portal's Settings interface. The
 * constructor subscribes to SettingChanged, watches the portal's bus name, and issues a first
 * asynchronous Read. A Read goes out again whenever the name gets an owner. Each read is stamped
 * with a serial so only the newest answer is applied. Both paths pass the raw value through
 * scheme_value into apply, which stores it and emits changed only when darkness flips.
 */
#include "gui/portal.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <limits>

namespace tarvelo::portal {

namespace {

const char* const portal_service = "org.freedesktop.portal.Desktop";
const char* const portal_path = "/org/freedesktop/portal/desktop";
const char* const settings_interface = "org.freedesktop.portal.Settings";

}  // namespace

ColorScheme& ColorScheme::instance() {
    // Created on the first call's thread and never deleted.
    static ColorScheme* scheme = new ColorScheme();
    return *scheme;
}

ColorScheme::ColorScheme(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is subscribed or read, so dark() and tells() stay false.
    if (!bus.isConnected()) return;
    // QtDBus matches a slot's parameter types by id; QDBusVariant has none until registered.
    qRegisterMetaType<QDBusVariant>();
    bus.connect(portal_service, portal_path, settings_interface, "SettingChanged", this,
                SLOT(setting_changed(QString, QString, QDBusVariant)));
    auto* names = new QDBusServiceWatcher(QString::fromLatin1(portal_service), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this, &ColorScheme::owner_changed);
    read();
}

void ColorScheme::owner_changed(const QString&, const QString&, const QString& new_owner) {
    // An empty new owner means the portal left; a new owner triggers a read, whose newer serial
    // drops any answer still due from the old one.
    if (!new_owner.isEmpty()) read();
}

void ColorScheme::read() {
    QDBusMessage read =
        QDBusMessage::createMethodCall(portal_service, portal_path, settings_interface, "Read");
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const quint64 serial = ++reads_;
    // No time limit: the interface never waits on the answer, and a portal that goes away ends the
    // call with an error from the bus.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(read, std::numeric_limits<int>::max()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher* call) {
        // Scheduled before the staleness check so every watcher is freed, stale or not.
        call->deleteLater();
        if (serial != reads_) return;
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            apply(scheme_value(reply.arguments().first()));
    });
}

int ColorScheme::scheme_value(const QVariant& value) {
    QVariant inner = value;
    // Read wraps the value in a variant inside a variant; unwrap as many levels as there are.
    for (int depth = 0; depth < 4; ++depth) {
        if (inner.canConvert<QDBusVariant>() && inner.metaType() == QMetaType::fromType<QDBusVariant>()) {
            inner = inner.value<QDBusVariant>().variant();
            continue;
        }
        if (inner.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const auto arg = inner.value<QDBusArgument>();
            // An argument holding anything but a variant yields -1 instead of being read as a
            // number.
            if (arg.currentType() != QDBusArgument::VariantType) return -1;
            QDBusVariant v;
            arg >> v;
            inner = v.variant();
            continue;
        }
        break;
    }
    bool ok = false;
    // Example: variant(variant(uint 1)) unwraps twice to 1, so ok is true and 1 is returned.
    const uint number = inner.toUInt(&ok);
    return ok ? static_cast<int>(number) : -1;
}

void ColorScheme::setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
        apply(scheme_value(value.variant()));
}

void ColorScheme::apply(int value) {
    // A -1 from scheme_value leaves value_ and dark_ as they were.
    if (value < 0) return;
    value_ = value;
    // Only 1 is dark; a change from 0 to 2 updates value_, so tells() turns true, but emits
    // nothing.
    const bool dark = value == 1;
    if (dark == dark_) return;
    dark_ = dark;
    emit changed(dark_);
}

}  // namespace tarvelo::portal

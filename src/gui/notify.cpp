#include "gui/notify.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "core/text.hpp"

namespace tarvelo::notify {

std::string escape_body(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string app_name() {
    std::error_code ec;
    std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    // An executable replaced while running (an installed update) reads as "name (deleted)".
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.resize(name.size() - deleted.size());
    if (ec || name.empty() || !text::is_utf8(name)) return "tarvelo";
    return name;
}

namespace {

std::atomic<unsigned> next_connection{0};

}  // namespace

DbusNotifier::DbusNotifier(std::chrono::milliseconds timeout)
    : timeout(timeout),
      connection_name(QStringLiteral("tarvelo-notify-%1").arg(next_connection.fetch_add(1))),
      application(QString::fromStdString(app_name())) {}

DbusNotifier::~DbusNotifier() {
    if (open) QDBusConnection::disconnectFromBus(connection_name);
}

void DbusNotifier::notify(const std::string& summary, const std::string& body) {
    try {
        std::lock_guard lock(mutex);
        if (!open) {
            // A connection of our own: the shared session connection belongs to the interface thread.
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
            if (!bus.isConnected()) {
                QDBusConnection::disconnectFromBus(connection_name);
                return;
            }
            open = true;
        }
        QDBusConnection bus(connection_name);
        if (!bus.isConnected()) {  // the bus went away; connect afresh next time
            QDBusConnection::disconnectFromBus(connection_name);
            open = false;
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        // fromStdString replaces bytes that aren't UTF-8, which the bus would refuse.
        call << application << 0u << QString() << QString::fromStdString(summary)
             << QString::fromStdString(escape_body(body)) << QStringList() << QVariantMap() << -1;
        // The reply carries only the notice's id; errors and time-outs drop the notice.
        bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    } catch (...) {
        // Nothing may escape into the poller's round.
    }
}

}  // namespace tarvelo::notify

// Desktop notices through the notification server on the session bus (org.freedesktop.Notifications).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <QString>

#include "core/notifier.hpp"

namespace tarvelo::notify {

// The body with &, < and > written as entities: servers may read markup in it, and bodies carry
// service text such as commit messages.
std::string escape_body(const std::string& body);

// The application name of a notice: the running executable's file name, or "tarvelo" when that can't
// be read or isn't valid text.
std::string app_name();

// Sends each notice as one blocking Notify call on a private connection of its own, so it works from
// the poller's thread with no event loop there. A missing bus or server, a refused call or a server that
// doesn't answer within `timeout` drops the notice; the next one tries again.
class DbusNotifier : public Notifier {
public:
    explicit DbusNotifier(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~DbusNotifier() override;
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    void notify(const std::string& summary, const std::string& body) override;

private:
    std::chrono::milliseconds timeout;
    QString connection_name;
    QString application;
    std::mutex mutex;
    bool open = false;
};

}  // namespace tarvelo::notify

/*
 * Runs the launch step on the interface thread, in order: when running as an AppImage it writes
 * the menu icon and desktop entry (only when their bytes differ), builds the model, checks on a
 * private bus connection whether a tray watcher and host exist, and builds the tray item. With a
 * tray it runs the tray loop and icon refresh and returns. Otherwise it opens the popover, quits
 * when the last window closes, and leaves a TrayArrival waiting for a watcher to register the item
 * later. Once the item is in the tray, from the start or later, the shared in_tray flag is set,
 * and lives_in_tray reports it.
 */
#include "app/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/opener.hpp"
#include "core/appimage.hpp"
#include "core/text.hpp"
#include "core/xdg.hpp"
#include "desktop_files.hpp"
#include "gui/model.hpp"
#include "gui/relay.hpp"
#include "gui/windows.hpp"

namespace tarvelo::main {

namespace {

// Maps an errno value to its text through the generic category, so callers must capture errno
// before any call that could change it.
std::string system_error(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F in UTF-8).
bool has_control(std::string_view s) {
    // A lone 0xC2 as the last byte is not a C1 control and passes. For example "a\xC2\x85" is
    // caught at i = 1.
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// True when the file reads back as exactly these bytes; any read failure counts as different.
bool same_content(const std::filesystem::path& path, std::string_view content) {
    // A missing or unreadable file counts as different, so write_if_changed goes on to write it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string current;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EINTR retries the read. Any other error ends the loop with ok false.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        current.append(buffer, static_cast<size_t>(n));
        // Stops once more bytes than expected are read: the file is already known to differ, and a
        // large file need not be read whole.
        if (current.size() > content.size()) break;
    }
    ::close(fd);
    return ok && current == content;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
    return xdg::data_home();
}

std::filesystem::path icon_file(const std::filesystem::path& data) {
    return data / "icons/hicolor/512x512/apps" / (std::string(TARVELO_APP_ID) + ".png");
}

std::filesystem::path desktop_file(const std::filesystem::path& data) {
    return data / "applications" / (std::string(TARVELO_APP_ID) + ".desktop");
}

std::string_view icon_png() {
    // The view spans the bytes of the generated icon object; nothing is copied.
    return {reinterpret_cast<const char*>(generated::icon_png), sizeof(generated::icon_png)};
}

Result<std::string> exec_value(const std::filesystem::path& appimage) {
    const std::string text = text::to_utf8_lossy(appimage.native());
    // Rejected before escaping, since no escape below can carry a control byte.
    if (has_control(text)) return fail("the AppImage path holds a control character");
    // Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` need a backslash, and that backslash is
    // escaped once more at the string level (GLib's reader refuses a bare `\"`); `%` would start a field
    // code.
    std::string out = "\"";
    // For example /a/b$c%d becomes "/a/b\\$c%%d" with its quotes, and each backslash in the path
    // becomes four.
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\\\"";
                break;
            case '`':
                out += "\\\\`";
                break;
            case '$':
                out += "\\\\$";
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string desktop_entry(const std::string& exec, const std::filesystem::path& icon) {
    // One pass over the template, so a path that itself holds a marker is written as it stands.
    constexpr std::string_view exec_marker = "@EXEC@";
    constexpr std::string_view icon_marker = "@ICON@";
    std::string_view rest = generated::desktop_entry_template;
    std::string entry;
    // Each '@' found is either a whole marker, replaced, or copied alone so the scan moves past
    // it. Inserted text is never rescanned. For example "Icon=@ICON@ a@b" gives "Icon=<path> a@b".
    for (size_t at; (at = rest.find('@')) != std::string_view::npos;) {
        entry += rest.substr(0, at);
        rest.remove_prefix(at);
        if (rest.starts_with(exec_marker)) {
            entry += exec;
            rest.remove_prefix(exec_marker.size());
        } else if (rest.starts_with(icon_marker)) {
            entry += text::to_utf8_lossy(icon.native());
            rest.remove_prefix(icon_marker.size());
        } else {
            entry += '@';
            rest.remove_prefix(1);
        }
    }
    entry += rest;
    return entry;
}

Result<void> write_if_changed(const std::filesystem::path& path, std::string_view content) {
    // An unchanged file is not touched at all, so its timestamps stay as they were.
    if (same_content(path, content)) return {};
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    // Opens with O_TRUNC and writes in place. A write that fails partway leaves the file holding
    // only the bytes written so far.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(system_error(errno));
    size_t done = 0;
    while (done < content.size()) {
        // Loops over short writes until every byte is out. EINTR retries without advancing.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return fail(system_error(code));
        }
        done += static_cast<size_t>(n);
    }
    // A failing close is reported too, since a write error can surface only there.
    if (::close(fd) != 0) return fail(system_error(errno));
    return {};
}

Result<void> install_desktop_integration(const std::filesystem::path& appimage,
                                         const std::filesystem::path& data) {
    // A bad path fails before anything is written.
    auto exec = exec_value(appimage);
    if (!exec) return fail(exec.error());
    const auto icon = icon_file(data);
    // The icon goes first, so the entry is only written once the icon it names is on disk. An icon
    // failure skips the entry.
    if (auto written = write_if_changed(icon, icon_png()); !written) return written;
    return write_if_changed(desktop_file(data), desktop_entry(*exec, icon));
}

std::string gnome_hint() {
    return tray::is_gnome() ? " (GNOME needs the AppIndicator extension for tray icons)" : "";
}

namespace {

std::string reply_error(const QDBusMessage& reply) {
    const QString message = reply.errorMessage();
    // Prefers the readable message and falls back to the error name when the message is empty.
    return (message.isEmpty() ? reply.errorName() : message).toStdString();
}

std::optional<std::string> check_tray(QDBusConnection& bus, const std::string& hint, int timeout_ms) {
    const std::string watcher = tray::watcher_service;
    QDBusMessage has_owner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "NameHasOwner");
    has_owner << QString::fromStdString(watcher);
    const QDBusMessage owner = bus.call(has_owner, QDBus::Block, timeout_ms);
    if (owner.type() != QDBusMessage::ReplyMessage) return reply_error(owner);
    if (owner.arguments().isEmpty()) return std::string("the bus gave an empty reply");

    // No owner now still passes when the bus can start the watcher on demand, that is, when its
    // name is among the activatable names.
    if (!owner.arguments().first().toBool()) {
        const QDBusMessage list =
            bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ListActivatableNames"),
                     QDBus::Block, timeout_ms);
        if (list.type() == QDBusMessage::ReplyMessage && !list.arguments().isEmpty() &&
            list.arguments().first().toStringList().contains(QString::fromStdString(watcher),
                                                             Qt::CaseSensitive))
            return std::nullopt;
        return "nothing provides " + watcher + hint;
    }

    // A watcher that can't say whether it has a host gets the benefit of the doubt.
    auto host = tray::has_status_notifier_host(bus, timeout_ms);
    // Only a definite no from the host query is a problem; a failed query passes.
    if (host.ok() && !*host) return watcher + " has no host to draw the icon" + hint;
    return std::nullopt;
}

// Numbers each check connection with its own name, so every call opens a fresh connection rather
// than reusing one by name.
std::atomic<int> check_counter{0};

bool in_tray = false;

// Without a tray at start the item is built all the same and waits for a watcher that can take it (a
// panel that starts after the program, a registration that timed out). Once one has, the program lives
// in the tray as if it had been there from the start: closing the popover no longer ends it.
class TrayArrival : public QObject {
public:
    // Parented to qApp. The relay is shared so the hook's copies stay valid after this object is
    // gone.
    TrayArrival() : QObject(qApp), relay_(std::make_shared<ui::Relay>(this)) {}
    ~TrayArrival() override { relay_->close(); }

    // For the tray thread's hook.
    std::function<void()> hook() {
        // The hook holds the relay and a guarded pointer: it posts the call through the relay, and
        // the call does nothing once this object has been deleted.
        return [relay = relay_, self = QPointer<TrayArrival>(this)] {
            relay->post([self] {
                if (self) self->arrived();
            });
        };
    }

    // Until this runs, state_ is empty and arrived ignores any registration.
    void wait(std::shared_ptr<TrayState> state, QObject* quitting, std::chrono::milliseconds period) {
        state_ = std::move(state);
        quitting_ = quitting;
        period_ = period;
    }

private:
    // Deleting the quit observer stops closing the popover from ending the program. state_ is
    // moved out, so a second arrival returns at the check above. The object then deletes itself.
    void arrived() {
        if (!state_) return;
        in_tray = true;
        delete quitting_.data();
        refresh_once(*state_);
        refresh_tray_icon(std::move(state_), period_);
        deleteLater();
    }

    std::shared_ptr<ui::Relay> relay_;
    std::shared_ptr<TrayState> state_;
    QPointer<QObject> quitting_;
    std::chrono::milliseconds period_{0};
};

}  // namespace

bool lives_in_tray() {
    return in_tray;
}

std::optional<std::string> tray_problem(const std::string& hint, int timeout_ms) {
    const QString name = QStringLiteral("tarvelo-tray-check-%1").arg(++check_counter);
    std::optional<std::string> reason;
    {
        // The connection object lives only inside this scope, so it is gone before
        // disconnectFromBus below.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (!bus.isConnected())
            reason = "no session bus: " + bus.lastError().message().toStdString();
        else
            reason = check_tray(bus, hint, timeout_ms);
    }
    QDBusConnection::disconnectFromBus(name);
    return reason;
}

void launch(LaunchInput input, LaunchOptions options) {
    windows::install_opener();
    if (auto image = appimage::appimage_path()) {
        if (auto data = data_dir()) {
            // A failure here is only reported. The program starts anyway.
            if (auto installed = install_desktop_integration(*image, *data); !installed)
                std::fprintf(stderr, "tarvelo: could not add itself to the applications menu: %s\n",
                             installed.error().c_str());
        }
    }

    auto* model = new model::Model(input.runtime, input.sender, input.poller, qApp);
    model::AppModel::set(model);

    const std::optional<bool> dark = dark_flag();
    const std::string hint = gnome_hint();
    std::optional<std::string> reason = tray_problem(hint, options.bus_timeout_ms);

    // Created before the hooks so the registered hook can point at it.
    auto* arrival = new TrayArrival();
    std::shared_ptr<TrayState> state;
    if (input.plain) {
        tray::Hooks hooks;
        // The tray-event hook copies the sender before the menu-event hook moves it, so the order
        // of these two lines matters.
        hooks.tray_event = [sender = *input.plain](TrayEvent event) {
            forward_tray_event(sender, std::move(event));
        };
        hooks.menu_event = [sender = std::move(*input.plain)](std::string id) {
            forward_menu_event(sender, std::move(id));
        };
        hooks.registered = arrival->hook();
        hooks.resting = [](const std::string& reason) {
            std::fprintf(stderr,
                         "tarvelo: the tray did not keep the icon (%s), trying again when a panel starts\n",
                         reason.c_str());
        };
        input.plain.reset();
        tray::Attributes attributes;
        attributes.id = "main";
        attributes.menu = {{"status", "Show status", true},
                           {"settings", "Settings\u2026", true},
                           {"quit", "Quit tarvelo", true}};
        attributes.icon = tray::panel_icon(Health::Ok, dark);
        attributes.tooltip = "tarvelo";
        // Registered only where the check found a host; elsewhere it waits for one.
        auto built = tray::Item::build(std::move(attributes), std::move(hooks), options.bus_timeout_ms,
                                       !reason, options.tray_pacing);
        if (built) {
            state = std::make_shared<TrayState>();
            state->handle = std::move(built.value());
            state->worst = Health::Ok;
            state->dark = dark;
            // A registration failure becomes the reason, so the fallback below runs with a built
            // item that keeps waiting.
            if (!reason) reason = state->handle->registration_error();
            // In the tray from the start, so the arrival watcher has nothing to wait for and is
            // deleted.
            if (!reason) {
                delete arrival;
                in_tray = true;
                refresh_once(*state);
                run_tray_loop(std::move(input.receiver), state);
                refresh_tray_icon(state, options.refresh_period);
                if (options.updates) schedule_update_checks(std::move(*options.updates));
                return;
            }
        } else if (!reason) {
            reason = built.error();
        }
    }

    // Drops the plain sender in every fallback path, whether or not it went into the hooks.
    input.plain.reset();
    std::fprintf(stderr, "tarvelo: no tray icon (%s), opening the status window instead\n",
                 reason.value_or("").c_str());
    windows::toggle_popover();
    QObject* quitting = quit_when_last_window_closes();
    // The tray loop draws the waiting item too, so that it shows the latest look once a watcher takes it.
    run_tray_loop(std::move(input.receiver), state);
    // Only a built item can be taken by a watcher later. Without one, the arrival is deleted.
    if (state)
        arrival->wait(state, quitting, options.refresh_period);
    else
        delete arrival;
    if (options.updates) schedule_update_checks(std::move(*options.updates));
}

}  // namespace tarvelo::main

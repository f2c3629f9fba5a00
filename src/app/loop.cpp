// The interface thread's side of the interface channel: status lists to the tray's look and the model,
// tray clicks and menu choices to window actions.
#include <fmt/format.h>

#include <QApplication>
#include <QMetaObject>
#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <exception>

#include "app/launch.hpp"
#include "app/opener.hpp"
#include "gui/model.hpp"
#include "gui/portal.hpp"
#include "gui/relay.hpp"
#include "gui/windows.hpp"

namespace tarvelo::main {

// Answers true on GNOME without asking the portal; otherwise the portal's colour scheme when it
// tells one. It gives nothing when neither settles it, and that is a value too: show_statuses and
// refresh_once compare it with the stored flag and redraw when it changes.
std::optional<bool> dark_flag() {
    if (tray::is_gnome()) return true;
    const portal::ColorScheme& scheme = portal::ColorScheme::instance();
    if (scheme.tells()) return scheme.dark();
    return std::nullopt;
}

// The send's result is dropped, so once the receiver is gone the event is lost without notice; the
// same holds for menu events below.
void forward_tray_event(const channel::Sender& sender, TrayEvent event) {
    (void)sender.send(app_event::Tray{std::move(event)});
}

void forward_menu_event(const channel::Sender& sender, std::string id) {
    (void)sender.send(app_event::Menu{std::move(id)});
}

namespace {

// The host's numbers as a point on the screen, or none where they can't be one.
std::optional<QPoint> click_position(TrayEvent::Point p) {
    // The limit is 1 << 20 = 1048576. A coordinate outside it, or NaN (the comparison is then
    // false), gives none, which keeps lround and the int cast in range. For example, x = 100.6
    // becomes 101, while x = 1e9 gives none.
    constexpr double limit = 1 << 20;
    if (!(std::abs(p.x) < limit && std::abs(p.y) < limit)) return std::nullopt;
    return QPoint(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
}

// Stores worst and dark before setting the icon, so later comparisons in show_statuses and
// refresh_once skip redraws when nothing changed. The set_icon result is ignored.
void redraw(TrayState& state, Health worst, std::optional<bool> dark) {
    state.worst = worst;
    state.dark = dark;
    (void)state.handle->set_icon(tray::panel_icon(worst, dark));
}

// The tray is touched only when a handle exists, but the model gets the rows either way. The icon
// is redrawn only when the worst health or the dark flag differs from the stored one; tooltip and
// title are set every time. For example, 2 failing and 1 warning give the tooltip "tarvelo: 2
// failing, 1 warning" and the title "2", and 0 failing clears the title.
void show_statuses(std::vector<StatusRow> rows, TrayState* state) {
    if (state && state->handle) {
        const std::optional<bool> dark = dark_flag();
        const HealthTally counts = tally(rows);
        if (counts.worst != state->worst || dark != state->dark) redraw(*state, counts.worst, dark);
        (void)state->handle->set_tooltip(
            fmt::format("tarvelo: {} failing, {} warning", counts.failing, counts.warning));
        (void)state->handle->set_title(
            counts.failing >= 1 ? std::optional<std::string>(std::to_string(counts.failing)) : std::nullopt);
    }
    model::AppModel::get().store_statuses(std::move(rows));
}

}  // namespace

// state may be null, and only the status branch uses it. Of tray events, only a released left
// click toggles the popover; every other kind, button or state is ignored. Menu ids other than the
// three named ones do nothing.
void handle_event(AppEvent event, TrayState* state) {
    if (auto* statuses = std::get_if<app_event::Statuses>(&event)) {
        show_statuses(std::move(statuses->rows), state);
    } else if (auto* tray = std::get_if<app_event::Tray>(&event)) {
        const TrayEvent& e = tray->event;
        if (e.kind == TrayEvent::Kind::Click && e.button == TrayEvent::Button::Left &&
            e.button_state == TrayEvent::ButtonState::Up)
            windows::toggle_popover_at(click_position(e.position));
    } else if (auto* menu = std::get_if<app_event::Menu>(&event)) {
        if (menu->id == "status")
            windows::show_status();
        else if (menu->id == "settings")
            windows::open_settings_window();
        else if (menu->id == "quit")
            QCoreApplication::quit();
    }
}

// Lives on the interface thread with qApp as parent and empties the channel there. Sending threads
// only set a flag and post a drain through the relay.
class TrayLoop : public QObject {
    Q_OBJECT

public:
    TrayLoop(channel::Receiver receiver, std::shared_ptr<TrayState> state)
        : QObject(qApp),
          receiver_(std::move(receiver)),
          state_(std::move(state)),
          relay_(std::make_shared<ui::Relay>(this)),
          scheduled_(std::make_shared<std::atomic<bool>>(false)) {
        // Called by the sending threads; a late send after the loop ended finds the relay closed.
        receiver_.set_waiting_hook([relay = relay_, scheduled = scheduled_, this] {
            // exchange returns the previous value. When it is already true, a drain is queued but
            // has not yet cleared the flag, so that drain will also see this event.
            if (scheduled->exchange(true)) return;  // one queued drain covers every event sent before it runs
            relay->post([this] { drain(); });
        });
    }
    ~TrayLoop() override { relay_->close(); }

public slots:
    // The flag is cleared before reading. A send that lands after the last try_recv therefore
    // queues a fresh drain instead of being missed.
    void drain() {
        *scheduled_ = false;
        while (auto event = receiver_.try_recv()) {
            try {
                // state_ may hold null; handle_event then updates only the model.
                handle_event(std::move(*event), state_.get());
            } catch (const std::exception&) {
                // One bad event must not end the loop.
            }
        }
        // Once every sender is gone no further events can arrive, so the loop deletes itself. Its
        // receiver's destructor then closes the channel.
        if (receiver_.senders_gone()) deleteLater();
    }

private:
    channel::Receiver receiver_;
    std::shared_ptr<TrayState> state_;
    std::shared_ptr<ui::Relay> relay_;
    std::shared_ptr<std::atomic<bool>> scheduled_;
};

// The loop is owned by qApp, so nothing here keeps or frees the pointer.
void run_tray_loop(channel::Receiver receiver, std::shared_ptr<TrayState> state) {
    auto* loop = new TrayLoop(std::move(receiver), std::move(state));
    // Events sent before the hook was set are waiting already.
    QMetaObject::invokeMethod(loop, "drain", Qt::QueuedConnection);
}

// Rechecks only the dark flag; the stored worst health is reused, so a colour scheme change
// redraws the icon between status rounds.
void refresh_once(TrayState& state) {
    if (!state.handle) return;
    const std::optional<bool> dark = dark_flag();
    if (dark != state.dark) redraw(state, state.worst, dark);
}

// The timer has qApp as parent and runs until the application ends. The lambda holds its own
// reference to state.
void refresh_tray_icon(std::shared_ptr<TrayState> state, std::chrono::milliseconds period) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, timer, [state] { refresh_once(*state); });
    timer->start();
}

namespace {

class LastWindowWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    // Returns false so every event still reaches its target; the filter only watches for top-level
    // windows being hidden.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            // Deferred: a window opened while handling the same event (Settings from the popover) counts.
            QTimer::singleShot(0, qApp, [] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible()) return;
                // Quits only when no top-level widget is visible once the deferred check runs.
                QCoreApplication::quit();
            });
        }
        return false;
    }
};

}  // namespace

// Installed on qApp, so the Hide events of every window pass through it; qApp owns the watcher.
QObject* quit_when_last_window_closes() {
    auto* watcher = new LastWindowWatcher(qApp);
    qApp->installEventFilter(watcher);
    return watcher;
}

}  // namespace tarvelo::main

#include "loop.moc"

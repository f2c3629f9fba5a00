#include "gui/windows.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/portal.hpp"
#include "gui/ui.hpp"

namespace tarvelo::windows {

namespace {

bool open(const QPointer<QWidget>& window) {
    return window && window->isVisible();
}

QWidget* new_window(const char* object_name) {
    if (QGuiApplication::desktopFileName().isEmpty())
        QGuiApplication::setDesktopFileName(QStringLiteral(TARVELO_APP_ID));
    auto* window = new QWidget();
    window->setObjectName(QString::fromLatin1(object_name));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("tarvelo"));
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return window;
}

void bring_forward(QWidget* window) {
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

}  // namespace

Windows& Windows::global() {
    static Windows* windows = new Windows();
    return *windows;
}

QPoint popover_origin(std::optional<QRect> display) {
    if (!display) return {100, 100};
    // 12 pixels from the top and the right edge, so the whole window and its close button are on screen.
    return {display->x() + display->width() - popover_size.width() - 12, display->y() + 12};
}

QRect settings_geometry(std::optional<QRect> display) {
    if (!display) return QRect(QPoint(0, 0), settings_size);
    const int w = std::min(settings_size.width(), display->width());
    const int h = std::min(settings_size.height(), display->height());
    return QRect(display->x() + (display->width() - w) / 2, display->y() + (display->height() - h) / 2, w, h);
}

std::optional<QRect> primary_display() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->geometry();
    return std::nullopt;
}

void toggle_popover() {
    Windows& w = Windows::global();
    if (open(w.popover)) {
        w.popover->close();
        w.popover = nullptr;
        return;
    }
    ui::apply_appearance(nullptr);
    QWidget* window = new_window("popover-window");
    window->setFixedSize(popover_size);
    window->move(popover_origin(primary_display()));
    watch_window_appearance(window);
    auto* view = new Popover(model::AppModel::get(), window);
    window->layout()->addWidget(ui::title_bar(view, window));
    window->show();
    w.popover = window;
    window->activateWindow();
}

void open_settings_window(std::optional<settings::Screen> screen) {
    Windows& w = Windows::global();
    if (open(w.popover)) w.popover->close();
    w.popover = nullptr;

    ui::apply_appearance(nullptr);
    model::Model& model = model::AppModel::get();
    model.reload();

    if (open(w.settings)) {
        bring_forward(w.settings);
        if (screen && w.settings_view) w.settings_view->open_screen(std::move(*screen));
        return;
    }

    QWidget* window = new_window("settings-window");
    window->setMinimumSize(settings_minimum);
    window->setGeometry(settings_geometry(primary_display()));
    watch_window_appearance(window);
    auto* view = new settings::Settings(window, model);
    view->reset_to(std::move(screen));
    window->layout()->addWidget(ui::title_bar(view, window));
    window->show();
    w.settings = window;
    w.settings_view = view;
    window->activateWindow();
}

void watch_window_appearance(QWidget* window) {
    ui::apply_appearance(window);
    QPointer<QWidget> guard(window);
    QObject::connect(&ui::scheme_source(), &portal::ColorScheme::changed, window, [guard] {
        if (guard) reapply_appearance(guard);
    });
}

void reapply_appearance(QWidget* window) {
    ui::apply_appearance(window);
}

QWidget* popover_window() {
    const Windows& w = Windows::global();
    return open(w.popover) ? w.popover.data() : nullptr;
}

QWidget* settings_window() {
    const Windows& w = Windows::global();
    return open(w.settings) ? w.settings.data() : nullptr;
}

}  // namespace tarvelo::windows

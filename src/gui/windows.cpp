#include "gui/windows.hpp"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "gui/launch.hpp"
#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/portal.hpp"
#include "gui/ui.hpp"

namespace tarvelo::windows {

namespace {

bool open(const QPointer<QWidget>& window) {
    return window && window->isVisible();
}

const QIcon& program_icon() {
    static const QIcon icon = [] {
        QPixmap pixmap;
        const std::string_view png = main::icon_png();
        pixmap.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
        return QIcon(pixmap);
    }();
    return icon;
}

// Docks and launchers match a window to the desktop entry (StartupWMClass) by its X11 class, which Qt
// takes from the program's file name. Every top-level window (dialogs too) gets the application id
// instead, again whenever Qt makes its native window anew.
class X11Class : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) &&
            watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow()) apply(widget);
        }
        return false;
    }

private:
    static void apply(QWidget* window) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection() || !window->windowHandle()) return;
        xcb_connection_t* c = x11->connection();
        // Instance and class, each ending in a NUL.
        static const char value[] = TARVELO_APP_ID "\0" TARVELO_APP_ID;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE,
                            static_cast<xcb_window_t>(window->windowHandle()->winId()), XCB_ATOM_WM_CLASS,
                            XCB_ATOM_STRING, 8, sizeof value, value);
        xcb_flush(c);
    }
};

QWidget* new_window(const char* object_name) {
    if (QGuiApplication::desktopFileName().isEmpty())
        QGuiApplication::setDesktopFileName(QStringLiteral(TARVELO_APP_ID));
    static const bool identified = [] {
        QApplication::setWindowIcon(program_icon());
        qApp->installEventFilter(new X11Class(qApp));
        return true;
    }();
    (void)identified;
    auto* window = new QWidget();
    window->setObjectName(QString::fromLatin1(object_name));
    window->setWindowIcon(program_icon());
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

#include "gui/windows.hpp"

#include <malloc.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QPixmapCache>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "desktop_files.hpp"
#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/portal.hpp"
#include "gui/ui.hpp"

namespace tarvelo::windows {

namespace {

bool open(const QPointer<QWidget>& window) {
    return window && window->isVisible();
}

// The program's icon is 512 pixels, a megabyte once decoded: it is held only while a window is open.
QIcon& held_icon() {
    static QIcon icon;
    return icon;
}

// Read as the PNG it is, with content sniffing off: Qt's reader otherwise offers the image to every
// installed image-format plugin first (gif, ico, jpeg, svg and the libraries they bring), which stay
// mapped for good, for the one image the program reads.
QPixmap decoded_icon() {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(generated::icon_png),
                                               static_cast<qsizetype>(sizeof generated::icon_png));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QByteArrayLiteral("png"));
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

const QIcon& program_icon() {
    QIcon& icon = held_icon();
    if (icon.isNull()) {
        icon = QIcon(decoded_icon());
        QApplication::setWindowIcon(icon);  // for the windows' dialogs too
    }
    return icon;
}

void drop_icon_unless_a_window_is_open() {
    const Windows& w = Windows::global();
    if (w.popover || w.settings) return;
    QApplication::setWindowIcon(QIcon());
    held_icon() = QIcon();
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

// A window's widgets are gone once it closes, but the allocator keeps the pages they freed for the
// process, so a popover opened once would leave its memory behind for the rest of the day. Once the
// window and everything deleted with it or after it is gone, what is free goes back to the system.
// The release runs as a deferred delete of its own: it comes after the deletes posted before it.
void give_back_memory() {
    QPixmapCache::clear();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void release_when_gone(QWidget* window) {
    QObject::connect(window, &QObject::destroyed, [] {
        auto* release = new QObject();
        QObject::connect(release, &QObject::destroyed, [] {
            drop_icon_unless_a_window_is_open();
            give_back_memory();
        });
        release->deleteLater();
    });
}

}  // namespace

QWidget* new_window(const char* object_name) {
    if (QGuiApplication::desktopFileName().isEmpty())
        QGuiApplication::setDesktopFileName(QStringLiteral(TARVELO_APP_ID));
    static const bool identified = [] {
        qApp->installEventFilter(new X11Class(qApp));
        return true;
    }();
    (void)identified;
    auto* window = new QWidget();
    window->setObjectName(QString::fromLatin1(object_name));
    window->setWindowIcon(program_icon());
    window->setAttribute(Qt::WA_DeleteOnClose);
    release_when_gone(window);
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

Windows& Windows::global() {
    static Windows* windows = new Windows();
    return *windows;
}

QPoint popover_origin(std::optional<QRect> area, QMargins frame) {
    if (!area) return {100, 100};
    // The whole frame inside the area, so the title bar, the close button and the window's right edge
    // are never under a panel.
    const int frame_width = popover_size.width() + frame.left() + frame.right();
    const int x = area->x() + area->width() - 12 - frame_width;
    return {std::max(area->x(), x), area->y() + 12};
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

std::optional<QRect> available_area() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
    return std::nullopt;
}

namespace {

// The frame of the last popover the window manager framed: a new popover is placed with it, so that it
// opens where it belongs on a desktop whose frame is known already.
QMargins& known_frame() {
    static QMargins frame;
    return frame;
}

// The window manager tells the frame only once it has framed the window, after it is shown: the popover
// is placed again, once, when its frame turns out other than the one it was placed with. A window the
// user moved keeps its place, as its frame stays the same.
class FramePlacement : public QObject {
public:
    FramePlacement(QWidget* window, QMargins placed_with) : QObject(window), placed_with_(placed_with) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Move && event->type() != QEvent::Resize) return false;
        auto* window = static_cast<QWidget*>(watched);
        QWindow* handle = window->windowHandle();
        if (!handle || !window->isVisible()) return false;
        const QMargins frame = handle->frameMargins();
        // No frame yet, while the window manager has still to frame it.
        if (frame == placed_with_ || (frame.isNull() && !placed_with_.isNull())) return false;
        placed_with_ = frame;
        known_frame() = frame;
        handle->setFramePosition(popover_origin(available_area(), frame));
        return false;
    }

private:
    QMargins placed_with_;
};

}  // namespace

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
    // A window's position on screen is that of its frame.
    window->move(popover_origin(available_area(), known_frame()));
    new FramePlacement(window, known_frame());
    watch_window_appearance(window);
    auto* view = new Popover(model::AppModel::get(), window);
    window->layout()->addWidget(ui::title_bar(view, window));
    window->show();
    w.popover = window;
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

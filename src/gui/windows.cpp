#include "gui/windows.hpp"

#include <malloc.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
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
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <map>
#include <memory>

#include "desktop_files.hpp"
#include "gui/model.hpp"
#include "gui/popover.hpp"
#include "gui/portal.hpp"
#include "gui/sway.hpp"
#include "gui/tray.hpp"
#include "gui/ui.hpp"
#include "gui/wayland.hpp"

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

namespace {

// Whether sway failed to answer: a SWAYSOCK left in the environment of a session that sway no longer
// runs names a socket nobody listens on.
bool& sway_silent() {
    static bool silent = false;
    return silent;
}

// An X client (through XWayland) in a sway session.
bool under_sway() {
    return !wayland::native() && sway::socket_path().has_value() && !sway_silent();
}

// sway's focused workspace as its last answer gave it.
std::optional<QRect>& sway_area() {
    static std::optional<QRect> area;
    return area;
}

}  // namespace

std::optional<Desk> desk() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    Desk d{screen->geometry(), screen->availableGeometry(), tray::is_gnome()};
    if (under_sway()) {
        d.positions = false;
        if (const std::optional<QRect>& area = sway_area(); area && d.screen.intersects(*area))
            d.area = d.screen & *area;
    }
    return d;
}

bool is_icon_position(const Desk& desk, QPoint position) {
    if (!desk.positions) return false;
    // Zeros are what a host sends that knows no position; a click inside the work area is not on a
    // panel, which is what a position relative to the icon looks like beside one.
    return !position.isNull() && desk.screen.contains(position) && !desk.area.contains(position);
}

Corner popover_corner(const Desk& desk, std::optional<QPoint> icon) {
    const auto corner = [](bool bottom, bool right) {
        if (bottom) return right ? Corner::BottomRight : Corner::BottomLeft;
        return right ? Corner::TopRight : Corner::TopLeft;
    };
    if (desk.gnome) return Corner::TopRight;
    const QRect& a = desk.area;
    if (icon && is_icon_position(desk, *icon)) {
        const QPoint p = *icon;
        // The panel across the top or bottom holds it when the icon is above or below the area, else
        // one at a side; along the panel, the end nearer the icon.
        if (p.y() < a.top() || p.y() > a.bottom())
            return corner(p.y() > a.bottom(), 2 * p.x() >= 2 * a.x() + a.width());
        return corner(2 * p.y() >= 2 * a.y() + a.height(), p.x() > a.right());
    }
    const QRect& s = desk.screen;
    const bool top = a.top() > s.top(), bottom = a.bottom() < s.bottom();
    const bool left = a.left() > s.left(), right = a.right() < s.right();
    if (top || bottom) return corner(!top, true);
    return corner(false, !(left && !right));
}

QRect popover_frame(std::optional<Desk> desk, QMargins frame, std::optional<QPoint> icon) {
    const QSize full = popover_size.grownBy(frame);
    if (!desk) return QRect(QPoint(100, 100), full);
    const QRect& a = desk->area;
    const int m = popover_margin;
    // The list scrolls, so on a short screen the window gives up height; what stays holds the header,
    // a few rows and the footer.
    constexpr int least_height = 200;
    const int height =
        std::max(std::min(full.height(), a.height() - 2 * m), least_height + frame.top() + frame.bottom());
    const Corner corner = popover_corner(*desk, icon);
    const bool right = corner == Corner::TopRight || corner == Corner::BottomRight;
    const bool bottom = corner == Corner::BottomLeft || corner == Corner::BottomRight;
    int x = right ? a.x() + a.width() - m - full.width() : a.x() + m;
    int y = bottom ? a.y() + a.height() - m - height : a.y() + m;
    // Inside the area where it fits there, else from the area's left or top edge.
    x = std::max(a.x(), std::min(x, a.x() + a.width() - full.width()));
    y = std::max(a.y(), std::min(y, a.y() + a.height() - height));
    return QRect(x, y, full.width(), height);
}

QRect settings_geometry(std::optional<QRect> area, QMargins frame) {
    if (!area) return QRect(QPoint(0, 0), settings_size);
    const int across = frame.left() + frame.right(), down = frame.top() + frame.bottom();
    const int w = std::max(settings_minimum.width(), std::min(settings_size.width(), area->width() - across));
    const int h =
        std::max(settings_minimum.height(), std::min(settings_size.height(), area->height() - down));
    // Centred with its frame; on a screen smaller than the window's least size, its title bar stays on it.
    const int x = std::max(area->x(), area->x() + (area->width() - w - across) / 2);
    const int y = std::max(area->y(), area->y() + (area->height() - h - down) / 2);
    return QRect(x + frame.left(), y + frame.top(), w, h);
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

// The frame the window manager gave the last window of each kind (by its object name): a new one is
// placed with it, so that it opens where it belongs on a desktop whose frame is known already. Kinds
// differ: a window the user can resize may get a grip along its bottom edge.
QMargins& last_frame(const QString& kind) {
    static std::map<QString, QMargins> frames;
    return frames[kind];
}

// The window manager tells the frame only once it has framed the window, after it is shown: the window
// is placed again, once, when its frame turns out other than the one it was placed with. A window the
// user moved keeps its place then, as its frame stays the same.
class Placement : public QObject {
public:
    Placement(QWidget* window, std::function<QRect(QMargins)> rule, PlaceOptions options)
        : QObject(window),
          window_(window),
          rule_(std::move(rule)),
          options_(options),
          sway_(options.fixed && under_sway()) {
        window->installEventFilter(this);
        if (options.follow_screen) {
            // A panel that comes after the window, goes or moves changes the primary screen's work area.
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                connect(screen, &QScreen::availableGeometryChanged, this, &Placement::follow);
                connect(screen, &QScreen::geometryChanged, this, &Placement::follow);
            }
        }
        place(last_frame(window->objectName()));
    }

    ~Placement() override {
        if (framing_) QCoreApplication::instance()->removeNativeEventFilter(framing_.get());
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) return false;
        if (sway_) {
            if (type == QEvent::Show && window_->windowHandle() && window_->isVisible())
                ask_sway(sway_rounds);
            return false;
        }
        if (type == QEvent::Show) watch_framing();
        check_frame();
        return false;
    }

private:
    void check_frame() {
        QWindow* handle = window_->windowHandle();
        if (!handle || !window_->isVisible() || sway_) return;
        const QMargins frame = handle->frameMargins();
        // No frame yet, while the window manager has still to frame it.
        if (frame == placed_with_ || (frame.isNull() && !placed_with_.isNull())) return;
        last_frame(window_->objectName()) = frame;
        place(frame);
    }

    // A window manager may frame a window where it already stands, which moves and resizes nothing: Qt
    // learns the frame from the window's new parent or its frame extents, and the window is checked
    // again once Qt has taken them in.
    class Framing : public QAbstractNativeEventFilter {
    public:
        Framing(Placement* placement, xcb_window_t window, xcb_atom_t extents)
            : placement_(placement), window_(window), extents_(extents) {}

        bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
            if (type != "xcb_generic_event_t") return false;
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            bool framed = false;
            switch (event->response_type & 0x7f) {
                case XCB_REPARENT_NOTIFY:
                    framed = reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window == window_;
                    break;
                case XCB_PROPERTY_NOTIFY: {
                    const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                    framed = property->window == window_ && property->atom == extents_;
                    break;
                }
                default:
                    break;
            }
            if (framed) QMetaObject::invokeMethod(placement_, &Placement::check_frame, Qt::QueuedConnection);
            return false;
        }

    private:
        Placement* placement_;
        xcb_window_t window_;
        xcb_atom_t extents_;
    };

    void watch_framing() {
        if (framing_) return;
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) return;
        framing_ = std::make_unique<Framing>(this, static_cast<xcb_window_t>(window_->winId()),
                                             frame_extents_atom(x11->connection()));
        QCoreApplication::instance()->installNativeEventFilter(framing_.get());
    }

    static xcb_atom_t frame_extents_atom(xcb_connection_t* c) {
        static const xcb_atom_t atom = [c] {
            static const char name[] = "_NET_FRAME_EXTENTS";
            xcb_intern_atom_reply_t* reply =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
            const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
            free(reply);
            return value;
        }();
        return atom;
    }

    void follow() {
        QWindow* handle = window_->windowHandle();
        place(handle && window_->isVisible() ? handle->frameMargins() : placed_with_);
    }

    void place(QMargins frame) {
        placed_with_ = frame;
        const QRect at = rule_(frame);
        const QSize client = at.size().shrunkBy(frame);
        if (options_.fixed)
            window_->setFixedSize(client);
        else
            window_->resize(client);
        // sway centres the window again at every position an X client asks for: it moves it itself.
        if (sway_ && window_->isVisible()) return ask_sway(sway_rounds);
        // Placed by its client area, inside the frame just read: a widget takes in a new frame only when
        // its window moves or resizes, and a move by the frame's corner with an old frame could leave the
        // window where it stood, a title bar's height off.
        window_->setGeometry(QRect(at.topLeft() + QPoint(frame.left(), frame.top()), client));
    }

    // Each round asks sway for the focused workspace and for the window's frame, then gives the window
    // the size the rule has for that frame and, once sway shows that size, the rule's place. A round
    // that finds the window unmapped, at another size or elsewhere goes again shortly; sway takes a
    // client's new size at once, so a few rounds do, and a bounded number ends the work whatever sway
    // does. A round of an older show or placement ends when a newer one starts.
    static constexpr int sway_rounds = 40;
    static constexpr int sway_pause_ms = 50;

    void ask_sway(int rounds) {
        const quint64 run = ++sway_run_;
        sway_round(run, rounds);
    }

    void sway_round(quint64 run, int rounds) {
        if (run != sway_run_ || rounds <= 0 || !window_->isVisible()) return;
        const auto id = static_cast<uint32_t>(window_->winId());
        QPointer<Placement> self(this);
        const auto again = [self, run, rounds] {
            if (self)
                QTimer::singleShot(sway_pause_ms, self,
                                   [self, run, rounds] { self->sway_round(run, rounds - 1); });
        };
        sway::ask(sway::Request::Workspaces, {}, [self, run, id, again](std::optional<QByteArray> spaces) {
            if (!self || run != self->sway_run_) return;
            if (!spaces) {
                // No sway: the window manager places the window, as anywhere else.
                sway_silent() = true;
                self->sway_ = false;
                self->watch_framing();
                QWindow* handle = self->window_->windowHandle();
                self->place(handle ? handle->frameMargins() : self->placed_with_);
                return;
            }
            if (std::optional<QRect> area = sway::focused_workspace(*spaces)) sway_area() = area;
            sway::ask(sway::Request::Tree, {}, [self, run, id, again](std::optional<QByteArray> tree) {
                if (!self || run != self->sway_run_ || !tree) return;
                const std::optional<sway::Framed> framed = sway::framed_window(*tree, id);
                if (!framed) return again();
                last_frame(self->window_->objectName()) = framed->margins;
                self->placed_with_ = framed->margins;
                const QRect at = self->rule_(framed->margins);
                const QSize client = at.size().shrunkBy(framed->margins);
                if (framed->frame.size().shrunkBy(framed->margins) != client) {
                    if (self->options_.fixed) self->window_->setFixedSize(client);
                    return again();
                }
                if (framed->frame.topLeft() == at.topLeft()) return;
                sway::ask(sway::Request::Command, sway::move_command(id, at.topLeft()),
                          [again](std::optional<QByteArray>) { again(); });
            });
        });
    }

    QWidget* window_;
    std::function<QRect(QMargins)> rule_;
    PlaceOptions options_;
    QMargins placed_with_;
    bool sway_;
    quint64 sway_run_ = 0;
    std::unique_ptr<Framing> framing_;
};

// The last plausible icon position a host sent: the menu's "Show status" comes without one.
std::optional<QPoint>& last_icon() {
    static std::optional<QPoint> icon;
    return icon;
}

}  // namespace

QMargins known_frame(const QString& kind) {
    return last_frame(kind);
}

void place_window(QWidget* window, std::function<QRect(QMargins)> rule, PlaceOptions options) {
    new Placement(window, std::move(rule), options);
}

void toggle_popover() {
    toggle_popover_at(std::nullopt);
}

void toggle_popover_at(std::optional<QPoint> icon) {
    Windows& w = Windows::global();
    if (open(w.popover)) {
        // A Wayland compositor tells a client neither that it minimized a window nor that others cover
        // it: a popover without the focus may be out of sight, so it opens anew, where it is seen.
        const bool maybe_unseen = wayland::native() && !w.popover->isActiveWindow();
        w.popover->close();
        w.popover = nullptr;
        if (!maybe_unseen) return;
    }
    if (const std::optional<Desk> now = desk(); icon && now && is_icon_position(*now, *icon))
        last_icon() = icon;
    ui::apply_appearance(nullptr);
    QWidget* window = new_window("popover-window");
    ui::frame_where_undecorated(window);
    // Judged against the screen as it is at each placement, so a panel that moved since counts as such.
    place_window(window, [](QMargins frame) { return popover_frame(desk(), frame, last_icon()); },
                 {.fixed = true, .follow_screen = true});
    watch_window_appearance(window);
    auto* view = new Popover(model::AppModel::get(), window);
    window->layout()->addWidget(ui::title_bar(view, window));
    window->show();
    w.popover = window;
    window->activateWindow();
}

void show_popover() {
    Windows& w = Windows::global();
    if (open(w.popover)) {
        if (!wayland::native()) {
            bring_forward(w.popover);
            return;
        }
        w.popover->close();
        w.popover = nullptr;
    }
    toggle_popover();
}

void show_status() {
    if (wayland::native())
        show_popover();
    else
        toggle_popover();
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

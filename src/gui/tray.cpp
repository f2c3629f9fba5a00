#include "gui/tray.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/text.hpp"
#include "gui/glyph.hpp"
#include "gui/tray_dbus.hpp"

namespace tarvelo::tray {

// ---- the icon ------------------------------------------------------------------------------------

namespace {

struct Rgb {
    uint8_t r, g, b;
};

std::vector<glyph::Stroke> glyph_strokes() {
    using glyph::arc_points;
    glyph::Stroke frame{{4, 3}};
    arc_points(frame, 12, -90, 0, 20, 5, 2);
    arc_points(frame, 12, 0, 90, 20, 15, 2);
    arc_points(frame, 12, 90, 180, 4, 15, 2);
    arc_points(frame, 12, 180, 270, 4, 5, 2);
    frame.push_back({4, 3});

    glyph::Stroke pulse{{6, 10}};
    arc_points(pulse, 12, 90, 21.2f, 8.315f, 9, 1);
    arc_points(pulse, 12, -158.8f, -21.2f, 10.5f, 7.507f, 0.5f);
    arc_points(pulse, 12, 158.8f, 21.2f, 13.5f, 12.493f, 0.5f);
    arc_points(pulse, 12, -158.9f, -90, 15.685f, 11, 1);
    pulse.push_back({18, 10});

    std::vector<glyph::Stroke> strokes{
        std::move(frame), std::move(pulse), {{12, 17}, {12, 21}}, {{8, 21}, {16, 21}}};
    for (auto& stroke : strokes)
        for (auto& p : stroke) {
            p.x += 4.0f;
            p.y += 4.0f;
        }
    return strokes;
}

using Strokes = std::vector<glyph::Stroke>;

constexpr Rgb light_base{242, 242, 247};
constexpr Rgb dark_base{28, 28, 30};

Rgb accent_for(Health worst, Rgb base) {
    return worst == Health::Failing ? Rgb{255, 69, 58} : worst == Health::Warning ? Rgb{255, 159, 10} : base;
}

uint8_t to_byte(float v) {
    return static_cast<uint8_t>(std::lround(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v)));
}

// The size x size RGBA picture of these strokes, each pixel's four bytes set by `pixel` from its centre's
// distances to the pulse line (stroke 1) and to the frame and stand (the others).
template <typename Pixel>
std::vector<uint8_t> paint(int size, const Strokes& strokes, Pixel&& pixel) {
    const std::vector<const glyph::Stroke*> pulse{&strokes[1]};
    const std::vector<const glyph::Stroke*> frame{&strokes[0], &strokes[2], &strokes[3]};
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
    uint8_t* px = pixels.data();
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x, px += 4) {
            const glyph::Point p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
            pixel(strokes, p, glyph::distance_to_polylines(pulse, p), glyph::distance_to_polylines(frame, p),
                  px);
        }
    }
    return pixels;
}

template <typename Pixel>
std::vector<uint8_t> paint(Pixel&& pixel) {
    return paint(32, glyph_strokes(), std::forward<Pixel>(pixel));
}

// The glyph laid out for one picture size, in that picture's pixels. Hosts draw the icon at 16 to 24 px
// (48 on a large panel), where the 32 px picture shrunk by the host turns soft and grey; each size has
// the same frame, pulse and stand, placed so that the straight strokes cover whole pixels: a stroke of
// odd width centred on a pixel's middle, one of even width on the line between two pixels.
struct Layout {
    int size;
    float left, top, right, bottom, corner;  // the frame's centre lines and its corners' radius
    float centre_x, pulse_y, pulse_scale;    // the pulse's middle and its size against the 32 px one
    float base_y, base_half;                 // the stand: the neck at centre_x from the frame's bottom
    float half_width;                        // half a stroke
    float pulse_half_width;                  // half the pulse line, bolder where the picture is small
    float rim;                               // the any-panel picture's rim beyond a stroke's edge
};

constexpr Layout layouts[] = {
    {16, 1.5f, 1.5f, 13.5f, 10.5f, 1.0f, 7.5f, 6.0f, 0.667f, 13.5f, 3.0f, 0.5f, 1.0f, 1.0f},
    {22, 2.0f, 3.0f, 20.0f, 15.0f, 2.0f, 11.0f, 9.0f, 0.85f, 19.0f, 4.0f, 1.0f, 1.0f, 1.0f},
    // The 32 px drawing itself, four pixels up and to the left, with a narrower rim.
    {24, 2.0f, 3.0f, 22.0f, 17.0f, 2.0f, 12.0f, 10.0f, 1.0f, 21.0f, 4.0f, 1.0f, 1.0f, 1.0f},
    {48, 9.5f, 9.5f, 39.5f, 31.5f, 3.0f, 24.5f, 20.5f, 1.5f, 37.5f, 6.0f, 1.5f, 1.5f, 3.0f},
};

Strokes layout_strokes(const Layout& l) {
    using glyph::arc_points;
    const float r = l.corner;
    glyph::Stroke frame{{l.left + r, l.top}};
    arc_points(frame, 12, -90, 0, l.right - r, l.top + r, r);
    arc_points(frame, 12, 0, 90, l.right - r, l.bottom - r, r);
    arc_points(frame, 12, 90, 180, l.left + r, l.bottom - r, r);
    arc_points(frame, 12, 180, 270, l.left + r, l.top + r, r);
    frame.push_back({l.left + r, l.top});

    // The 32 px picture's pulse, scaled about its middle at (16, 14).
    glyph::Stroke pulse = glyph_strokes()[1];
    for (auto& p : pulse) {
        p.x = l.centre_x + (p.x - 16.0f) * l.pulse_scale;
        p.y = l.pulse_y + (p.y - 14.0f) * l.pulse_scale;
    }
    return {std::move(frame),
            std::move(pulse),
            {{l.centre_x, l.bottom}, {l.centre_x, l.base_y}},
            {{l.centre_x - l.base_half, l.base_y}, {l.centre_x + l.base_half, l.base_y}}};
}

const Layout* layout_for(int size) {
    for (const Layout& l : layouts)
        if (l.size == size) return &l;
    return nullptr;
}

float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Full within half_width - 0.5 px of a stroke's centre line, none beyond half_width + 0.5, linear between.
auto own_look_pixel(Rgb base, Rgb accent, float half_width, float pulse_half_width) {
    return [=](const Strokes&, glyph::Point, float d_pulse, float d_frame, uint8_t* px) {
        // Each stroke's edge measured from its own centre line; the nearer edge's stroke takes the pixel.
        const float e_pulse = d_pulse - pulse_half_width;
        const float e_frame = d_frame - half_width;
        const Rgb colour = e_pulse < e_frame ? accent : base;
        const float c = clamp01(0.5f - (e_pulse < e_frame ? e_pulse : e_frame));
        px[0] = colour.r;
        px[1] = colour.g;
        px[2] = colour.b;
        px[3] = static_cast<uint8_t>(std::lround(c * 255.0f));
    };
}

// Light strokes over the dark screen and a dark rim: opaque to `rim` px past a stroke's edge, fading out
// over the next pixel.
auto any_panel_pixel(Rgb accent, float half_width, float pulse_half_width, float rim) {
    return [=](const Strokes& strokes, glyph::Point p, float d_pulse, float d_frame, uint8_t* px) {
        const Rgb ink = light_base;
        const Rgb backing = dark_base;
        const float e_pulse = d_pulse - pulse_half_width;
        const float e_frame = d_frame - half_width;
        const float e = e_pulse < e_frame ? e_pulse : e_frame;
        const Rgb colour = e_pulse < e_frame ? accent : ink;
        const float c = clamp01(0.5f - e);
        const float b = glyph::inside(strokes[0], p) ? 1.0f : clamp01(0.5f + rim - e);
        // The stroke laid over the screen and rim, straight alpha.
        const float under = b * (1.0f - c);
        const float a = c + under;
        const auto mix = [&](uint8_t top, uint8_t bottom) {
            return a > 0.0f ? to_byte((static_cast<float>(top) * c + static_cast<float>(bottom) * under) / a)
                            : top;
        };
        px[0] = mix(colour.r, backing.r);
        px[1] = mix(colour.g, backing.g);
        px[2] = mix(colour.b, backing.b);
        px[3] = to_byte(a * 255.0f);
    };
}

}  // namespace

// The 32 px picture: strokes 2 px wide, and a rim 2 px past their edges in the any-panel picture, which
// hosts shrink to about 16 px, where it still covers a whole pixel.
std::vector<uint8_t> render_rgba(Health worst, bool dark) {
    const Rgb base = dark ? light_base : dark_base;
    return paint(own_look_pixel(base, accent_for(worst, base), 1.0f, 1.0f));
}

std::vector<uint8_t> render_rgba(Health worst, bool dark, int size) {
    if (size == 32) return render_rgba(worst, dark);
    const Layout* l = layout_for(size);
    if (!l) return {};
    const Rgb base = dark ? light_base : dark_base;
    return paint(size, layout_strokes(*l),
                 own_look_pixel(base, accent_for(worst, base), l->half_width, l->pulse_half_width));
}

std::vector<uint8_t> render_rgba_any_panel(Health worst) {
    return paint(any_panel_pixel(accent_for(worst, light_base), 1.0f, 1.0f, 2.0f));
}

std::vector<uint8_t> render_rgba_any_panel(Health worst, int size) {
    if (size == 32) return render_rgba_any_panel(worst);
    const Layout* l = layout_for(size);
    if (!l) return {};
    return paint(size, layout_strokes(*l),
                 any_panel_pixel(accent_for(worst, light_base), l->half_width, l->pulse_half_width, l->rim));
}

namespace {

Picture to_picture(int size, std::vector<uint8_t> rgba) {
    Picture picture{size, size, std::move(rgba)};
    for (size_t i = 0; i < picture.argb.size(); i += 4) {
        const uint8_t a = picture.argb[i + 3];
        picture.argb[i + 3] = picture.argb[i + 2];
        picture.argb[i + 2] = picture.argb[i + 1];
        picture.argb[i + 1] = picture.argb[i];
        picture.argb[i] = a;
    }
    return picture;
}

template <typename Render>
Icon icon_of(Render&& render) {
    Picture main = to_picture(32, render(32));
    Icon icon;
    icon.argb = std::move(main.argb);
    for (int size : icon_sizes)
        if (size != 32) icon.more.push_back(to_picture(size, render(size)));
    return icon;
}

}  // namespace

Icon render_icon(Health worst, bool dark) {
    return icon_of([&](int size) { return render_rgba(worst, dark, size); });
}

Icon panel_icon(Health worst, std::optional<bool> dark) {
    if (dark) return render_icon(worst, *dark);
    return icon_of([&](int size) { return render_rgba_any_panel(worst, size); });
}

// ---- desktop checks ------------------------------------------------------------------------------

bool is_gnome() {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (!value) return false;
    const std::string_view desktop(value);
    if (!text::is_utf8(desktop)) return false;
    size_t start = 0;
    while (start <= desktop.size()) {
        size_t end = desktop.find(':', start);
        if (end == std::string_view::npos) end = desktop.size();
        const std::string_view part = desktop.substr(start, end - start);
        if (text::iequals(part, "gnome")) return true;
        start = end + 1;
    }
    return false;
}

namespace {

std::string error_text(const QDBusMessage& reply) {
    const QString message = reply.errorMessage();
    return (message.isEmpty() ? reply.errorName() : message).toStdString();
}

}  // namespace

Result<bool> has_status_notifier_host(QDBusConnection& connection, int timeout_ms) {
    QDBusMessage call = QDBusMessage::createMethodCall(watcher_service, watcher_path,
                                                       "org.freedesktop.DBus.Properties", "Get");
    call << QString(watcher_service) << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = connection.call(call, QDBus::Block, timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage) return fail(error_text(reply));
    if (reply.arguments().isEmpty()) return fail("the watcher gave an empty reply");
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    if (value.metaType().id() != QMetaType::Bool) return fail("the watcher's host flag is not a boolean");
    return value.toBool();
}

// ---- wire types ----------------------------------------------------------------------------------

namespace wire {

QDBusArgument& operator<<(QDBusArgument& arg, const Pixmap& value) {
    arg.beginStructure();
    arg << value.width << value.height << value.bytes;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Pixmap& value) {
    arg.beginStructure();
    arg >> value.width >> value.height >> value.bytes;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& value) {
    arg.beginStructure();
    arg << value.icon_name << value.pixmaps << value.title << value.description;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& value) {
    arg.beginStructure();
    arg >> value.icon_name >> value.pixmaps >> value.title >> value.description;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& value) {
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const MenuLayout& child : value.children) arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& value) {
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.beginArray();
    value.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        value.children.push_back(qdbus_cast<MenuLayout>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& value) {
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& value) {
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& value) {
    arg.beginStructure();
    arg << value.id << value.event_id << value.data << value.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& value) {
    arg.beginStructure();
    arg >> value.id >> value.event_id >> value.data >> value.timestamp;
    arg.endStructure();
    return arg;
}

void register_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<QDBusVariant>();
        qDBusRegisterMetaType<Pixmap>();
        qDBusRegisterMetaType<Pixmaps>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<MenuLayout>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<MenuEventList>();
    });
}

}  // namespace wire

// ---- the exported objects ------------------------------------------------------------------------

namespace {

wire::Pixmaps to_pixmaps(const Icon& icon) {
    if (icon.argb.empty()) return {};
    const auto pixmap = [](int width, int height, const std::vector<uint8_t>& argb) {
        return wire::Pixmap{
            width, height,
            QByteArray(reinterpret_cast<const char*>(argb.data()), static_cast<qsizetype>(argb.size()))};
    };
    wire::Pixmaps pixmaps{pixmap(icon.width, icon.height, icon.argb)};
    for (const Picture& picture : icon.more)
        pixmaps.push_back(pixmap(picture.width, picture.height, picture.argb));
    // Smallest first: the Xfce StatusNotifier plugin takes the first one at least as large as it draws.
    std::stable_sort(pixmaps.begin(), pixmaps.end(),
                     [](const wire::Pixmap& a, const wire::Pixmap& b) { return a.width < b.width; });
    return pixmaps;
}

}  // namespace

// org.kde.StatusNotifierItem at /StatusNotifierItem. Lives on the tray thread.
class SniObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ window_id)
    Q_PROPERTY(QString IconThemePath READ empty_text)
    Q_PROPERTY(QString IconName READ empty_text)
    Q_PROPERTY(tarvelo::tray::wire::Pixmaps IconPixmap READ icon_pixmap)
    Q_PROPERTY(QString OverlayIconName READ empty_text)
    Q_PROPERTY(tarvelo::tray::wire::Pixmaps OverlayIconPixmap READ no_pixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty_text)
    Q_PROPERTY(tarvelo::tray::wire::Pixmaps AttentionIconPixmap READ no_pixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty_text)
    Q_PROPERTY(tarvelo::tray::wire::ToolTip ToolTip READ tool_tip)
    Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    SniObject(const Attributes& attributes, std::function<void(TrayEvent)> hook)
        : id_(QString::fromStdString(attributes.id)),
          title_(QString::fromStdString(attributes.title.value_or(""))),
          tooltip_(QString::fromStdString(attributes.tooltip)),
          pixmaps_(to_pixmaps(attributes.icon)),
          hook_(std::move(hook)) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return id_; }
    QString title() const { return title_; }
    QString status() const { return QStringLiteral("Active"); }
    int window_id() const { return 0; }
    QString empty_text() const { return {}; }
    wire::Pixmaps icon_pixmap() const { return pixmaps_; }
    wire::Pixmaps no_pixmaps() const { return {}; }
    wire::ToolTip tool_tip() const { return wire::ToolTip{QString(), {}, tooltip_, QString()}; }
    bool item_is_menu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(menu_path); }

    void apply_icon(const Icon& icon) {
        pixmaps_ = to_pixmaps(icon);
        emit NewIcon();
    }
    void apply_tooltip(const QString& text) {
        tooltip_ = text;
        emit NewToolTip();
    }
    void apply_title(const QString& title) {
        if (title == title_) return;
        title_ = title;
        emit NewTitle();
    }

public slots:
    // The host's primary click: a left button released at the pointer.
    void Activate(int x, int y) { report(TrayEvent::Button::Left, x, y); }
    void SecondaryActivate(int x, int y) { report(TrayEvent::Button::Middle, x, y); }
    // The host shows our exported menu itself; the call is reported as the right click it stands for.
    void ContextMenu(int x, int y) { report(TrayEvent::Button::Right, x, y); }
    void Scroll(int, const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    void report(TrayEvent::Button button, int x, int y) {
        if (!hook_) return;
        TrayEvent event;
        event.kind = TrayEvent::Kind::Click;
        event.id = id_.toStdString();
        event.position = {static_cast<double>(x), static_cast<double>(y)};
        event.button = button;
        event.button_state = TrayEvent::ButtonState::Up;
        hook_(std::move(event));
    }

    QString id_;
    QString title_;
    QString tooltip_;
    wire::Pixmaps pixmaps_;
    std::function<void(TrayEvent)> hook_;
};

// com.canonical.dbusmenu at /MenuBar: a flat, fixed menu. Lives on the tray thread.
class MenuObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ text_direction)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

public:
    MenuObject(std::vector<MenuEntry> entries, std::function<void(std::string)> hook)
        : entries_(std::move(entries)), hook_(std::move(hook)) {}

    uint version() const { return 3; }
    QString text_direction() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList icon_theme_path() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   tarvelo::tray::wire::MenuLayout& layout) {
        layout = node(parentId, recursionDepth, propertyNames);
        return revision;
    }

    QList<tarvelo::tray::wire::MenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                                      const QStringList& propertyNames) {
        wire::MenuItemPropertiesList result;
        for (int id : ids)
            if (known(id)) result.push_back({id, properties(id, propertyNames)});
        return result;
    }

    QDBusVariant GetProperty(int id, const QString& name) {
        const QVariantMap props = properties(id, {name});
        if (!known(id) || !props.contains(name)) {
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such menu property"));
            return QDBusVariant(QVariant(0));
        }
        return QDBusVariant(props.value(name));
    }

    void Event(int id, const QString& eventId, const QDBusVariant&, uint) { handle(id, eventId); }

    QList<int> EventGroup(const QList<tarvelo::tray::wire::MenuEvent>& events) {
        QList<int> errors;
        for (const auto& event : events) {
            if (known(event.id))
                handle(event.id, event.event_id);
            else
                errors.push_back(event.id);
        }
        return errors;
    }

    bool AboutToShow(int) { return false; }

    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (int id : ids)
            if (!known(id)) idErrors.push_back(id);
        return {};
    }

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    static constexpr uint revision = 1;

    // Id 0 is the root; entry i has id i + 1.
    bool known(int id) const { return id >= 0 && id <= static_cast<int>(entries_.size()); }

    QVariantMap properties(int id, const QStringList& wanted) const {
        QVariantMap props;
        if (id == 0) {
            props.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        } else if (known(id)) {
            const MenuEntry& entry = entries_[static_cast<size_t>(id - 1)];
            props.insert(QStringLiteral("label"), QString::fromStdString(entry.label));
            props.insert(QStringLiteral("enabled"), entry.enabled);
            props.insert(QStringLiteral("visible"), true);
        }
        if (wanted.isEmpty()) return props;
        QVariantMap picked;
        for (const QString& key : wanted)
            if (props.contains(key)) picked.insert(key, props.value(key));
        return picked;
    }

    wire::MenuLayout node(int id, int depth, const QStringList& wanted) const {
        wire::MenuLayout layout{id, properties(id, wanted), {}};
        if (id == 0 && depth != 0)
            for (size_t i = 0; i < entries_.size(); ++i)
                layout.children.push_back(
                    {static_cast<int>(i) + 1, properties(static_cast<int>(i) + 1, wanted), {}});
        return layout;
    }

    void handle(int id, const QString& event_id) {
        if (event_id != QLatin1String("clicked") || id < 1 || !known(id) || !hook_) return;
        const MenuEntry& entry = entries_[static_cast<size_t>(id - 1)];
        if (entry.enabled) hook_(entry.id);
    }

    std::vector<MenuEntry> entries_;
    std::function<void(std::string)> hook_;
};

namespace {

QDBusMessage register_call(const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(watcher_service, watcher_path, watcher_service,
                                                       "RegisterStatusNotifierItem");
    call << service;
    return call;
}

bool timed_out(const QDBusError& error) {
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout;
}

}  // namespace

// Keeps the item registered with whichever watcher owns the name. Lives on the tray thread, where every
// call it makes is asynchronous: the setters from the interface thread wait for that thread.
//
// Every way back to the watcher (a drop, a host that came, an answer that did not come in time, a
// refusal) is one more try of the same count, paced and bounded by `Pacing`; a watcher that starts by
// itself is asked at once, and a registration that stood ends the count.
class Registrar : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    Registrar(QString connection, QString service, int timeout_ms, Pacing pacing,
              std::function<void()> on_registered, std::function<void(std::string)> on_resting,
              std::atomic<bool>& registered)
        : connection_(std::move(connection)),
          service_(std::move(service)),
          timeout_ms_(timeout_ms),
          pacing_(pacing),
          on_registered_(std::move(on_registered)),
          on_resting_(std::move(on_resting)),
          registered_(registered) {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &Registrar::attempt);
    }

    // Listens to the watcher before the first try, so that what it says right after its answer (a drop)
    // is heard. With `first` the first try registers at once, without asking for a host, and `first`
    // gets its error (none when the watcher took the item).
    void start(std::function<void(std::optional<std::string>)> first) {
        QDBusConnection bus(connection_);
        unique_ = bus.baseService();
        auto* names =
            new QDBusServiceWatcher(watcher_service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this, &Registrar::owner_changed);
        bus.connect(watcher_service, watcher_path, watcher_service, "StatusNotifierItemUnregistered", this,
                    SLOT(item_unregistered(QString)));
        bus.connect(watcher_service, watcher_path, watcher_service, "StatusNotifierHostRegistered", this,
                    SLOT(host_registered()));
        first_ = std::move(first);
        attempt();
    }

public slots:
    // A watcher that comes, or comes back after a restart, knows nothing of the item, and one that
    // starts by itself (a panel that came or restarted) is asked at once, also by an item at rest. One
    // that comes while a call of ours is out may have been started by it (the bus starts a watcher on
    // demand): that call reaches it.
    void owner_changed(const QString&, const QString&, const QString& owner) {
        // A registration that lasted until its watcher went was kept (a shell restart drops none).
        if (registered_) failures_ = 0;
        forget();
        if (owner.isEmpty()) return;
        if (busy_) {
            news_ = true;
            return;
        }
        resting_ = false;
        timer_.stop();
        attempt();
    }

    // The GNOME extension drops an item it lost a race over at its start; asked again, it mostly keeps it.
    void item_unregistered(const QString& id) {
        if (!ours(id)) return;
        if (busy_) {
            dropped_ = true;
            return;
        }
        if (!registered_) return;
        forget();
        failed("the watcher dropped it", true);
    }

    void host_registered() {
        if (registered_) return;
        if (busy_) {
            news_ = true;
            return;
        }
        schedule();
    }

private:
    // Registers once the watcher has a host to draw the item: a registration with a watcher alone
    // would put the item nowhere a user sees.
    void attempt() {
        if (busy_ || resting_) return;
        busy_ = true;
        news_ = false;
        dropped_ = false;
        if (first_) return send();
        QDBusMessage get = QDBusMessage::createMethodCall(watcher_service, watcher_path,
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QString(watcher_service) << QStringLiteral("IsStatusNotifierHostRegistered");
        watch(QDBusConnection(connection_).asyncCall(get, timeout_ms_), [this](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                const QString name = reply.errorName();
                // No watcher: its coming is the next chance.
                if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                    name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
                    return failed("nothing provides " + std::string(watcher_service), false);
            } else {
                const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
                // No host yet: its registration is the next chance. A watcher that can't say gets the
                // benefit of the doubt, as at start.
                if (value.metaType().id() == QMetaType::Bool && !value.toBool())
                    return failed(std::string(watcher_service) + " has no host to draw the icon", false);
            }
            send();
        });
    }

    void send() {
        watch(QDBusConnection(connection_).asyncCall(register_call(service_), timeout_ms_),
              [this](const QDBusMessage& reply) {
                  const bool taken = reply.type() != QDBusMessage::ErrorMessage;
                  if (taken && !dropped_) {
                      busy_ = false;
                      registered_ = true;
                      registered_at_ = Clock::now();
                      told_ = false;
                  }
                  if (auto first = std::exchange(first_, nullptr))
                      first(taken ? std::nullopt : std::optional(error_text(reply)));
                  else if (registered_ && on_registered_)
                      on_registered_();
                  // A watcher still starting (GNOME Shell at login) is asked again without news.
                  if (!taken) return failed(error_text(reply), timed_out(QDBusError(reply)));
                  if (dropped_) failed("the watcher dropped it", true);
              });
    }

    // The item is no longer registered; one that stood for `settle` was kept, and the count starts anew.
    void forget() {
        if (registered_ && Clock::now() - registered_at_ >= pacing_.settle) failures_ = 0;
        registered_ = false;
    }

    // One more try that did not leave the item registered. `again`: the next goes without news from
    // the watcher; else it waits for some (a host, or news that came while this one was out).
    void failed(std::string reason, bool again) {
        busy_ = false;
        registered_ = false;
        if (++failures_ > pacing_.tries) {
            resting_ = true;
            timer_.stop();
            // Once a rest: a watcher that keeps starting and failing is not told of again each time.
            if (!std::exchange(told_, true) && on_resting_) on_resting_(std::move(reason));
            return;
        }
        not_before_ = Clock::now() + delay(failures_);
        if (again || std::exchange(news_, false)) schedule();
    }

    // No wait after one failure, then `first`, doubled each time up to `longest`.
    std::chrono::milliseconds delay(int failures) const {
        std::chrono::milliseconds wait{0};
        if (failures < 2) return wait;
        wait = pacing_.first;
        for (int i = 2; i < failures && wait < pacing_.longest; ++i) wait *= 2;
        return std::min(wait, pacing_.longest);
    }

    void schedule() {
        if (busy_ || resting_ || timer_.isActive()) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(not_before_ - Clock::now());
        timer_.start(std::max(left, std::chrono::milliseconds(0)));
    }

    template <class F>
    void watch(const QDBusPendingCall& call, F done) {
        auto* watcher = new QDBusPendingCallWatcher(call, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [done](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            done(w->reply());
        });
    }

    // Watchers name an item by its service, by its service or unique name and path ("name/path"), or,
    // in the GNOME extension, "unique-name@path".
    bool ours(const QString& id) const {
        for (const QString& name : {service_, unique_}) {
            if (name.isEmpty()) continue;
            if (id == name || id.startsWith(name + QLatin1Char('/')) ||
                id.startsWith(name + QLatin1Char('@')))
                return true;
        }
        return false;
    }

    QString connection_;
    QString service_;
    QString unique_;
    int timeout_ms_;
    Pacing pacing_;
    std::function<void()> on_registered_;
    std::function<void(std::string)> on_resting_;
    std::function<void(std::optional<std::string>)> first_;
    std::atomic<bool>& registered_;
    QTimer timer_;
    bool busy_ = false;     // a try is out
    bool news_ = false;     // a host or a watcher came while it was
    bool dropped_ = false;  // the item was dropped while it was
    bool resting_ = false;
    bool told_ = false;  // of the rest
    int failures_ = 0;   // tries in a row that did not leave the item registered
    Clock::time_point not_before_{};
    Clock::time_point registered_at_{};
};

// The tray thread with its private bus connection and the two exported objects.
class Host {
public:
    QThread thread;
    QString connection_name;
    SniObject* sni = nullptr;
    MenuObject* menu = nullptr;
    Registrar* registrar = nullptr;
    std::atomic<bool> registered{false};
    QObject* anchor = new QObject();  // the tray thread's target for calls from other threads

    Host() { anchor->moveToThread(&thread); }

    // Runs fn on the tray thread and returns when it is done.
    template <class F>
    void run(F&& fn) {
        if (QThread::currentThread() == &thread || !thread.isRunning()) {
            fn();
            return;
        }
        QMetaObject::invokeMethod(anchor, std::forward<F>(fn), Qt::BlockingQueuedConnection);
    }

    ~Host() {
        run([this] {
            QDBusConnection connection(connection_name);
            connection.unregisterObject(item_path);
            connection.unregisterObject(menu_path);
            delete registrar;
            delete sni;
            delete menu;
        });
        if (thread.isRunning()) {
            anchor->deleteLater();  // deferred deletions run when the thread finishes
        } else {
            delete anchor;
        }
        thread.quit();
        thread.wait();
        QDBusConnection::disconnectFromBus(connection_name);
    }
};

namespace {

std::atomic<int> item_counter{0};

}  // namespace

Result<std::unique_ptr<Item>> Item::build(Attributes attributes, Hooks hooks, int timeout_ms,
                                          bool register_now, Pacing pacing) {
    wire::register_types();
    const int n = ++item_counter;
    std::unique_ptr<Item> item(new Item());
    item->id_ = attributes.id;
    item->service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n);
    item->host_ = std::make_unique<Host>();
    Host& host = *item->host_;
    host.connection_name = QStringLiteral("tarvelo-tray-%1").arg(n);

    QDBusConnection connection =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, host.connection_name);
    if (!connection.isConnected()) {
        const std::string reason = "no session bus: " + connection.lastError().message().toStdString();
        item.reset();
        return fail(reason);
    }

    host.thread.setObjectName(QStringLiteral("tray"));
    host.thread.start();
    // QtDBus gives exported objects helper children, so they are made and exported on their own thread.
    bool exported = false;
    host.run([&] {
        host.sni = new SniObject(attributes, std::move(hooks.tray_event));
        host.menu = new MenuObject(attributes.menu, std::move(hooks.menu_event));
        const auto options = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                             QDBusConnection::ExportAllProperties;
        QDBusConnection bus(host.connection_name);
        exported = bus.registerObject(item_path, host.sni, options) &&
                   bus.registerObject(menu_path, host.menu, options);
    });
    if (!exported) return fail("could not export the tray item on the session bus");

    const QString service = QString::fromStdString(item->service_);
    QDBusMessage request = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName");
    request << service << uint(4);  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    const QDBusMessage owned = connection.call(request, QDBus::Block, timeout_ms);
    if (owned.type() != QDBusMessage::ReplyMessage) return fail(error_text(owned));
    const uint code = owned.arguments().value(0).toUInt();
    if (code != 1 && code != 4) return fail("the bus name " + item->service_ + " is taken");

    // The registrar makes the first registration too, so that it hears a drop that follows the answer.
    struct First {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::optional<std::string>> error;
    };
    auto first = register_now ? std::make_shared<First>() : nullptr;
    host.run([&host, service, timeout_ms, pacing, first, registered = std::move(hooks.registered),
              resting = std::move(hooks.resting)]() mutable {
        host.registrar = new Registrar(host.connection_name, service, timeout_ms, pacing,
                                       std::move(registered), std::move(resting), host.registered);
        std::function<void(std::optional<std::string>)> told;
        if (first)
            told = [first](std::optional<std::string> error) {
                std::lock_guard lock(first->mutex);
                first->error = std::move(error);
                first->done.notify_all();
            };
        host.registrar->start(std::move(told));
    });
    if (first) {
        // The call has its own limit; this one only guards against a tray thread that never answers.
        std::unique_lock lock(first->mutex);
        if (!first->done.wait_for(lock, std::chrono::milliseconds(timeout_ms) * 2 + std::chrono::seconds(1),
                                  [&] { return first->error.has_value(); }))
            item->registration_error_ = "the watcher did not answer in time";
        else
            item->registration_error_ = *first->error;
    }
    return item;
}

Item::~Item() = default;

Result<void> Item::set_icon(const Icon& icon) {
    const auto fits = [](int width, int height, const std::vector<uint8_t>& argb) {
        return argb.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    };
    if (!fits(icon.width, icon.height, icon.argb)) return fail("the icon's size doesn't match its pixels");
    for (const Picture& picture : icon.more)
        if (!fits(picture.width, picture.height, picture.argb))
            return fail("the icon's size doesn't match its pixels");
    host_->run([this, &icon] { host_->sni->apply_icon(icon); });
    return {};
}

Result<void> Item::set_tooltip(const std::string& text) {
    const QString value = QString::fromStdString(text);
    host_->run([this, &value] { host_->sni->apply_tooltip(value); });
    return {};
}

Result<void> Item::set_title(const std::optional<std::string>& title) {
    const QString value = QString::fromStdString(title.value_or(""));
    host_->run([this, &value] { host_->sni->apply_title(value); });
    return {};
}

}  // namespace tarvelo::tray

#include "tray.moc"

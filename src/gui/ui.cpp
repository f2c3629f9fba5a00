#include "gui/ui.hpp"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QRegion>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/model.hpp"
#include "gui/portal.hpp"
#include "gui/wayland.hpp"

namespace tarvelo::ui {

namespace {

const Theme light_theme{
    QColor(0xff, 0xff, 0xff),  // background
    QColor(0x0f, 0x17, 0x2a),  // foreground
    QColor(0xf1, 0xf5, 0xf9),  // muted
    QColor(0x64, 0x74, 0x8b),  // muted foreground
    QColor(0xe2, 0xe8, 0xf0),  // border
    QColor(0x16, 0xa3, 0x4a),  // success
    QColor(0x25, 0x63, 0xeb),  // info
    QColor(0xd9, 0x77, 0x06),  // warning
    QColor(0xdc, 0x26, 0x26),  // danger
    QColor(0xff, 0xff, 0xff),  // danger foreground
    QColor(0xb9, 0x1c, 0x1c),  // danger active
    QColor(0xb9, 0x1c, 0x1c),  // danger text: the danger red is 4.1:1 on the banner's tint
    QColor(0xf8, 0xfa, 0xfc),  // title bar
    QColor(0xe2, 0xe8, 0xf0),  // title bar border
    QColor(0xff, 0xff, 0xff),  // button
    QColor(0xf1, 0xf5, 0xf9),  // button hover
    QColor(0x3b, 0x82, 0xf6),  // accent
    QColor(0x84, 0x8e, 0x9f),  // input border
    // Plain, primary, destructive and selected buttons. White on the accent reads at 3.7:1, too faint for
    // text, so buttons take a deeper blue.
    {QColor(0xff, 0xff, 0xff), QColor(0x0f, 0x17, 0x2a), QColor(0xe2, 0xe8, 0xf0), QColor(0xf1, 0xf5, 0xf9)},
    {QColor(0x25, 0x63, 0xeb), QColor(0xff, 0xff, 0xff), QColor(0x25, 0x63, 0xeb), QColor(0x1d, 0x4e, 0xd8)},
    {QColor(0xdc, 0x26, 0x26), QColor(0xff, 0xff, 0xff), QColor(0xdc, 0x26, 0x26), QColor(0xb9, 0x1c, 0x1c)},
    {QColor(0x25, 0x63, 0xeb), QColor(0xff, 0xff, 0xff), QColor(0x25, 0x63, 0xeb), QColor(0x25, 0x63, 0xeb)},
    // Tags: a pale tint of the health colour under a deeper shade of it, for the text to read.
    {QColor(0x1d, 0x4e, 0xd8), QColor(0xe5, 0xed, 0xfd)},
    {QColor(0x47, 0x55, 0x69), QColor(0xf1, 0xf5, 0xf9)},
    {QColor(0x92, 0x40, 0x0e), QColor(0xfb, 0xef, 0xe2)},
    {QColor(0xb9, 0x1c, 0x1c), QColor(0xfb, 0xe5, 0xe5)},
};

const Theme dark_theme{
    QColor(0x11, 0x14, 0x1b),  // background
    QColor(0xe5, 0xe7, 0xeb),  // foreground
    QColor(0x1f, 0x24, 0x2e),  // muted
    QColor(0x9c, 0xa3, 0xaf),  // muted foreground
    QColor(0x2a, 0x30, 0x3c),  // border
    QColor(0x22, 0xc5, 0x5e),  // success
    QColor(0x3b, 0x82, 0xf6),  // info
    QColor(0xf5, 0x9e, 0x0b),  // warning
    QColor(0xef, 0x44, 0x44),  // danger
    QColor(0xff, 0xff, 0xff),  // danger foreground
    QColor(0xb9, 0x1c, 0x1c),  // danger active
    QColor(0xf8, 0x71, 0x71),  // danger text: the danger red is 4.4:1 on the banner's tint
    QColor(0x17, 0x1b, 0x24),  // title bar
    QColor(0x2a, 0x30, 0x3c),  // title bar border
    QColor(0x1a, 0x1f, 0x29),  // button
    QColor(0x26, 0x2c, 0x38),  // button hover
    QColor(0x60, 0xa5, 0xfa),  // accent
    QColor(0x6b, 0x72, 0x80),  // input border
    // Plain, primary, destructive and selected buttons. The accent and the danger red are too bright for
    // white text: dark text on the accent, and the light look's deeper red under destructive buttons.
    {QColor(0x1a, 0x1f, 0x29), QColor(0xe5, 0xe7, 0xeb), QColor(0x2a, 0x30, 0x3c), QColor(0x26, 0x2c, 0x38)},
    {QColor(0x60, 0xa5, 0xfa), QColor(0x11, 0x14, 0x1b), QColor(0x60, 0xa5, 0xfa), QColor(0x93, 0xc5, 0xfd)},
    {QColor(0xdc, 0x26, 0x26), QColor(0xff, 0xff, 0xff), QColor(0xdc, 0x26, 0x26), QColor(0xb9, 0x1c, 0x1c)},
    {QColor(0x60, 0xa5, 0xfa), QColor(0x11, 0x14, 0x1b), QColor(0x60, 0xa5, 0xfa), QColor(0x60, 0xa5, 0xfa)},
    // Tags: a dark tint of the health colour under a lighter shade of it.
    {QColor(0x60, 0xa5, 0xfa), QColor(0x1a, 0x2c, 0x4b)},
    {QColor(0x9c, 0xa3, 0xaf), QColor(0x1f, 0x24, 0x2e)},
    {QColor(0xf5, 0x9e, 0x0b), QColor(0x43, 0x32, 0x17)},
    {QColor(0xf8, 0x71, 0x71), QColor(0x42, 0x1f, 0x24)},
};

// A text field the style draws the frame of; a line edit inside a select or a spin box is part of that
// control's frame instead.
bool text_field(const QWidget* widget) {
    if (qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget)) return true;
    if (!qobject_cast<const QLineEdit*>(widget)) return false;
    const QWidget* up = widget->parentWidget();
    return !up || !(qobject_cast<const QComboBox*>(up) || up->inherits("QAbstractSpinBox"));
}

// Fusion paints a scroll bar's thumb in the button colour on a shaded groove: on a white page that is a
// white thumb beside a grey track. The thumb is drawn here instead, as the part that stands out, over a
// track that lets the page show through; the arrow buttons stay Fusion's.
// Fusion draws a text field's edge a shade off the window colour, which all but vanishes on a dark page:
// fields get an edge of their own. Fusion's focus marks (a faint dotted rectangle, a tinted edge) give
// way to the one focus ring every control shows, which needs the field's frame to be as wide as it.
class LookStyle : public QProxyStyle {
public:
    explicit LookStyle(QStyle* base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        switch (element) {
            case PE_FrameFocusRect:
                return;
            case PE_PanelLineEdit:
            case PE_FrameLineEdit:
            case PE_Frame:
                if (text_field(widget)) {
                    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
                    const bool framed = element != PE_PanelLineEdit || !frame || frame->lineWidth > 0;
                    const QColor fill = element == PE_FrameLineEdit ? QColor(Qt::transparent)
                                                                    : option->palette.base().color();
                    painter->save();
                    painter->setRenderHint(QPainter::Antialiasing);
                    painter->setPen(framed ? QPen(current_theme().input_border, 1) : QPen(Qt::NoPen));
                    painter->setBrush(fill);
                    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
                    painter->restore();
                    return;
                }
                break;
            default:
                break;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    // A select's text keeps clear of the ring: the select grows by the ring's room around its text.
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        QSize shown = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_ComboBox) shown += QSize(focus_ring_width, focus_ring_width) * 2;
        return shown;
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        if (control == CC_ComboBox && part == SC_ComboBoxEditField) rect.adjust(focus_ring_width, 0, 0, 0);
        return rect;
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_DefaultFrameWidth && text_field(widget)) return focus_ring_width;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (control != CC_ScrollBar || !bar) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        QStyleOptionSlider arrows = *bar;
        arrows.subControls &= SC_ScrollBarAddLine | SC_ScrollBarSubLine;
        if (arrows.subControls) QProxyStyle::drawComplexControl(control, &arrows, painter, widget);
        if (!(bar->subControls & SC_ScrollBarSlider)) return;
        const QRectF thumb =
            QRectF(subControlRect(control, bar, SC_ScrollBarSlider, widget)).adjusted(2, 2, -2, -2);
        if (thumb.isEmpty()) return;
        const Theme& t = current_theme();
        const bool touched =
            (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & (State_Sunken | State_MouseOver));
        const qreal radius = std::min(thumb.width(), thumb.height()) / 2;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(touched ? t.foreground : t.muted_foreground);
        painter->drawRoundedRect(thumb, radius, radius);
        painter->restore();
    }
};

Look look_in_place = Look::Light;
bool look_set = false;
QPointer<portal::ColorScheme> chosen_source;

}  // namespace

const Theme& theme(Look look) {
    return look == Look::Dark ? dark_theme : light_theme;
}
const Theme& current_theme() {
    return theme(look_in_place);
}
Look current_look() {
    return look_in_place;
}

QPalette palette(Look look) {
    const Theme& t = theme(look);
    QPalette p;
    p.setColor(QPalette::Window, t.background);
    p.setColor(QPalette::WindowText, t.foreground);
    p.setColor(QPalette::Base, look == Look::Dark ? t.muted : t.background);
    p.setColor(QPalette::AlternateBase, t.muted);
    p.setColor(QPalette::Text, t.foreground);
    p.setColor(QPalette::PlaceholderText, t.muted_foreground);
    p.setColor(QPalette::Button, t.button);
    p.setColor(QPalette::ButtonText, t.foreground);
    p.setColor(QPalette::BrightText, t.danger_foreground);
    p.setColor(QPalette::Highlight, t.selected.background);
    p.setColor(QPalette::HighlightedText, t.selected.foreground);
    p.setColor(QPalette::ToolTipBase, t.muted);
    p.setColor(QPalette::ToolTipText, t.foreground);
    p.setColor(QPalette::Link, t.info);
    p.setColor(QPalette::LinkVisited, t.info);
    p.setColor(QPalette::Light, t.button_hover);
    p.setColor(QPalette::Midlight, t.muted);
    p.setColor(QPalette::Mid, t.border);
    p.setColor(QPalette::Dark, t.border);
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, look == Look::Dark ? 160 : 60));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, t.muted_foreground);
    return p;
}

Look resolve_look(config::Appearance appearance, bool system_dark) {
    switch (appearance) {
        case config::Appearance::Light:
            return Look::Light;
        case config::Appearance::Dark:
            return Look::Dark;
        case config::Appearance::System:
            break;
    }
    return system_dark ? Look::Dark : Look::Light;
}

void set_look(Look look) {
    if (look_set && look == look_in_place) return;
    look_set = true;
    look_in_place = look;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            app->setStyle(new LookStyle(fusion));
        QApplication::setPalette(palette(look));
    }
    emit ThemeNotifier::instance().changed();
}

void set_scheme_source(portal::ColorScheme* source) {
    chosen_source = source;
}

portal::ColorScheme& scheme_source() {
    return chosen_source ? *chosen_source : portal::ColorScheme::instance();
}

void apply_appearance(QWidget* /*window*/) {
    const config::Appearance appearance = model::AppModel::get().config_snapshot().appearance;
    set_look(resolve_look(appearance, scheme_source().dark()));
}

ThemeNotifier& ThemeNotifier::instance() {
    static ThemeNotifier* notifier = new ThemeNotifier();
    return *notifier;
}

int rem(double value) {
    return static_cast<int>(std::lround(value * 16.0));
}

QColor health_colour(Health health) {
    const Theme& t = current_theme();
    switch (health) {
        case Health::Ok:
            return t.success;
        case Health::Running:
            return t.info;
        case Health::Unknown:
            return t.muted_foreground;
        case Health::Warning:
            return t.warning;
        case Health::Failing:
            return t.danger;
    }
    return t.muted_foreground;
}

QFont font_px(double rem_size, int weight) {
    QFont font = QApplication::font();
    font.setPixelSize(rem(rem_size));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

QPixmap icon(Icon which, const QColor& colour, int size, qreal device_pixel_ratio) {
    QPixmap pixmap(QSize(size, size) * device_pixel_ratio);
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Paths on a 24-unit grid, stroked like the usual outline icon sets.
    p.scale(size / 24.0, size / 24.0);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (which) {
        case Icon::Close:
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            break;
        case Icon::Refresh: {
            QPainterPath arc;
            arc.arcMoveTo(QRectF(3, 3, 18, 18), 20);
            arc.arcTo(QRectF(3, 3, 18, 18), 20, 160);
            p.drawPath(arc);
            QPainterPath arc2;
            arc2.arcMoveTo(QRectF(3, 3, 18, 18), 200);
            arc2.arcTo(QRectF(3, 3, 18, 18), 200, 160);
            p.drawPath(arc2);
            // Arrow heads at the two arc ends.
            const double r = 9.0;
            auto at = [&](double degrees) {
                const double a = degrees * M_PI / 180.0;
                return QPointF(12 + r * std::cos(a), 12 - r * std::sin(a));
            };
            const QPointF end1 = at(180), end2 = at(0);
            p.drawPolyline(QPolygonF({end1 + QPointF(-3, -3), end1, end1 + QPointF(3, -3)}));
            p.drawPolyline(QPolygonF({end2 + QPointF(-3, 3), end2, end2 + QPointF(3, 3)}));
            break;
        }
        case Icon::Settings: {
            p.drawEllipse(QPointF(12, 12), 3, 3);
            QPainterPath gear;
            const int teeth = 8;
            for (int i = 0; i < teeth * 2; ++i) {
                const double a = i * M_PI / teeth;
                const double r = (i % 2 == 0) ? 9.5 : 7.0;
                const double a1 = a - M_PI / (teeth * 2) * 0.8, a2 = a + M_PI / (teeth * 2) * 0.8;
                const QPointF p1(12 + r * std::cos(a1), 12 + r * std::sin(a1));
                const QPointF p2(12 + r * std::cos(a2), 12 + r * std::sin(a2));
                if (i == 0)
                    gear.moveTo(p1);
                else
                    gear.lineTo(p1);
                gear.lineTo(p2);
            }
            gear.closeSubpath();
            p.drawPath(gear);
            break;
        }
        case Icon::FolderClosed: {
            QPainterPath folder;
            folder.moveTo(4, 20);
            folder.lineTo(20, 20);
            folder.quadTo(22, 20, 22, 18);
            folder.lineTo(22, 8);
            folder.quadTo(22, 6, 20, 6);
            folder.lineTo(12, 6);
            folder.lineTo(10, 3);
            folder.lineTo(4, 3);
            folder.quadTo(2, 3, 2, 5);
            folder.lineTo(2, 18);
            folder.quadTo(2, 20, 4, 20);
            p.drawPath(folder);
            p.drawLine(QPointF(2, 10), QPointF(22, 10));
            break;
        }
        case Icon::Plus:
            p.drawLine(QPointF(5, 12), QPointF(19, 12));
            p.drawLine(QPointF(12, 5), QPointF(12, 19));
            break;
        case Icon::CircleUser:
            p.drawEllipse(QPointF(12, 12), 10, 10);
            p.drawEllipse(QPointF(12, 10), 3, 3);
            p.drawArc(QRectF(6.5, 14, 11, 8), 20 * 16, 140 * 16);
            break;
        case Icon::ChevronLeft:
            p.drawPolyline(QPolygonF({QPointF(15, 18), QPointF(9, 12), QPointF(15, 6)}));
            break;
        case Icon::ChevronRight:
            p.drawPolyline(QPolygonF({QPointF(9, 18), QPointF(15, 12), QPointF(9, 6)}));
            break;
        case Icon::Check:
            p.drawPolyline(QPolygonF({QPointF(20, 6), QPointF(9, 17), QPointF(4, 12)}));
            break;
        case Icon::CircleX:
            p.drawEllipse(QPointF(12, 12), 10, 10);
            p.drawLine(QPointF(15, 9), QPointF(9, 15));
            p.drawLine(QPointF(9, 9), QPointF(15, 15));
            break;
        case Icon::Loader:
            // Three quarters of a circle: the busy mark of a button at work.
            p.drawArc(QRectF(3, 3, 18, 18), 90 * 16, 270 * 16);
            break;
    }
    return pixmap;
}

void paint_focus_ring(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& behind) {
    // From the edge in: a pixel of the surface behind, two of ring, one of gap, on whole pixels. The edge
    // pixel keeps whatever stands beside the control (a card's border line, the next button of a row of
    // choices) off the ring, so both of its lines always have the surface on their two sides.
    constexpr qreal edge = 1, ring = 2;
    auto rounded = [&](qreal inset) {
        QPainterPath path;
        const qreal r = std::max<qreal>(0, radius - inset);
        path.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), r, r);
        return path;
    };
    const QPainterPath outer = rounded(0), ring_outer = rounded(edge), ring_inner = rounded(edge + ring),
                       inner = rounded(focus_ring_width);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(behind);
    painter.drawPath(outer.subtracted(ring_outer));
    painter.setBrush(current_theme().accent);
    painter.drawPath(ring_outer.subtracted(ring_inner));
    painter.setBrush(behind);
    painter.drawPath(ring_inner.subtracted(inner));
    painter.restore();
}

namespace {

constexpr char kFocusRing[] = "tarvelo-focus-ring";

// The pixels of a control's rectangle that its focus ring covers: the outer band and, inside it, the
// corners its rounding leaves.
QRegion ring_area(const QRect& rect, qreal radius) {
    const QRect inner =
        rect.adjusted(focus_ring_width, focus_ring_width, -focus_ring_width, -focus_ring_width);
    const int corner = static_cast<int>(std::ceil(std::max<qreal>(0, radius - focus_ring_width)));
    QRegion area(rect);
    area -= QRegion(inner.adjusted(corner, 0, -corner, 0));
    area -= QRegion(inner.adjusted(0, corner, 0, -corner));
    return area;
}

// Lets the control paint itself, then paints the focus ring over it. The ring is drawn once for the
// control's size and colours, and put back from that picture only where a paint reached it: a paint inside
// it (a caret that blinks, a text that changes) leaves the ring alone.
class FocusRing : public QObject {
public:
    FocusRing(QWidget* control, qreal radius, QColor Theme::*behind)
        : QObject(control), radius_(radius), behind_(behind) {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent()) return false;
        if (event->type() == QEvent::FocusOut) picture_ = QPixmap();
        if (event->type() != QEvent::Paint) return false;
        watched->event(event);
        auto* control = static_cast<QWidget*>(watched);
        if (!control->hasFocus()) return true;
        const QRegion reached =
            static_cast<QPaintEvent*>(event)->region() & ring_area(control->rect(), radius_);
        if (reached.isEmpty()) return true;
        QPainter painter(control);
        painter.setClipRegion(reached);
        painter.drawPixmap(0, 0, picture(control));
        return true;
    }

private:
    const QPixmap& picture(const QWidget* control) {
        const Theme& t = current_theme();
        const QColor behind = t.*behind_;
        const qreal ratio = control->devicePixelRatioF();
        if (picture_.isNull() || size_ != control->size() || picture_.devicePixelRatio() != ratio ||
            accent_ != t.accent || behind_colour_ != behind) {
            size_ = control->size();
            accent_ = t.accent;
            behind_colour_ = behind;
            picture_ = QPixmap((QSizeF(size_) * ratio).toSize());
            picture_.setDevicePixelRatio(ratio);
            picture_.fill(Qt::transparent);
            QPainter painter(&picture_);
            paint_focus_ring(painter, QRectF(QPointF(0, 0), QSizeF(size_)), radius_, behind);
        }
        return picture_;
    }

    qreal radius_;
    QColor Theme::*behind_;
    // The ring as last drawn, while the control has the focus, and what it was drawn for.
    QPixmap picture_;
    QSize size_;
    QColor accent_;
    QColor behind_colour_;
};

// One line of `text` after another, broken where `width` pixels of `font` are full: at a blank where there
// is one, else inside the word. Each line keeps the blanks it ends in, so the lines make the whole text.
QStringList broken(const QString& text, const QFont& font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.push_back(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    if (lines.isEmpty()) lines.push_back(QString());
    return lines;
}

}  // namespace

void show_focus_ring(QWidget* control, qreal radius, QColor Theme::*behind) {
    if (!control || control->property(kFocusRing).toBool()) return;
    control->setProperty(kFocusRing, true);
    new FocusRing(control, radius, behind);
}

// One too long for a line goes on over the next lines, indented, at about sixty characters. The lines are
// broken here and kept as they are: left to itself the tooltip picks its own width, about a third of that.
void show_tooltip(QHelpEvent* event, QWidget* widget, const QStringList& texts) {
    if (texts.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return;
    }
    const QFont font = QToolTip::font();
    const QFontMetricsF metrics(font);
    const qreal width = metrics.averageCharWidth() * 60;
    // A text's first line stands out to the left of the lines it goes on over.
    const QString block = QStringLiteral(
                              "<p style=\"margin-top:0; margin-bottom:0; margin-left:%1px; text-indent:-%1px;"
                              " white-space:pre\">")
                              .arg(std::lround(metrics.averageCharWidth() * 2));
    QString html = QStringLiteral("<qt>");
    for (const QString& text : texts) {
        QStringList lines;
        for (const QString& part : text.split(QLatin1Char('\n'))) lines += broken(part, font, width);
        for (QString& line : lines) line = line.toHtmlEscaped();
        html += block + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
    }
    html += QStringLiteral("</qt>");
    QToolTip::showText(event->globalPos(), html, widget, widget->rect());
}

void show_tooltip_on_focus(QFocusEvent* event, QWidget* widget, const QStringList& texts) {
    const Qt::FocusReason reason = event->reason();
    if (texts.isEmpty() || (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason &&
                            reason != Qt::ShortcutFocusReason))
        return;
    // Once the focus has moved: a tooltip goes at every change of focus, this one too.
    QPointer<QWidget> guard(widget);
    QMetaObject::invokeMethod(
        widget,
        [guard, texts] {
            if (!guard || !guard->hasFocus()) return;
            // The tooltip stands a little below the point it is shown at.
            const QPoint at(rem(0.5), guard->height() - rem(0.75));
            QHelpEvent help(QEvent::ToolTip, at, guard->mapToGlobal(at));
            show_tooltip(&help, guard, texts);
        },
        Qt::QueuedConnection);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Outside data is shown as it stands, never read as markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    // Takes its natural width when there is room and shrinks to nothing, eliding, when there is not.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return QSize(m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom());
}

QSize ElidedLabel::sizeHint() const {
    // Rounded up, or a text that fits exactly would be elided by its fraction of a pixel.
    const qreal advance = QFontMetricsF(font()).horizontalAdvance(text());
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(advance)) + 1 + m.left() + m.right(),
                 fontMetrics().height() + m.top() + m.bottom());
}

QString one_line(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(one_line(text()), Qt::ElideRight, contentsRect().width());
}

bool ElidedLabel::event(QEvent* event) {
    // A label shown whole leaves the question to its own tooltip, if it has one, or to its parent.
    if (event->type() != QEvent::ToolTip || !cut()) return QLabel::event(event);
    show_tooltip(static_cast<QHelpEvent*>(event), this, {text()});
    return true;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.setFont(font());
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown_text());
}

WrappedLabel::WrappedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
}

int WrappedLabel::heightForWidth(int width) const {
    // setText isn't virtual: a new text is noticed here, at the cost of a comparison, not of a layout.
    if (text() != measured_) {
        heights_.clear();
        measured_ = text();
    }
    if (auto it = heights_.constFind(width); it != heights_.constEnd()) return *it;
    // A drag of the window's edge asks for every width on the way: only the latest few are kept.
    if (heights_.size() >= 32) heights_.clear();
    const int height = QLabel::heightForWidth(width);
    heights_.insert(width, height);
    return height;
}

void WrappedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) heights_.clear();
    QLabel::changeEvent(event);
}

bool WrappedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ContentsRectChange) heights_.clear();
    return QLabel::event(event);
}

QScrollArea* scroll_body(const QString& id, QWidget* parent) {
    auto* body = new QScrollArea(parent);
    body->setObjectName(id);
    body->setFrameShape(QFrame::NoFrame);
    body->setFocusPolicy(Qt::NoFocus);
    body->setWidgetResizable(true);
    body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->viewport()->setAutoFillBackground(false);
    return body;
}

Dot::Dot(int diameter, QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(diameter, diameter);
}

void Dot::set_colour(QColor colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(rect()));
}

bool client_side_decorations(const QWidget* window) {
    return window && (window->windowFlags() & Qt::FramelessWindowHint);
}

void frame_where_undecorated(QWidget* window) {
    if (wayland::native() && !wayland::compositor_decorates()) window->setWindowFlag(Qt::FramelessWindowHint);
}

namespace {

constexpr int bar_height = 34;

class CloseButton : public QToolButton {
public:
    explicit CloseButton(QWidget* parent) : QToolButton(parent) {
        setObjectName(QStringLiteral("close"));
        setFixedSize(bar_height, bar_height);
        setFocusPolicy(Qt::NoFocus);
        setToolTip(QStringLiteral("Close"));
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme& t = current_theme();
        QPainter p(this);
        QColor glyph = t.foreground;
        if (isDown()) {
            p.fillRect(rect(), t.danger_active);
            glyph = t.danger_foreground;
        } else if (underMouse()) {
            p.fillRect(rect(), t.danger);
            glyph = t.danger_foreground;
        }
        const int size = 16;
        const QPixmap pm = ui::icon(Icon::Close, glyph, size, devicePixelRatioF());
        p.drawPixmap((width() - size) / 2, (height() - size) / 2, pm);
    }
};

class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget* window, QWidget* parent) : QWidget(parent), window_(window) {
        setObjectName(QStringLiteral("title-bar"));
        setFixedHeight(bar_height);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(rem(0.75), 0, 0, 0);
        row->setSpacing(0);
        title_ = new QLabel(QStringLiteral("tarvelo"), this);
        title_->setTextFormat(Qt::PlainText);
        title_->setFont(font_px(0.875));
        row->addWidget(title_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        auto* close = new CloseButton(this);
        QObject::connect(close, &QToolButton::clicked, this, [this] { close_window(window_); });
        row->addWidget(close);
        restyle();
        QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { restyle(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme& t = current_theme();
        QPainter p(this);
        p.fillRect(rect(), t.title_bar);
        p.fillRect(QRect(0, height() - 1, width(), 1), t.title_bar_border);
    }

    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (!window_) return;
        if (event->button() == Qt::LeftButton) {
            if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
        } else if (event->button() == Qt::RightButton) {
            show_window_menu(window_, event->globalPosition().toPoint());
        }
    }

private:
    void restyle() {
        QPalette pal = title_->palette();
        pal.setColor(QPalette::WindowText, current_theme().foreground);
        title_->setPalette(pal);
        update();
    }

    QPointer<QWidget> window_;
    QLabel* title_;
};

}  // namespace

QWidget* title_bar(QWidget* content, QWidget* window) {
    if (!client_side_decorations(window)) return content;
    auto* column = new QWidget();
    column->setObjectName(QStringLiteral("title-bar-frame"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new TitleBar(window, column));
    layout->addWidget(content, 1);
    return column;
}

void close_window(QWidget* window) {
    if (window) window->close();
}

void show_window_menu(QWidget* window, QPoint global_position) {
    if (!window) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    QWindow* handle = window->windowHandle();
    if (!handle) return;

    static const char name[] = "_GTK_SHOW_WINDOW_MENU";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (!atom) return;
    const xcb_atom_t type = atom->atom;
    free(atom);

    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem) return;
    const xcb_window_t root = screens.data->root;

    // The press that opened the menu holds an implicit grab; the window manager needs the pointer.
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    const qreal ratio = handle->devicePixelRatio();
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(handle->winId());
    message.type = type;
    message.data.data32[0] = 0;  // the core pointer
    message.data.data32[1] = static_cast<uint32_t>(std::lround(global_position.x() * ratio));
    message.data.data32[2] = static_cast<uint32_t>(std::lround(global_position.y() * ratio));
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

void RenderOnce::ask() {
    if (pending_) return;
    pending_ = true;
    // A render run before its turn came (to catch up) leaves nothing for the turn.
    QMetaObject::invokeMethod(
        owner_,
        [this] {
            if (pending_) render_();
        },
        Qt::QueuedConnection);
}

}  // namespace tarvelo::ui

// View helpers shared by both windows: the light and dark looks with their theme colours, the title bar
// for windows without server-side decorations, the scrolling body, and a few small painted elements.
#pragma once

#include <QColor>
#include <QHash>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/config.hpp"
#include "core/status.hpp"

class QFocusEvent;
class QHelpEvent;
class QScrollArea;

namespace tarvelo::portal {
class ColorScheme;
}

namespace tarvelo::ui {

enum class Look : uint8_t { Light, Dark };

// How one kind of button is painted. Its text reads at 4.5:1 or more on both of its fills.
struct ButtonColours {
    QColor background;
    QColor foreground;
    QColor border;
    QColor hover;  // the background under the pointer
};

// A status tag: its text reads at 4.5:1 or more on its fill.
struct TagColours {
    QColor foreground;
    QColor background;
};

// The colours every view draws with; one set per look.
struct Theme {
    QColor background;
    QColor foreground;
    QColor muted;             // hover and secondary backgrounds
    QColor muted_foreground;  // secondary text
    QColor border;
    QColor success;
    QColor info;
    QColor warning;
    QColor danger;
    QColor danger_foreground;
    QColor danger_active;
    QColor danger_text;  // error text on the error banner's tint of danger: 4.5:1 or more
    QColor title_bar;
    QColor title_bar_border;
    QColor button;
    QColor button_hover;
    QColor accent;        // focus rings, marks of a choice made, a switch that is on
    QColor input_border;  // the edge of a text field: 3:1 or more on the page
    ButtonColours plain;
    ButtonColours primary;
    ButtonColours destructive;
    ButtonColours selected;    // the chosen button of a row of choices (it keeps its fill under the pointer),
                               // and selected text
    TagColours tag_info;       // Building
    TagColours tag_secondary;  // Unknown
    TagColours tag_warning;
    TagColours tag_danger;
};

const Theme& theme(Look look);
const Theme& current_theme();
Look current_look();

// The Fusion palette of a look.
QPalette palette(Look look);

// What "system" means is the desktop's preference; without a portal that preference reads as light.
Look resolve_look(config::Appearance appearance, bool system_dark);

// Switches the application to a look: Fusion style with scroll bars of the look's colours, palette, and a
// notice to the views that draw with theme colours. Switching to the look already in place changes nothing.
void set_look(Look look);

// The desktop preference that "system" follows; the portal by default, another source in tests.
void set_scheme_source(portal::ColorScheme* source);
portal::ColorScheme& scheme_source();

// Sets the look from the configuration's appearance. The window is the one whose appearance asked; the
// desktop preference is the same for every window, so it only matters to the caller's intent.
void apply_appearance(QWidget* window = nullptr);

// Tells the views that the look changed.
class ThemeNotifier : public QObject {
    Q_OBJECT

public:
    static ThemeNotifier& instance();

signals:
    void changed();
};

// Sizes inside views are given in rem; one rem is the root text size.
int rem(double value);

QColor health_colour(Health health);

// The keyboard focus mark, the same on every control: a ring in the accent colour a pixel inside the
// control's edge, with the colour of the surface behind the control on both of its sides: that edge pixel
// outside it, and inside it a gap that parts it from whatever fill the control has (a red or blue button
// too). It covers the outer `focus_ring_width` pixels of `bounds`, the control's own rectangle.
constexpr int focus_ring_width = 4;
void paint_focus_ring(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& behind);
// Paints that mark over the control, after the control painted itself, while it has the keyboard focus.
// `behind` names the theme colour of the surface the control stands on.
void show_focus_ring(QWidget* control, qreal radius = 6, QColor Theme::*behind = &Theme::background);

// Shows `texts` whole in a tooltip at the event's place, each from the start of a line of its own and
// broken at a width people read with ease; the texts are never read as markup. No texts: no tooltip, and
// the event goes on to the widget's parent.
void show_tooltip(QHelpEvent* event, QWidget* widget, const QStringList& texts);
// The same tooltip, below the widget, when the keyboard brought the focus to it: a cut text is told whole
// to the keyboard as to the pointer. No texts: nothing.
void show_tooltip_on_focus(QFocusEvent* event, QWidget* widget, const QStringList& texts);

// Pixel sizes of the text styles the views use.
QFont font_px(double rem_size, int weight = 400);

// Refresh is "refresh-cw" and Settings is "settings" of the usual outline set; the rest by their names.
enum class Icon : uint8_t {
    Close,
    Refresh,
    Settings,
    FolderClosed,
    Plus,
    CircleUser,
    ChevronLeft,
    ChevronRight,
    Check,
    CircleX,
    Loader
};
// A crisp icon drawn from its path, in the given colour, for a widget's device pixel ratio.
QPixmap icon(Icon which, const QColor& colour, int size, qreal device_pixel_ratio);

// A text as a one-line label paints it: its line breaks as spaces.
QString one_line(QString text);

// A one-line label of plain text that ends in "…" when it does not fit, and then tells its whole text in
// its tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    // The text as the label paints it: on one line, cut with "…" to its width.
    QString shown_text() const;
    bool cut() const { return shown_text() != one_line(text()); }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Plain text wrapped on as many lines as it takes (a release's notes). A layout asks a wrapped label its
// height for its width on every pass over the window, and QLabel lays the whole text out for each
// answer: this one keeps each width's height until its text, font or margins change, so a pass that
// moved something else costs nothing here.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(const QString& text, QWidget* parent = nullptr);
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    mutable QHash<int, int> heights_;
    mutable QString measured_;  // the text the heights are of
};

// A view's render on the next turn of the event loop: asks made before it runs give one render, and no
// widget is replaced inside its own click handler. The render calls started() first, so that an ask
// made during or after it schedules the next one.
class RenderOnce {
public:
    RenderOnce(QObject* owner, std::function<void()> render) : owner_(owner), render_(std::move(render)) {}
    void ask();
    void started() { pending_ = false; }
    // Asked for and not yet begun.
    bool pending() const { return pending_; }

private:
    QObject* owner_;
    std::function<void()> render_;
    bool pending_ = false;
};

// The scrolling body of a window, below its header (a settings screen's page, the popover's list): no frame,
// no Tab stop of its own (Tab goes to the controls inside, and a focused one scrolls into sight), it scrolls
// up and down only, and its content takes the width of the view over the window's own background. The
// caller hands it its content, laid out, with setWidget.
QScrollArea* scroll_body(const QString& id, QWidget* parent);

// A filled circle of a fixed size.
class Dot : public QWidget {
public:
    Dot(int diameter, QColor colour, QWidget* parent = nullptr);
    QColor colour() const { return colour_; }
    void set_colour(QColor colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

// True when the window draws its own frame: the window manager decorates every other window.
bool client_side_decorations(const QWidget* window);

// Under Wayland, where the compositor draws no title bars, Qt would frame the window with a stand-in
// bar of its own, minimize and maximize buttons included: the window is made frameless instead, and
// `title_bar` gives it the program's own bar. Call it before the window is first shown.
void frame_where_undecorated(QWidget* window);

// The content as it is under server-side decorations; otherwise a column with the program's own bar
// (id `title-bar`) above the content.
QWidget* title_bar(QWidget* content, QWidget* window);

// The close button's action: the window goes; its stored handle finds it gone.
void close_window(QWidget* window);

// Asks the window manager for its window menu at a global position. X11 only: Qt 6.4 offers no public
// way on Wayland, so there it does nothing.
void show_window_menu(QWidget* window, QPoint global_position);

}  // namespace tarvelo::ui

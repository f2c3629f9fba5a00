// test-session: --x --no-keyring --no-watcher --no-notify
// The title bar of a window that draws its own frame, on a real X server: its parts, the close button,
// and the window menu asked of the window manager with a _GTK_SHOW_WINDOW_MENU client message.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QProxyStyle>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/ui.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::settle;

namespace {

struct Framed {
    QWidget* window;
    QWidget* content;
};

Framed framed_window(bool frameless) {
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (frameless) window->setWindowFlag(Qt::FramelessWindowHint);
    window->setGeometry(40, 40, 400, 300);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QLabel(QStringLiteral("content"));
    content->setObjectName(QStringLiteral("page-body"));
    layout->addWidget(ui::title_bar(content, window));
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return {window, content};
}

class PressCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) ++presses;
        return false;
    }
};

// A second X client that hears what is sent to the root window's substructure.
class RootListener {
public:
    RootListener() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        static const char name[] = "_GTK_SHOW_WINDOW_MENU";
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        atom_ = reply->atom;
        free(reply);
        xcb_flush(c_);
        xcb_aux_sync();
    }
    ~RootListener() { xcb_disconnect(c_); }

    std::optional<xcb_client_message_event_t> next_menu_request() {
        std::optional<xcb_client_message_event_t> found;
        view_support::wait_for([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == atom_) found = *m;
                }
                free(e);
            }
            return found.has_value();
        });
        return found;
    }

private:
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t atom_;
};

}  // namespace

TEST(TitleBar, ServerSideDecorationsLeaveTheContentAlone) {
    Framed f = framed_window(false);
    EXPECT_EQ(f.window->findChild<QWidget*>("title-bar"), nullptr);
    EXPECT_EQ(f.content->parentWidget(), f.window);
    EXPECT_EQ(f.content->height(), f.window->height());
    f.window->close();
    settle();
}

TEST(TitleBar, ClientSideBarWithTitleAndClose) {
    Framed f = framed_window(true);
    QPointer<QWidget> window = f.window;
    auto* bar = f.window->findChild<QWidget*>("title-bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->height(), 34);
    EXPECT_EQ(bar->findChild<QLabel*>()->text().toStdString(), "tarvelo");
    auto* close = bar->findChild<QToolButton*>("close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->size(), QSize(34, 34));
    EXPECT_EQ(close->geometry().right(), bar->width() - 1);
    EXPECT_EQ(f.content->geometry().top(), 34);
    EXPECT_EQ(f.content->height(), f.window->height() - 34);

    // A press on the close button stays there: the bar never sees it and so starts no move.
    PressCounter counter;
    bar->installEventFilter(&counter);
    QTest::mousePress(close, Qt::LeftButton);
    EXPECT_EQ(counter.presses, 0);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(60, 10));
    EXPECT_EQ(counter.presses, 1);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(60, 10));
    bar->removeEventFilter(&counter);

    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(window && window->isVisible());
    settle();
    EXPECT_TRUE(window.isNull());
}

TEST(TitleBar, RightPressAsksTheWindowManagerForItsMenu) {
    RootListener listener;
    Framed f = framed_window(true);
    auto* bar = f.window->findChild<QWidget*>("title-bar");
    ASSERT_NE(bar, nullptr);
    const QPoint at(120, 17);
    QTest::mousePress(bar, Qt::RightButton, {}, at);
    QTest::mouseRelease(bar, Qt::RightButton, {}, at);
    auto message = listener.next_menu_request();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->format, 32);
    EXPECT_EQ(message->window, static_cast<xcb_window_t>(f.window->winId()));
    const QPoint global = bar->mapToGlobal(at) * f.window->devicePixelRatioF();
    EXPECT_EQ(message->data.data32[1], static_cast<uint32_t>(global.x()));
    EXPECT_EQ(message->data.data32[2], static_cast<uint32_t>(global.y()));
    f.window->close();
    settle();
}

TEST(Looks, PalettesAndThemeColours) {
    EXPECT_EQ(ui::resolve_look(config::Appearance::System, true), ui::Look::Dark);
    EXPECT_EQ(ui::resolve_look(config::Appearance::System, false), ui::Look::Light);
    EXPECT_EQ(ui::resolve_look(config::Appearance::Light, true), ui::Look::Light);
    EXPECT_EQ(ui::resolve_look(config::Appearance::Dark, false), ui::Look::Dark);
    // Text stays readable on its background in both looks.
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        const QPalette p = ui::palette(look);
        const int contrast =
            std::abs(p.color(QPalette::Window).lightness() - p.color(QPalette::WindowText).lightness());
        EXPECT_GT(contrast, 150);
    }
    ui::set_look(ui::Look::Dark);
    // Fusion, under the program's own scroll bars.
    auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    const QStyle* base = proxy ? proxy->baseStyle() : QApplication::style();
    EXPECT_EQ(base->name().toLower().toStdString(), "fusion");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), ui::theme(ui::Look::Dark).background);
    EXPECT_EQ(ui::health_colour(Health::Failing), ui::theme(ui::Look::Dark).danger);
    ui::set_look(ui::Look::Light);
    EXPECT_EQ(ui::health_colour(Health::Ok), ui::theme(ui::Look::Light).success);
}

namespace {

// The button as it paints itself, in a window of its own, under the pointer or not.
QImage painted_button(QWidget* window, QAbstractButton* b, bool hovered) {
    // The button itself, or the row of choices it is part of.
    QWidget* element = b->parentWidget() == window ? b : b->parentWidget();
    element->resize(element->sizeHint());
    window->resize(element->width() + 20, element->height() + 20);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::mouseMove(window, QPoint(element->width() + 10, element->height() + 10));
    if (hovered) QTest::mouseMove(b, b->rect().center());
    EXPECT_TRUE(view_support::wait_for([&] { return b->underMouse() == hovered; }));
    QImage image(b->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    b->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

TEST(Looks, TextOnEveryButtonReadsAtFourAndAHalfToOne) {
    struct Kind {
        const char* name;
        std::function<QAbstractButton*(QWidget*)> make;
        const ui::ButtonColours& (*colours)(const ui::Theme&);
    };
    auto choice = [](QWidget* parent, const char* value) {
        auto* c = new ui::Choice(QStringLiteral("look"), {{"light", "Light"}, {"dark", "Dark"}}, parent);
        c->set_selected("light");
        return c->button(value);
    };
    const Kind kinds[] = {
        {"plain", [](QWidget* p) { return new ui::Button("b", "Back", ui::ButtonStyle::Plain, {}, p); },
         [](const ui::Theme& t) -> const ui::ButtonColours& { return t.plain; }},
        {"primary", [](QWidget* p) { return new ui::Button("b", "Create", ui::ButtonStyle::Primary, {}, p); },
         [](const ui::Theme& t) -> const ui::ButtonColours& { return t.primary; }},
        {"destructive",
         [](QWidget* p) { return new ui::Button("b", "Delete", ui::ButtonStyle::Destructive, {}, p); },
         [](const ui::Theme& t) -> const ui::ButtonColours& { return t.destructive; }},
        {"selected choice", [&](QWidget* p) { return choice(p, "light"); },
         [](const ui::Theme& t) -> const ui::ButtonColours& { return t.selected; }},
        {"other choice", [&](QWidget* p) { return choice(p, "dark"); },
         [](const ui::Theme& t) -> const ui::ButtonColours& { return t.plain; }},
    };
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        ui::set_look(look);
        for (const Kind& kind : kinds)
            for (bool hovered : {false, true}) {
                SCOPED_TRACE(look == ui::Look::Dark ? "dark" : "light");
                SCOPED_TRACE(kind.name);
                SCOPED_TRACE(hovered ? "hovered" : "at rest");
                const ui::ButtonColours& pair = kind.colours(ui::theme(look));
                const QColor fill = hovered ? pair.hover : pair.background;
                EXPECT_GE(view_support::contrast(pair.foreground, fill), 4.5);

                QWidget window;
                QAbstractButton* b = kind.make(&window);
                const QImage image = painted_button(&window, b, hovered);
                // Inside the border, above the label.
                const QColor back = image.pixelColor(image.width() / 2, 3);
                QColor ink = back;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor c = image.pixelColor(x, y);
                        if (c.alpha() == 255 &&
                            view_support::contrast(c, back) > view_support::contrast(ink, back))
                            ink = c;
                    }
                EXPECT_EQ(back.name().toStdString(), fill.name().toStdString());
                EXPECT_GE(view_support::contrast(ink, back), 4.5)
                    << ink.name().toStdString() << " on " << back.name().toStdString();
            }
    }
    ui::set_look(ui::Look::Light);
}

namespace {

// A control in a window of the page's colour, or on the sidebar for a sidebar entry.
struct Placed {
    std::unique_ptr<QWidget> window;
    QWidget* control = nullptr;
};

QColor at(const QImage& image, QWidget* window, QWidget* control, QPoint p) {
    return image.pixelColor(control->mapTo(window, p));
}

}  // namespace

// With the keyboard on it, every control shows one mark: a ring in the accent colour a pixel inside its
// edge, that pixel and a gap between the ring and the control's fill in the colour behind it. Read from the
// painted pixels down the middle of the control's top edge, focused and not.
TEST(Looks, EveryControlShowsTheSameFocusRing) {
    struct Kind {
        const char* name;
        std::function<QWidget*(QWidget*)> make;  // the control, placed in the given window
        QColor ui::Theme::*behind = &ui::Theme::background;
    };
    auto button = [](ui::ButtonStyle style) {
        return [style](QWidget* w) { return new ui::Button("b", "Delete", style, {}, w); };
    };
    auto choice = [](const char* value) {
        return [value](QWidget* w) -> QWidget* {
            auto* c = new ui::Choice(QStringLiteral("look"), {{"light", "Light"}, {"dark", "Dark"}}, w);
            c->set_selected("light");
            return c->button(value);
        };
    };
    auto toggle = [](bool on) {
        return [on](QWidget* w) -> QWidget* {
            auto* s = new ui::Switch(QStringLiteral("notifications"), w);
            s->setChecked(on);
            return s;
        };
    };
    auto text_field = [](QWidget* w) -> QWidget* {
        struct Held {
            ui::Elements elements;
            ui::FormField field;
        };
        auto* held = new Held{ui::Elements(w), {}};
        ui::FormField& f = held->field;
        f.input = new QLineEdit();
        f.label = QStringLiteral("Name");
        QWidget* element = ui::field(held->elements, f);
        element->setParent(w);
        QObject::connect(element, &QObject::destroyed, [held] { delete held; });
        return f.input.data();
    };
    const Kind kinds[] = {
        {"plain button", button(ui::ButtonStyle::Plain)},
        {"primary button", button(ui::ButtonStyle::Primary)},
        {"destructive button", button(ui::ButtonStyle::Destructive)},
        {"chosen appearance", choice("light")},
        {"other appearance", choice("dark")},
        {"row",
         [](QWidget* w) { return new ui::Row("row", "Storefront", "2 items", ui::Icon::ChevronRight, w); }},
        {"switch off", toggle(false)},
        {"switch on", toggle(true)},
        {"select",
         [](QWidget* w) {
             auto* select = new ui::Select("select", {"Every minute", "Every hour"}, w);
             select->show_index(0);
             return select;
         }},
        {"text field", text_field},
        {"sidebar entry",
         [](QWidget* w) -> QWidget* {
             auto* bar = new ui::Sidebar(QStringLiteral("sidebar"), 200, w);
             bar->set_groups(
                 {{QStringLiteral("Projects"), {{"p", "Storefront", ui::Icon::FolderClosed, false, {}}}}},
                 QString());
             return bar->entries().front();
         },
         &ui::Theme::title_bar},
    };
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        ui::set_look(look);
        const ui::Theme& t = ui::theme(look);
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(look == ui::Look::Dark ? "dark" : "light");
            SCOPED_TRACE(kind.name);
            QWidget window;
            window.setAutoFillBackground(true);
            auto* column = new QVBoxLayout(&window);
            column->setContentsMargins(10, 10, 10, 10);
            QWidget* control = kind.make(&window);
            QWidget* top = control;
            while (top->parentWidget() != &window) top = top->parentWidget();
            column->addWidget(top);
            auto* other = new QLineEdit(&window);  // somewhere for the focus to be instead
            column->addWidget(other);
            window.resize(320, window.sizeHint().height());
            window.show();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            other->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(view_support::wait_for([&] { return other->hasFocus(); }));
            const QImage away = window.grab().toImage();
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(view_support::wait_for([&] { return control->hasFocus(); }));
            const QImage focused = window.grab().toImage();

            const int x = control->width() / 2;
            auto seen = [&](const QImage& image, int y) { return at(image, &window, control, QPoint(x, y)); };
            const QColor behind = t.*kind.behind;
            const QColor outside = seen(focused, -1), edge = seen(focused, 0), ring = seen(focused, 1),
                         gap = seen(focused, 3), fill = seen(focused, ui::focus_ring_width);
            EXPECT_EQ(outside.name(), behind.name());
            EXPECT_EQ(edge.name().toStdString(), behind.name().toStdString());
            // Solid: both of the ring's pixels are the same colour.
            EXPECT_EQ(seen(focused, 2).name(), ring.name());
            EXPECT_EQ(ring.name().toStdString(), t.accent.name().toStdString());
            EXPECT_EQ(gap.name().toStdString(), behind.name().toStdString());
            // The ring stands out from the surface on both of its sides, and the mark from the fill.
            EXPECT_GE(view_support::contrast(ring, behind), 3.0);
            EXPECT_GE(std::max(view_support::contrast(ring, fill), view_support::contrast(gap, fill)), 3.0)
                << "fill " << fill.name().toStdString();
            // Without the focus none of it shows: the same pixels change by 3:1 or more.
            double change = 1;
            for (int y = 0; y < ui::focus_ring_width; ++y)
                change = std::max(change, view_support::contrast(seen(focused, y), seen(away, y)));
            EXPECT_GE(change, 3.0);
        }
    }
    ui::set_look(ui::Look::Light);
}

// A caret that blinks in a focused text field repaints a strip around itself, which at the start of the
// text reaches into the field's ring. On the screen the ring stays whole through the blinks, the caret at
// the start of the text and at its end.
TEST(Looks, TheFocusRingStaysWholeWhileTheCaretBlinks) {
    ui::set_look(ui::Look::Light);
    const QColor accent = ui::theme(ui::Look::Light).accent;
    const int flash = QApplication::cursorFlashTime();
    // Set before the field takes the focus, which starts its caret's timer.
    QApplication::setCursorFlashTime(40);
    for (const bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "caret at the start" : "caret at the end");
        QWidget window;
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(10, 10, 10, 10);
        ui::Elements elements(&window);
        ui::FormField f;
        auto* input = new QLineEdit();
        f.input = input;
        f.label = QStringLiteral("Name");
        column->addWidget(ui::field(elements, f));
        input->setText(QStringLiteral("Storefront"));
        input->setCursorPosition(at_start ? 0 : input->text().size());
        column->addWidget(new QLineEdit(&window));
        window.resize(320, window.sizeHint().height());
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        input->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(view_support::wait_for([&] { return input->hasFocus(); }));
        settle();

        // Each blink paints the field once, the caret's strip alone.
        struct Paints : QObject {
            std::vector<QRect> strips;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Paint)
                    strips.push_back(static_cast<QPaintEvent*>(event)->region().boundingRect());
                return false;
            }
        } paints;
        input->installEventFilter(&paints);
        ASSERT_TRUE(view_support::wait_for([&] { return paints.strips.size() >= 6; }));
        input->removeEventFilter(&paints);
        const bool reaches_ring = std::any_of(paints.strips.begin(), paints.strips.end(),
                                              [](const QRect& r) { return r.left() < ui::focus_ring_width; });
        EXPECT_EQ(reaches_ring, at_start);
        settle();

        const QImage shown = window.screen()->grabWindow(window.winId()).toImage();
        auto seen = [&](int x, int y) { return shown.pixelColor(input->mapTo(&window, QPoint(x, y))); };
        // Down the straight part of each side: the ring's corners are rounded by 6 pixels.
        const int w = input->width(), h = input->height(), corner = 6;
        for (int y = corner; y < h - corner; ++y)
            for (const int x : {1, 2, w - 3, w - 2}) {
                SCOPED_TRACE(y);
                ASSERT_EQ(seen(x, y).name().toStdString(), accent.name().toStdString()) << x;
            }
        for (const int y : {1, 2, h - 3, h - 2})
            EXPECT_EQ(seen(w / 2, y).name().toStdString(), accent.name().toStdString()) << y;
    }
    QApplication::setCursorFlashTime(flash);
}

// A focused control that changes size keeps its ring at its edge: the ring is drawn again for the new size,
// along the new edges and nowhere inside them. A button whose label grows and then shrinks, and one given
// another height, read from the painted pixels along each of its sides.
TEST(Looks, TheFocusRingFollowsItsControlWhenItChangesSize) {
    ui::set_look(ui::Look::Light);
    const ui::Theme& t = ui::theme(ui::Look::Light);
    QWidget window;
    window.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(10, 10, 10, 10);
    auto* row = new QHBoxLayout;
    auto* button = new ui::Button(QStringLiteral("check"), QStringLiteral("Check"));
    row->addWidget(button);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    window.resize(480, 160);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(view_support::wait_for([&] { return button->hasFocus(); }));
    settle();

    // The ring along the button's four straight sides, and none a pixel further in.
    const int corner = 6;
    auto ring_at_edges = [&](const char* step) {
        SCOPED_TRACE(step);
        settle();
        const QImage image = window.grab().toImage();
        auto seen = [&](int x, int y) {
            return at(image, &window, button, QPoint(x, y)).name().toStdString();
        };
        const std::string accent = t.accent.name().toStdString(), behind = t.background.name().toStdString();
        const int w = button->width(), h = button->height();
        for (int y = corner; y < h - corner; y += 2) {
            SCOPED_TRACE(y);
            for (const int x : {1, 2, w - 3, w - 2}) ASSERT_EQ(seen(x, y), accent) << x;
            for (const int x : {3, w - 4}) ASSERT_EQ(seen(x, y), behind) << x;
        }
        for (int x = corner; x < w - corner; x += 2) {
            SCOPED_TRACE(x);
            for (const int y : {1, 2, h - 3, h - 2}) ASSERT_EQ(seen(x, y), accent) << y;
            for (const int y : {3, h - 4}) ASSERT_EQ(seen(x, y), behind) << y;
        }
    };
    ring_at_edges("as it opened");
    const int narrow = button->width();
    button->set_label(QStringLiteral("Install 0.3.0 and restart"));
    ASSERT_TRUE(view_support::wait_for([&] { return button->width() > narrow + 40; }));
    ring_at_edges("wider");
    button->set_label(QStringLiteral("Check"));
    ASSERT_TRUE(view_support::wait_for([&] { return button->width() == narrow; }));
    ring_at_edges("narrow again");
    const int low = button->height();
    button->setFixedHeight(low + 24);
    ASSERT_TRUE(view_support::wait_for([&] { return button->height() == low + 24; }));
    ring_at_edges("taller");
}

// A text with line breaks is painted on one line with spaces for its breaks, whole or cut, by a label
// and by a sidebar entry alike; a label that shows it whole is not cut.
TEST(OneLine, LineBreaksArePaintedAsSpaces) {
    const QString whole = QStringLiteral("Checkout API\nhealth");
    EXPECT_EQ(ui::ElidedLabel(whole).shown_text(), QStringLiteral("Checkout API health"));
    const auto label = [](const QString& text) {
        ui::ElidedLabel l(text);
        l.resize(150, 30);
        return l.grab().toImage();
    };
    const auto entry = [](const QString& text) {
        ui::SidebarEntry e;
        e.id = QStringLiteral("entry");
        e.label = text;
        ui::SidebarButton b(e, nullptr);
        b.resize(240, 32);
        return b.grab().toImage();
    };
    const QString broken = QStringLiteral("Checkout API\nhealth endpoint behind the regional load balancer");
    QString spaced = broken;
    spaced.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const struct {
        const char* what;
        std::function<QImage(const QString&)> paint;
    } cases[] = {{"label", label}, {"sidebar entry", entry}};
    for (const auto& c : cases) EXPECT_EQ(c.paint(broken), c.paint(spaced)) << c.what;
    ui::ElidedLabel fits(whole);
    fits.resize(400, 30);
    EXPECT_FALSE(fits.cut());
}

// A wrapped label keeps each width's height, and answers as a plain label laid out anew would after its
// text, its font or its margins change: a height kept from before any of them would clip or gap the text.
TEST(WrappedLabel, HeightFollowsTextFontAndMargins) {
    QString notes;
    for (int i = 1; i <= 40; ++i)
        notes += QStringLiteral("- Change %1: the popover keeps its place\n").arg(i);
    ui::WrappedLabel label(QStringLiteral("One short line."));
    QLabel plain(QStringLiteral("One short line."));
    plain.setTextFormat(Qt::PlainText);
    plain.setWordWrap(true);
    const struct {
        const char* what;
        std::function<void(QLabel&)> change;
    } cases[] = {
        {"as made", [](QLabel&) {}},
        {"a longer text", [&](QLabel& l) { l.setText(notes); }},
        {"a larger font", [](QLabel& l) { l.setFont(ui::font_px(1.5)); }},
        {"a style sheet's font", [](QLabel& l) { l.setStyleSheet(QStringLiteral("font-size: 30px;")); }},
        {"margins", [](QLabel& l) { l.setContentsMargins(0, 40, 0, 40); }},
        {"a shorter text", [](QLabel& l) { l.setText(QStringLiteral("Fixed.")); }},
    };
    for (const auto& c : cases) {
        c.change(label);
        c.change(plain);
        for (int width : {120, 300, 120, 600}) {
            EXPECT_EQ(label.heightForWidth(width), plain.heightForWidth(width)) << c.what << " at " << width;
            EXPECT_EQ(label.heightForWidth(width), plain.heightForWidth(width)) << c.what << " asked again";
        }
    }
}

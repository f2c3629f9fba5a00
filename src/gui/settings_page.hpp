// The settings window's kit, its pages: the pieces every settings screen is made of: the page frame (header,
// error banner, scrolling body), the text pieces, buttons, switches, choice rows and the form field with its
// input. Outside text (names from the file, from services, error texts) is always shown as plain text.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui.hpp"

class QKeyEvent;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace tarvelo::ui {

// A button label as Qt draws it: "&" stays "&" instead of marking a shortcut.
QString button_text(const QString& label);

enum class ButtonStyle : uint8_t { Plain, Primary, Destructive };

// A push button with an element id, a plain-text label, an optional icon and a style. While loading it
// shows a busy mark and takes no clicks, keys or screen-reader presses, but stays enabled: it keeps the
// keyboard focus through its work. A screen reader hears it busy then, under the same name.
class Button : public QPushButton {
    Q_OBJECT

public:
    Button(const QString& id, const QString& label, ButtonStyle style = ButtonStyle::Plain,
           std::optional<Icon> icon = std::nullopt, QWidget* parent = nullptr);

    QString label() const { return label_; }
    void set_label(const QString& label);
    // Restyles only when the style or the icon differs.
    void set_look(ButtonStyle style, std::optional<Icon> icon);
    void set_loading(bool loading);
    bool loading() const { return loading_; }

protected:
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void restyle();

    QString label_;
    ButtonStyle style_;
    std::optional<Icon> icon_;
    bool loading_ = false;
};

// An on/off switch; `toggled(bool)` carries the new state after a click.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(const QString& id, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row of buttons of which one is shown selected, as the appearance control. A click on a button reports
// its value through `picked`, also when it is the selected one: the handler decides what that means.
// Each button's element id is "{id}-{value}". A screen reader hears a group of radio buttons, the selected
// one checked. As a group of radio buttons, it is one Tab stop (the selected button, or the first while
// none is) and the arrow keys move to the button before or after and pick it.
class Choice : public QWidget {
    Q_OBJECT

public:
    Choice(const QString& id, std::vector<std::pair<std::string, QString>> options,
           QWidget* parent = nullptr);

    // Shows the option with this value selected; no option is selected for any other value.
    void set_selected(const std::string& value);
    const std::string& selected() const { return selected_; }
    QAbstractButton* button(const std::string& value) const;

signals:
    void picked(const std::string& value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restyle();

    std::vector<std::pair<std::string, QAbstractButton*>> buttons_;
    std::string selected_;
};

// A drop-down list. It reports only the user's picks (`activated`); `show_index` sets what it shows
// without reporting anything, -1 for no choice. The entry shown is the selected one of its list, open or
// closed, as a screen reader looks for the choice of a combo box there.
class Select : public QComboBox {
    Q_OBJECT

public:
    Select(const QString& id, const QStringList& labels, QWidget* parent = nullptr);
    void show_index(int index);
    void hidePopup() override;

private:
    void select_shown();

    // The list is closing, for a pick made in it or none: a pick in the list was heard there, and is heard
    // again with the select as the focus comes back to it.
    bool closing_list_ = false;
};

// A row of a section that leads somewhere or can be picked: the title, the detail beneath it in the muted
// small style when there is one, and an icon at its end when one is given. It highlights on hover. Its
// size hint holds its texts (a plain push button's would not look at its layout), so a column gives
// them their room. The labels' ids are `row-title`, `row-subtitle` and `row-end`. A screen reader hears
// the title as its name and the detail as its description.
class Row : public QPushButton {
    Q_OBJECT

public:
    Row(const QString& id, const QString& title, const QString& detail, std::optional<Icon> end,
        QWidget* parent = nullptr);

    QLabel* title_label() const { return title_; }
    QLabel* detail_label() const { return detail_; }  // null without a detail
    QLabel* end_label() const { return end_; }        // null without an icon
    bool hovered() const { return hovered_; }

    // Shows these texts and this icon, changing only what differs.
    void set_content(const QString& title, const QString& detail, std::optional<Icon> end);

    // Makes the row one of a list to pick from, picked or not; a screen reader hears it as checked or
    // not. A click reports itself and leaves the state to the owner. A taken row stands for an entry that
    // is there already: it is heard as checked and unavailable, while it looks and takes clicks as it did.
    void set_pickable(bool picked, bool taken = false);
    bool taken() const { return taken_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;
    void focusInEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QLabel* title_;
    QLabel* detail_;
    QLabel* end_;
    std::optional<Icon> end_icon_;
    QString title_text_;  // what the labels were given last
    QString detail_text_;
    bool hovered_ = false;
    bool taken_ = false;
};

// A row that looks like a `Row` without its icon but takes no clicks: for something that can't be opened.
QWidget* text_row(const QString& id, const QString& title, const QString& detail);

// The page's error banner (id `page-error`): the message (`page-error-text`) in the error style with the
// circle-x icon. A screen reader hears it as an alert named by its message, and the keyboard reaches it:
// it is a Tab stop of its own.
class ErrorBanner : public QWidget {
    Q_OBJECT

public:
    explicit ErrorBanner(const QString& message, QWidget* parent = nullptr);

    QString message() const;
    // Shows another message and announces it; the same one again changes nothing.
    void set_message(const QString& message);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paint_icon();

    QLabel* icon_;
    QLabel* text_;
};

// A failure told inside a page's content rather than in its banner (a listing that failed): plain text,
// heard as an alert named by it, and a Tab stop. Its owner announces it when the failure comes.
class AlertLabel : public QLabel {
    Q_OBJECT

public:
    AlertLabel(const QString& id, const QString& text, QWidget* parent = nullptr);
};

// Runs a click handler that a later render may replace: the button keeps one connection, and each
// render hands it the handler of its own values.
void on_click(QAbstractButton* button, std::function<void()> handler);
// The same for a button that starts work: `start` tells whether it did. From then on the button is at
// work, before the render that shows it, so a second press in the same turn of the event loop (by a key,
// the pointer or a screen reader) starts nothing; the owner's renders keep the state with set_loading.
void on_work(Button* button, std::function<bool()> start);

// The elements that the renders of one page make, by key. A render asks for each element by its key and
// gets the one the render before gave for that key (when it is of the same kind), or a new one; when
// the render ends, whatever it didn't ask for goes. So a control that a render gives the same content is
// the same widget afterwards, with its focus, selection and scroll position.
// A widget the screen holds itself for the life of the page (a form field, an alert it reads out again)
// is kept instead: the page never deletes it along with an element that held it, but shelves it, hidden,
// until a render hands it in again.
class Elements {
public:
    explicit Elements(QWidget* shelter) : shelter_(shelter) {}
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;

    // The element of this key, made by `make` when there is none of type W.
    template <class W, class Make>
    W* get(const QString& key, Make&& make) {
        if (auto it = entries_.find(key); it != entries_.end()) {
            it->used = round_;
            if (auto* w = dynamic_cast<W*>(it->widget.data())) return w;
            discard(it->widget);
        }
        W* made = make();
        entries_.insert(key, Entry{made, QString(), {}, round_});
        return made;
    }
    // An element with nothing to keep but its content (a caption, a value row) and the widgets it holds:
    // the one of this key while its content and those widgets stay the same, else made anew by `make`.
    // The widgets are compared as the ones they are, never by an address: one that is gone matches none.
    template <class Make>
    QWidget* get_same(const QString& key, const QString& content, const std::vector<QWidget*>& parts,
                      Make&& make) {
        if (auto it = entries_.find(key); it != entries_.end()) {
            it->used = round_;
            if (it->widget && it->content == content &&
                std::equal(parts.begin(), parts.end(), it->parts.begin(), it->parts.end(),
                           [](QWidget* w, const QPointer<QWidget>& held) { return w == held.data(); }))
                return it->widget;
            discard(it->widget);
        }
        QWidget* made = make();
        entries_.insert(key, Entry{made, content, {parts.begin(), parts.end()}, round_});
        return made;
    }
    template <class Make>
    QWidget* get_same(const QString& key, const QString& content, Make&& make) {
        return get_same(key, content, {}, std::forward<Make>(make));
    }

    // Keeps a widget the screen made itself; one made inside the view is hidden until a render puts it
    // somewhere.
    void keep(QWidget* widget);
    // Puts an element under a new parent and shows it, unless the screen hid it on purpose.
    void adopt(QWidget* widget, QWidget* parent);
    // Takes an element off the page: a kept one is shelved, anything else deleted later, the kept widgets
    // inside it shelved first.
    void discard(QWidget* widget);

    // A render begins; when it ends, end() drops what it didn't ask for.
    void begin() { ++round_; }
    void end();

private:
    struct Entry {
        QPointer<QWidget> widget;
        QString content;
        std::vector<QPointer<QWidget>> parts;
        uint64_t used = 0;
    };
    struct Kept {
        QPointer<QWidget> widget;
        bool shelved = false;  // hidden because it left the page, so handing it in again shows it
    };
    Kept* kept_entry(const QWidget* widget);
    void shelve(Kept& kept);

    QWidget* shelter_;
    QHash<QString, Entry> entries_;
    std::vector<Kept> kept_;
    uint64_t round_ = 0;
};

// The page frame of a screen, built once per screen view and filled on every render:
//   header: 44 px, [left element] title (elided) [right element], a bottom line;
//   body (`page-body`): scrolls vertically, a column at most 640 px wide holding the error banner
//   (`page-error`, only when there is an error) and then the content.
// Elements handed in become the page's children. An element handed in again on the next render is kept
// as it is (with its text, focus and scroll position); any element not handed in again is deleted later.
// A screen reader hears the page as a panel named by its title, said as the focus comes into it.
class Page : public QWidget {
    Q_OBJECT

public:
    explicit Page(QWidget* parent = nullptr);

    void set_title(const QString& title);
    QString title() const;
    void set_left(QWidget* element);   // nullptr: none
    void set_right(QWidget* element);  // nullptr: none
    // The right element, the page's main button when it has one.
    QWidget* right() const { return right_; }
    // An error text, even an empty one, shows the banner above the content; none hides it. The banner stays
    // the same widget while it is shown; it tells a screen reader when it comes up or its text changes.
    void set_error(const std::optional<std::string>& error);
    // The banner while there is one.
    ErrorBanner* banner() const { return banner_; }
    // Whether the banner came up or changed its text since the last call.
    bool take_error_news() { return std::exchange(error_news_, false); }
    void set_content(const std::vector<QWidget*>& content);

    // All of the above in one call.
    void show_page(const QString& title, QWidget* left, QWidget* right,
                   const std::optional<std::string>& error, const std::vector<QWidget*>& content);

    QScrollArea* body() const { return body_; }
    Elements& elements() { return elements_; }

    // What brings the page up to date with what its fields hold when a render of them is still due (the
    // view's render); a key that reads the page's main button runs it first.
    void set_catch_up(std::function<void()> catch_up) { catch_up_ = std::move(catch_up); }
    void catch_up() {
        if (catch_up_) catch_up_();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void replace_slot(QPointer<QWidget>& slot, QWidget* element, int position);
    void restyle();

    QWidget* header_;
    QHBoxLayout* header_row_;
    QLabel* title_;
    QPointer<QWidget> left_;
    QPointer<QWidget> right_;
    QScrollArea* body_;
    QWidget* column_;
    QVBoxLayout* column_layout_;
    QPointer<ErrorBanner> banner_;
    bool error_news_ = false;
    std::vector<QPointer<QWidget>> content_;
    Elements elements_{this};
    std::function<void()> catch_up_;
};

// Tells a screen reader to read out an alert now.
void announce_alert(QWidget* alert);

// Small muted text (0.75 rem).
QWidget* caption(const QString& text);
// A caption that helps with the control above it: a screen reader hears it as the control's description,
// which the control must be given too.
QWidget* help_caption(const QString& text);
// Small muted text that tells where work stands (a listing that loads), which the keyboard reaches: the
// focus can wait on it while the screen has nothing else to work, and a screen reader reads it there.
QWidget* status_note(const QString& id, const QString& text);
// A small semibold label over a control that is not a form field (0.75 rem).
QLabel* field_label(const QString& text);
// Makes the label show `text` as the control's visible name: a screen reader hears the control named by
// it, labelled by it, and with the help, when there is some, as its description. The two must be children
// of one widget.
void label_control(QLabel* label, const QString& text, QWidget* control, const QString& help);
// One row: the label at the left, the value (muted) at the right.
QWidget* label_value(const QString& label, const QString& value);

// The same pieces as the page's elements of a render (see Elements), brought up to date in place. A
// button's, a row's and a section's key is its element id; the others take a key unique in the page.
// A section is a titled group of rows, a 1-pixel line between each two rows (no title: only the rows); a
// setting row is the label, its help in muted text beneath, and the control at the right end, named by
// the label.
Button* button(Elements& elements, const QString& id, const QString& label,
               ButtonStyle style = ButtonStyle::Plain, std::optional<Icon> icon = std::nullopt);
Row* row(Elements& elements, const QString& id, const QString& title, const QString& detail,
         std::optional<Icon> end);
QWidget* text_row(Elements& elements, const QString& id, const QString& title, const QString& detail);
QWidget* caption(Elements& elements, const QString& key, const QString& text);
QWidget* status_note(Elements& elements, const QString& id, const QString& text);
QWidget* label_value(Elements& elements, const QString& key, const QString& label, const QString& value);
QWidget* section(Elements& elements, const QString& key, const std::optional<QString>& title,
                 const std::vector<QWidget*>& rows);
QWidget* setting_row(Elements& elements, const QString& key, const QString& label, const QString& help,
                     QWidget* control);
// Parts of a page in a column, heard as a panel of that name: for a part that takes the place of the rest
// of its page (a list to choose from), so that a screen reader says what it is as the focus comes in.
QWidget* panel(Elements& elements, const QString& key, const QString& name,
               const std::vector<QWidget*>& parts);

// The record a screen keeps for each text field of a form. The input is created once, with the screen view
// as its owner, and keeps its text across renders; `field` builds the element around it once, kept by the
// page's elements, and gives that same element on every later call.
struct FormField {
    QPointer<QWidget> input;  // a QLineEdit
    QString label;
    QString help;
    // What was wrong with the text last sent, when it was refused: a screen reader hears it as the
    // control's description in place of the help.
    QString error;
    QPointer<QWidget> element;
};

// The field element: label, control and, when there is help, the help text as its description (the error
// instead while there is one). The control is named by the label.
QWidget* field(Elements& elements, FormField& field);
// The text as typed.
std::string raw_input_text(const FormField& field);
// The text without white space at either end.
std::string input_text(const FormField& field);

}  // namespace tarvelo::ui

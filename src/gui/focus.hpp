// Keyboard use shared by both windows: the focus ring of drawn controls, Enter on buttons, the keys that
// go back, the Tab order of a view in the order its controls stand, and focus that stays on its control
// when a view is rebuilt.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QAbstractButton;
class QPainter;
class QRectF;

namespace tarvelo::ui {

// Enter and Return click the focused button as Space does: a push button outside a dialog takes neither.
void click_on_enter(QAbstractButton* button);

// Escape and Alt+Left click this Back button while its window is active and the button is shown.
void back_keys(QAbstractButton* back);

// The keys of a text field of a form, a line edit or a text area. Enter in a line edit works the form's
// main button (what `main_button` gives, when it is there and enabled), as a form's default button does.
// Escape and Alt+Left, which go back and so drop what the form holds, are left to the field while its
// text differs from what it held now.
void form_field_keys(QWidget* input, std::function<QAbstractButton*()> main_button);

// The controls of `scope` that Tab stops at, shown ones only, disabled ones too, in the order they stand:
// along each layout in its order, a scroll area's content in its place. What is inside a control (a
// row's labels) is the control's own and no stop of its own.
std::vector<QWidget*> tab_stops(QWidget* scope);

// Makes Tab go through `stops` one after the other, in the window they share.
void chain_tab_order(const std::vector<QWidget*>& stops);

// A control's id within `scope`: the names from `scope` down to it (the object name, the class name for
// a widget without one), each with its place among the shown siblings of that name. A control built
// anew in the same place under the same name has the same id.
QString focus_id(const QWidget* widget, const QWidget* scope);

// The first stop of `scope` with that id (the first stop of all for an empty id) that can take focus
// now, or null.
QWidget* focusable_stop(QWidget* scope, const QString& id = QString());

// Keeps keyboard focus on its control while a view rebuilds its widgets. Made before the rebuild, it
// notes the focused control inside `scope` and its neighbours among the stops, and takes the focus off a
// control the rebuild may delete (so that Qt does not hand it along the chain, scrolling the page on the
// way). restore() gives it back: to the same control when it is still there, else to the one built in
// its place, else to the nearest stop after it, else before it; with none, no control has focus.
// A control that takes typed text keeps its focus throughout: it is kept across rebuilds, and taking its
// focus away would end its selection and any input being composed.
class FocusKeeper {
public:
    explicit FocusKeeper(QWidget* scope);
    FocusKeeper(const FocusKeeper&) = delete;
    FocusKeeper& operator=(const FocusKeeper&) = delete;

    // True when focus was inside the scope.
    bool held() const { return held_; }
    const QString& id() const { return id_; }
    // The control that has focus afterwards, or null.
    QWidget* restore();

private:
    QWidget* scope_;
    bool held_ = false;
    QPointer<QWidget> original_;
    QString id_;
    std::vector<QString> after_;   // nearest first
    std::vector<QString> before_;  // nearest first
};

}  // namespace tarvelo::ui

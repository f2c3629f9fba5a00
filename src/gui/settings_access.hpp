// The settings window's kit, what a screen reader hears: what it is given of the shared controls where Qt's
// own interfaces tell it wrongly or not at all: a text field described by its help alone (never by a
// placeholder that may be hidden), a select named by its label with its choice as its value, the sidebar's
// current entry selected, a button whose tooltip only repeats its name described by nothing, and the page's
// own widgets (buttons busy at work, rows, choices, alerts, the page heard by its title). Of the events Qt
// sends, a text field's focus goes before its caret, selection and text, and a masked field (a token, a
// key) tells only its marks, never its characters.
#pragma once

#include <QAccessibleWidget>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QComboBox;
class QLabel;

namespace tarvelo::ui {

// Puts these interfaces in place, all through one factory, and the handler that hands Qt's accessibility
// events on to the bridge (again, once a handler of someone else's has gone); a control calls it before a
// screen reader first asks about it.
void hear_controls();

// Tells a screen reader over the accessibility bus that a state of the control turned on or off, as the
// bridge tells its own: Qt 6.4's bridge passes on changes of a few states only (checked, enabled,
// focused), so a reader that follows the bus's events never hears of the others, such as busy.
void tell_state(QWidget* control, const QString& state, bool on);

// A container that holds the screens one above the other, which a screen reader passes over as it says
// what the focus comes into (a stack of them is heard as a "layered pane" each time): only what stands
// in it is heard.
void pass_over(QWidget* container);

// A help text shown beneath a control whose description it is: a screen reader hears it with the control,
// and not again among the texts of a screen it reads as the focus comes into it.
void hear_as_description(QWidget* help);

// A container heard as a panel of that name, said as the focus comes into it.
void hear_as_panel(QWidget* container, const QString& name);

// A caption, a label that tells about its screen: a screen reader reads it out among the screen's texts
// as the focus comes into the screen (or the panel of the screen it stands in), the first time in the
// window: once the focus has left a panel that showed the text, the text counts as heard there, and a
// return to a panel that shows it reads the panel's title and the focused control alone. The caption is
// then labelled by its panel, which a reader reads it with rather than among the texts it reads out
// unasked; it stays whole for a reader that reads the screen's text.
void hear_once(QLabel* caption);

// Sets the control's description and tells a screen reader the new text over the accessibility bus. Qt
// 6.4's bridge sends a changed description as a reference to the object where its text belongs, which
// Orca can't speak; this sends the text instead, and nothing when the description stays the same.
void describe(QWidget* control, const QString& description);

// Tells a screen reader the control's description changed, with the text its accessible interface now
// gives: for a control whose interface composes its description itself.
void tell_description(QWidget* control);
// The same for its name: Qt 6.4's bridge sends a changed name as a reference to the object too.
void tell_name(QWidget* control);
// Sets the control's name, or the label's text (which names it), and tells a screen reader the new text,
// as describe() does a description; nothing when it stays the same.
void set_name(QWidget* control, const QString& name);
void set_text(QLabel* label, const QString& text);

// Tells a screen reader a message that came up where the focus doesn't go (the focus stays on what the
// user works in): the message is shown to it as a notification in the control's window, which a reader
// presents when it appears without moving the focus.
void announce(QWidget* control, const QString& message);

// Tells a screen reader that the select's choice changed while its list is closed (by the arrow keys): the
// chosen entry of the list becomes its active descendant, as a reader asks a combo box for its selected
// entry and Qt 6.4 offers a reader no way to ask. Only while the select has the focus.
void tell_choice(QComboBox* select);

// An icon button's label, told by its tooltip and as its accessible name, and not a second time as its
// description.
void label_icon_button(QAbstractButton* button, const QString& label);

// A control a screen reader can press: pressed while a button is held down, its press offered before the
// widget's own actions, and no keys bound to any of them.
class PressableAccessible : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;

    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& action) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

protected:
    // What it offers to do now, ahead of the widget's own actions: a press, or none while it can't be.
    virtual QStringList press_actions() const { return {pressAction()}; }
    // Whether an action asked for, offered now or not, is its press.
    virtual bool presses(const QString& action) const { return action == pressAction(); }
    // What a press does: a button is clicked.
    virtual void press();
};

}  // namespace tarvelo::ui

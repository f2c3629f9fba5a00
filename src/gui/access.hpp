// What a screen reader is given of the shared controls where Qt's own interfaces tell it wrongly: a text
// field described by its help alone (never by a placeholder that may be hidden), a select named by its
// label with its choice as its value, the sidebar's current entry selected, and a button whose tooltip
// only repeats its name described by nothing.
#pragma once

#include <QString>

class QAbstractButton;

namespace tarvelo::ui {

// Puts these interfaces in place; a control calls it before a screen reader first asks about it.
void hear_controls();

// An icon button's label, told by its tooltip and as its accessible name, and not a second time as its
// description.
void label_icon_button(QAbstractButton* button, const QString& label);

}  // namespace tarvelo::ui

// Form helpers of the settings screens: single-line fields, help texts, the text a stored parameter shows
// in a field, and the ids of new projects and accounts.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "gui/settings_page.hpp"
#include "providers/catalog.hpp"

class QWidget;

namespace tarvelo::settings {

class View;

// UTF-8 text as a QString.
QString qs(std::string_view text);

// Every edit of the field's input re-renders the view, so its buttons follow the fields.
void follow(const ui::FormField& field, View* view);

// A typed unsigned decimal number, one leading "+" allowed; nothing for anything else or an overflow.
std::optional<uint64_t> read_unsigned(std::string_view text);

// A single-line field with its input, owned by `owner` (the screen view) so its text outlives renders.
// Masked inputs (tokens, keys) show no characters.
ui::FormField input_field(const QString& label, const QString& placeholder, const QString& initial,
                          bool masked, QWidget* owner);
// Sets the help text; an empty one leaves the help as it was.
ui::FormField with_help(ui::FormField field, const QString& help);

// What a form field shows for a stored parameter: a string as it is, a number in its JSON form, and an
// empty text for anything else or a missing key.
std::string param_text(const Extras& params, std::string_view key);

// The pieces below are elements of the view's render (ui::Elements), kept from one render to the next.

// A row that leads to another screen: the title, the detail beneath in muted small text when there is one,
// and the chevron-right icon at the end. Without `click` the row is plain text: no chevron, and a click
// does nothing. The title's element id is `row-title`, the detail's `row-subtitle`.
QWidget* link_row(ui::Elements& elements, const QString& id, const QString& title, const QString& detail,
                  std::function<void()> click);

// A field of buttons: its small label, one button per option (value, label) with `selected` shown chosen,
// and the help beneath in muted small text when there is some. A click reports the button's value to
// `picked`.
QWidget* choice_block(ui::Elements& elements, const QString& id, const QString& label,
                      std::vector<std::pair<std::string, QString>> options, const std::string& selected,
                      const QString& help, std::function<void(const std::string&)> picked);

// The look-back choice of an item option: a button per window of the catalog, the one of `minutes` chosen.
// A click reports the window's minutes as text ("60", "360", …).
QWidget* look_back_block(ui::Elements& elements, const providers::ItemOption& option, uint64_t minutes,
                         std::function<void(const std::string&)> picked);

// A look-back button's value ("60", "360", …) as the window in minutes, and the view renders again;
// anything that is not a number changes nothing.
void pick_minutes(const std::string& value, uint64_t& minutes, View& view);

// Buttons side by side at the start of a row of their own, under the key given.
QWidget* button_row(ui::Elements& elements, const QString& key, std::initializer_list<QWidget*> buttons);

// "{prefix}-{eight lower-case hex digits}" of a random 32-bit number; not checked for uniqueness.
std::string new_id(std::string_view prefix);

}  // namespace tarvelo::settings

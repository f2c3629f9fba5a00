#include "gui/focus.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSet>
#include <QShortcut>
#include <QStringList>
#include <algorithm>

#include "gui/page.hpp"
#include "gui/ui.hpp"

namespace tarvelo::ui {

namespace {

// One filter for every button that Enter clicks; it watches only those buttons.
class EnterClicks : public QObject {
public:
    static EnterClicks& instance() {
        static EnterClicks* filter = new EnterClicks;
        return *filter;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = static_cast<QAbstractButton*>(watched);
        // Held down, the key clicks once, as Space does; a button at work takes no click.
        if (!key->isAutoRepeat() && button->isEnabled() && !button->property("loading").toBool())
            button->click();
        return true;
    }
};

void add_layout(QLayout* layout, std::vector<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            out.push_back(w);
        else if (QLayout* inner = item->layout())
            add_layout(inner, out);
    }
}

void collect(QWidget* w, bool is_scope, std::vector<QWidget*>& out) {
    if (!is_scope) {
        if (w->isWindow() || w->isHidden()) return;
        if (w->focusPolicy() & Qt::TabFocus) {
            out.push_back(w);
            return;
        }
    }
    std::vector<QWidget*> ordered;
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
        // Its viewport and bars hold nothing to stop at but the content.
        if (QWidget* content = area->widget()) collect(content, false, out);
        return;
    }
    if (QLayout* layout = w->layout()) add_layout(layout, ordered);
    // Then the children no layout holds, in the order they were made; looked up in a set, so a card of a
    // thousand rows costs a thousand steps.
    const QSet<QWidget*> laid_out(ordered.begin(), ordered.end());
    for (QObject* child : w->children()) {
        auto* c = qobject_cast<QWidget*>(child);
        if (c && !laid_out.contains(c)) ordered.push_back(c);
    }
    for (QWidget* c : ordered) collect(c, false, out);
}

// What a text field holds, as typed.
QString field_text(const QObject* input) {
    if (auto* line = qobject_cast<const QLineEdit*>(input)) return line->text();
    if (auto* area = qobject_cast<const QPlainTextEdit*>(input)) return area->toPlainText();
    return {};
}

// The text a form field's screen last saved (or opened it with), on the field's input.
constexpr char kSaved[] = "tarvelo-saved-text";

class FormFieldKeys : public QObject {
public:
    FormFieldKeys(QWidget* input, std::function<QAbstractButton*()> main_button)
        : QObject(input), main_button_(std::move(main_button)) {
        input->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent() || event->type() != QEvent::KeyPress || !qobject_cast<QLineEdit*>(watched))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        QAbstractButton* button = main_button_ ? main_button_() : nullptr;
        if (!button || !button->isEnabled() || !button->isVisible()) return false;
        // Held down, the key works the button once.
        if (!key->isAutoRepeat()) button->click();
        return true;
    }

private:
    std::function<QAbstractButton*()> main_button_;
};

constexpr char kGroup[] = "tarvelo-group";
constexpr char kHolding[] = "tarvelo-holding-focus";

bool can_take_focus(const QWidget* w, const QWidget* scope) {
    return w && scope->isAncestorOf(w) && w->isEnabled() && w->isVisibleTo(scope) &&
           w->focusPolicy() != Qt::NoFocus;
}

}  // namespace

void click_on_enter(QAbstractButton* button) {
    if (button) button->installEventFilter(&EnterClicks::instance());
}

void back_keys(QAbstractButton* back) {
    if (!back) return;
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left)}) {
        auto* shortcut = new QShortcut(keys, back);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, back, [back] {
            const QWidget* page = back->parentWidget();
            while (page && !qobject_cast<const Page*>(page)) page = page->parentWidget();
            // Not acted on, as a key with nothing to do: the typed text stays, and so does the focus.
            if (holds_unsaved_text(page)) return;
            back->click();
        });
    }
}

void form_field_keys(QWidget* input, std::function<QAbstractButton*()> main_button) {
    if (!input) return;
    input->setProperty(kSaved, field_text(input));
    new FormFieldKeys(input, std::move(main_button));
}

void mark_saved(QWidget* input) {
    if (input) input->setProperty(kSaved, field_text(input));
}

bool holds_unsaved_text(const QWidget* scope) {
    if (!scope) return false;
    for (const QWidget* w : scope->findChildren<QWidget*>()) {
        const QVariant saved = w->property(kSaved);
        if (saved.isValid() && w->isVisibleTo(scope) && field_text(w).trimmed() != saved.toString().trimmed())
            return true;
    }
    return false;
}

std::vector<QWidget*> tab_stops(QWidget* scope) {
    std::vector<QWidget*> out;
    if (scope) collect(scope, true, out);
    return out;
}

void chain_tab_order(const std::vector<QWidget*>& stops) {
    for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void mark_group(QWidget* group) {
    if (group) group->setProperty(kGroup, true);
}

QWidget* focusable_stop(QWidget* scope) {
    for (QWidget* stop : tab_stops(scope))
        if (can_take_focus(stop, scope)) return stop;
    return nullptr;
}

bool holding_focus(const QWidget* scope) {
    return scope && scope->property(kHolding).toInt() > 0;
}

FocusKeeper::FocusKeeper(QWidget* scope) : scope_(scope) {
    if (!scope_) return;
    scope_->setProperty(kHolding, scope_->property(kHolding).toInt() + 1);
    // The window's own focus child, also while a dialog over it has the keyboard.
    QWidget* focus = scope_->window()->focusWidget();
    if (!focus || !scope_->isAncestorOf(focus)) return;
    held_ = true;
    original_ = focus;
    // Only the groups around the control are read, each once: the cost is that of its groups.
    for (QWidget* up = focus->parentWidget(); up && up != scope_; up = up->parentWidget()) {
        if (!up->property(kGroup).toBool()) continue;
        const std::vector<QWidget*> stops = tab_stops(up);
        const auto at = std::find_if(stops.begin(), stops.end(), [focus](QWidget* stop) {
            return stop == focus || stop->isAncestorOf(focus);
        });
        if (at == stops.end()) continue;
        Neighbours n;
        for (auto it = at + 1; it != stops.end(); ++it) n.after.emplace_back(*it);
        for (auto it = std::make_reverse_iterator(at); it != stops.rend(); ++it) n.before.emplace_back(*it);
        groups_.push_back(std::move(n));
    }
}

FocusKeeper::~FocusKeeper() {
    if (scope_) scope_->setProperty(kHolding, std::max(0, scope_->property(kHolding).toInt() - 1));
}

QWidget* FocusKeeper::restore() {
    if (!held_) return nullptr;
    QWidget* window = scope_->window();
    QWidget* now = window->focusWidget();
    // Still there: the focus stays as it is, and nothing is told of it.
    if (can_take_focus(original_, scope_)) {
        if (now != original_) original_->setFocus(Qt::OtherFocusReason);
        return original_;
    }
    QWidget* target = nullptr;
    for (const Neighbours& group : groups_) {
        const size_t reach = std::max(group.after.size(), group.before.size());
        for (size_t i = 0; !target && i < reach; ++i) {
            if (i < group.after.size() && can_take_focus(group.after[i], scope_))
                target = group.after[i];
            else if (i < group.before.size() && can_take_focus(group.before[i], scope_))
                target = group.before[i];
        }
        if (target) break;
    }
    if (target) {
        target->setFocus(Qt::OtherFocusReason);
    } else if (now && (now == original_ || !scope_->isAncestorOf(now) || !can_take_focus(now, scope_))) {
        // Better no focus than a key that acts somewhere the user didn't go.
        now->clearFocus();
    }
    return target;
}

}  // namespace tarvelo::ui

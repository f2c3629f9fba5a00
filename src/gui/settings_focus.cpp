#include "gui/settings_focus.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QShortcut>
#include <QStringList>
#include <algorithm>

#include "gui/settings_page.hpp"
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
    // Then the children no layout holds, in the order they were made; looked up in a set where there are
    // many, so a card of a thousand rows costs a thousand steps.
    const size_t laid = ordered.size();
    constexpr size_t kFew = 8;
    QSet<QWidget*> laid_out;
    if (laid > kFew) laid_out = QSet<QWidget*>(ordered.begin(), ordered.end());
    for (QObject* child : w->children()) {
        if (!child->isWidgetType()) continue;
        auto* c = static_cast<QWidget*>(child);
        const bool in_layout =
            laid > kFew ? laid_out.contains(c)
                        : std::find(ordered.begin(), ordered.begin() + laid, c) != ordered.begin() + laid;
        if (!in_layout) ordered.push_back(c);
    }
    for (QWidget* c : ordered) collect(c, false, out);
}

// What a text field holds, as typed.
QString field_text(const QObject* input) {
    if (auto* line = qobject_cast<const QLineEdit*>(input)) return line->text();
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

namespace {

// The widgets placed since the Tab order of their scope was last set, and how many were ever noted.
struct Placements {
    std::vector<QPointer<QWidget>> widgets;
    uint64_t noted = 0;
};

Placements& placements() {
    static Placements p;
    return p;
}

}  // namespace

void placed(QWidget* w) {
    if (!w) return;
    Placements& p = placements();
    p.widgets.emplace_back(w);
    ++p.noted;
}

void placed_where_moved(const std::vector<QWidget*>& before, const std::vector<QWidget*>& now) {
    QHash<QWidget*, QWidget*> after;
    after.reserve(static_cast<qsizetype>(before.size()));
    for (size_t i = 0; i < before.size(); ++i) after.insert(before[i], i > 0 ? before[i - 1] : nullptr);
    for (size_t i = 0; i < now.size(); ++i) {
        const auto it = after.constFind(now[i]);
        if (it == after.constEnd() || it.value() != (i > 0 ? now[i - 1] : nullptr)) placed(now[i]);
    }
}

void TabOrder::update(const std::vector<QWidget*>& scopes) {
    Placements& p = placements();
    const bool same_scopes =
        scopes.size() == scopes_.size() &&
        std::equal(scopes.begin(), scopes.end(), scopes_.begin(),
                   [](QWidget* scope, const QPointer<QWidget>& was) { return scope == was.data(); });
    if (same_scopes && p.noted == seen_) return;
    auto inside = [&scopes](const QWidget* w) {
        return std::any_of(scopes.begin(), scopes.end(), [w](const QWidget* scope) {
            return scope && (scope == w || scope->isAncestorOf(w));
        });
    };
    // What was placed inside the scopes is set now; what was placed elsewhere waits for its own scope.
    std::vector<QWidget*> moved;
    std::erase_if(p.widgets, [&](const QPointer<QWidget>& w) {
        if (!w) return true;
        if (!inside(w)) return false;
        moved.push_back(w);
        return true;
    });
    // Another screen: all of it is placed anew.
    if (!same_scopes) moved.assign(scopes.begin(), scopes.end());
    seen_ = p.noted;
    scopes_.assign(scopes.begin(), scopes.end());

    std::vector<QWidget*> stops;
    for (QWidget* scope : scopes) {
        const std::vector<QWidget*> own = tab_stops(scope);
        stops.insert(stops.end(), own.begin(), own.end());
    }
    QSet<QWidget*> due;
    for (QWidget* w : moved) {
        if (!w) continue;
        if (w->focusPolicy() & Qt::TabFocus) due.insert(w);
        for (QWidget* stop : tab_stops(w)) due.insert(stop);
    }
    const size_t n = stops.size();
    // Each one due goes after the stop before it, round the end: those not due are in their order already,
    // so the walk starts after one of them, which stays where it is.
    size_t anchor = n;
    for (size_t i = 0; i < n && anchor == n; ++i)
        if (!due.contains(stops[i])) anchor = i;
    if (anchor == n) {
        chain_tab_order(stops);
    } else {
        for (size_t k = 1; k < n; ++k) {
            const size_t i = (anchor + k) % n;
            if (due.contains(stops[i])) QWidget::setTabOrder(stops[(i + n - 1) % n], stops[i]);
        }
    }
    stops_ = std::move(stops);
    alive_.assign(stops_.begin(), stops_.end());
}

TabOrder::Stops TabOrder::current() const {
    if (placements().noted != seen_ ||
        std::any_of(scopes_.begin(), scopes_.end(), [](const auto& s) { return s.isNull(); }))
        return {};
    return {&stops_, &alive_};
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

FocusKeeper::FocusKeeper(QWidget* scope, const TabOrder* order) : scope_(scope) {
    if (!scope_) return;
    scope_->setProperty(kHolding, scope_->property(kHolding).toInt() + 1);
    // The window's own focus child, also while a dialog over it has the keyboard.
    QWidget* focus = scope_->window()->focusWidget();
    if (!focus || !scope_->isAncestorOf(focus)) return;
    held_ = true;
    original_ = focus;
    // The neighbours nearest the control, in each group around it: read from the window's stops where
    // they are known, so a render costs the same near a row of a thousand as near a row of ten.
    constexpr size_t kNear = 16;
    const TabOrder::Stops known = order ? order->current() : TabOrder::Stops{};
    const std::vector<QWidget*>* stops = known.stops;
    size_t at = 0;
    if (stops) {
        const std::vector<QPointer<QWidget>>& alive = *known.alive;
        at = stops->size();
        for (size_t i = 0; i < stops->size() && at == stops->size(); ++i) {
            QWidget* stop = alive[i];
            if (stop && (stop == focus || stop->isAncestorOf(focus))) at = i;
        }
        if (at == stops->size()) stops = nullptr;
    }
    for (QWidget* up = focus->parentWidget(); up && up != scope_; up = up->parentWidget()) {
        if (!up->property(kGroup).toBool()) continue;
        Neighbours n;
        if (stops) {
            const std::vector<QPointer<QWidget>>& alive = *known.alive;
            if (!up->isAncestorOf(alive[at])) continue;
            // A group's stops stand together; one gone since is passed over.
            auto take = [&](size_t i, std::vector<QPointer<QWidget>>& side) {
                QWidget* stop = alive[i];
                if (!stop) return true;
                if (!up->isAncestorOf(stop)) return false;
                side.emplace_back(stop);
                return side.size() < kNear;
            };
            size_t i = at + 1;
            while (i < stops->size() && take(i, n.after)) ++i;
            i = at;
            while (i > 0 && take(i - 1, n.before)) --i;
        } else {
            const std::vector<QWidget*> own = tab_stops(up);
            const auto it = std::find_if(own.begin(), own.end(), [focus](QWidget* stop) {
                return stop == focus || stop->isAncestorOf(focus);
            });
            if (it == own.end()) continue;
            for (auto next = it + 1; next != own.end() && n.after.size() < kNear; ++next)
                n.after.emplace_back(*next);
            for (auto back = std::make_reverse_iterator(it); back != own.rend() && n.before.size() < kNear;
                 ++back)
                n.before.emplace_back(*back);
        }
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

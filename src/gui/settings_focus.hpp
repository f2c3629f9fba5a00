// The settings window's kit, its keys: Enter on buttons, the keys that go back, and the Tab stops of a view
// in the order its controls stand (the popover borrows these three), and the focus that stays on its control
// when a view is rebuilt; the popover keeps its own, which follows a row's item rather than the widget.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

class QAbstractButton;
class QPainter;
class QRectF;

namespace tarvelo::ui {

// Enter and Return click the focused button as Space does: a push button outside a dialog takes neither.
void click_on_enter(QAbstractButton* button);

// Escape and Alt+Left click this Back button while its window is active and the button is shown. While a
// text field of the button's page holds unsaved text they do nothing, wherever the focus is: going back
// would drop that text without a word. A click on the button still goes back.
void back_keys(QAbstractButton* back);

// The keys of a text field of a form, a line edit. Enter in it works the form's main button (what
// `main_button` gives, when it is there, enabled and not at work), as a form's default button does;
// `main_button` gives it as the text typed so far leaves it. The text the field holds now counts as saved,
// until `mark_saved` says otherwise.
void form_field_keys(QWidget* input, std::function<QAbstractButton*()> main_button);

// The text the field holds now is what its screen saved: from now on it counts as unchanged.
void mark_saved(QWidget* input);

// Whether a text field of `scope` that it shows holds text other than its saved text, blanks at either end
// aside (they are never saved).
bool holds_unsaved_text(const QWidget* scope);

// The controls of `scope` that Tab stops at, shown ones only, disabled ones too, in the order they stand:
// along each layout in its order, a scroll area's content in its place. What is inside a control (a
// row's labels) is the control's own and no stop of its own.
std::vector<QWidget*> tab_stops(QWidget* scope);

// Makes Tab go through `stops` one after the other, in the window they share.
void chain_tab_order(const std::vector<QWidget*>& stops);

// Notes that `w` (a control, or a widget with controls inside it) was put somewhere new in its window by a
// render: made, moved among its neighbours or shown again; or that the control Tab stops at inside it
// changed. The next TabOrder::update of a scope around it puts its stops in their place.
void placed(QWidget* w);
// Notes as placed each of `now` that stands after another widget than it did in `before` (or is new): what
// a change of order moved.
void placed_where_moved(const std::vector<QWidget*>& before, const std::vector<QWidget*>& now);

// The Tab order of the scopes of a window, one after the other (a screen, then the sidebar), in the order
// their controls stand. An update after a render that placed nothing costs nothing; after one that did,
// the stops are read and Tab is set for the placed ones alone: the others are in their order already.
class TabOrder {
public:
    void update(const std::vector<QWidget*>& scopes);

    // The stops as the last update left them, while nothing was placed since; else empty.
    struct Stops {
        const std::vector<QWidget*>* stops = nullptr;  // may name widgets gone since: see `alive`
        const std::vector<QPointer<QWidget>>* alive = nullptr;
    };
    Stops current() const;

private:
    std::vector<QPointer<QWidget>> scopes_;
    uint64_t seen_ = 0;  // the placements noted when it last updated
    std::vector<QWidget*> stops_;
    std::vector<QPointer<QWidget>> alive_;
};

// Marks a widget whose controls are neighbours: a row of buttons, a section's rows, a radio group, a
// page's header. A focused control that goes or turns off hands the focus to a neighbour in its group.
void mark_group(QWidget* group);

// The first stop of `scope` that can take focus now, or null.
QWidget* focusable_stop(QWidget* scope);

// Keeps keyboard focus where it is while a view renders in place. Made before the render, it notes the
// focused control inside `scope` and its nearest neighbours in each group around it (up to 16 on either
// side), and while it lives the scope lets Qt hand the focus nowhere (a scope's focusNextPrevChild asks
// `holding_focus`): a control that turns off or goes would otherwise pass it along the chain, onto
// whatever stands next, a destructive button or another part of the window. restore() then leaves the focus
// alone on a control that is still there and can take it, so nothing is sent to it or to a screen reader.
// Else the focus goes to the nearest neighbour in its group that can take it (the one after it first, then
// the one before, then further out), then in the group around that one; with none, no control has focus, so
// that the next key acts nowhere.
class FocusKeeper {
public:
    // With the window's Tab order, the keeper reads the stops around the focus from it while it holds.
    explicit FocusKeeper(QWidget* scope, const TabOrder* order = nullptr);
    ~FocusKeeper();
    FocusKeeper(const FocusKeeper&) = delete;
    FocusKeeper& operator=(const FocusKeeper&) = delete;

    // True when focus was inside the scope.
    bool held() const { return held_; }
    // The control that had the focus, while it lives.
    QWidget* original() const { return original_; }
    // The control that has focus afterwards, or null.
    QWidget* restore();

private:
    struct Neighbours {
        std::vector<QPointer<QWidget>> after;   // nearest first
        std::vector<QPointer<QWidget>> before;  // nearest first
    };

    QWidget* scope_;
    bool held_ = false;
    QPointer<QWidget> original_;
    std::vector<Neighbours> groups_;  // innermost first
};

// True while a FocusKeeper of this scope lives.
bool holding_focus(const QWidget* scope);

}  // namespace tarvelo::ui

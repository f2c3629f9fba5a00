// The settings window's root view: the sidebar, the history of open screens (a stack of screen views, the
// last one shown) and the navigation every screen uses; and `View`, the base of every screen view.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gui/model.hpp"
#include "gui/settings_focus.hpp"
#include "gui/ui.hpp"
#include "settings/screen.hpp"

class QStackedWidget;

namespace tarvelo::ui {
class Button;
class Elements;
class Page;
class Sidebar;
}  // namespace tarvelo::ui

namespace tarvelo::settings {

class Settings;
class View;

// The weak handle every screen and navigation handler holds: empty once the root view is gone.
using Handle = QPointer<Settings>;

// Where the keyboard focus goes with a change of screen: into the new screen, or to the sidebar entry that
// it is shown for.
enum class FocusTo : uint8_t { Screen, Entry };

class Settings : public QWidget {
    Q_OBJECT

public:
    Settings(QWidget* window, model::Model& model, QWidget* parent = nullptr);
    ~Settings() override;

    // The first screen of a new window: the given one, else General.
    void reset_to(std::optional<Screen> screen);
    // Shows a screen, highlighting its sidebar entry when it has one.
    void open_screen(Screen screen);
    // Highlights an entry and makes its screen the only one.
    void select(Selection selection, FocusTo focus = FocusTo::Screen);
    // Shows a screen without a sidebar entry as the only one, with no entry highlighted.
    void show_screen(Screen screen);

    // Opens a screen on top of the current one. Does nothing once the root view is gone or closed.
    static void navigate(const Handle& settings, Screen screen);
    // Closes the top `count` screens, never the last one. Does nothing once the root view is gone. The
    // screen below takes the focus on the control that opened the one above, or on the control of the
    // element id `focus_to` when one is given (where what was closed leads), else on its first.
    static void back(const Handle& settings, size_t count, const QString& focus_to = QString());

    const Selection& selection() const { return selection_; }
    // The screens of the history, oldest first, and their views.
    std::vector<Screen> history() const;
    std::vector<View*> views() const;
    View* current() const;
    model::Model& model() const { return model_; }
    ui::Sidebar* sidebar() const { return sidebar_; }
    // True once its window closed: navigation does nothing from then on.
    bool closed() const { return closed_; }

    // Rebuilds the sidebar on the next turn of the event loop; several asks give one rebuild.
    void schedule_render();
    void render();
    int render_count() const { return renders_; }
    // Tab goes through the shown screen's controls in the order they stand, then through the sidebar.
    void order_tabs();
    const ui::TabOrder& tab_order() const { return tab_order_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        Screen screen;
        QPointer<View> view;
    };

    void replace_history(Screen screen);
    void push(Screen screen);
    void release(const Entry& entry);
    // Makes the view the shown screen, rendered now, with the focus where its render puts it.
    void bring_up(View* view);
    void close_down();
    // Whether a change of screen takes the keyboard focus along: always but from the sidebar, whose entry
    // keeps it.
    bool focus_follows_screen() const;
    // A screen came up while the focus stays on a sidebar entry: a screen reader hears the screen's title,
    // once, and the focus stays.
    void tell_screen();

    QPointer<QWidget> window_;
    model::Model& model_;
    Selection selection_ = selection::General{};
    std::vector<Entry> history_;
    ui::Sidebar* sidebar_;
    QStackedWidget* stack_;
    ui::RenderOnce render_once_{this, [this] { render(); }};
    ui::TabOrder tab_order_;
    bool closed_ = false;
    int renders_ = 0;
};

// `Settings::select` through the weak handle, for handlers that run after an action.
void select_after(const Handle& settings, Selection selection, FocusTo focus = FocusTo::Screen);

// The Back button of a page (id `back`), the same button on every render; a click runs `click`.
ui::Button* back_button(ui::Elements& elements, std::function<void()> click);
// The Back that goes back by one screen, or null when the root view is gone or fewer than two screens are
// open.
QWidget* back_button(const Handle& settings, ui::Elements& elements);

// A new view of a screen, not yet shown.
View* build_screen(const Screen& screen, const Handle& settings);
// The screen a sidebar entry's selection shows (General for none).
Screen screen_of(const Selection& selection);
// The sidebar selection whose screen this is, if it is one.
std::optional<Selection> selection_of(const Screen& screen);

// The base of every screen view. It owns its page frame and its inputs, renders through one deferred,
// coalesced call (on model and theme changes, when it becomes the shown page, and when asked), and keeps
// the error banner text of its last failed action.
class View : public QWidget {
    Q_OBJECT

public:
    explicit View(Handle settings, QWidget* parent = nullptr);

    // Renders on the next turn of the event loop; several asks give one render.
    void schedule_render();
    // Renders now; the root view does so once when the view is added to the history.
    void render_now();
    int render_count() const { return renders_; }

    const std::optional<std::string>& error() const { return error_; }
    // Sets the banner text (shown from the next render on). The next render reads it out and gives it
    // the focus, unless the focus is in text being typed or outside this view.
    void set_error(std::string message);
    void clear_error() { error_.reset(); }

    // Where the keyboard focus is in this view, noted before a screen is opened over it.
    void note_focus();
    // On its next render the view takes the keyboard focus: to the control last noted, else to the one it
    // starts on.
    void take_focus(bool to_noted);
    // Whether the keyboard focus is on this view's control of that element id.
    bool focus_on(const QString& id) const;
    // After the next render the focus goes to the control of that element id, else to the first control:
    // for the end of a control's work, where its result leads.
    void focus_after_render(const QString& id);

    const Handle& settings() const { return settings_; }
    model::Model& model() const { return model_; }
    ui::Page* page() const { return page_; }
    // The page's elements, which a render asks for by key (ui::Elements).
    ui::Elements& elements() const;
    // True once the root view let go of this view (its deletion may still be pending).
    bool released() const { return model::released(this); }

    // Runs a job on the runtime and hands its outcome to `done` on the interface thread, unless this view
    // has been released or is gone by then.
    template <class T>
    void spawn(std::function<Result<T>()> job, std::function<void(Result<T>)> done) {
        model_.spawn<T>(this, std::move(job), std::move(done));
    }

    // Asks to confirm a destructive action in a dialog over the window. When the confirmed action fails,
    // the dialog still closes and the failure becomes this view's error banner (when the view still lives).
    void confirm(const QString& title, const QString& message, const QString& confirm_label,
                 std::function<Result<void>()> action);

protected:
    // Fills the page from a fresh configuration snapshot. Builds derived widgets only: inputs are made
    // once, when the view is, and handed to the page again on every render.
    virtual void render() = 0;
    // The element id of the control the screen starts on when it takes the focus; empty for its first.
    virtual QString starting_control() const { return {}; }
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void run_render();

    Handle settings_;
    model::Model& model_;
    ui::Page* page_;
    std::optional<std::string> error_;
    ui::RenderOnce render_once_{this, [this] { run_render(); }};
    int renders_ = 0;
    QPointer<QWidget> noted_focus_;
    // Set: the next render gives focus to the noted control (true) or to the first (false).
    std::optional<bool> take_focus_;
    // Set: the next render gives focus to the control of this element id.
    std::optional<QString> focus_to_;
    // An error was set since the last render.
    bool error_set_ = false;
};

}  // namespace tarvelo::settings

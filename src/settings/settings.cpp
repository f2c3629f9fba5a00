#include "settings/settings.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "gui/dialog.hpp"
#include "gui/settings_access.hpp"
#include "gui/settings_focus.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/ui.hpp"

namespace tarvelo::settings {

namespace {

constexpr int kSidebarWidth = 220;

bool usable(const Handle& settings) {
    return settings && !settings->closed();
}

// The first control of `scope` with that element id that can take the focus now.
QWidget* stop_named(QWidget* scope, const QString& id) {
    for (QWidget* stop : ui::tab_stops(scope))
        if (stop->objectName() == id && stop->isEnabled() && stop->focusPolicy() != Qt::NoFocus) return stop;
    return nullptr;
}

}  // namespace

// --- Settings ---

Settings::Settings(QWidget* window, model::Model& model, QWidget* parent)
    : QWidget(parent), window_(window), model_(model) {
    setObjectName(QStringLiteral("settings-root"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new ui::Sidebar(QStringLiteral("settings-nav"), kSidebarWidth, this);
    row->addWidget(sidebar_);
    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("settings-screen"));
    ui::pass_over(stack_);
    row->addWidget(stack_, 1);
    if (window) window->installEventFilter(this);
    // Ctrl+W closes the window, as in every desktop program.
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    close->setContext(Qt::WindowShortcut);
    QObject::connect(close, &QShortcut::activated, this, [this] {
        if (window_) ui::close_window(window_);
    });
    QObject::connect(&model_, &model::Model::changed, this, [this] { schedule_render(); });
    QObject::connect(&ui::ThemeNotifier::instance(), &ui::ThemeNotifier::changed, this,
                     [this] { schedule_render(); });
    render();
}

Settings::~Settings() {
    for (const Entry& entry : history_) model::mark_released(entry.view);
}

void Settings::reset_to(std::optional<Screen> screen) {
    if (screen)
        open_screen(std::move(*screen));
    else
        select(selection::General{});
}

void Settings::open_screen(Screen screen) {
    if (std::optional<Selection> entry = selection_of(screen))
        select(std::move(*entry));
    else
        show_screen(std::move(screen));
}

void Settings::select(Selection selection, FocusTo focus) {
    if (closed_) return;
    const bool entry_keeps_focus = !focus_follows_screen();
    Screen screen = screen_of(selection);
    selection_ = std::move(selection);
    if (focus == FocusTo::Entry) {
        // The entry takes the focus before the screen changes, so the screen leaves it there.
        render();
        for (ui::SidebarButton* entry : sidebar_->entries()) {
            if (!entry->highlighted()) continue;
            entry->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    replace_history(std::move(screen));
    if (entry_keeps_focus) tell_screen();
}

void Settings::show_screen(Screen screen) {
    if (closed_) return;
    const bool entry_keeps_focus = !focus_follows_screen();
    selection_ = selection::None{};
    replace_history(std::move(screen));
    if (entry_keeps_focus) tell_screen();
}

void Settings::tell_screen() {
    // The focus stays where it is, so nothing else tells of the new screen.
    if (View* shown = current()) ui::announce(this, shown->page()->title());
}

void Settings::navigate(const Handle& settings, Screen screen) {
    if (!usable(settings)) return;
    settings->push(std::move(screen));
}

void Settings::back(const Handle& settings, size_t count, const QString& focus_to) {
    if (!usable(settings)) return;
    Settings& s = *settings;
    if (s.history_.empty()) return;
    const bool follow = s.focus_follows_screen();
    const size_t keep = s.history_.size() > count ? s.history_.size() - count : 1;
    std::vector<Entry> closed;
    while (s.history_.size() > keep) {
        closed.push_back(std::move(s.history_.back()));
        s.history_.pop_back();
    }
    // The screen below comes back as it was left, brought up to date with the model, with the focus on
    // the control that opened the screen above it, or where what was closed leads.
    if (View* top = s.current()) {
        if (follow && focus_to.isEmpty())
            top->take_focus(true);
        else if (follow)
            top->focus_after_render(focus_to);
        s.bring_up(top);
    }
    for (const Entry& entry : closed) s.release(entry);
}

void Settings::replace_history(Screen screen) {
    std::vector<Entry> old = std::move(history_);
    history_.clear();
    push(std::move(screen));
    for (const Entry& entry : old) release(entry);
}

void Settings::push(Screen screen) {
    const bool follow = focus_follows_screen();
    if (View* below = current()) below->note_focus();
    View* view = build_screen(screen, Handle(this));
    stack_->addWidget(view);
    history_.push_back(Entry{std::move(screen), view});
    if (follow) view->take_focus(false);
    bring_up(view);
}

void Settings::release(const Entry& entry) {
    View* view = entry.view;
    if (!view) return;
    model::mark_released(view);
    stack_->removeWidget(view);
    view->hide();
    // The view may be inside one of its own handlers (its Back button): it goes on the next turn.
    view->deleteLater();
}

void Settings::bring_up(View* view) {
    QWidget* shown = stack_->currentWidget();
    if (shown != view) {
        // Shown over the screen it replaces until its render has placed the focus: the focus goes straight
        // to its control, never on the way through whatever stands next in the window's chain (a sidebar
        // entry) or the screen's panel, as it would when the focused screen were hidden first.
        view->setGeometry(shown ? shown->geometry() : stack_->contentsRect());
        view->raise();
        view->show();
    }
    // Rendered now, with the history it is part of, so its Back button is right from the start.
    view->render_now();
    // A screen that took no focus leaves none on the one that goes.
    QWidget* focus = window()->focusWidget();
    if (shown && shown != view && focus && shown->isAncestorOf(focus)) focus->clearFocus();
    stack_->setCurrentWidget(view);
    schedule_render();
}

bool Settings::focus_follows_screen() const {
    const QWidget* focus = window()->focusWidget();
    return !focus || !sidebar_->isAncestorOf(focus);
}

void Settings::order_tabs() {
    tab_order_.update({current(), sidebar_});
}

void Settings::close_down() {
    if (closed_) return;
    closed_ = true;
    for (const Entry& entry : history_) model::mark_released(entry.view);
}

bool Settings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) close_down();
    // Controls that stay from render to render keep the place in the window's focus chain where they
    // were made, so the chain's start says nothing: with no control focused, Tab starts at the screen's
    // first stop and Shift+Tab at the sidebar's last, and a window that becomes active focuses the
    // screen's first stop.
    if (watched == window_ && window_ && !window_->focusWidget()) {
        std::vector<QWidget*> stops;
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::WindowActivate) {
            if (View* top = current()) stops = ui::tab_stops(top);
            const std::vector<QWidget*> entries = ui::tab_stops(sidebar_);
            stops.insert(stops.end(), entries.begin(), entries.end());
            std::erase_if(stops, [](QWidget* w) { return !w->isEnabled() || !w->isVisible(); });
        }
        if (event->type() == QEvent::KeyPress && !stops.empty()) {
            auto* key = static_cast<QKeyEvent*>(event);
            const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
            if (key->key() == Qt::Key_Tab && mods == Qt::NoModifier) {
                stops.front()->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && mods == Qt::ShiftModifier)) {
                stops.back()->setFocus(Qt::BacktabFocusReason);
                return true;
            }
        }
        if (event->type() == QEvent::WindowActivate && !stops.empty())
            stops.front()->setFocus(Qt::ActiveWindowFocusReason);
    }
    return QWidget::eventFilter(watched, event);
}

std::vector<Screen> Settings::history() const {
    std::vector<Screen> out;
    out.reserve(history_.size());
    for (const Entry& entry : history_) out.push_back(entry.screen);
    return out;
}

std::vector<View*> Settings::views() const {
    std::vector<View*> out;
    out.reserve(history_.size());
    for (const Entry& entry : history_) out.push_back(entry.view);
    return out;
}

View* Settings::current() const {
    return history_.empty() ? nullptr : history_.back().view.data();
}

void Settings::schedule_render() {
    render_once_.ask();
}

void Settings::render() {
    render_once_.started();
    ++renders_;
    // Read, not copied: the sidebar renders on every status round, whatever the number of items.
    const config::Config& c = model_.config_in_effect();
    const Handle self(this);
    std::vector<ui::SidebarGroup> groups;

    ui::SidebarGroup projects{QStringLiteral("Projects"), {}};
    for (size_t i = 0; i < c.projects.size(); ++i) {
        const config::Project& p = c.projects[i];
        const auto* chosen = std::get_if<selection::Project>(&selection_);
        projects.entries.push_back({QStringLiteral("nav-project-%1").arg(i), QString::fromStdString(p.name),
                                    ui::Icon::FolderClosed, chosen && chosen->id == p.id, [self, id = p.id] {
                                        if (usable(self)) self->select(selection::Project{id});
                                    }});
    }
    projects.entries.push_back(
        {QStringLiteral("nav-new-project"), QStringLiteral("New Project"), ui::Icon::Plus, false, [self] {
             if (usable(self)) self->show_screen(screen::NewProject{});
         }});
    groups.push_back(std::move(projects));

    ui::SidebarGroup accounts{QStringLiteral("Accounts"), {}};
    for (size_t i = 0; i < c.accounts.size(); ++i) {
        const config::Account& a = c.accounts[i];
        const auto* chosen = std::get_if<selection::Account>(&selection_);
        accounts.entries.push_back({QStringLiteral("nav-account-%1").arg(i), QString::fromStdString(a.name),
                                    ui::Icon::CircleUser, chosen && chosen->id == a.id, [self, id = a.id] {
                                        if (usable(self)) self->select(selection::Account{id});
                                    }});
    }
    accounts.entries.push_back(
        {QStringLiteral("nav-add-account"), QStringLiteral("Add Account"), ui::Icon::Plus, false, [self] {
             if (usable(self)) self->show_screen(screen::AddAccount{});
         }});
    groups.push_back(std::move(accounts));

    ui::SidebarGroup product{QStringLiteral("tarvelo"), {}};
    product.entries.push_back({QStringLiteral("nav-general"), QStringLiteral("General"), ui::Icon::Settings,
                               std::holds_alternative<selection::General>(selection_), [self] {
                                   if (usable(self)) self->select(selection::General{});
                               }});
    product.entries.push_back({QStringLiteral("nav-updates"), QStringLiteral("Updates"), ui::Icon::Refresh,
                               std::holds_alternative<selection::Updates>(selection_), [self] {
                                   if (usable(self)) self->select(selection::Updates{});
                               }});
    groups.push_back(std::move(product));

    ui::FocusKeeper keeper(sidebar_, &tab_order_);
    sidebar_->set_groups(std::move(groups),
                         QStringLiteral("Version %1").arg(QStringLiteral(TARVELO_VERSION)));
    keeper.restore();
    order_tabs();
    update();
}

void select_after(const Handle& settings, Selection selection, FocusTo focus) {
    if (!usable(settings)) return;
    settings->select(std::move(selection), focus);
}

ui::Button* back_button(ui::Elements& elements, std::function<void()> click) {
    const QString id = QStringLiteral("back");
    const QString label = QStringLiteral("Back");
    ui::Button* button = elements.get<ui::Button>(id, [&] {
        auto* made = new ui::Button(id, label, ui::ButtonStyle::Plain, ui::Icon::ChevronLeft);
        ui::back_keys(made);
        return made;
    });
    button->set_label(label);
    button->set_look(ui::ButtonStyle::Plain, ui::Icon::ChevronLeft);
    ui::on_click(button, std::move(click));
    return button;
}

QWidget* back_button(const Handle& settings, ui::Elements& elements) {
    if (!usable(settings) || settings->history().size() < 2) return nullptr;
    return back_button(elements, [settings] { Settings::back(settings, 1); });
}

// --- View ---

View::View(Handle settings, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      model_(settings_ ? settings_->model() : model::AppModel::get()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    page_ = new ui::Page(this);
    page_->set_catch_up([this] {
        if (render_once_.pending()) run_render();
    });
    column->addWidget(page_);
    QObject::connect(&model_, &model::Model::changed, this, [this] { schedule_render(); });
    QObject::connect(&ui::ThemeNotifier::instance(), &ui::ThemeNotifier::changed, this,
                     [this] { schedule_render(); });
}

void View::schedule_render() {
    render_once_.ask();
}

void View::render_now() {
    run_render();
}

ui::Elements& View::elements() const {
    return page_->elements();
}

void View::run_render() {
    render_once_.started();
    // A view below the shown one renders when it is shown again; a released one never.
    if (released() || (settings_ && settings_->current() != this)) return;
    ++renders_;
    const bool new_error = std::exchange(error_set_, false);
    // What the focused control is described by before the render: a description the render gives it is
    // told to a screen reader, one it had already is not.
    const QPointer<QWidget> focused = window()->focusWidget();
    const QString described = focused ? focused->accessibleDescription() : QString();
    // The page's widgets are brought up to date in place, so the focus stays where it is; the keeper
    // hands it on only from a control that went or turned off.
    std::optional<ui::FocusKeeper> keeper(std::in_place, this, settings_ ? &settings_->tab_order() : nullptr);
    ui::Elements& parts = page_->elements();
    parts.begin();
    try {
        render();
        parts.end();
    } catch (const std::exception& e) {
        // A screen's render must not take the event loop down; what it left stays as it was.
        std::fprintf(stderr, "tarvelo: the %s screen could not be shown: %s\n", metaObject()->className(),
                     e.what());
    }
    if (settings_) settings_->order_tabs();
    QWidget* target = nullptr;
    if (take_focus_) {
        const bool to_noted = *std::exchange(take_focus_, std::nullopt);
        if (to_noted && noted_focus_ && noted_focus_->isEnabled() && noted_focus_->isVisibleTo(this) &&
            isAncestorOf(noted_focus_))
            target = noted_focus_;
        if (const QString start = starting_control(); !target && !start.isEmpty())
            target = stop_named(this, start);
        if (!target) target = ui::focusable_stop(this);
    } else if (focus_to_) {
        target = stop_named(this, *std::exchange(focus_to_, std::nullopt));
        if (!target) target = ui::focusable_stop(this);
    } else {
        keeper->restore();
    }
    keeper.reset();
    // An error that comes up tells how an action ended: it is read out, also when the same text comes
    // again, and the focus goes to it from the control that acted. Text being typed keeps its focus.
    ui::ErrorBanner* banner = page_->banner();
    const bool news = page_->take_error_news();
    if (banner && new_error && !news) ui::announce_alert(banner);
    if (banner && (news || new_error)) {
        QWidget* focus = target ? target : window()->focusWidget();
        if (!focus || (isAncestorOf(focus) && !focus->testAttribute(Qt::WA_InputMethodEnabled)))
            target = banner;
        // Where the focus stays, a reader hears the message told to it, unless the focused control came
        // to be described by it now (a field that failed): its description change tells it. A field
        // refused again for the same reason keeps its description, which tells nothing.
        else if (focus->accessibleDescription() != banner->message() ||
                 (focus == focused && described == banner->message()))
            ui::announce(banner, banner->message());
    }
    if (target && window()->focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

bool View::focus_on(const QString& id) const {
    const QWidget* focus = window()->focusWidget();
    return focus && isAncestorOf(focus) && focus->objectName() == id;
}

void View::focus_after_render(const QString& id) {
    focus_to_ = id;
}

bool View::focusNextPrevChild(bool next) {
    // While a render runs, a control that turns off or goes keeps the focus until the keeper hands it on.
    if (ui::holding_focus(this)) return true;
    return QWidget::focusNextPrevChild(next);
}

void View::note_focus() {
    QWidget* focus = window()->focusWidget();
    noted_focus_ = focus && isAncestorOf(focus) ? focus : nullptr;
}

void View::take_focus(bool to_noted) {
    take_focus_ = to_noted;
}

void View::set_error(std::string message) {
    error_ = std::move(message);
    error_set_ = true;
}

void View::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (renders_ > 0) schedule_render();
}

void View::confirm(const QString& title, const QString& message, const QString& confirm_label,
                   std::function<Result<void>()> action) {
    QPointer<View> self(this);
    ui::confirm_dialog(window(), title, message, confirm_label, [self, action = std::move(action)] {
        Result<void> outcome = action ? action() : Result<void>{};
        if (outcome.ok() || !self || self->released()) return;
        self->set_error(outcome.error());
        self->schedule_render();
    });
}

}  // namespace tarvelo::settings

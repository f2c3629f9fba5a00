/*
 * Runs the Updates settings screen. Building it starts an update check on the runtime, using the
 * jobs from set_jobs or else the standard ones. A successful check is stored in the shared model,
 * and a failed one leaves its text in message_. The screen then renders either a check button or
 * an install button, depending on whether the model's stored check offers a release. An install is
 * handed to the model, so an install already running from another view blocks this one. Each
 * change to the flags checking_, installing_ and tell_status_ is followed by schedule_render,
 * because render reads them all.
 */
#include "settings/updates.hpp"
#include "settings/form.hpp"

#include <QPushButton>
#include <utility>
#include <vector>

#include "gui/settings_access.hpp"
#include "gui/settings_page.hpp"
#include "gui/updates.hpp"

namespace tarvelo::settings::updates {

namespace {

// A function-local static, built on first use, so the jobs given to set_jobs outlive any screen;
// it stays empty until set_jobs is called.
std::optional<Jobs>& chosen_jobs() {
    static std::optional<Jobs> jobs;
    return jobs;
}

}  // namespace

Jobs Jobs::standard() {
    Jobs jobs;
    // The check reads the updater's default settings each time it runs, not once when the jobs are
    // built.
    jobs.check = [] { return updater::check_for_update(updater::default_settings()); };
    jobs.install = [](const updater::UpdateCheck& check) { return ui::install_update_job(check); };
    return jobs;
}

void set_jobs(Jobs jobs) {
    // Only screens built after this call are affected, because the constructor copies the jobs
    // into jobs_.
    chosen_jobs() = std::move(jobs);
}

UpdatesScreen::UpdatesScreen(Handle settings, QWidget* parent)
    : View(std::move(settings), parent), jobs_(chosen_jobs().value_or(Jobs::standard())) {
    // Building the screen is itself a check, so a screen always opens showing "Checking…".
    check_now();
}

void UpdatesScreen::check_now() {
    checking_ = true;
    // Clearing the old error lets render fall through to "Checking…", since message_ outranks
    // every other status.
    message_.reset();
    // A check that ends after the screen left is dropped: the model keeps what it had.
    spawn<updater::UpdateCheck>(jobs_.check, [this](Result<updater::UpdateCheck> outcome) {
        // This handler runs only while the screen exists (see the note above), so touching its
        // members here needs no further guard.
        checking_ = false;
        // What a check ends with is read out: the focus stays where the user is.
        tell_status_ = true;
        if (outcome) {
            // A release found takes the place of the button that looked for it, and its focus.
            if (outcome->update && focus_on(QStringLiteral("check")))
                focus_after_render(QStringLiteral("install"));
            // On failure the model keeps its earlier result, so a release offered before still
            // shows its install button beneath the error text.
            model().store_update(std::move(outcome.value()));
        } else {
            message_ = outcome.error();
        }
        schedule_render();
    });
    // Rendered at once so the check button shows as loading while the job runs.
    schedule_render();
}

bool UpdatesScreen::install() {
    // An install that runs already, started here or anywhere else, is all there is to it.
    if (installing_ || model().installing()) {
        schedule_render();
        // False tells on_work that this press started nothing; the render still refreshes the
        // button's loading state.
        return false;
    }
    const std::optional<updater::UpdateCheck>& check = model().update_check();
    // With no check result there is nothing to install, and nothing is re-rendered.
    if (!check) return false;
    // The job gets its own copy, captured by value, so it does not read the model's stored check
    // while it runs.
    updater::UpdateCheck copy = *check;
    installing_ = true;
    clear_error();
    model().install_update(
        this, [job = jobs_.install, copy = std::move(copy)]() -> Result<void> { return job(copy); },
        [this](Result<void> outcome) {
            installing_ = false;
            // A successful install does not come back here (see Jobs), so in practice this branch
            // records the failure text for render to show.
            if (!outcome) set_error(outcome.error());
            schedule_render();
        });
    schedule_render();
    return true;
}

void UpdatesScreen::render() {
    const std::optional<updater::UpdateCheck>& check = model().update_check();
    // Null both before any check has finished and when the last check found no newer release.
    const updater::Update* update = check && check->update ? &*check->update : nullptr;

    QString status;
    // Status precedence: error text, then a check in progress, then an offered version, then up to
    // date. For example, a failed re-check over an offered release shows the error while the
    // install button stays.
    if (message_)
        status = qs(*message_);
    else if (checking_)
        status = QStringLiteral("Checking…");
    else if (update)
        status = QStringLiteral("tarvelo %1 is available").arg(qs(update->version));
    else
        status = QStringLiteral("You're up to date");

    ui::Elements& e = elements();
    QWidget* version = ui::label_value(e, QStringLiteral("version"), QStringLiteral("Version"),
                                       check ? qs(check->current_version) : QStringLiteral(TARVELO_VERSION));
    version->setObjectName(QStringLiteral("version"));
    QWidget* state = ui::label_value(e, QStringLiteral("status"), QStringLiteral("Status"), status);
    state->setObjectName(QStringLiteral("status"));
    std::vector<QWidget*> content{ui::section(e, QStringLiteral("about"), std::nullopt, {version, state})};

    ui::Button* button = nullptr;
    if (update) {
        button = ui::button(e, QStringLiteral("install"),
                            QStringLiteral("Install %1 and restart").arg(qs(update->version)));
        // Also one that a view before this one started, or the popover.
        button->set_loading(installing_ || model().installing());
        // on_work receives install's result, which says whether an install started; the check
        // lambda below always reports true.
        ui::on_work(button, [this] { return install(); });
    } else {
        button = ui::button(e, QStringLiteral("check"), QStringLiteral("Check for updates"));
        button->set_loading(checking_);
        ui::on_work(button, [this] {
            check_now();
            return true;
        });
    }
    content.push_back(button_row(e, QStringLiteral("update-buttons"), {button}));

    // Release notes appear only when the offered release carries them.
    if (update && update->notes) {
        QWidget* notes = ui::caption(e, QStringLiteral("release-notes"), qs(*update->notes));
        notes->setObjectName(QStringLiteral("release-notes"));
        content.push_back(notes);
    }
    content.push_back(
        ui::caption(e, QStringLiteral("updates-note"),
                    QStringLiteral("tarvelo checks for updates by itself. Every update is free, and "
                                   "signed so it can't be swapped.")));
    page()->show_page(QStringLiteral("Updates"), back_button(settings(), e), nullptr, error(), content);
    // std::exchange reads and clears the flag in one step, so each finished check is announced
    // once, not on every later render.
    if (std::exchange(tell_status_, false)) ui::announce(state, status);
}

}  // namespace tarvelo::settings::updates

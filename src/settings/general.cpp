/*
 * The General settings screen: a select for the check interval, a switch for notifications and a
 * three-button choice for the appearance, each drawn from the configuration in effect. The
 * controls are built once and kept in the view's elements, so each render only sets their shown
 * value. Only signals from the user (`activated`, `clicked`, `picked`) lead to a save. Each save
 * edits one field of a snapshot copy, hands the whole configuration to the model, keeps a refusal
 * as the page error and schedules a render, which puts every control back to what is in effect.
 */
#include "settings/general.hpp"

#include <QSignalBlocker>

#include "gui/settings_page.hpp"
#include "gui/ui.hpp"

namespace tarvelo::settings::general {

namespace {

// The words are the values of the appearance buttons; System, and any value outside the three
// cases, ends up as "system".
const char* appearance_word(config::Appearance a) {
    switch (a) {
        case config::Appearance::Light:
            return "light";
        case config::Appearance::Dark:
            return "dark";
        case config::Appearance::System:
            break;
    }
    return "system";
}

// The inverse of appearance_word; an unknown word gives nothing, so appearance_clicked saves
// nothing for it.
std::optional<config::Appearance> appearance_of(const std::string& word) {
    if (word == "system") return config::Appearance::System;
    if (word == "light") return config::Appearance::Light;
    if (word == "dark") return config::Appearance::Dark;
    return std::nullopt;
}

// The select row holding `seconds`: 300 gives 2, 3600 gives 3. A value not among the choices, say
// 120 from an edited file, gives -1.
int interval_row(uint64_t seconds) {
    for (size_t i = 0; i < INTERVALS.size(); ++i)
        if (INTERVALS[i].seconds == seconds) return static_cast<int>(i);
    return -1;
}

}  // namespace

General::General(Handle settings, QWidget* parent) : View(std::move(settings), parent) {}

void General::render() {
    const config::Config& c = model().config_in_effect();
    ui::Elements& e = elements();
    // Every control shows the value in effect, so one that changed before a refused save goes back.
    ui::Select* interval = e.get<ui::Select>(QStringLiteral("select"), [this] {
        QStringList labels;
        for (const Interval& i : INTERVALS) labels << QString::fromUtf8(i.label);
        auto* made = new ui::Select(QStringLiteral("select"), labels);
        // Only the user's pick saves: `activated` is not sent for the index a render sets.
        QObject::connect(made, &QComboBox::activated, this,
                         [this, made](int index) { set_interval(made->itemText(index)); });
        return made;
    });
    interval->show_index(interval_row(c.interval_secs));

    ui::Switch* notifications = e.get<ui::Switch>(QStringLiteral("notifications"), [this] {
        auto* made = new ui::Switch(QStringLiteral("notifications"));
        QObject::connect(made, &QAbstractButton::clicked, this, [this](bool on) { set_notifications(on); });
        return made;
    });
    {
        // Keeps the switch's signals quiet while the render sets its state, so showing the value
        // in effect never saves it again.
        const QSignalBlocker quiet(notifications);
        notifications->setChecked(c.notifications);
    }

    ui::Choice* appearance = e.get<ui::Choice>(QStringLiteral("appearance"), [this] {
        auto* made = new ui::Choice(QStringLiteral("appearance"), {{"system", QStringLiteral("System")},
                                                                   {"light", QStringLiteral("Light")},
                                                                   {"dark", QStringLiteral("Dark")}});
        // The current selection goes along with the clicked word, so appearance_clicked can ignore
        // a click on the button already chosen.
        QObject::connect(made, &ui::Choice::picked, this, [this, made](const std::string& word) {
            appearance_clicked(made->selected(), word);
        });
        return made;
    });
    appearance->set_selected(appearance_word(c.appearance));

    // No action button; the error banner shows a refusal kept by save.
    page()->show_page(
        QStringLiteral("General"), back_button(settings(), e), nullptr, error(),
        {ui::section(
             e, QStringLiteral("monitoring"), QStringLiteral("Monitoring"),
             {ui::setting_row(
                  e, QStringLiteral("interval-row"), QStringLiteral("Check"),
                  QStringLiteral("How often tarvelo looks at everything. Slow-changing items are checked "
                                 "less often than this."),
                  interval),
              ui::setting_row(
                  e, QStringLiteral("notifications-row"), QStringLiteral("Notify when something fails"),
                  QStringLiteral("You're alerted after two failed checks in a row, and again when it "
                                 "recovers."),
                  notifications)}),
         ui::section(e, QStringLiteral("look"), QStringLiteral("Look"),
                     {ui::setting_row(e, QStringLiteral("appearance-row"), QStringLiteral("Appearance"),
                                      QStringLiteral("Light, dark, or whatever your desktop is set to."),
                                      appearance)})});
}

// Linear search of INTERVALS by label: "Every 5 minutes" saves 300 seconds. A text matching no
// label saves nothing and schedules no render.
void General::set_interval(const QString& label) {
    for (const Interval& i : INTERVALS) {
        if (label == QString::fromUtf8(i.label)) {
            save([seconds = i.seconds](config::Config& c) { c.interval_secs = seconds; });
            return;
        }
    }
}

void General::set_notifications(bool on) {
    save([on](config::Config& c) { c.notifications = on; });
}

void General::set_appearance(config::Appearance appearance) {
    save([appearance](config::Config& c) { c.appearance = appearance; });
}

void General::appearance_clicked(const std::string& selected, const std::string& word) {
    // The button already selected: no save, no change of look.
    if (word == selected) return;
    const std::optional<config::Appearance> appearance = appearance_of(word);
    if (!appearance) return;
    set_appearance(*appearance);
    // From the model's configuration: after a refused save the window keeps its look.
    ui::apply_appearance(window());
}

// Starts from the model's snapshot, so a save carries every other setting unchanged. The render is
// scheduled whether or not the save was refused: after a refusal the controls return to the
// configuration in effect, and the error set here shows as the banner.
void General::save(const std::function<void(config::Config&)>& change) {
    config::Config c = model().config_snapshot();
    change(c);
    if (Result<void> saved = model().save_config(std::move(c)); !saved) set_error(saved.error());
    schedule_render();
}

}  // namespace tarvelo::settings::general

#include "settings/general.hpp"

#include <QSignalBlocker>

#include "gui/page.hpp"
#include "gui/ui.hpp"

namespace tarvelo::settings::general {

namespace {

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

std::optional<config::Appearance> appearance_of(const std::string& word) {
    if (word == "system") return config::Appearance::System;
    if (word == "light") return config::Appearance::Light;
    if (word == "dark") return config::Appearance::Dark;
    return std::nullopt;
}

int interval_row(uint64_t seconds) {
    for (size_t i = 0; i < INTERVALS.size(); ++i)
        if (INTERVALS[i].seconds == seconds) return static_cast<int>(i);
    return -1;
}

}  // namespace

General::General(Handle settings, QWidget* parent) : View(std::move(settings), parent) {
    QStringList labels;
    for (const Interval& i : INTERVALS) labels << QString::fromUtf8(i.label);
    interval_ = new ui::Select(QStringLiteral("select"), labels, this);
    interval_->show_index(interval_row(model().config_snapshot().interval_secs));
    // Only the user's pick saves: `activated` is not sent for the index a render sets.
    QObject::connect(interval_, &QComboBox::activated, this,
                     [this](int index) { set_interval(interval_->itemText(index)); });

    notifications_ = new ui::Switch(QStringLiteral("notifications"), this);
    QObject::connect(notifications_, &QAbstractButton::clicked, this,
                     [this](bool on) { set_notifications(on); });

    appearance_ = new ui::Choice(QStringLiteral("appearance"),
                                 {{"system", QStringLiteral("System")},
                                  {"light", QStringLiteral("Light")},
                                  {"dark", QStringLiteral("Dark")}},
                                 this);
    QObject::connect(appearance_, &ui::Choice::picked, this,
                     [this](const std::string& word) { appearance_clicked(word); });

    for (QWidget* control : {static_cast<QWidget*>(interval_), static_cast<QWidget*>(notifications_),
                             static_cast<QWidget*>(appearance_)})
        ui::keep_across_renders(control);

    // The controls stay for the life of the view, so their sections are built once too.
    monitoring_ = ui::section(
        QStringLiteral("Monitoring"),
        {ui::setting_row(
             QStringLiteral("Check"),
             QStringLiteral("How often tarvelo looks at everything. Slow-changing items are checked "
                            "less often than this."),
             interval_),
         ui::setting_row(QStringLiteral("Notify when something fails"),
                         QStringLiteral("You're alerted after two failed checks in a row, and again when it "
                                        "recovers."),
                         notifications_)});
    look_ = ui::section(
        QStringLiteral("Look"),
        {ui::setting_row(QStringLiteral("Appearance"),
                         QStringLiteral("Light, dark, or whatever your desktop is set to."), appearance_)});
    ui::keep_across_renders(monitoring_);
    ui::keep_across_renders(look_);
}

void General::render() {
    const config::Config c = model().config_snapshot();
    // Every control shows the value in effect, so one that changed before a refused save goes back.
    interval_->show_index(interval_row(c.interval_secs));
    {
        const QSignalBlocker quiet(notifications_);
        notifications_->setChecked(c.notifications);
    }
    appearance_->set_selected(appearance_word(c.appearance));
    page()->show_page(QStringLiteral("General"), back_button(settings(), elements()), nullptr, error(),
                      {monitoring_, look_});
}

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

void General::appearance_clicked(const std::string& word) {
    // The button already selected: no save, no change of look.
    if (word == appearance_->selected()) return;
    const std::optional<config::Appearance> appearance = appearance_of(word);
    if (!appearance) return;
    set_appearance(*appearance);
    // From the model's configuration: after a refused save the window keeps its look.
    ui::apply_appearance(window());
}

void General::save(const std::function<void(config::Config&)>& change) {
    config::Config c = model().config_snapshot();
    change(c);
    if (Result<void> saved = model().save_config(std::move(c)); !saved) set_error(saved.error());
    schedule_render();
}

}  // namespace tarvelo::settings::general

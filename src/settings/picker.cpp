#include "settings/picker.hpp"
#include "settings/form.hpp"

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/config.hpp"
#include "gui/settings_access.hpp"
#include "gui/settings_page.hpp"
#include "gui/ui.hpp"
#include "providers/catalog.hpp"

namespace tarvelo::settings::items {

namespace {

// One entry: its name, the muted second line when there is one, the check mark while picked; a screen
// reader hears it as checked then, and an entry already added as checked and unavailable.
ui::Row* remote_row(ui::Elements& elements, const providers::RemoteItem& entry, const QString& second,
                    bool checked, bool already) {
    ui::Row* row = ui::row(elements, QStringLiteral("remote-") + qs(entry.id), qs(entry.name), second,
                           checked ? std::optional<ui::Icon>(ui::Icon::Check) : std::nullopt);
    row->set_pickable(checked, already);
    row->title_label()->setObjectName(QStringLiteral("remote-name"));
    if (QLabel* detail = row->detail_label()) detail->setObjectName(QStringLiteral("remote-detail"));
    if (QLabel* mark = row->end_label()) mark->setObjectName(QStringLiteral("remote-picked"));
    return row;
}

// A listing that pages by a changing order (repositories by last push) can list an entry on two pages:
// the picker keeps its first, so one id is one row, one count and one item.
providers::RemoteItems first_of_each_id(providers::RemoteItems items) {
    std::unordered_set<std::string> seen;
    seen.reserve(items.size());
    providers::RemoteItems out;
    out.reserve(items.size());
    for (auto& entry : items)
        if (seen.insert(entry.id).second) out.push_back(std::move(entry));
    return out;
}

}  // namespace

PickRemote::PickRemote(Handle settings, std::string project_id, std::string account_id, QWidget* parent)
    : View(std::move(settings), parent),
      project_id_(std::move(project_id)),
      account_id_(std::move(account_id)),
      provider_(nullptr),
      minutes_(providers::ItemOption{}.default_minutes) {
    const config::Config c = model().config_snapshot();
    if (const config::Account* a = config::find_account(c, account_id_))
        provider_ = providers::provider_info(a->kind);
    if (provider_) minutes_ = provider_->item_option.default_minutes;
    start_listing();
}

void PickRemote::start_listing() {
    // A screen that opens on a listing, and Try Again that goes while it lists, leave the focus on the
    // text that tells it loads; from there it goes on to what the listing brings.
    QWidget* focus = window()->focusWidget();
    if (focus && focus->objectName() == QLatin1String("retry") && isAncestorOf(focus))
        focus_after_render(QStringLiteral("loading"));
    listing_ = listing::Loading{};
    // Outcomes for a view that left the history are dropped by the model, also before its deletion.
    model().list_remote(this, account_id_,
                        [this](Result<providers::RemoteItems> outcome) { on_listed(std::move(outcome)); });
    schedule_render();
}

QString PickRemote::starting_control() const {
    return std::holds_alternative<listing::Loading>(listing_) ? QStringLiteral("loading") : QString();
}

void PickRemote::on_listed(Result<providers::RemoteItems> outcome) {
    if (outcome)
        listing_ = listing::Loaded{first_of_each_id(std::move(outcome.value()))};
    else
        listing_ = listing::Failed{outcome.error()};
    announce_failure_ = !outcome;
    schedule_render();
}

bool PickRemote::is_picked(const std::string& id) const {
    return std::find(picked_.begin(), picked_.end(), id) != picked_.end();
}

bool PickRemote::watched(const config::Config& c, const providers::RemoteItem& entry) const {
    if (!provider_) return false;
    for (const auto& s : c.services)
        if (s.account && *s.account == account_id_ && provider_->matches_remote(s.extras, entry.id))
            return true;
    return false;
}

std::vector<const providers::RemoteItem*> PickRemote::to_add(const config::Config& c) const {
    std::vector<const providers::RemoteItem*> out;
    const auto* loaded = std::get_if<listing::Loaded>(&listing_);
    if (!loaded) return out;
    // Listing order, not picking order; ids the current list doesn't hold count for nothing.
    for (const auto& entry : loaded->items)
        if (is_picked(entry.id) && !watched(c, entry)) out.push_back(&entry);
    return out;
}

void PickRemote::toggle(const std::string& id, bool watched) {
    if (watched) return;
    if (auto it = std::find(picked_.begin(), picked_.end(), id); it != picked_.end())
        picked_.erase(it);
    else
        picked_.push_back(id);
    schedule_render();
}

void PickRemote::set_minutes(const std::string& value) {
    pick_minutes(value, minutes_, *this);
}

bool PickRemote::add_picked() {
    if (!provider_ || !std::holds_alternative<listing::Loaded>(listing_)) return false;
    Extras options = Extras::object();
    options["minutes"] = minutes_;
    config::Config c = model().config_snapshot();
    // Worked out on this snapshot: an entry that became watched since the last render is not added twice.
    const std::vector<const providers::RemoteItem*> entries = to_add(c);
    if (entries.empty()) return false;
    for (const providers::RemoteItem* entry : entries) {
        config::Service item;
        item.name = entry->name;
        item.project = project_id_;
        item.kind = std::string(provider_->kind);
        item.account = account_id_;
        item.extras = provider_->remote_item_params(*entry, options);
        c.services.push_back(std::move(item));
    }
    if (Result<void> saved = model().save_config(std::move(c)); !saved) {
        set_error(saved.error());
        schedule_render();
        return false;
    }
    Settings::back(settings(), 2);
    return true;
}

void PickRemote::render() {
    const config::Config& c = model().config_in_effect();
    const config::Account* account = config::find_account(c, account_id_);
    const QString noun = provider_ ? QString::fromUtf8(provider_->noun.data(), provider_->noun.size())
                                   : QStringLiteral("items");

    ui::Elements& e = elements();
    const size_t count = to_add(c).size();
    ui::Button* action = ui::button(e, QStringLiteral("action"),
                                    count ? QStringLiteral("Add %1").arg(count) : QStringLiteral("Add"),
                                    ui::ButtonStyle::Primary);
    action->setEnabled(count > 0);
    // Saved, the picker is on its way out: a second press before it has gone adds nothing more.
    ui::on_work(action, [this] { return add_picked(); });

    // The focus waits on the loading text: it goes on to what the listing brings.
    const QWidget* focus = window()->focusWidget();
    const bool refocus = !std::holds_alternative<listing::Loading>(listing_) && focus &&
                         focus->objectName() == QLatin1String("loading") && isAncestorOf(focus);
    std::vector<QWidget*> content;
    QWidget* focus_to = nullptr;  // where the focus goes from the loading text
    if (std::holds_alternative<listing::Loading>(listing_)) {
        content.push_back(
            ui::status_note(e, QStringLiteral("loading"), QStringLiteral("Loading %1…").arg(noun)));
    } else if (const auto* failed = std::get_if<listing::Failed>(&listing_)) {
        // Kept across renders: what a screen reader was told of stays the widget on the page.
        if (!failure_) {
            failure_ = new ui::AlertLabel(QStringLiteral("listing-error"), QString(), this);
            e.keep(failure_);
        }
        failure_->setText(qs(failed->error));
        content.push_back(failure_);
        ui::Button* retry = ui::button(e, QStringLiteral("retry"), QStringLiteral("Try Again"));
        // No listing runs while its failure is shown: a press that failed again before a render showed it
        // loading left the same button at work.
        retry->set_loading(false);
        ui::on_work(retry, [this] {
            start_listing();
            return true;
        });
        content.push_back(button_row(e, QStringLiteral("retry-row"), {retry}));
        focus_to = failure_;
    } else {
        const auto& loaded = std::get<listing::Loaded>(listing_);
        std::vector<QWidget*> rows;
        for (const auto& entry : loaded.items) {
            const bool already = watched(c, entry);
            const QString second = already ? QStringLiteral("Already added") : qs(entry.detail.value_or(""));
            ui::Row* row = remote_row(e, entry, second, !already && is_picked(entry.id), already);
            ui::on_click(row, [this, id = entry.id, already] { toggle(id, already); });
            rows.push_back(row);
        }
        if (!rows.empty()) focus_to = rows.front();
        content.push_back(ui::section(e, QStringLiteral("remote"), std::nullopt, rows));
        if (provider_ && provider_->picker_look_back && is_picked(std::string(provider_->look_back_remote)))
            content.push_back(look_back_block(e, provider_->item_option, minutes_,
                                              [this](const std::string& value) { set_minutes(value); }));
        const config::Project* project = config::find_project(c, project_id_);
        content.push_back(ui::caption(e, QStringLiteral("choose"),
                                      QStringLiteral("Choose the %1 to watch in %2.")
                                          .arg(noun, project ? qs(project->name) : QString())));
    }
    if (refocus) focus_after_render(focus_to ? focus_to->objectName() : QStringLiteral("back"));
    const bool focus_to_failure = refocus && focus_to && focus_to == failure_;
    page()->show_page(account ? qs(account->name) : QString(), back_button(settings(), e), action, error(),
                      content);
    // Read out once, when the listing has just failed.
    if (failure_ && std::holds_alternative<listing::Failed>(listing_) &&
        std::exchange(announce_failure_, false)) {
        ui::announce_alert(failure_);
        // Where the focus doesn't go to it, a reader is told it as it comes up.
        if (!focus_to_failure) ui::announce(failure_, failure_->text());
    }
}

}  // namespace tarvelo::settings::items

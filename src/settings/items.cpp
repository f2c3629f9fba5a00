/*
 * Screens that add, edit and delete the items of a project. AddItem lists the built-in check kinds
 * and the accounts, and opens AddCheck for a check, AddManual for a provider with manual fields,
 * or the remote picker otherwise. AddCheck and AddManual build their name and spec fields once in
 * the constructor and append a new config::Service on Add. ItemScreen edits or deletes the item at
 * one index, guarded by a copy of that item taken when the screen opened. Every action works on a
 * fresh snapshot, first checks that its project, account or item still matches, and goes back only
 * after a successful save.
 */
#include "settings/items.hpp"

#include <QLineEdit>
#include <QPointer>

#include "core/text.hpp"
#include "settings/form.hpp"

namespace tarvelo::settings::items {

namespace {

// The page of a screen whose id names nothing (any more): only the way back.
void show_empty(View& view) {
    view.page()->show_page(QString(), back_button(view.settings(), view.elements()), nullptr, std::nullopt,
                           {});
}

// One empty, unmasked input per spec, in the spec order, which is also the order shown and the
// order of the saved parameters. follow makes every edit re-render, so Add becomes enabled as soon
// as the fields are filled.
std::vector<SpecField> spec_fields(std::span<const providers::FieldSpec> specs, View* owner) {
    std::vector<SpecField> out;
    for (const providers::FieldSpec& spec : specs) {
        SpecField f{spec,
                    with_help(input_field(qs(spec.label), qs(spec.placeholder), QString(), false, owner),
                              qs(spec.help))};
        follow(f.field, owner);
        out.push_back(std::move(f));
    }
    return out;
}

// Whether Add or Update may be pressed: a name is always required, and so is every spec field that
// is not marked optional.
bool filled(const ui::FormField& name, const std::vector<SpecField>& fields) {
    if (ui::input_text(name).empty()) return false;
    for (const SpecField& f : fields)
        if (!f.spec.optional && ui::input_text(f.field).empty()) return false;
    return true;
}

// The typed values as parameters in field order: each a string, an empty optional field left out.
Extras typed_params(const std::vector<SpecField>& fields) {
    // Numbers are stored as typed text too: a port typed as 8080 is saved as the string "8080". An
    // optional field left empty gets no key at all.
    Extras out = empty_extras();
    for (const SpecField& f : fields) {
        const std::string text = ui::input_text(f.field);
        if (text.empty() && f.spec.optional) continue;
        out[std::string(f.spec.key)] = text;
    }
    return out;
}

// The placeholder hints at a default name but only shows while the field is empty; `initial` is
// the text the field starts with.
ui::FormField name_field(const QString& placeholder, const QString& help, const QString& initial,
                         View* owner) {
    ui::FormField f =
        with_help(input_field(QStringLiteral("Name"), placeholder, initial, false, owner), help);
    follow(f, owner);
    return f;
}

// The stored look-back window when it is a non-negative integer.
std::optional<uint64_t> stored_minutes(const Extras& params) {
    // A stored 60 gives 60. A stored -5, 60.5 or "60" gives nothing, and the caller then falls
    // back to the option's default.
    if (!params.is_object()) return std::nullopt;
    const auto found = params.find("minutes");
    if (found == params.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<uint64_t>();
    if (found->is_number_integer() && found->get<int64_t>() >= 0)
        return static_cast<uint64_t>(found->get<int64_t>());
    return std::nullopt;
}

// A typed value as a parameter: the trimmed text, or null (dropped by the save) when there is none.
Value text_or_null(const ui::FormField& field) {
    const std::string text = ui::input_text(field);
    if (text.empty()) return nullptr;
    return text;
}

// The form both add screens show: the name, then the kind's fields, Add enabled once they are filled in.
template <class Form>
void show_add_form(Form& form, const QString& title, ui::FormField& name, std::vector<SpecField>& fields) {
    // The Add button is fetched again on each render, and its enabled state is read from `ready()`
    // each time. This keeps it in step, because each field's edits re-render.
    ui::Elements& e = form.elements();
    ui::Button* action =
        ui::button(e, QStringLiteral("action"), QStringLiteral("Add"), ui::ButtonStyle::Primary);
    action->setEnabled(form.ready());
    // Saved, the form is on its way out: a second press before it has gone adds no second item.
    ui::on_work(action, [&form] { return form.add(); });
    // The name field first, then the kind's fields in spec order.
    std::vector<QWidget*> content{ui::field(e, name)};
    for (SpecField& f : fields) content.push_back(ui::field(e, f.field));
    form.page()->show_page(title, back_button(form.settings(), e), action, form.error(), content);
}

// Saves `c` with `item` added. The form and the Add Item screen leave together, so the project screen is
// shown again; a failed save stays on the form with its error. Whether it saved.
bool save_added(View& form, config::Config c, config::Service item) {
    // Appended at the end, so the new item's index is the old size of the list.
    c.services.push_back(std::move(item));
    if (Result<void> saved = form.model().save_config(std::move(c)); !saved) {
        form.set_error(saved.error());
        form.schedule_render();
        return false;
    }
    // Two screens back: past this form and past Add Item.
    Settings::back(form.settings(), 2);
    return true;
}

// The row of the project's screen that stands where the item's row stood once the item is deleted: the
// item after it in the project, else the one before; with none, Add Item. Ids are indices in the list of
// items, so the rows after the deleted one are one lower afterwards.
QString neighbour_after_delete(const config::Config& c, uint64_t index) {
    // With items A(p1), B(p2), C(p1), D(p1), deleting C at index 2 finds D at 3, which becomes
    // index 2 after the delete, so "item-2" is returned. Deleting D at 3 finds nothing after it,
    // then C at 2, which keeps its index: "item-2".
    if (index >= c.services.size()) return QStringLiteral("add-item");
    const std::string& project = c.services[index].project;
    for (uint64_t i = index + 1; i < c.services.size(); ++i)
        if (c.services[i].project == project) return QStringLiteral("item-%1").arg(i - 1);
    // `i-- > 0` walks from index-1 down to 0 without wrapping the unsigned counter.
    for (uint64_t i = index; i-- > 0;)
        if (c.services[i].project == project) return QStringLiteral("item-%1").arg(i);
    return QStringLiteral("add-item");
}

}  // namespace

// ---- AddItem

AddItem::AddItem(Handle settings, std::string project_id, QWidget* parent)
    : View(std::move(settings), parent), project_id_(std::move(project_id)) {}

void AddItem::render() {
    const config::Config& c = model().config_in_effect();
    // The project may have been deleted since this screen was opened; then only the way back is
    // shown.
    if (!config::find_project(c, project_id_)) {
        show_empty(*this);
        return;
    }
    ui::Elements& e = elements();
    // The row callbacks check the pointer, so a click arriving after the screen is gone does
    // nothing.
    QPointer<AddItem> self(this);
    std::vector<QWidget*> checks;
    for (const providers::CheckKind& kind : providers::CHECK_KINDS) {
        const std::string id(kind.id);
        checks.push_back(
            link_row(e, QStringLiteral("check-") + qs(id), qs(kind.name), qs(kind.description), [self, id] {
                if (self) self->choose_check(self->project_id_, id);
            }));
    }
    std::vector<QWidget*> accounts;
    for (const config::Account& a : c.accounts) {
        const QString id = QStringLiteral("from-") + qs(a.id);
        const providers::ProviderInfo* p = providers::provider_info(a.kind);
        // A kind this build has no provider record for: a plain row with no click.
        if (!p) {
            accounts.push_back(link_row(
                e, id, qs(a.name), QStringLiteral("This version doesn't support that provider"), nullptr));
            continue;
        }
        accounts.push_back(link_row(e, id, qs(a.name), qs(p->picker_title),
                                    [self, account = a.id, manual = !p->manual_fields.empty()] {
                                        if (self) self->choose_account(self->project_id_, account, manual);
                                    }));
    }
    ui::Button* add_account = ui::button(e, QStringLiteral("add-account"), QStringLiteral("Add Account"),
                                         ui::ButtonStyle::Plain, ui::Icon::Plus);
    // New accounts are added on their own screen; this list shows one on the next render.
    ui::on_click(add_account, [this] { Settings::navigate(settings(), screen::AddAccount{}); });
    accounts.push_back(add_account);
    page()->show_page(
        QStringLiteral("Add Item"), back_button(settings(), e), nullptr, std::nullopt,
        {ui::section(e, QStringLiteral("checks"), QStringLiteral("Check"), checks),
         ui::section(e, QStringLiteral("accounts"), QStringLiteral("From an account"), accounts)});
}

void AddItem::choose_check(const std::string& project_id, const std::string& kind) {
    // An unknown kind id opens nothing.
    if (!providers::check_kind(kind)) return;
    Settings::navigate(settings(), screen::AddCheck{project_id, kind});
}

void AddItem::choose_account(const std::string& project_id, const std::string& account_id, bool manual) {
    // The account may have been deleted since the row was drawn, or its kind may no longer be
    // known; then the click does nothing.
    const config::Config c = model().config_snapshot();
    const config::Account* a = config::find_account(c, account_id);
    if (!a || !providers::provider_info(a->kind)) return;
    if (manual)
        Settings::navigate(settings(), screen::AddManual{project_id, account_id});
    else
        Settings::navigate(settings(), screen::PickRemote{project_id, account_id});
}

// ---- AddCheck

AddCheck::AddCheck(Handle settings, std::string project_id, std::string kind, QWidget* parent)
    : View(std::move(settings), parent),
      project_id_(std::move(project_id)),
      kind_record_(providers::check_kind(kind)) {
    // For an unknown kind `kind_record_` is null: the form has only a name, `ready()` is false and
    // the render shows the empty page.
    name_ = name_field(kind_record_ ? qs(kind_record_->default_name) : QString(),
                       QStringLiteral("Shown in the popover."), QString(), this);
    if (kind_record_) fields_ = spec_fields(kind_record_->fields, this);
}

bool AddCheck::ready() const {
    return kind_record_ && filled(name_, fields_);
}

void AddCheck::render() {
    const config::Config& c = model().config_in_effect();
    if (!kind_record_ || !config::find_project(c, project_id_)) {
        show_empty(*this);
        return;
    }
    show_add_form(*this, qs(kind_record_->name), name_, fields_);
}

// The project is checked again in the snapshot. The std::nullopt sits where AddManual passes the
// account id, so a check has no account.
bool AddCheck::add() {
    if (!ready()) return false;
    config::Config c = model().config_snapshot();
    if (!config::find_project(c, project_id_)) return false;
    return save_added(*this, std::move(c),
                      {ui::input_text(name_), project_id_, std::string(kind_record_->id), std::nullopt,
                       typed_params(fields_)});
}

// ---- AddManual

AddManual::AddManual(Handle settings, std::string project_id, std::string account_id, QWidget* parent)
    : View(std::move(settings), parent),
      project_id_(std::move(project_id)),
      account_id_(std::move(account_id)) {
    // `provider_` stays null when the account is missing or its kind is unknown; the render then
    // shows the empty page.
    const config::Config c = model().config_snapshot();
    if (const config::Account* a = config::find_account(c, account_id_))
        provider_ = providers::provider_info(a->kind);
    name_ = name_field(QString(), QStringLiteral("Shown in the popover."), QString(), this);
    if (provider_) fields_ = spec_fields(provider_->manual_fields, this);
}

// The account is usable only while it exists, its provider has manual fields, its kind still
// equals the provider it had when the form was built, and the project exists.
const config::Account* AddManual::account_in(const config::Config& c) const {
    const config::Account* a = config::find_account(c, account_id_);
    if (!a || !provider_ || provider_->manual_fields.empty() || a->kind != provider_->kind ||
        !config::find_project(c, project_id_))
        return nullptr;
    return a;
}

bool AddManual::ready() const {
    return provider_ && filled(name_, fields_);
}

void AddManual::render() {
    const config::Config& c = model().config_in_effect();
    const config::Account* a = account_in(c);
    if (!a) {
        show_empty(*this);
        return;
    }
    show_add_form(*this, qs(a->name), name_, fields_);
}

// Same path as AddCheck::add; the item's kind is the provider's kind and it keeps the account id.
bool AddManual::add() {
    if (!ready()) return false;
    config::Config c = model().config_snapshot();
    if (!account_in(c)) return false;
    return save_added(*this, std::move(c),
                      {ui::input_text(name_), project_id_, std::string(provider_->kind), account_id_,
                       typed_params(fields_)});
}

// ---- ItemScreen

ItemScreen::ItemScreen(Handle settings, uint64_t index, QWidget* parent)
    : View(std::move(settings), parent), index_(index) {
    // `item_` is the item at `index_` when the screen opened. It gives the form its starting
    // values and also serves as the identity check of every later render and action.
    const config::Config c = model().config_snapshot();
    if (index_ < c.services.size()) item_ = c.services[index_];
    name_ = name_field(QString(),
                       QStringLiteral("Shown in the popover. Renaming doesn't change what is checked."),
                       item_ ? qs(item_->name) : QString(), this);
    // An index past the end leaves `item_` empty, so every render shows the blank page.
    if (!item_) return;
    const Extras& params = item_->extras;
    // A check item prefills its spec fields from the stored parameters. Unlike the add screens,
    // these fields get no help text.
    if (const providers::CheckKind* kind = providers::check_kind(item_->kind)) {
        for (const providers::FieldSpec& spec : kind->fields) {
            SpecField f{spec, input_field(qs(spec.label), qs(spec.placeholder),
                                          qs(param_text(params, spec.key)), false, this)};
            follow(f.field, this);
            fields_.push_back(std::move(f));
        }
    }
    if (const providers::ProviderInfo* p = providers::provider_info(item_->kind)) {
        if (p->item_option.variant == providers::ItemOption::Branch) {
            branch_ = with_help(input_field(QStringLiteral("Branch"), QStringLiteral("main"),
                                            qs(param_text(params, "branch")), false, this),
                                qs(p->item_option.help));
            follow(*branch_, this);
        } else if (p->item_option.variant == providers::ItemOption::LookBack &&
                   p->matches_remote(params, p->look_back_remote)) {
            // The item watches what the look-back belongs to (not, say, one of the service's alerts).
            look_back_ = &p->item_option;
            // A missing or unusable stored value, such as a negative number, starts the choice at
            // the option's default.
            minutes_ = stored_minutes(params).value_or(p->item_option.default_minutes);
        }
    }
}

// Gives the saved item only while the entry at `index_` equals the copy. An edited file or a list
// that shifted makes it null, so nothing acts on a different item.
const config::Service* ItemScreen::saved_in(const config::Config& c) const {
    if (!item_ || index_ >= c.services.size()) return nullptr;
    const config::Service& saved = c.services[index_];
    return saved == *item_ ? &saved : nullptr;
}

// Starts from the copy, so stored keys the form doesn't show are kept. A cleared spec or branch
// field becomes null instead of being left at its old value.
config::Service item_from_form(const ItemScreen& view) {
    if (!view.item_) return {};
    config::Service out = *view.item_;
    out.name = ui::input_text(view.name_);
    if (!out.extras.is_object()) out.extras = empty_extras();
    for (const SpecField& f : view.fields_) out.extras[std::string(f.spec.key)] = text_or_null(f.field);
    if (view.branch_) out.extras["branch"] = text_or_null(*view.branch_);
    if (view.look_back_) out.extras["minutes"] = view.minutes_;
    return out;
}

// The name is compared as typed. Spec fields are compared trimmed on both sides, so a stored "
// host " against a typed "host" counts as unchanged. A stored minutes value that is not a usable
// integer always counts as changed.
bool ItemScreen::changed() const {
    if (!item_) return false;
    if (ui::input_text(name_) != item_->name) return true;
    const config::Service form = item_from_form(*this);
    for (const SpecField& f : fields_) {
        if (text::trim(param_text(form.extras, f.spec.key)) !=
            text::trim(param_text(item_->extras, f.spec.key)))
            return true;
    }
    if (branch_ && param_text(form.extras, "branch") != param_text(item_->extras, "branch")) return true;
    if (look_back_) {
        const std::optional<uint64_t> stored = stored_minutes(item_->extras);
        if (!stored || *stored != minutes_) return true;
    }
    return false;
}

bool ItemScreen::ready() const {
    return item_ && filled(name_, fields_);
}

// The Update button exists only while the form differs from the saved item.
void ItemScreen::render() {
    const config::Config& c = model().config_in_effect();
    const config::Service* saved = saved_in(c);
    if (!saved) {
        // Not the item this screen was opened for: nothing here may act on whatever is at the index now.
        page()->show_page(QString(), nullptr, nullptr, std::nullopt, {});
        return;
    }
    ui::Elements& e = elements();
    ui::Button* action = nullptr;
    if (changed()) {
        action = ui::button(e, QStringLiteral("action"), QStringLiteral("Update"), ui::ButtonStyle::Primary);
        // Also a cleared host, port or domain: a check is never saved without it.
        action->setEnabled(ready());
        ui::on_click(action, [this] { update(); });
    }

    std::vector<QWidget*> content{ui::field(e, name_)};
    for (SpecField& f : fields_) content.push_back(ui::field(e, f.field));
    if (branch_) content.push_back(ui::field(e, *branch_));
    if (look_back_)
        content.push_back(
            look_back_block(e, *look_back_, minutes_, [this](const std::string& v) { set_minutes(v); }));
    // The account line reads "Name · Provider", or just the name when it equals the provider's
    // name.
    if (saved->account) {
        if (const config::Account* a = config::find_account(c, *saved->account)) {
            const std::string provider = providers::provider_name(a->kind);
            const QString shown = a->name == provider
                                      ? qs(a->name)
                                      : QStringLiteral("%1 \u00b7 %2").arg(qs(a->name), qs(provider));
            content.push_back(ui::section(
                e, QStringLiteral("details"), QStringLiteral("Details"),
                {ui::label_value(e, QStringLiteral("account"), QStringLiteral("Account"), shown)}));
        }
    }
    ui::Button* remove = ui::button(e, QStringLiteral("delete-item"), QStringLiteral("Delete Item"),
                                    ui::ButtonStyle::Destructive);
    ui::on_click(remove, [this] { confirm_delete(); });
    content.push_back(remove);
    page()->show_page(qs(saved->name), back_button(settings(), e), action, error(), content);
}

void ItemScreen::update() {
    // Checked against a fresh snapshot: the item must still be at its index, and the form must be
    // complete.
    config::Config c = model().config_snapshot();
    if (!saved_in(c) || !ready()) return;
    c.services[index_] = item_from_form(*this);
    if (Result<void> saved = model().save_config(std::move(c)); !saved) {
        set_error(saved.error());
        schedule_render();
        return;
    }
    // One screen back, to the project screen.
    Settings::back(settings(), 1);
}

// Stores the picked window and re-renders; a non-number changes nothing.
void ItemScreen::set_minutes(const std::string& value) {
    pick_minutes(value, minutes_, *this);
}

// The dialog's action captures the handle, the model, the index and the copy, not this screen. The
// neighbour row is computed from the snapshot before the delete, because ids shift down
// afterwards.
void ItemScreen::confirm_delete() {
    const config::Config c = model().config_snapshot();
    const config::Service* saved = saved_in(c);
    if (!saved) return;
    const QString name = qs(saved->name);
    confirm(QStringLiteral("Delete %1").arg(name),
            QStringLiteral("This stops checking \"%1\". Its account is not affected.").arg(name),
            QStringLiteral("Delete"),
            [h = settings(), &m = model(), index = index_, expected = *item_]() -> Result<void> {
                const QString neighbour = neighbour_after_delete(m.config_snapshot(), index);
                Result<bool> removed = delete_item(m, index, expected);
                if (!removed) return fail(removed.error());
                // False means the item changed while the dialog was open: nothing was deleted and
                // the screen stays.
                if (*removed) Settings::back(h, 1, neighbour);
                return {};
            });
}

// Three outcomes: false when the item at `index` is no longer `expected` and nothing was saved, an
// error when the save was refused, and true when the item was removed.
Result<bool> delete_item(model::Model& model, uint64_t index, const config::Service& expected) {
    config::Config c = model.config_snapshot();
    // The file may have been edited and reloaded while the dialog was open.
    if (index >= c.services.size() || c.services[index] != expected) return false;
    c.services.erase(c.services.begin() + static_cast<std::ptrdiff_t>(index));
    if (Result<void> saved = model.save_config(std::move(c)); !saved) return fail(saved.error());
    return true;
}

}  // namespace tarvelo::settings::items

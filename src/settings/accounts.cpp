/*
 * Builds the settings screens for accounts: a provider list that leads to a connect form, the form
 * that verifies a typed token and lets the user pick a scope when several come back, an account's
 * own screen with rename and removal, and a token replacement form. Each view draws in render, and
 * follow schedules a new render on every keystroke. In Connect, busy_, scopes_ and sent_ decide
 * which page render draws. The connect flow goes from connect_clicked through the model's
 * verify_account to on_verified, then to create_account, either directly or through choose.
 * Changes go through the model, and moves between screens go through navigate, select_after and
 * back.
 */
#include "settings/accounts.hpp"

#include <QLineEdit>

#include "core/config.hpp"
#include "core/text.hpp"
#include "gui/settings_focus.hpp"
#include "providers/catalog.hpp"
#include "settings/form.hpp"

namespace tarvelo::settings::accounts {

namespace {

// A row to click: the title, the muted second line when there is one, and the icon at its end if given.
QWidget* choice_row(ui::Elements& elements, const QString& id, const QString& title, const QString& detail,
                    std::optional<ui::Icon> end, std::function<void()> click) {
    ui::Row* row = ui::row(elements, id, title, detail, end);
    ui::on_click(row, std::move(click));
    return row;
}

}  // namespace

// ---- AddAccount

AddAccount::AddAccount(Handle settings, QWidget* parent) : View(std::move(settings), parent) {}

void AddAccount::render() {
    ui::Elements& e = elements();
    std::vector<QWidget*> rows;
    // Each PROVIDERS entry gets one row, in the table's order, with an id of "provider-" plus its
    // word. The click lambda keeps the handle and its own copy of the word, so it still works
    // after render returns.
    for (const providers::ProviderInfo& p : providers::PROVIDERS) {
        const std::string word(p.kind);
        rows.push_back(choice_row(e, QStringLiteral("provider-") + qs(word), qs(p.name), qs(p.description),
                                  ui::Icon::ChevronRight,
                                  [h = settings(), word] { Settings::navigate(h, screen::Connect{word}); }));
    }
    // The page has a title, a back button, no primary action and no error banner, and holds one
    // section with the provider rows.
    page()->show_page(QStringLiteral("Add Account"), back_button(settings(), e), nullptr, std::nullopt,
                      {ui::section(e, QStringLiteral("providers"), std::nullopt, rows)});
}

// ---- Connect

Connect::Connect(Handle settings, const std::string& provider, QWidget* parent)
    : View(std::move(settings), parent), word_(provider), provider_(providers::provider_info(provider)) {
    // provider_ is null when provider_info does not know the word. The form then has no note, uses
    // the "API token" label, builds no extra inputs and shows only the token field.
    const QString note = provider_ ? qs(provider_->token_note) : QString();
    const QString label = provider_ ? qs(provider_->token_label) : QStringLiteral("API token");
    // Always masked, also for key files: a text area would show the key and keep it in its undo history.
    token_ = with_help(input_field(label, QString(), QString(), true, this),
                       (note.isEmpty() ? QString() : note + QLatin1Char(' ')) +
                           QStringLiteral("It is saved in your keyring once the connection works."));
    // Each keystroke triggers a new render, so the Connect button's enabled state follows what is
    // typed.
    follow(token_, this);
    // A Fields form gets one input per FieldSpec, kept in fields_ under its key in the spec's
    // order. account_params and render both walk fields_ in that order.
    if (provider_ && provider_->account_form.variant == providers::AccountForm::Fields) {
        for (const providers::FieldSpec& f : provider_->account_form.fields) {
            ui::FormField field = with_help(
                input_field(qs(f.label), qs(f.placeholder), qs(f.default_value), false, this), qs(f.help));
            follow(field, this);
            fields_.emplace_back(std::string(f.key), std::move(field));
        }
    }
    // Only a region form shows it: an input that no render lays out would sit on top of the page.
    if (provider_ && provider_->account_form.variant == providers::AccountForm::Region) {
        // A region form starts with region_ at the form's default value. If that value names no
        // option, chosen_region returns null until the user picks one.
        const providers::AccountForm& form = provider_->account_form;
        host_ = with_help(input_field(qs(form.host.label), qs(form.host.placeholder), QString(), false, this),
                          qs(form.host.help));
        follow(host_, this);
        region_ = std::string(form.region.default_value);
    }
}

// A linear search by value. It returns null with no provider or when region_ matches no option.
const providers::ChoiceOption* Connect::chosen_region() const {
    if (!provider_) return nullptr;
    for (const providers::ChoiceOption& option : provider_->account_form.region.options)
        if (option.value == region_) return &option;
    return nullptr;
}

// Always returns a JSON object. It is empty with no provider or a None form, so verification and
// scope_params never see a non-object.
Extras Connect::account_params() const {
    Extras out = Extras::object();
    if (!provider_) return out;
    switch (provider_->account_form.variant) {
        case providers::AccountForm::Fields:
            for (const auto& [key, field] : fields_) out[key] = ui::input_text(field);
            break;
        case providers::AccountForm::Region: {
            const providers::AccountForm& form = provider_->account_form;
            // The chosen option's fixed host wins over anything typed. For example, an option with
            // a host sends that host even if the host field holds text. An option with an empty
            // host, or no matching option, sends host_'s text instead.
            out[std::string(form.region.key)] = region_;
            const providers::ChoiceOption* chosen = chosen_region();
            if (chosen && !chosen->host.empty())
                out[std::string(form.host.key)] = std::string(chosen->host);
            else
                out[std::string(form.host.key)] = ui::input_text(host_);
            break;
        }
        case providers::AccountForm::None:
            break;
    }
    return out;
}

void Connect::render() {
    const QString name = qs(providers::provider_name(word_));
    ui::Elements& e = elements();
    // A held scope list, set by on_verified whenever the answer is not exactly one scope, replaces
    // the form on the same page until back_to_form clears it.
    if (scopes_) {
        // The form's Back, going back to the form now, with the token as it was typed; a focus on the
        // Connect button that went stays in the header with it.
        ui::Button* back = back_button(e, [this] { back_to_form(); });
        std::vector<QWidget*> rows;
        for (size_t i = 0; i < scopes_->size(); ++i) {
            // Copied by value so each click lambda owns its scope, even after back_to_form resets
            // scopes_ under it.
            const providers::Scope scope = (*scopes_)[i];
            // Row ids run "choice-0", "choice-1" and so on. "choice-0" is the id on_verified asks
            // the focus to go to.
            rows.push_back(choice_row(e, QStringLiteral("choice-%1").arg(i), qs(scope.label), qs(scope.value),
                                      std::nullopt, [this, scope] { choose(scope); }));
        }
        const QString label = provider_ ? qs(provider_->scope_label) : QStringLiteral("Account");
        const QString title = QStringLiteral("Choose %1").arg(label);
        // The list takes the place of the form on the same page: heard as a panel of its own, named by
        // the title, a screen reader says it as the focus comes into it.
        QWidget* list = ui::panel(
            e, QStringLiteral("scopes-list"), title,
            {ui::section(e, QStringLiteral("scopes"), std::nullopt, rows),
             ui::caption(e, QStringLiteral("scopes-note"),
                         QStringLiteral("This token can see several %1s. Choose the one to connect.")
                             .arg(label.toLower()))});
        page()->show_page(title, back, nullptr, error(), {list});
        return;
    }

    // Ready needs a non-empty token, meaning any character including a space, plus every
    // non-optional field that is not blank.
    const Extras params = account_params();
    bool ready = !ui::input_text(token_).empty();
    if (provider_ && provider_->account_form.variant == providers::AccountForm::Fields) {
        for (const providers::FieldSpec& f : provider_->account_form.fields)
            if (!f.optional && text::is_blank(param_text(params, f.key))) ready = false;
    }
    // For a region form, the host must also be non-blank, whether it came from the chosen option
    // or from the host field.
    if (provider_ && provider_->account_form.variant == providers::AccountForm::Region &&
        text::is_blank(param_text(params, provider_->account_form.host.key)))
        ready = false;
    ui::Button* action =
        ui::button(e, QStringLiteral("action"), QStringLiteral("Connect"), ui::ButtonStyle::Primary);
    action->setEnabled(ready);
    // While busy_ is set, the button shows its loading state. connect_clicked returns false while
    // busy_ is set, so a second click sends nothing.
    action->set_loading(busy_);
    ui::on_work(action, [this] { return connect_clicked(); });

    std::vector<QWidget*> content;
    content.push_back(
        ui::caption(e, QStringLiteral("token-help"), provider_ ? qs(provider_->token_help) : QString()));
    // fields_ is empty unless the form is a Fields form, so this adds nothing for other forms.
    for (auto& [key, field] : fields_) content.push_back(ui::field(e, field));
    if (provider_ && provider_->account_form.variant == providers::AccountForm::Region) {
        const providers::FieldSpec& region = provider_->account_form.region;
        std::vector<std::pair<std::string, QString>> options;
        for (const providers::ChoiceOption& option : region.options)
            options.emplace_back(std::string(option.value), qs(option.label));
        content.push_back(choice_block(e, qs(region.key), qs(region.label), std::move(options), region_,
                                       qs(region.help), [this](const std::string& v) { set_region(v); }));
        // An option that fills in no host of its own asks for one.
        const providers::ChoiceOption* chosen = chosen_region();
        // With no matching option, chosen is null and no host field is shown. account_params then
        // reads host_'s text, and render's ready check sees that value.
        if (chosen && chosen->host.empty()) content.push_back(ui::field(e, host_));
    }
    // The token field always comes last, after any fields, region choice and host.
    content.push_back(ui::field(e, token_));
    page()->show_page(QStringLiteral("Connect %1").arg(name), back_button(settings(), e), action, error(),
                      content);
}

// Picking the region that is already selected does nothing, so no render is scheduled.
void Connect::set_region(const std::string& region) {
    if (region == region_) return;
    region_ = region;
    schedule_render();
}

// Returns false, starting nothing, while a verification runs. Otherwise it clears the banner and
// freezes the token and parameters into sent_ before sending them.
bool Connect::connect_clicked() {
    if (busy_) return false;
    busy_ = true;
    clear_error();
    // The field stays described by the last refusal until the new answer comes: a screen reader, which
    // speaks a change of the focused field's description, would read the help out as if it answered.
    sent_ = Sent{ui::input_text(token_), account_params()};
    // The answer arrives later through on_verified. The render scheduled right after shows the
    // button loading in the meantime.
    model().verify_account(this, word_, sent_->token, sent_->fields,
                           [this](Result<providers::Scopes> outcome) { on_verified(std::move(outcome)); });
    schedule_render();
    return true;
}

// busy_ is cleared first, whatever the outcome, so Connect can be clicked again.
void Connect::on_verified(Result<providers::Scopes> outcome) {
    busy_ = false;
    // A failure shows its text both as the page banner and as the token field's error, and the
    // form stays as it was typed.
    if (!outcome) {
        set_error(outcome.error());
        token_.error = qs(outcome.error());
        schedule_render();
        return;
    }
    token_.error.clear();
    // Exactly one scope creates the account without showing a list. Zero scopes or two or more go
    // to scopes_. An empty list shows only the note, with Back taking the focus.
    if (outcome->size() == 1) {
        create_account(outcome->front());
        return;
    }
    scopes_ = std::move(outcome.value());
    // The list opens on its first entry (on Back when it has none), unless the user went elsewhere.
    const QWidget* focus = window()->focusWidget();
    // The focus moves only when nothing has it or it sits inside this view.
    if (!focus || isAncestorOf(focus)) focus_after_render(QStringLiteral("choice-0"));
    schedule_render();
}

void Connect::choose(const providers::Scope& scope) {
    create_account(scope);
}

void Connect::back_to_form() {
    // The verified token and fields go with the list: a new Connect verifies again.
    scopes_.reset();
    sent_.reset();
    schedule_render();
}

// Does nothing without sent_, for example after back_to_form. The id comes from new_id, the word
// plus "-" and eight hex digits. The name is the scope's label, and the extras come from the
// provider's scope_params, built from the scope's value and the sent fields.
void Connect::create_account(const providers::Scope& scope) {
    if (!sent_) return;
    config::Account account;
    account.id = new_id(word_);
    account.name = scope.label;
    account.kind = word_;
    account.extras = provider_ ? provider_->scope_params(scope.value, sent_->fields) : empty_extras();
    const std::string id = account.id;
    // busy_ is cleared before the add. On failure, sent_ stays, so the user can choose another
    // scope or try again with the same verified token.
    busy_ = false;
    if (Result<void> added = model().add_account(std::move(account), sent_->token); !added) {
        set_error(added.error());
        schedule_render();
        return;
    }
    sent_.reset();
    // Replaces the whole history, this view included.
    select_after(settings(), selection::Account{id});
}

// ---- AccountScreen

AccountScreen::AccountScreen(Handle settings, std::string account, QWidget* parent)
    : View(std::move(settings), parent), account_(std::move(account)) {
    // Reads the initial name from the snapshot. If the account is missing, the field starts empty.
    const config::Config c = model().config_snapshot();
    const config::Account* a = config::find_account(c, account_);
    name_ =
        with_help(input_field(QStringLiteral("Name"), QString(), a ? qs(a->name) : QString(), false, this),
                  QStringLiteral("Shown in Settings. Doesn't change what is read."));
    follow(name_, this);
}

// With zero items there is no tail. One item uses the singular. For example, 3 items gives: This
// removes "Main", deletes its token from your keyring and stops checking its 3 items.
QString remove_message(const std::string& name, size_t items) {
    QString tail;
    if (items == 1)
        tail = QStringLiteral(" and stops checking its 1 item");
    else if (items > 1)
        tail = QStringLiteral(" and stops checking its %1 items").arg(items);
    return QStringLiteral("This removes \"%1\", deletes its token from your keyring%2.").arg(qs(name), tail);
}

void AccountScreen::render() {
    // If the account is missing from the config in effect, the page is drawn empty: no title, no
    // buttons, no content.
    const config::Config& c = model().config_in_effect();
    const config::Account* a = config::find_account(c, account_);
    if (!a) {
        page()->show_page(QString(), nullptr, nullptr, std::nullopt, {});
        return;
    }
    // Counts the services tied to this account. The count feeds only the removal message.
    size_t items = 0;
    for (const auto& s : c.services)
        if (s.account && *s.account == account_) ++items;
    const bool token = model().has_token(account_);

    ui::Elements& e = elements();
    const std::string typed = ui::input_text(name_);
    ui::Button* action = nullptr;
    // Rename appears only when the typed name is non-empty and differs from the stored one.
    // Clearing the field, or typing the current name back, hides it.
    if (!typed.empty() && typed != a->name) {
        action = ui::button(e, QStringLiteral("action"), QStringLiteral("Rename"), ui::ButtonStyle::Primary);
        ui::on_click(action, [this] { rename(); });
    }

    std::vector<QWidget*> rows{ui::label_value(e, QStringLiteral("detail-provider"),
                                               QStringLiteral("Provider"),
                                               qs(providers::provider_name(a->kind)))};
    if (const providers::ProviderInfo* p = providers::provider_info(a->kind)) {
        size_t n = 0;
        // Summary rows are numbered detail-0, detail-1 and so on, in the order account_summary
        // returns them.
        for (const auto& [label, value] : p->account_summary(a->extras))
            rows.push_back(ui::label_value(e, QStringLiteral("detail-%1").arg(n++), qs(label), qs(value)));
    }
    rows.push_back(
        ui::label_value(e, QStringLiteral("detail-token"), QStringLiteral("Token"),
                        token ? QStringLiteral("Saved in your keyring") : QStringLiteral("Missing")));

    ui::Button* replace = ui::button(e, QStringLiteral("replace-token"), QStringLiteral("Replace Token"));
    ui::on_click(replace,
                 [h = settings(), id = account_] { Settings::navigate(h, screen::ReplaceToken{id}); });
    ui::Button* remove = ui::button(e, QStringLiteral("remove-account"), QStringLiteral("Remove Account"),
                                    ui::ButtonStyle::Destructive);
    const QString title = QStringLiteral("Remove %1").arg(qs(a->name));
    const QString message = remove_message(a->name, items);
    // The title and message are the ones from this render. The confirmed action goes through
    // remove_account_action with the handle and id, without capturing this.
    ui::on_click(remove, [this, title, message] {
        confirm(title, message, QStringLiteral("Remove"),
                [h = settings(), id = account_] { return remove_account_action(h, id); });
    });
    QWidget* buttons = button_row(e, QStringLiteral("account-buttons"), {replace, remove});

    page()->show_page(qs(a->name), back_button(settings(), e), action, error(),
                      {ui::field(e, name_),
                       ui::section(e, QStringLiteral("details"), QStringLiteral("Details"), rows), buttons});
}

// Edits a copy of the snapshot and saves the whole config. If the account is gone, the loop
// changes nothing and the unchanged config is saved. After a successful save the typed name equals
// the stored one, so the next render drops the Rename button.
void AccountScreen::rename() {
    config::Config c = model().config_snapshot();
    const std::string name = ui::input_text(name_);
    for (auto& a : c.accounts) {
        if (a.id == account_) {
            a.name = name;
            break;
        }
    }
    if (Result<void> saved = model().save_config(std::move(c)); saved)
        ui::mark_saved(name_.input);
    else
        set_error(saved.error());
    schedule_render();
}

// Works from the handle alone and returns a failure if the window has closed.
Result<void> remove_account_action(const Handle& settings, const std::string& id) {
    if (!settings) return fail("the settings window is closed");
    model::Model& m = settings->model();
    Result<void> removed = m.remove_account(id);
    if (removed) {
        // As after deleting a project: the focus goes to the sidebar entry of the screen shown next, not
        // onto General's first control, where an arrow key pressed to go on would change the interval.
        select_after(settings, selection::General{}, FocusTo::Entry);
        return {};
    }
    // The file no longer names the account although the keyring step failed: it is gone, so leave its
    // screen and show why on General.
    const Result<config::Config> fresh = config::load();
    // A reload that fails, or an account the file still lists, leaves the failure for the caller
    // to show on this screen.
    if (fresh.ok() && !config::find_account(fresh.value(), id)) {
        select_after(settings, selection::General{});
        // By now select_after has made General the current view, so the keyring's error becomes
        // General's banner.
        if (settings && settings->current()) {
            settings->current()->set_error(removed.error());
            settings->current()->schedule_render();
        }
        return {};
    }
    return removed;
}

// ---- ReplaceToken

ReplaceToken::ReplaceToken(Handle settings, std::string account, QWidget* parent)
    : View(std::move(settings), parent), account_(std::move(account)) {
    // Masked like the connect form's token field.
    token_ = with_help(input_field(QStringLiteral("New API token"), QString(), QString(), true, this),
                       QStringLiteral("It replaces the one in your keyring."));
    follow(token_, this);
}

void ReplaceToken::render() {
    const config::Config& c = model().config_in_effect();
    const config::Account* a = config::find_account(c, account_);
    const providers::ProviderInfo* p = a ? providers::provider_info(a->kind) : nullptr;
    ui::Elements& e = elements();
    ui::Button* action = nullptr;
    // No account: a token stored now would sit under an id that no account has.
    if (a) {
        action = ui::button(e, QStringLiteral("action"), QStringLiteral("Replace"), ui::ButtonStyle::Primary);
        // Enabled only with a non-empty token. Any character counts, since the check is for
        // emptiness, not blankness.
        action->setEnabled(!ui::input_text(token_).empty());
        ui::on_click(action, [this] { replace(); });
    }
    page()->show_page(QStringLiteral("Replace Token"), back_button(settings(), e), action, error(),
                      {ui::caption(e, QStringLiteral("token-help"), p ? qs(p->token_help) : QString()),
                       ui::field(e, token_)});
}

void ReplaceToken::replace() {
    const std::string token = ui::input_text(token_);
    // Checked again at click time, because the account may have been removed since the last
    // render. An empty token or a missing account does nothing.
    if (token.empty() || !config::find_account(model().config_snapshot(), account_)) return;
    if (Result<void> saved = model().save_token(account_, token); !saved) {
        set_error(saved.error());
        schedule_render();
        return;
    }
    // Only a successful save goes back one screen, to the account's screen. A failure stays here
    // with its banner.
    Settings::back(settings(), 1);
}

}  // namespace tarvelo::settings::accounts

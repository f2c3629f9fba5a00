// The account screens: the provider list, the connect form with its verification and scope choice, the
// account's own screen (details, rename, removal) and the token replacement.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "gui/settings_page.hpp"
#include "providers/account.hpp"
#include "providers/descriptor.hpp"
#include "settings/settings.hpp"

namespace tarvelo::providers {
struct ProviderInfo;
}

namespace tarvelo::settings::accounts {

class AddAccount : public View {
    Q_OBJECT

public:
    explicit AddAccount(Handle settings, QWidget* parent = nullptr);

protected:
    void render() override;
};

class Connect : public View {
    Q_OBJECT

public:
    Connect(Handle settings, const std::string& provider, QWidget* parent = nullptr);

    // Starts the verification, unless one runs; whether it did.
    bool connect_clicked();
    void on_verified(Result<providers::Scopes> outcome);
    void set_region(const std::string& region);
    void choose(const providers::Scope& scope);
    void back_to_form();

    // The entered fields as the form shows them now.
    Extras account_params() const;
    bool busy() const { return busy_; }
    const std::optional<providers::Scopes>& scopes() const { return scopes_; }

protected:
    void render() override;

private:
    // What was sent for verification: the account is created from these, never from later edits.
    struct Sent {
        std::string token;
        Extras fields;
    };
    void create_account(const providers::Scope& scope);
    // The option of the region choice that `region_` names, or null.
    const providers::ChoiceOption* chosen_region() const;

    std::string word_;
    const providers::ProviderInfo* provider_;
    ui::FormField token_;
    std::vector<std::pair<std::string, ui::FormField>> fields_;
    ui::FormField host_;
    std::string region_;
    std::optional<providers::Scopes> scopes_;
    std::optional<Sent> sent_;
    bool busy_ = false;
};

class AccountScreen : public View {
    Q_OBJECT

public:
    AccountScreen(Handle settings, std::string account, QWidget* parent = nullptr);

    void rename();

protected:
    void render() override;

private:
    std::string account_;
    ui::FormField name_;
};

// The removal message: the account's name and how many of its items stop being checked.
QString remove_message(const std::string& name, size_t items);

// Removes the account; when only the keyring step failed (the account is gone from the file), General is
// selected with the keyring's text as its banner.
Result<void> remove_account_action(const Handle& settings, const std::string& id);

class ReplaceToken : public View {
    Q_OBJECT

public:
    ReplaceToken(Handle settings, std::string account, QWidget* parent = nullptr);

    void replace();

protected:
    void render() override;

private:
    std::string account_;
    ui::FormField token_;
};

}  // namespace tarvelo::settings::accounts

// The item screens: choosing what to add to a project (a check kind or a connected account), the forms
// that add a check or a hand-entered item, and an item's own screen with update and delete.
// Every screen built for an id or an index looks it up again on each render and action, and shows an empty
// page when it no longer names anything: nothing is read past a list or written for a record that is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "gui/settings_page.hpp"
#include "providers/catalog.hpp"
#include "settings/settings.hpp"

namespace tarvelo::settings::items {

class AddItem : public View {
    Q_OBJECT

public:
    AddItem(Handle settings, std::string project_id, QWidget* parent = nullptr);

    const std::string& project_id() const { return project_id_; }
    void choose_check(const std::string& project_id, const std::string& kind);
    // Opens the hand-entry form when the provider has manual item fields, else the remote picker.
    void choose_account(const std::string& project_id, const std::string& account_id, bool manual);

protected:
    void render() override;

private:
    std::string project_id_;
};

// A form field with the catalog's spec it was made from.
struct SpecField {
    providers::FieldSpec spec;
    ui::FormField field;
};

class AddCheck : public View {
    Q_OBJECT

public:
    AddCheck(Handle settings, std::string project_id, std::string kind, QWidget* parent = nullptr);

    // Whether the item was saved; the form leaves then.
    bool add();
    // The name and every required field are filled in.
    bool ready() const;

protected:
    void render() override;

private:
    std::string project_id_;
    const providers::CheckKind* kind_record_;
    ui::FormField name_;
    std::vector<SpecField> fields_;
};

class AddManual : public View {
    Q_OBJECT

public:
    AddManual(Handle settings, std::string project_id, std::string account_id, QWidget* parent = nullptr);

    // Whether the item was saved; the form leaves then.
    bool add();
    bool ready() const;

protected:
    void render() override;

private:
    // The account while it exists, is still of the provider the form was built for, and its project exists.
    const config::Account* account_in(const config::Config& c) const;

    std::string project_id_;
    std::string account_id_;
    const providers::ProviderInfo* provider_ = nullptr;
    ui::FormField name_;
    std::vector<SpecField> fields_;
};

class ItemScreen : public View {
    Q_OBJECT

public:
    ItemScreen(Handle settings, uint64_t index, QWidget* parent = nullptr);

    uint64_t index() const { return index_; }
    // The item as it was when the screen was built; none when the index named no item then.
    const std::optional<config::Service>& item() const { return item_; }
    // The snapshot's item at the index, while it is still the one this screen was built for. Items have no
    // id: a file edited by hand and reloaded can put another item at the index.
    const config::Service* saved_in(const config::Config& c) const;
    // The form differs from the item it started from.
    bool changed() const;
    // The name and every field the item's check kind requires are filled in.
    bool ready() const;
    bool look_back() const { return look_back_ != nullptr; }
    uint64_t minutes() const { return minutes_; }

    void update();
    // A value of the look-back group ("60", "360", …); anything that is not a number does nothing.
    void set_minutes(const std::string& value);
    void confirm_delete();

    friend config::Service item_from_form(const ItemScreen& view);

protected:
    void render() override;

private:
    uint64_t index_;
    std::optional<config::Service> item_;
    ui::FormField name_;
    std::vector<SpecField> fields_;
    std::optional<ui::FormField> branch_;
    // The item option whose look-back the page offers; null when it offers none.
    const providers::ItemOption* look_back_ = nullptr;
    uint64_t minutes_ = 0;
};

// The item as the form describes it: the built-with copy with the typed name and fields (a cleared field as
// null, which the save drops) and the look-back window.
config::Service item_from_form(const ItemScreen& view);

// Removes the item at `index` when it still equals `expected` (true), otherwise removes and saves nothing
// (false).
Result<bool> delete_item(model::Model& model, uint64_t index, const config::Service& expected);

}  // namespace tarvelo::settings::items

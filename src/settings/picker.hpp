// The remote item picker: what a connected account offers at its service, listed in the background, with
// the entries already watched marked; the picked ones are added to a project as items.
#pragma once

#include <QPointer>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "providers/descriptor.hpp"
#include "settings/settings.hpp"

namespace tarvelo::providers {
struct ProviderInfo;
}

namespace tarvelo::ui {
class AlertLabel;
}

namespace tarvelo::settings::items {

namespace listing {
struct Loading {};
struct Failed {
    std::string error;
};
struct Loaded {
    providers::RemoteItems items;
};
}  // namespace listing

using Listing = std::variant<listing::Loading, listing::Failed, listing::Loaded>;

class PickRemote : public View {
    Q_OBJECT

public:
    PickRemote(Handle settings, std::string project_id, std::string account_id, QWidget* parent = nullptr);

    // Lists afresh; the "Try Again" button runs it too. Picks and the look-back survive.
    void start_listing();
    // The listing's outcome, on the interface thread.
    void on_listed(Result<providers::RemoteItems> outcome);
    // A row's click: picks or unpicks the entry, unless it is already watched.
    void toggle(const std::string& id, bool watched);
    // A click in the look-back group, with the value of the button clicked.
    void set_minutes(const std::string& value);
    // Adds the picked entries as items and goes back to the project screen; whether it saved.
    bool add_picked();

    const Listing& listing() const { return listing_; }
    const std::vector<std::string>& picked() const { return picked_; }
    uint64_t minutes() const { return minutes_; }

protected:
    void render() override;
    // While it lists, the text that tells so.
    QString starting_control() const override;

private:
    // Whether an item of this account already watches the entry.
    bool watched(const config::Config& c, const providers::RemoteItem& entry) const;
    bool is_picked(const std::string& id) const;
    // The loaded entries that the Add button would add now: picked, and not watched.
    std::vector<const providers::RemoteItem*> to_add(const config::Config& c) const;

    std::string project_id_;
    std::string account_id_;
    const providers::ProviderInfo* provider_;
    Listing listing_ = listing::Loading{};
    // What a failed listing shows; the listing has just failed: the next render reads it out.
    QPointer<ui::AlertLabel> failure_;
    bool announce_failure_ = false;
    std::vector<std::string> picked_;
    uint64_t minutes_;
};

}  // namespace tarvelo::settings::items

// The General screen: how often the poller runs a round, whether notifications are sent, and the look.
// Every change is saved at once; a refused save shows as the page's error banner.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/config.hpp"
#include "settings/settings.hpp"

namespace tarvelo::settings::general {

struct Interval {
    uint64_t seconds;
    const char* label;
};

// The choices of the interval select, in the order shown.
inline constexpr std::array<Interval, 4> INTERVALS{{
    {30, "Every 30 seconds"},
    {60, "Every minute"},
    {300, "Every 5 minutes"},
    {3600, "Every hour"},
}};

class General : public View {
    Q_OBJECT

public:
    explicit General(Handle settings, QWidget* parent = nullptr);

    // A label of the interval select; any other text does nothing.
    void set_interval(const QString& label);
    void set_notifications(bool on);
    void set_appearance(config::Appearance appearance);

protected:
    void render() override;

private:
    void save(const std::function<void(config::Config&)>& change);
    void appearance_clicked(const std::string& selected, const std::string& word);
};

}  // namespace tarvelo::settings::general

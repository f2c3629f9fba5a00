// The outcome of checking one item, from the status fetch through the poller to the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo {

// Ordered by severity: a larger value is worse.
enum class Health : uint8_t { Ok = 0, Running = 1, Unknown = 2, Warning = 3, Failing = 4 };

namespace providers {

// What the status fetch gives for one item.
struct Status {
    std::string text;
    Health health = Health::Unknown;
    std::optional<std::string> link;

    bool operator==(const Status&) const = default;
};

}  // namespace providers

// One row of the status list the poller publishes every round.
struct StatusRow {
    std::string key;
    std::string name;
    std::string detail;
    std::optional<std::string> project;
    std::optional<std::string> account;
    std::optional<std::string> link;
    uint64_t checked_at = 0;
    Health health = Health::Unknown;

    StatusRow clone() const { return *this; }
    bool operator==(const StatusRow&) const = default;
};

// How many rows stand at each health, and the worst of them (Ok when there are none): what the tray and
// the popover's summary tell.
struct HealthTally {
    size_t ok = 0;
    size_t running = 0;
    size_t unknown = 0;
    size_t warning = 0;
    size_t failing = 0;
    Health worst = Health::Ok;
};

inline HealthTally tally(const std::vector<StatusRow>& rows) {
    HealthTally t;
    for (const StatusRow& row : rows) {
        switch (row.health) {
            case Health::Ok:
                ++t.ok;
                break;
            case Health::Running:
                ++t.running;
                break;
            case Health::Unknown:
                ++t.unknown;
                break;
            case Health::Warning:
                ++t.warning;
                break;
            case Health::Failing:
                ++t.failing;
                break;
        }
        if (row.health > t.worst) t.worst = row.health;
    }
    return t;
}

// The one row of a round whose services.toml failed to load.
inline StatusRow config_failure_row(std::string error) {
    StatusRow row;
    row.key = "config";
    row.name = "services.toml";
    row.detail = std::move(error);
    row.checked_at = 0;
    row.health = Health::Warning;
    return row;
}

}  // namespace tarvelo

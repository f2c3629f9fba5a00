#include "providers/providers.hpp"

#include "core/text.hpp"

namespace tarvelo::providers {

StatusRow status_row(const config::Config& config, size_t index, std::string key, const Status& status,
                     uint64_t checked_at) {
    const config::Service& item = config.services.at(index);
    StatusRow row;
    row.key = std::move(key);
    row.name = item.name;
    row.detail = status.text;
    for (const auto& project : config.projects) {
        if (project.id == item.project) {
            row.project = project.name;
            break;
        }
    }
    if (item.account) {
        for (const auto& account : config.accounts) {
            if (account.id == *item.account) {
                row.account = account.name;
                break;
            }
        }
    }
    row.link = status.link;
    row.checked_at = checked_at;
    row.health = status.health;
    return row;
}

std::string first_line(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string_view line = *text;
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return std::string(text::trim(line));
}

}  // namespace tarvelo::providers

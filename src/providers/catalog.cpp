#include "providers/catalog.hpp"

#include "core/text.hpp"

namespace tarvelo::providers {

std::string text_of(const Extras& params, std::string_view key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    const auto& s = it->get_ref<const std::string&>();
    return text::is_blank(s) ? std::string() : s;
}

std::optional<uint64_t> count_of(const Extras& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::string joined(std::string first, const std::string& second) {
    if (second.empty()) return first;
    return first + " \u00b7 " + second;
}

Extras no_params(const std::string&, const Extras&) {
    return empty_extras();
}
Extras no_params(const RemoteItem&, const Extras&) {
    return empty_extras();
}
SummaryRows no_summary(const Extras&) {
    return {};
}
bool never_matches(const Extras&, std::string_view) {
    return false;
}

}  // namespace tarvelo::providers

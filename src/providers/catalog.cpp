/*
 * Default row functions: both no_params overloads return empty extras, no_summary returns no rows,
 * and never_matches is always false.
 */
#include "providers/catalog.hpp"

namespace tarvelo::providers {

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

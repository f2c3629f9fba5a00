// Compiled, not run, by tests/providers/required_compile.cmake: once as it stands, which must build,
// and once with each REFUSE_* defined, which must fail on the line marked for it.
#include "providers/catalog.hpp"

namespace tarvelo::providers {
namespace {

template <int N>
std::string numbered(const Extras&) {
    return std::to_string(N);
}
std::string plain(const Extras&) {
    return {};
}

constexpr std::string_view KIND = "k";
using Subtitle = std::string (*)(const Extras&);

// Texts as literals or std::string_view constants; a function, or a function template's instance, named.
[[maybe_unused]] constexpr ProviderInfo TEMPLATE{
    .kind = KIND, .name = "n", .description = "d", .item_subtitle = numbered<1>};
[[maybe_unused]] constexpr CheckKind PLAIN{.id = "i", .name = KIND, .item_subtitle = plain};

#if defined(REFUSE_NULL_LITERAL)
[[maybe_unused]] constexpr CheckKind REFUSED{
    .id = "i", .name = "n", .item_subtitle = nullptr};  // refused by NULL_LITERAL
#elif defined(REFUSE_NULL_CONSTANT)
constexpr Subtitle NO_SUBTITLE = nullptr;
[[maybe_unused]] constexpr CheckKind REFUSED{
    .id = "i", .name = "n", .item_subtitle = NO_SUBTITLE};  // refused by NULL_CONSTANT
#endif

}  // namespace
}  // namespace tarvelo::providers

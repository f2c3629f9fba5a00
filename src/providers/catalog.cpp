#include "providers/catalog.hpp"

#include "providers/registry.hpp"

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

const ProviderInfo* provider_info(std::string_view kind) {
    const Descriptor* d = service(kind);
    return d ? &d->info : nullptr;
}

const CheckKind* check_kind(std::string_view id) {
    const CheckDescriptor* c = check(id);
    return c ? &c->info : nullptr;
}

std::string provider_name(std::string_view kind) {
    const ProviderInfo* p = provider_info(kind);
    return std::string(p ? p->name : kind);
}

std::string kind_subtitle(std::string_view kind, const Extras& params) {
    if (const CheckKind* c = check_kind(kind)) return c->item_subtitle(params);
    if (const ProviderInfo* p = provider_info(kind)) return p->item_subtitle(params);
    return std::string(kind);
}

}  // namespace tarvelo::providers

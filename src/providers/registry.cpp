// The one list of descriptors. A service's file is listed here once, by its descriptor; nothing else
// about it lives outside its file. The own checks' descriptors are declared in their headers. Here too
// live the look-ups that read the list: the catalog's, and the loopback move of every requested address.
#include "providers/registry.hpp"

#include "providers/client.hpp"
#include "providers/expiry.hpp"
#include "providers/network_checks.hpp"
#include "providers/reply_text.hpp"
#include "providers/website.hpp"

namespace tarvelo::appstore {
// Each service's descriptor is defined in that service's own file; these declarations let SERVICES
// below take their addresses as constants.
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::betterstack {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::bitbucket {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::buildkite {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::checkly {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::cloudflare {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::eas {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::fly {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::github {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::gitlab {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::googleplay {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::jenkins {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::neon {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::netlify {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::posthog {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::postmark {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::railway {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::render {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::resend {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::sentry {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::stripe {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::supabase {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::uptimerobot {
extern const providers::Descriptor DESCRIPTOR;
}
namespace tarvelo::vercel {
extern const providers::Descriptor DESCRIPTOR;
}

namespace tarvelo::providers {
namespace {

// In ascending order of kind.
constexpr const Descriptor* SERVICES[] = {
    &appstore::DESCRIPTOR, &betterstack::DESCRIPTOR, &bitbucket::DESCRIPTOR,   &buildkite::DESCRIPTOR,
    &checkly::DESCRIPTOR,  &cloudflare::DESCRIPTOR,  &eas::DESCRIPTOR,         &fly::DESCRIPTOR,
    &github::DESCRIPTOR,   &gitlab::DESCRIPTOR,      &googleplay::DESCRIPTOR,  &jenkins::DESCRIPTOR,
    &neon::DESCRIPTOR,     &netlify::DESCRIPTOR,     &posthog::DESCRIPTOR,     &postmark::DESCRIPTOR,
    &railway::DESCRIPTOR,  &render::DESCRIPTOR,      &resend::DESCRIPTOR,      &sentry::DESCRIPTOR,
    &stripe::DESCRIPTOR,   &supabase::DESCRIPTOR,    &uptimerobot::DESCRIPTOR, &vercel::DESCRIPTOR,
};

// The order here is the order checks() returns and the order check() and address() search;
// addresses() lists these after every service.
constexpr const CheckDescriptor* CHECKS[] = {
    &http::WEBSITE_CHECK, &expiry::CERTIFICATE_CHECK, &expiry::DOMAIN_CHECK,
    &network::TCP_CHECK,  &network::DNS_CHECK,
};

}  // namespace

// Both lists view the descriptor tables through their info records: with SERVICES in the order
// above, PROVIDERS[16] is railway's ProviderInfo and PROVIDERS[0] is appstore's.
extern constexpr RecordList<Descriptor, ProviderInfo> PROVIDERS{SERVICES};
extern constexpr RecordList<CheckDescriptor, CheckKind> CHECK_KINDS{CHECKS};

template <class Holder, class Record>
const Record& RecordList<Holder, Record>::operator[](size_t index) const {
    // The index must be below the table's length; nothing here checks it.
    return holders_[index]->info;
}
// operator[] is defined only in this file, so these two explicit instantiations are what other
// files link against.
template class RecordList<Descriptor, ProviderInfo>;
template class RecordList<CheckDescriptor, CheckKind>;

std::span<const Descriptor* const> services() {
    return SERVICES;
}

std::span<const CheckDescriptor* const> checks() {
    return CHECKS;
}

// Linear scan over the table, first match returned; "Render" does not find "render".
const Descriptor* service(std::string_view kind) {
    for (const Descriptor* d : SERVICES)
        if (d->info.kind == kind) return d;
    return nullptr;
}

const CheckDescriptor* check(std::string_view kind) {
    // Checks are matched on info.id, while services are matched on info.kind.
    for (const CheckDescriptor* c : CHECKS)
        if (c->info.id == kind) return c;
    return nullptr;
}

std::vector<Address> addresses() {
    std::vector<Address> all;
    // Services go first in table order, then checks, each descriptor's addresses in its own order.
    for (const Descriptor* d : SERVICES) all.insert(all.end(), d->addresses.begin(), d->addresses.end());
    for (const CheckDescriptor* c : CHECKS) all.insert(all.end(), c->addresses.begin(), c->addresses.end());
    return all;
}

// Services are searched before checks, so a name both used would resolve to the service's address;
// the pointer refers to the descriptor's own entry, not a copy.
const Address* address(std::string_view name) {
    for (const Descriptor* d : SERVICES)
        for (const Address& a : d->addresses)
            if (a.name == name) return &a;
    for (const CheckDescriptor* c : CHECKS)
        for (const Address& a : c->addresses)
            if (a.name == name) return &a;
    return nullptr;
}

Endpoints Endpoints::at(std::string_view origin) {
    Endpoints e;
    for (const Address& address : addresses()) {
        if (address.use != Address::Requested) continue;
        const std::string_view s = address.url;
        const size_t scheme_end = s.find("://");
        // The search starts past "://", so the slashes of the scheme are never taken for the path.
        const size_t path = s.find('/', scheme_end + 3);
        e.set(address.name,
              std::string(origin) + std::string(path == std::string_view::npos ? "" : s.substr(path)));
    }
    return e;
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
    // An unknown kind falls back to the kind word itself.
    return std::string(p ? std::string_view(p->name) : kind);
}

std::string kind_subtitle(std::string_view kind, const Extras& params) {
    // The ids in it came from a listing or were typed as they came: shown as a reply's text is.
    if (const CheckKind* c = check_kind(kind)) return reply_text(c->item_subtitle(params));
    // Checks are tried before services; an unknown kind is shown as its own word, cleaned by the
    // same reply_text rule.
    if (const ProviderInfo* p = provider_info(kind)) return reply_text(p->item_subtitle(params));
    return reply_text(kind);
}

uint64_t reuse_secs(std::string_view kind) {
    // Checks are looked up before services, as in kind_subtitle.
    if (const CheckDescriptor* c = check(kind)) return c->reuse_secs;
    if (const Descriptor* d = service(kind)) return d->reuse_secs;
    return 0;
}

}  // namespace tarvelo::providers

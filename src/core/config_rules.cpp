// The checks that run before a save, and the item key that identifies an item across poller rounds.
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/config_quote.hpp"
#include "core/text.hpp"

namespace tarvelo::config {
namespace {

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool is_loopback_authority(std::string_view authority) {
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!starts_with(authority, host)) continue;
        std::string_view rest = authority.substr(host.size());
        if (rest.empty()) return true;
        // The answer is final here, since the three names start with different characters and no
        // other can match.
        if (rest[0] != ':') return false;
        rest.remove_prefix(1);
        for (char c : rest) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    }
    return false;
}

// Returns a pointer into extras, valid until extras changes. It is null when the key is absent, is
// not a string, or is blank.
const std::string* non_blank_string(const Extras& extras, const char* key) {
    const auto it = extras.find(key);
    if (it == extras.end() || !it->is_string()) return nullptr;
    const auto& s = it->get_ref<const std::string&>();
    return text::is_blank(s) ? nullptr : &s;
}

void json_string(std::string& out, std::string_view s) {
    append_quoted(out, s, Quoting::Json);
}

// Writes a value as JSON without spaces and in the stored order of its entries, so the same
// parameters in another order give a different text.
void compact_json(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) {
                out += "null";
                break;
            }
            char buf[64];
            // to_chars with no precision gives the shortest text that reads back as the same
            // double, e.g. 0.1 gives "0.1".
            const auto r = std::to_chars(buf, buf + sizeof buf, d);
            const std::string_view shortest(buf, static_cast<size_t>(r.ptr - buf));
            out += shortest;
            // A whole double stays apart from the integer of the same value.
            if (shortest.find_first_of(".e") == std::string_view::npos) out += ".0";
            break;
        }
        case Value::value_t::string:
            json_string(out, v.get_ref<const std::string&>());
            break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                compact_json(out, e);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                json_string(out, k);
                out += ':';
                compact_json(out, e);
            }
            out += '}';
            break;
        }
        // Null, and any type not listed above, is written as null.
        default:
            out += "null";
            break;
    }
}

}  // namespace

// An account host gets the account's token, so plain http is only for this machine. The authority test
// also refuses user info, which would let http://localhost:x@elsewhere pass the prefix test.
bool is_allowed_host(std::string_view host) {
    // An https URL is allowed whatever its host.
    if (starts_with(host, "https://")) return true;
    bool prefix_ok = false;
    for (std::string_view prefix : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
        if (!starts_with(host, prefix)) continue;
        const std::string_view rest = host.substr(prefix.size());
        if (rest.empty() || rest[0] == ':' || rest[0] == '/') prefix_ok = true;
    }
    if (!prefix_ok) return false;
    std::string_view authority = host.substr(std::string_view("http://").size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return is_loopback_authority(authority);
}

void prune_params(Extras& extras) {
    // A value that is not an object, such as null, is left unchanged.
    if (!extras.is_object()) return;
    for (auto it = extras.begin(); it != extras.end();) {
        if (it->is_null()) {
            // erase returns the next position, so the loop advances by itself only when nothing
            // was removed.
            it = extras.erase(it);
        } else {
            ++it;
        }
    }
}

Result<void> validate(Config& config) {
    // The raise happens before any check, so a configuration that later fails has still been
    // changed.
    if (config.interval_secs < min_interval_secs) config.interval_secs = min_interval_secs;

    // Checks stop at the first failure, and the entries before it have already been pruned.
    for (auto& account : config.accounts) {
        if (text::is_blank(account.name)) return fail("every account needs a name");
        prune_params(account.extras);
        if (const std::string* host = non_blank_string(account.extras, "host")) {
            // The host is trimmed before the test; an absent or blank host is not checked at all.
            if (!is_allowed_host(text::trim(*host))) {
                return fail(fmt::format("{}: the host must start with https://", account.name));
            }
        }
    }

    for (const auto& project : config.projects) {
        if (text::is_blank(project.name)) return fail("every project needs a name");
    }

    for (auto& item : config.services) {
        if (text::is_blank(item.name)) return fail("every item needs a name");
        // The item's project must name the id of an existing project.
        if (!find_project(config, item.project))
            return fail(fmt::format("{}: its project no longer exists", item.name));
        prune_params(item.extras);
        if (item.account) {
            const Account* owner = find_account(config, *item.account);
            if (!owner) return fail(fmt::format("{}: its account no longer exists", item.name));
            // An item tied to an account must have the same kind as that account.
            if (owner->kind != item.kind) {
                return fail(fmt::format("{}: it doesn't belong to that account", item.name));
            }
        }
        // A missing or blank url fails, just as one without an http or https scheme does.
        if (item.kind == "http") {
            const std::string* url = non_blank_string(item.extras, "url");
            if (!url || !(starts_with(*url, "http://") || starts_with(*url, "https://"))) {
                return fail(fmt::format("{}: the URL must start with http:// or https://", item.name));
            }
        }
    }
    return {};
}

// For example, kind http with no account and extras {url: "a"} gives http::{"url":"a"}; the
// account part is empty when none is set.
std::string Service::key() const {
    std::string out = kind;
    out += ':';
    if (account) out += *account;
    out += ':';
    out += '{';
    bool first = true;
    if (extras.is_object()) {
        for (const auto& [k, v] : extras.items()) {
            // Null parameters are skipped, so an item with a null parameter gets the same key as
            // one without it.
            if (v.is_null()) continue;
            if (!first) out += ',';
            first = false;
            json_string(out, k);
            out += ':';
            compact_json(out, v);
        }
    }
    out += '}';
    return out;
}

const Account* find_account(const Config& config, std::string_view id) {
    for (const auto& account : config.accounts)
        if (account.id == id) return &account;
    return nullptr;
}

const Project* find_project(const Config& config, std::string_view id) {
    for (const auto& project : config.projects)
        if (project.id == id) return &project;
    return nullptr;
}

std::string Config::item_key(size_t index) const {
    // at() throws for an index past the end.
    const Service& item = services.at(index);
    const std::string base = item.key();
    // A missing account is written as empty, the same way key() writes it.
    const auto prefix = [](const Service& s) { return s.kind + ':' + s.account.value_or("") + ':'; };
    const std::string own_prefix = prefix(item);
    size_t earlier = 0;
    for (size_t i = 0; i < index; ++i) {
        // The "{kind}:{account}:" part settles most items without writing their parameters.
        if (prefix(services[i]) != own_prefix) continue;
        if (services[i].key() == base) ++earlier;
    }
    // For example, three identical items get base, base#1 and base#2. Since a key counts the equal
    // items before it, removing the first renumbers the rest.
    return earlier == 0 ? base : fmt::format("{}#{}", base, earlier);
}

}  // namespace tarvelo::config

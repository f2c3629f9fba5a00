// The TCP port and DNS record checks as the status fetch knows them: their catalog rows and branches.
#include "providers/network_checks.hpp"
#include "providers/network.hpp"
#include "providers/service.hpp"

namespace tarvelo::network {

namespace {

using namespace providers;

constexpr FieldSpec TCP_FIELDS[] = {
    {"host", "Host", "", "db.example.com", "", false},
    {"port", "Port", "Healthy when something accepts a connection.", "5432", "", false},
};
constexpr FieldSpec DNS_FIELDS[] = {
    {"host", "Name", "Healthy when it resolves to at least one address.", "example.com", "", false},
};

// The port as people write it, a text or an integer of zero or more (TOML's `port = 5432`), read the
// same way for the subtitle and the check; empty when it is neither.
std::string port_text(const Extras& p) {
    const auto port = count_of(p, "port");
    return port ? std::to_string(*port) : text_of(p, "port");
}

std::string tcp_subtitle(const Extras& p) {
    return text_of(p, "host") + ":" + port_text(p);
}
std::string dns_subtitle(const Extras& p) {
    return "Resolves " + text_of(p, "host");
}

Result<Status> tcp(const HttpClient&, const config::Service& item, const config::Account*) {
    const std::string port = port_text(item.extras);
    if (port.empty()) return fail(Cause::Configuration, "port is missing");
    return check_tcp(*param_str(item.extras, "host"), port);
}
Result<Status> dns(const HttpClient&, const config::Service& item, const config::Account*) {
    return check_dns(*param_str(item.extras, "host"));
}

// The port may be an integer, which the dispatch's reading of required texts would call missing: the
// check reads it itself.
constexpr Param TCP_PARAMS[] = {required_item("host"), optional_item("port")};
constexpr Param DNS_PARAMS[] = {required_item("host")};

}  // namespace

extern constexpr providers::CheckDescriptor TCP_CHECK{
    .info = {"tcp", "TCP port", "Checks that a port accepts connections", "Database port", TCP_FIELDS,
             tcp_subtitle},
    .params = TCP_PARAMS,
    .check = tcp,
};

extern constexpr providers::CheckDescriptor DNS_CHECK{
    .info = {"dns", "DNS record", "Checks that a name still resolves", "Website DNS", DNS_FIELDS,
             dns_subtitle},
    .params = DNS_PARAMS,
    .check = dns,
};

}  // namespace tarvelo::network

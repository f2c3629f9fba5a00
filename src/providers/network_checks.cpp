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

std::string tcp_subtitle(const Extras& p) {
    const auto port = count_of(p, "port");
    return text_of(p, "host") + ":" + (port ? std::to_string(*port) : text_of(p, "port"));
}
std::string dns_subtitle(const Extras& p) {
    return "Resolves " + text_of(p, "host");
}

Result<Status> tcp(const HttpClient&, const config::Service& item, const config::Account*) {
    return check_tcp(*param_str(item.extras, "host"), *param_str(item.extras, "port"));
}
Result<Status> dns(const HttpClient&, const config::Service& item, const config::Account*) {
    return check_dns(*param_str(item.extras, "host"));
}

constexpr Param TCP_PARAMS[] = {required_item("host"), required_item("port")};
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

// The certificate expiry check, the domain registration check, and the expiry status they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/status.hpp"

namespace tarvelo::providers {
class HttpClient;
struct CheckDescriptor;
}  // namespace tarvelo::providers

namespace tarvelo::expiry {

struct HostPort {
    std::string host;  // lower-cased; an IPv6 literal without brackets
    uint16_t port = 443;

    bool operator==(const HostPort&) const = default;
};

// Reads a bare host, "host:port", "[v6]:port" or a whole URL; the port defaults to 443.
HostPort host_and_port(std::string_view text);

struct CertOutcome {
    enum class Kind { Failed, Rejected, NotAfter };
    Kind kind = Kind::Failed;
    std::string text;       // Failed and Rejected
    int64_t not_after = 0;  // NotAfter: Unix seconds

    static CertOutcome failed(std::string t) { return {Kind::Failed, std::move(t), 0}; }
    static CertOutcome rejected(std::string t) { return {Kind::Rejected, std::move(t), 0}; }
};

struct TlsOptions {
    std::chrono::milliseconds connect_limit{10000};  // name look-up and TCP connect
    std::chrono::milliseconds handshake_limit{10000};
    // PEM roots to trust instead of the built-in set.
    std::optional<std::string> roots_pem;
};

// One connection and handshake; with `verify` clear any certificate is accepted.
CertOutcome certificate_not_after(const std::string& host, uint16_t port, bool verify,
                                  const TlsOptions& options = {});

// Plain words for the error text of a rejected handshake.
std::string tls_error_text(std::string_view text);

providers::Status check_certificate(std::string_view host, const TlsOptions& options = {});

// The built-in trusted roots, concatenated PEM, generated from Debian's ca-certificates at build time.
std::string_view builtin_roots_pem();

// Days left until `expiry` (rounded down), the UTC date, and a health from the two thresholds.
providers::Status expiry_status(int64_t expiry, int64_t warn, int64_t fail, std::optional<std::string> link,
                                int64_t now = static_cast<int64_t>(clock::unix_secs()));

// When the registration of the domain (a bare domain, with a port, or a URL) runs out, from the RDAP
// service at the client's `rdap` base address. No link.
providers::Status check_domain(const providers::HttpClient& client, std::string_view domain);

// An RFC 3339 date-time with "Z" or a ±hh:mm offset, as Unix seconds; fractions are dropped.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The UTC date of an instant as "Y-MM-DD"; empty outside the years -9999..9999.
std::string utc_date(int64_t seconds);

// The two checks as the status fetch knows them: their catalog rows and branches.
extern const providers::CheckDescriptor CERTIFICATE_CHECK;
extern const providers::CheckDescriptor DOMAIN_CHECK;

}  // namespace tarvelo::expiry

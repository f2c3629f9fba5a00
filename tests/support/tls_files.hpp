// Throw-away TLS material for tests, made with the openssl CLI in a temporary folder.
//
//   const auto& tls = tarvelo::testing::tls_files();   // made once per test program
//   HttpServer server({.tls = &tls.leaf});             // served certificate signed by tls.ca
//   options.ca_file = tls.ca;                          // the client trusts only that CA
//
// Every leaf names localhost, 127.0.0.1, 127.0.0.2 and ::1. `self_signed` carries the same names but is
// signed by nobody the client trusts. `make_leaf` signs further leaves (other names, other lifetimes).
#pragma once

#include <string>
#include <vector>

namespace tarvelo::testing {

// Paths of a PEM certificate (chain) and its PEM private key.
struct CertPair {
    std::string cert;
    std::string key;
};

struct TlsFiles {
    std::string dir;     // the temporary folder, removed when the program ends
    std::string ca;      // CA certificate to hand to the client
    std::string ca_key;  // its key, used by make_leaf
    CertPair leaf;       // signed by ca, valid for 30 days
    CertPair self_signed;
};

// Made on first use; throws std::runtime_error when openssl fails.
const TlsFiles& tls_files();

// A new leaf signed by the test CA. `names` are DNS names or IP addresses (subjectAltName), the first
// also the common name. `days` is the lifetime from now. The cert file holds the leaf then the CA.
CertPair make_leaf(const std::string& file_stem, const std::vector<std::string>& names, int days = 30);

// Runs a shell command, throwing std::runtime_error with its output when it fails.
void run_or_throw(const std::string& command);

}  // namespace tarvelo::testing

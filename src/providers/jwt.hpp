// JSON Web Tokens signed by the program itself: ES256 for App Store Connect, RS256 for Google service
// accounts, on OpenSSL.
//
//   auto key = jwt::read_ec_key(pem);                 // one unencrypted PKCS#8 block holding an EC key
//   auto token = jwt::sign(jwt::Alg::ES256, *key, header, claims);  // "header.claims.signature"
//
// No key read ever asks for a passphrase: keys are taken from their PEM block by its label and decoded
// from plain DER only, so an encrypted key is refused at once instead of waiting on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/value.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarvelo::jwt {

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// A private (or, for RSA, possibly public) key read from PEM.
class Key {
public:
    Key() = default;
    explicit Key(EVP_PKEY* key);
    EVP_PKEY* get() const { return key_.get(); }

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// Exactly one PEM block labelled "PRIVATE KEY" (unencrypted PKCS#8) whose key is an EC key, on any
// curve. Anything else fails; the error says nothing about the key.
Result<Key> read_ec_key(std::string_view pem);

// Exactly one PEM block: "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8) holding an RSA key. An
// RSA public key block ("PUBLIC KEY", "RSA PUBLIC KEY") is read too; signing with it fails.
Result<Key> read_rsa_key(std::string_view pem);

enum class Alg { ES256, RS256 };

// The compact form: base64url(header JSON) "." base64url(claims JSON) "." base64url(signature). Both
// JSON texts are compact and keep the members' order. ES256 needs an EC key on P-256 and gives the
// signature as r and s of 32 bytes each; RS256 needs an RSA private key (PKCS #1 v1.5, SHA-256).
Result<std::string> sign(Alg alg, const Key& key, const Value& header, const Value& claims);

}  // namespace tarvelo::jwt

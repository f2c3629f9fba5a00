// Signing keys for the token tests, made once per test program by the openssl CLI in a temporary folder,
// and the CLI's own check of a signature.
//
//   const auto& keys = tarvelo::testing::signing_keys();
//   jwt::read_ec_key(keys.text("ec256.p8"));
//   EXPECT_TRUE(openssl_verifies(keys.path("ec256.pub"), "data", der_signature));
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/shell.hpp"

namespace tarvelo::testing {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("can't write " + path);
}

// The files, by name:
//   ec256.p8, ec256.pub   P-256 key (PKCS#8) and its public key
//   ec256.sec1            the same kind of key as a SEC1 "EC PRIVATE KEY" block
//   ec384.p8              P-384 key (PKCS#8)
//   ec256.enc.p8          a P-256 key in an encrypted PKCS#8 block (passphrase "secret")
//   rsa.p8, rsa.pub       RSA 2048 key (PKCS#8) and its public key ("PUBLIC KEY")
//   rsa.pkcs1             the same key as a PKCS#1 "RSA PRIVATE KEY" block
//   rsa.rsapub            its public key as a PKCS#1 "RSA PUBLIC KEY" block
//   rsa.enc.p8            the same key in an encrypted PKCS#8 block
//   rsa.enc.pkcs1         the same key as a PKCS#1 block encrypted the traditional way (DEK-Info)
//   rsa2.p8, rsa2.pub     a second RSA key
class SigningKeys {
public:
    SigningKeys() {
        char tmpl[] = "/tmp/tarvelo-keys.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q("ec256.p8"));
        run("openssl pkey -in " + q("ec256.p8") + " -pubout -out " + q("ec256.pub"));
        run("openssl ecparam -name prime256v1 -genkey -noout -out " + q("ec256.sec1"));
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + q("ec384.p8"));
        run("openssl pkcs8 -topk8 -in " + q("ec256.p8") + " -v2 aes-256-cbc -passout pass:secret -out " +
            q("ec256.enc.p8"));
        for (const char* stem : {"rsa", "rsa2"}) {
            const std::string s = stem;
            run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(s + ".p8"));
            run("openssl pkey -in " + q(s + ".p8") + " -pubout -out " + q(s + ".pub"));
        }
        run("openssl rsa -in " + q("rsa.p8") + " -traditional -out " + q("rsa.pkcs1"));
        run("openssl rsa -in " + q("rsa.p8") + " -RSAPublicKey_out -out " + q("rsa.rsapub"));
        run("openssl pkcs8 -topk8 -in " + q("rsa.p8") + " -v2 aes-256-cbc -passout pass:secret -out " +
            q("rsa.enc.p8"));
        run("openssl rsa -in " + q("rsa.p8") + " -traditional -aes256 -passout pass:secret -out " +
            q("rsa.enc.pkcs1"));
    }
    ~SigningKeys() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SigningKeys(const SigningKeys&) = delete;
    SigningKeys& operator=(const SigningKeys&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
    std::string text(std::string_view name) const { return read_file(path(name)); }

    // Runs a shell command in the folder; its exit status (0 when it worked).
    int status_of(const std::string& command) const {
        const std::string log = path("command.log");
        const int rc = std::system(
            ("cd " + shell_quote(dir_) + " && " + command + " >" + shell_quote(log) + " 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    void run(const std::string& command) const {
        if (status_of(command) != 0)
            throw std::runtime_error("command failed: " + command + "\n" + read_file(path("command.log")));
    }

private:
    std::string q(std::string_view name) const { return shell_quote(path(name)); }
    std::string dir_;
};

inline const SigningKeys& signing_keys() {
    static const SigningKeys keys;
    return keys;
}

// `openssl dgst -sha256 -verify` of a DER (ECDSA) or plain (RSA) signature over `data`.
inline bool openssl_verifies(const std::string& public_key_path, std::string_view data,
                             std::string_view signature) {
    static std::mutex files;
    std::lock_guard lock(files);
    const auto& keys = signing_keys();
    write_file(keys.path("signed.data"), data);
    write_file(keys.path("signed.sig"), signature);
    return keys.status_of("openssl dgst -sha256 -verify " + shell_quote(public_key_path) + " -signature " +
                          shell_quote(keys.path("signed.sig")) + " " +
                          shell_quote(keys.path("signed.data"))) == 0;
}

// Base64url without padding back to bytes; throws on anything else.
inline std::string base64url_decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            throw std::runtime_error("not base64url");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The three parts of a compact token: header JSON, claims JSON, signature bytes.
struct TokenParts {
    std::string signing_input;
    std::string header;
    std::string claims;
    std::string signature;
};

inline TokenParts split_token(std::string_view token) {
    const size_t a = token.find('.');
    const size_t b = token.find('.', a == std::string_view::npos ? a : a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) throw std::runtime_error("not a JWT");
    return {std::string(token.substr(0, b)), base64url_decode(token.substr(0, a)),
            base64url_decode(token.substr(a + 1, b - a - 1)), base64url_decode(token.substr(b + 1))};
}

}  // namespace tarvelo::testing

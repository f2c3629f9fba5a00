#include "providers/jwt.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "key_support.hpp"

using namespace tarvelo;
using namespace tarvelo::testing;

namespace {

// r‖s back to the DER form that openssl and EVP_DigestVerify take.
std::string der_of(const std::string& rs) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(rs.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

EVP_PKEY* public_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

bool verifies(EVP_PKEY* key, const std::string& data, const std::string& der) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Value header_of(const char* alg) {
    Value h = Value::object();
    h["typ"] = "JWT";
    h["alg"] = alg;
    return h;
}

Value claims() {
    Value c = Value::object();
    c["iss"] = "me";
    c["iat"] = 1700000000u;
    return c;
}

}  // namespace

TEST(Jwt, Base64urlHasNoPadding) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"},
        {std::string("\0\0", 2), "AAA"},
    };
    for (const auto& c : cases) EXPECT_EQ(jwt::base64url(c.in), c.out) << c.in;
}

TEST(Jwt, ClockBefore1970ReadsZero) {
    using namespace std::chrono;
    EXPECT_EQ(clock::unix_secs(system_clock::time_point{} + seconds(1700000000) + milliseconds(999)),
              1700000000u);
    EXPECT_EQ(clock::unix_secs(system_clock::time_point{} - seconds(5)), 0u);
    EXPECT_EQ(clock::unix_secs(system_clock::time_point{} - milliseconds(1)), 0u);
}

TEST(Jwt, Es256TokenVerifiesWithOpenssl) {
    const auto& keys = signing_keys();
    auto key = jwt::read_ec_key(keys.text("ec256.p8"));
    ASSERT_TRUE(key) << key.error();
    Value header = header_of("ES256");
    header["kid"] = "K\"1";
    auto token = jwt::sign(jwt::Alg::ES256, *key, header, claims());
    ASSERT_TRUE(token) << token.error();
    const auto parts = split_token(*token);
    EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"ES256","kid":"K\"1"})");
    EXPECT_EQ(parts.claims, R"({"iss":"me","iat":1700000000})");
    ASSERT_EQ(parts.signature.size(), 64u);
    EXPECT_TRUE(openssl_verifies(keys.path("ec256.pub"), parts.signing_input, der_of(parts.signature)));
    // The CLI is a real check: another input fails.
    EXPECT_FALSE(
        openssl_verifies(keys.path("ec256.pub"), parts.signing_input + "x", der_of(parts.signature)));
}

TEST(Jwt, Es256SignaturesAreAlwaysSixtyFourBytes) {
    const auto& keys = signing_keys();
    auto key = jwt::read_ec_key(keys.text("ec256.p8"));
    ASSERT_TRUE(key) << key.error();
    EVP_PKEY* pub = public_key(keys.text("ec256.pub"));
    ASSERT_NE(pub, nullptr);
    // Of this many, some r or s are short of 32 bytes and some carry DER's leading zero byte.
    size_t bad = 0;
    for (int i = 0; i < 4000; ++i) {
        Value c = claims();
        c["n"] = i;
        auto token = jwt::sign(jwt::Alg::ES256, *key, header_of("ES256"), c);
        ASSERT_TRUE(token) << token.error();
        const auto parts = split_token(*token);
        if (parts.signature.size() != 64 || !verifies(pub, parts.signing_input, der_of(parts.signature)))
            ++bad;
    }
    EVP_PKEY_free(pub);
    EXPECT_EQ(bad, 0u);
}

TEST(Jwt, Rs256TokenVerifiesWithOpenssl) {
    const auto& keys = signing_keys();
    for (const char* name : {"rsa.p8", "rsa.pkcs1"}) {
        auto key = jwt::read_rsa_key(keys.text(name));
        ASSERT_TRUE(key) << name << ": " << key.error();
        auto token = jwt::sign(jwt::Alg::RS256, *key, header_of("RS256"), claims());
        ASSERT_TRUE(token) << token.error();
        const auto parts = split_token(*token);
        EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"RS256"})");
        EXPECT_EQ(parts.signature.size(), 256u);
        EXPECT_TRUE(openssl_verifies(keys.path("rsa.pub"), parts.signing_input, parts.signature)) << name;
        EXPECT_FALSE(openssl_verifies(keys.path("rsa2.pub"), parts.signing_input, parts.signature)) << name;
    }
}

TEST(Jwt, ReadersTakeOnlyTheirKeys) {
    const auto& keys = signing_keys();
    const struct {
        std::string name;
        bool ec;
        bool rsa;
    } cases[] = {
        {"ec256.p8", true, false},      {"ec384.p8", true, false},       {"ec256.sec1", false, false},
        {"ec256.enc.p8", false, false}, {"ec256.pub", false, false},     {"rsa.p8", false, true},
        {"rsa.pkcs1", false, true},     {"rsa.pub", false, true},        {"rsa.rsapub", false, true},
        {"rsa.enc.p8", false, false},   {"rsa.enc.pkcs1", false, false},
    };
    for (const auto& c : cases) {
        const std::string pem = keys.text(c.name);
        EXPECT_EQ(jwt::read_ec_key(pem).ok(), c.ec) << c.name;
        EXPECT_EQ(jwt::read_rsa_key(pem).ok(), c.rsa) << c.name;
    }
    const std::string p8 = keys.text("ec256.p8");
    EXPECT_FALSE(jwt::read_ec_key(p8 + p8));  // two blocks
    EXPECT_FALSE(jwt::read_ec_key(""));
    EXPECT_FALSE(jwt::read_ec_key("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(jwt::read_rsa_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    // Nothing a failed read leaves behind reaches the next OpenSSL user on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Jwt, SigningRefusesKeysThatDontFit) {
    const auto& keys = signing_keys();
    auto p384 = jwt::read_ec_key(keys.text("ec384.p8"));
    ASSERT_TRUE(p384);
    EXPECT_FALSE(jwt::sign(jwt::Alg::ES256, *p384, header_of("ES256"), claims()));
    auto rsa = jwt::read_rsa_key(keys.text("rsa.p8"));
    ASSERT_TRUE(rsa);
    EXPECT_FALSE(jwt::sign(jwt::Alg::ES256, *rsa, header_of("ES256"), claims()));
    auto ec = jwt::read_ec_key(keys.text("ec256.p8"));
    ASSERT_TRUE(ec);
    EXPECT_FALSE(jwt::sign(jwt::Alg::RS256, *ec, header_of("RS256"), claims()));
    for (const char* name : {"rsa.pub", "rsa.rsapub"}) {
        auto pub = jwt::read_rsa_key(keys.text(name));
        ASSERT_TRUE(pub);
        EXPECT_FALSE(jwt::sign(jwt::Alg::RS256, *pub, header_of("RS256"), claims())) << name;
    }
    // A text that isn't UTF-8 can't become JSON.
    Value bad = claims();
    bad["iss"] = "\xff";
    EXPECT_FALSE(jwt::sign(jwt::Alg::ES256, *ec, header_of("ES256"), bad));
    EXPECT_FALSE(jwt::sign(jwt::Alg::ES256, jwt::Key{}, header_of("ES256"), claims()));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// An encrypted key must fail at once, never ask for its passphrase on the controlling terminal.
TEST(Jwt, EncryptedKeysNeverPrompt) {
    const auto& keys = signing_keys();
    const std::string ec = keys.text("ec256.enc.p8");
    const std::string rsa = keys.text("rsa.enc.p8");
    const std::string pkcs1 = keys.text("rsa.enc.pkcs1");

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_name = ptsname(master);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own with the pseudo-terminal as its controlling terminal, standard input
        // included: whatever would prompt would find a terminal to prompt on.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(3);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        const bool refused = !jwt::read_ec_key(ec) && !jwt::read_rsa_key(rsa) && !jwt::read_rsa_key(pkcs1);
        _exit(refused ? 0 : 1);
    }

    int status = 0;
    pid_t done = 0;
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the key read waited on the terminal: " << seen;
    }
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, "");
}

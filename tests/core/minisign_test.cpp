/*
 * Checks verify against keys and signatures made by the minisign tool. Each test's fixture makes a
 * fresh temporary directory, generates two key pairs named a and b, and writes a small payload.
 * sign signs that payload with a fixed trusted comment and returns the raw signature file, and pub
 * returns a public key file. The local b64 encoder turns both into the base64 text that verify
 * takes. The tests cover acceptance, each kind of rejection with its exact error text, and the
 * refusal of legacy signatures.
 */
#include "core/minisign.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/release_files.hpp"

namespace fs = std::filesystem;
using tarvelo::minisign::verify;
using tarvelo::testing::read_bytes;
using tarvelo::testing::write_bytes;

namespace {

// Standard base64 with '=' padding, so whole files can be passed to verify as text. Each full
// group of 3 bytes becomes 4 characters. A 5-byte input gives one group of 4 characters, then a
// 2-byte tail of 3 characters and one '=', 8 characters in all.
std::string b64(const std::string& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    // The tail has 1 or 2 bytes left: 2 bytes give three characters and '=', 1 byte gives two
    // characters and "==".
    if (i < data.size()) {
        unsigned v = uint8_t(data[i]) << 16;
        if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Keys and signatures made by the real minisign tool.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps separate test processes from sharing or deleting each
        // other's directory.
        dir = fs::temp_directory_path() / ("minisign-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        keygen("a");
        keygen("b");
        write_bytes(dir / "payload", "#!/bin/sh\necho new version\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    void keygen(const std::string& name) { ASSERT_TRUE(tarvelo::testing::minisign_keygen(dir, name)); }
    std::string sign(const std::string& key, const std::string& extra = "") {
        const auto sig = dir / "payload.minisig";
        EXPECT_TRUE(
            tarvelo::testing::minisign_sign(dir, key, dir / "payload", sig, extra + " -t 'tarvelo 0.2.1'"));
        return read_bytes(sig);
    }
    // Encodes the whole public key file, comment line included; the first test also shows that the
    // bare key line is accepted.
    std::string pub(const std::string& name) { return b64(read_bytes(dir / (name + ".pub"))); }
    std::string payload() { return read_bytes(dir / "payload"); }

    fs::path dir;
};

}  // namespace

TEST_F(Minisign, AcceptsAGoodSignatureInBothKeyForms) {
    const std::string sig = b64(sign("a"));
    EXPECT_TRUE(verify(pub("a"), sig, payload()).ok());
    // The bare second line of the key file works too.
    std::string file = read_bytes(dir / "a.pub");
    // Takes the 56 characters after the first newline, the key line without its trailing newline.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    const auto r = verify(line, sig, payload());
    EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(Minisign, RefusesEveryTamperedOrForeignInput) {
    const std::string sig_file = sign("a");
    std::string flipped = payload();
    // Flips the lowest bit of the payload's fourth byte, so the data differs by one bit from what
    // was signed.
    flipped[3] ^= 1;
    std::string changed_comment = sig_file;
    // 13 is the length of "tarvelo 0.2.1", so exactly the signed comment is swapped for one of the
    // same length.
    changed_comment.replace(changed_comment.find("tarvelo 0.2.1"), 13, "tarvelo 9.9.9");

    const struct {
        const char* what;
        std::string key, sig, data, error;
    } cases[] = {
        {"other key", pub("b"), b64(sig_file), payload(),
         "The signature was created with a different key than the one provided"},
        {"flipped byte", pub("a"), b64(sig_file), flipped, "The signature verification failed"},
        {"changed trusted comment", pub("a"), b64(changed_comment), payload(),
         "The signature verification failed"},
        {"signature not base64", pub("a"), "%%%not base64%%%", payload(),
         "Invalid encoding in minisign data"},
        {"key not base64", "!!", b64(sig_file), payload(), "Invalid encoding in minisign data"},
        {"signature truncated", pub("a"), b64(sig_file.substr(0, 40)), payload(),
         "Invalid encoding in minisign data"},
    };
    // Each case must fail with its own exact message; the "what" label names the failing case in
    // the output.
    for (const auto& c : cases) {
        const auto r = verify(c.key, c.sig, c.data);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

// "-l" makes the tool write a legacy signature, which this streaming verifier refuses even though
// key and payload match.
TEST_F(Minisign, RefusesLegacySignaturesWhenStreaming) {
    const auto r = verify(pub("a"), b64(sign("a", "-l")), payload());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "StreamVerifier only supports non-legacy mode signatures");
}

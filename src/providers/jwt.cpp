/*
 * Reads EC and RSA keys from PEM text into OpenSSL keys and signs compact JSON Web Tokens with
 * them. Each reader first takes the single unencrypted PEM block with only_block, picks a DER
 * decoder by the block's label, and keeps the decoded key only if its DER has no bytes left over.
 * sign checks that the key type fits the algorithm and signs the base64url header and claims with
 * SHA-256. For ES256 it rewrites the DER signature as fixed-width r and s before appending it. A
 * ClearErrors guard in every public entry empties OpenSSL's thread error queue on each return
 * path.
 */
#include "providers/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <exception>
#include <vector>

namespace tarvelo::jwt {
namespace {

// Byte length of a P-256 scalar; the raw ES256 signature is two of these, 64 bytes in all.
constexpr size_t ES256_HALF = 32;

// OpenSSL's error queue belongs to the thread; whatever a failed read leaves there must not show up in
// the next TLS handshake on that thread.
struct ClearErrors {
    // Runs on every return path of the function that declares it, including the failure returns
    // and the catch in sign.
    ~ClearErrors() { ERR_clear_error(); }
};

// Declaring the moves removes the implicit copies, so no Block copy can leave a second, uncleansed
// copy of the key bytes.
struct Block {
    std::string label;
    std::vector<unsigned char> der;

    Block() = default;
    Block(Block&&) = default;
    Block& operator=(Block&&) = default;
    // The DER is the private key itself.
    ~Block() { OPENSSL_cleanse(der.data(), der.size()); }
};

// The one PEM block of `pem`. Encryption headers ("Proc-Type", "DEK-Info") or a second block refuse it.
Result<Block> only_block(std::string_view pem) {
    // The 1 MiB cap also keeps the size within int for the cast BIO_new_mem_buf needs: 1048576
    // fits.
    if (pem.size() > (1u << 20)) return fail("key too large");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return fail("out of memory");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success OpenSSL allocates name, header and data, and every one of them must be freed
    // before any return below.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail("no PEM block");
    Block block;
    block.label = name;
    // A plain block has an empty header string; any header line, such as Proc-Type, makes it
    // non-empty. This is read before header is freed.
    const bool plain = header[0] == '\0';
    // The DER is copied out before OpenSSL's buffer is cleansed and freed, so the Block owns the
    // only remaining copy.
    block.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    if (!plain) return fail("an encrypted PEM block");

    name = header = nullptr;
    data = nullptr;
    // A second successful read means a second block. The expected case is a failed read at the end
    // of data, and the error it queues is cleared by the caller's ClearErrors.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<size_t>(len));
        return fail("more than one PEM block");
    }
    return block;
}

// PKCS#8 PrivateKeyInfo, the whole DER and nothing after it.
EVP_PKEY* pkcs8_key(const std::vector<unsigned char>& der) {
    // The decoder advances p past the bytes it consumed, which the end check below relies on.
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) return nullptr;
    // For example, a 150-byte DER whose structure ends at byte 138 leaves p 12 bytes short, so no
    // key comes out. The info is freed on both branches.
    EVP_PKEY* key = p == der.data() + der.size() ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

// False on any failure to read a group name, including for non-EC keys, so the caller gets one
// refusal for all of them.
bool is_p256(EVP_PKEY* key) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

// Two calls: the first, with a null buffer, gives the largest signature size, and the second
// writes it and sets size to the real length. The resize matters because an ECDSA DER signature
// varies in length.
Result<std::string> digest_sign(EVP_PKEY* key, std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return fail("out of memory");
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return fail("can't sign");
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    size_t size = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) != 1) return fail("can't sign");
    std::string sig(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data, input.size()) !=
        1)
        return fail("can't sign");
    sig.resize(size);
    return sig;
}

// ECDSA gives a DER sequence of two integers; JWS wants r and s at a fixed 32 bytes each. A DER integer
// may be shorter than 32 bytes or carry a leading zero byte: both come out as exactly 32.
Result<std::string> fixed_width(const std::string& der) {
    // BN_bn2binpad left-pads with zero bytes and returns -1 when the number needs more than 32
    // bytes. A 31-byte r gets one leading zero, and a DER integer's sign byte disappears because
    // only the value is written.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
    if (!sig) return fail("bad signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::string out(2 * ES256_HALF, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (BN_bn2binpad(r, bytes, ES256_HALF) != static_cast<int>(ES256_HALF) ||
        BN_bn2binpad(s, bytes + ES256_HALF, ES256_HALF) != static_cast<int>(ES256_HALF))
        return fail("bad signature");
    return out;
}

}  // namespace

// Each 3 bytes become 4 characters. A trailing 1 byte gives 2 characters and 2 bytes give 3, with
// no '='. Example: "ab" is 0x616200, whose 6-bit groups 24, 22, 8 give "YWI".
std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Upper bound for the padded length; the unpadded output is never longer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 3 <= size so that no unsigned subtraction can wrap for inputs shorter than 3
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
    }
    return out;
}

// Takes ownership; a null pointer gives an empty Key that sign refuses.
Key::Key(EVP_PKEY* key) : key_(key) {}

void Key::Free::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

Result<Key> read_ec_key(std::string_view pem) {
    ClearErrors clear;
    auto block = only_block(pem);
    if (!block) return block.failure();
    if (block->label != "PRIVATE KEY") return fail("not a PKCS#8 private key");
    // A null key from pkcs8_key (bad or trailing DER) fails with the same message as a non-EC key.
    Key key(pkcs8_key(block->der));
    if (!key.get() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return fail("not an EC private key");
    return key;
}

Result<Key> read_rsa_key(std::string_view pem) {
    ClearErrors clear;
    auto block = only_block(pem);
    if (!block) return block.failure();
    // p and len are shared by the three label-specific decoders; each advances p, and the
    // trailing-bytes check reads it. PKCS#8 is left out of that check because pkcs8_key already
    // requires the exact end. An unknown label leaves raw null.
    const unsigned char* p = block->der.data();
    const long len = static_cast<long>(block->der.size());
    EVP_PKEY* raw = nullptr;
    if (block->label == "PRIVATE KEY")
        raw = pkcs8_key(block->der);
    else if (block->label == "RSA PRIVATE KEY")
        raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    else if (block->label == "PUBLIC KEY")
        raw = d2i_PUBKEY(nullptr, &p, len);
    else if (block->label == "RSA PUBLIC KEY")
        raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    // Bytes after the key mean the block isn't one key.
    if (raw && block->label != "PRIVATE KEY" && p != block->der.data() + block->der.size()) {
        EVP_PKEY_free(raw);
        raw = nullptr;
    }
    Key key(raw);
    // A public key passes here; only signing with it fails, inside digest_sign.
    if (!key.get() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return fail("not an RSA key");
    return key;
}

Result<std::string> sign(Alg alg, const Key& key, const Value& header, const Value& claims) {
    ClearErrors clear;
    try {
        if (!key.get()) return fail("no key");
        // The key's base type must match: EC for ES256 and RSA for RS256. Other key types fail
        // before any signing.
        const int wanted = alg == Alg::ES256 ? EVP_PKEY_EC : EVP_PKEY_RSA;
        if (EVP_PKEY_get_base_id(key.get()) != wanted) return fail("the key doesn't fit the algorithm");
        // OpenSSL signs with a P-384 key just as well; ES256 is P-256 only.
        if (alg == Alg::ES256 && !is_p256(key.get())) return fail("ES256 needs a P-256 key");

        // The signature covers exactly this ASCII text, so the same string is extended afterwards
        // instead of being rebuilt.
        std::string token = base64url(header.dump()) + '.' + base64url(claims.dump());
        auto sig = digest_sign(key.get(), token);
        if (!sig) return sig.failure();
        // RS256 signatures are already the bytes JWS wants; only ECDSA's DER needs reshaping.
        if (alg == Alg::ES256) {
            auto rs = fixed_width(*sig);
            if (!rs) return rs.failure();
            sig = std::move(rs);
        }
        token += '.';
        token += base64url(*sig);
        return token;
    } catch (const std::exception&) {
        // A text that isn't UTF-8 can't be written as JSON.
        return fail("can't write the token");
    }
}

}  // namespace tarvelo::jwt

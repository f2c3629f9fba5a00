/*
 * Parses minisign public keys and signature files given as Base64, and checks data against them
 * with libsodium. Both parsers decode through base64_decode, split the text with lines_of, and
 * copy fixed-size fields out of the decoded lines. StreamVerifier::create checks the key id and
 * the mode; update feeds a BLAKE2b hash, and finish verifies the Ed25519 signature on the digest,
 * then the global signature. verify chains all of these for one buffer, and ensure_sodium runs
 * sodium_init once before the first libsodium call.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tarvelo::minisign {
namespace {

constexpr const char* kBadEncoding = "Invalid encoding in minisign data";

// The static is initialised once per process, even with threads; a failed start is remembered, and
// every later call reports it too.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The returned views point into `text`, so that text must outlive them. A final newline adds no
// empty line, but blank lines in the middle are kept: "a\n\nb" gives three lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (!ensure_sodium()) return fail("I/O error: the crypto library could not start");
    // Every 4 characters decode to at most 3 bytes, and the extra 3 leave room for a short last
    // group: 8 characters get a 9-byte buffer and decode to at most 6 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding must also end exactly at the end of the text, so any
    // trailing byte is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(kBadEncoding);
    }
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_of_file) {
    std::string_view key_line = base64_of_file;
    std::string file;
    // The bare key line decodes to exactly 42 bytes; anything longer is the whole file.
    auto direct = base64_decode(base64_of_file);
    // If the whole input is not valid Base64, its error is returned at once. Otherwise a result of
    // any length other than 42 is read as a key file, and its second line is taken as the key.
    if (!direct || direct->size() != 42) {
        if (!direct) return fail(direct.error());
        file = std::move(*direct);
        const auto lines = lines_of(file);
        // rfind with position 0 is a prefix test.
        if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return fail(kBadEncoding);
        // The view points into `file`, which lives until the function returns.
        key_line = lines[1];
    }
    auto raw = base64_decode(key_line);
    if (!raw) return fail(raw.error());
    if (raw->size() != 42) return fail(kBadEncoding);
    if (raw->compare(0, 2, "Ed") != 0) {
        return fail("This signature algorithm is not supported by this implementation");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    // 2 algorithm bytes, an 8-byte key id at offset 2 and a 32-byte key at offset 10 make the 42
    // bytes.
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view base64_of_file) {
    auto file = base64_decode(base64_of_file);
    if (!file) return fail(file.error());
    const auto lines = lines_of(*file);
    // Four lines are needed: untrusted comment, signature, trusted comment and global signature.
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0) return fail(kBadEncoding);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) return fail(kBadEncoding);

    auto sig = base64_decode(lines[1]);
    if (!sig) return fail(sig.error());
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (sig->size() != 74) return fail(kBadEncoding);
    auto global = base64_decode(lines[3]);
    if (!global) return fail(global.error());
    if (global->size() != 64) return fail(kBadEncoding);

    Signature out;
    const std::string_view alg(sig->data(), 2);
    if (alg == "ED") {
        out.prehashed = true;
    } else if (alg == "Ed") {
        out.prehashed = false;
    } else {
        return fail("Unexpected signature algorithm");
    }
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Copied, since the line views die with the decoded file.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

// Copies of the key and the signature, with the hash state, sit behind a pointer, so libsodium's
// types stay out of the header.
struct StreamVerifier::State {
    PublicKey key;
    Signature sig;
    crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& sig) : state_(new State{key, sig, {}}) {
    // The hash is unkeyed and uses the largest output length, which matches the size of the digest
    // that finish produces.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

StreamVerifier::~StreamVerifier() = default;

Result<std::unique_ptr<StreamVerifier>> StreamVerifier::create(const PublicKey& key, const Signature& sig) {
    if (!ensure_sodium()) return fail("I/O error: the crypto library could not start");
    // A signature made by another key could never verify, so it is refused before any data is
    // hashed.
    if (key.key_id != sig.key_id) {
        return fail("The signature was created with a different key than the one provided");
    }
    if (!sig.prehashed) return fail("StreamVerifier only supports non-legacy mode signatures");
    return std::unique_ptr<StreamVerifier>(new StreamVerifier(key, sig));
}

// It can be called any number of times, in any chunk sizes; the result depends only on the bytes
// joined in order.
void StreamVerifier::update(const void* data, size_t size) {
    crypto_generichash_update(&state_->hash, static_cast<const unsigned char*>(data), size);
}

Result<void> StreamVerifier::finish() {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    const auto& s = state_->sig;
    if (crypto_sign_verify_detached(s.signature.data(), digest, sizeof digest, state_->key.key.data()) != 0) {
        return fail("The signature verification failed");
    }
    // The global signature covers the file signature and the trusted comment, so neither can be swapped.
    std::string global_message(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
    global_message += s.trusted_comment;
    if (crypto_sign_verify_detached(s.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), state_->key.key.data()) != 0) {
        return fail("The signature verification failed");
    }
    return {};
}

Result<void> verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data) {
    auto key = parse_public_key(public_key_b64);
    // Only the message is passed on, so every failure here reaches the caller with cause Other.
    if (!key) return fail(key.error());
    auto sig = parse_signature(signature_b64);
    if (!sig) return fail(sig.error());
    auto verifier = StreamVerifier::create(*key, *sig);
    if (!verifier) return fail(verifier.error());
    (*verifier)->update(data.data(), data.size());
    return (*verifier)->finish();
}

}  // namespace tarvelo::minisign

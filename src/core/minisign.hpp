// minisign signature verification (Ed25519 over the BLAKE2b-512 hash of the file), streamed so a
// download can be hashed as it arrives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvelo::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
    bool prehashed = true;  // "ED"; the legacy "Ed" signs the raw file
};

// Standard Base64 with padding; fails on anything else.
Result<std::string> base64_decode(std::string_view text);

// A public key given as Base64 of the whole two-line key file, or as the bare key line.
Result<PublicKey> parse_public_key(std::string_view base64_of_file);
// A signature given as Base64 of the whole signature file.
Result<Signature> parse_signature(std::string_view base64_of_file);

// Hashes data as it comes, then checks the signature and the trusted comment's global signature.
class StreamVerifier {
public:
    // Fails for a key id mismatch and for legacy (non-prehashed) signatures.
    static Result<std::unique_ptr<StreamVerifier>> create(const PublicKey& key, const Signature& sig);
    ~StreamVerifier();

    void update(const void* data, size_t size);
    Result<void> finish();

private:
    StreamVerifier(const PublicKey& key, const Signature& sig);
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot check of a whole buffer (both key forms accepted).
Result<void> verify(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data);

}  // namespace tarvelo::minisign

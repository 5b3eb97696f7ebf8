#pragma once
// The updater's signatures: detached Ed25519 signatures (RFC 8032, no
// pre-hashing) over a file's exact bytes, checked against the updater's
// public key. Keys and signatures travel in standard base64 with padding.
// The cryptography is libsodium's.
#include <array>
#include <string_view>

#include "core/result.hpp"

namespace vls::update {

struct UpdatePublicKey {
    std::array<unsigned char, 32> bytes{};
};

struct UpdateSignature {
    std::array<unsigned char, 64> bytes{};
};

// Refuses text that is not base64 of exactly 32 bytes.
Result<UpdatePublicKey> read_update_public_key(std::string_view base64);

// Refuses text that is not base64 of exactly 64 bytes.
Result<UpdateSignature> read_update_signature(std::string_view base64);

// True when `signature` was made over exactly `bytes` with the secret key of
// `key`.
bool signature_matches(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view bytes);

}  // namespace vls::update

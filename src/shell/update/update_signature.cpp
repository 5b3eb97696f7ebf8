/*
 * Decodes base64 keys and signatures to their exact byte sizes, and checks a signature over a byte
 * string with libsodium's detached Ed25519 verification. Both readers share decode_exact, and
 * every entry point initializes libsodium first.
 */
#include "shell/update/update_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace vls::update {
namespace {

// Decodes into exactly `out.size()` bytes; false for anything else,
// including text with bytes left over.
template <std::size_t N>
bool decode_exact(std::string_view base64, std::array<unsigned char, N>& out) {
    if (sodium_init() < 0) return false;
    // One byte of room beyond N shows a text that decodes to more.
    unsigned char buffer[N + 1];
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(buffer, sizeof buffer, base64.data(), base64.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Decoding stops at the first character that is not base64, so an end short of the text's end
    // means bytes were left over.
    if (end != base64.data() + base64.size() || length != N) return false;
    std::copy(buffer, buffer + N, out.begin());
    return true;
}

}  // namespace

Result<UpdatePublicKey> read_update_public_key(std::string_view base64) {
    UpdatePublicKey key;
    if (!decode_exact(base64, key.bytes)) return make_error("the updater's public key is not a base64 Ed25519 key");
    return key;
}

Result<UpdateSignature> read_update_signature(std::string_view base64) {
    UpdateSignature signature;
    if (!decode_exact(base64, signature.bytes))
        return make_error("the release feed's signature is not a base64 Ed25519 signature");
    return signature;
}

bool signature_matches(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view bytes) {
    if (sodium_init() < 0) return false;
    return crypto_sign_ed25519_verify_detached(signature.bytes.data(),
                                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                               key.bytes.data()) == 0;
}

}  // namespace vls::update

// Minisign's public keys and signatures: the file formats of the `minisign` tool, so that what
// `vsstool sign` writes verifies with `minisign -V` too, and keys made by `minisign -G` serve.
// Ed25519 through libsodium.
//
// A public key file is two lines:
//   untrusted comment: <text>
//   base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))
// A signature file is four:
//   untrusted comment: <text>
//   base64("ED" | key id | Ed25519 signature of BLAKE2b-512(message))   ("Ed": of the message)
//   trusted comment: <text>
//   base64(Ed25519 signature of (the signature's 64 bytes | the trusted comment))
// A key id is shown as minisign shows it: the 8 bytes read as a little-endian number, 16
// upper-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace flashwright::minisign {

using KeyId = std::array<uint8_t, 8>;
std::string KeyIdText(const KeyId& id);

// libsodium, started once; false when it cannot start (no random source).
bool StartSodium();

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

// A public key file's text (or its base64 line alone); false with *error saying why not.
bool ParsePublicKey(std::string_view text, PublicKey* key, std::string* error);
std::string PublicKeyFileText(const PublicKey& key);

struct Signature {
    bool prehashed = true;  // "ED": the message is signed as its BLAKE2b-512 digest
    KeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

inline constexpr size_t kMaxSignatureFileBytes = 16 * 1024;

bool ParseSignature(std::string_view text, Signature* signature, std::string* error);
std::string SignatureFileText(const Signature& signature, std::string_view untrustedComment);

enum class Verdict {
    Valid,
    OtherKey,          // the signature names another key id
    BadSignature,      // the message is not what was signed (or not by this key)
    BadTrustedComment  // the message is, but the trusted comment was changed
};
Verdict Verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message);

// Signs a message (prehashed) with a libsodium Ed25519 secret key of 64 bytes.
Signature Sign(const KeyId& id, std::span<const uint8_t, 64> secretKey, std::span<const uint8_t> message,
               std::string trustedComment);

// Base64 in the original alphabet with padding, as minisign writes it.
std::string Base64(std::span<const uint8_t> bytes);
// Decodes exactly `out.size()` bytes; false for anything else.
bool FromBase64(std::string_view text, std::span<uint8_t> out);

}  // namespace flashwright::minisign

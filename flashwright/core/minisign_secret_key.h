// Minisign's secret key files, and making a key pair: what `vsstool keygen` writes and
// `vsstool sign` reads, in the form `minisign -G` writes and `minisign -S` reads.
//
// The file is two lines, "untrusted comment: <text>" and the base64 of
//   "Ed" | kdf "Sc" (scrypt) or 0 0 (none) | checksum "B2" | salt (32) | opslimit (8, LE) |
//   memlimit (8, LE) | key id (8) | Ed25519 secret key (64) | BLAKE2b-256 of "Ed" | id | key (32)
// With scrypt, the last 104 bytes are XORed with scrypt(password, salt, opslimit, memlimit);
// the checksum then tells a wrong password. Without (minisign -W), they are in the clear and
// minisign leaves the checksum zero.
//
// The secret bytes live in libsodium's guarded memory (locked, zeroed when freed), never in a
// std::string; the file's text is zeroed by the caller once written or read.
#pragma once

#include "minisign.h"

#include <comrt/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace flashwright::minisign {

// Bytes in guarded memory: locked in RAM, zeroed and freed with the object.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return !data_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Zeroes a text that held a secret (a password, a secret key file's text).
void Wipe(std::string& text);

// scrypt's cost in a new encrypted file. Sensitive is what minisign uses (1 GiB, a few
// seconds); tests use less.
struct KdfLimits {
    uint64_t opsLimit;
    uint64_t memLimit;
    static KdfLimits Sensitive();
    static KdfLimits Interactive();
};

// The largest memory limit a key file may ask of scrypt (minisign's own is 1 GiB).
inline constexpr uint64_t kMaxKdfMemLimit = uint64_t{4} << 30;

class SecretKey {
public:
    // A new key pair with a random key id.
    static HRESULT Generate(SecretKey* key);

    bool Valid() const { return !secret_.empty(); }
    const KeyId& Id() const { return id_; }
    std::span<const uint8_t, 64> Bytes() const { return std::span<const uint8_t, 64>(secret_.data(), 64); }
    PublicKey Public() const;

    Signature Sign(std::span<const uint8_t> message, std::string trustedComment) const {
        return minisign::Sign(id_, Bytes(), message, std::move(trustedComment));
    }

private:
    friend bool ParseSecretKey(std::string_view, const std::function<bool(std::string*)>&, SecretKey*,
                               std::string*);
    KeyId id_{};
    SecretBytes secret_;
};

// Whether a secret key file's text is the encrypted form (false also for what is no key).
bool IsEncryptedSecretKey(std::string_view text);

// Reads a secret key file's text. An encrypted key asks `password` for the password (false:
// none could be had). False with *error saying why: not a key, a wrong password, a damaged key.
bool ParseSecretKey(std::string_view text, const std::function<bool(std::string*)>& password, SecretKey* key,
                    std::string* error);

// The text of a secret key file: encrypted with *password and `limits`, or unencrypted when
// password is null. Empty when the key cannot be written (scrypt lacks memory).
std::string SecretKeyFileText(const SecretKey& key, const std::string* password, KdfLimits limits);

}  // namespace flashwright::minisign

// Minisign's public key and signature files, verifying and signing.
#include "minisign.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace flashwright::minisign {
namespace {

// Turns minisign public key and signature texts into structs and back, and makes and checks the
// signatures they carry. Parsing cuts the text into lines, decodes a base64 line into a fixed raw
// buffer and copies the fields out by offset; the writers fill the same layout the other way
// round. Sign and Verify share Prehash and SignedComment, so both sides work on identical bytes.
// No state is kept between calls.
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
// Two bytes without a terminating zero, hence the explicit length of 2 wherever they are compared
// or copied. The tags differ only in the case of the second letter.
constexpr uint8_t kAlgorithm[2] = {'E', 'd'};
constexpr uint8_t kAlgorithmPrehashed[2] = {'E', 'D'};

// The lines of a text, without their line ends; at most `max` of them.
std::vector<std::string_view> Lines(std::string_view text, size_t max) {
    // The views point into `text`, so they last only as long as the caller's buffer.
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < max) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.push_back(line);
        // A final line end adds no empty line: "a\nb\n" gives "a" and "b", but "a\n\nb" gives
        // three lines, the middle one empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// The 64-byte digest size selects BLAKE2b-512. BLAKE2b mixes the output length into the hash, so a
// shorter digest would not be a prefix of this one.
std::array<uint8_t, crypto_generichash_BYTES_MAX> Prehash(std::span<const uint8_t> message) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    return digest;
}

// The signature comes first, which ties the comment to this one signature: a comment taken from
// another signature file fails. Neither the "trusted comment: " prefix nor a line end is included,
// so a 10-character comment gives 74 bytes.
std::vector<uint8_t> SignedComment(const Signature& s) {
    std::vector<uint8_t> bytes(s.signature.begin(), s.signature.end());
    bytes.insert(bytes.end(), s.trustedComment.begin(), s.trustedComment.end());
    return bytes;
}

}  // namespace

bool StartSodium() {
    // sodium_init returns 1 when the library is already running, so repeated calls succeed too.
    return sodium_init() >= 0;
}

std::string KeyIdText(const KeyId& id) {
    uint64_t value = 0;
    // Byte 0 is the lowest, so the id bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
    for (size_t i = 0; i < id.size(); ++i) value |= uint64_t{id[i]} << (8 * i);
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIX64, value);
    return text;
}

std::string Base64(std::span<const uint8_t> bytes) {
    // The encoded length counts the terminating zero: 42 bytes need 56 characters and give 57
    // here. The resize below drops the extra one.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool FromBase64(std::string_view text, std::span<uint8_t> out) {
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first foreign character without failing,
    // so the end is compared with the end of the text. The length check catches input that is too
    // short; input that is too long fails in the decoder.
    return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == out.size() && end == text.data() + text.size();
}

bool ParsePublicKey(std::string_view text, PublicKey* key, std::string* error) {
    const std::vector<std::string_view> lines = Lines(text, 3);
    std::string_view line;
    // A lone line is taken as the bare base64. With two or more, the first must be the comment,
    // and lines after the second are ignored. Empty text has no lines and ends in the error.
    if (lines.size() == 1)
        line = lines[0];
    else if (lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix))
        line = lines[1];
    else {
        *error = "it is not a minisign public key (an \"untrusted comment:\" line and a base64 line)";
        return false;
    }
    uint8_t raw[2 + 8 + 32];
    if (!FromBase64(line, raw)) {
        *error = "its key line is not the base64 of a minisign public key";
        return false;
    }
    // The key's tag is "Ed" even when its signatures are prehashed ("ED"); the same key serves
    // both kinds.
    if (std::memcmp(raw, kAlgorithm, 2) != 0) {
        *error = "it is not an Ed25519 key (\"Ed\")";
        return false;
    }
    // Written only after every check, so a failed parse leaves *key as it was.
    std::memcpy(key->id.data(), raw + 2, 8);
    std::memcpy(key->key.data(), raw + 10, 32);
    return true;
}

std::string PublicKeyFileText(const PublicKey& key) {
    uint8_t raw[2 + 8 + 32];
    std::memcpy(raw, kAlgorithm, 2);
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" + Base64(raw) + "\n";
}

bool ParseSignature(std::string_view text, Signature* signature, std::string* error) {
    if (text.size() > kMaxSignatureFileBytes) {
        *error = "it is larger than a signature can be (" + std::to_string(text.size()) + " bytes)";
        return false;
    }
    const std::vector<std::string_view> lines = Lines(text, 5);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        *error = "it is not a minisign signature (four lines: untrusted comment, signature, trusted "
                 "comment, comment signature)";
        return false;
    }
    uint8_t raw[2 + 8 + 64];
    if (!FromBase64(lines[1], raw)) {
        *error = "its signature line is not the base64 of a minisign signature";
        return false;
    }
    if (std::memcmp(raw, kAlgorithmPrehashed, 2) == 0)
        signature->prehashed = true;
    else if (std::memcmp(raw, kAlgorithm, 2) == 0)
        signature->prehashed = false;
    else {
        *error = "its algorithm is neither \"ED\" nor \"Ed\"";
        return false;
    }
    // Fields are filled from here on while the last line can still fail, so *signature is
    // meaningful only when true is returned.
    std::memcpy(signature->keyId.data(), raw + 2, 8);
    std::memcpy(signature->signature.data(), raw + 10, 64);
    // sizeof counts the terminating zero, so 18 - 1 skips the 17 characters of the prefix:
    // "trusted comment: v2" keeps "v2".
    signature->trustedComment = std::string(lines[2].substr(sizeof kTrustedPrefix - 1));
    if (!FromBase64(lines[3], signature->globalSignature)) {
        *error = "its comment signature line is not the base64 of a signature";
        return false;
    }
    return true;
}

// Both comments must be single lines: a line break inside one would shift the lines after it, and
// ParseSignature finds them by position.
std::string SignatureFileText(const Signature& signature, std::string_view untrustedComment) {
    uint8_t raw[2 + 8 + 64];
    std::memcpy(raw, signature.prehashed ? kAlgorithmPrehashed : kAlgorithm, 2);
    std::memcpy(raw + 2, signature.keyId.data(), 8);
    std::memcpy(raw + 10, signature.signature.data(), 64);
    return std::string(kUntrustedPrefix) + std::string(untrustedComment) + "\n" + Base64(raw) + "\n" + kTrustedPrefix +
           signature.trustedComment + "\n" + Base64(signature.globalSignature) + "\n";
}

Verdict Verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message) {
    // Comparing ids first lets the caller tell a wrong key from a changed message. A matching id
    // proves nothing by itself; the signature checks below decide.
    if (key.id != signature.keyId) return Verdict::OtherKey;
    int rc;
    if (signature.prehashed) {
        const auto digest = Prehash(message);
        rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
    }
    // The message is judged before the comment, so BadTrustedComment implies that the message
    // itself verified.
    if (rc != 0) return Verdict::BadSignature;
    const std::vector<uint8_t> comment = SignedComment(signature);
    if (crypto_sign_verify_detached(signature.globalSignature.data(), comment.data(), comment.size(),
                                    key.key.data()) != 0)
        return Verdict::BadTrustedComment;
    return Verdict::Valid;
}

Signature Sign(const KeyId& id, std::span<const uint8_t, 64> secretKey, std::span<const uint8_t> message,
               std::string trustedComment) {
    Signature s;
    s.prehashed = true;
    s.keyId = id;
    s.trustedComment = std::move(trustedComment);
    const auto digest = Prehash(message);
    crypto_sign_detached(s.signature.data(), nullptr, digest.data(), digest.size(), secretKey.data());
    // Must follow the signing above, since SignedComment reads s.signature as well as the trusted
    // comment.
    const std::vector<uint8_t> comment = SignedComment(s);
    crypto_sign_detached(s.globalSignature.data(), nullptr, comment.data(), comment.size(), secretKey.data());
    return s;
}

}  // namespace flashwright::minisign

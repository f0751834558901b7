// Minisign's secret key files: reading (decrypting), writing (encrypting) and making keys.
#include "minisign_secret_key.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace flashwright::minisign {
namespace {

// Decodes, encrypts and creates minisign secret keys around one fixed 158-byte layout. DecodeFile
// feeds both IsEncryptedSecretKey and ParseSecretKey, and SecretKeyFileText builds the same bytes
// for writing. Encryption XORs the last 104 bytes with a scrypt stream, so reading and writing
// apply the same step. The checksum covers plain bytes: it is computed before the XOR when writing
// and after it when reading. Raw key bytes and streams sit in SecretBytes, which starts libsodium
// itself.
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr uint8_t kAlgorithm[2] = {'E', 'd'};
constexpr uint8_t kScrypt[2] = {'S', 'c'};
constexpr uint8_t kNoKdf[2] = {0, 0};
constexpr uint8_t kChecksum[2] = {'B', '2'};

// The file's layout.
constexpr size_t kSaltAt = 6;
// Three two-byte tags fill bytes 0 to 5; then come the salt at 6, the operations limit at 38, the
// memory limit at 46 and the key block at 54.
constexpr size_t kOpsAt = kSaltAt + 32;
constexpr size_t kMemAt = kOpsAt + 8;
constexpr size_t kKeyNumAt = kMemAt + 8;             // key id | secret key | checksum
// Within the block the id is at 0, the secret key at 8 and the checksum at 72, the offsets used on
// keyNum below.
constexpr size_t kKeyNumBytes = 8 + 64 + 32;
constexpr size_t kFileBytes = kKeyNumAt + kKeyNumBytes;  // 158

uint64_t LoadLe64(const uint8_t* p) {
    // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 00
    // 04 followed by zeros reads as 1024.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

void StoreLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// BLAKE2b-256 of "Ed" | key id | secret key.
void Checksum(const uint8_t* keyNum, uint8_t out[32]) {
    // Hashing in pieces avoids a joined copy of the secret. Only the first 72 bytes of keyNum are
    // read, so `out` may be the checksum field right behind them.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, kAlgorithm, 2);
    crypto_generichash_update(&state, keyNum, 8 + 64);
    crypto_generichash_final(&state, out, 32);
}

// The key line of a secret key file, decoded into guarded memory.
bool DecodeFile(std::string_view text, SecretBytes* raw) {
    const size_t end = text.find('\n');
    if (!text.starts_with(kUntrustedPrefix) || end == std::string_view::npos) return false;
    std::string_view line = text.substr(end + 1);
    // Without a second line end, find gives npos and the rest of the text is the line. Later lines
    // are ignored.
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    *raw = SecretBytes(kFileBytes);
    // The empty test guards the decoder from a null buffer. Exactly 158 bytes must come out, so
    // the fixed offsets stay in range for the callers.
    return !raw->empty() && FromBase64(line, std::span<uint8_t>(raw->data(), kFileBytes));
}

}  // namespace

SecretBytes::SecretBytes(size_t size) {
    // sodium_malloc needs an initialised library. A failure here or in the allocation leaves the
    // object empty instead of throwing, so users test empty() first.
    if (!StartSodium()) return;
    data_ = static_cast<uint8_t*>(sodium_malloc(size));
    if (data_) size_ = size;
}

SecretBytes::~SecretBytes() {
    if (data_) sodium_free(data_);
}

// The source is left empty, so its destructor does not free the buffer a second time.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this test, moving an object onto itself would free the buffer it is about to keep.
    if (this != &other) {
        if (data_) sodium_free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Wipe(std::string& text) {
    // Zeroed before clear(), which only resets the length and would leave the characters in
    // memory. sodium_memzero is not optimised away.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

KdfLimits KdfLimits::Sensitive() {
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

KdfLimits KdfLimits::Interactive() {
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE};
}

HRESULT SecretKey::Generate(SecretKey* key) {
    key->secret_ = SecretBytes(64);
    if (key->secret_.empty()) return E_OUTOFMEMORY;
    // Not kept: libsodium's 64-byte secret key holds the public key in its second half, and
    // Public() takes it from there.
    uint8_t publicKey[32];
    crypto_sign_keypair(publicKey, key->secret_.data());
    // The id is random and not derived from the key, so it has to be stored along with it.
    randombytes_buf(key->id_.data(), key->id_.size());
    return S_OK;
}

PublicKey SecretKey::Public() const {
    PublicKey p;
    p.id = id_;
    // Reads the secret buffer, so the key must be Valid().
    crypto_sign_ed25519_sk_to_pk(p.key.data(), secret_.data());
    return p;
}

bool IsEncryptedSecretKey(std::string_view text) {
    SecretBytes raw;
    // The tag lies outside the encrypted block, so no password is needed to answer.
    return DecodeFile(text, &raw) && std::memcmp(raw.data() + 2, kScrypt, 2) == 0;
}

bool ParseSecretKey(std::string_view text, const std::function<bool(std::string*)>& password, SecretKey* key,
                    std::string* error) {
    SecretBytes raw;
    if (!DecodeFile(text, &raw)) {
        *error = "it is not a minisign secret key (an \"untrusted comment:\" line and a base64 line of " +
                 std::to_string(kFileBytes) + " bytes)";
        return false;
    }
    uint8_t* keyNum = raw.data() + kKeyNumAt;
    if (std::memcmp(raw.data(), kAlgorithm, 2) != 0 || std::memcmp(raw.data() + 4, kChecksum, 2) != 0) {
        *error = "it is not an Ed25519 key with a BLAKE2b checksum (\"Ed\", \"B2\")";
        return false;
    }
    const bool encrypted = std::memcmp(raw.data() + 2, kScrypt, 2) == 0;
    if (!encrypted && std::memcmp(raw.data() + 2, kNoKdf, 2) != 0) {
        *error = "its key derivation is neither scrypt (\"Sc\") nor none";
        return false;
    }
    uint8_t sum[32];
    if (encrypted) {
        const uint64_t ops = LoadLe64(raw.data() + kOpsAt), mem = LoadLe64(raw.data() + kMemAt);
        // The limit comes from the file, so it is checked before the password is asked for and
        // before scrypt allocates. Exactly 4 GiB still passes; the shift by 20 turns bytes into
        // MiB for the message.
        if (mem > kMaxKdfMemLimit) {
            *error = "it asks scrypt for " + std::to_string(mem >> 20) + " MiB, more than a key file may";
            return false;
        }
        std::string pass;
        if (!password(&pass)) {
            *error = "it is encrypted, and no password was given";
            return false;
        }
        SecretBytes stream(kKeyNumBytes);
        const int rc = stream.empty() ? -1
                                      : crypto_pwhash_scryptsalsa208sha256(stream.data(), kKeyNumBytes, pass.data(),
                                                                           pass.size(), raw.data() + kSaltAt, ops,
                                                                           static_cast<size_t>(mem));
        // Wiped before the result is looked at, so success and failure both clear it.
        Wipe(pass);
        if (rc != 0) {
            *error = "scrypt cannot decrypt it (" + std::to_string(mem >> 20) + " MiB of memory were asked for)";
            return false;
        }
        // The XOR undoes the encryption in place. The key id is inside the block too, so it is
        // unreadable until now.
        for (size_t i = 0; i < kKeyNumBytes; ++i) keyNum[i] ^= stream.data()[i];
        Checksum(keyNum, sum);
        // A wrong password gives a different stream and so a block whose checksum does not fit.
        // sodium_memcmp takes the same time wherever the bytes differ.
        if (sodium_memcmp(sum, keyNum + 72, 32) != 0) {
            *error = "the password is wrong";
            return false;
        }
    } else {
        // minisign -W leaves the checksum zero; any other must be right.
        static constexpr uint8_t kZero[32] = {};
        Checksum(keyNum, sum);
        if (sodium_memcmp(keyNum + 72, kZero, 32) != 0 && sodium_memcmp(sum, keyNum + 72, 32) != 0) {
            *error = "it is damaged (its checksum does not match)";
            return false;
        }
    }
    // The first change to *key: earlier failures leave it untouched, while a failed allocation
    // here leaves it not Valid().
    key->secret_ = SecretBytes(64);
    if (key->secret_.empty()) {
        *error = "no guarded memory for it";
        return false;
    }
    std::memcpy(key->id_.data(), keyNum, 8);
    std::memcpy(key->secret_.data(), keyNum + 8, 64);
    return true;
}

std::string SecretKeyFileText(const SecretKey& key, const std::string* password, KdfLimits limits) {
    SecretBytes raw(kFileBytes);
    if (raw.empty()) return {};
    // sodium_malloc does not return zeroed memory. Without a password, the salt and both limits
    // keep these zeros.
    std::memset(raw.data(), 0, kFileBytes);
    uint8_t* keyNum = raw.data() + kKeyNumAt;
    std::memcpy(raw.data(), kAlgorithm, 2);
    std::memcpy(raw.data() + 2, password ? kScrypt : kNoKdf, 2);
    std::memcpy(raw.data() + 4, kChecksum, 2);
    std::memcpy(keyNum, key.Id().data(), 8);
    std::memcpy(keyNum + 8, key.Bytes().data(), 64);
    // Must precede the XOR below, as the reader checks it against decrypted bytes. It is also
    // filled in for an unencrypted key, where ParseSecretKey accepts a right checksum as well as a
    // zero one.
    Checksum(keyNum, keyNum + 72);
    if (password) {
        // A fresh salt gives each file its own stream, even under the same password. Salt and
        // limits stay in the clear because the reader needs them to repeat the derivation.
        randombytes_buf(raw.data() + kSaltAt, 32);
        StoreLe64(raw.data() + kOpsAt, limits.opsLimit);
        StoreLe64(raw.data() + kMemAt, limits.memLimit);
        SecretBytes stream(kKeyNumBytes);
        if (stream.empty() || crypto_pwhash_scryptsalsa208sha256(stream.data(), kKeyNumBytes, password->data(),
                                                                 password->size(), raw.data() + kSaltAt,
                                                                 limits.opsLimit, limits.memLimit) != 0)
            return {};
        for (size_t i = 0; i < kKeyNumBytes; ++i) keyNum[i] ^= stream.data()[i];
    }
    // Built in one buffer, so that no copy of an unencrypted key is left behind unwiped.
    std::string line = Base64(std::span<const uint8_t>(raw.data(), kFileBytes));
    const std::string comment = password ? "minisign encrypted secret key" : "minisign secret key";
    std::string text;
    // With a password this reserves 20 + 29 + 212 + 2 = 263 characters for a text of 262, as
    // sizeof also counts the terminating zero. Any longer text added below must be counted here.
    text.reserve(sizeof kUntrustedPrefix + comment.size() + line.size() + 2);
    text += kUntrustedPrefix;
    text += comment;
    text += '\n';
    text += line;
    text += '\n';
    Wipe(line);
    return text;
}

}  // namespace flashwright::minisign

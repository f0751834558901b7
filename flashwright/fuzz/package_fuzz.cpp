// Fuzz target of the package check's parsers of outside input: arbitrary bytes read as a
// package manifest, a minisign signature, a public key and a secret key file.
//  - no read or write outside a buffer, no endless loop or unbounded allocation (ASan,
//    libFuzzer's time-out and memory limit catch these);
//  - a manifest that parses is written again as a text that parses to the same manifest, and
//    compares equal to itself;
//  - a signature or public key that parses is written again as the same fields;
//  - an encrypted secret key never reaches scrypt without a password (none is given here).
#include "minisign_secret_key.h"
#include "package_manifest.h"

#include <cstdlib>
#include <string_view>

using namespace flashwright;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Same(const PackageManifest& a, const PackageManifest& b) {
    if (a.info != b.info || a.elements.size() != b.elements.size()) return false;
    for (size_t i = 0; i < a.elements.size(); ++i) {
        const ManifestElement &x = a.elements[i], &y = b.elements[i];
        if (x.path != y.path || x.kind != y.kind || x.size != y.size || x.sha256 != y.sha256) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;

    PackageManifest manifest, again;
    if (ParseManifest(text, &manifest, &error)) {
        Check(ParseManifest(ManifestText(manifest), &again, &error));
        Check(Same(manifest, again));
        Check(CompareManifests(manifest, manifest).empty());
    } else {
        Check(!error.empty());
    }

    minisign::Signature signature, signatureAgain;
    if (minisign::ParseSignature(text, &signature, &error) && signature.trustedComment.find('\n') == std::string::npos) {
        Check(minisign::ParseSignature(minisign::SignatureFileText(signature, "x"), &signatureAgain, &error));
        Check(signatureAgain.keyId == signature.keyId && signatureAgain.signature == signature.signature &&
              signatureAgain.globalSignature == signature.globalSignature &&
              signatureAgain.prehashed == signature.prehashed);
    }

    minisign::PublicKey key, keyAgain;
    if (minisign::ParsePublicKey(text, &key, &error)) {
        Check(minisign::ParsePublicKey(minisign::PublicKeyFileText(key), &keyAgain, &error));
        Check(keyAgain.id == key.id && keyAgain.key == key.key);
        (void)minisign::Verify(key, signature, {data, size});
    }

    minisign::SecretKey secret;
    const bool read = minisign::ParseSecretKey(text, [](std::string*) { return false; }, &secret, &error);
    Check(read == secret.Valid());
    Check(!(read && minisign::IsEncryptedSecretKey(text)));
    return 0;
}

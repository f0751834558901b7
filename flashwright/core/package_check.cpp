// CheckPackage: the manifest compared with the package, the signature with the trusted keys.
#include "package_check.h"

#include "vss_support.h"

#include <comrt/bstr.h>

namespace flashwright {
namespace {

// Decides whether a firmware package may be used, by comparing the manifest stored in it with one
// computed from its contents and by verifying the signature over that stored manifest.
// CheckPackage drives the steps: ReadRootStream fetches both texts, CheckSignature tries the keys,
// CompareManifests finds the differences. Their outcomes gather in one PackageCheckResult, which
// Decide turns into at most one refusal, so Decide has to run last. The signature covers only the
// manifest's bytes and the manifest covers the elements, so neither check replaces the other.
// CheckPackageAt wraps this and hands back an earlier result while the file stamps agree.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x81016002);  // VSS_E_NOTFOUND
// The refusal lists this many differences and counts the rest.
constexpr size_t kListedDifferences = 20;

// A root stream's bytes: S_OK, S_FALSE when there is no such stream, or a failure with *error.
HRESULT ReadRootStream(IVSSStorage* root, const char16_t* name, uint64_t limit, std::string* bytes,
                       std::string* error) {
    ComPtr<IVSSStream> stream;
    HRESULT hr = root->OpenStream(comrt::BStr(name).Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
    // Only this code counts as an absent stream. Any other open failure stays a failure, so a
    // manifest that exists but cannot be opened ends as Damaged and not as an unsealed package.
    if (hr == kNotFound) return S_FALSE;
    if (FAILED(hr)) {
        *error = "it cannot be opened: " + CVSSSupport::ErrorText(hr, root);
        return hr;
    }
    CVssStreamSource source(stream.Get());
    if (FAILED(hr = source.Status())) {
        *error = "its size cannot be read: " + CVSSSupport::ErrorText(hr, root);
        return hr;
    }
    // Tested before the resize below, so that a stream stating a huge size cannot make the program
    // allocate it. A size equal to the limit still passes.
    if (source.Size() > limit) {
        *error = "it is larger (" + std::to_string(source.Size()) + " bytes) than it can be";
        return E_FAIL;
    }
    bytes->resize(static_cast<size_t>(source.Size()));
    if (FAILED(hr = source.ReadAt(0, std::span(reinterpret_cast<uint8_t*>(bytes->data()), bytes->size())))) {
        *error = "it cannot be read: " + CVSSSupport::ErrorText(hr, root);
        return hr;
    }
    return S_OK;
}

// Joins the folders for the refusal text: two folders "a" and "b" give "a, b".
std::string Folders(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& f : folders) text += (text.empty() ? "" : ", ") + f;
    return text.empty() ? "(no folder)" : text;
}

// Needs libsodium started, which CheckPackage does first. Every path sets r->signature, so None is
// left only for packages where this is not called.
void CheckSignature(const std::string& manifest, bool hasManifest, const std::string& text,
                    const PackageCheckOptions& options, PackageCheckResult* r) {
    minisign::Signature signature;
    std::string why;
    if (!minisign::ParseSignature(text, &signature, &why)) {
        r->signature = SignatureStatus::Invalid;
        r->signatureProblem = "the signature stream is damaged: " + why;
        return;
    }
    // Set before the manifest is looked at, so the result names the key even when the signature
    // turns out to have nothing to sign.
    r->keyId = minisign::KeyIdText(signature.keyId);
    if (!hasManifest) {
        r->signature = SignatureStatus::Invalid;
        r->signatureProblem = "the package has no manifest for it to sign";
        return;
    }
    // Keys given in the options are used even when their list is empty; the folders are read only
    // when the option is unset.
    const TrustedKeys keys = options.keys ? *options.keys : LoadTrustedKeys(TrustedKeyFolders());
    r->keyFolders = keys.folders;
    r->refusedKeyFiles = keys.refused;
    const std::span message(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size());
    // The answer that stands when no key has the signature's id, including when there are no keys
    // at all.
    r->signature = SignatureStatus::UnknownKey;
    for (const TrustedKey& k : keys.keys) {
        switch (minisign::Verify(k.key, signature, message)) {
            case minisign::Verdict::OtherKey:
                continue;
            case minisign::Verdict::Valid:
                r->signature = SignatureStatus::Valid;
                r->keyFile = k.file;
                r->trustedComment = signature.trustedComment;
                return;
            // This break leaves the switch, not the loop, so the remaining keys are still tried.
            // If two key files carry the same id and the first does not verify, the second can
            // still make the signature Valid.
            case minisign::Verdict::BadSignature:
                r->signature = SignatureStatus::Invalid;
                r->signatureProblem = "it does not sign this manifest (key " + r->keyId + ", " + k.file + ")";
                break;
            case minisign::Verdict::BadTrustedComment:
                r->signature = SignatureStatus::Invalid;
                r->signatureProblem = "its trusted comment was changed after signing (key " + r->keyId + ")";
                break;
        }
    }
}

// The order of the tests sets which reason is reported: the manifest comes before the signature,
// and both before the demands of requireSignature. An unknown key is therefore no refusal by
// itself; without requireSignature such a package passes if its manifest matches.
void Decide(const PackageCheckOptions& options, PackageCheckResult* r) {
    auto refuse = [&](std::string refusal, std::string detail) {
        r->refused = true;
        r->refusal = std::move(refusal);
        r->detail = std::move(detail);
    };
    if (r->manifest == ManifestStatus::Damaged) {
        refuse("The package cannot be checked against its manifest.", r->manifestProblem);
    } else if (r->manifest == ManifestStatus::Differs) {
        std::string detail;
        // With 23 differences this lists the first 20, one a line, and the line after the loop
        // adds "and 3 more".
        for (size_t i = 0; i < r->differences.size() && i < kListedDifferences; ++i)
            detail += (i ? "\n" : "") + r->differences[i].Text();
        if (r->differences.size() > kListedDifferences)
            detail += "\nand " + std::to_string(r->differences.size() - kListedDifferences) + " more";
        refuse("The package does not match its manifest: it was changed after it was sealed.", detail);
    } else if (r->signature == SignatureStatus::Invalid) {
        refuse("The package's signature is not valid.", r->signatureProblem);
    } else if (options.requireSignature && r->signature == SignatureStatus::None) {
        refuse("The package is not signed, and only signed packages are accepted here.",
               "Ask its maker for a signed package (vsstool sign).");
    } else if (options.requireSignature && r->signature == SignatureStatus::UnknownKey) {
        refuse("The package is signed by key " + r->keyId +
                   ", which is not a trusted key, and only packages signed by a trusted key are accepted here.",
               "Trusted keys are the .pub files in " + Folders(r->keyFolders) + ".");
    }
    // Added to whatever refusal was chosen, since a key file that could not be read may be why the
    // key is unknown. The list is filled only once CheckSignature has reached the keys.
    if (r->refused)
        for (const std::string& f : r->refusedKeyFiles) r->detail += "\nNot read: " + f;
}

}  // namespace

// There is no default case, so a status added to the enum without a case here would be reported as
// "none".
const char* PackageCheckResult::SignatureName() const {
    switch (signature) {
        case SignatureStatus::Valid: return "valid";
        case SignatureStatus::UnknownKey: return "unknown key";
        case SignatureStatus::Invalid: return "invalid";
        case SignatureStatus::None: break;
    }
    return "none";
}

const char* PackageCheckResult::ManifestName() const {
    switch (manifest) {
        case ManifestStatus::Matches: return "matches";
        case ManifestStatus::Differs: return "differs";
        case ManifestStatus::Damaged: return "damaged";
        case ManifestStatus::None: break;
    }
    return "none";
}

// A signature status other than None decides the line alone, so the manifest wordings below are
// reached only by unsigned packages. A signed package that differs from its manifest still reads
// "Signed by key ..."; the refusal carries the difference.
std::string PackageCheckResult::Summary() const {
    switch (signature) {
        case SignatureStatus::Valid: return "Signed by key " + keyId + " (trusted: " + keyFile + ")";
        case SignatureStatus::UnknownKey: return "Signed by key " + keyId + ", which is not a trusted key";
        case SignatureStatus::Invalid: return "The signature is not valid: " + signatureProblem;
        case SignatureStatus::None: break;
    }
    switch (manifest) {
        case ManifestStatus::Matches: return "Sealed (it matches its manifest), not signed";
        case ManifestStatus::Differs: return "It does not match its manifest, not signed";
        case ManifestStatus::Damaged: return "Its manifest cannot be read, not signed";
        case ManifestStatus::None: break;
    }
    return "Not sealed, not signed";
}

std::string PackageCheckResult::RefusalText() const {
    return detail.empty() ? refusal : refusal + "\n" + detail;
}

// Runs both checks even when the first has failed, so the result holds the state of each. Both
// reads and the manifest steps share `why`, so each problem text is copied into r before the next
// step.
PackageCheckResult CheckPackage(IVSSStorage* root, const PackageCheckOptions& options) {
    PackageCheckResult r;
    std::string manifestText, signatureText, why;
    const HRESULT manifestRead = ReadRootStream(root, kManifestStreamName, kMaxManifestBytes, &manifestText, &why);
    if (FAILED(manifestRead)) {
        r.manifest = ManifestStatus::Damaged;
        r.manifestProblem = "the stream manifest.json: " + why;
    }
    const HRESULT signatureRead =
        ReadRootStream(root, kSignatureStreamName, minisign::kMaxSignatureFileBytes, &signatureText, &why);
    if (FAILED(signatureRead)) {
        r.signature = SignatureStatus::Invalid;
        r.signatureProblem = "the stream manifest.json.minisig: " + why;
    } else if (signatureRead == S_OK) {
        if (!minisign::StartSodium()) {
            r.signature = SignatureStatus::Invalid;
            r.signatureProblem = "libsodium cannot start";
        } else {
            // The text is passed as it was read, before any parsing, because the signature is over
            // those exact bytes.
            CheckSignature(manifestText, manifestRead == S_OK, signatureText, options, &r);
        }
    }
    // S_FALSE skips this block, so a package without a manifest keeps ManifestStatus::None and
    // none of its elements are hashed.
    if (manifestRead == S_OK) {
        PackageManifest sealed, now;
        if (!ParseManifest(manifestText, &sealed, &why)) {
            r.manifest = ManifestStatus::Damaged;
            r.manifestProblem = "manifest.json: " + why;
        } else if (FAILED(ComputeManifest(root, &now, &why))) {
            r.manifest = ManifestStatus::Damaged;
            r.manifestProblem = why;
        } else {
            r.sealedElements = sealed.elements.size();
            r.differences = CompareManifests(sealed, now);
            r.manifest = r.differences.empty() ? ManifestStatus::Matches : ManifestStatus::Differs;
        }
    }
    Decide(options, &r);
    return r;
}

// `earlier` must not be the very pointer that `shared` points to: the reset on entry would empty
// it and no check could be taken over.
PackageCheckResult CheckPackageAt(const std::string& path, const PackageFileStamp& before, IVSSStorage* root,
                                  const PackageCheckOptions& options,
                                  const std::shared_ptr<const SharedPackageCheck>& earlier,
                                  std::shared_ptr<const SharedPackageCheck>* shared) {
    shared->reset();
    const bool mayTakeOver = earlier && earlier->path == path &&
                             earlier->requireSignature == options.requireSignature && earlier->stamp.Same(before);
    // The stamp after the open too: a file put in the package's place between the stamp and the
    // open would otherwise pass for the one checked.
    if (mayTakeOver && StampPackageFiles(path).Same(before)) {
        *shared = earlier;
        return earlier->result;
    }
    PackageCheckResult result = CheckPackage(root, options);
    // A result is offered for sharing only if the files stayed the same through the whole check
    // and were settled when stamped. Otherwise the caller still gets the result, but *shared stays
    // null and the next open checks again.
    if (before.Settled() && StampPackageFiles(path).Same(before))
        *shared = std::make_shared<const SharedPackageCheck>(
            SharedPackageCheck{path, options.requireSignature, before, result});
    return result;
}

}  // namespace flashwright

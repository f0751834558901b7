// The check of a firmware package before anything of it is used: does it match its manifest,
// and who signed it. One function for every user: the upgrade dialog (CUpgradeEngine::
// LoadPackage), the export, the batch mode, and `vsstool verify`.
//
// Rules of the decision (PackageCheckResult::refused):
//  1. A package without a manifest and without a signature is used as before (unless a
//     signature is required): nothing is read for the check then.
//  2. A package whose manifest does not match it, or cannot be read, is refused, always: it was
//     changed after its maker sealed it. The refusal names every element that differs, is
//     missing or was added, and every changed Info value.
//  3. A signature is checked against the trusted keys (trusted_keys.h) by its key id: valid,
//     unknown key (no trusted key has its id) or invalid (damaged, or it does not sign this
//     manifest). An invalid signature is refused, always.
//  4. With requireSignature, a package that is not signed, or signed by an unknown key, is
//     refused too.
//  5. A check may be taken over by later opens of the same package (SharedPackageCheck: the
//     batch mode hashes its package once per run) only while the package's files are, by their
//     stamp (package_file_stamp.h), the ones that were checked; any change checks it again.
#pragma once

#include "package_file_stamp.h"
#include "package_manifest.h"
#include "trusted_keys.h"

#include "StructuredStorage.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flashwright {

// The result of a use of a package that its check refused (beside FW_E_BAD_IMAGE and its kin).
inline constexpr HRESULT FW_E_PACKAGE_REFUSED = COMRT_HR(0x80040604);

enum class ManifestStatus { None, Matches, Differs, Damaged };
enum class SignatureStatus { None, Valid, UnknownKey, Invalid };

struct PackageCheckOptions {
    bool requireSignature = false;
    // The keys a signature is checked against; unset: those of TrustedKeyFolders(), read only
    // when the package is signed.
    std::optional<TrustedKeys> keys;
};

struct PackageCheckResult {
    ManifestStatus manifest = ManifestStatus::None;
    size_t sealedElements = 0;                    // what the manifest lists
    std::vector<ManifestDifference> differences;  // Differs: each one
    std::string manifestProblem;                  // Damaged: why

    SignatureStatus signature = SignatureStatus::None;
    std::string keyId;             // the signature's key id (16 hexadecimal digits), when signed
    std::string keyFile;           // Valid: the trusted key file that verified it
    std::string trustedComment;    // Valid: the signed comment
    std::string signatureProblem;  // Invalid: why
    std::vector<std::string> keyFolders;       // where trusted keys were looked for
    std::vector<std::string> refusedKeyFiles;  // "PATH: why" for key files not read

    bool refused = false;
    std::string refusal;  // Refused: one sentence for people
    std::string detail;   // Refused: the differences or the reason, one a line

    // The batch report's word for the signature: "valid", "unknown key", "invalid", "none".
    const char* SignatureName() const;
    // And for the manifest: "none", "matches", "differs", "damaged".
    const char* ManifestName() const;
    // One line for people on what the check found ("Signed by key ... (trusted: FILE)").
    std::string Summary() const;
    // refusal and detail together.
    std::string RefusalText() const;
};

PackageCheckResult CheckPackage(IVSSStorage* root, const PackageCheckOptions& options);

// A check of the package at `path` that later opens of it may take over instead of reading the
// package again. It is made only when the package's files had the same stamp just before the
// package was opened for the check and just after it, and were Settled.
struct SharedPackageCheck {
    std::string path;
    bool requireSignature = false;
    PackageFileStamp stamp;
    PackageCheckResult result;
};

// CheckPackage of the package at `path`, opened as `root` after `before` was taken. When
// `earlier` was made for this path and requireSignature and the files' stamp, before the open and
// now, is still its stamp, its result is taken over and nothing is read. *shared gets the check
// later opens may take over (`earlier` itself, a new one, or null).
PackageCheckResult CheckPackageAt(const std::string& path, const PackageFileStamp& before, IVSSStorage* root,
                                  const PackageCheckOptions& options,
                                  const std::shared_ptr<const SharedPackageCheck>& earlier,
                                  std::shared_ptr<const SharedPackageCheck>* shared);

}  // namespace flashwright

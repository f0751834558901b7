// The manifest of a firmware package: what the package held when its maker sealed it.
//
// It is the stream "manifest.json" in the package's root storage (kManifestStreamName), written
// by `vsstool seal` and `vsstool sign`, and it lists every other stream and storage of the
// package with its size and SHA-256, and the values of section [Info] of images.ini as the
// upgrade program reads them. A signature of it, when there is one, is the stream
// "manifest.json.minisig" beside it (kSignatureStreamName, minisign's format: minisign.h). Both
// names are left out of the manifest itself; readers that do not know them never open them
// (images are found through images.ini), so a sealed package reads as it did before.
//
// Elements and their digests:
//  - a path is the element names from the root down, joined by '/'; inside a name '%' is
//    written %25 and '/' %2F, so that every path names one element;
//  - a stream (and a storage on a stream, whose bytes are a storage file of their own) has its
//    size and the SHA-256 of its bytes; bytes discarded from its front count as zeros;
//  - a storage has the total size of the streams below it and the SHA-256 of its listing: for
//    each child in path order its name (UTF-8), a zero byte, its kind (1 storage, 2 stream), its
//    size (8 bytes, little-endian) and its 32-byte digest. So nothing in a storage can change
//    without its digest changing, while the digest does not depend on where the storage file
//    puts its blocks.
// The text is JSON:
//   {"format": "flashwright package manifest", "version": 1,
//    "info": {"SystemType": "Korax3300", ...},
//    "elements": [{"path": "images.ini", "type": "stream", "size": 130, "sha256": "..."}, ...]}
#pragma once

#include "StructuredStorage.h"

#include <comrt/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

inline constexpr char16_t kManifestStreamName[] = u"manifest.json";
inline constexpr char16_t kSignatureStreamName[] = u"manifest.json.minisig";

// A manifest text larger than this is not read: a package of a million elements needs a
// fraction of it.
inline constexpr uint64_t kMaxManifestBytes = 64u << 20;

struct ManifestElement {
    enum class Kind { Stream, Storage };
    std::string path;
    Kind kind = Kind::Stream;
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    // Only in a manifest computed from a package: why the element could not be read whole
    // (it then has no digest).
    std::string error;
};

struct PackageManifest {
    std::map<std::string, std::string> info;  // [Info] key as written in images.ini -> value
    std::vector<ManifestElement> elements;    // ordered by path
};

// Reads every element below root (the manifest's own streams left out) and computes the
// manifest. A failure is returned only when the root cannot be listed (*error says why); an
// element that cannot be read is recorded with its error instead, so that a check names it.
HRESULT ComputeManifest(IVSSStorage* root, PackageManifest* manifest, std::string* error);

// The JSON text of a manifest, one element a line.
std::string ManifestText(const PackageManifest& manifest);
// Parses a manifest text; false with *error saying what is wrong and where.
bool ParseManifest(std::string_view text, PackageManifest* manifest, std::string* error);

// One way in which a package differs from its manifest.
struct ManifestDifference {
    enum class Kind { Differs, Missing, Added };
    Kind kind;
    std::string element;  // the element's path, or "Info/KEY" for an Info value
    std::string detail;   // how it differs, for people
    std::string Text() const;
};

// How `now` (computed from the package) differs from `sealed` (its manifest). A storage is named
// only when nothing below it is (its digest follows from its children).
std::vector<ManifestDifference> CompareManifests(const PackageManifest& sealed, const PackageManifest& now);

// The path of a child named `name` below `parent` ("" for the root), names escaped as above.
std::string ManifestPath(std::string_view parent, std::u16string_view name);

}  // namespace flashwright

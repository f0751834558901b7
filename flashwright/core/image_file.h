// CImageFile: one image of a firmware package, as an image section of images.ini describes it,
// and the decoding of its file into an image record stream.
//
// The `File` key names the image's stream: a stream of the root storage, or a storage and a
// stream joined by the first '/' (else the first '\'); only one storage level is split off,
// and a separator at the very start splits nothing (SplitFileKey). OpenDecodedImage opens that
// stream read-only, chooses the decoder by the stream name and decodes the whole file into a
// CStreamOnBytes; every opening decodes again. Decoding is bounded only by the largest stream
// a CStreamOnBytes holds (kMaxImageStreamSize), never by MaxSize. One process-wide lock makes
// opening and decoding one image at a time, so the main thread and the slot threads never open
// the same stream twice at once.
//
// An image holds its own reference to the package's root storage, so it stays usable while it
// lives, whatever happens to the package object.
#pragma once

#include "image_version.h"
#include "stream_on_bytes.h"

#include "StructuredStorage.h"

#include <comrt/unknown.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

struct ImagePath {
    std::string storage;  // empty: the root storage
    std::string stream;
};
ImagePath SplitFileKey(std::string_view file);

class CImageFile {
public:
    using CStreamOnBytes = flashwright::CStreamOnBytes;
    static constexpr int32_t kDefaultMaxSize = 1073741824;

    explicit CImageFile(ComPtr<IVSSStorage> root) : root_(std::move(root)) {}

    std::string File;                             // the `File` key
    int32_t MaxSize = kDefaultMaxSize;            // largest decoded size of a .bin file
    CImageVersion Version;                        // the `Version` key
    int32_t Duration = 0;                         // seconds the image takes to load
    std::vector<CImageVersion> DoNotUpgradeFrom;  // see CFirmwarePackage::FindImage

    // Decodes the image. S_OK with a new stream positioned at 0 (the caller owns the
    // reference); otherwise no stream and *error (when given) says why.
    HRESULT OpenDecodedImage(ComPtr<CStreamOnBytes>& stream, std::string* error = nullptr) const;

    // Decodes once to learn the size of the record stream (by the stream's status query).
    void MeasureDecodedSize();
    uint64_t DecodedSize() const { return decodedSize_; }
    bool DecodedSizeKnown() const { return sizeKnown_; }
    // Why the size is not known (empty when it is, or before measuring).
    const std::string& MeasureError() const { return measureError_; }

    // MaxSize limits the .bin files written of an image (BinFiles), not decoding: an image is
    // decoded, measured, exported and loaded whatever its MaxSize. S_OK when decodedSize is at
    // most MaxSize; otherwise FW_E_IMAGE_TOO_LARGE with *message, the text for the user:
    // "Image\r\n<File>\r\nis too large. Image = <size> bytes, maximum = <MaxSize> bytes".
    HRESULT CheckBinFileSize(uint64_t decodedSize, std::string* message) const;

private:
    ComPtr<IVSSStorage> root_;
    uint64_t decodedSize_ = 0;
    bool sizeKnown_ = false;
    std::string measureError_;
};

}  // namespace flashwright

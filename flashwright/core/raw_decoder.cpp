// The raw decoder (".bin", ".sym") and the pass-through (".ace").
//
// Raw: the file's n bytes become one Load record at address 0, padded with zero bytes to a
// multiple of 4, followed by Version and End: 12 + p + 24 bytes for p = n rounded up to 4.
// Pass-through: the file already is an image record stream and is taken as it stands, once it
// is known to walk to its End record (CheckRecordStream).
#include "image_decoder.h"

namespace flashwright {
namespace {

HRESULT TooLarge(uint64_t size, uint64_t limit, std::string* error) {
    *error = "the decoded image would have " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
             " allowed";
    return FW_E_IMAGE_TOO_LARGE;
}

}  // namespace

HRESULT DecodeRaw(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    const uint64_t n = source.Size();
    const uint64_t padded = (n + 3) & ~uint64_t{3};
    const uint64_t total = kRecordHeaderSize + padded + kTextTrailerSize;
    if (total > out->Limit() - out->Size()) return TooLarge(total, out->Limit(), error);
    // Sized once for the trailer too: growing a buffer of the image's size for 24 bytes would
    // copy the whole image and hold it twice. The file is copied in from the front while a
    // helper faults the buffer in from the back.
    out->Reserve(out->Size() + total, CRecordBuffer::Filling::CopiedIn);
    uint8_t* p = out->Append(static_cast<size_t>(kRecordHeaderSize + padded));
    if (!p) {
        *error = "out of memory";
        return out->Failure();
    }
    StoreRecordHeader(p, ImageRecordType::Load, 0, static_cast<uint32_t>(padded));
    if (HRESULT hr = source.ReadAt(0, {p + kRecordHeaderSize, static_cast<size_t>(n)}); FAILED(hr)) {
        *error = "the file cannot be read";
        return hr;
    }
    std::memset(p + kRecordHeaderSize + n, 0, static_cast<size_t>(padded - n));
    out->AppendTextTrailer(options.packedVersion);
    return out->Failure();
}

HRESULT DecodePassThrough(CImageSource& source, const DecodeOptions&, CRecordBuffer* out, std::string* error) {
    const uint64_t n = source.Size();
    if (n > out->Limit() - out->Size()) return TooLarge(n, out->Limit(), error);
    uint8_t* p = out->Append(static_cast<size_t>(n));
    if (!p && n) {
        *error = "out of memory";
        return out->Failure();
    }
    if (HRESULT hr = source.ReadAt(0, {p, static_cast<size_t>(n)}); FAILED(hr)) {
        *error = "the file cannot be read";
        return hr;
    }
    // The stream goes to a mainframe as it is: one that readers cannot walk to its End record
    // is refused here, when it is opened, and never sent.
    return CheckRecordStream({p, static_cast<size_t>(n)}, error);
}

}  // namespace flashwright

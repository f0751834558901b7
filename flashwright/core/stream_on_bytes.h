// CStreamOnBytes: a decoded image handed out as a read-only IStream.
//
// It owns the bytes of one image record stream; the stream is freed, with its bytes, when the
// last reference goes. Read copies from the position on and advances it; Seek moves it (origin
// end counts backwards: size - offset) using the low 32 bits of the offset, clamped to
// 0 ... size; Stat gives only the size. Writing and the other IStream methods answer E_NOTIMPL.
// The reference count is atomic, the position is not: one reader at a time.
#pragma once

#include "image_records.h"

#include <comrt/object.h>
#include <comrt/storage.h>

#include <cstdint>
#include <memory>

namespace flashwright {

class CStreamOnBytes final : public comrt::Object<CStreamOnBytes, IStream> {
public:
    // size is at most 0xFFFFFFFF (checked by the decoders' limit).
    CStreamOnBytes(ImageBytes bytes, size_t size) : bytes_(std::move(bytes)), size_(static_cast<uint32_t>(size)) {}

    // The bytes, for callers in this process that hold the object itself.
    const uint8_t* Bytes() const { return bytes_.get(); }
    uint32_t Size() const { return size_; }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    HRESULT Commit(DWORD grfCommitFlags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    HRESULT Clone(IStream** ppstm) override;

private:
    ImageBytes bytes_;
    uint32_t size_;
    uint32_t position_ = 0;
};

}  // namespace flashwright

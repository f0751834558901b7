// CStreamOnBytes: the IStream methods.
#include "stream_on_bytes.h"

#include <algorithm>
#include <cstring>

namespace flashwright {

// A request past the end is shortened, not refused: with 10 bytes left, a cb of 16 copies 10, and
// at the end it copies 0, both with S_OK, so a caller learns of the end from the count. A null pv
// fails only when there are bytes to copy, and then the position stays put.
HRESULT CStreamOnBytes::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    const ULONG n = std::min<ULONG>(cb, size_ - position_);
    if (n && !pv) return E_POINTER;
    if (n) std::memcpy(pv, bytes_.get() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
}

HRESULT CStreamOnBytes::Write(const void*, ULONG, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CStreamOnBytes::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    // The low 32 bits are taken as signed, so 0xFFFFFFFC moves by -4; the 64-bit target keeps the
    // sums below from wrapping.
    const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(dlibMove.QuadPart));
    int64_t target;
    switch (dwOrigin) {
        case STREAM_SEEK_SET:
            target = offset;
            break;
        case STREAM_SEEK_CUR:
            target = int64_t{position_} + offset;
            break;
        case STREAM_SEEK_END:
            target = int64_t{size_} - offset;
            break;
        default:
            return E_INVALIDARG;
    }
    // Read subtracts position_ from size_ unsigned, so position_ must not exceed size_. A move of
    // -20 from position 10 lands at 0 and still succeeds.
    position_ = static_cast<uint32_t>(std::clamp<int64_t>(target, 0, size_));
    if (plibNewPosition) plibNewPosition->QuadPart = position_;
    return S_OK;
}

HRESULT CStreamOnBytes::SetSize(ULARGE_INTEGER) {
    return E_NOTIMPL;
}
HRESULT CStreamOnBytes::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
    return E_NOTIMPL;
}
HRESULT CStreamOnBytes::Commit(DWORD) {
    return E_NOTIMPL;
}
HRESULT CStreamOnBytes::Revert() {
    return E_NOTIMPL;
}
HRESULT CStreamOnBytes::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return E_NOTIMPL;
}
HRESULT CStreamOnBytes::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return E_NOTIMPL;
}

HRESULT CStreamOnBytes::Stat(STATSTG* pstatstg, DWORD) {
    if (!pstatstg) return E_POINTER;
    *pstatstg = {};
    pstatstg->cbSize.QuadPart = size_;
    return S_OK;
}

HRESULT CStreamOnBytes::Clone(IStream** ppstm) {
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
}

}  // namespace flashwright

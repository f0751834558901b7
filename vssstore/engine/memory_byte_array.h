// CMemoryByteArray: a byte array held in memory. For storage files built or inspected without
// a file (tests, fuzzing) and for counting the array operations the engine issues.
#pragma once

#include "engine/physical_byte_array.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vss {

class CMemoryByteArray : public CPhysicalByteArray {
public:
    CMemoryByteArray() = default;
    explicit CMemoryByteArray(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    HRESULT Flush() override { return S_OK; }
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override {
        if (read) *read = 0;
        ++reads;
        if (count <= 0) return S_OK;
        if (offset < 0 || offset >= static_cast<int64_t>(bytes_.size())) return E_INVALIDARG;
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset));
        std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(n));
        if (read) *read = n;
        return S_OK;
    }
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override {
        if (written) *written = 0;
        ++writes;
        if (count <= 0) return S_OK;
        if (offset < 0 || offset + count > maxSize) return E_OUTOFMEMORY;
        if (offset + count > static_cast<int64_t>(bytes_.size())) bytes_.resize(static_cast<size_t>(offset + count));
        std::memcpy(bytes_.data() + offset, data, static_cast<size_t>(count));
        if (written) *written = count;
        return S_OK;
    }
    HRESULT GetSize(int64_t* size) override {
        *size = static_cast<int64_t>(bytes_.size());
        return S_OK;
    }
    HRESULT SetSize(int64_t size) override {
        if (size < 0 || size > maxSize) return E_OUTOFMEMORY;
        bytes_.resize(static_cast<size_t>(size));
        return S_OK;
    }
    HRESULT SetFileTime(int64_t) override { return S_OK; }
    // One operation, as one gathered read of a file is.
    HRESULT ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) override {
        const int before = reads;
        HRESULT hr = CPhysicalByteArray::ReadPieces(offset, pieces, count, read);
        reads = before + 1;
        return hr;
    }
    // One operation, as one gathered write of a file is.
    HRESULT WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) override {
        const int before = writes;
        HRESULT hr = CPhysicalByteArray::WritePieces(offset, pieces, count, written);
        writes = before + 1;
        return hr;
    }

    std::vector<uint8_t>& Bytes() { return bytes_; }

    int reads = 0;
    int writes = 0;
    int64_t maxSize = int64_t{1} << 31;  // growth beyond fails like a full disk

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace vss

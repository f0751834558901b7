// CImageSource: the file an image is decoded from, read by offset.
//
// The decoders see an image file only through this: its size, known when the source is made,
// and exact reads at an offset. CImageFile reads a package's stream through it; tests, fuzz
// targets and benchmarks give bytes in memory (CMemoryImageSource).
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace flashwright {

class CImageSource {
public:
    virtual ~CImageSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly buffer.size() bytes at offset. A read that would pass Size() fails with
    // FW_E_BAD_IMAGE and reads nothing; a failing storage call passes its result on.
    virtual HRESULT ReadAt(uint64_t offset, std::span<uint8_t> buffer) = 0;
};

class CMemoryImageSource final : public CImageSource {
public:
    explicit CMemoryImageSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    HRESULT ReadAt(uint64_t offset, std::span<uint8_t> buffer) override;

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace flashwright

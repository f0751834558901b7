// CMemoryImageSource: an image file held in memory.
#include "image_source.h"

#include "image_records.h"

#include <cstring>

namespace flashwright {

HRESULT CMemoryImageSource::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return FW_E_BAD_IMAGE;
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return S_OK;
}

}  // namespace flashwright

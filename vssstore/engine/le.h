// Little-endian field access for the on-disk records.
#pragma once

#include <cstdint>
#include <cstring>

namespace vss {

// Each byte is widened to uint32_t before it is shifted, so a top byte of 0x80 or more never
// shifts into a signed int's sign bit. Bytes FE FF FF FF give -2.
inline int32_t GetLE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}
inline int64_t GetLE64(const uint8_t* p) {
    // The low half passes through uint32_t because, sign-extended, it would fill the high half
    // with ones.
    return static_cast<int64_t>(static_cast<uint32_t>(GetLE32(p)) | uint64_t{static_cast<uint32_t>(GetLE32(p + 4))} << 32);
}
inline void PutLE32(uint8_t* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
inline void PutLE64(uint8_t* p, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

}  // namespace vss

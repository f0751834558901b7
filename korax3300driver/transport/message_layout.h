// The fixed layout of the 512-byte header block of a device message, and the byte-order helpers
// for reading and writing its fields. Everything that touches a header block goes through these
// names, so that an offset is written down once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <comrt/types.h>

namespace korax3300 {

inline constexpr size_t kHeaderBlockSize = 512;
using HeaderBlock = std::array<uint8_t, kHeaderBlockSize>;

namespace offsets {
inline constexpr size_t kCode = 0;             // u32 big-endian
inline constexpr size_t kDestinationRoute = 4; // 5 hops of (u32 type, u32 index), little-endian
inline constexpr size_t kHopCursor = 44;       // u32 little-endian
inline constexpr size_t kReplyRoute = 48;      // 5 hops, little-endian
inline constexpr size_t kReplyDepth = 88;      // u16 little-endian
inline constexpr size_t kBulkBytes = 90;       // u32 big-endian
inline constexpr size_t kBulkType = 94;        // u32 big-endian
inline constexpr size_t kBulkDim1 = 98;        // innermost dimension, u32 big-endian
inline constexpr size_t kBulkDim2 = 102;
inline constexpr size_t kBulkDim3 = 106;       // outermost
inline constexpr size_t kReserved = 110;       // 8 bytes; 110-113 cleared after the bulk is read
inline constexpr size_t kParameters = 118;     // parameter area up to the end of the block
}  // namespace offsets

inline constexpr size_t kRouteHops = 5;

// Message codes with a meaning at the transport level.
inline constexpr uint32_t kCodeClose = 0xFFFF;         // disconnect; also "no block"
inline constexpr uint32_t kCodeIgnored = 1;            // dropped unread when received
inline constexpr uint32_t kCodeNotification = 0x5011;  // notification bundle
inline constexpr uint32_t kCodeLogOn = 0x105C;         // log-on request: its password is never traced

inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void PutLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }

// The reply result rule: a code whose low 16 bits are 0x4xxx is an error reply and becomes the
// failure 0x81000000 | code; any other code is a success.
inline HRESULT ReplyResult(uint32_t code) {
    uint32_t low = code & 0xFFFF;
    return (low & 0xF000) == 0x4000 ? HRESULT(0x81000000u | low) : S_OK;
}

}  // namespace korax3300

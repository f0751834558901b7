// Frames of the simbus virtual USB bus: the one definition shared by the host backend and every
// device model (the simulated mainframe among them).
//
// A device is a listening Unix stream socket "<name>.sock" in the bus folder; the host holds at
// most one connection to it. Every frame is
//     u8 kind, u8 pipe, u16 zero, u32 payload length, payload      (little-endian)
// The device sends a Descriptor frame first; afterwards the host asks and the device answers:
// BulkOut carries one host transfer, BulkInRequest asks for at most `wanted` bytes of the head
// transfer queued on an IN pipe (answered by one BulkInData frame, possibly short, whenever the
// device has something to send), ControlIn carries an 8-byte setup packet answered at once by
// ControlData, ResetPipe has no payload, TransferError reports a failed transfer on a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace simbus {

enum class FrameKind : uint8_t {
    Descriptor = 1,     // device -> host, first frame after accept, pipe 0
    BulkOut = 2,        // host -> device, pipe 0x01 or 0x02
    BulkInRequest = 3,  // host -> device, pipe 0x81 or 0x82, payload u32 wanted length
    BulkInData = 4,     // device -> host, pipe 0x81 or 0x82, at most the wanted length
    ControlIn = 5,      // host -> device, pipe 0, 8-byte setup packet
    ControlData = 6,    // device -> host, pipe 0, the bytes read
    ResetPipe = 7,      // host -> device, any pipe, no payload
    TransferError = 8,  // device -> host, the pipe, payload u32 status
};

inline constexpr size_t kHeaderSize = 8;
// The status of a TransferError frame for a stalled (halted) pipe, as a USB kit reports a stall;
// any other status is a transfer that failed otherwise.
inline constexpr uint32_t kTransferStatusStall = 0xC0000004;
// No legitimate frame comes near this; a larger length means a broken peer, not a big transfer.
inline constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;

struct FrameHeader {
    FrameKind kind;
    uint8_t pipe;
    uint32_t length;
};

inline void PutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void EncodeHeader(uint8_t out[kHeaderSize], FrameKind kind, uint8_t pipe, uint32_t length) {
    out[0] = uint8_t(kind);
    out[1] = pipe;
    PutU16(out + 2, 0);
    PutU32(out + 4, length);
}

// Header plus payload in one buffer, ready for one write.
inline std::vector<uint8_t> EncodeFrame(FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) {
    std::vector<uint8_t> f(kHeaderSize + payload.size());
    EncodeHeader(f.data(), kind, pipe, uint32_t(payload.size()));
    if (!payload.empty()) std::memcpy(f.data() + kHeaderSize, payload.data(), payload.size());
    return f;
}

// Refuses unknown kinds, a nonzero reserved field and lengths beyond kMaxPayload.
inline std::optional<FrameHeader> DecodeHeader(const uint8_t in[kHeaderSize]) {
    uint8_t k = in[0];
    if (k < uint8_t(FrameKind::Descriptor) || k > uint8_t(FrameKind::TransferError)) return std::nullopt;
    if (GetU16(in + 2) != 0) return std::nullopt;
    uint32_t len = GetU32(in + 4);
    if (len > kMaxPayload) return std::nullopt;
    return FrameHeader{FrameKind(k), in[1], len};
}

// Payload of the Descriptor frame.
struct Descriptor {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdUSB = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    std::vector<uint8_t> pipes;  // endpoint addresses, e.g. 0x01, 0x02, 0x81, 0x82
};

inline std::vector<uint8_t> EncodeDescriptor(const Descriptor& d) {
    std::vector<uint8_t> p(9 + d.pipes.size());
    PutU16(&p[0], d.vendor);
    PutU16(&p[2], d.product);
    PutU16(&p[4], d.bcdUSB);
    p[6] = d.interfaceNumber;
    p[7] = d.alternateSetting;
    p[8] = uint8_t(d.pipes.size());
    for (size_t i = 0; i < d.pipes.size(); ++i) p[9 + i] = d.pipes[i];
    return p;
}

inline std::optional<Descriptor> DecodeDescriptor(std::span<const uint8_t> p) {
    if (p.size() < 9 || p.size() != 9u + p[8]) return std::nullopt;
    Descriptor d;
    d.vendor = GetU16(&p[0]);
    d.product = GetU16(&p[2]);
    d.bcdUSB = GetU16(&p[4]);
    d.interfaceNumber = p[6];
    d.alternateSetting = p[7];
    d.pipes.assign(p.begin() + 9, p.end());
    return d;
}

}  // namespace simbus

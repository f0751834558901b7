// The Korax3300 message as the mainframe sees it: a 512-byte header block (code, destination
// and reply routes, bulk description, typed parameters) and an optional bulk data block.
//
// This is the device's own reading and writing of the layout, kept apart from the driver's
// transport code on purpose: when the two disagree about a byte, a test between them fails.
// Use HeaderBlock for the fixed fields, ParamReader/ParamWriter for the parameter area, and
// BulkArray for the typed array that follows a header on the data pipes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korax3300sim {

inline constexpr size_t kHeaderBlockSize = 512;
inline constexpr size_t kParamAreaOffset = 118;
inline constexpr size_t kRouteHops = 5;
// A string parameter of up to this many characters keeps the 66-byte layout.
inline constexpr size_t kMaxStringChars = 31;
inline constexpr size_t kStringParamSize = 66;

enum HopType : uint32_t {
    kHopEmpty = 0,
    kDestRecorder = 1,
    kDestChannel = 3,
    kDestReplySlot = 0x1000,
    kDestNotification = 0x1001,
    kDestQuiet = 0x1002,
    kDestMainframe = 0x1005,
};

struct Hop {
    uint32_t type = 0;
    uint32_t index = 0;
    bool operator==(const Hop&) const = default;
};

struct Route {
    std::array<Hop, kRouteHops> hops{};
    // The hops in use: from the first on, up to the first empty one.
    size_t Length() const;
    bool Empty() const { return Length() == 0; }
    bool operator==(const Route&) const = default;
};

Route MakeRoute(std::initializer_list<Hop> hops);

// Bulk element type numbers as they travel at offset 94, with their size in the data block
// (0 for strings, whose elements carry their own length).
std::optional<size_t> BulkElementSize(uint32_t type);

// A typed array of up to three dimensions; dims[0] is the innermost (offset 98).
struct BulkArray {
    uint32_t type = 0;
    std::array<uint32_t, 3> dims{};
    std::vector<uint8_t> data;  // the elements in memory order, as on the wire, unpadded
};

class HeaderBlock {
public:
    HeaderBlock() { bytes_.fill(0); }
    explicit HeaderBlock(uint32_t code) : HeaderBlock() { SetCode(code); }
    // A received block; shorter input is zero-filled, longer is cut.
    static HeaderBlock FromBytes(std::span<const uint8_t> in);

    uint32_t Code() const { return GetBE32(0); }
    void SetCode(uint32_t code) { PutBE32(0, code); }

    Route Destination() const { return GetRoute(4); }
    void SetDestination(const Route& r) { PutRoute(4, r); }
    uint32_t HopCursor() const { return GetLE32(44); }
    // The destination hops still to be consumed (from the hop cursor on).
    std::vector<Hop> RemainingHops() const;

    Route ReplyRoute() const { return GetRoute(48); }
    uint16_t ReplyDepth() const { return uint16_t(bytes_[88] | (bytes_[89] << 8)); }
    void SetReplyRoute(const Route& r, uint16_t depth);

    uint32_t BulkByteCount() const { return GetBE32(90); }
    uint32_t BulkType() const { return GetBE32(94); }
    std::array<uint32_t, 3> BulkDims() const { return {GetBE32(98), GetBE32(102), GetBE32(106)}; }
    // Describes the array at offsets 90-106; the data follows on its own pipe.
    void DescribeBulk(const BulkArray& a);

    std::span<const uint8_t, kHeaderBlockSize> Bytes() const { return bytes_; }
    std::span<uint8_t, kHeaderBlockSize> MutableBytes() { return bytes_; }

    uint32_t GetBE32(size_t off) const;
    void PutBE32(size_t off, uint32_t v);
    uint32_t GetLE32(size_t off) const;
    void PutLE32(size_t off, uint32_t v);

private:
    Route GetRoute(size_t off) const;
    void PutRoute(size_t off, const Route& r);
    std::array<uint8_t, kHeaderBlockSize> bytes_;
};

// Appends typed parameters from offset 118 on. A parameter that does not fit in the block is
// not written and sets the overflow flag; the device never sends such a message.
class ParamWriter {
public:
    explicit ParamWriter(HeaderBlock& block) : block_(block) {}
    void AddInt(int32_t v);
    void AddDouble(double v);
    // UTF-8 text; at most kMaxStringChars UTF-16 units keep the fixed layout.
    void AddString(std::string_view utf8);
    void AddBytes(std::span<const uint8_t> bytes);
    bool Overflowed() const { return overflow_; }
    size_t Cursor() const { return cursor_; }

private:
    bool Room(size_t n);
    HeaderBlock& block_;
    size_t cursor_ = kParamAreaOffset;
    bool overflow_ = false;
};

// Reads typed parameters from offset 118 on. A read that would pass the end of the block
// fails (nullopt) and leaves the reader failed, so a handler can read everything and check once.
class ParamReader {
public:
    explicit ParamReader(const HeaderBlock& block) : block_(block) {}
    std::optional<int32_t> ReadInt();
    std::optional<double> ReadDouble();
    std::optional<std::string> ReadString();  // as UTF-8
    std::optional<std::vector<uint8_t>> ReadBytes();
    bool Failed() const { return failed_; }
    size_t Cursor() const { return cursor_; }

private:
    bool Take(size_t n);
    const HeaderBlock& block_;
    size_t cursor_ = kParamAreaOffset;
    bool failed_ = false;
};

// The bytes of the bulk block as the device sends it on pipe 0x82: the elements, then zero
// padding to whole 512-byte packets.
std::vector<uint8_t> PadToPackets(std::span<const uint8_t> data);

// UTF-8 <-> UTF-16 for parameter texts; invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace korax3300sim

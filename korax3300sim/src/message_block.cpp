// Byte layout of the header block and its parameter area; see message_block.h.
#include "message_block.h"

#include <bit>
#include <cstring>

namespace korax3300sim {

// An empty hop ends the route even if later slots are filled: types 1, 0, 3 give length 1.
size_t Route::Length() const {
    size_t n = 0;
    while (n < kRouteHops && hops[n].type != kHopEmpty) ++n;
    return n;
}

// Slots not filled keep the zero type that ends a route, so a short list needs no terminator. Hops
// past the fifth are dropped without a signal.
Route MakeRoute(std::initializer_list<Hop> hops) {
    Route r;
    size_t i = 0;
    for (const Hop& h : hops) {
        if (i == kRouteHops) break;
        r.hops[i++] = h;
    }
    return r;
}

// A result of 0 is a known type and nullopt an unlisted one, so callers must test for a value
// before testing its size.
std::optional<size_t> BulkElementSize(uint32_t type) {
    switch (type) {
    case 2: case 18: return 2;
    case 3: case 4: case 19: return 4;
    case 5: case 20: case 21: return 8;
    case 17: return 1;
    case 8: return 0;
    default: return std::nullopt;
    }
}

HeaderBlock HeaderBlock::FromBytes(std::span<const uint8_t> in) {
    HeaderBlock b;
    std::memcpy(b.bytes_.data(), in.data(), std::min(in.size(), kHeaderBlockSize));
    return b;
}

// Each byte is widened before the shift, because a plain uint8_t promotes to signed int and a high
// bit shifted by 24 would reach the sign. The offset is not checked; it must be at most 508.
uint32_t HeaderBlock::GetBE32(size_t off) const {
    return (uint32_t(bytes_[off]) << 24) | (uint32_t(bytes_[off + 1]) << 16) |
           (uint32_t(bytes_[off + 2]) << 8) | uint32_t(bytes_[off + 3]);
}

void HeaderBlock::PutBE32(size_t off, uint32_t v) {
    bytes_[off] = uint8_t(v >> 24);
    bytes_[off + 1] = uint8_t(v >> 16);
    bytes_[off + 2] = uint8_t(v >> 8);
    bytes_[off + 3] = uint8_t(v);
}

uint32_t HeaderBlock::GetLE32(size_t off) const {
    return uint32_t(bytes_[off]) | (uint32_t(bytes_[off + 1]) << 8) |
           (uint32_t(bytes_[off + 2]) << 16) | (uint32_t(bytes_[off + 3]) << 24);
}

void HeaderBlock::PutLE32(size_t off, uint32_t v) {
    bytes_[off] = uint8_t(v);
    bytes_[off + 1] = uint8_t(v >> 8);
    bytes_[off + 2] = uint8_t(v >> 16);
    bytes_[off + 3] = uint8_t(v >> 24);
}

// Five hops of 8 bytes take 40 bytes, so the route at 4 ends just before the cursor at 44, and the
// one at 48 just before the depth at 88. Hop fields are little-endian, unlike the message code.
Route HeaderBlock::GetRoute(size_t off) const {
    Route r;
    for (size_t i = 0; i < kRouteHops; ++i) {
        r.hops[i].type = GetLE32(off + 8 * i);
        r.hops[i].index = GetLE32(off + 8 * i + 4);
    }
    return r;
}

void HeaderBlock::PutRoute(size_t off, const Route& r) {
    for (size_t i = 0; i < kRouteHops; ++i) {
        PutLE32(off + 8 * i, r.hops[i].type);
        PutLE32(off + 8 * i + 4, r.hops[i].index);
    }
}

std::vector<Hop> HeaderBlock::RemainingHops() const {
    Route r = Destination();
    std::vector<Hop> out;
    // The cursor counts hops, not bytes. A received cursor of 5 or more yields an empty list,
    // since the bound is tested before the array is indexed.
    for (size_t i = HopCursor(); i < kRouteHops && r.hops[i].type != kHopEmpty; ++i) out.push_back(r.hops[i]);
    return out;
}

// The depth is stored as given, low byte first, and is not derived from the route's length.
void HeaderBlock::SetReplyRoute(const Route& r, uint16_t depth) {
    PutRoute(48, r);
    bytes_[88] = uint8_t(depth);
    bytes_[89] = uint8_t(depth >> 8);
}

void HeaderBlock::DescribeBulk(const BulkArray& a) {
    // The count is the unpadded size, so a receiver can tell elements from the zeros PadToPackets
    // adds.
    PutBE32(90, uint32_t(a.data.size()));
    PutBE32(94, a.type);
    PutBE32(98, a.dims[0]);
    PutBE32(102, a.dims[1]);
    PutBE32(106, a.dims[2]);
}

// --- writer ---

bool ParamWriter::Room(size_t n) {
    // Only checks; the caller advances the cursor after writing. The flag is never cleared, so one
    // look at Overflowed() after the last parameter covers them all.
    if (cursor_ + n > kHeaderBlockSize) {
        overflow_ = true;
        return false;
    }
    return true;
}

void ParamWriter::AddInt(int32_t v) {
    if (!Room(4)) return;
    block_.PutBE32(cursor_, uint32_t(v));
    cursor_ += 4;
}

void ParamWriter::AddDouble(double v) {
    if (!Room(8)) return;
    uint64_t bits = std::bit_cast<uint64_t>(v);
    auto b = block_.MutableBytes();
    // Most significant byte first: 1.0 is written as 3F F0 and six zero bytes.
    for (int i = 0; i < 8; ++i) b[cursor_ + i] = uint8_t(bits >> (56 - 8 * i));
    cursor_ += 8;
}

void ParamWriter::AddString(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    // The limit applies after conversion, so a character outside the 16-bit range counts as two
    // units. With 31 units, the last of the 32 slots stays zero and ends the text for ReadString.
    if (units.size() > kMaxStringChars || !Room(kStringParamSize)) {
        overflow_ = true;
        return;
    }
    size_t n = units.size();
    // "AB" is counted as 3, giving 2 + 6 = 8 bytes; "ABC" is also 3 and needs no extra.
    if (n % 2 == 0) ++n;  // one counted zero unit keeps 2 + 2N a multiple of 4
    auto b = block_.MutableBytes();
    // The count is big-endian while the units below are little-endian; ReadString depends on that
    // unit order.
    b[cursor_] = uint8_t(n >> 8);
    b[cursor_ + 1] = uint8_t(n);
    for (size_t i = 0; i < units.size(); ++i) {
        b[cursor_ + 2 + 2 * i] = uint8_t(units[i]);
        b[cursor_ + 3 + 2 * i] = uint8_t(units[i] >> 8);
    }
    // The rest of the 32 units stays zero (the block starts zero-filled).
    cursor_ += kStringParamSize;
}

void ParamWriter::AddBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() > 0xFFFF || !Room(2 + bytes.size())) {
        overflow_ = true;
        return;
    }
    auto b = block_.MutableBytes();
    b[cursor_] = uint8_t(bytes.size() >> 8);
    b[cursor_ + 1] = uint8_t(bytes.size());
    // The cursor then moves by prefix plus data rounded up to 4: 5 bytes take 7 and advance 8.
    // From offset 118, 391 bytes end at 511 and would round to 514, so the cursor is held at 512.
    if (!bytes.empty()) std::memcpy(&b[cursor_ + 2], bytes.data(), bytes.size());
    // The padding to a multiple of 4 is not written and may run past the block's end.
    cursor_ = std::min(kHeaderBlockSize, cursor_ + ((2 + bytes.size() + 3) & ~size_t(3)));
}

// --- reader ---

bool ParamReader::Take(size_t n) {
    // Once a read fails, later ones fail too, even if they would fit; otherwise they would decode
    // bytes from the wrong position.
    if (failed_ || cursor_ + n > kHeaderBlockSize) {
        failed_ = true;
        return false;
    }
    return true;
}

std::optional<int32_t> ParamReader::ReadInt() {
    if (!Take(4)) return std::nullopt;
    int32_t v = int32_t(block_.GetBE32(cursor_));
    cursor_ += 4;
    return v;
}

std::optional<double> ParamReader::ReadDouble() {
    if (!Take(8)) return std::nullopt;
    auto b = block_.Bytes();
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | b[cursor_ + i];
    cursor_ += 8;
    return std::bit_cast<double>(bits);
}

std::optional<std::string> ParamReader::ReadString() {
    if (!Take(kStringParamSize)) return std::nullopt;
    auto b = block_.Bytes();
    // The unit count is not trusted: the text is the 32 units up to the first zero.
    std::u16string units;
    for (size_t i = 0; i < 32; ++i) {
        // At i = 31 this reads the last two of the 66 bytes taken above, so text without a zero
        // unit still stays inside the parameter.
        char16_t u = char16_t(b[cursor_ + 2 + 2 * i] | (b[cursor_ + 3 + 2 * i] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    cursor_ += kStringParamSize;
    return Utf16ToUtf8(units);
}

std::optional<std::vector<uint8_t>> ParamReader::ReadBytes() {
    if (!Take(2)) return std::nullopt;
    auto b = block_.Bytes();
    size_t n = size_t(b[cursor_] << 8 | b[cursor_ + 1]);
    // The cursor has not moved since the first check, so this one covers the prefix again plus the
    // data. A received length reaching past the block fails here, before anything is copied.
    if (!Take(2 + n)) return std::nullopt;
    std::vector<uint8_t> out(b.begin() + cursor_ + 2, b.begin() + cursor_ + 2 + n);
    // Must round and clamp exactly as AddBytes does, or the next parameter is read from the wrong
    // offset.
    cursor_ = std::min(kHeaderBlockSize, cursor_ + ((2 + n + 3) & ~size_t(3)));
    return out;
}

std::vector<uint8_t> PadToPackets(std::span<const uint8_t> data) {
    std::vector<uint8_t> out(data.begin(), data.end());
    // Rounds up to whole packets: 1 becomes 512, 512 stays 512, 513 becomes 1024, and empty data
    // stays empty.
    out.resize((data.size() + kHeaderBlockSize - 1) / kHeaderBlockSize * kHeaderBlockSize, 0);
    return out;
}

// --- text ---

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
        else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
        else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
        else { out.push_back(u'\uFFFD'); ++i; continue; }
        // A sequence cut off by the end of the text fails here, which also keeps the loop from
        // reading past the end.
        bool ok = i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            // Skips only the lead byte, so a valid character right after a broken sequence
            // survives. A lone E2 82 gives two U+FFFD.
            ++i;
            continue;
        }
        // Splits into a surrogate pair: U+1F600 leaves F600, whose upper bits give D83D and lower
        // ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate is joined only with a low one directly after it, which the extra
        // increment consumes. Any other surrogate is replaced below and leaves as the three bytes
        // EF BF BD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace korax3300sim

// CReply (see reply.h).
#include "transport/reply.h"

#include <comrt/bstr.h>

#include <cstring>
#include <string>

namespace korax3300 {

CReply::CReply(std::unique_ptr<HeaderBlock> block, SafeArrayHolder bulk)
    : block_(std::move(block)), bulk_(std::move(bulk)) {
    if (block_) {
        replyRoute_.ReadHops(block_->data() + offsets::kReplyRoute);
        replyRoute_.SetDepth(GetLE16(block_->data() + offsets::kReplyDepth));
    }
}

// The hop cursor lives inside the block, so it moves along and LastHop still answers for the new
// owner. Without its block the donor's Code is 0xFFFF.
void CReply::TakeOver(CReply& donor) {
    block_ = std::move(donor.block_);
    bulk_ = std::move(donor.bulk_);
    replyRoute_ = donor.replyRoute_;
    cursor_ = offsets::kParameters;
    donor.cursor_ = offsets::kParameters;
    donor.replyRoute_ = {};
}

uint32_t CReply::Code() const { return block_ ? GetBE32(block_->data() + offsets::kCode) : kCodeClose; }

// With a cursor of 1 the type is read 8 bytes into the destination route and the index 12 bytes
// in, and 2 is written back to the block. With a cursor of 5 or more both stay 0 and the block is
// unchanged.
void CReply::PopHop(uint32_t* type, uint32_t* index) {
    *type = 0, *index = 0;
    if (!block_) return;
    uint8_t* b = block_->data();
    uint32_t cursor = GetLE32(b + offsets::kHopCursor);
    if (cursor >= kRouteHops) return;
    *type = GetLE32(b + offsets::kDestinationRoute + 8 * cursor);
    *index = GetLE32(b + offsets::kDestinationRoute + 8 * cursor + 4);
    PutLE32(b + offsets::kHopCursor, cursor + 1);
}

Hop CReply::LastHop() const {
    if (!block_) return {};
    const uint8_t* b = block_->data();
    uint32_t cursor = GetLE32(b + offsets::kHopCursor);
    // A cursor of 5 is valid here, unlike in NextHop, because it means the fifth hop was the last
    // one taken.
    if (cursor == 0 || cursor > kRouteHops) return {};
    return {GetLE32(b + offsets::kDestinationRoute + 8 * (cursor - 1)),
            GetLE32(b + offsets::kDestinationRoute + 8 * (cursor - 1) + 4)};
}

Hop CReply::NextHop() const {
    if (!block_) return {};
    const uint8_t* b = block_->data();
    uint32_t cursor = GetLE32(b + offsets::kHopCursor);
    if (cursor >= kRouteHops) return {};
    return {GetLE32(b + offsets::kDestinationRoute + 8 * cursor), GetLE32(b + offsets::kDestinationRoute + 8 * cursor + 4)};
}

const uint8_t* CReply::Take(size_t size) {
    if (!block_) return nullptr;
    if (cursor_ + size > kHeaderBlockSize) {
        // Moving to the end makes the later reads fail as well, so they cannot pick up bytes at a
        // wrong position after a short one.
        cursor_ = kHeaderBlockSize;
        return nullptr;
    }
    const uint8_t* p = block_->data() + cursor_;
    cursor_ += size;
    return p;
}

int32_t CReply::ReadInt() {
    const uint8_t* p = Take(4);
    return p ? int32_t(GetBE32(p)) : 0;
}

double CReply::ReadDouble() {
    const uint8_t* p = Take(8);
    if (!p) return 0.0;
    // The high half comes first, each half big-endian; the bits are then copied unchanged into the
    // double.
    uint64_t bits = (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

BSTR CReply::ReadString() {
    if (!block_) return nullptr;
    // 66 bytes are the 2-byte count and 32 units of 2 bytes. The whole field is consumed however
    // short the text is. The units are little-endian, unlike the numbers. With fewer than 66 bytes
    // left the text is empty.
    const uint8_t* p = Take(66);
    std::u16string text;
    if (p) {
        for (size_t i = 0; i < 32; ++i) {
            char16_t c = char16_t(GetLE16(p + 2 + 2 * i));
            if (c == 0) break;
            text.push_back(c);
        }
    }
    return comrt::AllocBstr(text);
}

std::span<const uint8_t> CReply::ReadCharArray() {
    const uint8_t* p = Take(2);
    if (!p) return {};
    size_t n = GetBE16(p);
    size_t start = cursor_;
    if (start + n > kHeaderBlockSize) {
        cursor_ = kHeaderBlockSize;
        return {};
    }
    // The count and the bytes together are padded to a multiple of 4, and the 2 count bytes are
    // already behind the cursor. For n = 5, 10 rounds down to 8, less 2 is 6: five bytes and one
    // of padding. For n = 2 there is no padding. The minimum stops padding from passing the
    // block's end.
    cursor_ = std::min(kHeaderBlockSize, start + ((2 + n + 3) & ~size_t(3)) - 2);
    return {block_->data() + start, n};
}

uint32_t CReply::BulkElementType() const { return block_ ? GetBE32(block_->data() + offsets::kBulkType) : 0; }

}  // namespace korax3300

// CMessage (see message.h).
#include "transport/message.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korax3300 {
namespace {

constexpr size_t kStringUnits = 32;

// The unit count a text travels with: odd, so that the field stays 4-byte aligned.
size_t UnitCount(size_t length) { return length % 2 == 0 ? length + 1 : length; }

}  // namespace

size_t StringParameterSize(size_t length) {
    size_t n = UnitCount(length);
    return n < kStringUnits ? 2 + 2 * kStringUnits : 2 + 2 * n;
}

CMessage::CMessage(uint32_t code) : block_(std::make_unique<HeaderBlock>()) {
    block_->fill(0);
    PutBE32(block_->data() + offsets::kCode, code);
}

CMessage::~CMessage() {
    if (ownsBulk_ && bulk_) SafeArrayDestroy(bulk_);
}

uint8_t* CMessage::Reserve(size_t size, size_t advance) {
    // A parameter fits when its bytes end at or before the end of the block.
    if (cursor_ + size > kHeaderBlockSize) {
        overflowed_ = true;
        return nullptr;
    }
    uint8_t* p = block_->data() + cursor_;
    cursor_ = std::min(cursor_ + advance, kHeaderBlockSize);
    return p;
}

void CMessage::AddInt(int32_t value) {
    if (uint8_t* p = Reserve(4, 4)) PutBE32(p, uint32_t(value));
}

void CMessage::AddDouble(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    if (uint8_t* p = Reserve(8, 8)) {
        PutBE32(p, uint32_t(bits >> 32));
        PutBE32(p + 4, uint32_t(bits));
    }
}

void CMessage::AddString(std::u16string_view text) {
    size_t size = StringParameterSize(text.size());
    uint8_t* p = Reserve(size, size);
    if (!p) return;
    size_t n = UnitCount(text.size());
    PutBE16(p, uint16_t(n));
    // The block is zero-filled: the appended zero unit and the padding are already there.
    for (size_t i = 0; i < text.size(); ++i) PutLE16(p + 2 + 2 * i, uint16_t(text[i]));
}

void CMessage::AddDate(DATE date) {
    int day = 0, month = 0, year = 0;
    DateToDayMonthYear(date, &day, &month, &year);
    char text[16];
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", day, month, year);
    std::u16string wide(text, text + std::strlen(text));
    AddString(wide);
}

void CMessage::AddCharArray(std::span<const uint8_t> bytes) {
    // The padding to a multiple of 4 is not written and need not fit (392 bytes end at 512).
    if (bytes.size() > 0xFFFF) {
        overflowed_ = true;
        return;
    }
    size_t field = 2 + bytes.size();
    uint8_t* p = Reserve(field, (field + 3) & ~size_t(3));
    if (!p) return;
    PutBE16(p, uint16_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(p + 2, bytes.data(), bytes.size());
}

void CMessage::SetDestinationRoute(const CRoutingTable& route) {
    route.WriteHops(block_->data() + offsets::kDestinationRoute);
}

void CMessage::SetReplyRoute(const CRoutingTable& route) {
    route.WriteHops(block_->data() + offsets::kReplyRoute);
    PutLE16(block_->data() + offsets::kReplyDepth, uint16_t(route.Depth()));
}

void CMessage::SetBulkData(SAFEARRAY* array, bool owns) {
    if (ownsBulk_ && bulk_ && bulk_ != array) SafeArrayDestroy(bulk_);
    bulk_ = array;
    ownsBulk_ = owns;
}

bool DateToDayMonthYear(DATE date, int* day, int* month, int* year) {
    // 1 January 100 and 31 December 9999, the range of automation dates.
    if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
    // The integer part counts days (towards zero: -1.5 is 29 December 1899, noon).
    int64_t days = int64_t(std::trunc(date));
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm); 1899-12-30 is day -25569.
    int64_t z = days - 25569 + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    *day = int(d), *month = int(m), *year = int(y);
    return true;
}

}  // namespace korax3300

// CMessage: a device message being built for sending. Construct it with its code, append the
// typed parameters in order, set the routes, optionally attach a bulk array, and hand it to the
// communication link (CMfCommunication::Send / SendAndWait, through CMessageSender::Request).
//
// Parameters are packed from offset 118 on in the encodings of the device protocol: integers
// and booleans as 32-bit big-endian, reals as big-endian binary64, strings as a 16-bit unit count
// and up to 32 UTF-16 units in a 66-byte field, byte arrays as a 16-bit count and the bytes. A
// parameter that does not fit in the block is not written and marks the message overflowed; an
// overflowed message is refused by the link with 0x81063502 and never reaches the device.
#pragma once

#include "transport/bulk_array.h"
#include "transport/driver_errors.h"
#include "transport/message_layout.h"
#include "transport/routing_table.h"

#include <comrt/types.h>

#include <memory>
#include <span>
#include <string_view>

namespace korax3300 {

class CMessage {
public:
    explicit CMessage(uint32_t code);
    virtual ~CMessage();
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;

    void AddInt(int32_t value);
    void AddBool(bool value) { AddInt(value ? -1 : 0); }
    void AddDouble(double value);
    // A null or empty text is sent as the empty string.
    void AddString(std::u16string_view text);
    void AddString(const char16_t* text) { AddString(text ? std::u16string_view(text) : std::u16string_view()); }
    // "%02d-%02d-%04d" of the automation date's day, month and year.
    void AddDate(DATE date);
    void AddCharArray(std::span<const uint8_t> bytes);

    void SetDestinationRoute(const CRoutingTable& route);
    void SetReplyRoute(const CRoutingTable& route);
    bool IsOverflowed() const { return overflowed_; }

    // The array travels in the bulk block; with owns the message destroys it.
    void SetBulkData(SAFEARRAY* array, bool owns);
    SAFEARRAY* BulkData() const { return bulk_; }

    uint32_t Code() const { return GetBE32(block_->data()); }
    HeaderBlock& Block() { return *block_; }
    const HeaderBlock& Block() const { return *block_; }
    // Offset of the next parameter.
    size_t Cursor() const { return cursor_; }

private:
    // Reserves size bytes at the cursor, the cursor then advancing by advance; nullptr (and the
    // overflow flag) when the bytes would run past the block.
    uint8_t* Reserve(size_t size, size_t advance);

    SAFEARRAY* bulk_ = nullptr;
    bool ownsBulk_ = false;
    std::unique_ptr<HeaderBlock> block_;
    size_t cursor_ = offsets::kParameters;
    bool overflowed_ = false;
};

// The size a string parameter of `length` characters takes: 66 bytes up to 31 characters, else
// 2 + 2N with N the length rounded up to odd.
size_t StringParameterSize(size_t length);

// Day, month and year of an automation date (days since 30 December 1899); false when the date
// is outside the years 100 to 9999.
bool DateToDayMonthYear(DATE date, int* day, int* month, int* year);

}  // namespace korax3300

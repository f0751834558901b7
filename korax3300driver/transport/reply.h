// CReply: a received device message being read. It owns the header block and the bulk array it
// took over from the receiver (or from another reply), and reads the parameters in order from
// offset 118 with the same encodings CMessage writes.
//
// Everything in a reply came from the device and is untrusted: every read is bounded by the
// block, so a read past its end gives 0 (or no string) and leaves the cursor at the end, and the
// hop cursor of the route is checked before it indexes anything.
//
// A waiting caller creates an empty reply (or a CSettingsReply) and the reply slot hands it the
// block and array of the reply that arrived (TakeOver); the donor is left empty.
#pragma once

#include "transport/bulk_array.h"
#include "transport/message_layout.h"
#include "transport/routing_table.h"

#include <comrt/types.h>

#include <memory>

namespace korax3300 {

class CReply {
public:
    CReply() = default;
    CReply(std::unique_ptr<HeaderBlock> block, SafeArrayHolder bulk);
    virtual ~CReply() = default;
    CReply(const CReply&) = delete;
    CReply& operator=(const CReply&) = delete;

    // Takes the donor's block and array; the donor is left empty and this reply reads from the
    // start of its parameters.
    void TakeOver(CReply& donor);

    bool HasBlock() const { return block_ != nullptr; }
    // The code at offset 0; 0xFFFF without a block.
    uint32_t Code() const;
    // The hop at the hop cursor, which then advances; (0, 0) once past the fifth hop.
    void PopHop(uint32_t* type, uint32_t* index);
    // The hop PopHop returned last; (0, 0) before the first.
    Hop LastHop() const;
    // The hop PopHop would return next, without moving on; (0, 0) past the fifth.
    Hop NextHop() const;

    int32_t ReadInt();
    bool ReadBool() { return ReadInt() != 0; }
    double ReadDouble();
    // A newly allocated string (the caller frees it): the characters of the 32 units after the
    // count, up to the first zero; the count itself is not trusted. nullptr without a block.
    BSTR ReadString();
    // Skips a byte array parameter (count, bytes, padding) and returns its bytes.
    std::span<const uint8_t> ReadCharArray();

    uint32_t BulkElementType() const;
    // Hands the bulk array over to the caller; nullptr when there is none.
    [[nodiscard]] SAFEARRAY* TakeBulkData() { return bulk_.release(); }
    SAFEARRAY* BulkData() const { return bulk_.get(); }

    const HeaderBlock* Block() const { return block_.get(); }
    size_t Cursor() const { return cursor_; }
    // The reply route the message carried (where an answer to it goes).
    const CRoutingTable& ReplyRoute() const { return replyRoute_; }

private:
    // Pointer to size bytes at the cursor, advancing it; nullptr when they are not all there.
    const uint8_t* Take(size_t size);

    std::unique_ptr<HeaderBlock> block_;
    SafeArrayHolder bulk_;
    size_t cursor_ = offsets::kParameters;
    CRoutingTable replyRoute_;
};

}  // namespace korax3300

// The bulk data block of a device message: one typed array of up to three dimensions that
// follows the header block on the data pipes, described by the header fields 90 to 106.
//
// Sending: DescribeBulk checks an automation array and says how it travels (type number, byte
// count, dimensions, innermost first); ForEachBulkChunk hands out its bytes in the pieces that
// are written one by one (the whole data at once, or one piece per string element).
// Receiving: PlanReceivedBulk checks what a received header announces against what this driver
// can rebuild, before anything is allocated; CreateReceivedArray and BuildStringArray rebuild the
// array. Received data is untrusted: a plan is refused with a reason rather than trusted.
#pragma once

#include "transport/message_layout.h"

#include <comrt/safearray.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace korax3300 {

struct SafeArrayDeleter {
    void operator()(SAFEARRAY* psa) const { SafeArrayDestroy(psa); }
};
// Owning holder of one SAFEARRAY.
using SafeArrayHolder = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// Type numbers as they travel at offset 94.
enum BulkType : uint32_t {
    BulkI2 = 2,
    BulkI4 = 3,
    BulkR4 = 4,
    BulkR8 = 5,
    BulkString = 8,
    BulkU4 = 19,  // also booleans and machine unsigned integers
    BulkU1 = 17,  // also 8-bit signed
    BulkU2 = 18,
    BulkI8 = 20,
    BulkU8 = 21,
};

// No Korax3300 message carries a block anywhere near this; a larger count is a broken peer.
inline constexpr uint32_t kMaxBulkBytes = 64u * 1024u * 1024u;

struct BulkDescription {
    uint32_t type = 0;
    uint32_t bytes = 0;
    uint32_t dims[3] = {0, 0, 0};  // innermost first; unused ones 0
    VARTYPE vt = VT_EMPTY;         // the array's own element type
};

// E_FAIL for an element type outside the table, more than three dimensions, a string array of
// more than one dimension, or a block whose size does not fit the header field.
HRESULT DescribeBulk(SAFEARRAY* array, BulkDescription* out);
// Writes the description into offsets 90 to 106 of a header block.
void WriteBulkDescription(const BulkDescription& d, uint8_t* header);

// Calls write with each piece of the block in order and stops at the first failure, which it
// returns. Booleans go out as 32-bit values (true as 0xFFFFFFFF) built in a buffer of their own.
HRESULT ForEachBulkChunk(SAFEARRAY* array, const BulkDescription& d,
                         const std::function<HRESULT(std::span<const uint8_t>)>& write);

// What a received header announces, once checked.
struct ReceivedBulkPlan {
    uint32_t bytes = 0;
    uint32_t type = 0;
    VARTYPE vt = VT_EMPTY;
    UINT dims = 1;
    SAFEARRAYBOUND bounds[3] = {};  // dimension 1 (innermost) first, lower bounds 0
    ULONG elementSize = 0;          // 0 for strings
};

// S_OK with the plan when the header's bulk fields can be rebuilt as an array; otherwise E_FAIL
// and *why says what does not fit (for the log). Bytes 0 is not a plan (no block follows).
HRESULT PlanReceivedBulk(const uint8_t* header, ReceivedBulkPlan* plan, std::string* why);
// A zero-filled array of the planned shape whose data (plan.bytes) the caller reads into.
SafeArrayHolder CreateReceivedArray(const ReceivedBulkPlan& plan);
// Rebuilds a string array from the bytes of its block; E_FAIL and *why when the elements do not
// fill the block exactly (an element that runs past the end, too few or too many).
HRESULT BuildStringArray(const ReceivedBulkPlan& plan, std::span<const uint8_t> bytes, SafeArrayHolder* out,
                         std::string* why);

// The raw bytes of an array of plain elements (all elements, memory order); empty for strings
// and other owning types.
std::span<const uint8_t> ArrayBytes(SAFEARRAY* array);

}  // namespace korax3300

// Bulk arrays in every element type and dimension count: how they are described in the header,
// the bytes of the block, how a received block is rebuilt, and what is refused on either side.
#include "memory_connection.h"

#include "transport/bulk_array.h"
#include "transport/message.h"

#include <comrt/bstr.h>

#include <gtest/gtest.h>

#include <cstring>

namespace korax3300 {
namespace {

using testing::MemoryConnection;

// Copies the raw bytes straight into the array's storage, so the caller must give no more than
// count elements of the type: 2 elements of VT_I2 take 4 bytes. The holder returned owns the
// array.
SafeArrayHolder Vector(VARTYPE vt, std::vector<uint8_t> raw, ULONG count) {
    SafeArrayHolder a(SafeArrayCreateVector(vt, 0, count));
    EXPECT_TRUE(a);
    std::memcpy(a->pvData, raw.data(), raw.size());
    return a;
}

// Gives the four bytes at an offset as they stand, so a test can compare them without choosing a
// byte order.
std::vector<uint8_t> Field(const HeaderBlock& b, size_t off) { return {b.begin() + ptrdiff_t(off), b.begin() + ptrdiff_t(off + 4)}; }

// One row of the round trip. The types before and after are kept apart because the header's type
// number does not tell all the array types apart: VT_BOOL, VT_UI4 and VT_UINT all go as 19, and
// all come back as VT_UI4.
struct TypeCase {
    const char* what;
    VARTYPE vt;
    std::vector<uint8_t> elements;  // 2 elements, as the array holds them
    uint32_t type;                  // at offset 94
    std::vector<uint8_t> block;     // the bulk block
    VARTYPE received;               // the array type on the other side
};

// The values sit at the edges of their types, so that a wrong width or sign shows: 0x80000000 for
// UI4, 0x80 for I1. For BOOL the two bytes FF FF of VARIANT_TRUE become four bytes FF, not 1, so
// two elements fill 8 bytes in the block and only 4 in the array.
const TypeCase kTypes[] = {
    {"I2", VT_I2, {1, 0, 0xFE, 0xFF}, 2, {1, 0, 0xFE, 0xFF}, VT_I2},
    {"I4", VT_I4, {1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 3, 4, 5, 6, 7, 8}, VT_I4},
    {"INT goes as I4", VT_INT, {1, 0, 0, 0, 2, 0, 0, 0}, 3, {1, 0, 0, 0, 2, 0, 0, 0}, VT_I4},
    {"R4", VT_R4, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, 4, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, VT_R4},
    {"R8", VT_R8, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40},
     5, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}, VT_R8},
    {"BOOL widens to 4 bytes", VT_BOOL, {0xFF, 0xFF, 0, 0}, 19, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, VT_UI4},
    {"UI4", VT_UI4, {1, 0, 0, 0x80, 2, 0, 0, 0}, 19, {1, 0, 0, 0x80, 2, 0, 0, 0}, VT_UI4},
    {"UINT goes as UI4", VT_UINT, {3, 0, 0, 0, 4, 0, 0, 0}, 19, {3, 0, 0, 0, 4, 0, 0, 0}, VT_UI4},
    {"I1 goes as UI1", VT_I1, {0x80, 0x7F}, 17, {0x80, 0x7F}, VT_UI1},
    {"UI1", VT_UI1, {0, 0xFF}, 17, {0, 0xFF}, VT_UI1},
    {"UI2", VT_UI2, {0x34, 0x12, 0xFF, 0xFF}, 18, {0x34, 0x12, 0xFF, 0xFF}, VT_UI2},
    {"I8", VT_I8, {1, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 0, 0, 0, 0},
     20, {1, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 0, 0, 0, 0}, VT_I8},
    {"UI8", VT_UI8, {9, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0},
     21, {9, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, VT_UI8},
};

TEST(BulkArray, EveryElementTypeTravelsAndComesBack) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.what);
        SafeArrayHolder a = Vector(c.vt, c.elements, 2);
        CMessage m(0x1234);
        MemoryConnection link;
        // SendMsg writes the description of the array into the header block it is given, which is
        // why the fields are looked at only after the call.
        ASSERT_EQ(link.SendMsg(m.Block(), a.get()), S_OK);
        ASSERT_EQ(link.writes.size(), 2u);
        const HeaderBlock& h = m.Block();
        // The byte count is that of the block as sent, not of the array in memory: for BOOL it is
        // 8.
        EXPECT_EQ(GetBE32(h.data() + 90), c.block.size());
        EXPECT_EQ(GetBE32(h.data() + 94), c.type);
        EXPECT_EQ(GetBE32(h.data() + 98), 2u);
        // A vector has one dimension, and the two unused dimension fields must be zero.
        EXPECT_EQ(GetBE32(h.data() + 102), 0u);
        EXPECT_EQ(GetBE32(h.data() + 106), 0u);
        EXPECT_EQ(link.writes[1].bytes, c.block);

        // From here the link hands back what was sent, so the receiving side is tested on exactly
        // the bytes the sending side made.
        link.Echo();
        std::unique_ptr<HeaderBlock> block;
        SafeArrayHolder back;
        ASSERT_EQ(link.ReceiveMsg(&block, &back), S_OK);
        ASSERT_TRUE(back);
        VARTYPE vt;
        SafeArrayGetVartype(back.get(), &vt);
        EXPECT_EQ(vt, c.received);
        EXPECT_EQ(SafeArrayGetDim(back.get()), 1u);
        EXPECT_EQ(back->rgsabound[0].cElements, 2u);
        auto bytes = ArrayBytes(back.get());
        // The comparison is with the block and not with the original elements, since a widened
        // BOOL array stays widened on the receiving side.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.block);
    }
}

// The header has three dimension fields, and zero marks one that is not used. A 4 by 3 array is
// described as 4, 3, 0 with 48 bytes, and must come back with two dimensions, not with a third one
// of size zero. The sizes within each case differ, so exchanged dimensions would be noticed.
TEST(BulkArray, DimensionsGoInnermostFirstAndComeBackWithoutLeadingZeros) {
    struct {
        std::vector<ULONG> dims;  // dimension 1 (innermost) first
        uint32_t fields[3];
    } cases[] = {{{10}, {10, 0, 0}}, {{4, 3}, {4, 3, 0}}, {{2, 3, 4}, {2, 3, 4}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.dims.size());
        SAFEARRAYBOUND b[3] = {};
        size_t count = 1;
        // The total is built up along with the bounds: for 2, 3 and 4 it ends at 24 elements,
        // which makes 96 bytes at offset 90.
        for (size_t i = 0; i < c.dims.size(); ++i) b[i] = {c.dims[i], 0}, count *= c.dims[i];
        SafeArrayHolder a(SafeArrayCreate(VT_I4, UINT(c.dims.size()), b));
        auto* v = static_cast<int32_t*>(a->pvData);
        // Each element holds its own position in memory, so any reordering on the way changes the
        // bytes compared at the end.
        for (size_t i = 0; i < count; ++i) v[i] = int32_t(i);
        CMessage m(0x1000);
        MemoryConnection link;
        ASSERT_EQ(link.SendMsg(m.Block(), a.get()), S_OK);
        EXPECT_EQ(GetBE32(m.Block().data() + 90), count * 4);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(GetBE32(m.Block().data() + 98 + 4 * i), c.fields[i]);
        // The elements are little-endian, while the header fields just checked are big-endian.
        EXPECT_EQ(GetLE32(link.writes[1].bytes.data() + 4), 1u);  // memory order: element 1 second

        link.Echo();
        std::unique_ptr<HeaderBlock> block;
        SafeArrayHolder back;
        ASSERT_EQ(link.ReceiveMsg(&block, &back), S_OK);
        ASSERT_TRUE(back);
        ASSERT_EQ(SafeArrayGetDim(back.get()), c.dims.size());
        for (size_t i = 0; i < c.dims.size(); ++i) EXPECT_EQ(back->rgsabound[i].cElements, c.dims[i]);
        EXPECT_EQ(std::memcmp(back->pvData, a->pvData, count * 4), 0);
    }
}

// A string element goes as a 16-bit count of units, the terminating zero included, and then the
// units. "AB" gives the count 3 and three units, 2 + 6 = 8 bytes, which agrees with 2 x 2 + 4.
TEST(BulkArray, StringArraysTravelElementByElement) {
    SafeArrayHolder a(SafeArrayCreateVector(VT_BSTR, 0, 3));
    auto* s = static_cast<BSTR*>(a->pvData);
    // The strings belong to the array from here on and are freed together with it.
    s[0] = comrt::AllocBstr(u"AB");
    s[1] = comrt::AllocBstr(u"");
    s[2] = nullptr;  // absent: count 1 and one zero unit
    CMessage m(0x1000);
    MemoryConnection link;
    ASSERT_EQ(link.SendMsg(m.Block(), a.get()), S_OK);
    EXPECT_EQ(GetBE32(m.Block().data() + 90), 8u + 4 + 4);  // 2 x length + 4 each
    EXPECT_EQ(GetBE32(m.Block().data() + 94), 8u);
    EXPECT_EQ(GetBE32(m.Block().data() + 98), 3u);
    ASSERT_EQ(link.writes.size(), 4u);  // the header, then one write per element
    EXPECT_EQ(link.writes[1].bytes, (std::vector<uint8_t>{3, 0, 'A', 0, 'B', 0, 0, 0}));
    // An empty string and an absent one give the same four bytes, so the receiver cannot tell them
    // apart.
    EXPECT_EQ(link.writes[2].bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(link.writes[3].bytes, (std::vector<uint8_t>{1, 0, 0, 0}));

    link.Echo();
    std::unique_ptr<HeaderBlock> block;
    SafeArrayHolder back;
    ASSERT_EQ(link.ReceiveMsg(&block, &back), S_OK);
    ASSERT_TRUE(back);
    auto* r = static_cast<BSTR*>(back->pvData);
    EXPECT_EQ(comrt::View(r[0]), u"AB");
    EXPECT_EQ(SysStringLen(r[1]), 0u);
    // The length is checked instead of the pointer: SysStringLen gives 0 for a null string as well
    // as for an empty one.
    EXPECT_EQ(SysStringLen(r[2]), 0u);
}

// Strings go only in one dimension, and VT_VARIANT and VT_DATE have no place in a bulk block. The
// refusal has to come before the header is written, because a header already sent would announce
// bytes that never follow.
TEST(BulkArray, ArraysThatCannotTravelAreRefusedBeforeAnythingIsSent) {
    SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    SafeArrayHolder strings2d(SafeArrayCreate(VT_BSTR, 2, two));
    SafeArrayHolder variants(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    SafeArrayHolder dates(SafeArrayCreateVector(VT_DATE, 0, 2));
    // The loop only borrows the arrays; the three holders above keep them alive and destroy them.
    for (SAFEARRAY* a : {strings2d.get(), variants.get(), dates.get()}) {
        CMessage m(0x1000);
        MemoryConnection link;
        EXPECT_EQ(link.SendMsg(m.Block(), a), E_FAIL);
        EXPECT_TRUE(link.writes.empty());
    }
}

// Builds the header of a received message by hand, so that a test can announce what SendMsg would
// not produce. The code at offset 0 and the five fields from 90 to 106 are big-endian, and
// everything else is zero.
HeaderBlock Announcing(uint32_t bytes, uint32_t type, uint32_t d1, uint32_t d2 = 0, uint32_t d3 = 0) {
    HeaderBlock h{};
    PutBE32(h.data(), 0x3000);
    PutBE32(h.data() + 90, bytes);
    PutBE32(h.data() + 94, type);
    PutBE32(h.data() + 98, d1);
    PutBE32(h.data() + 102, d2);
    PutBE32(h.data() + 106, d3);
    return h;
}

// PlanReceivedBulk judges the header alone, before any data. Ten 4-byte integers need 40 bytes, so
// both 36 and 44 are refused. 0x10000 x 0x10000 is 2 to the power of 32, which a 32-bit product
// would turn into 0. The 0xFFFFFFF0 single bytes do agree with their dimension, so only the size
// limit stops them. A hundred strings need 200 bytes for their counts alone, and 8 are announced.
TEST(BulkArray, ReceivedDescriptionsThatDoNotFitAreRefusedWithAReason) {
    struct {
        const char* fault;
        HeaderBlock header;
        const char* reason;
    } cases[] = {
        {"count too small for the dimensions", Announcing(36, 3, 10), "do not make 36 bytes"},
        {"count too large for the dimensions", Announcing(44, 3, 10), "do not make 44 bytes"},
        {"a zero middle dimension", Announcing(40, 3, 10, 0, 1), "do not make"},
        {"dimensions whose product wraps 32 bits", Announcing(4, 3, 0x10000, 0x10000, 1), "do not make"},
        {"an unknown element type", Announcing(4, 11, 1), "unknown bulk element type 11"},
        {"a count beyond any message", Announcing(0xFFFFFFF0, 17, 0xFFFFFFF0), "larger than any message"},
        {"a string array of two dimensions", Announcing(16, 8, 2, 2), "string array of 2 dimensions"},
        {"more strings than bytes", Announcing(8, 8, 100), "cannot fit"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ReceivedBulkPlan plan;
        std::string why;
        EXPECT_EQ(PlanReceivedBulk(c.header.data(), &plan, &why), E_FAIL);
        // Only a part of the text is looked for, which ties the refusal to its cause without
        // fixing the whole wording.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// These blocks pass the plan, which knows only the total and the number of strings; the faults
// appear when the elements are walked. 65535 units would need 131070 bytes where 4 are left. In
// the second case the elements take 8 and 4 bytes, so a third would start at 12, the end of the
// block. In the third, one element uses 4 of the 8 bytes.
TEST(BulkArray, StringBlocksMustBeFilledExactlyByTheirElements) {
    struct {
        const char* fault;
        std::vector<uint8_t> block;
        uint32_t count;
        const char* reason;
    } cases[] = {
        {"a unit count of 65535", {0xFF, 0xFF, 'a', 0, 0, 0}, 1, "claims 65535 units"},
        {"fewer elements than announced", {3, 0, 'a', 0, 'b', 0, 'c', 0, 1, 0, 0, 0}, 3, "starts past the end"},
        {"bytes left over", {1, 0, 0, 0, 1, 0, 0, 0}, 1, "left over"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fault);
        HeaderBlock h = Announcing(uint32_t(c.block.size()), 8, c.count);
        ReceivedBulkPlan plan;
        std::string why;
        // An ASSERT, because BuildStringArray works from the plan and means nothing without one.
        ASSERT_EQ(PlanReceivedBulk(h.data(), &plan, &why), S_OK) << why;
        SafeArrayHolder out;
        EXPECT_EQ(BuildStringArray(plan, c.block, &out, &why), E_FAIL);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // A failure hands out no half-filled array.
        EXPECT_FALSE(out);
    }
}

// A refused description does not fail the receive. The 36 announced bytes still have to be read,
// or the next header would be taken from the middle of them.
TEST(BulkArray, ARefusedBlockIsReadOffThePipeAndTheNextMessageStaysInStep) {
    MemoryConnection link;
    HeaderBlock bad = Announcing(36, 3, 10);  // 36 bytes for ten 4-byte integers
    // The filler differs from anything in the second message, so leftover bytes could not pass for
    // its header.
    link.QueueMessage(bad, std::vector<uint8_t>(36, 0xEE));
    HeaderBlock good = Announcing(8, 3, 2);
    PutBE32(good.data(), 0x3001);
    std::vector<uint8_t> goodData = {1, 0, 0, 0, 2, 0, 0, 0};
    link.QueueMessage(good, goodData);

    std::unique_ptr<HeaderBlock> block;
    SafeArrayHolder bulk;
    ASSERT_EQ(link.ReceiveMsg(&block, &bulk), S_OK);
    EXPECT_EQ(GetBE32(block->data()), 0x3000u);
    EXPECT_FALSE(bulk);  // delivered without its bulk data
    ASSERT_EQ(link.ReceiveMsg(&block, &bulk), S_OK);
    EXPECT_EQ(GetBE32(block->data()), 0x3001u);
    ASSERT_TRUE(bulk);
    EXPECT_EQ(static_cast<int32_t*>(bulk->pvData)[1], 2);
    // Both messages have been used up to the last byte.
    EXPECT_EQ(link.dataPos, link.data.size());
}

// The header promises 40 bytes and only 12 come. The message is still delivered, without an array,
// and the lost connection is reported by the next receive.
TEST(BulkArray, AShortBlockIsRefusedAndTheReservedBytesAreCleared) {
    MemoryConnection link;
    HeaderBlock h = Announcing(40, 3, 10);
    // Announcing ends its fields at offset 109, so these eight bytes touch none of them.
    std::memset(h.data() + 110, 0xAA, 8);
    link.QueueMessage(h, std::vector<uint8_t>(12, 1));  // the device stops after 12 bytes
    std::unique_ptr<HeaderBlock> block;
    SafeArrayHolder bulk;
    ASSERT_EQ(link.ReceiveMsg(&block, &bulk), S_OK);
    EXPECT_FALSE(bulk);
    EXPECT_EQ(GetLE32(block->data() + 110), 0u);
    EXPECT_EQ(GetLE32(block->data() + 114), 0xAAAAAAAAu);  // 114-117 are left alone
    // The device went away: the failure ends the receive.
    EXPECT_EQ(link.ReceiveMsg(&block, &bulk), E_FAIL);
}

TEST(BulkArray, WithoutAnArrayTheByteCountIsCleared) {
    CMessage m(0x1000);
    // A count left in the header from before would make the receiver wait for 1234 bytes that
    // never come, so sending without an array has to write zero over it.
    PutBE32(m.Block().data() + 90, 1234);
    MemoryConnection link;
    ASSERT_EQ(link.SendMsg(m.Block(), nullptr), S_OK);
    EXPECT_EQ(Field(m.Block(), 90), std::vector<uint8_t>(4, 0));
    // The header is the only write; no empty block follows it.
    EXPECT_EQ(link.writes.size(), 1u);
}

}  // namespace
}  // namespace korax3300

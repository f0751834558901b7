// The device message format byte by byte: the header fields, every parameter encoding, the
// overflow rule, routes, the reply readers and the settings reply.
#include "transport/message.h"
#include "transport/reply.h"
#include "transport/settings_reply.h"

#include <comrt/bstr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korax3300 {
namespace {

// Builds messages and replies in memory and checks them against bytes worked out by hand; no
// connection takes part. The writing tests fill a CMessage, then compare its cursor and ranges of
// its 512-byte block, cut out with Bytes. The reading tests wrap such a block, or one written by
// hand, in a CReply, and the settings tests pass it on to a CSettingsReply with TakeOver. Reads
// must follow the order of the writes, because a field is found by the cursor and carries no tag.
std::vector<uint8_t> Bytes(const HeaderBlock& b, size_t from, size_t n) {
    return std::vector<uint8_t>(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + n));
}

// A reply made from a block written by hand.
std::unique_ptr<CReply> ReplyOf(const HeaderBlock& b) {
    // The reply takes ownership of its block, so it gets a copy and the caller's block or message
    // stays usable.
    auto block = std::make_unique<HeaderBlock>(b);
    return std::make_unique<CReply>(std::move(block), SafeArrayHolder());
}

TEST(MessageHeader, FreshMessageIsZeroExceptTheBigEndianCode) {
    CMessage m(0x1089);
    EXPECT_EQ(Bytes(m.Block(), 0, 4), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x89}));
    // ASSERT stops at the first wrong byte; EXPECT could report up to 508 of them.
    for (size_t i = 4; i < kHeaderBlockSize; ++i) ASSERT_EQ(m.Block()[i], 0) << "offset " << i;
    EXPECT_EQ(m.Cursor(), 118u);
    EXPECT_FALSE(m.IsOverflowed());
}

TEST(MessageHeader, RoutesGoToTheirOffsetsLittleEndian) {
    CRoutingTable mainframe;
    mainframe.Init({{DestMainframe, 0}});
    mainframe.SetDepth(2);
    CRoutingTable channel = mainframe;
    channel.AppendHop(DestRecorder, 1);
    channel.AppendHop(DestChannel, 3);
    CRoutingTable slot;
    // Four different bytes make a wrong byte order visible: 0x01020304 must appear as 04 03 02 01.
    slot.Init({{DestReplySlot, 0}, {DestReplySlot, 0x01020304}});
    slot.SetDepth(2);

    CMessage m(1);
    m.SetDestinationRoute(channel);
    m.SetReplyRoute(slot);
    // A hop is two 32-bit values, target and index, so the three hops fill 4..27. The first
    // target, 0x1005, appears as 05 10 00 00.
    EXPECT_EQ(Bytes(m.Block(), 4, 24), (std::vector<uint8_t>{0x05, 0x10, 0, 0, 0, 0, 0, 0,   //
                                                              0x01, 0, 0, 0, 0x01, 0, 0, 0,    //
                                                              0x03, 0, 0, 0, 0x03, 0, 0, 0}));
    EXPECT_EQ(Bytes(m.Block(), 28, 16), std::vector<uint8_t>(16, 0));  // empty hops
    EXPECT_EQ(Bytes(m.Block(), 44, 4), std::vector<uint8_t>(4, 0));    // hop cursor
    EXPECT_EQ(Bytes(m.Block(), 48, 16), (std::vector<uint8_t>{0x00, 0x10, 0, 0, 0, 0, 0, 0,  //
                                                               0x00, 0x10, 0, 0, 0x04, 0x03, 0x02, 0x01}));
    // The reply route's five hops take 48..87; its depth follows as a 16-bit little-endian value,
    // here the 2 given to SetDepth.
    EXPECT_EQ(Bytes(m.Block(), 88, 2), (std::vector<uint8_t>{2, 0}));
}

TEST(RoutingTable, AppendFillsTheFirstEmptyHopAndStopsAtFive) {
    CRoutingTable t;
    // The sixth hop (6, 60) finds no empty place and is dropped without disturbing the first five.
    for (uint32_t i = 1; i <= 6; ++i) t.AppendHop(i, i * 10);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(t.Hops()[i], (Hop{i + 1, (i + 1) * 10}));
    CRoutingTable init;
    // The fifth place stays empty after Init, so one hop can still be appended to a route that was
    // initialised with four.
    init.Init({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});  // at most four are taken
    EXPECT_EQ(init.Hops()[4], Hop{});
}

// The bytes compared can be fewer than the cursor's advance. Three array bytes list 6 expected
// bytes but advance by 8, so the last two padding bytes count in the advance without being
// compared.
struct ParameterCase {
    const char* what;
    std::function<void(CMessage&)> add;
    std::vector<uint8_t> expected;  // from offset 118
    size_t advance;
};

// Builds the expected image of a string that fits the minimum field: a 2-byte big-endian count,
// then room for 32 little-endian units, 66 bytes in total. The caller passes the units with any
// appended zero and at most 32 of them. {'A', 'B', 0} gives 00 03 41 00 42 00 00 00 and then
// zeros.
std::vector<uint8_t> StringField(std::vector<uint16_t> units) {
    std::vector<uint8_t> f(66, 0);
    f[0] = uint8_t(units.size() >> 8);
    f[1] = uint8_t(units.size());
    for (size_t i = 0; i < units.size(); ++i) f[2 + 2 * i] = uint8_t(units[i]), f[3 + 2 * i] = uint8_t(units[i] >> 8);
    return f;
}

TEST(MessageParameters, EveryEncodingByteForByte) {
    // Strings of even length get a zero unit that is counted, odd ones do not, so "AB" and "ABC"
    // both have count 3. Dates are strings of the form dd-mm-yyyy, made from the whole days since
    // 1899-12-30 with the time dropped: 45356.75 is day 45356, and -1.5 is day -1, 29 December
    // 1899.
    const ParameterCase cases[] = {
        {"int", [](CMessage& m) { m.AddInt(0x01020304); }, {1, 2, 3, 4}, 4},
        {"negative int", [](CMessage& m) { m.AddInt(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}, 4},
        {"true is -1", [](CMessage& m) { m.AddBool(true); }, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
        {"double big-endian", [](CMessage& m) { m.AddDouble(1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 8},
        {"AB: count 3 with the appended zero", [](CMessage& m) { m.AddString(u"AB"); },
         StringField({'A', 'B', 0}), 66},
        {"ABC: count 3", [](CMessage& m) { m.AddString(u"ABC"); }, StringField({'A', 'B', 'C'}), 66},
        {"empty: count 1", [](CMessage& m) { m.AddString(u""); }, StringField({0}), 66},
        {"absent: count 1", [](CMessage& m) { m.AddString(static_cast<const char16_t*>(nullptr)); },
         StringField({0}), 66},
        {"UTF-16 little-endian units", [](CMessage& m) { m.AddString(u"\u00e9\u20ac"); },
         StringField({0xE9, 0x20AC, 0}), 66},
        {"date 5 March 2024", [](CMessage& m) { m.AddDate(45356.75); },
         StringField({'0', '5', '-', '0', '3', '-', '2', '0', '2', '4', 0}), 66},
        {"date before 1899-12-30", [](CMessage& m) { m.AddDate(-1.5); },
         StringField({'2', '9', '-', '1', '2', '-', '1', '8', '9', '9', 0}), 66},
        {"3 bytes: count, bytes, padding to 8", [](CMessage& m) { m.AddCharArray(std::vector<uint8_t>{1, 0x0A, 0xFF}); },
         {0, 3, 1, 0x0A, 0xFF, 0}, 8},
        {"2 bytes need no padding", [](CMessage& m) { m.AddCharArray(std::vector<uint8_t>{7, 8}); }, {0, 2, 7, 8}, 4},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(c.what);
        CMessage m(0x1000);
        c.add(m);
        EXPECT_EQ(Bytes(m.Block(), 118, c.expected.size()), c.expected);
        EXPECT_EQ(m.Cursor(), 118 + c.advance);
        EXPECT_FALSE(m.IsOverflowed());
    }
}

TEST(MessageParameters, LongStringsAreWrittenWholeAndShiftWhatFollows) {
    CMessage m(0x1000);
    std::u16string s32(32, u'x');
    m.AddString(s32);  // N = 33, 68 bytes, no padding
    EXPECT_EQ(Bytes(m.Block(), 118, 2), (std::vector<uint8_t>{0, 33}));
    EXPECT_EQ(m.Cursor(), 118u + 68);
    // 31 units need 2 + 62 = 64 bytes and are raised to the minimum of 66. 32 units become 33 with
    // the appended zero, so 32 and 33 both need 2 + 66 = 68.
    EXPECT_EQ(StringParameterSize(31), 66u);
    EXPECT_EQ(StringParameterSize(32), 68u);
    EXPECT_EQ(StringParameterSize(33), 68u);
}

TEST(MessageParameters, OverflowSetsTheFlagAndWritesNothing) {
    CMessage m(0x1000);
    for (int i = 0; i < 6; ++i) m.AddString(u"x");  // five end at 448, a sixth would end at 514
    EXPECT_TRUE(m.IsOverflowed());
    // The refused sixth string leaves the cursor at 448, where the fifth ended.
    EXPECT_EQ(m.Cursor(), 118u + 5 * 66);

    // With 8 bytes of room left an int fits, and a following string overflows and writes nothing.
    CMessage n(0x1000);
    for (int i = 0; i < 5; ++i) n.AddString(u"x");
    // 448 + 14 * 4 = 504, which leaves the 8 bytes this part needs.
    for (int i = 0; i < 14; ++i) n.AddInt(i);
    ASSERT_EQ(n.Cursor(), 504u);
    ASSERT_FALSE(n.IsOverflowed());
    n.AddInt(7);
    EXPECT_FALSE(n.IsOverflowed());
    n.AddString(u"y");
    EXPECT_TRUE(n.IsOverflowed());
    EXPECT_EQ(Bytes(n.Block(), 508, 4), std::vector<uint8_t>(4, 0));
    n.AddInt(8);  // later appends are tried on their own sizes
    EXPECT_EQ(Bytes(n.Block(), 508, 4), (std::vector<uint8_t>{0, 0, 0, 8}));
    n.AddInt(9);  // no room: the block is full
    EXPECT_EQ(n.Cursor(), 512u);

    // A parameter that ends exactly at the end of the block fits: 392 image bytes fill 118..511.
    CMessage image(0x1075);
    // The 2-byte count at 118 and 392 bytes from 120 end at 512. The count 392 is 0x0188, high
    // byte first.
    std::vector<uint8_t> block(392, 0x5A);
    image.AddCharArray(block);
    EXPECT_FALSE(image.IsOverflowed());
    EXPECT_EQ(Bytes(image.Block(), 118, 2), (std::vector<uint8_t>{0x01, 0x88}));
    EXPECT_EQ(image.Block()[511], 0x5A);
    // One byte more would write past the block: refused instead.
    CMessage tooLong(0x1075);
    tooLong.AddCharArray(std::vector<uint8_t>(393, 1));
    EXPECT_TRUE(tooLong.IsOverflowed());
}

TEST(Reply, ReadsWhatAMessageWrote) {
    CMessage m(0x306E);
    m.AddInt(-7);
    m.AddDouble(-2.5);
    m.AddString(u"KORAX3300");
    m.AddBool(true);
    m.AddCharArray(std::vector<uint8_t>{9, 8, 7});
    // This last integer comes back right only if writer and reader agree on the size of each field
    // before it, including the padding after the three array bytes: the fields start at 118, 122,
    // 130, 196, 200 and 208.
    m.AddInt(42);
    auto r = ReplyOf(m.Block());
    EXPECT_EQ(r->Code(), 0x306Eu);
    EXPECT_EQ(r->ReadInt(), -7);
    EXPECT_EQ(r->ReadDouble(), -2.5);
    comrt::BStr s;
    s.Attach(r->ReadString());
    EXPECT_EQ(s.View(), u"KORAX3300");
    EXPECT_TRUE(r->ReadBool());
    auto bytes = r->ReadCharArray();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(r->ReadInt(), 42);
}

TEST(Reply, UntrustedFieldsAreBoundedByTheBlock) {
    HeaderBlock b{};
    b[118] = 0xFF, b[119] = 0xFF;  // a string count of 65535
    for (int i = 0; i < 32; ++i) b[120 + 2 * i] = 'a';
    auto r = ReplyOf(b);
    comrt::BStr s;
    s.Attach(r->ReadString());
    EXPECT_EQ(s.Length(), 32u);  // the count is ignored: at most the 32 units of the field
    // The cursor moves by the fixed field size, whatever the count claims, so a wrong count cannot
    // shift the fields behind the string.
    EXPECT_EQ(r->Cursor(), 118u + 66);
    // Reading on past the end gives zeros and no string, never bytes behind the block.
    for (int i = 0; i < 200; ++i) r->ReadDouble();
    // From 184 there is room for 328 / 8 = 41 doubles; the other 159 reads leave the cursor at the
    // end.
    EXPECT_EQ(r->Cursor(), 512u);
    EXPECT_EQ(r->ReadInt(), 0);
    comrt::BStr empty;
    empty.Attach(r->ReadString());
    EXPECT_EQ(empty.Length(), 0u);

    // A byte array whose count runs past the block.
    HeaderBlock c{};
    c[118] = 0x01, c[119] = 0x00;  // 256 bytes from 120 would end at 376: fine
    // The first array takes 2 + 256 = 258 bytes, padded to 260, so the next count lies at 118 +
    // 260 = 378.
    c[378] = 0xFF, c[379] = 0xFF;  // the next field (after the padding): 65535 bytes, refused
    auto rc = ReplyOf(c);
    EXPECT_EQ(rc->ReadCharArray().size(), 256u);
    EXPECT_TRUE(rc->ReadCharArray().empty());
    // A refused array moves the cursor to the end of the block, because the place of the next
    // field can no longer be known.
    EXPECT_EQ(rc->Cursor(), 512u);
}

TEST(Reply, WithoutABlockEverythingIsEmpty) {
    CReply r;
    EXPECT_EQ(r.Code(), 0xFFFFu);
    EXPECT_EQ(r.ReadInt(), 0);
    EXPECT_EQ(r.ReadDouble(), 0.0);
    EXPECT_EQ(r.ReadString(), nullptr);
    // Starting at 9 shows that PopHop stores zeros itself and does not leave the caller's values
    // as they were.
    uint32_t t = 9, i = 9;
    r.PopHop(&t, &i);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(i, 0u);
}

TEST(Reply, PopHopWalksFiveHopsThenGivesEmpty) {
    HeaderBlock b{};
    // Hop h has its target at 4 + 8h and its index at 8 + 8h. The fifth ends at 44, where the hop
    // cursor begins.
    for (uint32_t h = 0; h < 5; ++h) PutLE32(b.data() + 4 + 8 * h, 0x100 + h), PutLE32(b.data() + 8 + 8 * h, h);
    auto r = ReplyOf(b);
    for (uint32_t h = 0; h < 5; ++h) {
        uint32_t t, i;
        r->PopHop(&t, &i);
        EXPECT_EQ(t, 0x100 + h);
        EXPECT_EQ(i, h);
        EXPECT_EQ(r->LastHop(), (Hop{0x100 + h, h}));
    }
    uint32_t t, i;
    r->PopHop(&t, &i);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(i, 0u);
    // The position is kept in the block itself, as a little-endian count at 44. Five pops bring it
    // to 5 and the sixth does not raise it.
    EXPECT_EQ(GetLE32(r->Block()->data() + 44), 5u);  // left alone

    HeaderBlock hostile{};
    // Used unchecked as a hop number, this value would point far outside the 512 bytes; it must
    // give an empty hop, as an exhausted route does.
    PutLE32(hostile.data() + 44, 0x7FFFFFFF);  // a hop cursor from the device
    auto h = ReplyOf(hostile);
    h->PopHop(&t, &i);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(h->LastHop(), Hop{});
}

TEST(Reply, TakeOverLeavesTheDonorEmpty) {
    CMessage m(0x1234);
    m.AddInt(5);
    auto donor = ReplyOf(m.Block());
    // Moves the donor's cursor to 122, so the 5 read below proves that TakeOver starts the new
    // reader at 118 again.
    donor->ReadInt();
    CReply waiting;
    waiting.TakeOver(*donor);
    EXPECT_EQ(waiting.Code(), 0x1234u);
    EXPECT_EQ(waiting.ReadInt(), 5);  // from the start of the parameters
    EXPECT_FALSE(donor->HasBlock());
    EXPECT_EQ(donor->Code(), 0xFFFFu);
}

TEST(ReplyResultRule, ErrorRepliesBecomeDriverFailures) {
    // A code whose low 16 bits lie in 0x4000..0x4FFF is an error, and those bits are put under
    // 0x81000000: 0x4123 gives 0x81004123. The other codes here give S_OK, so a caller has to look
    // at the code itself to tell them apart.
    struct {
        uint32_t code;
        HRESULT result;
    } cases[] = {
        {0x4123, HRESULT(0x81004123u)}, {0x4003, HRESULT(0x81004003u)}, {0x4FFF, HRESULT(0x81004FFFu)},
        {0x3123, S_OK},                 {0x5011, S_OK},                 {0x306E, S_OK},
        {0x00014123, HRESULT(0x81004123u)},  // only the low 16 bits count
    };
    for (auto& c : cases) EXPECT_EQ(ReplyResult(c.code), c.result) << std::hex << c.code;
}

TEST(SettingsReply, ReadsPairsInStepAndStoresOnlySelectedBits) {
    CMessage m(0x3000);
    m.AddInt(99);  // leading integer, ignored
    m.AddString(u"Name"), m.AddInt(1);  // 0x1, conflict
    m.AddInt(17), m.AddInt(0);          // 0x2
    m.AddInt(1), m.AddInt(0);           // 0x4 (bool)
    m.AddDouble(2.5), m.AddInt(1);      // 0x8
    // Bits 0x2 and 0x4 are left out on purpose: their pairs are in the message and have to be
    // passed over correctly for 0x8 to be found.
    CSettingsReply r(0x1 | 0x8);
    CReply donor(std::make_unique<HeaderBlock>(m.Block()), {});
    r.TakeOver(donor);

    BSTR name = nullptr;
    VARIANT_BOOL conflict = VARIANT_FALSE;
    // Settings are read in the order they were sent, a value and then its conflict number. Leaving
    // out a call, even for an unselected bit, would make the next one start at the wrong field.
    EXPECT_EQ(r.ReadSetting(0x1, &name, &conflict), S_OK);
    EXPECT_EQ(comrt::View(name), u"Name");
    EXPECT_EQ(conflict, VARIANT_TRUE);
    // The string stored through the out pointer belongs to the caller.
    SysFreeString(name);
    LONG value = -1;
    EXPECT_EQ(r.ReadSetting(0x2, &value), S_OK);
    EXPECT_EQ(value, -1);  // not selected: not stored, but read
    VARIANT_BOOL flag = VARIANT_FALSE;
    EXPECT_EQ(r.ReadSetting(0x4, &flag), S_OK);
    // The device sent 1 here, so VARIANT_FALSE shows that the unselected value was read but not
    // stored.
    EXPECT_EQ(flag, VARIANT_FALSE);
    double real = 0;
    EXPECT_EQ(r.ReadSetting(0x8, &real, &conflict), S_OK);
    EXPECT_EQ(real, 2.5);
    EXPECT_EQ(conflict, VARIANT_TRUE);
}

TEST(SettingsReply, ReadItemKeepsTheConflictNumberTheDeviceSent) {
    CMessage m(0x1089);
    m.AddInt(0);
    // Ten characters are sent as eleven units with the appended zero; the text compared below must
    // come back without it.
    m.AddString(u"IES1234567"), m.AddInt(7);
    m.AddInt(42), m.AddInt(-3);
    CSettingsReply r(0x3);
    CReply donor(std::make_unique<HeaderBlock>(m.Block()), {});
    r.TakeOver(donor);
    comrt::BStr text;
    LONG conflict = 0, value = 0;
    // ReadItem gives the conflict as the number itself, here 7 and -3, where ReadSetting reduces
    // it to a VARIANT_BOOL.
    EXPECT_EQ(r.ReadItem(0x1, text.GetAddressOf(), &conflict), S_OK);
    EXPECT_EQ(text.Utf8(), "IES1234567");
    EXPECT_EQ(conflict, 7);
    EXPECT_EQ(r.ReadItem(0x2, &value, &conflict), S_OK);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(conflict, -3);
}

TEST(SettingsReply, ASelectedBitWithoutOutValueFailsEveryLaterRead) {
    CMessage m(0x3000);
    m.AddInt(0);
    // Four pairs, the values 10 to 13 each with conflict 0, so that valid data still follows the
    // read that fails.
    for (int i = 0; i < 4; ++i) m.AddInt(10 + i), m.AddInt(0);
    CSettingsReply r(0xF);
    CReply donor(std::make_unique<HeaderBlock>(m.Block()), {});
    r.TakeOver(donor);
    LONG v = 0;
    EXPECT_EQ(r.ReadSetting(0x1, &v), S_OK);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(r.ReadSetting(0x2, static_cast<LONG*>(nullptr)), E_INVALIDARG);
    // v still holds 10 from the first read; clearing it lets the check below tell whether the
    // failed reply stored anything.
    v = 0;
    EXPECT_EQ(r.ReadSetting(0x4, &v), E_INVALIDARG);
    EXPECT_EQ(v, 0);  // nothing stored once failed
    EXPECT_EQ(r.Result(), E_INVALIDARG);
}

}  // namespace
}  // namespace korax3300

// The simulator's reading and writing of the header block, checked byte by byte against the
// layout (these bytes are what the driver's own codec must produce and accept).
#include "message_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korax3300sim {
namespace {

// Pins the header block to fixed offsets and byte orders, so that a change in the codec shows up
// as a wrong byte. The tests fill a block through setters, a ParamWriter or raw bytes, then
// compare bytes or read back through accessors and a ParamReader. Code, bulk description and
// parameter numbers are big-endian, while route hops, hop cursor and string units are
// little-endian. Parameters start at offset 118 and carry no tags, so they must be read in the
// order they were written.
TEST(HeaderBlockLayout, FreshBlockIsZeroExceptBigEndianCode) {
    HeaderBlock h(0x1089);
    auto b = h.Bytes();
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 0x10);
    EXPECT_EQ(b[3], 0x89);
    for (size_t i = 4; i < kHeaderBlockSize; ++i) ASSERT_EQ(b[i], 0) << "offset " << i;
}

TEST(HeaderBlockLayout, RoutesAreLittleEndianHopsWithDepthAt88) {
    HeaderBlock h(1);
    h.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}}));
    // A hop is two 32-bit words, so index 0x0102 must appear as 02 01, which would expose swapped
    // bytes. The route starts at 48 because five destination hops of 8 bytes take 4 to 43 and the
    // hop cursor takes 44 to 47.
    h.SetReplyRoute(MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, 0x0102}}), 2);
    auto b = h.Bytes();
    const uint8_t dest[] = {0x05, 0x10, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&b[4], dest, sizeof dest), 0);
    const uint8_t reply[] = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0x02, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(&b[48], reply, sizeof reply), 0);
    EXPECT_EQ(b[88], 2);
    EXPECT_EQ(b[89], 0);
    EXPECT_EQ(h.Destination().Length(), 2u);
    EXPECT_EQ(h.ReplyRoute().hops[1].index, 0x0102u);
}

TEST(HeaderBlockLayout, RemainingHopsStartAtTheHopCursor) {
    HeaderBlock h(1);
    h.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}, {kDestChannel, 3}}));
    // The cursor counts hops already passed: at 1 the mainframe hop is skipped and the recorder
    // and channel hops remain.
    h.PutLE32(44, 1);
    auto hops = h.RemainingHops();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0], (Hop{kDestRecorder, 1}));
    h.PutLE32(44, 9);  // a cursor past the fifth hop leaves nothing
    EXPECT_TRUE(h.RemainingHops().empty());
}

TEST(HeaderBlockLayout, BulkDescriptionIsBigEndianAt90To106) {
    HeaderBlock h(0x5011);
    // The first field is the data size in bytes, 40, and not the first dimension, 10. The type and
    // three dimensions follow, 20 bytes in all.
    BulkArray a{3, {10, 0, 0}, std::vector<uint8_t>(40)};
    h.DescribeBulk(a);
    auto b = h.Bytes();
    const uint8_t want[] = {0, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&b[90], want, sizeof want), 0);
}

TEST(ParamLayout, IntegersAndRealsAreBigEndian) {
    HeaderBlock h(1);
    ParamWriter w(h);
    w.AddInt(-2);
    w.AddDouble(1.0);
    auto b = h.Bytes();
    const uint8_t want[] = {0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&b[118], want, sizeof want), 0);
    ParamReader r(h);
    EXPECT_EQ(r.ReadInt(), -2);
    EXPECT_EQ(r.ReadDouble(), 1.0);
}

TEST(ParamLayout, StringsCarryAnOddUnitCountAndTake66Bytes) {
    struct Case {
        const char* text;
        // The count is the text length rounded up to an odd number: 2 gives 3, 3 stays 3, 0 gives
        // 1. The longest case, 31 units, still leaves one zero unit in the 64 bytes after the
        // count.
        uint16_t count;
    } cases[] = {{"AB", 3}, {"ABC", 3}, {"", 1}, {"1234567890123456789012345678901", 31}};
    for (const Case& c : cases) {
        HeaderBlock h(1);
        ParamWriter w(h);
        w.AddString(c.text);
        w.AddInt(7);
        auto b = h.Bytes();
        EXPECT_EQ(b[118] << 8 | b[119], c.count) << c.text;
        for (size_t i = 0; i < std::strlen(c.text); ++i) {
            EXPECT_EQ(b[120 + 2 * i], uint8_t(c.text[i]));  // UTF-16 little-endian
            EXPECT_EQ(b[121 + 2 * i], 0);
        }
        EXPECT_EQ(h.GetBE32(118 + 66), 7u) << "the next parameter starts 66 bytes on (" << c.text << ")";
        ParamReader r(h);
        EXPECT_EQ(r.ReadString(), c.text);
        EXPECT_EQ(r.ReadInt(), 7);
    }
}

TEST(ParamLayout, StringReaderIgnoresTheCountAndStopsAtZero) {
    HeaderBlock h(1);
    auto b = h.MutableBytes();
    b[118] = 0x7F;  // nonsense count
    b[119] = 0xFF;
    b[120] = 'O';
    b[122] = 'K';
    ParamReader r(h);
    EXPECT_EQ(r.ReadString(), "OK");
    // The cursor moves by the full field width, 2 + 64, and not by the two characters found, so a
    // bad count cannot shift later parameters.
    EXPECT_EQ(r.Cursor(), 118u + 66u);
}

TEST(ParamLayout, NonAsciiTextTravelsAsUtf16) {
    HeaderBlock h(1);
    ParamWriter w(h);
    w.AddString("Gr\xC3\xBC\xC3\x9F");  // Grüß
    auto b = h.Bytes();
    EXPECT_EQ(b[124], 0xFC);  // ü = U+00FC
    ParamReader r(h);
    EXPECT_EQ(r.ReadString(), "Gr\xC3\xBC\xC3\x9F");
}

TEST(ParamLayout, ByteArrayOf392FillsTheBlockExactly) {
    HeaderBlock h(0x1075);
    std::vector<uint8_t> data(392);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    ParamWriter w(h);
    w.AddBytes(data);
    // Count and data take 394 bytes, from 118 to exactly 512. Rounding to four would give 396, so
    // padding must not count as overflow when the data itself fits.
    EXPECT_FALSE(w.Overflowed());
    auto b = h.Bytes();
    EXPECT_EQ(b[118], 0x01);  // 392 = 0x0188, big-endian
    EXPECT_EQ(b[119], 0x88);
    EXPECT_EQ(b[120], 0);
    EXPECT_EQ(b[511], uint8_t(391));
    ParamReader r(h);
    EXPECT_EQ(r.ReadBytes(), data);
}

TEST(ParamLayout, ByteArrayFieldsArePaddedToFour) {
    HeaderBlock h(1);
    ParamWriter w(h);
    const uint8_t three[] = {9, 8, 7};
    w.AddBytes(three);
    w.AddInt(5);
    EXPECT_EQ(h.GetBE32(118 + 8), 5u);  // 2 + 3 rounds to 8
    ParamReader r(h);
    EXPECT_EQ(r.ReadBytes(), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(r.ReadInt(), 5);
}

TEST(ParamLayout, ReadsPastTheBlockFailAndStayFailed) {
    HeaderBlock h(1);
    h.MutableBytes()[118] = 0xFF;  // byte count 0xFF00 cannot fit
    ParamReader r(h);
    EXPECT_FALSE(r.ReadBytes());
    EXPECT_TRUE(r.Failed());
    EXPECT_FALSE(r.ReadInt());

    // The failure belongs to the reader and not to the block, so a new reader starts again at 118.
    // After 98 integers 2 bytes are left, too few for another.
    ParamReader ints(h);
    for (int i = 0; i < 98; ++i) ASSERT_TRUE(ints.ReadInt()) << i;  // 118 + 98 * 4 = 510
    EXPECT_FALSE(ints.ReadInt());
}

TEST(ParamLayout, WriterRefusesWhatDoesNotFit) {
    HeaderBlock h(1);
    ParamWriter w(h);
    for (int i = 0; i < 98; ++i) w.AddInt(i);
    EXPECT_FALSE(w.Overflowed());
    w.AddString("x");
    EXPECT_TRUE(w.Overflowed());

    HeaderBlock h2(1);
    ParamWriter w2(h2);
    // 31 characters are the limit: 32 would fill all 64 bytes and leave no zero for the reader to
    // stop at.
    w2.AddString(std::string(32, 'x'));  // would break the 66-byte layout
    EXPECT_TRUE(w2.Overflowed());
    EXPECT_EQ(h2.Bytes()[118], 0);
}

TEST(BulkLayout, DataGoesOutInWholePackets) {
    // 1300 bytes go past two packets (1024), so a third is filled up; an exact multiple gains no
    // extra packet.
    EXPECT_EQ(PadToPackets(std::vector<uint8_t>(1300, 1)).size(), 1536u);
    EXPECT_EQ(PadToPackets(std::vector<uint8_t>(512, 1)).size(), 512u);
    auto p = PadToPackets(std::vector<uint8_t>(3, 1));
    EXPECT_EQ(p.size(), 512u);
    EXPECT_EQ(p[3], 0);
}

}  // namespace
}  // namespace korax3300sim

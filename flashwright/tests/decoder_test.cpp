// The image decoders on files built in the tests: the stream each format gives, the choice of
// decoder by name, and malformed input refused cleanly (the suite runs under ASan, so a read
// or write outside a buffer fails the test too).
#include "image_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace flashwright::test {
namespace {

// Feeds image files built in memory to the decoders and compares the resulting record stream with
// an expected list of records. The usual path is a builder or a literal text, then Decode with a
// format, limit and read size, then Records to split the stream; the small helpers below make the
// expected records. Failing inputs must give an error code, a message and an empty stream. The
// final test checks how a format is chosen from the file name and its first bytes.
constexpr uint32_t kPacked = 0x01590102;  // version 1.02.0345

// A record is a type, a value and data. For type 1, Load, the value is the address at which the
// data belongs.
Record Load(uint32_t address, Bytes data) {
    return {1, address, std::move(data)};
}
Record Entry(uint32_t address) {
    return {2, address, {}};
}
// The version travels in the record's value and there is no data. In the packed number the upper
// half 0x0159 is the build 345, and the bytes 0x01 and 0x02 below it are major and minor.
Record Version() {
    return {3, kPacked, {}};
}
Record End() {
    return {0, kEndRecordValue, {}};
}

// ---- COFF and TI COFF ---------------------------------------------------------------------

TEST(CoffDecoder, LoadsTextAndDataSectionsInOrderWithEntryVersionEnd) {
    // Only .text and .data are loaded, in file order. The .textx section shows that the name is
    // compared as a whole and not by its beginning.
    const Bytes file = BuildCoff(false,
                                 {{".text", 0x1000, {1, 2, 3, 4}},
                                  {".bss", 0x3000, {9, 9}},
                                  {".data", 0x2000, {5, 6}},
                                  {".textx", 0x4000, {7}},
                                  {".comment", 0, {8}}},
                                 0x1004);
    const DecodeOutcome d = Decode(ImageFormat::Coff, file);
    ASSERT_EQ(d.hr, S_OK) << d.error;
    EXPECT_EQ(Records(d.stream),
              (std::vector<Record>{Load(0x1000, {1, 2, 3, 4}), Load(0x2000, {5, 6}), Entry(0x1004), Version(), End()}));
    // The sum is 66 bytes: two Load records of 12 + 4 and 12 + 2, then Entry, Version and End with
    // 12 bytes each.
    EXPECT_EQ(d.stream.size(), 12 + 4 + 12 + 2 + 36u);  // sized exactly
}

TEST(CoffDecoder, ExaminesOnlyTheFirstTenSections) {
    std::vector<CoffSectionSpec> sections;
    // Sections that are not loaded still use up the ten places, so the two .text sections behind
    // them are never looked at. The decode succeeds all the same, with no Load record.
    for (int i = 0; i < 10; ++i) sections.push_back({".bss", 0, {}});
    sections.push_back({".text", 0x100, {1}});
    sections.push_back({".text", 0x200, {2}});
    const DecodeOutcome d = Decode(ImageFormat::Coff, BuildCoff(false, sections, 7));
    ASSERT_EQ(d.hr, S_OK) << d.error;
    EXPECT_EQ(Records(d.stream), (std::vector<Record>{Entry(7), Version(), End()}));
}

TEST(CoffDecoder, ReadsSectionHeadersBeyondTheFirstBlock) {
    // An optional header of 5000 bytes puts the section table past the 4096 bytes read first.
    const DecodeOutcome d = Decode(ImageFormat::Coff, BuildCoff(false, {{".data", 0x80, {1, 2, 3}}}, 0, 0xFFFF, 5000));
    ASSERT_EQ(d.hr, S_OK) << d.error;
    EXPECT_EQ(Records(d.stream)[0], Load(0x80, {1, 2, 3}));
}

// TI files are judged by flags, not by section names. Bit 0x20 or 0x40 loads a section unless 0x10
// is set as well. In 0x2010 the 0x20 lies in the high byte and does not count, so nothing is
// loaded.
TEST(TiCoffDecoder, LoadsSectionsByFlags) {
    struct Case {
        uint32_t flags;
        bool loads;
    } cases[] = {
        {0x20, true},    // text
        {0x40, true},    // data
        {0x60, true},    // both
        {0x30, false},   // text marked copy
        {0x80, false},   // bss
        {0x00, false},   // nothing
        {0x1220, true},  // only the low byte counts
        {0x2010, false},
    };
    for (const Case& c : cases) {
        const DecodeOutcome d =
            Decode(ImageFormat::TiCoff, BuildCoff(true, {{"sect", 0x8000, {0xAB, 0xCD}, c.flags}}, 0x8001));
        ASSERT_EQ(d.hr, S_OK) << d.error;
        std::vector<Record> expected;
        if (c.loads) expected.push_back(Load(0x8000, {0xAB, 0xCD}));
        // Entry, Version and End are expected even when no section was loaded; an image without
        // data is not an error.
        expected.insert(expected.end(), {Entry(0x8001), Version(), End()});
        EXPECT_EQ(Records(d.stream), expected) << "flags 0x" << std::hex << c.flags;
    }
}

// Twelve sections go past the ten at which the plain COFF decoder stops, so this fails if the two
// decoders come to share that limit.
TEST(TiCoffDecoder, ExaminesEverySection) {
    std::vector<CoffSectionSpec> sections;
    for (int i = 0; i < 12; ++i)
        sections.push_back({"s", static_cast<uint32_t>(i * 16), {static_cast<uint8_t>(i)}, 0x20});
    const DecodeOutcome d = Decode(ImageFormat::TiCoff, BuildCoff(true, sections, 0));
    ASSERT_EQ(d.hr, S_OK) << d.error;
    EXPECT_EQ(Records(d.stream).size(), 12 + 3u);
}

TEST(CoffDecoders, RefuseMalformedFilesCleanly) {
    struct Case {
        const char* what;
        bool ti;
        Bytes file;
        HRESULT hr;
    };
    Bytes shortFile = BuildCoff(false, {}, 0);
    // Makes the file shorter than the 4096 bytes the decoder reads first. It has no sections, so
    // section data cannot be the cause of the refusal.
    shortFile.resize(4000);
    // A sound file whose section count, at byte 2, is then overwritten. The headers alone would
    // need 65535 * 48 = 3145680 bytes, so the table must be checked against the file's size before
    // it is read.
    Bytes manySections = BuildCoff(true, {{"s", 0, {1}, 0x20}}, 0);
    Put16(manySections, 2, 65535);  // 65535 headers of 48 bytes do not fit the file
    Bytes tableOutside = BuildCoff(false, {{".text", 0, {1}}}, 0, 0xFFFF, 0xFFFF);
    // The optional header claims 0xFFFF = 65535 bytes, which puts the section table far behind the
    // 8000 bytes that remain.
    tableOutside.resize(8000);
    // In the wrap case 0xFFFFFFF0 + 0x100 is 0xF0 in 32 bits, which would seem to lie inside the
    // file. The range check has to be done in wider arithmetic or without the sum.
    const Case cases[] = {
        {"a file of 4000 bytes", false, shortFile, FW_E_BAD_IMAGE},
        {"an empty TI file", true, {}, FW_E_BAD_IMAGE},
        {"65535 TI sections", true, manySections, FW_E_BAD_IMAGE},
        {"section table past the end", false, tableOutside, FW_E_BAD_IMAGE},
        {"data offset past the end", false, BuildCoff(false, {{".text", 0, {}, 0, 1 << 20, 4}}, 0), FW_E_BAD_IMAGE},
        {"size past the end", false, BuildCoff(false, {{".data", 0, {1, 2}, 0, -1, 0x7FFFFFFF}}, 0), FW_E_BAD_IMAGE},
        {"offset + size wraps at 32 bits", true, BuildCoff(true, {{"s", 0, {}, 0x20, 0xFFFFFFF0, 0x100}}, 0),
         FW_E_BAD_IMAGE},
    };
    for (const Case& c : cases) {
        const DecodeOutcome d = Decode(c.ti ? ImageFormat::TiCoff : ImageFormat::Coff, c.file);
        EXPECT_EQ(d.hr, c.hr) << c.what;
        // Callers may rely on this: a refused file leaves no partial stream, and there is a
        // message to show.
        EXPECT_TRUE(d.stream.empty()) << c.what;
        EXPECT_FALSE(d.error.empty()) << c.what;
    }
}

TEST(CoffDecoders, RefuseAnImageAboveTheLimitBeforeReadingIt) {
    // Sections that each lie in the file but together pass MaxSize: the same 64 KiB three times.
    Bytes data(65536, 0x5A);
    // The second and third sections have no data of their own and point at file offset 4096, where
    // the first section's bytes lie.
    Bytes file =
        BuildCoff(false, {{".text", 0, data}, {".data", 0, {}, 0, 4096, 65536}, {".text", 0, {}, 0, 4096, 65536}}, 0);
    // The limit applies to the finished stream, not to the data alone: 196608 bytes hold the data
    // but not the record headers.
    EXPECT_EQ(Decode(ImageFormat::Coff, file, kPacked, 3 * 65536).hr, FW_E_IMAGE_TOO_LARGE);
    // Three records of 65536 + 12 bytes and 36 for Entry, Version and End make 196680, and a limit
    // of exactly that size is accepted.
    EXPECT_EQ(Decode(ImageFormat::Coff, file, kPacked, 3 * (65536 + 12) + 36).hr, S_OK);
}

// ---- Intel HEX and S-records ------------------------------------------------------------------

TEST(TextDecoders, BuildLoadRecordsFromTextImages) {
    // Expected Load addresses follow from the extension records: a type 02 value of 0x1000 is
    // multiplied by 16, so offset 5 becomes 0x10005, and a type 04 value of 0x0800 becomes the
    // upper half, so offset 2 becomes 0x08000002. Lines of different S-record types still join
    // when their addresses meet.
    struct Case {
        const char* what;
        ImageFormat format;
        const char* text;
        std::vector<Record> loads;
    } cases[] = {
        {"contiguous HEX lines make one record",
         ImageFormat::IntelHex,
         ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n",
         {Load(0, {1, 2, 3, 4, 5, 6, 7, 8})}},
        {"a gap starts a new record",
         ImageFormat::IntelHex,
         ":02001000AABB00\n:0100200011CE\n:00000001FF\n",
         {Load(0x10, {0xAA, 0xBB}), Load(0x20, {0x11})}},
        {"type 04 sets the upper address",
         ImageFormat::IntelHex,
         ":020000040800F2\n:02000200CAFE00\n:00000001FF\n",
         {Load(0x08000002, {0xCA, 0xFE})}},
        {"type 02 sets a segment base",
         ImageFormat::IntelHex,
         ":020000021000EC\n:0100050042B8\n:00000001FF\n",
         {Load(0x10005, {0x42})}},
        {"lower-case digits, other record types ignored",
         ImageFormat::IntelHex,
         ":02000000abcd00\n:0400000300001000E9\n:00000001ff\n",
         {Load(0, {0xAB, 0xCD})}},
        {"text between records and after the end is skipped",
         ImageFormat::IntelHex,
         "junk\n:01000000EE11 trailing words\n\n:00000001FF\n:01000100AA00\n",
         {Load(0, {0xEE})}},
        {"S1 with count 07",
         ImageFormat::SRecord,
         "S00600004844521B\nS1070000AABBCCDD00\nS9030000FC\n",
         {Load(0, {0xAA, 0xBB, 0xCC, 0xDD})}},
        {"S2 and S3 addresses, contiguous",
         ImageFormat::SRecord,
         "S2060100000102F6\nS30700010002030400\nS804000000FB\n",
         {Load(0x010000, {1, 2, 3, 4})}},
        {"S5 ignored, S7 ends",
         ImageFormat::SRecord,
         "S1040010AA41\nS5030001FB\nS70500000000FA\n",
         {Load(0x10, {0xAA})}},
        {"an S1 record without data", ImageFormat::SRecord, "S1030020DC\nS9030000FC\n", {Load(0x20, {})}},
    };
    for (const Case& c : cases) {
        const DecodeOutcome d = Decode(c.format, ToBytes(c.text));
        ASSERT_EQ(d.hr, S_OK) << c.what << ": " << d.error;
        std::vector<Record> expected = c.loads;
        // The text formats give no Entry record, even where the file holds a start address, as the
        // type 03 line does.
        expected.insert(expected.end(), {Version(), End()});
        EXPECT_EQ(Records(d.stream), expected) << c.what;
        // Begins with the 24 bytes of Version and End; each Load adds its 12-byte header and its
        // data. The first case gives 24 + 12 + 8 = 44.
        size_t exact = 24;
        for (const Record& r : c.loads) exact += 12 + r.data.size();
        EXPECT_EQ(d.stream.size(), exact) << c.what;
    }
}

// A text is refused when its end record is missing or a line holds fewer digits than its count
// promises. An S-record count covers address, data and checksum, so it must be at least 3 for S1
// and 5 for S3; the counts of 2 and 0 are too small to subtract from.
TEST(TextDecoders, RefuseMalformedText) {
    // One line of 1048576 digits without a line break, longer than the decoders' read window, so
    // the decoder cannot depend on ever seeing a line end.
    const std::string megabyteLine(1 << 20, '7');
    struct Case {
        const char* what;
        ImageFormat format;
        std::string text;
    } cases[] = {
        {"HEX without an end record", ImageFormat::IntelHex, ":0100000011EE\n"},
        {"empty HEX text", ImageFormat::IntelHex, ""},
        {"HEX count above the digits on the line", ImageFormat::IntelHex, ":10000000010203\n:00000001FF\n"},
        {"HEX data cut by the end of the file", ImageFormat::IntelHex, ":FF000000"},
        {"HEX odd digit count", ImageFormat::IntelHex, ":020000000102\n:03000200AABBC\n:00000001FF\n"},
        {"HEX line of a megabyte of digits, no end", ImageFormat::IntelHex, ":" + megabyteLine},
        {"S-record without S7/S8/S9", ImageFormat::SRecord, "S1050000AABB00\n"},
        {"S1 count below address and checksum", ImageFormat::SRecord, "S1020000\nS9030000FC\n"},
        {"S3 count of 0", ImageFormat::SRecord, "S30000000000\nS9030000FC\n"},
        {"S2 data shorter than its count", ImageFormat::SRecord, "S2100000000102\nS9030000FC\n"},
        {"S1 cut by the end of the file", ImageFormat::SRecord, "S1FF0000"},
        {"megabyte line without marks", ImageFormat::SRecord, megabyteLine},
    };
    for (const Case& c : cases) {
        const DecodeOutcome d = Decode(c.format, ToBytes(c.text));
        EXPECT_EQ(d.hr, FW_E_BAD_IMAGE) << c.what;
        EXPECT_TRUE(d.stream.empty()) << c.what;
        EXPECT_FALSE(d.error.empty()) << c.what;
    }
}

TEST(TextDecoders, ErrorNamesTheLine) {
    // The second line promises four bytes but has digits for only one. Lines are counted from 1.
    const DecodeOutcome d = Decode(ImageFormat::IntelHex, ToBytes(":0100000011EE\n:0400010001\n:00000001FF\n"));
    EXPECT_EQ(d.hr, FW_E_BAD_IMAGE);
    EXPECT_NE(d.error.find("line 2"), std::string::npos) << d.error;
}

TEST(TextDecoders, RefuseAnImageAboveTheLimit) {
    std::string text;
    // Each line carries 16 bytes, 1024 in all, so the data alone passes the limit of 100 whatever
    // the headers add.
    for (int i = 0; i < 64; ++i) text += ":10000000" + std::string(32, 'A') + "00\n";
    text += ":00000001FF\n";
    EXPECT_EQ(Decode(ImageFormat::IntelHex, ToBytes(text), kPacked, 100).hr, FW_E_IMAGE_TOO_LARGE);
}

// Records of every length with text of every length between them, one gap longer than the
// decoders' read window: records that straddle the window's edges decode like any other.
TEST(TextDecoders, ReadLargeTextsAcrossTheirReadWindow) {
    // A fixed seed gives the same text in each run, so a failure can be repeated.
    std::mt19937 random(11);
    Bytes data;
    std::string hex, srec;
    uint32_t address = 0x3000, upper = 0;
    char head[32];
    for (int i = 0; i < 6000; ++i) {
        const uint32_t n = 1 + random() % 250;  // an S3 count (n + 5) has two digits
        if (address >> 16 != upper) {           // HEX names the upper half of the address in a type 04 record
            upper = address >> 16;
            std::snprintf(head, sizeof head, ":02000004%04X00\n", upper);
            hex += head;
        }
        // Only the record's start decides its upper address half. A record may begin just below a
        // 64 KiB boundary and run over it, and its bytes are still expected to follow on without a
        // break.
        std::snprintf(head, sizeof head, ":%02X%04X00", n, address & 0xFFFF);
        hex += head;
        std::snprintf(head, sizeof head, "S3%02X%08X", n + 5, address);
        srec += head;
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t b = static_cast<uint8_t>(random());
            data.push_back(b);
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
            srec += two;
        }
        // The long gap has no line break, so the next record starts in the middle of the same
        // line. It must be found by its mark and not by a line start, and the line count must not
        // move.
        const std::string gap = i == 3000 ? std::string(600000, '.') : std::string(random() % 40, ' ') + "\r\n";
        // CC fills the place of the two checksum digits. It is not computed from the record, and
        // the decoders are expected to take the line as it is.
        hex += "CC" + gap;
        srec += "CC" + gap;
        // Each record starts where the last one ended, which is why the whole text must come out
        // as a single Load record at 0x3000.
        address += n;
    }
    hex += ":00000001FF\n";
    srec += "S70500000000FA\n";
    // Guards the test itself: the text must be several times larger than the default read size of
    // 262144 bytes, or the window would hardly move.
    ASSERT_GT(hex.size(), 1000000u);
    // The default read size, and the smallest, which slides (and reads ahead) at nearly every record.
    for (size_t piece : {size_t{256 * 1024}, size_t{544}, size_t{1000}}) {
        for (auto [format, text] : {std::pair{ImageFormat::IntelHex, &hex}, std::pair{ImageFormat::SRecord, &srec}}) {
            const DecodeOutcome d = Decode(format, ToBytes(*text), kPacked, 0x40000000, piece);
            ASSERT_EQ(d.hr, S_OK) << d.error;
            EXPECT_EQ(Records(d.stream), (std::vector<Record>{Load(0x3000, data), Version(), End()})) << piece;
        }
    }
    // An error far into the file names its line, also while a read-ahead is in flight.
    std::string broken = hex.substr(0, hex.size() / 2);
    // The text is cut at an arbitrary place, possibly inside a record. The broken record is
    // appended to that unfinished line, so whichever of the two is found bad first, the error
    // belongs to the same line.
    const size_t line = static_cast<size_t>(std::count(broken.begin(), broken.end(), '\n')) + 1;
    broken += ":10000000ABCD\n" + hex.substr(hex.size() / 2);
    for (size_t piece : {size_t{256 * 1024}, size_t{544}}) {
        const DecodeOutcome d = Decode(ImageFormat::IntelHex, ToBytes(broken), kPacked, 0x40000000, piece);
        EXPECT_EQ(d.hr, FW_E_BAD_IMAGE);
        EXPECT_NE(d.error.find("line " + std::to_string(line) + ":"), std::string::npos) << d.error;
    }
}

// srec_cat (srecord) writes the text from random bytes; our decode must give the same bytes
// back. An independent check of the parse on files another program wrote.
TEST(TextDecoders, AgreeWithSrecCat) {
    // The tool is optional on a build machine, so its absence skips the test and does not fail it.
    if (std::system("srec_cat -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat not installed";
    // The process id in the folder name keeps test runs that go on at the same time from
    // overwriting each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("fwsrec." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 random(7);
    // The length 60000 is 0xEA60, so the two-byte addresses starting at 0x100 end at 0xEB60 and
    // still fit in 16 bits.
    Bytes data(60000);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before srec_cat reads it.
    std::ofstream(dir / "in.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    struct Case {
        const char* options;
        ImageFormat format;
        uint32_t address;
    } cases[] = {
        {"-intel", ImageFormat::IntelHex, 0x1000},
        {"-intel -address-length=3", ImageFormat::IntelHex, 0x20000},  // segment records (02)
        {"-motorola -address-length=2", ImageFormat::SRecord, 0x100},
        {"-motorola -address-length=3", ImageFormat::SRecord, 0x10000},
        {"-motorola -address-length=4", ImageFormat::SRecord, 0x12345678},
    };
    for (const Case& c : cases) {
        const std::string out = (dir / "out.txt").string();
        char command[768];
        std::snprintf(command, sizeof command,
                      "srec_cat %s/in.bin -binary -offset 0x%X -execution-start-address=0x%X -o %s %s", dir.c_str(),
                      c.address, c.address, out.c_str(), c.options);
        ASSERT_EQ(std::system(command), 0) << command;
        std::ifstream in(out, std::ios::binary);
        const Bytes text{std::istreambuf_iterator<char>(in), {}};
        const DecodeOutcome d = Decode(c.format, text);
        ASSERT_EQ(d.hr, S_OK) << c.options << ": " << d.error;
        // However the tool splits the bytes into lines, the pieces are contiguous and must come
        // back as one Load record at the offset given.
        EXPECT_EQ(Records(d.stream), (std::vector<Record>{Load(c.address, data), Version(), End()})) << c.options;
    }
    std::filesystem::remove_all(dir);
}

// ---- Raw and pass-through -----------------------------------------------------------------

TEST(RawDecoder, PadsToFourBytesWithVersionAfterTheData) {
    for (size_t n : {0u, 1u, 4u, 5u, 7u}) {
        Bytes file(n);
        for (size_t i = 0; i < n; ++i) file[i] = static_cast<uint8_t>(i + 1);
        const DecodeOutcome d = Decode(ImageFormat::Raw, file);
        ASSERT_EQ(d.hr, S_OK) << d.error;
        // Rounds up to a multiple of four: 5 gives 8, 4 stays 4 and 0 stays 0. An empty file
        // therefore still yields a Load record, one without data.
        const size_t padded = (n + 3) / 4 * 4;
        Bytes expected = file;
        expected.resize(padded, 0);
        EXPECT_EQ(Records(d.stream), (std::vector<Record>{Load(0, expected), Version(), End()})) << n;
        EXPECT_EQ(d.stream.size(), 12 + padded + 24) << n;
        // Reads the record type at the place where padding must have ended; 3 is the Version
        // record. A decoder that padded wrongly would have data or zeros here.
        EXPECT_EQ(LoadLe32(d.stream.data() + 12 + padded), 3u) << "Version record directly after the data, n=" << n;
    }
}

TEST(RawDecoder, RefusesAFileAboveTheLimit) {
    // A file of 100 bytes needs no padding and becomes 12 + 100 + 24 = 136 bytes, so 135 is the
    // largest limit that refuses it.
    EXPECT_EQ(Decode(ImageFormat::Raw, Bytes(100), kPacked, 135).hr, FW_E_IMAGE_TOO_LARGE);
    EXPECT_EQ(Decode(ImageFormat::Raw, Bytes(100), kPacked, 136).hr, S_OK);
}

TEST(PassThrough, TakesTheStreamAsStored) {
    const Bytes file = {1, 0, 0, 0, 0x10, 0,    0,    0,    1, 0, 0, 0, 0x77,
                        0, 0, 0, 0, 0xAA, 0xAA, 0x55, 0x55, 0, 0, 0, 0, 0xFF};
    const DecodeOutcome d = Decode(ImageFormat::PassThrough, file);
    ASSERT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.stream, file);  // no trailer added, trailing bytes kept
    // Nothing is added to a stored stream, so the limit is compared with the file's own size, and
    // one byte less is enough to refuse it.
    EXPECT_EQ(Decode(ImageFormat::PassThrough, file, 0, file.size() - 1).hr, FW_E_IMAGE_TOO_LARGE);
}

// A stored stream goes to the mainframe as it is, so one that readers cannot walk to its End
// record is refused, naming the record where the walk fails.
TEST(PassThrough, RefusesAStreamThatDoesNotWalkToItsEnd) {
    // Builds the 12-byte header common to all records: type, value and data length, 32 bits each.
    // The length is written as given, without regard to the data that follows, so that false
    // lengths can be made.
    auto header = [](uint32_t type, uint32_t value, uint32_t length) {
        Bytes b(12);
        Put32(b, 0, type);
        Put32(b, 4, value);
        Put32(b, 8, length);
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Bytes version = header(3, kPacked, 0), end = header(0, kEndRecordValue, 0);
    // The offset is where the bad record's header starts, not where its data runs out. Without an
    // End record, the walk fails at the end of the stream: 12 + 2 + 12 = 26.
    struct Case {
        const char* what;
        Bytes file;
        const char* offset;  // the bad record, as the error names it
    } cases[] = {
        {"a length of 0xFFFFFFFF", join({version, header(1, 0, 0xFFFFFFFF), Bytes(10), end}), "offset 12"},
        {"100 bytes with 10 present", join({header(1, 0x100, 100), Bytes(10)}), "offset 0"},
        {"no End record", join({header(1, 0, 2), Bytes(2), version}), "offset 26"},
        {"an empty stream", {}, "offset 0"},
        {"a header cut short", join({version, Bytes(8)}), "offset 12"},
        {"a type no reader walks past", join({header(7, 0, 0), end}), "offset 0"},
    };
    for (const Case& c : cases) {
        const DecodeOutcome d = Decode(ImageFormat::PassThrough, c.file);
        EXPECT_EQ(d.hr, FW_E_BAD_IMAGE) << c.what;
        EXPECT_TRUE(d.stream.empty()) << c.what;
        EXPECT_NE(d.error.find(c.offset), std::string::npos) << c.what << ": " << d.error;
    }
    // Entry records and the End record's own bytes are walked like any other.
    const Bytes sound = join({header(2, 0x100, 0), header(1, 0, 1), Bytes{0x42}, version, end});
    // Comparing the whole stream also shows that the check only reads and changes nothing in a
    // stream it accepts.
    EXPECT_EQ(Decode(ImageFormat::PassThrough, sound).stream, sound);
}

// ---- Choice by name ---------------------------------------------------------------------------

TEST(ChooseImageFormat, ByNameAndFirstBytes) {
    const Bytes ti = {0xC2, 0x00, 1, 2}, coff = {0x4C, 0x01}, hex = ToBytes(":00000001FF"),
                srec = ToBytes("S9030000FC"), other = ToBytes("#x");
    // The first member is a reference, so the byte vectors above must outlive the table. The case
    // of the name is ignored. For .out and the text extensions the first bytes decide, .bin and
    // .sym are raw whatever they hold, and a vxworks name counts only at the end of the file name.
    struct Case {
        const char* name;
        const Bytes& first;
        ImageFormat format;
    } cases[] = {
        {"VXWORKS", coff, ImageFormat::Coff},        {"app.vxWorks", ti, ImageFormat::Coff},
        {"app.OUT", ti, ImageFormat::TiCoff},        {"app.out", coff, ImageFormat::Coff},
        {"x.out", other, ImageFormat::Coff},         {"fw.hex", hex, ImageFormat::IntelHex},
        {"fw.MCS", srec, ImageFormat::SRecord},      {"fw.i16", hex, ImageFormat::IntelHex},
        {"fw.bin", other, ImageFormat::Raw},         {"fw.SYM", other, ImageFormat::Raw},
        {"fw.ace", other, ImageFormat::PassThrough}, {"fw.hex", other, ImageFormat::Unknown},
        {"vxworks.txt", coff, ImageFormat::Unknown}, {"fw", coff, ImageFormat::Unknown},
        {"out", ti, ImageFormat::Unknown},
    };
    for (const Case& c : cases) {
        CMemoryImageSource source(c.first);
        // Left without a value on purpose of the check below: ChooseImageFormat has to set it in
        // each case, to Unknown when it fails.
        ImageFormat format;
        std::string error;
        const HRESULT hr = ChooseImageFormat(c.name, source, &format, &error);
        EXPECT_EQ(format, c.format) << c.name;
        EXPECT_EQ(SUCCEEDED(hr), c.format != ImageFormat::Unknown) << c.name;
    }
    CMemoryImageSource empty(Bytes{});
    ImageFormat format;
    std::string error;
    // A text extension needs the first bytes to tell HEX from S-records, so an empty file cannot
    // be assigned a decoder and is a bad image.
    EXPECT_EQ(ChooseImageFormat("a.hex", empty, &format, &error), FW_E_BAD_IMAGE);
}

}  // namespace
}  // namespace flashwright::test

// The image record stream as the mainframe follows it while blocks arrive.
#include "image_upload.h"
#include "sim_host.h"

#include <gtest/gtest.h>

namespace korax3300sim {
namespace {

using testing::ImageStream;

// A record is three 32-bit fields (type, address, data length), then the data. Record(3, 5, {}) is
// 03 00 00 00, 05 00 00 00 and four zero bytes, 12 in all. A version record carries its version in
// the address field.
std::vector<uint8_t> Record(uint32_t type, uint32_t address, std::vector<uint8_t> data) {
    std::vector<uint8_t> r;
    auto put = [&r](uint32_t v) {
        // Low byte first by shifting, whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) r.push_back(uint8_t(v >> (8 * i)));
    };
    put(type);
    put(address);
    put(uint32_t(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ImageUpload, StreamsEndAtTheirEndRecord) {
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        ImageUpload::State state;
        std::optional<uint32_t> version;
    } cases[] = {
        {"load, version, end", ImageStream(20, 0x01590102), ImageUpload::State::Complete, 0x01590102},
        {"no version record", ImageStream(20, std::nullopt), ImageUpload::State::Complete, std::nullopt},
        {"entry and two versions: the last counts",
         Cat({Record(2, 0x100, {}), Record(3, 1, {}), Record(3, 2, {}), Record(0, 0x5555AAAA, {})}),
         ImageUpload::State::Complete, 2u},
        {"no end yet", Cat({Record(1, 0, {1, 2, 3}), Record(3, 5, {})}), ImageUpload::State::Receiving, 5u},
        {"unknown record type", Cat({Record(1, 0, {1}), Record(4, 0, {}), Record(0, 0x5555AAAA, {})}),
         ImageUpload::State::Broken, std::nullopt},
        {"end without its mark (zero padding)", std::vector<uint8_t>(392, 0), ImageUpload::State::Broken,
         std::nullopt},
        {"load record longer than any image", Record(1, 0, {}) /* length patched below */,
         ImageUpload::State::Broken, std::nullopt},
    };
    // Bytes 8 to 11 are the record's length field, which becomes 0xFFFFFFFF with no data behind
    // it. The index 6 is the last row's place, so a row added above it must move these lines
    // along.
    cases[6].stream[8] = 0xFF;
    cases[6].stream[9] = 0xFF;
    cases[6].stream[10] = 0xFF;
    cases[6].stream[11] = 0xFF;
    for (const Case& c : cases) {
        ImageUpload up;
        up.Append(c.stream);
        EXPECT_EQ(up.GetState(), c.state) << c.what;
        // The version is known as soon as its record has arrived: the stream with no end yet
        // already reports 5.
        EXPECT_EQ(up.PackedVersion(), c.version) << c.what;
        if (c.state == ImageUpload::State::Broken) {
            EXPECT_FALSE(up.Problem().empty()) << c.what;
        }
    }
}

TEST(ImageUpload, RecordsMayBeCutAnywhereBetweenBlocks) {
    std::vector<uint8_t> s = ImageStream(1000, 0x00640203);
    std::vector<uint8_t> padded = s;
    padded.resize(s.size() + 100, 0);  // the zero padding of the last block
    // Pieces of 1 and 7 bytes cut through the fields of the 12-byte record header, 12 is exactly
    // one header, and 392 is a whole firmware block.
    for (size_t piece : {1u, 7u, 12u, 392u}) {
        ImageUpload up;
        for (size_t at = 0; at < padded.size(); at += piece)
            up.Append(std::span(padded).subspan(at, std::min(piece, padded.size() - at)));
        EXPECT_EQ(up.GetState(), ImageUpload::State::Complete) << piece;
        EXPECT_EQ(up.Bytes(), s) << "the padding after End is not part of the image (" << piece << ")";
        EXPECT_EQ(up.PackedVersion(), 0x00640203u);
        // The low byte is the second number, the next byte the first, and the upper half the
        // third: 0x0064, 02, 03 gives 2, 3, 100.
        EXPECT_EQ(FirmwareVersion::FromPacked(*up.PackedVersion()), (FirmwareVersion{2, 3, 100}));
    }
}

TEST(ImageUpload, BrokenUploadAbsorbsTheRestWithoutKeepingIt) {
    ImageUpload up;
    up.Append(Record(9, 0, {}));
    // Whatever the broken record itself left behind is allowed; the test only demands that it does
    // not grow.
    size_t kept = up.Bytes().size();
    up.Append(std::vector<uint8_t>(392, 0xAB));
    EXPECT_EQ(up.GetState(), ImageUpload::State::Broken);
    EXPECT_EQ(up.Bytes().size(), kept);
    // A block is counted even when its bytes are dropped.
    EXPECT_EQ(up.Blocks(), 2u);
}

TEST(FirmwareVersionText, PackedAndTextForms) {
    // 0x0159 is 345, written with five digits; the second number gets two.
    EXPECT_EQ(FirmwareVersion::FromPacked(0x01590102).Text(), "1.02.00345");
    EXPECT_EQ((FirmwareVersion{1, 2, 345}).Packed(), 0x01590102u);
    EXPECT_EQ((FirmwareVersion{-1, 0, 0}).Text(), "-1.00.00000");
    // Text needs two or three parts, and a missing third counts as 0. Leading zeros do not matter,
    // a minus sign may stand only before the first number, and 256 and 70000 are past what their
    // fields hold.
    struct Case {
        const char* text;
        std::optional<FirmwareVersion> v;
    } cases[] = {{"2.10.00100", FirmwareVersion{2, 10, 100}}, {"2.10.100", FirmwareVersion{2, 10, 100}},
                 {"3.01", FirmwareVersion{3, 1, 0}},         {"7", std::nullopt},
                 {"1.2.3.4", std::nullopt},                  {"1..2", std::nullopt},
                 {"256.0.0", std::nullopt},                  {"1.0.70000", std::nullopt},
                 {"-1.00.00000", FirmwareVersion{-1, 0, 0}}, {"0.10.00100", FirmwareVersion{0, 10, 100}},
                 {"--1.0.0", std::nullopt},                  {"1.-2.0", std::nullopt},
                 {"-", std::nullopt},                        {"-256.0.0", std::nullopt},
                 {"", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(FirmwareVersion::Parse(c.text), c.v) << c.text;
}

}  // namespace
}  // namespace korax3300sim

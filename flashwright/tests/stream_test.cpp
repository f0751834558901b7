// CStreamOnBytes as an IStream, and the export's walk over a record stream.
#include "image_export.h"
#include "image_fixtures.h"
#include "stream_on_bytes.h"

#include <gtest/gtest.h>

namespace flashwright::test {
namespace {

// Tests a read-only stream over a byte array, the export that walks a chain of image records, and
// the check of names used as file names. MakeStream fills byte i with i modulo 256, so what a read
// returns also shows where it started. Stream packs records the way the export reads them, and the
// tests damage that packed form to see where the walk stops.
ComPtr<CStreamOnBytes> MakeStream(size_t size) {
    ImageBytes bytes = AllocateImageBytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    ComPtr<CStreamOnBytes> s;
    EXPECT_EQ(comrt::MakeObject(s, std::move(bytes), size), S_OK);
    return s;
}

TEST(StreamOnBytes, ReadsFromThePositionAndStopsAtTheEnd) {
    ComPtr<CStreamOnBytes> s = MakeStream(250);
    uint8_t buffer[100];
    ULONG n = 0;
    ASSERT_EQ(s->Read(buffer, 100, &n), S_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(buffer[99], 99);
    ASSERT_EQ(s->Read(buffer, 100, &n), S_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(buffer[0], 100);
    // Just 50 of the 250 bytes are left, so this short read moves the position to the end, where
    // the next read starts.
    ASSERT_EQ(s->Read(buffer, 100, nullptr), S_OK);  // the count is optional
    ASSERT_EQ(s->Read(buffer, 100, &n), S_OK);       // at the end: nothing, still success
    EXPECT_EQ(n, 0u);
}

// The rows share one stream, so the two STREAM_SEEK_CUR rows build on the row above: 300 - 50
// gives 250, then 250 - 1000 is clamped to 0. An offset from the end counts backwards: 10 gives
// 990, and -10 would give 1010 and is clamped to 1000.
TEST(StreamOnBytes, SeeksWithClampingAndTheLowThirtyTwoBits) {
    ComPtr<CStreamOnBytes> s = MakeStream(1000);
    struct Case {
        int64_t offset;
        DWORD origin;
        uint64_t expected;
    } cases[] = {
        {0, STREAM_SEEK_END, 1000},
        {10, STREAM_SEEK_END, 990},
        {5000, STREAM_SEEK_END, 0},
        {-10, STREAM_SEEK_END, 1000},
        {300, STREAM_SEEK_SET, 300},
        {-50, STREAM_SEEK_CUR, 250},
        {-1000, STREAM_SEEK_CUR, 0},
        {2000, STREAM_SEEK_SET, 1000},
        {(int64_t{1} << 32) + 7, STREAM_SEEK_SET, 7},  // the high half is not used
    };
    for (const Case& c : cases) {
        // No row expects this start value, so a Seek that leaves the position unwritten fails.
        ULARGE_INTEGER at{12345};
        ASSERT_EQ(s->Seek({c.offset}, c.origin, &at), S_OK);
        EXPECT_EQ(at.QuadPart, c.expected) << c.offset << " from " << c.origin;
    }
    EXPECT_EQ(s->Seek({0}, 3, nullptr), E_INVALIDARG);
}

TEST(StreamOnBytes, AnswersItsInterfacesAndRefusesTheRest) {
    ComPtr<CStreamOnBytes> s = MakeStream(12);
    ComPtr<IStream> stream;
    ComPtr<ISequentialStream> sequential;
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(s.As(stream), S_OK);
    EXPECT_EQ(s.As(sequential), S_OK);
    EXPECT_EQ(s.As(unknown), S_OK);
    ComPtr<IStorage> storage;
    EXPECT_EQ(s.As(storage), E_NOINTERFACE);

    STATSTG st;
    std::memset(&st, 0xCC, sizeof st);
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 12u);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.grfMode, 0u);

    ULONG n;
    EXPECT_EQ(stream->Write("x", 1, &n), E_NOTIMPL);
    EXPECT_EQ(stream->SetSize({0}), E_NOTIMPL);
    EXPECT_EQ(stream->Commit(0), E_NOTIMPL);
    // Starts as non-null, so the check below shows that a refused Clone still clears the caller's
    // pointer.
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
}

Bytes Stream(std::initializer_list<Record> records) {
    Bytes out;
    for (const Record& r : records) {
        const size_t at = out.size();
        out.resize(at + 12 + r.data.size());
        StoreRecordHeader(out.data() + at, static_cast<ImageRecordType>(r.type), r.address,
                          static_cast<uint32_t>(r.data.size()));
        // An empty record may have a null data pointer, which memcpy must not get even for a
        // length of 0.
        if (!r.data.empty()) std::memcpy(out.data() + at + 12, r.data.data(), r.data.size());
    }
    return out;
}

// The data at 0x2000 stays ahead of that at 0x1000: stream order counts, not addresses. Records of
// types 2 and 3 add no bytes, and the 0xEE behind the type 0 record is left out, while the
// segmented mode returns the whole stream, 0xEE included.
TEST(ExportBytes, ConcatenatesLoadDataInStreamOrder) {
    const Bytes stream = Stream({{1, 0x2000, {0xA, 0xB}},
                                 {3, 0x01590102, {}},
                                 {1, 0x1000, {1, 2, 3, 4}},
                                 {2, 0x1000, {}},
                                 {0, kEndRecordValue, {}},
                                 {1, 0, {0xEE}}});
    EXPECT_EQ(ExportBytes(stream, ExportMode::LoadData), (Bytes{0xA, 0xB, 1, 2, 3, 4}));
    EXPECT_EQ(ExportBytes(stream, ExportMode::Segmented), stream);
}

TEST(ExportBytes, SwapsEveryPairAndKeepsAnOddLastByte) {
    EXPECT_EQ(ExportBytes(Stream({{1, 0, {1, 2, 3, 4}}, {1, 9, {5, 6, 7}}}), ExportMode::LoadDataSwapped),
              (Bytes{2, 1, 4, 3, 6, 5, 7}));
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const Bytes out = ExportBytes(Stream({{1, 0, big}}), ExportMode::LoadDataSwapped);
    ASSERT_EQ(out.size(), big.size());
    // Neighbouring bytes differ by 7 modulo 256, so an unswapped pair cannot pass.
    for (size_t i = 0; i < big.size(); i += 2) ASSERT_TRUE(out[i] == big[i + 1] && out[i + 1] == big[i]) << i;
}

TEST(ExportBytes, StopsAtUnknownTypesAndRecordsPastTheEnd) {
    Bytes stream = Stream({{1, 0, {1}}, {7, 0, {}}, {1, 0, {2}}});
    EXPECT_EQ(ExportBytes(stream, ExportMode::LoadData), (Bytes{1}));
    stream = Stream({{1, 0, {1}}, {1, 0, {2, 3}}});
    // Its header still claims 2 bytes where one is left, and the record is dropped whole: the 2 is
    // not exported.
    stream.pop_back();  // the second record now runs past the end
    EXPECT_EQ(ExportBytes(stream, ExportMode::LoadData), (Bytes{1}));
    // Bytes 8 to 11 of a record hold its data length. In 32 bits 12 + 0xFFFFFFFF is 11, which
    // would seem to fit.
    StoreLe32(stream.data() + 8, 0xFFFFFFFF);  // a length that would wrap
    EXPECT_EQ(ExportBytes(stream, ExportMode::LoadData), Bytes{});
}

// Files named after a section (the export, later the .bin files of BinFiles) stay in their folder.
TEST(SectionFileName, RefusesNamesThatLeaveTheFolder) {
    struct Case {
        const char* name;
        const char* why;  // empty: allowed
    } cases[] = {
        {"CPU.Main", ""},
        {"My Image", ""},
        {"A..B", ""},
        {"...", ""},
        {".hidden", ""},
        {"../K.Evil", "contains \"/\""},
        {"CPU/Main", "contains \"/\""},
        {"/etc/passwd", "contains \"/\""},
        {"..\\K.Evil", "contains \"\\\""},
        {"..", "folder above"},
    };
    // Dots alone are refused just for the exact name "..", so "A..B" and "..." pass. The message
    // has to quote the refused name in full.
    for (const Case& c : cases) {
        std::string message;
        const HRESULT hr = CheckSectionFileName(c.name, &message);
        EXPECT_EQ(SUCCEEDED(hr), !*c.why) << c.name;
        if (*c.why) {
            EXPECT_NE(message.find(std::string("\"") + c.name + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace flashwright::test

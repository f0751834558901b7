// The memory stream: reads, writes past the end, seeks, sizes, clones, copies.
#include <comrt/memstream.h>

#include <gtest/gtest.h>

#include <numeric>

namespace {

// Checks the IStream that comrt::CreateMemoryStream builds from a block of bytes. Stream makes
// one, Seek moves it and returns the new position, and Bytes fetches the whole content wherever
// the position stands. The position belongs to one stream object while the bytes are shared with
// its clones, so the tests change one and look through the other.
ComPtr<IStream> Stream(std::initializer_list<BYTE> bytes) {
    ComPtr<IStream> s;
    const std::vector<BYTE> v(bytes);
    EXPECT_EQ(comrt::CreateMemoryStream(v, s.GetAddressOf()), S_OK);
    return s;
}

std::vector<BYTE> Bytes(IStream* s) {
    std::vector<BYTE> b;
    EXPECT_EQ(comrt::ReadWholeStream(s, &b), S_OK);
    return b;
}

// The start value 12345 is no position used here, so a seek that succeeds without reporting its
// result is noticed.
uint64_t Seek(IStream* s, int64_t move, DWORD origin, HRESULT expect = S_OK) {
    ULARGE_INTEGER pos{12345};
    EXPECT_EQ(s->Seek(LARGE_INTEGER{move}, origin, &pos), expect) << move << " from " << origin;
    return pos.QuadPart;
}

TEST(MemoryStream, ReadsWhatIsThereAndNoMore) {
    ComPtr<IStream> s = Stream({1, 2, 3, 4, 5});
    BYTE buf[8] = {};
    ULONG got = 99;
    ASSERT_EQ(s->Read(buf, 3, &got), S_OK);
    EXPECT_EQ(got, 3u);
    ASSERT_EQ(s->Read(buf, 8, &got), S_OK);
    EXPECT_EQ(got, 2u) << "a short read at the end";
    EXPECT_EQ(buf[0], 4);
    // Reading at the end is still S_OK, so a read loop has to stop on the count and not on the
    // result.
    ASSERT_EQ(s->Read(buf, 8, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->Read(nullptr, 1, &got), STG_E_INVALIDPOINTER);
    ComPtr<ISequentialStream> seq;
    EXPECT_EQ(s.As(seq), S_OK) << "an IStream is an ISequentialStream";
}

TEST(MemoryStream, SeeksFromEachOriginAndRefusesNegativePositions) {
    ComPtr<IStream> s = Stream({1, 2, 3, 4, 5});
    EXPECT_EQ(Seek(s.Get(), 2, STREAM_SEEK_SET), 2u);
    EXPECT_EQ(Seek(s.Get(), 1, STREAM_SEEK_CUR), 3u);
    EXPECT_EQ(Seek(s.Get(), -1, STREAM_SEEK_END), 4u) << "the end origin adds the offset to the size";
    EXPECT_EQ(Seek(s.Get(), 10, STREAM_SEEK_END), 15u) << "beyond the end is allowed";
    // With 5 bytes, -6 from the end would be position -1.
    Seek(s.Get(), -6, STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
    Seek(s.Get(), 0, 3, STG_E_INVALIDFUNCTION);
    // The position is 15 here, so adding the largest 64-bit value would overflow.
    Seek(s.Get(), std::numeric_limits<int64_t>::max(), STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Seek(s.Get(), 0, STREAM_SEEK_CUR), 15u) << "a refused seek leaves the position";
}

TEST(MemoryStream, WritingPastTheEndFillsTheGapWithZeros) {
    ComPtr<IStream> s = Stream({1, 2});
    // Position 4 in a 2-byte stream leaves bytes 2 and 3 unwritten; the write then makes the size
    // 6.
    Seek(s.Get(), 4, STREAM_SEEK_SET);
    const BYTE more[] = {9, 9};
    ULONG put = 0;
    ASSERT_EQ(s->Write(more, 2, &put), S_OK);
    EXPECT_EQ(put, 2u);
    EXPECT_EQ(Bytes(s.Get()), (std::vector<BYTE>{1, 2, 0, 0, 9, 9}));
    ASSERT_EQ(s->SetSize(ULARGE_INTEGER{3}), S_OK);
    EXPECT_EQ(Bytes(s.Get()), (std::vector<BYTE>{1, 2, 0}));
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 3u);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(s->SetSize(ULARGE_INTEGER{~0ull}), STG_E_MEDIUMFULL);
}

TEST(MemoryStream, ClonesShareBytesButNotPosition) {
    ComPtr<IStream> s = Stream({1, 2, 3});
    Seek(s.Get(), 1, STREAM_SEEK_SET);
    ComPtr<IStream> c;
    ASSERT_EQ(s->Clone(c.GetAddressOf()), S_OK);
    EXPECT_EQ(Seek(c.Get(), 0, STREAM_SEEK_CUR), 1u) << "a clone starts where its original is";
    const BYTE x = 7;
    // The clone writes at its own position 1 and replaces the 2. The count pointer may be null.
    c->Write(&x, 1, nullptr);
    EXPECT_EQ(Bytes(s.Get()), (std::vector<BYTE>{1, 7, 3}));
}

TEST(MemoryStream, CopyToMovesLargeContentInPieces) {
    std::vector<BYTE> big(200000);
    // The values wrap at 256, so byte i holds i % 256 and a copy started at 0 instead of 10 would
    // differ.
    std::iota(big.begin(), big.end(), 0);
    ComPtr<IStream> src, dst;
    ASSERT_EQ(comrt::CreateMemoryStream(big, src.GetAddressOf()), S_OK);
    ASSERT_EQ(comrt::CreateMemoryStream({}, dst.GetAddressOf()), S_OK);
    Seek(src.Get(), 10, STREAM_SEEK_SET);
    ULARGE_INTEGER read{}, written{};
    ASSERT_EQ(src->CopyTo(dst.Get(), ULARGE_INTEGER{150000}, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 150000u);
    EXPECT_EQ(written.QuadPart, 150000u);
    const std::vector<BYTE> copied = Bytes(dst.Get());
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), big.begin() + 10));
    // The source now stands at 10 + 150000, so a request without a real limit copies the remaining
    // 49990 bytes.
    ASSERT_EQ(src->CopyTo(dst.Get(), ULARGE_INTEGER{~0ull}, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, big.size() - 150010) << "copying stops at the end of the source";

    // Into a clone of itself: no lock is held across the destination's write.
    ComPtr<IStream> self;
    ASSERT_EQ(src->Clone(self.GetAddressOf()), S_OK);
    Seek(src.Get(), 0, STREAM_SEEK_SET);
    // Source and destination share their bytes, so this copy appends to the content it is reading
    // from; the limit of 100 bounds it.
    Seek(self.Get(), 0, STREAM_SEEK_END);
    ASSERT_EQ(src->CopyTo(self.Get(), ULARGE_INTEGER{100}, &read, &written), S_OK);
    EXPECT_EQ(written.QuadPart, 100u);
}

}  // namespace

// The write-behind array: what it reads and finally leaves below is what the array below alone
// would hold; small writes reach the array below as few large ones; a failure below is not lost.
#include "engine/write_behind_array.h"
#include "test_util.h"

namespace vss::test {
namespace {

// Random operations on the write-behind array over a memory array and on a plain memory array,
// side by side: after each the two have the same size, reads give the same bytes and results,
// and after WriteOut the array below holds exactly what the plain one does. Small pages and
// room for a few, so that pages go down and come back, meet large writes that go straight
// down, and are cut by shrinking.
TEST(WriteBehindArray, BehavesAsTheArrayBelowWould) {
    struct Case {
        const char* what;
        int64_t pageSize;
        int64_t capacity;
        size_t initial;  // bytes the array below holds at first
        uint32_t seed;
    } cases[] = {
        {"empty below, room for 4 pages", 256, 1024, 0, 1},
        {"data below, room for 2 pages", 256, 512, 3000, 2},
        {"data below, room for 16 pages", 512, 8192, 20000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain = MemoryFile(Pattern(c.initial, 9));
        auto below = MemoryFile(Pattern(c.initial, 9));
        auto behind = MakeRef<CWriteBehindArray>(below.Get(), c.capacity, c.pageSize);
        uint32_t state = c.seed;
        auto next = [&](int64_t n) {
            state = state * 1103515245u + 12345u;
            return static_cast<int64_t>((state >> 8) % static_cast<uint32_t>(n));
        };
        const int64_t span = 40 * c.pageSize;
        for (int op = 0; op < 4000; ++op) {
            const int64_t kind = next(10);
            if (kind < 6) {
                // Mostly small writes; one in six spans many pages.
                const int64_t at = next(span);
                const auto n = static_cast<int32_t>(kind == 0 ? 1 + next(8 * c.pageSize) : 1 + next(200));
                const auto data = Pattern(static_cast<size_t>(n), static_cast<uint32_t>(op));
                int32_t a = -1, b = -1;
                ASSERT_EQ(behind->WriteAt(at, data.data(), n, &a), plain->WriteAt(at, data.data(), n, &b)) << op;
                ASSERT_EQ(a, b) << op;
            } else if (kind == 6) {
                const int64_t size = next(span);
                ASSERT_EQ(behind->SetSize(size), plain->SetSize(size)) << op;
            } else {
                const int64_t at = next(span + 100);
                const auto n = static_cast<int32_t>(1 + next(3 * c.pageSize));
                std::vector<uint8_t> x(static_cast<size_t>(n), 0xEE), y(static_cast<size_t>(n), 0xEE);
                int32_t a = -1, b = -1;
                ASSERT_EQ(behind->ReadAt(at, x.data(), n, &a), plain->ReadAt(at, y.data(), n, &b)) << op;
                ASSERT_EQ(a, b) << op;
                ASSERT_EQ(x, y) << op << ": read of " << n << " at " << at;
            }
            int64_t s1 = 0, s2 = 0;
            behind->GetSize(&s1);
            plain->GetSize(&s2);
            ASSERT_EQ(s1, s2) << op;
            ASSERT_LE(behind->HeldBytes(), c.capacity) << op;
        }
        EXPECT_EQ(behind->WriteOut(), S_OK);
        EXPECT_EQ(behind->HeldBytes(), 0);
        EXPECT_EQ(below->Bytes(), plain->Bytes());
    }
}

// What packing many small files does to its array: blocks appended one after the other while
// the same few places (a table block, the header) are written again each time. The array below
// sees a few large writes.
TEST(WriteBehindArray, SmallWritesGoDownInFewLargeOnes) {
    auto below = MakeRef<CMemoryByteArray>();
    auto plain = MakeRef<CMemoryByteArray>();
    const int64_t capacity = 1 << 20;
    {
        auto behind = MakeRef<CWriteBehindArray>(below.Get(), capacity);
        const auto block = Pattern(8192, 3);
        for (int i = 0; i < 4000; ++i) {
            const int64_t at = 256 + int64_t{i} * 8192;
            const uint8_t entry[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0};
            for (CPhysicalByteArray* a : {static_cast<CPhysicalByteArray*>(behind.Get()), static_cast<CPhysicalByteArray*>(plain.Get())}) {
                ASSERT_EQ(a->WriteAt(at, block.data(), 100 + i % 7000, nullptr), S_OK);
                ASSERT_EQ(a->WriteAt(260 + 4 * (i % 50), entry, 4, nullptr), S_OK);
                ASSERT_EQ(a->WriteAt(64, block.data(), 128, nullptr), S_OK);
            }
            ASSERT_LE(behind->HeldBytes(), capacity);
        }
        EXPECT_EQ(behind->WriteOut(), S_OK);
    }
    EXPECT_EQ(below->Bytes(), plain->Bytes());
    // 32 MiB in pieces of about half the capacity; the 12 000 writes made are not passed on.
    EXPECT_LT(below->writes, 200);
}

// A write below that fails while pages go down loses bytes that were already accepted: the
// write that was going on, every later one and WriteOut say so.
TEST(WriteBehindArray, AFailedWriteBelowIsReportedLater) {
    auto below = MakeRef<CMemoryByteArray>();
    below->maxSize = 100 * 1024;
    auto behind = MakeRef<CWriteBehindArray>(below.Get(), 2 * CWriteBehindArray::kDefaultPageSize);
    const auto piece = Pattern(64 * 1024);
    HRESULT first = S_OK;
    int accepted = 0;
    for (; accepted < 8 && SUCCEEDED(first); ++accepted)
        first = behind->WriteAt(int64_t{accepted} * 65536, piece.data(), 65536, nullptr);
    EXPECT_EQ(first, E_OUTOFMEMORY);
    EXPECT_LT(accepted, 8);
    EXPECT_EQ(behind->WriteAt(0, piece.data(), 10, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(behind->WriteOut(), E_OUTOFMEMORY);
    EXPECT_EQ(behind->Flush(), E_OUTOFMEMORY);
}

// A storage file built on the array has the bytes of one built straight on a file: storages of
// many small streams, and a large stream whose table grows as it is written.
TEST(WriteBehindArray, AStorageFileBuiltOnItHasTheSameBytes) {
    for (const int32_t flags : {vssFlags_CreateSmallFile, vssFlags_CreateFile}) {
        SCOPED_TRACE(flags);
        auto build = [&](CPhysicalByteArray* array) {
            ASSERT_EQ(CBlockAllocationTable::CreateStorageFile(array, flags, kHeaderSize), S_OK);
            auto root = OpenRoot(array);
            for (int d = 0; d < 3; ++d) {
                CRef<CStorage> folder;
                ASSERT_EQ(root->CreateStorage((u"d" + std::u16string(1, static_cast<char16_t>(u'0' + d))).c_str(), vssFlags_CreateStorage,
                                              &folder),
                          S_OK);
                for (int i = 0; i < 300; ++i) {
                    const std::string name = "s" + std::to_string(i);
                    CRef<CStream> s;
                    ASSERT_EQ(folder->CreateStream(std::u16string(name.begin(), name.end()).c_str(), vssFlags_CreateStream, &s), S_OK);
                    const auto data = Pattern(static_cast<size_t>(100 + 37 * i), static_cast<uint32_t>(i));
                    ASSERT_EQ(s->Write(data.data(), static_cast<int32_t>(data.size()), nullptr), S_OK);
                }
            }
            CRef<CStream> big;
            ASSERT_EQ(root->CreateStream(u"image", vssFlags_CreateStream, &big), S_OK);
            const auto piece = Pattern(64 * 1024, 5);
            for (int i = 0; i < 48; ++i) ASSERT_EQ(big->Write(piece.data(), static_cast<int32_t>(piece.size()), nullptr), S_OK);
        };
        auto plain = MakeRef<CMemoryByteArray>();
        build(plain.Get());
        auto below = MakeRef<CMemoryByteArray>();
        {
            auto behind = MakeRef<CWriteBehindArray>(below.Get(), 1 << 20);
            build(behind.Get());
            EXPECT_EQ(behind->WriteOut(), S_OK);
        }
        EXPECT_EQ(below->Bytes(), plain->Bytes());
        EXPECT_LT(below->writes * 20, plain->writes);
    }
}

}  // namespace
}  // namespace vss::test

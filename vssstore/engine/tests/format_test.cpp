// The file format: the layout of a new file, the opening checks and reading element data.
#include "test_util.h"

#include "engine/stream_byte_array.h"

namespace vss::test {
namespace {

// The file is 768 bytes: a header of 256 and one block of 512, which holds the allocation table.
TEST(Format, NewSmallFileIsTheWorkedLayoutByteForByte) {
    TempDir dir;
    const std::string path = dir.File("small.vss");
    {
        auto array = MakeRef<CMultiFileArray>(path, 1 << 20);
        array->SetOpenMode(kAccessRead | kAccessWrite, 0, kAttributeNormal);
        ASSERT_EQ(array->CreateParts(), S_OK);
        ASSERT_EQ(CBlockAllocationTable::CreateStorageFile(array.Get(), vssFlags_CreateSmallFile, 256), S_OK);
        CRef<CRootStorage> root;
        ASSERT_EQ(CRootStorage::Open(array.Get(), false, &root), S_OK);  // and closing it changes nothing
    }
    std::vector<uint8_t> expected(768, 0);
    std::memcpy(expected.data(), "Vestrel Structured Storage", 26);
    // Little-endian fields from offset 32: the entry width 4, the block size 512 at 36 and the
    // data offset 256 at 40 come first.
    const uint8_t fields[] = {4, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(expected.data() + 32, fields, sizeof fields);
    // The root's own record starts at 64 with its name, $Root$ in UTF-16, little-endian.
    const uint8_t name[] = {0x24, 0, 0x52, 0, 0x6F, 0, 0x6F, 0, 0x74, 0, 0x24, 0};
    std::memcpy(expected.data() + 64, name, sizeof name);
    const uint8_t flags[] = {0x01, 0x42, 0x02, 0x00};
    std::memcpy(expected.data() + 128, flags, sizeof flags);
    // The first block of the root, at 64 + 80, is -1 because an empty directory has no chain; its
    // size at 64 + 88 stays 0.
    std::memset(expected.data() + 144, 0xFF, 8);
    // Entry 0 is the head of the free list and names block 2. Entry 1 belongs to the table's own
    // block and ends that chain at once.
    PutLE32(expected.data() + 256, 2);
    PutLE32(expected.data() + 260, -1);
    // A block of 512 bytes holds 128 entries. Each of 2 to 126 names the next free block, so entry
    // 126 at offset 760 holds 127, and entry 127 at offset 764 ends the list.
    for (int k = 2; k <= 126; ++k) PutLE32(expected.data() + 256 + 4 * k, k + 1);
    PutLE32(expected.data() + 764, -1);
    EXPECT_EQ(expected[760], 0x7F);
    EXPECT_EQ(ReadFile(path), expected);
}

// Each case changes a sound file in one place and says whether it must still open.
TEST(Format, OpeningChecks) {
    // The raw function changes the description before the image is built, so the image follows
    // from it; the bytes function patches the finished image. An empty function is skipped, and
    // valid says whether the open must succeed.
    struct Case {
        const char* what;
        std::function<void(RawFile&)> raw;
        std::function<void(std::vector<uint8_t>&)> bytes;
        bool valid;
    } cases[] = {
        {"a new file of exactly 256 + B bytes", {}, {}, true},
        {"byte 26 is not NUL", {}, [](auto& f) { f[26] = 'x'; }, false},
        {"a different signature", {}, [](auto& f) { f[0] = 'v'; }, false},
        {"block size 768 has two bits", {}, [](auto& f) { PutLE32(f.data() + 36, 768); }, false},
        {"block size 128 has one bit", [](RawFile& r) { r.blockSize = 128; }, {}, true},
        {"block size 2 is smaller than two entries", [](RawFile& r) { r.blockSize = 2; }, {}, false},
        {"entry width 1", {}, [](auto& f) { PutLE32(f.data() + 32, 1); }, false},
        {"entry width 8 is read", [](RawFile& r) { r.width = 8; }, {}, true},
        {"entry width 2 is read", [](RawFile& r) { r.width = 2; }, {}, true},
        {"shorter than 256 + B", {}, [](auto& f) { f.resize(256 + 511); }, false},
        {"shorter than the header", {}, [](auto& f) { f.resize(200); }, false},
        {"table chain longer than the file needs", [](RawFile& r) { r.blocks = 2; r.entries = {2, 2}; }, {}, false},
        {"table chain loops", [](RawFile& r) { r.entries = {END_OF_CHAIN, 1}; }, {}, false},
        {"table chain shorter than the file needs", [](RawFile& r) { r.blocks = 130; r.entries = {2}; }, {}, false},
        {"table starts outside the file", [](RawFile& r) { r.tableStart = 1000; }, {}, false},
        {"no table at all", [](RawFile& r) { r.tableStart = END_OF_CHAIN; }, {}, false},
        {"entry 5 in a 128-entry table", [](RawFile& r) { r.entries = {2, END_OF_CHAIN, 5}; }, {}, true},
        {"entry 128 in a 128-entry table", [](RawFile& r) { r.entries = {2, END_OF_CHAIN, 128}; }, {}, false},
        {"other negative entries pass", [](RawFile& r) { r.entries = {2, END_OF_CHAIN, -7}; }, {}, true},
        {"negative data offset", {}, [](auto& f) { PutLE32(f.data() + 40, -256); }, false},
        {"negative root size", {}, [](auto& f) { PutLE64(f.data() + 64 + 88, -1); }, false},
    };
    for (const Case& c : cases) {
        RawFile raw;
        // The sound start for every case: the free list begins at block 2 and the table's chain is
        // block 1 alone.
        raw.entries = {2, END_OF_CHAIN};
        if (c.raw) c.raw(raw);
        auto bytes = raw.Build();
        if (c.bytes) c.bytes(bytes);
        auto file = MemoryFile(bytes);
        CRef<CRootStorage> root;
        std::string reason;
        // The file is opened for writing, since only then does the check for an unchanged image
        // below mean anything.
        const HRESULT hr = CRootStorage::Open(file.Get(), false, &root, &reason);
        EXPECT_EQ(hr, c.valid ? S_OK : VSS_E_INVALIDFORMAT) << c.what << ": " << reason;
        if (!c.valid) {
            EXPECT_FALSE(reason.empty()) << c.what;
        }
        if (root) {
            int32_t count = -1;
            root->GetElementCount(&count);
            EXPECT_EQ(count, 0) << c.what;
        }
        // The root goes first, so that whatever closing might write is part of the comparison.
        root.Reset();
        if (!c.valid) {
            EXPECT_EQ(file->Bytes(), bytes) << c.what << ": an invalid file was written to";
        }
    }
}

TEST(Format, ReadingHonoursSizeAndDiscardedBytes) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s;
    ASSERT_EQ(root->CreateStream(u"s", vssFlags_CreateStream, &s), S_OK);
    const auto data = Pattern(1500);
    int32_t n = 0;
    ASSERT_EQ(s->Write(data.data(), 1500, &n), S_OK);
    // The first 1000 bytes cover block 0 to 511 completely and 488 bytes of the next. Only the
    // first block can therefore leave the chain, and the first block of the entry moves on by one.
    ASSERT_EQ(s->Discard(1000), S_OK);
    uint8_t b[600];
    s->Seek(999, vssSeekFlags_Begin, nullptr);
    // Byte 999 is the last one discarded. A read that starts there fails as a whole and does not
    // skip ahead to the bytes still present from 1000 on.
    EXPECT_EQ(s->Read(b, 10, &n), VSS_E_DISCARDED);
    EXPECT_EQ(n, 0);
    s->Seek(1000, vssSeekFlags_Begin, nullptr);
    ASSERT_EQ(s->Read(b, 600, &n), S_OK);
    EXPECT_EQ(n, 500);  // only size - position is there
    EXPECT_TRUE(std::equal(b, b + 500, data.begin() + 1000));
    EXPECT_EQ(s->Read(b, 10, &n), S_OK);  // at the end
    EXPECT_EQ(n, 0);
    // Position 1000 lies at offset 488 of the chain's first block (the block of 512 .. 1023).
    int64_t first = s->Entry()->FirstBlock();
    EXPECT_EQ(file->Bytes()[static_cast<size_t>(256 + (first - 1) * 512 + 488)], data[1000]);
}

TEST(Format, NestedFileOpensLikeATopLevelOne) {
    auto file = NewMemoryFile();
    std::vector<uint8_t> nested;
    {
        auto root = OpenRoot(file.Get());
        CRef<CStorage> inner;
        ASSERT_EQ(root->CreateStorage(u"inner", vssFlags_CreateStorageOnStream, &inner), S_OK);
        CRef<CStream> s;
        ASSERT_EQ(inner->CreateStream(u"data", vssFlags_CreateStream, &s), S_OK);
        const auto data = Pattern(3000);
        s->Write(data.data(), 3000, nullptr);
    }
    // The first root and all its elements are closed by now, so the nested directory and sizes are
    // read from what was written to the file.
    auto root = OpenRoot(file.Get());
    CRef<CStream> raw;
    // Opening the storage as a stream gives the raw bytes of the nested file instead of its
    // elements.
    ASSERT_EQ(root->OpenStream(u"inner", vssFlags_OpenStreamReadOnly, &raw), S_OK);
    nested.resize(static_cast<size_t>(raw->Size()));
    int32_t n = 0;
    raw->Read(nested.data(), static_cast<int32_t>(nested.size()), &n);
    ASSERT_EQ(n, static_cast<int32_t>(nested.size()));
    // 27 bytes are the 26 characters of the signature and the NUL after them.
    EXPECT_EQ(std::memcmp(nested.data(), kSignature, 27), 0);
    // The nested file has its own block size, which may differ from the 512 of the file around it.
    EXPECT_EQ(GetLE32(nested.data() + 36), 256);  // 147715 asks for 256-byte blocks
    auto copy = MemoryFile(nested);
    // The copied bytes stand alone: block numbers in the nested file count from its own start, so
    // nothing in them depends on the outer file.
    auto top = OpenRoot(copy.Get(), true);
    CRef<CStream> s;
    ASSERT_EQ(top->OpenStream(u"data", vssFlags_OpenStreamReadOnly, &s), S_OK);
    std::vector<uint8_t> back(3000);
    s->Read(back.data(), 3000, &n);
    EXPECT_EQ(back, Pattern(3000));
}

}  // namespace
}  // namespace vss::test

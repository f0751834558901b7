// The allocation table: allocation order, table growth, freeing, chain writes and reads.
#include "test_util.h"

namespace vss::test {
namespace {

// Pins down what the allocation table does to its entries and to the bytes beneath it. The tests
// build a file in memory, either freshly created or a RawFile with hand-picked links, open a table
// over it, allocate, free or transfer along chains, and then read back entries, chains, raw bytes
// or transfer counts. In the 512-byte layouts block n begins at 256 + (n - 1) * 512 and a table
// block holds 128 entries; entry 0 heads the free list and entry 1 links the first table block to
// the next.
int64_t Entry(CBlockAllocationTable& t, int64_t k) {
    int64_t v = 0;
    EXPECT_EQ(t.GetEntry(k, &v), S_OK);
    return v;
}

// Follows the links from start, at most 999 of them, into a buffer with one slot to spare, then
// cuts the list to the reported count. The free list is linked the same way, so its head can be
// passed too.
std::vector<int64_t> Chain(CBlockAllocationTable& t, int64_t start) {
    std::vector<int64_t> list(1000);
    int64_t n = 0;
    EXPECT_EQ(t.ListChain(start, 999, list.data(), &n), S_OK);
    list.resize(static_cast<size_t>(n));
    return list;
}

TEST(Table, FirstAllocationTakesBlockTwoAndWritesThrough) {
    auto file = NewMemoryFile();
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(table->IsValid());
    int64_t block = 0;
    ASSERT_EQ(table->AllocateBlocks(END_OF_CHAIN, 1, &block), S_OK);
    EXPECT_EQ(block, 2);
    EXPECT_EQ(Entry(*table, 0), 3);
    EXPECT_EQ(Entry(*table, 2), END_OF_CHAIN);
    EXPECT_EQ(file->Bytes().size(), 256u + 2 * 512);
    // Block 1 on file already says so.
    EXPECT_EQ(GetLE32(file->Bytes().data() + 256), 3);
    // Entry 2 is 4 bytes wide, so it sits 8 bytes into block 1. Nothing was flushed before these
    // bytes are looked at.
    EXPECT_EQ(GetLE32(file->Bytes().data() + 256 + 8), -1);
}

TEST(Table, ExhaustedFreeListGrowsTheTableIntoTheNextBlock) {
    auto file = NewMemoryFile();
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    // Of the first 128 entries, 0 and 1 are reserved, which leaves the 126 blocks 2 to 127. The
    // 127th request therefore forces the growth.
    std::vector<int64_t> list(127);
    ASSERT_EQ(table->AllocateBlocks(END_OF_CHAIN, 127, list.data()), S_OK);
    EXPECT_EQ(list[0], 2);
    EXPECT_EQ(list[125], 127);
    EXPECT_EQ(list[126], 129);  // 128 became the second table block
    EXPECT_EQ(Entry(*table, 1), 128);
    EXPECT_EQ(Entry(*table, 128), END_OF_CHAIN);
    EXPECT_EQ(Entry(*table, 0), 130);
    EXPECT_EQ(Entry(*table, 255), END_OF_CHAIN);
    EXPECT_EQ(table->EntryCount(), 256);
    table.Reset();
    // The grown file opens again with both table blocks.
    auto again = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(again->IsValid()) << again->InvalidReason();
    EXPECT_EQ(Entry(*again, 0), 130);
    EXPECT_EQ(Chain(*again, 2).size(), 127u);
}

TEST(Table, FreeingKeepsTheFreeListAscending) {
    RawFile raw;
    raw.blocks = 10;
    raw.entries = {END_OF_CHAIN, END_OF_CHAIN, END_OF_CHAIN, 9, END_OF_CHAIN, END_OF_CHAIN, END_OF_CHAIN, 3};
    auto file = MemoryFile(raw.Build());
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(table->IsValid()) << table->InvalidReason();
    // Count -1 without a list frees from block 7 to the end of its chain. The links run 7, 3, 9,
    // yet the free list must come out sorted.
    ASSERT_EQ(table->FreeBlocks(7, -1, nullptr), S_OK);  // the chain 7 -> 3 -> 9
    EXPECT_EQ(Entry(*table, 0), 3);
    EXPECT_EQ(Chain(*table, 3), (std::vector<int64_t>{3, 7, 9}));
    // Freed again (a damaged file can name a block twice): the list must not loop.
    ASSERT_EQ(table->FreeBlocks(7, -1, nullptr), S_OK);
    EXPECT_EQ(table->CountFreeBlocks(), 3);
}

TEST(Table, FreeingListedBlocksRelinksTheChain) {
    auto file = NewMemoryFile();
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    std::vector<int64_t> list(6);
    table->AllocateBlocks(END_OF_CHAIN, 6, list.data());  // 2..7
    const int64_t tail[] = {6, 7};
    ASSERT_EQ(table->FreeBlocks(2, 2, tail), S_OK);
    EXPECT_EQ(Chain(*table, 2), (std::vector<int64_t>{2, 3, 4, 5}));
    const int64_t head[] = {2, 3};  // the caller moved the first block to 4 already
    ASSERT_EQ(table->FreeBlocks(2, 2, head), S_OK);
    EXPECT_EQ(Chain(*table, 4), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(Entry(*table, 0), 2);
    EXPECT_EQ(Entry(*table, 2), 3);
    // The freed blocks are merged into what was free already: 2, 3, 6, 7, then 8 onwards. Block 3
    // now links over the used 4 and 5.
    EXPECT_EQ(Entry(*table, 3), 6);
    EXPECT_EQ(table->CountFreeBlocks(), 126 - 2);
}

TEST(Table, WriteBeyondTheChainAllocatesTheGapWithoutWritingIt) {
    auto file = NewMemoryFile();
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    int64_t first = 0;
    table->AllocateBlocks(END_OF_CHAIN, 1, &first);
    int32_t written = 0;
    // Byte 2000 is 3 * 512 + 464, so the data belongs at offset 464 of the fourth block. The chain
    // has one block and gains three: 3 and 4 for the gap, 5 for the data.
    ASSERT_EQ(table->WriteChain(first, 2000, 10, "0123456789", &written), S_OK);
    EXPECT_EQ(written, 10);
    const auto chain = Chain(*table, first);
    ASSERT_EQ(chain, (std::vector<int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(std::memcmp(file->Bytes().data() + 256 + 4 * 512 + 464, "0123456789", 10), 0);
}

TEST(Table, ConsecutiveBlocksAreOneArrayOperation) {
    RawFile raw;
    raw.blocks = 11;
    raw.entries.assign(11, END_OF_CHAIN);
    raw.entries[5] = 6;
    raw.entries[6] = 7;
    raw.entries[7] = 10;
    auto file = MemoryFile(raw.Build());
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(table->IsValid());
    const auto data = Pattern(4 * 512);
    // Counting starts after opening, so loading the table is not included.
    file->writes = 0;
    int32_t n = 0;
    ASSERT_EQ(table->WriteChain(5, 0, 4 * 512, data.data(), &n), S_OK);
    EXPECT_EQ(file->writes, 2);  // blocks 5-7, then block 10
    std::vector<uint8_t> back(4 * 512);
    file->reads = 0;
    ASSERT_EQ(table->ReadChain(5, 0, 4 * 512, back.data(), &n), S_OK);
    EXPECT_EQ(n, 4 * 512);
    EXPECT_EQ(back, data);
    EXPECT_EQ(file->reads, 2);
}

// A table that grew by many blocks at once lies in consecutive blocks: opening reads them
// together, and loads the same table as reading them one by one.
TEST(Table, AdjacentTableBlocksAreLoadedTogether) {
    auto file = NewMemoryFile();
    std::vector<int64_t> written;
    {
        auto root = OpenRoot(file.Get());
        CRef<CStream> s;
        ASSERT_EQ(root->CreateStream(u"s", vssFlags_CreateStream, &s), S_OK);
        ASSERT_EQ(s->SetSize(int64_t{5000} * 512), S_OK);  // about 40 table blocks in one growth
        s.Reset();
        root->Flush();
        // Copied only after the stream is released and the root flushed, because the copy must
        // match what a fresh table loads from the file.
        for (int64_t k = 0; k < root->Table()->EntryCount(); ++k) {
            int64_t v = 0;
            root->Table()->GetEntry(k, &v);
            written.push_back(v);
        }
    }
    file->reads = 0;
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(table->IsValid());
    const int64_t tableBlocks = table->EntryCount() / 128;
    EXPECT_GT(tableBlocks, 30);
    EXPECT_LT(file->reads, 8);  // header, the first table block, the old last one, then runs
    ASSERT_EQ(table->EntryCount(), static_cast<int64_t>(written.size()));
    for (int64_t k = 0; k < table->EntryCount(); ++k) {
        int64_t v = 0;
        table->GetEntry(k, &v);
        ASSERT_EQ(v, written[static_cast<size_t>(k)]) << k;
    }
}

TEST(Table, ShortMergedReadGivesTheResultOfSingleBlockReads) {
    RawFile raw;
    raw.blocks = 5;
    raw.entries = {END_OF_CHAIN, END_OF_CHAIN, 3, 4, END_OF_CHAIN};
    auto bytes = raw.Build();
    bytes.resize(256 + 2 * 512 + 100);  // block 3 is cut after 100 bytes, block 4 is missing
    auto file = MemoryFile(bytes);
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_TRUE(table->IsValid());
    std::vector<uint8_t> back(3 * 512);
    int32_t n = 0;
    // Blocks 2 to 4 are adjacent and can be read in one go. The file supplies 512 bytes of block 2
    // and 100 of block 3, so the call fails but still reports 612.
    EXPECT_EQ(table->ReadChain(2, 0, 3 * 512, back.data(), &n), E_INVALIDARG);
    EXPECT_EQ(n, 612);
}

TEST(Table, SixteenBitTableRefusesBlocksBeyond32767) {
    auto file = NewMemoryFile(vssFlags_CreateStorage | vssFlags_BlockSize256 | vssFlags_BAT16);
    auto table = MakeRef<CBlockAllocationTable>(file.Get());
    ASSERT_EQ(table->EntryWidth(), 2);
    std::vector<int64_t> list(32000);
    ASSERT_EQ(table->AllocateBlocks(END_OF_CHAIN, 32000, list.data()), S_OK);
    // 32000 blocks fit, but 2000 more would need numbers beyond 32767, the largest a signed 2-byte
    // entry can hold.
    EXPECT_EQ(table->AllocateBlocks(list.back(), 2000, nullptr), VSS_E_OUTOFMEMORY);
}

TEST(Table, OneByteTableKindIsNotCreated) {
    auto file = MakeRef<CMemoryByteArray>();
    EXPECT_EQ(CBlockAllocationTable::CreateStorageFile(file.Get(), vssFlags_CreateStorage | vssFlags_BAT8, 256), E_INVALIDARG);
    // The refusal has to come before anything is written.
    EXPECT_TRUE(file->Bytes().empty());
}

}  // namespace
}  // namespace vss::test

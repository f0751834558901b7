// CBlockAllocationTable: the run-time owner of one storage file's allocation table. It loads
// and validates the table when the file is opened, keeps it whole in memory and provides every
// chain operation the elements need. One table per open storage file (top-level or nested in
// a stream), shared by all elements opened from it.
//
// Layout: block k (k >= 1) occupies bytes D + (k - 1) * B up to D + k * B of the byte array.
// Entry k is the successor of block k in its chain, END_OF_CHAIN when k ends it; entry 0 is the
// head of the free list. The table itself is the chain that starts at the header's table start.
//
// Invariants of a sound table (what vsstool check verifies):
//   1. Every block number in a chain lies in 1 .. EntryCount() - 1.
//   2. Every block is in exactly one chain: the table chain, the free list or one element's.
//   3. The free list is in ascending block order. AllocateBlocks takes from its head, so the
//      lowest free blocks go first; FreeBlocks inserts in order.
//   4. The table chain has exactly as many blocks as the in-memory table (GrowTable adds both).
//   5. Every allocated block lies inside the byte array (AllocateBlocks extends the array).
// A file that breaks 1 is met with VSS_E_INVALIDFORMAT at the first operation that follows the
// bad link; every walk along a chain is bounded by the number of blocks there can be, so a chain
// that loops ends in VSS_E_INVALIDFORMAT too, never in a hang.
//
// Every operation takes the table's lock for its whole duration (re-entrant). Locks are taken
// element, then table, then byte array; the table never calls back into elements.
#pragma once

#include "engine/lock.h"
#include "engine/multi_block_array.h"
#include "engine/physical_byte_array.h"
#include "engine/vss_codes.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vss {

class CBlockAllocationTable : public CRefCountedObject {
public:
    // Runs the opening checks and loads the table; see IsValid. Holds a reference on `array`.
    explicit CBlockAllocationTable(CPhysicalByteArray* array);
    ~CBlockAllocationTable() override;

    bool IsValid() const { return valid_; }
    // Why the file was found invalid ("the table chain loops at block 7"); empty when valid.
    const std::string& InvalidReason() const { return invalidReason_; }

    int32_t EntryWidth() const { return w_; }
    int64_t BlockSize() const { return B_; }
    int64_t DataOffset() const { return D_; }
    int64_t TableStart() const { return tableStart_; }
    CPhysicalByteArray* ByteArray() const { return array_.Get(); }

    int64_t EntryCount();
    // Blocks a chain can hold at most: those present in the byte array (and in the table).
    int64_t ChainLimit();
    // Table value of entry k, sign-extended; E_INVALIDARG outside the table.
    HRESULT GetEntry(int64_t k, int64_t* value);
    // Successor of block `block`; VSS_E_INVALIDFORMAT when block is no block of this table.
    HRESULT Next(int64_t block, int64_t* next);

    // Up to n block numbers of the chain from `start`, in order; if the chain ends first, the
    // slot after the last block gets END_OF_CHAIN (when the list has room). *count = real blocks.
    HRESULT ListChain(int64_t start, int64_t n, int64_t* list, int64_t* count);
    // Up to n blocks of the chain from `start` as runs of consecutive block numbers (first
    // block, count), in chain order; *count = blocks listed (fewer than n: the chain ended).
    HRESULT ListRuns(int64_t start, int64_t n, std::vector<std::pair<int64_t, int64_t>>* runs, int64_t* count);
    HRESULT ReadChain(int64_t block, int64_t offset, int32_t n, void* buffer, int32_t* read);
    // Reads n bytes from byte `offset` of the run of consecutive blocks that starts at `block`
    // with one array read. When that read comes back short or failing, the run is read block
    // by block, so that the bytes and the result are those of single block reads.
    HRESULT ReadRun(int64_t block, int64_t offset, int32_t n, void* buffer, int32_t* read);
    // One gathered array read from byte `offset` of block `block` on (see ReadPieces).
    HRESULT ReadGathered(int64_t block, int64_t offset, const CPhysicalByteArray::ReadPiece* pieces, int count, int32_t* read) {
        return array_->ReadPieces(BlockOffset(block) + offset, pieces, count, read);
    }
    HRESULT WriteChain(int64_t start, int64_t offset, int32_t n, const void* data, int32_t* written);
    // Appends n blocks after the last block of the chain that holds `chain` (a new chain for
    // END_OF_CHAIN); lists them in `list` (room for n) when given.
    HRESULT AllocateBlocks(int64_t chain, int64_t n, int64_t* list);
    // AllocateBlocks for blocks that a WriteChain call writes right after: that call extends
    // the file to their end (with its own write where it can) instead of this one.
    HRESULT AllocateForWrite(int64_t chain, int64_t n, int64_t* list);
    // n = -1: the whole chain from `start`; n > 0: the listed blocks of that chain.
    HRESULT FreeBlocks(int64_t start, int64_t n, const int64_t* list);
    HRESULT GrowTable(int64_t n);
    HRESULT FlushTable();
    HRESULT ReadRootEntry(uint8_t record[kEntrySize]);
    HRESULT WriteRootEntry(const uint8_t record[kEntrySize]);

    // Number of blocks on the free list (bounded walk; -1 when the list is broken).
    int64_t CountFreeBlocks();

    // Lays a new, empty storage file onto `array`: header with the root entry "$Root$", and
    // block 1, the only table block. E_INVALIDARG for the one-byte table kind.
    static HRESULT CreateStorageFile(CPhysicalByteArray* array, int32_t flags, int32_t headerSpace);

private:
    void Load();
    HRESULT WriteChainLocked(int64_t start, int64_t offset, int32_t n, const void* data, int32_t* written);
    bool Invalid(std::string reason);
    int64_t Get(int64_t k) const { return table_->GetEntry(k); }
    void Set(int64_t k, int64_t v) { table_->SetEntry(k, v); }
    bool IsBlock(int64_t k) const { return k >= 1 && k < table_->EntryCount(); }
    int64_t BlockOffset(int64_t block) const { return D_ + (block - 1) * B_; }
    int64_t MaxBlockNumber() const;
    void InsertFree(int64_t block, int64_t* cursor);

    int32_t w_ = 0;
    int64_t B_ = 0;
    int64_t D_ = 0;
    int64_t tableStart_ = END_OF_CHAIN;
    CRef<CPhysicalByteArray> array_;
    std::unique_ptr<CMultiBlockArray> table_;
    int64_t present_ = 0;             // blocks inside the byte array
    std::vector<int64_t> tableChain_;  // the table chain: block i of the table lies in tableChain_[i]
    CLock lock_;
    bool valid_ = false;
    bool dirty_ = false;
    bool deferExtension_ = false;  // AllocateBlocks leaves extending the file to WriteChain
    int64_t extendTo_ = 0;         // the file size those allocations need
    std::vector<char> padded_;     // for a last write with the zeros to its block's end; zeros between writes
    std::string invalidReason_;
};

}  // namespace vss

// BlockMap: a stream's cache of its own chain, so that mapping a position to a block does not
// walk the chain from its start on every access.
//
// The chain is kept as runs of consecutive block numbers (extents), not block by block: a
// stream written in one go is one or a few runs however long it is, so the map grows with the
// chain's fragments, not with its length. Chain index 0 is the block that holds positions
// c0 .. c0 + B - 1, c0 = discarded rounded down to whole blocks. The map is extended on demand.
//
// A sound chain never comes back to a block it already went through. The map keeps its runs
// also ordered by block number, and a run that overlaps one mapped before is a chain that
// revisits a block: VSS_E_INVALIDFORMAT, found as the chain is mapped, at no cost per byte read.
// The owning stream tells the map about every change of its chain.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <map>
#include <vector>

namespace vss {

class CBlockAllocationTable;

class BlockMap {
public:
    // A run of the chain: chain indices index .. index + count - 1 are blocks block .. block + count - 1.
    struct Extent {
        int64_t index;
        int64_t block;
        int64_t count;
    };

    void Reset(int64_t blockSize, int64_t discarded) {
        B_ = blockSize;
        c0_ = blockSize > 0 ? discarded / blockSize * blockSize : 0;
        Clear();
    }
    // The first block changed: forget everything.
    void Clear() {
        extents_.clear();
        byBlock_.clear();
        mapped_ = 0;
        hint_ = 0;
        complete_ = false;
    }
    // Blocks may have been appended.
    void ChainGrew() { complete_ = false; }
    // The element's size changed; blocks past its end are gone.
    void SizeChanged(int64_t size);
    // `blocks` whole blocks were dropped from the front of the chain.
    void FrontDropped(int64_t blocks);

    int64_t Base() const { return c0_; }

    // Maps the chain that starts at `first` through chain index `index` (or to its end, if it
    // ends before). VSS_E_INVALIDFORMAT when the chain is broken or revisits a block.
    HRESULT Ensure(CBlockAllocationTable* table, int64_t first, int64_t index);
    // Chain indices mapped so far (all of them when the chain ended).
    int64_t Mapped() const { return mapped_; }
    // The extent that holds chain index `index` (< Mapped()).
    const Extent& ExtentOf(int64_t index);

    // Block and offset for position p (p >= Base()) in the chain that starts at `first`. Beyond
    // the chain's end, the last block and an offset that may be several blocks long (the chain
    // operations go on from there); END_OF_CHAIN and p - Base() for an empty chain.
    HRESULT Map(CBlockAllocationTable* table, int64_t first, int64_t p, int64_t* block, int64_t* offset);

private:
    // Adds blocks [block, block + count) at the end of the chain; false when they overlap
    // blocks mapped before.
    bool Append(int64_t block, int64_t count);
    void TruncateTo(int64_t count);

    int64_t B_ = 0;
    int64_t c0_ = 0;
    std::vector<Extent> extents_;       // in chain order
    std::map<int64_t, int64_t> byBlock_;  // first block of each extent -> its block count
    int64_t mapped_ = 0;                  // chain indices the extents cover
    size_t hint_ = 0;                     // extent found last (sequential access stays O(1))
    bool complete_ = false;               // the extents are the whole chain
};

}  // namespace vss

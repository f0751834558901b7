// BlockMap: a stream's cache of its own chain, so that mapping a position to a block does not
// walk the chain from its start on every access.
//
// It holds the chain's block numbers from the first block on (chain index 0 is the block that
// holds positions c0 .. c0 + B - 1, c0 = discarded rounded down to whole blocks), extended on
// demand. A chain longer than the table's chain limit is broken (it loops): VSS_E_INVALIDFORMAT.
// The owning stream tells the map about every change of its chain.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <vector>

namespace vss {

class CBlockAllocationTable;

class BlockMap {
public:
    void Reset(int64_t blockSize, int64_t discarded) {
        B_ = blockSize;
        c0_ = blockSize > 0 ? discarded / blockSize * blockSize : 0;
        Clear();
    }
    // The first block changed: forget everything.
    void Clear() {
        blocks_.clear();
        complete_ = false;
    }
    // Blocks may have been appended.
    void ChainGrew() { complete_ = false; }
    // The element's size changed; blocks past its end are gone.
    void SizeChanged(int64_t size);
    // `blocks` whole blocks were dropped from the front of the chain.
    void FrontDropped(int64_t blocks);

    int64_t Base() const { return c0_; }

    // Block and offset for position p (p >= Base()) in the chain that starts at `first`. Beyond
    // the chain's end, the last block and an offset that may be several blocks long (the chain
    // operations go on from there); END_OF_CHAIN and p - Base() for an empty chain.
    HRESULT Map(CBlockAllocationTable* table, int64_t first, int64_t p, int64_t* block, int64_t* offset);

private:
    int64_t B_ = 0;
    int64_t c0_ = 0;
    std::vector<int64_t> blocks_;
    bool complete_ = false;  // blocks_ is the whole chain
};

}  // namespace vss

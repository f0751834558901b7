// BlockMap; see block_map.h.
#include "engine/block_map.h"

#include "engine/block_allocation_table.h"

#include <algorithm>

namespace vss {

namespace {
constexpr int64_t kPage = 1024;  // chain numbers mapped per extension, at least
}

// Mapped blocks past the new size are forgotten, while those that still hold data stay usable.
// Clearing complete_ makes the next Ensure ask the table again whether the chain goes on, since it
// may have grown.
void BlockMap::SizeChanged(int64_t size) {
    const int64_t keep = size <= c0_ ? 0 : BlocksFor(size - c0_, B_);
    if (mapped_ > keep) TruncateTo(keep);
    complete_ = false;
}

// Indexes count from the chain's first block, so dropping blocks at the front shifts every one of
// them; the map is rebuilt rather than renumbered.
void BlockMap::FrontDropped(int64_t blocks) {
    c0_ += blocks * B_;
    Clear();
}

// Extents {index 0, block 10, count 4} and {4, 20, 3} cut to count 5 leave the second with one
// block, and mapped_ becomes 5.
void BlockMap::TruncateTo(int64_t count) {
    while (!extents_.empty() && extents_.back().index >= count) {
        byBlock_.erase(extents_.back().block);
        extents_.pop_back();
    }
    if (!extents_.empty()) {
        Extent& last = extents_.back();
        if (last.index + last.count > count) {
            last.count = count - last.index;
            byBlock_[last.block] = last.count;
        }
    }
    mapped_ = std::min(mapped_, count);
    hint_ = 0;
}

// Adds a run at index mapped_ and keeps extents_ and byBlock_ in step; on false, neither has
// changed.
bool BlockMap::Append(int64_t block, int64_t count) {
    // Any mapped run that starts inside the new blocks, or starts before them and reaches in.
    // Blocks beyond every run mapped (a chain that ascends, as written ones do) meet none.
    auto it = byBlock_.end();
    const bool beyond = byBlock_.empty() || byBlock_.rbegin()->first + byBlock_.rbegin()->second <= block;
    if (!beyond) {
        it = byBlock_.lower_bound(block);
        if (it != byBlock_.end() && it->first < block + count) return false;
        // Mapped runs never overlap, so only the nearest earlier one can reach in: with blocks 10
        // to 13 mapped, a run at 13 is refused and one at 14 passes.
        if (it != byBlock_.begin()) {
            const auto prev = std::prev(it);
            if (prev->first + prev->second > block) return false;
        }
    }
    if (!extents_.empty() && extents_.back().block + extents_.back().count == block) {
        Extent& last = extents_.back();
        last.count += count;
        byBlock_[last.block] = last.count;
    } else {
        extents_.push_back({mapped_, block, count});
        byBlock_.emplace_hint(it, block, count);
    }
    mapped_ += count;
    return true;
}

// Resumes behind the last mapped block instead of walking the chain from its start again.
HRESULT BlockMap::Ensure(CBlockAllocationTable* table, int64_t first, int64_t index) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    while (mapped_ <= index && !complete_) {
        int64_t from = first;
        if (!extents_.empty()) {
            HRESULT hr = table->Next(extents_.back().block + extents_.back().count - 1, &from);
            if (FAILED(hr)) return hr;
        }
        if (from == END_OF_CHAIN) {
            complete_ = true;
            break;
        }
        // A chain cannot hold more blocks than the file has; one more than that is listed so
        // that a chain that never ends shows itself.
        const int64_t limit = table->ChainLimit();
        // With limit 10, nothing mapped and index 3, want is min(1024, 11) = 11: a sound chain of
        // 10 blocks comes back short and so counts as complete.
        const int64_t want = std::min(std::max(index + 1 - mapped_, kPage), std::max<int64_t>(limit - mapped_ + 1, 1));
        int64_t got = 0;
        HRESULT hr = table->ListRuns(from, want, &runs, &got);
        if (FAILED(hr)) return hr;
        for (const auto& [block, count] : runs)
            if (!Append(block, count)) return VSS_E_INVALIDFORMAT;  // the chain revisits a block
        if (mapped_ > limit) return VSS_E_INVALIDFORMAT;
        if (got < want) complete_ = true;
    }
    return S_OK;
}

// Needs 0 <= index < mapped_. Trying the hinted extent and its successor first spares sequential
// access the binary search.
const BlockMap::Extent& BlockMap::ExtentOf(int64_t index) {
    auto holds = [&](size_t i) { return extents_[i].index <= index && index < extents_[i].index + extents_[i].count; };
    if (hint_ < extents_.size() && holds(hint_)) return extents_[hint_];
    if (hint_ + 1 < extents_.size() && holds(hint_ + 1)) return extents_[++hint_];
    const auto it = std::upper_bound(extents_.begin(), extents_.end(), index,
                                     [](int64_t i, const Extent& e) { return i < e.index; });
    hint_ = static_cast<size_t>(it - extents_.begin()) - 1;
    return extents_[hint_];
}

HRESULT BlockMap::Map(CBlockAllocationTable* table, int64_t first, int64_t p, int64_t* block, int64_t* offset) {
    if (p < c0_) return E_INVALIDARG;
    const int64_t rel = p - c0_;
    if (first == END_OF_CHAIN) {
        *block = END_OF_CHAIN;
        *offset = rel;
        return S_OK;
    }
    const int64_t index = rel / B_;
    HRESULT hr = Ensure(table, first, index);
    if (FAILED(hr)) return hr;
    if (index < mapped_) {
        const Extent& e = ExtentOf(index);
        *block = e.block + (index - e.index);
        *offset = rel - index * B_;
    } else if (mapped_ > 0) {
        // Past the chain's end the offset runs on from the last block: with 512-byte blocks, three
        // mapped and rel 2000, it is 976. ReadChain and WriteChain accept offsets beyond one
        // block.
        const Extent& e = extents_.back();
        *block = e.block + e.count - 1;
        *offset = rel - (mapped_ - 1) * B_;
    } else {
        *block = first;
        *offset = rel;
    }
    return S_OK;
}

}  // namespace vss

// CMultiBlockArray: the in-memory allocation table, an array of signed entries of width 2, 4 or
// 8 bytes kept in separately allocated blocks of the storage block size, so that it grows
// without moving what it holds.
//
// Each block holds its entries exactly as they lie in the file (little-endian, w bytes each),
// so a dirty block is written back as it is. GetEntry sign-extends to 64 bits; SetEntry keeps
// the low w bytes and marks the block dirty. New blocks get the chain pattern: every entry holds
// its own index + 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace vss {

class CMultiBlockArray {
public:
    struct CMBABlock {
        std::unique_ptr<uint8_t[]> data;
        bool dirty = false;
        // Bytes lo .. hi - 1 differ from the file (lo >= hi: none).
        int64_t lo = 0;
        int64_t hi = 0;
        void MarkClean() {
            dirty = false;
            lo = hi = 0;
        }
    };

    // `blockBytes` is rounded down to a multiple of `width`; width is 2, 4 or 8.
    CMultiBlockArray(int32_t width, int64_t blockBytes)
        : width_(width), perBlock_(blockBytes / width), blockBytes_(perBlock_ * width) {
        // Block sizes and widths are powers of two, so is the number of entries per block.
        while ((int64_t{1} << (shift_ + 1)) <= perBlock_) ++shift_;
        pow2_ = (int64_t{1} << shift_) == perBlock_;
    }

    int32_t Width() const { return width_; }
    int64_t EntriesPerBlock() const { return perBlock_; }
    int64_t BlockBytes() const { return blockBytes_; }
    int64_t BlockCount() const { return static_cast<int64_t>(blocks_.size()); }
    int64_t EntryCount() const { return BlockCount() * perBlock_; }
    CMBABlock& GetBlock(int64_t i) { return blocks_[static_cast<size_t>(i)]; }

    // Index must be below EntryCount().
    int64_t GetEntry(int64_t index) const {
        const uint8_t* p = At(index);
        switch (width_) {
            case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
            default: { int64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }
    void SetEntry(int64_t index, int64_t value) {
        const int64_t blockIndex = BlockOf(index);
        CMBABlock& block = blocks_[static_cast<size_t>(blockIndex)];
        uint8_t* p = block.data.get() + SlotOf(index) * width_;
        if (!block.dirty) dirtyList_.push_back(blockIndex);
        const int64_t at = SlotOf(index) * width_;
        if (block.lo >= block.hi) {
            block.lo = at;
            block.hi = at + width_;
        } else {
            block.lo = std::min(block.lo, at);
            block.hi = std::max(block.hi, at + width_);
        }
        switch (width_) {
            case 2: { const auto v = static_cast<int16_t>(value); std::memcpy(p, &v, 2); break; }
            case 4: { const auto v = static_cast<int32_t>(value); std::memcpy(p, &v, 4); break; }
            default: std::memcpy(p, &value, 8); break;
        }
        block.dirty = true;
    }

    // How many entries from `index` on (at most `max`) each hold their own index + 1: the
    // links of a run of consecutive blocks, counted a table block at a time.
    int64_t RunLength(int64_t index, int64_t max) const {
        int64_t r = 0;
        while (r < max && index + r < EntryCount()) {
            const int64_t at = index + r;
            const uint8_t* p = blocks_[static_cast<size_t>(BlockOf(at))].data.get();
            const int64_t slot = SlotOf(at);
            const int64_t n = std::min(perBlock_ - slot, max - r);
            const int64_t same = width_ == 2 ? Consecutive<int16_t>(p, slot, n, at + 1)
                                 : width_ == 4 ? Consecutive<int32_t>(p, slot, n, at + 1)
                                               : Consecutive<int64_t>(p, slot, n, at + 1);
            r += same;
            if (same < n) break;
        }
        return r;
    }
    // The first entry that is neither END_OF_CHAIN (-1) nor below `limit`; -1 when there is none.
    int64_t FirstEntryNotBelow(int64_t limit) const {
        for (int64_t b = 0; b < BlockCount(); ++b) {
            const uint8_t* p = blocks_[static_cast<size_t>(b)].data.get();
            const int64_t slot = width_ == 2 ? FirstNotBelow<int16_t>(p, limit) : width_ == 4 ? FirstNotBelow<int32_t>(p, limit)
                                                                                              : FirstNotBelow<int64_t>(p, limit);
            if (slot >= 0) return b * perBlock_ + slot;
        }
        return -1;
    }

    // Adds blocks (chain pattern, dirty) until the array holds at least `bytes` bytes; never
    // shrinks. Throws std::bad_alloc when memory runs out.
    void GrowTo(int64_t bytes) {
        while (BlockCount() * blockBytes_ < bytes) AddBlock();
    }
    // Drops blocks from the end (undoes a growth that could not be completed).
    void TruncateBlocks(int64_t count) {
        if (count < BlockCount()) blocks_.resize(static_cast<size_t>(count));
        std::erase_if(dirtyList_, [&](int64_t i) { return i >= count; });
    }
    void AddBlock() {
        AddBlockUnfilled();
        FillChainPattern(BlockCount() - 1, 0);
    }
    // A block whose bytes the caller is about to read from the file; entries from `from` on
    // that the file did not deliver get the chain pattern with FillChainPattern.
    void AddBlockUnfilled() {
        CMBABlock block;
        block.data.reset(new uint8_t[static_cast<size_t>(blockBytes_)]);
        block.dirty = true;
        block.lo = 0;
        block.hi = blockBytes_;
        blocks_.push_back(std::move(block));
        dirtyList_.push_back(BlockCount() - 1);
    }
    // Blocks marked dirty since the last TakeDirtyList, in the order they became dirty (a block
    // whose mark was cleared meanwhile may be listed; check its mark).
    std::vector<int64_t> TakeDirtyList() { return std::exchange(dirtyList_, {}); }
    void FillChainPattern(int64_t blockIndex, int64_t fromEntry) {
        const int64_t first = blockIndex * perBlock_;
        for (int64_t i = fromEntry; i < perBlock_; ++i) SetEntry(first + i, first + i + 1);
    }

private:
    template <class T>
    static int64_t Consecutive(const uint8_t* p, int64_t slot, int64_t n, int64_t next) {
        int64_t i = 0;
        // Eight at a time while all of them follow on (compares without a branch each, which
        // the compiler can do side by side), then one by one to find where the run ends.
        for (; i + 8 <= n; i += 8, next += 8) {
            bool differ = false;
            for (int64_t k = 0; k < 8; ++k) {
                T v;
                std::memcpy(&v, p + (slot + i + k) * static_cast<int64_t>(sizeof(T)), sizeof(T));
                differ |= static_cast<int64_t>(v) != next + k;
            }
            if (differ) break;
        }
        for (; i < n; ++i, ++next) {
            T v;
            std::memcpy(&v, p + (slot + i) * static_cast<int64_t>(sizeof(T)), sizeof(T));
            if (static_cast<int64_t>(v) != next) break;
        }
        return i;
    }
    template <class T>
    int64_t FirstNotBelow(const uint8_t* p, int64_t limit) const {
        // Whether the block holds one at all, without a branch per entry; then where.
        bool any = false;
        for (int64_t i = 0; i < perBlock_; ++i) {
            T v;
            std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
            any |= v != T(-1) && static_cast<int64_t>(v) >= limit;
        }
        if (!any) return -1;
        for (int64_t i = 0; i < perBlock_; ++i) {
            T v;
            std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
            if (v != T(-1) && static_cast<int64_t>(v) >= limit) return i;
        }
        return -1;
    }

    int64_t BlockOf(int64_t index) const { return pow2_ ? index >> shift_ : index / perBlock_; }
    int64_t SlotOf(int64_t index) const { return pow2_ ? index & (perBlock_ - 1) : index % perBlock_; }
    const uint8_t* At(int64_t index) const {
        return blocks_[static_cast<size_t>(BlockOf(index))].data.get() + SlotOf(index) * width_;
    }

    int32_t width_;
    int64_t perBlock_;
    int64_t blockBytes_;
    int shift_ = 0;
    bool pow2_ = false;
    std::vector<CMBABlock> blocks_;
    std::vector<int64_t> dirtyList_;
};

}  // namespace vss

// BlockMap; see block_map.h.
#include "engine/block_map.h"

#include "engine/block_allocation_table.h"

#include <algorithm>

namespace vss {

namespace {
constexpr int64_t kPage = 1024;  // chain numbers listed per extension, at least
}

void BlockMap::SizeChanged(int64_t size) {
    const int64_t keep = size <= c0_ ? 0 : (size - c0_ + B_ - 1) / B_;
    if (static_cast<int64_t>(blocks_.size()) > keep) blocks_.resize(static_cast<size_t>(keep));
    complete_ = false;
}

void BlockMap::FrontDropped(int64_t blocks) {
    c0_ += blocks * B_;
    if (blocks >= static_cast<int64_t>(blocks_.size())) {
        blocks_.clear();
    } else {
        blocks_.erase(blocks_.begin(), blocks_.begin() + blocks);
    }
    complete_ = false;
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
    while (static_cast<int64_t>(blocks_.size()) <= index && !complete_) {
        int64_t from = first;
        if (!blocks_.empty()) {
            HRESULT hr = table->Next(blocks_.back(), &from);
            if (FAILED(hr)) return hr;
        }
        if (from == END_OF_CHAIN) {
            complete_ = true;
            break;
        }
        const int64_t limit = table->ChainLimit();
        const int64_t want = std::min(std::max(index + 1 - static_cast<int64_t>(blocks_.size()), kPage), std::max<int64_t>(limit, 1));
        const size_t had = blocks_.size();
        blocks_.resize(had + static_cast<size_t>(want) + 1);
        int64_t got = 0;
        HRESULT hr = table->ListChain(from, want, blocks_.data() + had, &got);
        blocks_.resize(had + static_cast<size_t>(got));
        if (FAILED(hr)) return hr;
        if (static_cast<int64_t>(blocks_.size()) > limit) return VSS_E_INVALIDFORMAT;
        if (got < want) complete_ = true;
    }
    if (index < static_cast<int64_t>(blocks_.size())) {
        *block = blocks_[static_cast<size_t>(index)];
        *offset = rel - index * B_;
    } else if (!blocks_.empty()) {
        *block = blocks_.back();
        *offset = rel - (static_cast<int64_t>(blocks_.size()) - 1) * B_;
    } else {
        *block = first;
        *offset = rel;
    }
    return S_OK;
}

}  // namespace vss

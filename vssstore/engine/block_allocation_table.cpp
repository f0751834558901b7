// CBlockAllocationTable: opening checks, table load, chain operations; see the invariants in
// block_allocation_table.h.
#include "engine/block_allocation_table.h"

#include "engine/le.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>
#include <unordered_set>

namespace vss {

static_assert(std::endian::native == std::endian::little, "table blocks are kept in file byte order");

namespace {

// Largest block size a file may declare: the library creates at most 256 KiB; far larger
// values only come from damaged files and would size huge table blocks.
constexpr int64_t kMaxReadBlockSize = int64_t{1} << 24;

std::string Format(const char* format, long long a, long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

CBlockAllocationTable::CBlockAllocationTable(CPhysicalByteArray* array) : array_(array) {
    try {
        Load();
    } catch (const std::bad_alloc&) {
        table_.reset();
        Invalid("not enough memory for the allocation table");
    }
}

CBlockAllocationTable::~CBlockAllocationTable() {
    if (valid_) FlushTable();
}

bool CBlockAllocationTable::Invalid(std::string reason) {
    valid_ = false;
    invalidReason_ = std::move(reason);
    return false;
}

// The opening checks of a storage file, in order; the first that fails makes it invalid.
void CBlockAllocationTable::Load() {
    uint8_t header[kHeaderSize];
    int32_t got = 0;
    if (FAILED(array_->ReadAt(0, header, kHeaderSize, &got)) || got < kHeaderSize) {
        Invalid("the file is shorter than the 256-byte header");
        return;
    }
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0) {
        Invalid("the file does not start with the signature \"Vestrel Structured Storage\"");
        return;
    }
    w_ = GetLE32(header + 32);
    const uint32_t rawBlockSize = static_cast<uint32_t>(GetLE32(header + 36));
    B_ = rawBlockSize;
    D_ = GetLE32(header + 40);
    tableStart_ = GetLE64(header + 48);
    if (std::popcount(rawBlockSize) != 1) {
        Invalid(Format("the block size %lld is not a power of two", B_));
        return;
    }
    if (w_ != 2 && w_ != 4 && w_ != 8) {
        Invalid(Format("the table entry width %lld is not 2, 4 or 8", w_));
        return;
    }
    if (B_ < 2 * w_ || B_ > kMaxReadBlockSize) {
        Invalid(Format("the block size %lld does not fit table entries of %lld bytes", B_, w_));
        return;
    }
    if (D_ < 0) {
        Invalid(Format("the data offset %lld is negative", D_));
        return;
    }
    const int64_t n = B_ / w_;
    int64_t size = 0;
    array_->GetSize(&size);
    const int64_t present = (size - D_) / B_;
    const int64_t tableBlocks = present > 0 ? (present + n - 1) / n : 0;
    if (tableBlocks == 0) {
        Invalid(Format("the file of %lld bytes holds no whole block of %lld bytes", size, B_));
        return;
    }
    const int64_t entries = tableBlocks * n;
    table_ = std::make_unique<CMultiBlockArray>(w_, B_);
    // The blocks the table chain went through, to tell a chain that loops. A chain that only
    // ascends (as every table grows) cannot: the blocks go into a set only once it turns back.
    int64_t highest = 0;
    std::unique_ptr<std::unordered_set<int64_t>> behind;
    auto seen = [&](int64_t block) {
        if (!behind && block > highest) return false;
        if (!behind) behind = std::make_unique<std::unordered_set<int64_t>>(tableChain_.begin(), tableChain_.end());
        return behind->count(block) != 0;
    };
    auto visit = [&](int64_t block) {
        tableChain_.push_back(block);
        highest = std::max(highest, block);
        if (behind) behind->insert(block);
    };
    int64_t cur = tableStart_;
    int64_t loaded = 0;
    while (cur != END_OF_CHAIN) {
        if (loaded >= tableBlocks * B_ || table_->BlockCount() >= tableBlocks) break;
        if (cur < 1 || cur >= entries) {
            Invalid(Format("the table chain leads to block %lld, outside the file", cur));
            return;
        }
        if (seen(cur)) {
            Invalid(Format("the table chain loops back to block %lld", cur));
            return;
        }
        // Table blocks that the table loaded so far already shows as a run of consecutive
        // blocks (a growth by several table blocks places them so) are read with one gathered
        // read; the chain is followed exactly as block by block.
        int64_t run = 1;
        while (run < 64 && table_->BlockCount() + run < tableBlocks && cur + run < entries &&
               cur + run - 1 < table_->EntryCount() && Get(cur + run - 1) == cur + run && !seen(cur + run))
            ++run;
        if (run > 1) {
            const int64_t firstIndex = table_->BlockCount();
            CPhysicalByteArray::ReadPiece pieces[64];
            for (int64_t i = 0; i < run; ++i) {
                table_->AddBlockUnfilled();
                pieces[i] = {table_->GetBlock(firstIndex + i).data.get(), static_cast<int32_t>(B_)};
            }
            got = 0;
            if (SUCCEEDED(array_->ReadPieces(BlockOffset(cur), pieces, static_cast<int>(run), &got)) && got == run * B_) {
                for (int64_t i = 0; i < run; ++i) {
                    visit(cur + i);
                    table_->GetBlock(firstIndex + i).MarkClean();
                }
                loaded += got;
                cur += run - 1;
                cur = cur < table_->EntryCount() ? Get(cur) : cur + 1;
                continue;
            }
            table_->TruncateBlocks(firstIndex);  // read one by one below: short reads are told apart
        }
        table_->AddBlockUnfilled();
        visit(cur);
        auto& block = table_->GetBlock(table_->BlockCount() - 1);
        got = 0;
        if (FAILED(array_->ReadAt(BlockOffset(cur), block.data.get(), static_cast<int32_t>(B_), &got)) || got == 0) {
            Invalid(Format("table block %lld cannot be read", cur));
            return;
        }
        // A block cut short by the end of the file keeps the chain pattern in its tail.
        if (got < B_) {
            const size_t part = static_cast<size_t>(got % w_);  // bytes of an entry cut in two
            uint8_t keep[8];
            std::memcpy(keep, block.data.get() + got - part, part);
            table_->FillChainPattern(table_->BlockCount() - 1, got / w_);
            std::memcpy(block.data.get() + got - part, keep, part);
        }
        block.MarkClean();
        // The missing tail goes to the file with the block's next write.
        if (got < B_) block.lo = got - got % w_, block.hi = table_->BlockBytes();
        loaded += got;
        // Entries not loaded yet read as the chain pattern of a freshly grown table.
        cur = cur < table_->EntryCount() ? Get(cur) : cur + 1;
    }
    if (cur != END_OF_CHAIN) {
        Invalid(Format("the table chain is longer than the %lld blocks a file of %lld bytes needs", tableBlocks, size));
        return;
    }
    if (table_->BlockCount() < tableBlocks) {
        Invalid(Format("the table chain has %lld blocks, the file needs %lld", table_->BlockCount(), tableBlocks));
        return;
    }
    if (const int64_t e = table_->FirstEntryNotBelow(entries); e >= 0) {
        Invalid(Format("table entry %lld names block %lld, beyond the table", e, Get(e)));
        return;
    }
    present_ = present;
    valid_ = true;
}

int64_t CBlockAllocationTable::EntryCount() {
    CAutoLock guard(lock_);
    return table_ ? table_->EntryCount() : 0;
}

int64_t CBlockAllocationTable::ChainLimit() {
    CAutoLock guard(lock_);
    return table_ ? std::min(present_ + 1, table_->EntryCount()) : 0;
}

int64_t CBlockAllocationTable::MaxBlockNumber() const {
    const int64_t byWidth = w_ == 2 ? 0x7FFF : w_ == 4 ? 0x7FFFFFFF : int64_t{1} << 40;
    // Byte offsets of blocks must stay far inside int64.
    return std::min(byWidth, (int64_t{1} << 62) / B_);
}

HRESULT CBlockAllocationTable::GetEntry(int64_t k, int64_t* value) {
    CAutoLock guard(lock_);
    if (!table_ || k < 0 || k >= table_->EntryCount()) return E_INVALIDARG;
    *value = Get(k);
    return S_OK;
}

HRESULT CBlockAllocationTable::Next(int64_t block, int64_t* next) {
    CAutoLock guard(lock_);
    if (!table_ || !IsBlock(block)) return VSS_E_INVALIDFORMAT;
    *next = Get(block);
    return S_OK;
}

HRESULT CBlockAllocationTable::ListChain(int64_t start, int64_t n, int64_t* list, int64_t* count) {
    CAutoLock guard(lock_);
    *count = 0;
    if (!table_) return VSS_E_INVALIDFORMAT;
    const int64_t limit = ChainLimit();
    int64_t cur = start;
    int64_t listed = 0;
    while (cur != END_OF_CHAIN && listed < n) {
        if (!IsBlock(cur) || listed >= limit) {
            *count = listed;
            return VSS_E_INVALIDFORMAT;
        }
        list[listed++] = cur;
        cur = Get(cur);
    }
    if (listed < n) list[listed] = END_OF_CHAIN;
    *count = listed;
    return S_OK;
}

HRESULT CBlockAllocationTable::ListRuns(int64_t start, int64_t n, std::vector<std::pair<int64_t, int64_t>>* runs, int64_t* count) {
    CAutoLock guard(lock_);
    runs->clear();
    *count = 0;
    if (!table_) return VSS_E_INVALIDFORMAT;
    int64_t cur = start;
    int64_t listed = 0;
    while (cur != END_OF_CHAIN && listed < n) {
        if (!IsBlock(cur)) return VSS_E_INVALIDFORMAT;
        // cur and the blocks that follow it one by one: cur .. cur + links.
        const int64_t links = table_->RunLength(cur, n - listed - 1);
        if (!IsBlock(cur + links)) return VSS_E_INVALIDFORMAT;
        if (!runs->empty() && runs->back().first + runs->back().second == cur) {
            runs->back().second += links + 1;
        } else {
            runs->emplace_back(cur, links + 1);
        }
        listed += links + 1;
        cur = Get(cur + links);
    }
    *count = listed;
    return S_OK;
}

HRESULT CBlockAllocationTable::ReadRun(int64_t block, int64_t offset, int32_t n, void* buffer, int32_t* read) {
    *read = 0;
    if (n <= 0) return S_OK;
    auto* out = static_cast<char*>(buffer);
    int32_t got = 0;
    HRESULT hr = array_->ReadAt(BlockOffset(block) + offset, out, n, &got);
    if ((SUCCEEDED(hr) && got == n) || offset + n <= B_) {
        *read = got;
        return hr;
    }
    int32_t done = 0;
    while (done < n) {
        const auto want = static_cast<int32_t>(std::min<int64_t>(n - done, B_ - offset));
        got = 0;
        hr = array_->ReadAt(BlockOffset(block) + offset, out + done, want, &got);
        done += got;
        if (FAILED(hr) || got == 0) break;
        ++block;
        offset = 0;
    }
    *read = done;
    return hr;
}

// Reads n bytes from byte `offset` of the chain that goes on from `block`, one array read per
// run of consecutive block numbers (ReadRun).
HRESULT CBlockAllocationTable::ReadChain(int64_t block, int64_t offset, int32_t n, void* buffer, int32_t* read) {
    CAutoLock guard(lock_);
    *read = 0;
    if (!table_) return VSS_E_INVALIDFORMAT;
    auto* out = static_cast<char*>(buffer);
    const int64_t limit = ChainLimit();
    int64_t steps = 0;
    while (offset >= B_ && block != END_OF_CHAIN) {
        if (!IsBlock(block) || ++steps > limit) return VSS_E_INVALIDFORMAT;
        block = Get(block);
        offset -= B_;
    }
    int32_t done = 0;
    HRESULT hr = S_OK;
    while (done < n && block != END_OF_CHAIN) {
        if (!IsBlock(block)) return *read = done, VSS_E_INVALIDFORMAT;
        // The run of consecutive blocks from here, as far as the read needs.
        int64_t last = block;
        int64_t covered = B_ - offset;
        int64_t next = Get(block);
        while (covered < n - done && next == last + 1 && IsBlock(next)) {
            last = next;
            covered += B_;
            next = Get(last);
        }
        steps += last - block + 1;
        if (steps > limit) return *read = done, VSS_E_INVALIDFORMAT;
        const auto want = static_cast<int32_t>(std::min<int64_t>(covered, n - done));
        int32_t got = 0;
        hr = ReadRun(block, offset, want, out + done, &got);
        done += got;
        if (FAILED(hr) || got == 0) break;
        block = next;
        offset = 0;
    }
    *read = done;
    return hr;
}

HRESULT CBlockAllocationTable::AllocateForWrite(int64_t chain, int64_t n, int64_t* list) {
    CAutoLock guard(lock_);
    deferExtension_ = true;
    const HRESULT hr = AllocateBlocks(chain, n, list);
    deferExtension_ = false;
    return hr;
}

HRESULT CBlockAllocationTable::WriteChain(int64_t start, int64_t offset, int32_t n, const void* data, int32_t* written) {
    CAutoLock guard(lock_);
    HRESULT hr = WriteChainLocked(start, offset, n, data, written);
    // Whatever became of the write, the file reaches the end of the blocks it was given.
    if (extendTo_ > 0) {
        int64_t size = 0;
        array_->GetSize(&size);
        const HRESULT grown = size < extendTo_ ? array_->SetSize(extendTo_) : S_OK;
        if (SUCCEEDED(hr)) hr = grown;
        extendTo_ = 0;
    }
    return hr;
}

HRESULT CBlockAllocationTable::WriteChainLocked(int64_t start, int64_t offset, int32_t n, const void* data, int32_t* written) {
    *written = 0;
    if (n <= 0) return S_OK;
    if (!table_ || !IsBlock(start) || offset < 0) return VSS_E_INVALIDFORMAT;
    const int64_t limit = ChainLimit();
    int64_t cur = start;
    int64_t steps = 0;
    while (cur != END_OF_CHAIN && offset >= B_) {
        if (!IsBlock(cur) || ++steps > limit) return VSS_E_INVALIDFORMAT;
        cur = Get(cur);
        offset -= B_;
    }
    const int64_t touched = (offset + n + B_ - 1) / B_;
    if (touched > MaxBlockNumber()) return VSS_E_OUTOFMEMORY;
    std::vector<int64_t> list;
    try {
        list.assign(static_cast<size_t>(touched + 1), END_OF_CHAIN);
    } catch (const std::bad_alloc&) {
        return VSS_E_OUTOFMEMORY;
    }
    int64_t listed = 0;
    if (cur != END_OF_CHAIN) {
        HRESULT hr = ListChain(cur, touched, list.data(), &listed);
        if (FAILED(hr)) return hr;
    }
    if (listed < touched) {
        HRESULT hr = AllocateForWrite(start, touched - listed, list.data() + listed);
        if (FAILED(hr)) return hr;
    }
    // New blocks at the end of the file: the file reaches their end as AllocateBlocks would
    // leave it. A short last write that ends inside them is padded with the zeros the file
    // would get there anyway, instead of a separate truncate.
    int64_t sizeBefore = 0;
    if (extendTo_ > 0) array_->GetSize(&sizeBefore);
    list[static_cast<size_t>(touched)] = END_OF_CHAIN;
    // When the chain ended before the offset, the blocks in between are allocated, not written.
    int64_t slot = offset / B_;
    offset %= B_;
    const auto* in = static_cast<const char*>(data);
    int32_t done = 0;
    HRESULT hr = S_OK;
    while (slot < touched && done < n) {
        const int64_t first = list[static_cast<size_t>(slot)];
        int64_t run = 1;
        while (slot + run < touched && list[static_cast<size_t>(slot + run)] == first + run) ++run;
        const auto bytes = static_cast<int32_t>(std::min<int64_t>(run * B_ - offset, n - done));
        const int64_t at = BlockOffset(first) + offset;
        const int64_t pad = extendTo_ - (at + bytes);
        int32_t put = 0;
        if (done + bytes == n && pad > 0 && pad < B_ && bytes <= B_ && at + bytes >= sizeBefore) {
            // padded_ is all zeros between such writes: only the data goes in and out again.
            if (padded_.size() < static_cast<size_t>(bytes + pad)) padded_.resize(static_cast<size_t>(bytes + pad), 0);
            std::memcpy(padded_.data(), in + done, static_cast<size_t>(bytes));
            hr = array_->WriteAt(at, padded_.data(), static_cast<int32_t>(bytes + pad), &put);
            std::memset(padded_.data(), 0, static_cast<size_t>(bytes));
            put = std::min(put, bytes);
        } else {
            hr = array_->WriteAt(at, in + done, bytes, &put);
        }
        done += put;
        if (FAILED(hr)) break;
        offset = 0;
        slot += run;
    }
    *written = done;
    return hr;
}

HRESULT CBlockAllocationTable::AllocateBlocks(int64_t chain, int64_t n, int64_t* list) {
    CAutoLock guard(lock_);
    if (!table_) return VSS_E_INVALIDFORMAT;
    int64_t last = END_OF_CHAIN;
    if (chain != END_OF_CHAIN) {
        const int64_t limit = ChainLimit();
        int64_t steps = 0;
        last = chain;
        for (;;) {
            if (!IsBlock(last) || ++steps > limit) return VSS_E_INVALIDFORMAT;
            const int64_t next = Get(last);
            if (next == END_OF_CHAIN) break;
            last = next;
        }
    }
    if (n <= 0) return S_OK;
    if (n > MaxBlockNumber()) return VSS_E_OUTOFMEMORY;
    int64_t next = Get(0);
    int64_t highest = 0;
    for (int64_t i = 0; i < n; ++i) {
        int64_t s = next;
        if (s == END_OF_CHAIN) {
            HRESULT hr = GrowTable(n - i);
            if (FAILED(hr)) return hr;
            s = Get(0);
        }
        if (!IsBlock(s)) {
            // With two-byte entries, numbers from 32768 up read back negative: the table is full.
            return w_ == 2 && s < 0 ? VSS_E_OUTOFMEMORY : VSS_E_INVALIDFORMAT;
        }
        if (list) list[i] = s;
        if (last != END_OF_CHAIN) Set(last, s);
        highest = std::max(highest, s);
        next = Get(s);
        Set(s, END_OF_CHAIN);
        last = s;
        Set(0, next);
    }
    dirty_ = true;
    FlushTable();
    if (highest > present_) {
        const int64_t needed = BlockOffset(highest) + B_;
        present_ = highest;
        if (deferExtension_) {
            // WriteChain extends the file with its own writes where it can.
            extendTo_ = std::max(extendTo_, needed);
            return S_OK;
        }
        int64_t size = 0;
        array_->GetSize(&size);
        if (size < needed) return array_->SetSize(needed);
    }
    return S_OK;
}

HRESULT CBlockAllocationTable::GrowTable(int64_t n) {
    CAutoLock guard(lock_);
    if (!table_ || n <= 0) return S_OK;
    const int64_t perBlock = table_->EntriesPerBlock();
    if (n > MaxBlockNumber()) return VSS_E_OUTOFMEMORY;
    const int64_t blocksNeeded = (n * w_ + B_ - 1) / B_;
    const int64_t old = table_->EntryCount();
    const int64_t oldBlocks = table_->BlockCount();
    if (old + blocksNeeded * perBlock - 1 > MaxBlockNumber()) return VSS_E_OUTOFMEMORY;
    // The last block of the table chain, which the new table blocks follow.
    if (tableChain_.empty() || static_cast<int64_t>(tableChain_.size()) != oldBlocks) return VSS_E_INVALIDFORMAT;
    const int64_t last = tableChain_.back();
    try {
        tableChain_.reserve(tableChain_.size() + static_cast<size_t>(blocksNeeded));
    } catch (const std::bad_alloc&) {
        return VSS_E_OUTOFMEMORY;
    }
    try {
        for (int64_t i = 0; i < blocksNeeded; ++i) table_->AddBlock();
    } catch (const std::bad_alloc&) {
        table_->TruncateBlocks(oldBlocks);
        return VSS_E_OUTOFMEMORY;
    }
    for (int64_t i = 0; i < blocksNeeded; ++i) tableChain_.push_back(old + i);
    Set(table_->EntryCount() - 1, END_OF_CHAIN);
    Set(last, old);
    Set(old + blocksNeeded - 1, END_OF_CHAIN);
    Set(0, old + blocksNeeded);
    dirty_ = true;
    return S_OK;
}

// Writes every dirty in-memory table block to its block of the table chain: the i-th block of
// the table goes to the i-th block of the chain. Write errors are not reported (the next flush
// tries again only for blocks still marked).
HRESULT CBlockAllocationTable::FlushTable() {
    CAutoLock guard(lock_);
    if (!table_ || !dirty_) return S_OK;
    dirty_ = false;
    for (const int64_t i : table_->TakeDirtyList()) {
        auto& mem = table_->GetBlock(i);
        if (!mem.dirty || i >= static_cast<int64_t>(tableChain_.size())) continue;
        // Only the entries that changed; the rest of the block is on file as it is.
        array_->WriteAt(BlockOffset(tableChain_[static_cast<size_t>(i)]) + mem.lo, mem.data.get() + mem.lo,
                        static_cast<int32_t>(mem.hi - mem.lo), nullptr);
        mem.MarkClean();
    }
    return S_OK;
}

// Puts `block` into the free list at its place in ascending order. *cursor is a list member
// at or before the place (0, the list head, always is); it is moved on to the predecessor.
void CBlockAllocationTable::InsertFree(int64_t block, int64_t* cursor) {
    if (*cursor >= block) *cursor = 0;
    int64_t prev = *cursor;
    int64_t u = Get(prev);
    const int64_t entries = table_->EntryCount();
    for (int64_t steps = 0; u != END_OF_CHAIN && u < block; ++steps) {
        if (!IsBlock(u) || steps > entries) return;  // a broken free list is left as it is
        prev = u;
        u = Get(u);
    }
    if (u == block) return;  // already free: a second insertion would make the list loop
    Set(block, u);
    Set(prev, block);
    *cursor = prev;
}

HRESULT CBlockAllocationTable::FreeBlocks(int64_t start, int64_t n, const int64_t* list) {
    CAutoLock guard(lock_);
    if (!table_) return VSS_E_INVALIDFORMAT;
    const int64_t limit = ChainLimit();
    int64_t cursor = 0;
    HRESULT hr = S_OK;
    if (n < 0) {
        int64_t steps = 0;
        for (int64_t b = start; b != END_OF_CHAIN;) {
            if (!IsBlock(b) || ++steps > limit) {
                hr = VSS_E_INVALIDFORMAT;
                break;
            }
            const int64_t succ = Get(b);
            InsertFree(b, &cursor);
            b = succ;
        }
    } else {
        int64_t handled = 0;
        int64_t head = start;
        while (handled < n) {
            bool met = false;
            int64_t pred = END_OF_CHAIN;
            int64_t cur = head;
            int64_t steps = 0;
            while (cur != END_OF_CHAIN && handled < n) {
                if (!IsBlock(cur) || ++steps > limit) break;
                const int64_t succ = Get(cur);
                if (cur == list[handled]) {
                    InsertFree(cur, &cursor);
                    if (pred != END_OF_CHAIN) Set(pred, succ);
                    else head = succ;
                    ++handled;
                    met = true;
                } else {
                    pred = cur;
                }
                cur = succ;
            }
            if (!met) ++handled;  // not in the chain: skipped
        }
    }
    dirty_ = true;
    return hr;
}

HRESULT CBlockAllocationTable::ReadRootEntry(uint8_t record[kEntrySize]) {
    CAutoLock guard(lock_);
    if (!array_) return S_OK;
    uint8_t buffer[kEntrySize];
    int32_t got = 0;
    HRESULT hr = array_->ReadAt(kRootEntryOffset, buffer, kEntrySize, &got);
    std::memcpy(record, buffer, static_cast<size_t>(std::clamp(got, 0, kEntrySize)));
    return hr;
}

HRESULT CBlockAllocationTable::WriteRootEntry(const uint8_t record[kEntrySize]) {
    CAutoLock guard(lock_);
    if (!array_) return S_OK;
    return array_->WriteAt(kRootEntryOffset, record, kEntrySize, nullptr);
}

int64_t CBlockAllocationTable::CountFreeBlocks() {
    CAutoLock guard(lock_);
    if (!table_) return -1;
    int64_t count = 0;
    const int64_t entries = table_->EntryCount();
    for (int64_t b = Get(0); b != END_OF_CHAIN; b = Get(b)) {
        if (!IsBlock(b) || ++count > entries) return -1;
    }
    return count;
}

HRESULT CBlockAllocationTable::CreateStorageFile(CPhysicalByteArray* array, int32_t flags, int32_t headerSpace) {
    const int32_t w = EntryWidthFromFlags(flags);
    if (w == 1) return E_INVALIDARG;
    const int32_t B = BlockSizeFromFlags(flags);
    const int64_t n = B / w;
    std::vector<uint8_t> file;
    try {
        file.assign(static_cast<size_t>(headerSpace) + B, 0);
    } catch (const std::bad_alloc&) {
        return VSS_E_OUTOFMEMORY;
    }
    uint8_t* header = file.data();
    std::memcpy(header, kSignature, sizeof kSignature);
    PutLE32(header + 32, w);
    PutLE32(header + 36, B);
    PutLE32(header + 40, headerSpace);
    PutLE32(header + 44, kEntrySize);
    PutLE64(header + 48, 1);
    uint8_t* root = header + kRootEntryOffset;
    const char16_t name[] = u"$Root$";
    for (int i = 0; name[i]; ++i) {
        root[2 * i] = static_cast<uint8_t>(name[i]);
        root[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    PutLE32(root + 64, flags);
    PutLE64(root + 80, END_OF_CHAIN);
    CMultiBlockArray table(w, B);
    table.AddBlock();
    table.SetEntry(n - 1, END_OF_CHAIN);
    table.SetEntry(1, END_OF_CHAIN);
    table.SetEntry(0, 2);
    std::memcpy(file.data() + headerSpace, table.GetBlock(0).data.get(), static_cast<size_t>(table.BlockBytes()));
    return array->WriteAt(0, file.data(), static_cast<int32_t>(file.size()), nullptr);
}

}  // namespace vss

// CStream: reading, writing, sizing and discarding element data; see stream.h.
//
// Data of an element with size S and discarded count X: whole blocks below X went back to the
// free list, so chain block 0 holds positions c0 .. c0 + B - 1 with c0 = X rounded down to
// whole blocks, and the chain holds ceil(S / B) - X / B blocks while S > 0.
#include "engine/stream.h"

#include "engine/storage.h"

#include <algorithm>
#include <new>
#include <vector>

namespace vss {

CStream::~CStream() = default;

void CStream::Attach(CBlockAllocationTable* table, CStorageEntry* entry, CStorage* parent) {
    table_ = CRef<CBlockAllocationTable>(table);
    entry_ = CRef<CStorageEntry>(entry);
    parent_ = CRef<CStorage>(parent);
    position_ = 0;
    entry->open = true;
    map_.Reset(table->BlockSize(), entry->Discarded());
}

void CStream::OnFinalRelease() { Detach(); }

void CStream::Detach() {
    table_.Reset();
    if (entry_) {
        if (parent_) {
            CAutoLock guard(parent_->Lock());
            entry_->open = false;
            entry_->readOnly = false;
        } else {
            entry_->open = false;
        }
    }
    entry_.Reset();
    parent_.Reset();
}

int64_t CStream::Size() {
    CAutoLock guard(lock_);
    return entry_->Size();
}

// Reads through the block map's runs, one array read per run. A chain that ends before the
// size, or comes back to a block it went through, is damage: VSS_E_INVALIDFORMAT, after the
// bytes that lie before the damage.
HRESULT CStream::Read(void* buffer, int32_t n, int32_t* read) {
    CAutoLock guard(lock_);
    int32_t dummy = 0;
    if (!read) read = &dummy;
    *read = 0;
    if (n <= 0) return S_OK;
    if (!buffer) return E_POINTER;
    if (position_ < entry_->Discarded()) return VSS_E_DISCARDED;
    const int64_t size = entry_->Size();
    if (position_ >= size) return S_OK;
    const auto count = static_cast<int32_t>(std::min<int64_t>(n, size - position_));
    const int64_t B = table_->BlockSize();
    const int64_t rel = position_ - map_.Base();
    int64_t index = rel / B;
    int64_t offset = rel - index * B;
    HRESULT hr = map_.Ensure(table_.Get(), entry_->FirstBlock(), (rel + count - 1) / B);
    if (FAILED(hr)) return hr;
    auto* out = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        if (index >= map_.Mapped()) {
            hr = VSS_E_INVALIDFORMAT;  // the chain ends before the size
            break;
        }
        // Runs separated by a few blocks of something else (a table block between the runs of
        // a stream written in pieces) are read with one gathered read, the blocks between
        // going to a scratch buffer.
        if (ReadGathered(out, count, &index, &offset, &done)) continue;
        const BlockMap::Extent& e = map_.ExtentOf(index);
        const int64_t blocks = e.count - (index - e.index);
        const auto want = static_cast<int32_t>(std::min<int64_t>(count - done, blocks * B - offset));
        int32_t got = 0;
        hr = table_->ReadRun(e.block + (index - e.index), offset, want, out + done, &got);
        done += got;
        if (FAILED(hr) || got < want) break;
        index = e.index + e.count;
        offset = 0;
    }
    *read = done;
    position_ += done;
    return hr;
}

bool CStream::ReadGathered(char* out, int32_t count, int64_t* index, int64_t* offset, int32_t* done) {
    constexpr int kMaxPieces = 64;
    constexpr int64_t kMaxGap = 64 * 1024;
    thread_local std::vector<char> scratch(kMaxGap);
    const int64_t B = table_->BlockSize();
    if (B > kMaxGap) return false;
    CPhysicalByteArray::ReadPiece pieces[kMaxPieces];
    int n = 0;
    int64_t at = *index, off = *offset, first = 0, wanted = 0;
    int32_t userBytes = 0;
    while (*done + userBytes < count && at < map_.Mapped() && n + 2 <= kMaxPieces) {
        const BlockMap::Extent& e = map_.ExtentOf(at);
        const int64_t block = e.block + (at - e.index);
        if (n == 0) {
            first = block;
        } else {
            const BlockMap::Extent& prev = map_.ExtentOf(at - 1);
            const int64_t gap = (block - (prev.block + prev.count)) * B;
            if (gap <= 0 || gap > kMaxGap) break;
            pieces[n++] = {scratch.data(), static_cast<int32_t>(gap)};
            wanted += gap;
        }
        const auto piece = static_cast<int32_t>(std::min<int64_t>(count - *done - userBytes, (e.count - (at - e.index)) * B - off));
        pieces[n++] = {out + *done + userBytes, piece};
        userBytes += piece;
        wanted += piece;
        at = e.index + e.count;
        off = 0;
    }
    if (n < 3) return false;  // one run: read as such
    int32_t got = 0;
    if (FAILED(table_->ReadGathered(first, *offset, pieces, n, &got)) || got != wanted) return false;  // read run by run
    *done += userBytes;
    *index = at;
    *offset = 0;
    return true;
}

HRESULT CStream::Write(const void* data, int32_t n, int32_t* written) {
    CAutoLock guard(lock_);
    int32_t dummy = 0;
    if (!written) written = &dummy;
    *written = 0;
    if (entry_->readOnly) return VSS_E_READONLY;
    if (n <= 0) return S_OK;
    if (!data) return E_POINTER;
    // Below the discarded count there is no block to hold the bytes (a negative position too).
    if (position_ < entry_->Discarded()) return VSS_E_DISCARDED;
    if (entry_->FirstBlock() == END_OF_CHAIN) {
        int64_t first = END_OF_CHAIN;
        HRESULT hr = table_->AllocateForWrite(END_OF_CHAIN, 1, &first);
        if (FAILED(hr)) return hr;
        entry_->SetFirstBlock(first);
        map_.Clear();
    }
    int64_t block = END_OF_CHAIN;
    int64_t offset = 0;
    HRESULT hr = map_.Map(table_.Get(), entry_->FirstBlock(), position_, &block, &offset);
    if (FAILED(hr)) {
        int32_t none = 0;
        table_->WriteChain(entry_->FirstBlock(), 0, 0, nullptr, &none);  // the new block's extension
        return hr;
    }
    hr = table_->WriteChain(block, offset, n, data, written);
    map_.ChainGrew();
    if (SUCCEEDED(hr)) {
        position_ += *written;
        if (position_ > entry_->Size()) entry_->SetSize(position_);
    }
    return hr;
}

HRESULT CStream::Seek(int64_t offset, int32_t origin, int64_t* position) {
    CAutoLock guard(lock_);
    // Positions wrap like the original's 64-bit arithmetic; no bounds are checked.
    auto wrap = [](int64_t a, int64_t b, bool add) {
        const auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
        return static_cast<int64_t>(add ? ua + ub : ua - ub);
    };
    switch (origin) {
        case vssSeekFlags_Begin: position_ = offset; break;
        case vssSeekFlags_Current: position_ = wrap(position_, offset, true); break;
        case vssSeekFlags_End: position_ = wrap(entry_->Size(), offset, false); break;
        default: break;
    }
    if (position) *position = position_;
    return S_OK;
}

HRESULT CStream::SetSize(int64_t size) {
    CAutoLock guard(lock_);
    if (entry_->readOnly) return VSS_E_READONLY;
    if (size < 0) return E_INVALIDARG;
    const int64_t B = table_->BlockSize();
    const int64_t old = entry_->Size();
    const int64_t discarded = entry_->Discarded();
    const int64_t held = entry_->FirstBlock() == END_OF_CHAIN ? 0 : ChainBlockCount(old, discarded, B);
    HRESULT hr = S_OK;
    if (size >= old) {
        const int64_t need = ChainBlockCount(size, discarded, B) - held;
        if (need > 0) {
            int64_t from = entry_->FirstBlock();
            if (held > 0 && SUCCEEDED(map_.Ensure(table_.Get(), from, held - 1)) && map_.Mapped() >= held) {
                // The allocation goes on from the chain's last block, which the map knows: a
                // directory that grows a block at a time is not walked from its start each time.
                const BlockMap::Extent& e = map_.ExtentOf(held - 1);
                from = e.block + (held - 1 - e.index);
            }
            if (held == 0) {
                // A new chain (a first block with no data before it is left over from a damaged
                // record and goes first): its first block is allocated alone and recorded.
                if (from != END_OF_CHAIN) table_->FreeBlocks(from, -1, nullptr);
                hr = table_->AllocateBlocks(END_OF_CHAIN, 1, &from);
                if (FAILED(hr)) return hr;
                entry_->SetFirstBlock(from);
                map_.Clear();
            }
            hr = table_->AllocateBlocks(from, held == 0 ? need - 1 : need, nullptr);
            map_.ChainGrew();
            if (FAILED(hr)) return hr;
        }
    } else {
        const int64_t keep = ChainBlockCount(size, discarded, B);
        if (keep <= 0) {
            // Nothing of the data stays in a block: the whole chain goes, also when the
            // discarded count lies beyond the new size.
            if (entry_->FirstBlock() != END_OF_CHAIN) table_->FreeBlocks(entry_->FirstBlock(), -1, nullptr);
            entry_->SetFirstBlock(END_OF_CHAIN);
            map_.Clear();
        } else if (keep < held) {
            // The recorded size may claim more blocks than the chain can have; list what is there.
            const int64_t room = std::min(held, table_->ChainLimit());
            std::vector<int64_t> list;
            try {
                list.resize(static_cast<size_t>(room) + 1);
            } catch (const std::bad_alloc&) {
                return VSS_E_OUTOFMEMORY;
            }
            int64_t listed = 0;
            hr = table_->ListChain(entry_->FirstBlock(), room, list.data(), &listed);
            if (FAILED(hr)) return hr;
            if (listed > keep) table_->FreeBlocks(entry_->FirstBlock(), listed - keep, list.data() + keep);
            hr = S_OK;
        }
    }
    entry_->SetSize(size);
    map_.SizeChanged(size);
    return hr;
}

HRESULT CStream::Discard(int64_t n) {
    CAutoLock guard(lock_);
    if (entry_->readOnly) return VSS_E_READONLY;
    if (n <= 0) return S_OK;
    const int64_t B = table_->BlockSize();
    const int64_t size = entry_->Size();
    const int64_t discarded = entry_->Discarded();
    const int64_t firstIndex = discarded / B;
    if (n > size - discarded) n = size - discarded;
    if (n <= 0) return S_OK;
    entry_->SetDiscarded(discarded + n);
    if (entry_->FirstBlock() == END_OF_CHAIN) {
        map_.Reset(B, entry_->Discarded());
        return S_OK;
    }
    const int64_t drop = std::min(entry_->Discarded() / B - firstIndex, table_->ChainLimit());
    if (drop > 0) {
        std::vector<int64_t> list;
        try {
            list.assign(static_cast<size_t>(drop) + 1, END_OF_CHAIN);
        } catch (const std::bad_alloc&) {
            return VSS_E_OUTOFMEMORY;
        }
        int64_t listed = 0;
        const int64_t old = entry_->FirstBlock();
        HRESULT hr = table_->ListChain(old, drop + 1, list.data(), &listed);
        if (FAILED(hr)) return hr;
        entry_->SetFirstBlock(list[static_cast<size_t>(drop)]);
        table_->FreeBlocks(old, std::min(listed, drop), list.data());
        map_.Reset(B, entry_->Discarded());
    }
    return S_OK;
}

HRESULT CStream::GetInfo(std::u16string* name, int32_t* flags, int64_t* size, int64_t* discarded) {
    CAutoLock guard(lock_);
    if (name) *name = entry_->Name();
    if (flags) *flags = entry_->ReportedFlags();
    if (size) *size = entry_->Size();
    if (discarded) *discarded = entry_->Discarded();
    return S_OK;
}

HRESULT CStream::GetProperties(int32_t* identifier, uint8_t properties[kPropertyBytes]) {
    CAutoLock guard(lock_);
    if (identifier) *identifier = entry_->Identifier();
    if (properties) {
        const auto stored = entry_->Properties();
        std::copy(stored.begin(), stored.end(), properties);
    }
    return S_OK;
}

HRESULT CStream::SetProperties(int32_t identifier, const uint8_t properties[kPropertyBytes]) {
    CAutoLock guard(lock_);
    if (entry_->readOnly) return VSS_E_READONLY;
    entry_->SetIdentifier(identifier);
    if (properties) entry_->SetProperties(properties);
    entry_->MarkDirty();
    return S_OK;
}

}  // namespace vss

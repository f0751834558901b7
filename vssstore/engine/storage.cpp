// CStorage: the directory and the operations on children; see storage.h.
#include "engine/storage.h"

#include "engine/root_storage.h"
#include "engine/stream_byte_array.h"

#include <algorithm>
#include <new>

namespace vss {

namespace {

// Storages inside storages that DestroyElement follows at most: a damaged directory can name
// its own chain as a child's and would otherwise lead it down without end.
constexpr int kMaxDestroyDepth = 256;

// Directory bytes read at a time when a storage is opened.
constexpr int32_t kDirectoryChunk = 512 * kEntrySize;

}  // namespace

CStorage::~CStorage() = default;

void CStorage::AttachStorage(CBlockAllocationTable* table, CStorageEntry* entry, CStorage* parent) {
    Attach(table, entry, parent);
    depth_ = parent ? parent->depth_ + 1 : 0;
    ReadDirectory();
}

void CStorage::OnFinalRelease() {
    WriteDirectoryIfDirty();
    children_.clear();
    CStream::OnFinalRelease();
}

CStorageEntry* CStorage::ChildEntry(int32_t index) {
    CAutoLock guard(lock_);
    return index >= 0 && index < static_cast<int32_t>(children_.size()) ? children_[static_cast<size_t>(index)].Get() : nullptr;
}

// Reads the records in file order until a read fails or comes back short of a whole record.
HRESULT CStorage::ReadDirectory() {
    CAutoLock guard(lock_);
    children_.clear();
    onFile_.clear();
    names_.Clear();
    pending_.clear();
    watched_.clear();
    directoryError_ = S_OK;
    Seek(0, vssSeekFlags_Begin, nullptr);
    // Read in pieces of at most kDirectoryChunk; a small directory needs a small buffer.
    const int64_t wanted = std::clamp<int64_t>(entry_->Size(), kEntrySize, kDirectoryChunk);
    const auto chunk = static_cast<int32_t>((wanted + kEntrySize - 1) / kEntrySize * kEntrySize);
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    for (;;) {
        int32_t got = 0;
        const HRESULT hr = Read(buffer.data(), chunk, &got);
        for (int32_t at = 0; at + kEntrySize <= got; at += kEntrySize) {
            CRef<CStorageEntry> child = MakeRef<CStorageEntry>();
            child->Decode(buffer.data() + at);
            child->slot = static_cast<int32_t>(children_.size());
            children_.push_back(child);
            onFile_.push_back(child->Serial());
            IndexAdd(children_.size() - 1);
        }
        if (FAILED(hr)) {
            directoryError_ = hr;
            break;
        }
        if (got < chunk) break;
    }
    return directoryError_;
}

bool CStorage::SlotNeedsWrite(size_t slot) const {
    return slot >= onFile_.size() || onFile_[slot] != children_[slot]->Serial() || children_[slot]->IsDirty();
}

bool CStorage::NeedsDirectoryWrite() const {
    if (entry_ && entry_->IsDirty()) return true;
    if (onFile_.size() != children_.size()) return true;
    for (size_t slot : pending_)
        if (slot < children_.size() && SlotNeedsWrite(slot)) return true;
    for (const auto& e : watched_)
        if (e->slot >= 0 && SlotNeedsWrite(static_cast<size_t>(e->slot))) return true;
    return false;
}

void CStorage::Watch(CStorageEntry* entry) {
    if (!entry->readOnly) watched_.emplace_back(entry);
}

NameIndex::Entry* CStorage::IndexFind(std::u16string_view name, uint64_t hash) {
    return names_.Find(name, hash, [&](int32_t slot) -> std::u16string_view { return children_[static_cast<size_t>(slot)]->Name(); });
}

void CStorage::IndexAdd(size_t slot) {
    const std::u16string& name = children_[slot]->Name();
    const uint64_t hash = NameIndex::Hash(name);
    if (NameIndex::Entry* e = IndexFind(name, hash)) {
        e->first = std::min(e->first, static_cast<int32_t>(slot));
        ++e->count;
    } else {
        names_.Insert(hash, static_cast<int32_t>(slot));
    }
}

void CStorage::IndexRemove(size_t slot) {
    const std::u16string& name = children_[slot]->Name();
    NameIndex::Entry* e = IndexFind(name, NameIndex::Hash(name));
    if (!e) return;
    if (--e->count == 0) {
        names_.Erase(e);
        return;
    }
    if (e->first != static_cast<int32_t>(slot)) return;
    // A second element of this name (only bit 0x10 makes one): the next one in order is first.
    for (size_t i = 0; i < children_.size(); ++i) {
        if (i != slot && children_[i]->Name() == name) {
            e->first = static_cast<int32_t>(i);
            break;
        }
    }
}

void CStorage::WriteDirectoryIfDirty() {
    CAutoLock guard(lock_);
    if (NeedsDirectoryWrite()) WriteDirectory();
}

// Writes the records that are not on file as they stand (runs of consecutive slots, one write
// each), then sets the directory's size to count * 128. The file then holds every child's
// record in order, as one write of all of them would leave it.
//
// Open children change their records meanwhile, under their own locks. Each record is taken
// with Snapshot, which clears the child's dirty mark together with the encoding: a change made
// after it sets the mark again and goes with the next directory write (at the latest when this
// storage closes, which is after every child has closed). A run whose write fails is marked
// dirty again.
HRESULT CStorage::WriteDirectory() {
    CAutoLock guard(lock_);
    if (!entry_ || entry_->readOnly) return S_OK;
    const size_t count = children_.size();
    if (count == 0) {
        onFile_.clear();
        pending_.clear();
        watched_.clear();
        return SetSize(0);
    }
    // The slots that may need writing: new and changed ones, those of open children, and any
    // the file does not hold yet.
    std::vector<size_t> slots;
    slots.reserve(pending_.size() + watched_.size());
    for (size_t slot : pending_)
        if (slot < count) slots.push_back(slot);
    for (const auto& e : watched_)
        if (e->slot >= 0) slots.push_back(static_cast<size_t>(e->slot));
    for (size_t slot = onFile_.size(); slot < count; ++slot) slots.push_back(slot);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::erase_if(slots, [&](size_t slot) { return !SlotNeedsWrite(slot); });
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < slots.size();) {
        const size_t slot = slots[at];
        size_t end = at + 1;
        // A directory of more than 16 million children is written in pieces of at most 2 GiB.
        while (end < slots.size() && slots[end] == slots[end - 1] + 1 && end - at < static_cast<size_t>(INT32_MAX / kEntrySize)) ++end;
        const size_t n = end - at;
        buffer.resize(n * kEntrySize);
        for (size_t i = 0; i < n; ++i) children_[slot + i]->Snapshot(buffer.data() + i * kEntrySize);
        Seek(static_cast<int64_t>(slot) * kEntrySize, vssSeekFlags_Begin, nullptr);
        int32_t written = 0;
        const HRESULT hr = Write(buffer.data(), static_cast<int32_t>(buffer.size()), &written);
        if (FAILED(hr)) {
            for (size_t i = 0; i < n; ++i) children_[slot + i]->MarkDirty();
            return hr;  // pending_ stays: the next write tries again
        }
        onFile_.resize(std::max(onFile_.size(), slot + n));
        for (size_t i = 0; i < n; ++i) onFile_[slot + i] = children_[slot + i]->Serial();
        at = end;
    }
    onFile_.resize(count);
    pending_.clear();
    // Closed children whose record is on file change no more (reopening watches them again).
    std::erase_if(watched_, [](const CRef<CStorageEntry>& e) { return e->slot < 0 || (!e->open && !e->IsDirty()); });
    return SetSize(static_cast<int64_t>(count) * kEntrySize);
}

int32_t CStorage::Find(const char16_t* name) {
    if (!name) return -1;
    const std::u16string_view stored = StoredName(name);
    const NameIndex::Entry* e = IndexFind(stored, NameIndex::Hash(stored));
    return e ? e->first : -1;
}

bool CStorage::OpensReadOnly(int32_t flags) const {
    return IsReadOnly() || (flags & vssFlags_AccessMask) == vssFlags_AccessReadOnly;
}

HRESULT CStorage::CheckEntry(const CStorageEntry& entry) const {
    return entry.Size() < 0 || entry.Discarded() < 0 ? VSS_E_INVALIDFORMAT : S_OK;
}

HRESULT CStorage::AppendChild(const char16_t* name, int32_t flags, CRef<CStorageEntry>* entry) {
    HRESULT hr = SetSize(static_cast<int64_t>(children_.size() + 1) * kEntrySize);
    if (FAILED(hr)) return hr;
    *entry = MakeRef<CStorageEntry>();
    (*entry)->SetName(name);
    (*entry)->SetFlags(flags);
    (*entry)->slot = static_cast<int32_t>(children_.size());
    children_.push_back(*entry);
    IndexAdd(children_.size() - 1);
    pending_.push_back(children_.size() - 1);
    return S_OK;
}

void CStorage::DropChild(int32_t index) {
    const auto i = static_cast<size_t>(index);
    const size_t last = children_.size() - 1;
    IndexRemove(i);
    children_[i]->slot = -1;
    if (i != last) {
        IndexRemove(last);
        children_[i] = children_[last];
        children_[i]->slot = index;
        IndexAdd(i);
        pending_.push_back(i);
    }
    children_.pop_back();
}

HRESULT CStorage::CreateStream(const char16_t* name, int32_t flags, CRef<CStream>* stream) {
    CAutoLock guard(lock_);
    if (IsReadOnly()) return VSS_E_READONLY;
    if (!name) return VSS_E_NULLARGUMENT;
    if (!*name) return VSS_E_INVALIDNAME;
    if (!stream) return VSS_E_NULLOUTPUT;
    if (Find(name) >= 0) return VSS_E_ALREADYEXISTS;
    CRef<CStorageEntry> entry;
    HRESULT hr = AppendChild(name, (flags & ~vssFlags_TypeStorage) | vssFlags_TypeStream, &entry);
    if (FAILED(hr)) return hr;
    CRef<CStream> created = MakeRef<CStream>();
    created->Attach(table_.Get(), entry.Get(), this);
    Watch(entry.Get());
    *stream = created;
    WriteDirectory();
    return S_OK;
}

HRESULT CStorage::CreateStorage(const char16_t* name, int32_t flags, CRef<CStorage>* storage) {
    CAutoLock guard(lock_);
    if (IsReadOnly()) return VSS_E_READONLY;
    if (!name) return VSS_E_NULLARGUMENT;
    if (!*name) return VSS_E_INVALIDNAME;
    if (!storage) return VSS_E_NULLOUTPUT;
    if (Find(name) >= 0 && !(flags & vssFlags_AllowDuplicateName)) return VSS_E_ALREADYEXISTS;
    CRef<CStorageEntry> entry;
    HRESULT hr = AppendChild(name, flags | vssFlags_TypeStorage, &entry);
    if (FAILED(hr)) return hr;
    if (flags & vssFlags_TypeStream) {
        CRef<CStream> data = MakeRef<CStream>();
        data->Attach(table_.Get(), entry.Get(), this);
        CRef<CPhysicalByteArray> array = MakeRef<CStreamByteArray>(data.Get());
        CRef<CRootStorage> root;
        hr = CBlockAllocationTable::CreateStorageFile(array.Get(), flags | vssFlags_TypeStorage, kHeaderSize);
        if (SUCCEEDED(hr)) hr = CRootStorage::Open(array.Get(), (flags & vssFlags_AccessReadOnly) != 0, &root);
        if (FAILED(hr)) {
            // The element goes again, with whatever blocks its data got.
            data->SetSize(0);
            array.Reset();
            data.Reset();
            DropChild(static_cast<int32_t>(children_.size()) - 1);
            return hr;
        }
        *storage = CRef<CStorage>(root.Get());
    } else {
        CRef<CStorage> created = MakeRef<CStorage>();
        created->AttachStorage(table_.Get(), entry.Get(), this);
        *storage = created;
    }
    Watch(entry.Get());
    WriteDirectory();
    return S_OK;
}

HRESULT CStorage::OpenStream(const char16_t* name, int32_t flags, CRef<CStream>* stream) {
    CAutoLock guard(lock_);
    if (!stream) return VSS_E_NULLOUTPUT;
    const int32_t i = Find(name);
    if (i < 0 || !children_[static_cast<size_t>(i)]->CanOpenAsStream()) return VSS_E_NOTFOUND;
    CStorageEntry* entry = children_[static_cast<size_t>(i)].Get();
    if (entry->open) return VSS_E_ELEMENTOPEN;
    HRESULT hr = CheckEntry(*entry);
    if (FAILED(hr)) return hr;
    CRef<CStream> opened = MakeRef<CStream>();
    opened->Attach(table_.Get(), entry, this);
    entry->readOnly = OpensReadOnly(flags);
    Watch(entry);
    *stream = opened;
    return S_OK;
}

HRESULT CStorage::OpenStorage(const char16_t* name, int32_t flags, CRef<CStorage>* storage) {
    CAutoLock guard(lock_);
    if (!name) return VSS_E_NULLARGUMENT;
    if (!*name) return VSS_E_INVALIDNAME;
    if (!storage) return VSS_E_NULLOUTPUT;
    const int32_t i = Find(name);
    if (i < 0 || !children_[static_cast<size_t>(i)]->CanOpenAsStorage()) return VSS_E_NOTFOUND;
    CStorageEntry* entry = children_[static_cast<size_t>(i)].Get();
    if (entry->open) return VSS_E_ELEMENTOPEN;
    HRESULT hr = CheckEntry(*entry);
    if (FAILED(hr)) return hr;
    if (entry->Type() == vssFlags_TypeStorageOnStream) {
        CRef<CStream> data = MakeRef<CStream>();
        data->Attach(table_.Get(), entry, this);
        CRef<CPhysicalByteArray> array = MakeRef<CStreamByteArray>(data.Get());
        CRef<CRootStorage> root;
        const bool nestedReadOnly = (flags & vssFlags_AccessReadOnly) != 0 || IsReadOnly();
        hr = CRootStorage::Open(array.Get(), nestedReadOnly, &root);
        if (FAILED(hr)) return hr;  // releasing array and data closes the element again
        *storage = CRef<CStorage>(root.Get());
    } else {
        // A damaged directory can name its own chain, or an enclosing one, as a child's: such a
        // tree would have no end.
        for (CStorage* s = this; s && entry->FirstBlock() != END_OF_CHAIN; s = s->parent_.Get())
            if (s->entry_ && s->entry_->FirstBlock() == entry->FirstBlock()) return VSS_E_INVALIDFORMAT;
        CRef<CStorage> opened = MakeRef<CStorage>();
        opened->AttachStorage(table_.Get(), entry, this);
        *storage = opened;
    }
    entry->readOnly = OpensReadOnly(flags);
    Watch(entry);
    return S_OK;
}

// Returns the child's blocks, and for a storage those of everything below it, to the free list.
// `visited` holds the first blocks of the chains met so far: in a damaged file one directory can
// appear as several storages, or inside itself, and is then followed once.
HRESULT CStorage::DestroyChild(int32_t index, std::unordered_set<int64_t>& visited) {
    CRef<CStorageEntry> entry = children_[static_cast<size_t>(index)];
    const int64_t first = entry->FirstBlock();
    if (FAILED(CheckEntry(*entry))) return VSS_E_INVALIDFORMAT;  // its chain cannot be trusted
    if (first != END_OF_CHAIN && !visited.insert(first).second) return S_OK;
    if (entry->CanOpenAsStream()) {
        // A stream, or a storage on a stream whose nested file goes with its data.
        if (first != END_OF_CHAIN) table_->FreeBlocks(first, -1, nullptr);
        return S_OK;
    }
    if (depth_ + 1 < kMaxDestroyDepth) {
        CRef<CStorage> sub = MakeRef<CStorage>();
        sub->AttachStorage(table_.Get(), entry.Get(), this);
        {
            CAutoLock subGuard(sub->lock_);
            for (int32_t j = static_cast<int32_t>(sub->children_.size()) - 1; j >= 0; --j) {
                sub->DestroyChild(j, visited);
                sub->DropChild(j);
            }
        }
        sub.Reset();  // closing writes its empty directory, which frees the directory's blocks
    }
    if (entry->FirstBlock() != END_OF_CHAIN) table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
    entry->SetFirstBlock(END_OF_CHAIN);
    return S_OK;
}

HRESULT CStorage::DestroyElement(const char16_t* name) {
    CAutoLock guard(lock_);
    if (IsReadOnly()) return VSS_E_READONLY;
    const int32_t i = Find(name);
    if (i < 0) return VSS_E_NOTFOUND;
    if (children_[static_cast<size_t>(i)]->open) return VSS_E_ELEMENTOPEN;
    std::unordered_set<int64_t> visited;
    if (entry_->FirstBlock() != END_OF_CHAIN) visited.insert(entry_->FirstBlock());
    DestroyChild(i, visited);
    DropChild(i);
    const HRESULT hr = SetSize(static_cast<int64_t>(children_.size()) * kEntrySize);
    WriteDirectory();
    return hr;
}

HRESULT CStorage::RenameElement(const char16_t* name, const char16_t* newName) {
    CAutoLock guard(lock_);
    if (IsReadOnly()) return VSS_E_READONLY;
    if (!newName) return VSS_E_NULLARGUMENT;
    if (!*newName) return VSS_E_INVALIDNAME;
    if (Find(newName) >= 0) return VSS_E_ALREADYEXISTS;
    const int32_t i = Find(name);
    if (i < 0) return VSS_E_NOTFOUND;
    CStorageEntry* entry = children_[static_cast<size_t>(i)].Get();
    if (entry->open) return VSS_E_ELEMENTOPEN;
    IndexRemove(static_cast<size_t>(i));
    entry->SetName(newName);
    IndexAdd(static_cast<size_t>(i));
    pending_.push_back(static_cast<size_t>(i));
    WriteDirectory();
    return S_OK;
}

HRESULT CStorage::GetElementCount(int32_t* count) {
    CAutoLock guard(lock_);
    if (!count) return VSS_E_NULLARGUMENT;
    *count = static_cast<int32_t>(children_.size());
    return S_OK;
}

HRESULT CStorage::GetElementInfo(int32_t index, std::u16string* name, int32_t* flags, int64_t* size, int64_t* discarded) {
    CAutoLock guard(lock_);
    if (index < 1 || index > static_cast<int32_t>(children_.size())) return VSS_E_BADINDEX;
    const CStorageEntry& entry = *children_[static_cast<size_t>(index - 1)];
    if (name) *name = entry.Name();
    if (flags) *flags = entry.ReportedFlags();
    if (size) *size = entry.Size();
    if (discarded) *discarded = entry.Discarded();
    return S_OK;
}

HRESULT CStorage::GetElementProperties(int32_t index, int32_t* identifier, uint8_t properties[kPropertyBytes]) {
    CAutoLock guard(lock_);
    if (index < 1 || index > static_cast<int32_t>(children_.size())) return VSS_E_BADINDEX;
    const CStorageEntry& entry = *children_[static_cast<size_t>(index - 1)];
    if (identifier) *identifier = entry.Identifier();
    if (properties) {
        const auto stored = entry.Properties();
        std::copy(stored.begin(), stored.end(), properties);
    }
    return S_OK;
}

HRESULT CStorage::SetElementProperties(int32_t index, int32_t identifier, const uint8_t properties[kPropertyBytes]) {
    CAutoLock guard(lock_);
    if (IsReadOnly()) return VSS_E_READONLY;
    if (index < 1 || index > static_cast<int32_t>(children_.size())) return VSS_E_BADINDEX;
    CStorageEntry& entry = *children_[static_cast<size_t>(index - 1)];
    entry.SetIdentifier(identifier);
    if (properties) entry.SetProperties(properties);
    entry.MarkDirty();
    pending_.push_back(static_cast<size_t>(index - 1));
    return S_OK;
}

HRESULT CStorage::Flush() {
    WriteDirectoryIfDirty();
    return S_OK;
}

}  // namespace vss

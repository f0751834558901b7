// CRootStorage: opening a storage file and closing it in order; see root_storage.h.
#include "engine/root_storage.h"

namespace vss {

// Builds a root storage only after the block table and the root entry pass their checks, so a
// failed open leaves *root untouched. From then on the root entry describes the directory, and
// both Flush and the final release write the directory before the entry.
HRESULT CRootStorage::Open(CPhysicalByteArray* array, bool readOnly, CRef<CRootStorage>* root, std::string* reason) {
    CRef<CBlockAllocationTable> table = MakeRef<CBlockAllocationTable>(array);
    if (!table->IsValid()) {
        if (reason) *reason = table->InvalidReason();
        return VSS_E_INVALIDFORMAT;
    }
    CRef<CStorageEntry> entry = MakeRef<CStorageEntry>();
    uint8_t record[kEntrySize];
    entry->Encode(record);
    table->ReadRootEntry(record);
    entry->Decode(record);
    if (entry->Size() < 0 || entry->Discarded() < 0) {
        if (reason) *reason = "the root entry has a negative size";
        return VSS_E_INVALIDFORMAT;
    }
    CRef<CRootStorage> opened = MakeRef<CRootStorage>();
    opened->array_ = CRef<CPhysicalByteArray>(array);
    opened->rootTable_ = table;
    opened->rootEntry_ = entry;
    opened->valid_ = true;
    opened->AttachStorage(table.Get(), entry.Get(), nullptr);
    entry->readOnly = readOnly;
    *root = opened;
    return S_OK;
}

HRESULT CRootStorage::Flush() {
    // CStorage::Flush takes this same lock again, so it has to be recursive.
    CAutoLock guard(lock_);
    CStorage::Flush();
    if (valid_ && rootEntry_ && rootEntry_->IsDirty() && !rootEntry_->readOnly) {
        uint8_t record[kEntrySize];
        rootEntry_->Snapshot(record);
        // Snapshot cleared the dirty mark, so without this a failed write would not be tried again
        // by the next Flush.
        if (FAILED(rootTable_->WriteRootEntry(record))) rootEntry_->MarkDirty();
    }
    return S_OK;
}

void CRootStorage::OnFinalRelease() {
    // Writing the directory can change its size and first block, which the root entry records, so
    // the entry is encoded afterwards.
    WriteDirectoryIfDirty();
    children_.clear();
    if (valid_ && rootEntry_) {
        uint8_t record[kEntrySize];
        rootEntry_->Encode(record);
        rootTable_->WriteRootEntry(record);
    }
    Detach();
    rootTable_.Reset();
    rootEntry_.Reset();
    array_.Reset();
}

}  // namespace vss

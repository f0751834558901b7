// CStream: an open element's data, read and written at a position through the element's chain.
//
// A stream holds references to its file's table, its entry and its parent storage (none for a
// root), so that a caller may release a parent before its children. While it is open its entry
// carries the open mark; its final release clears the mark. Every operation runs under the
// stream's lock and takes the table's lock inside it.
#pragma once

#include "engine/block_allocation_table.h"
#include "engine/block_map.h"
#include "engine/lock.h"
#include "engine/storage_entry.h"

#include <string>

namespace vss {

class CStorage;

class CStream : public CRefCountedObject {
public:
    CStream() = default;
    ~CStream() override;

    HRESULT Read(void* buffer, int32_t n, int32_t* read);
    HRESULT Write(const void* data, int32_t n, int32_t* written);
    // Origin 0 from the start, 1 from the position, 2 backwards from the end; others change
    // nothing. No bounds are checked.
    HRESULT Seek(int64_t offset, int32_t origin, int64_t* position);
    HRESULT SetSize(int64_t size);
    // Drops n bytes from the front; the size and positions stay, bytes below become unreadable.
    HRESULT Discard(int64_t n);
    HRESULT GetInfo(std::u16string* name, int32_t* flags, int64_t* size, int64_t* discarded);
    HRESULT GetProperties(int32_t* identifier, uint8_t properties[kPropertyBytes]);
    HRESULT SetProperties(int32_t identifier, const uint8_t properties[kPropertyBytes]);

    int64_t Size();
    bool IsReadOnly() const { return entry_ && entry_->readOnly; }
    CStorageEntry* Entry() const { return entry_.Get(); }
    CBlockAllocationTable* Table() const { return table_.Get(); }
    CLock& Lock() { return lock_; }

    // Opens this object on `entry` of a file with `table`, below `parent` (null for a root).
    void Attach(CBlockAllocationTable* table, CStorageEntry* entry, CStorage* parent);

protected:
    void OnFinalRelease() override;
    // Drops the references of an open element: table, open mark, entry, parent.
    void Detach();
    // Reads several runs of the map from chain index *index, byte *offset, with one gathered
    // array read; false (nothing counted) when that does not apply or does not come back whole.
    bool ReadGathered(char* out, int32_t count, int64_t* index, int64_t* offset, int32_t* done);

    CRef<CBlockAllocationTable> table_;
    CRef<CStorageEntry> entry_;
    CRef<CStorage> parent_;
    int64_t position_ = 0;
    BlockMap map_;
    CLock lock_;
};

}  // namespace vss

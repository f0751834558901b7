// CStorage: an open storage element, a stream whose data is its directory: the 128-byte entry
// records of its children, packed from position 0, held in memory while the storage is open.
//
// Creating, destroying and renaming children write the directory at once; property changes
// and the sizes of open children reach the file with the next directory write (Flush or
// closing). Operations run under the storage's lock; children do not lock their parent, and
// the parent does not lock open children: an open child's record changes while the parent
// writes its directory, and the two meet only in the entry (CStorageEntry::Snapshot).
#pragma once

#include "engine/name_index.h"
#include "engine/stream.h"

#include <span>
#include <unordered_set>
#include <string_view>
#include <vector>

namespace vss {

class CStorage : public CStream {
public:
    CStorage() = default;
    ~CStorage() override;

    // Names may be null (VSS_E_NULLARGUMENT or no match, as each operation says).
    HRESULT CreateStream(const char16_t* name, int32_t flags, CRef<CStream>* stream);
    HRESULT OpenStream(const char16_t* name, int32_t flags, CRef<CStream>* stream);
    // The result is a CRootStorage for a storage on a stream (type 3).
    HRESULT CreateStorage(const char16_t* name, int32_t flags, CRef<CStorage>* storage);
    HRESULT OpenStorage(const char16_t* name, int32_t flags, CRef<CStorage>* storage);
    HRESULT DestroyElement(const char16_t* name);
    HRESULT RenameElement(const char16_t* name, const char16_t* newName);
    HRESULT GetElementCount(int32_t* count);
    // Index from 1 to count.
    HRESULT GetElementInfo(int32_t index, std::u16string* name, int32_t* flags, int64_t* size, int64_t* discarded);
    HRESULT GetElementProperties(int32_t index, int32_t* identifier, uint8_t properties[kPropertyBytes]);
    HRESULT SetElementProperties(int32_t index, int32_t identifier, const uint8_t properties[kPropertyBytes]);
    virtual HRESULT Flush();

    // The result of the last directory read, when it stopped on an error (S_OK otherwise): a
    // directory that cannot be read whole simply has fewer children.
    HRESULT DirectoryError() const { return directoryError_; }
    // Entry of child `index` (0-based), for tools that walk the tree; null outside.
    CStorageEntry* ChildEntry(int32_t index);

    HRESULT ReadDirectory();
    HRESULT WriteDirectory();

    // Opens this object on an entry and reads its directory.
    void AttachStorage(CBlockAllocationTable* table, CStorageEntry* entry, CStorage* parent);

protected:
    void OnFinalRelease() override;
    // Writes the directory when a child or the storage itself changed since the last write.
    void WriteDirectoryIfDirty();
    bool NeedsDirectoryWrite() const;
    bool SlotNeedsWrite(size_t slot) const;

    std::vector<CRef<CStorageEntry>> children_;
    // Serial of the entry whose current record is on file in each directory slot (0: none).
    std::vector<uint64_t> onFile_;
    // Slots whose record may differ from the file through this storage's own operations
    // (new, moved, renamed, properties set), and the entries of children opened for writing,
    // whose records change under their own locks. Only these are looked at when the directory
    // is written, so that writing it after each new child does not go over all the others.
    std::vector<size_t> pending_;
    std::vector<CRef<CStorageEntry>> watched_;
    HRESULT directoryError_ = S_OK;
    int depth_ = 0;  // storages above this one in its file

private:
    // The children by name (see name_index.h).
    NameIndex::Entry* IndexFind(std::u16string_view name, uint64_t hash);
    void IndexAdd(size_t slot);
    void IndexRemove(size_t slot);
    void Watch(CStorageEntry* entry);
    NameIndex names_;

    int32_t Find(const char16_t* name);
    bool OpensReadOnly(int32_t flags) const;
    HRESULT AppendChild(const char16_t* name, int32_t flags, CRef<CStorageEntry>* entry);
    void DropChild(int32_t index);
    HRESULT DestroyChild(int32_t index, std::unordered_set<int64_t>& visited);
    HRESULT CheckEntry(const CStorageEntry& entry) const;
};

}  // namespace vss

// CRootStorage: the root of one open storage file, on a byte array (a file, a caller's array, or
// a stream of another file for a storage on a stream). It owns the table; its entry is the root
// entry kept in the header.
//
// Closing writes, in this order: the directory (when changed), the root entry (always, for a
// valid file; on a file opened for reading only the write fails without effect), then the
// table's dirty blocks as the table goes; last the byte array is released.
#pragma once

#include "engine/storage.h"

#include <string>

namespace vss {

class CRootStorage : public CStorage {
public:
    // Runs the opening checks on `array`. VSS_E_INVALIDFORMAT when it holds no valid storage
    // file; *reason (when given) then says why.
    static HRESULT Open(CPhysicalByteArray* array, bool readOnly, CRef<CRootStorage>* root, std::string* reason = nullptr);

    HRESULT Flush() override;
    CPhysicalByteArray* ByteArray() const { return array_.Get(); }
    bool IsValid() const { return valid_; }

protected:
    void OnFinalRelease() override;

private:
    CRef<CPhysicalByteArray> array_;
    CRef<CBlockAllocationTable> rootTable_;
    CRef<CStorageEntry> rootEntry_;
    bool valid_ = false;

    friend class CStorage;
};

}  // namespace vss

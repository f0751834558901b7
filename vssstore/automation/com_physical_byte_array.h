// CComPhysicalByteArray: an engine byte array over a caller's IPhysicalByteArray object, on
// which CreateStorageOnInterface and OpenStorageOnInterface lay a storage file.
#pragma once

#include "automation.h"

namespace vssauto {

// Lets the storage engine work on a byte array that a caller supplies as a COM object. Calls for
// data, size and flushing go to the held interface and its result codes come back unchanged; with
// a null interface they return E_FAIL.
class CComPhysicalByteArray : public vss::CPhysicalByteArray {
public:
    explicit CComPhysicalByteArray(IPhysicalByteArray* array) : array_(array) {}

    HRESULT Flush() override { return array_ ? array_->Flush() : E_FAIL; }
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override {
        LONG n = 0;
        if (read) *read = 0;
        if (!array_) return E_FAIL;
        const HRESULT hr = array_->ReadAt(offset, static_cast<BYTE*>(buffer), count, &n);
        // The count comes from the caller's object, so it is held to 0..count: for a count of 100,
        // a reported 150 becomes 100 and -5 becomes 0.
        if (read) *read = std::clamp<LONG>(n, 0, std::max(count, 0));
        return hr;
    }
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override {
        LONG n = 0;
        if (written) *written = 0;
        if (!array_) return E_FAIL;
        const HRESULT hr = array_->WriteAt(offset, static_cast<BYTE*>(const_cast<void*>(data)), count, &n);
        if (written) *written = std::clamp<LONG>(n, 0, std::max(count, 0));
        return hr;
    }
    HRESULT GetSize(int64_t* size) override {
        *size = 0;
        if (!array_) return E_FAIL;
        LONGLONG s = 0;
        const HRESULT hr = array_->GetSize(&s);
        *size = s;
        return hr;
    }
    HRESULT SetSize(int64_t size) override { return array_ ? array_->SetSize(size) : E_FAIL; }
    // Times are accepted and dropped, since nothing is forwarded for them.
    HRESULT SetFileTime(int64_t) override { return S_OK; }

private:
    ComPtr<IPhysicalByteArray> array_;
};

}  // namespace vssauto

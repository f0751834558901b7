// CStreamByteArray: a byte array over an open stream of another storage file, on which a
// storage nested in that stream (an element of type 3) is laid out like a top-level file.
#pragma once

#include "engine/physical_byte_array.h"
#include "engine/stream.h"

namespace vss {

class CStreamByteArray : public CPhysicalByteArray {
public:
    explicit CStreamByteArray(CStream* stream) : stream_(stream) {}

    HRESULT Flush() override { return S_OK; }
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override;
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override;
    HRESULT GetSize(int64_t* size) override;
    HRESULT SetSize(int64_t size) override;
    HRESULT SetFileTime(int64_t) override { return S_OK; }

    CStream* Stream() const { return stream_.Get(); }

private:
    CRef<CStream> stream_;
};

}  // namespace vss

// CStreamByteArray; see stream_byte_array.h. Seek and the transfer run under the stream's lock
// as one step.
#include "engine/stream_byte_array.h"

namespace vss {

HRESULT CStreamByteArray::ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) {
    if (read) *read = 0;
    CAutoLock guard(stream_->Lock());
    stream_->Seek(offset, 0, nullptr);
    return stream_->Read(buffer, count, read);
}

HRESULT CStreamByteArray::WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) {
    if (written) *written = 0;
    CAutoLock guard(stream_->Lock());
    stream_->Seek(offset, 0, nullptr);
    return stream_->Write(data, count, written);
}

HRESULT CStreamByteArray::GetSize(int64_t* size) {
    *size = stream_->Size();
    return S_OK;
}

HRESULT CStreamByteArray::SetSize(int64_t size) { return stream_->SetSize(size); }

}  // namespace vss

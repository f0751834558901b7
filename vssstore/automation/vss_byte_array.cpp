// CCOMPhysicalByteArray: the byte-array object (see byte_array_object.h), IPhysicalByteArray
// over an engine byte array, one call at a time under its own lock.
#include "automation.h"

#include "engine/lock.h"

namespace vssauto {

// Passes reads, writes, size changes and flushes straight to the engine array in array_ and
// returns the engine's result code. Callers on different threads take turns on lock_, which
// belongs to this object alone: it does not hold back code that uses the same engine array by
// another route.
class CCOMPhysicalByteArray final : public comrt::Object<CCOMPhysicalByteArray, IPhysicalByteArray, ISupportErrorInfo> {
public:
    explicit CCOMPhysicalByteArray(vss::CPhysicalByteArray* array) : array_(array) {}

    // The marshaler is given this object's controlling unknown, so it is aggregated and shares the
    // object's identity.
    HRESULT FinalConstruct() { return ftm_.Create(ControllingUnknown()); }
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IPhysicalByteArray ? S_OK : S_FALSE; }

    HRESULT ReadAt(LONGLONG Offset, BYTE* Data, LONG BytesToProcess, LONG* BytesProcessed) override {
        vss::CAutoLock guard(lock_);
        return Guarded([&] { return array_->ReadAt(Offset, Data, BytesToProcess, BytesProcessed); });
    }
    HRESULT WriteAt(LONGLONG Offset, BYTE* Data, LONG BytesToProcess, LONG* BytesProcessed) override {
        vss::CAutoLock guard(lock_);
        return Guarded([&] { return array_->WriteAt(Offset, Data, BytesToProcess, BytesProcessed); });
    }
    HRESULT SetSize(LONGLONG Size) override {
        vss::CAutoLock guard(lock_);
        return Guarded([&] { return array_->SetSize(Size); });
    }
    HRESULT GetSize(LONGLONG* Size) override {
        // Tested before the lock and the engine call, because the code below writes through Size.
        if (!Size) return E_POINTER;
        vss::CAutoLock guard(lock_);
        *Size = 0;
        // Size already holds 0 here, so a failure that leaves it untouched still gives the caller
        // a defined value.
        return array_->GetSize(Size);
    }
    HRESULT Flush() override {
        vss::CAutoLock guard(lock_);
        return array_->Flush();
    }

private:
    vss::CRef<vss::CPhysicalByteArray> array_;
    vss::CLock lock_;
    comrt::FreeThreadedMarshaler ftm_;
};

// The null outer means the object is not aggregated into another.
HRESULT MakeByteArrayObject(vss::CPhysicalByteArray* array, IPhysicalByteArray** out) {
    return comrt::CreateObject<CCOMPhysicalByteArray>(nullptr, IID_IPhysicalByteArray, reinterpret_cast<void**>(out), array);
}

}  // namespace vssauto

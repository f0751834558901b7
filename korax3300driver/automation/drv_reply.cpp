// CDrvReply: the reply automation object (IDrvCtrlReply) that a generic command's
// SendAndWaitForReply gives. It owns the received CReply (empty after a time-out or a closed
// connection: code 0xFFFF) and reads its parameters strictly in order, each read moving on by
// the size of the type asked for, whatever the device wrote there. A read that would pass the
// end of the 512-byte block, or any read of an empty reply, gives 0 (or no text) and
// KORAX_E_NO_PARAMETER, so a client never takes bytes from outside the reply for a value.
// The bulk array is handed over once (GetExtendedData); later calls give its type and no array.
#include "automation/drv_objects.h"

#include "transport/driver_errors.h"
#include "transport/reply.h"

#include <SorvaneDriver.h>

#include <comrt/bstr.h>
#include <comrt/dispatch_impl.h>
#include <comrt/safearray.h>
#include <comrt/server.h>
#include <comrt/variant.h>

#include <mutex>
#include <type_traits>

namespace korax3300 {
namespace {

constexpr size_t kIntegerSize = 4, kDoubleSize = 8, kStringSize = 66;

class CDrvReply final : public comrt::Object<CDrvReply, comrt::DispatchImpl<IDrvCtrlReply>,
                                             comrt::SupportErrorInfoImpl<IDrvCtrlReply>> {
public:
    explicit CDrvReply(std::unique_ptr<CReply> reply) : reply_(std::move(reply)) {}

    HRESULT get_MessageCode(LONG* pVal) override {
        return Call([&](CReply& r) -> HRESULT {
            if (!pVal) return E_POINTER;
            *pVal = LONG(r.Code());
            return S_OK;
        });
    }
    HRESULT ReadIntegerParameter(LONG* Parameter) override {
        return Read(Parameter, kIntegerSize, [](CReply& r) { return LONG(r.ReadInt()); });
    }
    HRESULT ReadBooleanParameter(VARIANT_BOOL* Parameter) override {
        return Read(Parameter, kIntegerSize, [](CReply& r) { return r.ReadBool() ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    HRESULT ReadDoubleParameter(DOUBLE* Parameter) override {
        return Read(Parameter, kDoubleSize, [](CReply& r) { return r.ReadDouble(); });
    }
    HRESULT ReadStringParameter(BSTR* Parameter) override {
        return Read(Parameter, kStringSize, [](CReply& r) { return r.ReadString(); });
    }
    HRESULT GetExtendedData(INT* nDataType, VARIANT* Data) override {
        return Call([&](CReply& r) -> HRESULT {
            if (!nDataType || !Data) return E_POINTER;
            VariantInit(Data);
            *nDataType = INT(r.BulkElementType());
            SAFEARRAY* array = r.TakeBulkData();
            if (!array) return S_OK;
            // The variant names the array's own element type, which the transport built it with.
            VARTYPE vt = VT_EMPTY;
            if (FAILED(SafeArrayGetVartype(array, &vt))) {
                SafeArrayDestroy(array);
                return E_FAIL;
            }
            Data->vt = VARTYPE(VT_ARRAY | vt);
            Data->parray = array;
            return S_OK;
        });
    }

private:
    template <class F>
    HRESULT Call(F&& f) {
        std::lock_guard lock(lock_);
        if (!reply_) return E_FAIL;
        return ReportFailure(f(*reply_), IID_IDrvCtrlReply, CLSID_DrvCtrlReply);
    }
    // One typed read of `size` bytes at the read position; the position always moves on.
    template <class T, class F>
    HRESULT Read(T* out, size_t size, F&& read) {
        return Call([&](CReply& r) -> HRESULT {
            if (!out) return E_POINTER;
            const bool inside = r.HasBlock() && r.Cursor() + size <= kHeaderBlockSize;
            *out = read(r);
            if (inside) return S_OK;
            // A failed call leaves no text for the caller to free.
            if constexpr (std::is_same_v<T, BSTR>) {
                SysFreeString(*out);
                *out = nullptr;
            }
            return KORAX_E_NO_PARAMETER;
        });
    }

    std::mutex lock_;
    const std::unique_ptr<CReply> reply_;
};

}  // namespace

HRESULT CreateDrvReply(std::unique_ptr<CReply> reply, REFIID riid, void** ppv) {
    return comrt::CreateObject<CDrvReply>(nullptr, riid, ppv, std::move(reply));
}

}  // namespace korax3300

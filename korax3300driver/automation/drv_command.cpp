// CDrvCommand: a generic command automation object (IDrvCtrlCommand, plus IKorax3300Command for
// byte-array parameters), which the mainframe object's AllocateMessage makes for one message
// code. It owns its CGenericCommand, which holds the mainframe; the rules that refuse what a
// device message cannot carry are the model's (acquisition/generic_command.h).
//
// SendAndWaitForReply gives a reply object whatever the exchange gave: after a time-out, a closed
// connection or while logged off the reply is empty (code 0xFFFF), after an error reply it holds
// that reply. Only a message that cannot be sent as built (a parameter did not fit) is refused,
// with KORAX_E_MESSAGE_OVERFLOW and no reply.
#include "automation/drv_objects.h"

#include "acquisition/generic_command.h"
#include "transport/driver_errors.h"

#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <comrt/bstr.h>
#include <comrt/dispatch_impl.h>
#include <comrt/safearray.h>
#include <comrt/server.h>

namespace korax3300 {
namespace {

// The bytes of a one-dimensional array of 8-bit elements (also passed by reference, as a
// dispatch call may); KORAX_E_PARAMETER_BYTES for anything else.
HRESULT ByteArrayOf(const VARIANT& v, std::span<const uint8_t>* bytes, SAFEARRAY** locked) {
    const VARTYPE element = VARTYPE(v.vt & ~(VT_ARRAY | VT_BYREF));
    if (!(v.vt & VT_ARRAY) || (element != VT_UI1 && element != VT_I1)) return KORAX_E_PARAMETER_BYTES;
    SAFEARRAY* a = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
    if (!a || SafeArrayGetDim(a) != 1 || SafeArrayGetElemsize(a) != 1) return KORAX_E_PARAMETER_BYTES;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return KORAX_E_PARAMETER_BYTES;
    *bytes = {static_cast<const uint8_t*>(data), size_t(a->rgsabound[0].cElements)};
    *locked = a;
    return S_OK;
}

class CDrvCommand final
    : public comrt::Object<CDrvCommand, comrt::DispatchImpl<IDrvCtrlCommand>, comrt::DispatchImpl<IKorax3300Command>,
                           comrt::SupportErrorInfoImpl<IDrvCtrlCommand, IKorax3300Command>> {
public:
    explicit CDrvCommand(std::unique_ptr<CGenericCommand> command) : command_(std::move(command)) {}

    // ---- IDrvCtrlCommand ----
    HRESULT Send() override {
        return Call([](CGenericCommand& c) { return c.Send(); });
    }
    HRESULT SendAndWaitForReply(IDrvCtrlReply** Reply) override {
        return Call([&](CGenericCommand& c) -> HRESULT {
            if (!Reply) return E_POINTER;
            *Reply = nullptr;
            auto reply = std::make_unique<CReply>();
            // A time-out or a closed connection leaves the reply empty; the result is the reply's.
            if (HRESULT hr = c.SendAndWait(reply.get()); hr == KORAX_E_MESSAGE_OVERFLOW) return hr;
            return CreateDrvReply(std::move(reply), IID_IDrvCtrlReply, reinterpret_cast<void**>(Reply));
        });
    }
    HRESULT AddRoutingEntry(VortaRoutingType Type, LONG Index) override {
        return Call([&](CGenericCommand& c) { return c.AddRoutingEntry(LONG(Type), Index); });
    }
    HRESULT AddIntegerParameter(LONG Parameter) override {
        return Call([&](CGenericCommand& c) { return c.AddInteger(Parameter); });
    }
    HRESULT AddBooleanParameter(VARIANT_BOOL Parameter) override {
        return Call([&](CGenericCommand& c) { return c.AddBoolean(Parameter); });
    }
    HRESULT AddDoubleParameter(DOUBLE Parameter) override {
        return Call([&](CGenericCommand& c) { return c.AddDouble(Parameter); });
    }
    HRESULT AddStringParameter(BSTR Parameter) override {
        return Call([&](CGenericCommand& c) { return c.AddString(comrt::View(Parameter)); });
    }
    // The routing of another object is not taken over: the client names the steps itself.
    HRESULT AddRoutingEntriesFromObject(IUnknown* /*Object*/) override {
        return Call([](CGenericCommand&) { return S_OK; });
    }

    // ---- IKorax3300Command ----
    HRESULT AddByteArrayParameter(VARIANT Bytes) override {
        return Call(
            [&](CGenericCommand& c) {
                std::span<const uint8_t> bytes;
                SAFEARRAY* locked = nullptr;
                if (HRESULT hr = ByteArrayOf(Bytes, &bytes, &locked); FAILED(hr)) return hr;
                HRESULT hr = c.AddBytes(bytes);
                SafeArrayUnaccessData(locked);
                return hr;
            },
            IID_IKorax3300Command);
    }

private:
    template <class F>
    HRESULT Call(F&& f, REFIID iid = IID_IDrvCtrlCommand) {
        if (!command_) return E_FAIL;
        return ReportFailure(f(*command_), iid, CLSID_DrvCtrlCommand);
    }

    const std::unique_ptr<CGenericCommand> command_;  // serialises its own operations
};

}  // namespace

HRESULT CreateDrvCommand(std::unique_ptr<CGenericCommand> command, REFIID riid, void** ppv) {
    return comrt::CreateObject<CDrvCommand>(nullptr, riid, ppv, std::move(command));
}

}  // namespace korax3300

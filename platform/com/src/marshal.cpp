// The free-threaded marshaler and handing interfaces from one thread to another.
//
// Every object of this system lives in the one multithreaded apartment, so "marshalling" to
// another thread hands over the same pointer with a reference. The stream that carries it is
// the runtime's own; CoGetInterfaceAndReleaseStream refuses any other stream instead of reading
// a pointer out of its bytes.
#include <comrt/marshal.h>

#include <comrt/object.h>

#include "marshal_stream.h"

namespace {

// Answers IMarshal for the object that aggregates it; its IUnknown is the inner one.
class CFreeThreadedMarshaler final : public comrt::Object<CFreeThreadedMarshaler, IMarshal> {
public:
    static constexpr bool kAggregatable = true;
};

}  // namespace

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    return comrt::CreateObject<CFreeThreadedMarshaler>(punkOuter, IID_IUnknown, reinterpret_cast<void**>(ppunkMarshal));
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, IStream** ppStm) {
    if (!ppStm) return E_INVALIDARG;
    *ppStm = nullptr;
    if (!pUnk) return E_INVALIDARG;
    ComPtr<IUnknown> itf;
    HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(itf.GetAddressOf()));
    if (FAILED(hr)) return hr;
    return comrt::detail::CreateMarshalStream(itf.Get(), ppStm);
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* pStm, REFIID iid, void** ppv) {
    if (!ppv) {
        if (pStm) pStm->Release();
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (!pStm) return E_INVALIDARG;
    ComPtr<IStream> stream;
    stream.Attach(pStm);  // released on every path, as the name says
    ComPtr<comrt::detail::IMarshaledInterface> carrier;
    if (FAILED(stream.As(carrier))) return E_INVALIDARG;  // not a stream this runtime made
    return carrier->TakeInterface(iid, ppv);
}

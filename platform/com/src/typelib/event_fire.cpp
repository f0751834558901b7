// Firing an event at the sinks of a connection point (see comrt/event_proxy.h).
#include <comrt/event_proxy.h>

namespace comrt {

// Walks a snapshot of the connections and invokes the sinks one after another. The result is that
// of the last sink invoked, so an earlier failure neither stops the loop nor survives a later
// success; with no sink invoked it is S_OK.
HRESULT FireEvent(IConnectionPoint* point, DISPID dispid, VARIANTARG* rgvarg, UINT cArgs) {
    if (!point || (cArgs && !rgvarg)) return E_INVALIDARG;
    ComPtr<IEnumConnections> connections;
    HRESULT hr = point->EnumConnections(connections.GetAddressOf());
    if (FAILED(hr)) return hr;
    HRESULT last = S_OK;
    for (;;) {
        CONNECTDATA cd{};
        ULONG fetched = 0;
        if (connections->Next(1, &cd, &fetched) != S_OK || fetched != 1) break;
        ComPtr<IUnknown> sink;
        sink.Attach(cd.pUnk);  // the snapshot's reference, now ours
        ComPtr<IDispatch> dispatch;
        // A sink without IDispatch is skipped and leaves the result as it was.
        if (!sink || FAILED(sink.As(dispatch))) continue;
        // rgvarg is passed on as it stands, so the caller has already put the last parameter
        // first, as DISPPARAMS requires.
        DISPPARAMS params{rgvarg, nullptr, cArgs, 0};
        VARIANT result;
        VariantInit(&result);
        last = dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                nullptr);
        VariantClear(&result);
    }
    return last;
}

HRESULT FireEvent(IConnectionPointContainer* container, REFIID iid, DISPID dispid, VARIANTARG* rgvarg, UINT cArgs) {
    if (!container) return E_INVALIDARG;
    ComPtr<IConnectionPoint> point;
    HRESULT hr = container->FindConnectionPoint(iid, point.GetAddressOf());
    if (FAILED(hr)) return hr;
    return FireEvent(point.Get(), dispid, rgvarg, cArgs);
}

}  // namespace comrt

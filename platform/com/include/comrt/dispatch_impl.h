// IDispatch for a dual interface, answered from the interface's registered type library.
//
// A server class derives from DispatchImpl<IFoo> where it would derive from IFoo (IFoo being a
// dual interface of a generated header). The four IDispatch methods then go through the type
// library named by IFoo::kTypeLib, found with LoadRegTypeLib, and ITypeInfo::Invoke calls the
// class's own IFoo methods by dispatch id, converting the arguments. The class implements only
// IUnknown and IFoo's own methods.
//
// The type info is loaded on first use and kept for the life of the process. While the library is
// not registered, the IDispatch methods fail with TYPE_E_LIBNOTREGISTERED (and error information
// naming the library); they work as soon as it is registered.
#pragma once

#include <comrt/typelib_data.h>

#include <type_traits>

namespace comrt {

// The type info of interface `iid` in the registered type library `lib` (locale 0), looked up
// once per process and then served from memory. *ppTInfo carries a reference for the caller.
HRESULT GetRegisteredTypeInfo(const TypeLibRef& lib, REFIID iid, ITypeInfo** ppTInfo);

template <class Itf>
class DispatchImpl : public Itf {
    static_assert(std::is_base_of_v<IDispatch, Itf>, "DispatchImpl needs a dual interface (one derived from IDispatch)");

public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }

    HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        return GetRegisteredTypeInfo(Itf::kTypeLib, Itf::kIID, ppTInfo);
    }

    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        HRESULT hr = GetRegisteredTypeInfo(Itf::kTypeLib, Itf::kIID, info.GetAddressOf());
        if (FAILED(hr)) return hr;
        return DispGetIDsOfNames(info.Get(), rgszNames, cNames, rgDispId);
    }

    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        HRESULT hr = GetRegisteredTypeInfo(Itf::kTypeLib, Itf::kIID, info.GetAddressOf());
        if (FAILED(hr)) return hr;
        return DispInvoke(static_cast<Itf*>(this), info.Get(), dispIdMember, wFlags, pDispParams, pVarResult,
                          pExcepInfo, puArgErr);
    }
};

}  // namespace comrt

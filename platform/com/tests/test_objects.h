// Small objects the runtime's tests hand around: one that only counts references, and one
// whose dispatch value property answers a fixed number.
#pragma once

#include <comrt/dispatch.h>
#include <comrt/object.h>

namespace comrt_test {

inline constexpr IID IID_ITestThing = comrt::ParseGuid("{5E1F0001-0000-4000-8000-000000000001}");
struct ITestThing : IUnknown {
    static constexpr const IID& kIID = IID_ITestThing;
    virtual LONG Value() = 0;
};

class CThing final : public comrt::Object<CThing, ITestThing> {
public:
    explicit CThing(LONG v = 0) : value_(v) {}
    LONG Value() override { return value_; }

private:
    LONG value_;
};

// References held on p besides the caller's own.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

class CValueObject final : public comrt::Object<CValueObject, IDispatch> {
public:
    explicit CValueObject(LONG v) : value_(v) {}
    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0) return DISP_E_MEMBERNOTFOUND;
        if (!result) return E_POINTER;
        result->vt = VT_I4;
        result->lVal = value_;
        return S_OK;
    }

private:
    LONG value_;
};

}  // namespace comrt_test

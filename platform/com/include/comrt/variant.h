// VARIANT: the automation value, and its holder.
//
// The union is flat (v.lVal, v.bstrVal ...); the V_ accessors of the Windows headers are not
// provided. A VARIANT owns what it holds (BSTR, interface reference, SAFEARRAY) unless VT_BYREF
// is set, in which case it points at the caller's storage and owns nothing.
#pragma once

#include <comrt/bstr.h>
#include <comrt/unknown.h>

struct SAFEARRAY;
struct IDispatch;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_FILETIME = 64,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        // VT_BYREF forms
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        PVOID byref;
    };
};
using VARIANTARG = VARIANT;

// VariantChangeType flags
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // BOOL <-> "True"/"False" instead of "-1"/"0"

void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Like VariantCopy, but follows one level of VT_BYREF so the copy owns its value.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts between the automation types the interfaces use (integers of every width, R4/R8,
// DATE, BSTR, BOOL, UNKNOWN/DISPATCH, VARIANT by reference). pvargDest may equal pvarSrc.
// Errors: DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW, DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);

namespace comrt {

// Owning holder of one VARIANT; copy is VariantCopy, destruction is VariantClear.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    Variant(const Variant& o) { VariantInit(this); VariantCopy(this, &o); }
    Variant(const VARIANT& o) { VariantInit(this); VariantCopy(this, &o); }
    Variant(Variant&& o) noexcept : VARIANT(o) { VariantInit(&o); }
    Variant& operator=(const Variant& o) { if (this != &o) { VariantClear(this); VariantCopy(this, &o); } return *this; }
    Variant& operator=(Variant&& o) noexcept {
        if (this != &o) { VariantClear(this); static_cast<VARIANT&>(*this) = o; VariantInit(&o); }
        return *this;
    }
    ~Variant() { VariantClear(this); }

    static Variant I4(LONG v) { Variant r; r.vt = VT_I4; r.lVal = v; return r; }
    static Variant I8(LONGLONG v) { Variant r; r.vt = VT_I8; r.llVal = v; return r; }
    static Variant R8(double v) { Variant r; r.vt = VT_R8; r.dblVal = v; return r; }
    static Variant Bool(bool v) { Variant r; r.vt = VT_BOOL; r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return r; }
    static Variant Str(std::u16string_view s) { Variant r; r.vt = VT_BSTR; r.bstrVal = AllocBstr(s); return r; }
    static Variant Utf8(std::string_view s) { Variant r; r.vt = VT_BSTR; r.bstrVal = AllocBstrUtf8(s); return r; }
    // Takes a new reference.
    static Variant Unknown(IUnknown* p) { Variant r; r.vt = VT_UNKNOWN; r.punkVal = p; if (p) p->AddRef(); return r; }

    void Clear() { VariantClear(this); }
    VARIANT* Get() { return this; }
    // Releases the value and hands the VARIANT for an out parameter.
    VARIANT* ReleaseAndGetAddressOf() { VariantClear(this); return this; }
    HRESULT ChangeType(VARTYPE to) { return VariantChangeType(this, this, 0, to); }
    [[nodiscard]] VARIANT Detach() { VARIANT v = *this; VariantInit(this); return v; }
};

}  // namespace comrt

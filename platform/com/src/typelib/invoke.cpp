// ITypeInfo::Invoke of one function: from the VARIANTs of DISPPARAMS to a call through the
// table of functions (the generated thunk) and back.
//
// Each parameter gets a slot holding exactly what the thunk passes: the value of an [in]
// parameter, or the pointer an [out] parameter writes through. Rules:
//  1. [in] values are coerced to the declared type with VariantChangeType (an enumeration as
//     VT_I4); BSTRs, arrays and VARIANTs of the right type are borrowed from the caller, other
//     strings and queried interface pointers are held here until the call returns.
//  2. [out] and [in, out] arguments are VT_BYREF. When the reference has the declared type, the
//     method writes straight into the caller's storage (for a pure [out], the value there is freed
//     first, as an [out] receives nothing). A VT_BYREF|VT_VARIANT reference, an [in, out]
//     interface (which must be queried) and a fixed array go through local storage and are
//     delivered after the call.
//  3. [out, retval] goes to pVarResult. Outputs are delivered only when the method succeeded; on
//     failure everything held here is freed and the caller's storage keeps what it had (or, for
//     direct outputs, what the method left there).
#include "type_library.h"

#include "../vartype.h"

#include <comrt/safearray.h>

#include <cstring>
#include <vector>

namespace comrt::typelib {

namespace {

enum class Shape { None, Scalar, Bstr, Variant, Interface, Array, CArray };

// The kind of value a parameter carries (or, for an output, the kind its pointer points at).
struct ValueType {
    Shape shape = Shape::None;
    VARTYPE vt = VT_EMPTY;  // Scalar: its own type; Array, CArray: the element type
    GUID iid{};             // Interface
    bool dispatch = false;  // Interface: the pointer travels as VT_DISPATCH
    ULONG count = 0;        // CArray: number of elements
};

VARTYPE VariantVt(const ValueType& t) {
    switch (t.shape) {
        case Shape::Scalar: return t.vt;
        case Shape::Bstr: return VT_BSTR;
        case Shape::Variant: return VT_VARIANT;
        case Shape::Interface: return t.dispatch ? VT_DISPATCH : VT_UNKNOWN;
        case Shape::Array:
        case Shape::CArray: return static_cast<VARTYPE>(VT_ARRAY | t.vt);
        case Shape::None: break;
    }
    return VT_EMPTY;
}

bool IsScalar(VARTYPE vt) { return vt != VT_CY && detail::PlainSize(vt) != 0; }

ValueType Resolve(const TypeLibrary& lib, uint32_t node) {
    const tlb::TypeDesc& d = lib.Data().typeDescs[node];
    ValueType t;
    RefFacts facts;
    switch (d.vt) {
        case VT_BSTR:
            t.shape = Shape::Bstr;
            break;
        case VT_VARIANT:
            t.shape = Shape::Variant;
            break;
        case VT_UNKNOWN:
            t = {Shape::Interface, VT_EMPTY, IID_IUnknown, false, 0};
            break;
        case VT_DISPATCH:
            t = {Shape::Interface, VT_EMPTY, IID_IDispatch, true, 0};
            break;
        case VT_USERDEFINED:
            if (lib.Facts(d.ref, &facts) && facts.kind == TKIND_ENUM) t = {Shape::Scalar, VT_I4, {}, false, 0};
            break;
        case VT_PTR: {
            const tlb::TypeDesc& inner = lib.Data().typeDescs[d.inner];
            if (inner.vt == VT_USERDEFINED && lib.Facts(inner.ref, &facts) &&
                (facts.kind == TKIND_INTERFACE || facts.kind == TKIND_DISPATCH))
                t = {Shape::Interface, VT_EMPTY, facts.guid, facts.dispatchable, 0};
            break;
        }
        case VT_SAFEARRAY: {
            const ValueType e = Resolve(lib, d.inner);
            if (e.shape == Shape::Scalar || e.shape == Shape::Bstr || e.shape == Shape::Variant ||
                e.shape == Shape::Interface)
                t = {Shape::Array, VariantVt(e), {}, false, 0};
            break;
        }
        case VT_CARRAY: {
            const ValueType e = Resolve(lib, d.inner);
            if (e.shape == Shape::Scalar) t = {Shape::CArray, e.vt, {}, false, d.count};
            break;
        }
        default:
            if (IsScalar(d.vt)) t = {Shape::Scalar, d.vt, {}, false, 0};
            break;
    }
    return t;
}

// What an output parameter points at: a fixed array is its own pointer, anything else is VT_PTR.
ValueType ResolveOut(const TypeLibrary& lib, uint32_t node) {
    const tlb::TypeDesc& d = lib.Data().typeDescs[node];
    if (d.vt == VT_CARRAY) return Resolve(lib, node);
    if (d.vt != VT_PTR) return {};
    ValueType t = Resolve(lib, d.inner);
    return t.shape == Shape::CArray ? ValueType{} : t;
}

void PutPointer(void* dest, const void* p) { std::memcpy(dest, &p, sizeof p); }

void* GetPointer(const void* src) {
    void* p;
    std::memcpy(&p, src, sizeof p);
    return p;
}

// Frees a value of type t kept at `storage` and empties it (scalars own nothing).
void FreeValue(const ValueType& t, void* storage) {
    switch (t.shape) {
        case Shape::Bstr:
            SysFreeString(static_cast<BSTR>(GetPointer(storage)));
            PutPointer(storage, nullptr);
            break;
        case Shape::Interface:
            if (auto* p = static_cast<IUnknown*>(GetPointer(storage))) p->Release();
            PutPointer(storage, nullptr);
            break;
        case Shape::Array:
            if (auto* a = static_cast<SAFEARRAY*>(GetPointer(storage))) SafeArrayDestroy(a);
            PutPointer(storage, nullptr);
            break;
        case Shape::Variant: {
            VARIANT v;
            std::memcpy(&v, storage, sizeof v);
            VariantClear(&v);
            std::memcpy(storage, &v, sizeof v);
            break;
        }
        default:
            break;
    }
}

bool InterfaceOf(const VARIANT& v, IUnknown** out) {
    switch (v.vt) {
        case VT_UNKNOWN:
        case VT_DISPATCH:
            *out = v.punkVal;
            return true;
        case VT_BYREF | VT_UNKNOWN:
        case VT_BYREF | VT_DISPATCH:
            if (!v.ppunkVal) return false;
            *out = *v.ppunkVal;
            return true;
        default:
            return false;
    }
}

bool ArrayOf(const VARIANT& v, VARTYPE element, SAFEARRAY** out) {
    if (v.vt == (VT_ARRAY | element)) {
        *out = v.parray;
        return true;
    }
    if (v.vt == (VT_BYREF | VT_ARRAY | element) && v.pparray) {
        *out = *v.pparray;
        return true;
    }
    return false;
}

// One parameter during one call.
struct Arg {
    enum class Back { None, Variant, Interface, Array };

    alignas(VARIANT) unsigned char slot[sizeof(VARIANT)] = {};   // what the thunk reads
    alignas(VARIANT) unsigned char local[sizeof(VARIANT)] = {};  // an output kept here until delivered
    ValueType type;
    bool ownsLocal = false;     // local holds a value to free unless it is delivered
    std::vector<BYTE> buffer;   // the elements of a fixed array
    comrt::Variant converted;   // an [in] string converted for the call
    ComPtr<IUnknown> queried;   // an [in] interface pointer queried for the declared interface
    Back back = Back::None;     // where the output goes after the call
    void* target = nullptr;     // VARIANT*, IUnknown** or SAFEARRAY** of the caller

    Arg() = default;
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        if (ownsLocal) FreeValue(type, local);
    }
};

// Writes the value of `src` as type t to `dest`. Borrowed from src when `own` is false (or held
// by `arg` for the call); owned by dest when true, for an [in, out] value the method may replace.
HRESULT Take(const VARIANT& source, const ValueType& t, bool own, Arg& arg, void* dest) {
    const VARIANT* src = &source;
    if (src->vt == (VT_BYREF | VT_VARIANT)) {
        if (!src->pvarVal) return DISP_E_TYPEMISMATCH;
        src = src->pvarVal;
    }
    switch (t.shape) {
        case Shape::Scalar: {
            comrt::Variant converted;
            const VARIANT* v = src;
            if (v->vt != t.vt) {
                HRESULT hr = VariantChangeType(&converted, v, 0, t.vt);
                if (FAILED(hr)) return hr;
                v = &converted;
            }
            std::memcpy(dest, &v->llVal, detail::PlainSize(t.vt));
            return S_OK;
        }
        case Shape::Bstr: {
            if (!own && src->vt == VT_BSTR) return PutPointer(dest, src->bstrVal), S_OK;
            if (!own && src->vt == (VT_BYREF | VT_BSTR) && src->pbstrVal) return PutPointer(dest, *src->pbstrVal), S_OK;
            comrt::Variant converted;
            HRESULT hr = VariantChangeType(&converted, src, 0, VT_BSTR);
            if (FAILED(hr)) return hr;
            if (own) {
                PutPointer(dest, converted.Detach().bstrVal);
            } else {
                arg.converted = std::move(converted);
                PutPointer(dest, arg.converted.bstrVal);
            }
            return S_OK;
        }
        case Shape::Variant: {
            if (!own) {
                std::memcpy(dest, src, sizeof(VARIANT));
                return S_OK;
            }
            VARIANT copy;
            VariantInit(&copy);
            HRESULT hr = VariantCopy(&copy, src);
            if (FAILED(hr)) return hr;
            std::memcpy(dest, &copy, sizeof copy);
            return S_OK;
        }
        case Shape::Interface: {
            IUnknown* p;
            if (!InterfaceOf(*src, &p)) return DISP_E_TYPEMISMATCH;
            ComPtr<IUnknown> held;
            if (p) {
                const bool asIs =
                    t.iid == IID_IUnknown || (t.iid == IID_IDispatch && (src->vt & VT_TYPEMASK) == VT_DISPATCH);
                if (asIs)
                    held = p;
                else if (FAILED(p->QueryInterface(t.iid, reinterpret_cast<void**>(held.GetAddressOf()))))
                    return DISP_E_TYPEMISMATCH;
            }
            if (own) {
                PutPointer(dest, held.Detach());
            } else {
                arg.queried = std::move(held);
                PutPointer(dest, arg.queried.Get());
            }
            return S_OK;
        }
        case Shape::Array: {
            SAFEARRAY* a;
            if (!ArrayOf(*src, t.vt, &a)) return DISP_E_TYPEMISMATCH;
            if (own && a) {
                SAFEARRAY* copy = nullptr;
                HRESULT hr = SafeArrayCopy(a, &copy);
                if (FAILED(hr)) return hr;
                a = copy;
            }
            PutPointer(dest, a);
            return S_OK;
        }
        case Shape::CArray: {
            SAFEARRAY* a;
            if (!ArrayOf(*src, t.vt, &a) || !a || SafeArrayGetDim(a) != 1 || a->rgsabound[0].cElements != t.count)
                return DISP_E_TYPEMISMATCH;
            const size_t bytes = size_t{t.count} * detail::PlainSize(t.vt);
            void* data;
            HRESULT hr = SafeArrayAccessData(a, &data);
            if (FAILED(hr)) return hr;
            arg.buffer.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
            SafeArrayUnaccessData(a);
            PutPointer(dest, arg.buffer.data());
            return S_OK;
        }
        case Shape::None:
            break;
    }
    return DISP_E_BADVARTYPE;
}

SAFEARRAY* ArrayFromBuffer(const ValueType& t, const std::vector<BYTE>& buffer) {
    SAFEARRAY* a = SafeArrayCreateVector(t.vt, 0, t.count);
    if (!a) return nullptr;
    void* data;
    if (FAILED(SafeArrayAccessData(a, &data))) {
        SafeArrayDestroy(a);
        return nullptr;
    }
    std::memcpy(data, buffer.data(), buffer.size());
    SafeArrayUnaccessData(a);
    return a;
}

// Moves the output kept in arg.local (or arg.buffer) into a new VARIANT.
HRESULT ToVariant(Arg& arg, VARIANT* out) {
    VariantInit(out);
    const ValueType& t = arg.type;
    switch (t.shape) {
        case Shape::Scalar:
            out->vt = t.vt;
            std::memcpy(&out->llVal, arg.local, detail::PlainSize(t.vt));
            break;
        case Shape::Bstr:
            out->vt = VT_BSTR;
            out->bstrVal = static_cast<BSTR>(GetPointer(arg.local));
            break;
        case Shape::Interface:
            out->vt = VariantVt(t);
            out->punkVal = static_cast<IUnknown*>(GetPointer(arg.local));
            break;
        case Shape::Array:
            if (auto* a = static_cast<SAFEARRAY*>(GetPointer(arg.local))) {
                out->vt = VariantVt(t);
                out->parray = a;
            }
            break;
        case Shape::Variant:
            std::memcpy(out, arg.local, sizeof(VARIANT));
            break;
        case Shape::CArray:
            if (!(out->parray = ArrayFromBuffer(t, arg.buffer))) return E_OUTOFMEMORY;
            out->vt = VariantVt(t);
            break;
        case Shape::None:
            break;
    }
    std::memset(arg.local, 0, sizeof arg.local);
    arg.ownsLocal = false;
    return S_OK;
}

HRESULT Deliver(Arg& arg) {
    switch (arg.back) {
        case Arg::Back::None:
            return S_OK;
        case Arg::Back::Variant: {
            VARIANT out;
            HRESULT hr = ToVariant(arg, &out);
            if (FAILED(hr)) return hr;
            auto* target = static_cast<VARIANT*>(arg.target);
            VariantClear(target);
            *target = out;
            return S_OK;
        }
        case Arg::Back::Interface: {
            auto** target = static_cast<IUnknown**>(arg.target);
            IUnknown* old = *target;
            *target = static_cast<IUnknown*>(GetPointer(arg.local));
            std::memset(arg.local, 0, sizeof arg.local);
            arg.ownsLocal = false;
            if (old) old->Release();
            return S_OK;
        }
        case Arg::Back::Array: {
            SAFEARRAY* a = ArrayFromBuffer(arg.type, arg.buffer);
            if (!a) return E_OUTOFMEMORY;
            auto** target = static_cast<SAFEARRAY**>(arg.target);
            SAFEARRAY* old = *target;
            *target = a;
            if (old) SafeArrayDestroy(old);
            return S_OK;
        }
    }
    return S_OK;
}

HRESULT PrepareIn(const TypeLibrary& lib, const tlb::Param& p, const VARIANT& v, Arg& arg) {
    arg.type = Resolve(lib, p.type);
    return Take(v, arg.type, false, arg, arg.slot);
}

HRESULT PrepareOut(const TypeLibrary& lib, const tlb::Param& p, const VARIANT& v, Arg& arg) {
    const bool in = p.flags & PARAMFLAG_FIN;
    arg.type = ResolveOut(lib, p.type);
    const ValueType& t = arg.type;
    if (t.shape == Shape::None) return DISP_E_BADVARTYPE;
    if (!(v.vt & VT_BYREF) || !v.byref) return DISP_E_TYPEMISMATCH;

    if (t.shape == Shape::CArray) {
        if (v.vt == (VT_BYREF | VT_ARRAY | t.vt))
            arg.back = Arg::Back::Array;
        else if (v.vt == (VT_BYREF | VT_VARIANT))
            arg.back = Arg::Back::Variant;
        else
            return DISP_E_TYPEMISMATCH;
        arg.target = v.byref;
        if (in) return Take(v, t, true, arg, arg.slot);
        arg.buffer.assign(size_t{t.count} * detail::PlainSize(t.vt), 0);
        PutPointer(arg.slot, arg.buffer.data());
        return S_OK;
    }

    const VARTYPE want = static_cast<VARTYPE>(VT_BYREF | VariantVt(t));
    const bool direct =
        v.vt == want || (t.shape == Shape::Interface && t.dispatch && v.vt == (VT_BYREF | VT_UNKNOWN));
    if (direct && !(in && t.shape == Shape::Interface)) {
        if (!in) FreeValue(t, v.byref);
        PutPointer(arg.slot, v.byref);
        return S_OK;
    }
    if (direct) {  // [in, out] interface: the incoming pointer must be the declared interface
        arg.back = Arg::Back::Interface;
        arg.target = v.byref;
    } else if (v.vt == (VT_BYREF | VT_VARIANT)) {
        arg.back = Arg::Back::Variant;
        arg.target = v.pvarVal;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    PutPointer(arg.slot, arg.local);
    arg.ownsLocal = true;
    return in ? Take(v, t, true, arg, arg.local) : S_OK;
}

HRESULT ArgumentError(HRESULT hr, UINT index, UINT* argErr) {
    if (hr == DISP_E_OVERFLOW || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE) {
        if (argErr) *argErr = index;
        return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    return hr;
}

}  // namespace

HRESULT InvokeFunction(TypeInfo& owner, const tlb::Func& func, void* instance, WORD, DISPPARAMS* dp,
                       VARIANT* result, UINT* argErr, bool* called) {
    *called = false;
    const TypeLibrary& lib = owner.Library();
    const bool put = func.invkind == INVOKE_PROPERTYPUT || func.invkind == INVOKE_PROPERTYPUTREF;
    if (put) {
        // The new value is the one named argument, DISPID_PROPERTYPUT.
        if (dp->cNamedArgs == 0) return DISP_E_PARAMNOTFOUND;
        if (dp->cNamedArgs != 1 || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
    } else if (dp->cNamedArgs) {
        return DISP_E_NONAMEDARGS;
    }
    const bool hasRetval = func.paramCount && (func.params[func.paramCount - 1].flags & PARAMFLAG_FRETVAL);
    const UINT expected = func.paramCount - (hasRetval ? 1 : 0);
    if (dp->cArgs != expected) return DISP_E_BADPARAMCOUNT;

    std::vector<Arg> args(func.paramCount);
    std::vector<void*> slots(func.paramCount);
    for (UINT i = 0; i < func.paramCount; ++i) {
        const tlb::Param& p = func.params[i];
        Arg& arg = args[i];
        slots[i] = arg.slot;
        if (hasRetval && i == expected) {
            arg.type = ResolveOut(lib, p.type);
            if (arg.type.shape == Shape::None) return DISP_E_BADVARTYPE;
            if (arg.type.shape == Shape::CArray) {
                arg.buffer.assign(size_t{arg.type.count} * detail::PlainSize(arg.type.vt), 0);
                PutPointer(arg.slot, arg.buffer.data());
            } else {
                PutPointer(arg.slot, arg.local);
                arg.ownsLocal = true;
            }
            if (result) {
                arg.back = Arg::Back::Variant;
                arg.target = result;
            }
            continue;
        }
        // Arguments stand in reverse order: the first parameter is the last entry.
        const UINT index = dp->cArgs - 1 - i;
        const VARIANT& v = dp->rgvarg[index];
        HRESULT hr = (p.flags & PARAMFLAG_FOUT) ? PrepareOut(lib, p, v, arg) : PrepareIn(lib, p, v, arg);
        if (FAILED(hr)) return ArgumentError(hr, index, argErr);
    }

    *called = true;
    HRESULT hr = func.thunk(instance, slots.data());
    if (FAILED(hr)) return hr;
    for (Arg& arg : args) {
        HRESULT delivered = Deliver(arg);
        if (FAILED(delivered)) return delivered;
    }
    return hr;
}

}  // namespace comrt::typelib

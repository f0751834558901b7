// ITypeInfo over one type of compiled type-library data: attributes, function and member
// descriptions, names, documentation, implemented interfaces, and member lookup by name or by
// dispatch id. Lookups of an interface continue into its base interfaces, as the members of a
// derived interface include those of its bases.
#include "type_library.h"

#include <comrt/bstr.h>
#include <comrt/errorinfo.h>

namespace comrt::typelib {

namespace {

// Named sizes: a table of functions holds pointers; an enumeration is a 32-bit value.
constexpr ULONG kPointer = sizeof(void*);
constexpr WORD kDispatchSlots = 7;  // IUnknown's three and IDispatch's four

}  // namespace

// library_ is a plain pointer, not a counted reference: the library owns its type infos through
// infos_, so a counted reference back to it would keep both alive for good.
TypeInfo::TypeInfo(TypeLibrary* library, UINT index) : library_(library), index_(index) {}

// The record is found by position, so entry i of infos_ and entry i of the library's types table
// must describe the same type.
const tlb::TypeInfo& TypeInfo::Data() const { return library_->Data().types[index_]; }

// Translates the compiled record once into the structures that the getters hand out.
// TypeLibrary::Build calls it after the type nodes are ready, and it indexes tables without
// testing them because TypeLibrary::Check has already done so.
void TypeInfo::Build() {
    const tlb::TypeInfo& t = Data();
    attr_.guid = t.guid;
    attr_.lcid = library_->Data().lcid;
    attr_.memidConstructor = MEMBERID_NIL;
    attr_.memidDestructor = MEMBERID_NIL;
    attr_.cbSizeInstance = t.kind == TKIND_ENUM ? sizeof(LONG) : kPointer;
    attr_.typekind = t.kind;
    attr_.cFuncs = t.funcCount;
    attr_.cVars = t.varCount;
    attr_.cImplTypes = t.implCount;
    // For an interface the size covers inherited slots too: IDispatch has slotCount 7 but only 4
    // functions of its own, which gives 56 bytes with 8-byte pointers. A dispinterface gets the
    // same 56 whatever its own functions are, since its callers see only the table of IDispatch.
    attr_.cbSizeVft = t.kind == TKIND_INTERFACE  ? static_cast<WORD>(t.slotCount * kPointer)
                      : t.kind == TKIND_DISPATCH ? static_cast<WORD>(kDispatchSlots * kPointer)
                                                 : 0;
    attr_.cbAlignment = t.kind == TKIND_ENUM ? alignof(LONG) : alignof(void*);
    attr_.wTypeFlags = t.flags;
    attr_.wMajorVerNum = t.major;
    attr_.wMinorVerNum = t.minor;

    // Both vectors get their final size before any address is taken. GetFuncDesc hands out
    // pointers to elements of funcs_, and each FUNCDESC points into its own parameter vector, so
    // neither may grow after this method.
    params_.resize(t.funcCount);
    funcs_.resize(t.funcCount);
    for (uint16_t i = 0; i < t.funcCount; ++i) {
        const tlb::Func& f = t.funcs[i];
        std::vector<ELEMDESC>& params = params_[i];
        params.resize(f.paramCount);
        for (uint16_t p = 0; p < f.paramCount; ++p) {
            params[p].tdesc = library_->Desc(f.params[p].type);
            params[p].paramdesc.pparamdescex = nullptr;
            params[p].paramdesc.wParamFlags = f.params[p].flags;
        }
        FUNCDESC& fd = funcs_[i];
        fd.memid = f.memid;
        fd.funckind = f.funckind;
        fd.invkind = f.invkind;
        fd.callconv = CC_STDCALL;
        fd.cParams = static_cast<SHORT>(f.paramCount);
        fd.cParamsOpt = 0;
        // A negative slot marks a function with no place in the table and is reported as offset 0.
        // Otherwise the offset is in bytes: slot 3 becomes 24 with 8-byte pointers.
        fd.oVft = f.slot < 0 ? 0 : static_cast<SHORT>(f.slot * kPointer);
        fd.lprgelemdescParam = params.empty() ? nullptr : params.data();
        fd.elemdescFunc.tdesc = library_->Desc(f.result);
        fd.elemdescFunc.paramdesc = {nullptr, PARAMFLAG_NONE};
        fd.wFuncFlags = f.flags;
    }
    // values_ runs parallel to vars_ and is sized up front for the same reason: the VARDESC of a
    // constant points at its VARIANT in values_.
    values_.resize(t.varCount);
    vars_.resize(t.varCount);
    for (uint16_t i = 0; i < t.varCount; ++i) {
        const tlb::Var& v = t.vars[i];
        VARDESC& vd = vars_[i];
        vd.memid = v.memid;
        vd.varkind = v.varkind;
        vd.wVarFlags = v.flags;
        vd.elemdescVar.tdesc = library_->Desc(v.type);
        vd.elemdescVar.paramdesc = {nullptr, PARAMFLAG_NONE};
        VariantInit(&values_[i]);
        // Only a constant carries a value, stored as a 32-bit integer. For other members
        // lpvarValue must be null, so that no reader takes the empty VARIANT for a value.
        if (v.varkind == VAR_CONST) {
            values_[i].vt = VT_I4;
            values_[i].lVal = v.value;
            vd.lpvarValue = &values_[i];
        } else {
            vd.lpvarValue = nullptr;
        }
    }
}

// The library is not reachable from here by QueryInterface, although the two share a reference
// count; GetContainingTypeLib is the way to it.
HRESULT TypeInfo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// A reference to a type info is a reference to its library. Holding one therefore keeps the
// library, its module and all descriptions alive, and the last Release may destroy this object
// along with the library.
ULONG TypeInfo::AddRef() { return library_->AddRef(); }
ULONG TypeInfo::Release() { return library_->Release(); }

// The caller receives the address of attr_ itself, not a copy. It must be treated as read-only and
// stays valid only while a reference to the library or one of its type infos is held.
HRESULT TypeInfo::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_INVALIDARG;
    *ppTypeAttr = &attr_;
    return S_OK;
}

// Index counts only the functions this type declares itself; those of a base interface are reached
// through its own type info. The result points into funcs_, under the same lifetime rule as the
// type attributes.
HRESULT TypeInfo::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppFuncDesc = &funcs_[index];
    return S_OK;
}

HRESULT TypeInfo::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
    if (!ppVarDesc) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppVarDesc = &vars_[index];
    return S_OK;
}

// Gives an empty pointer for a root interface, for a type that is not an interface, and for a base
// whose library cannot be loaded. The lookups that call it treat all three as the end of the
// chain.
ComPtr<ITypeInfo> TypeInfo::BaseInfo() {
    const tlb::TypeInfo& t = Data();
    ComPtr<ITypeInfo> base;
    if (t.kind == TKIND_INTERFACE && t.implCount == 1) library_->RefTypeInfo(t.impls[0].ref, base.GetAddressOf());
    return base;
}

namespace {

// The function that stands for memid in name and documentation queries: the get form of a
// property when there is one, else the first function with that id.
const tlb::Func* NamedFunc(const tlb::TypeInfo& t, MEMBERID memid) {
    const tlb::Func* found = nullptr;
    for (uint16_t i = 0; i < t.funcCount; ++i) {
        const tlb::Func& f = t.funcs[i];
        if (f.memid != memid) continue;
        if (f.invkind == INVOKE_PROPERTYGET) return &f;
        if (!found) found = &f;
    }
    return found;
}

const tlb::Var* NamedVar(const tlb::TypeInfo& t, MEMBERID memid) {
    for (uint16_t i = 0; i < t.varCount; ++i)
        if (t.vars[i].memid == memid) return &t.vars[i];
    return nullptr;
}

}  // namespace

// Writes the member name first and then its parameters, stopping at cMaxNames. For a put with
// parameters (index, value) and no get form, room for five names yields two: the member and
// "index".
HRESULT TypeInfo::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (!pcNames || (cMaxNames && !rgBstrNames)) return E_INVALIDARG;
    *pcNames = 0;
    const tlb::TypeInfo& t = Data();
    if (const tlb::Func* f = NamedFunc(t, memid)) {
        // The new value of a put has no name of its own: it is the right side of an assignment.
        const bool put = f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF;
        // The test of paramCount keeps a put without parameters at 0 instead of wrapping to a huge
        // unsigned count.
        const UINT named = f->paramCount - (put && f->paramCount ? 1 : 0);
        UINT n = 0;
        if (n < cMaxNames) rgBstrNames[n++] = AllocName(f->name);
        for (UINT p = 0; p < named && n < cMaxNames; ++p) rgBstrNames[n++] = AllocName(f->params[p].name);
        *pcNames = n;
        return S_OK;
    }
    if (const tlb::Var* v = NamedVar(t, memid)) {
        if (cMaxNames) {
            rgBstrNames[0] = AllocName(v->name);
            *pcNames = 1;
        }
        return S_OK;
    }
    // The base is asked only when this type has no such id, so the nearest declaration wins. The
    // call recurses up to the root interface.
    if (ComPtr<ITypeInfo> base = BaseInfo()) return base->GetNames(memid, rgBstrNames, cMaxNames, pcNames);
    return TYPE_E_ELEMENTNOTFOUND;
}

// The reference is meaningful only within this library; pass it to GetRefTypeInfo of a type info
// from the same library.
HRESULT TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_INVALIDARG;
    const tlb::TypeInfo& t = Data();
    if (index >= t.implCount) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = t.impls[index].ref;
    return S_OK;
}

HRESULT TypeInfo::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_INVALIDARG;
    const tlb::TypeInfo& t = Data();
    if (index >= t.implCount) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = t.impls[index].flags;
    return S_OK;
}

// The first name is a member and the rest are its parameters, whose ids are their positions.
// Asking for {"Item", "index"} gives the id of Item and then 0 when index is its first parameter.
HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
    // Besides giving unknown names a defined result, MEMBERID_NIL serves the parameter loop below
    // as the mark for "not found yet".
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
    const tlb::TypeInfo& t = Data();
    // A property's forms share one id; any of them may name the parameters asked for.
    MEMBERID memid = MEMBERID_NIL;
    bool found = false;
    for (uint16_t i = 0; i < t.funcCount && !found; ++i)
        if (NameEquals(t.funcs[i].name, rgszNames[0])) found = true, memid = t.funcs[i].memid;
    if (!found) {
        for (uint16_t i = 0; i < t.varCount; ++i) {
            if (!NameEquals(t.vars[i].name, rgszNames[0])) continue;
            if (cNames > 1) return pMemId[0] = t.vars[i].memid, DISP_E_UNKNOWNNAME;  // a property has no parameters
            pMemId[0] = t.vars[i].memid;
            return S_OK;
        }
        // The whole request moves to the base, so a member and its parameters are resolved in the
        // same interface.
        if (ComPtr<ITypeInfo> base = BaseInfo()) return base->GetIDsOfNames(rgszNames, cNames, pMemId);
        return DISP_E_UNKNOWNNAME;
    }
    pMemId[0] = memid;
    HRESULT hr = S_OK;
    for (UINT n = 1; n < cNames; ++n) {
        // Every function with the member's id is searched, because a put may name a parameter that
        // the get form lacks. The search for a name stops at its first match.
        for (uint16_t i = 0; i < t.funcCount && pMemId[n] == MEMBERID_NIL; ++i) {
            const tlb::Func& f = t.funcs[i];
            if (f.memid != memid) continue;
            for (uint16_t p = 0; p < f.paramCount; ++p)
                if (NameEquals(f.params[p].name, rgszNames[n])) {
                    pMemId[n] = p;
                    break;
                }
        }
        // One unknown parameter makes the call fail, but the loop goes on, so the ids of the other
        // names are still filled in.
        if (pMemId[n] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// MEMBERID_NIL selects the type itself. Each output is optional, and strings that are returned
// belong to the caller.
HRESULT TypeInfo::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                   BSTR* pBstrHelpFile) {
    const tlb::TypeInfo& t = Data();
    const char* name = nullptr;
    const char* doc = nullptr;
    if (memid == MEMBERID_NIL) {
        name = t.name;
        doc = t.doc;
    } else if (const tlb::Func* f = NamedFunc(t, memid)) {
        name = f->name;
        doc = f->doc;
    } else if (const tlb::Var* v = NamedVar(t, memid)) {
        name = v->name;
        doc = v->doc;
    } else if (ComPtr<ITypeInfo> base = BaseInfo()) {
        return base->GetDocumentation(memid, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pBstrName) *pBstrName = AllocName(name);
    if (pBstrDocString) *pBstrDocString = AllocName(doc);
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    return library_->RefTypeInfo(hRefType, ppTInfo);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (ppTLib) {
        *ppTLib = library_;
        library_->AddRef();
    }
    if (pIndex) *pIndex = index_;
    return S_OK;
}

// ---- Invoke ---------------------------------------------------------------------------------

namespace {

// Flags may be combined: a caller that cannot tell a method from a property read passes
// DISPATCH_METHOD and DISPATCH_PROPERTYGET together, and a function of either kind matches.
bool KindMatches(INVOKEKIND kind, WORD flags) {
    switch (kind) {
        case INVOKE_FUNC: return flags & DISPATCH_METHOD;
        case INVOKE_PROPERTYGET: return flags & DISPATCH_PROPERTYGET;
        case INVOKE_PROPERTYPUT: return flags & DISPATCH_PROPERTYPUT;
        case INVOKE_PROPERTYPUTREF: return flags & DISPATCH_PROPERTYPUTREF;
    }
    return false;
}

// Copies the thread's error information into EXCEPINFO and puts it back, so that a caller who
// asks GetErrorInfo afterwards still finds it.
void FillExcepInfo(void* instance, REFGUID iid, HRESULT hr, EXCEPINFO* info) {
    *info = EXCEPINFO{};
    // Set before the early returns, so the code is reported even when the object offers no error
    // text.
    info->scode = hr;
    ComPtr<ISupportErrorInfo> support;
    IUnknown* unk = static_cast<IUnknown*>(instance);
    // Without this confirmation the thread's error object might be left over from an unrelated
    // earlier call. The cast requires instance to be an interface pointer, whose table begins with
    // that of IUnknown.
    if (FAILED(unk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(support.GetAddressOf()))) ||
        support->InterfaceSupportsErrorInfo(iid) != S_OK)
        return;
    ComPtr<IErrorInfo> error;
    // GetErrorInfo answers S_FALSE, a success code, when the thread has no error object, hence the
    // comparison with S_OK. A successful call also removes the object from the thread.
    if (GetErrorInfo(0, error.GetAddressOf()) != S_OK || !error) return;
    error->GetSource(&info->bstrSource);
    error->GetDescription(&info->bstrDescription);
    error->GetHelpFile(&info->bstrHelpFile);
    error->GetHelpContext(&info->dwHelpContext);
    SetErrorInfo(0, error.Get());
}

}  // namespace

HRESULT TypeInfo::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                         EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    // Named arguments are counted within cArgs, so there can never be more of them than arguments
    // in total.
    if (!pvInstance || !pDispParams || (pDispParams->cArgs && !pDispParams->rgvarg) ||
        (pDispParams->cNamedArgs && !pDispParams->rgdispidNamedArgs) || pDispParams->cNamedArgs > pDispParams->cArgs)
        return E_INVALIDARG;
    if (!(wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
        return E_INVALIDARG;
    const tlb::TypeInfo& t = Data();
    if (t.kind != TKIND_INTERFACE) return E_NOTIMPL;  // only an interface has a table of functions to call

    // The member in this interface or the nearest base that has its id.
    TypeInfo* owner = this;
    // Keeps the base's library loaded while owner and func point into it, including during the
    // call below.
    ComPtr<ITypeInfo> hold;
    const tlb::Func* func = nullptr;
    for (;;) {
        const tlb::TypeInfo& d = owner->Data();
        // An id found with the wrong kind ends the climb. Writing to a read-only property
        // therefore gives DISP_E_MEMBERNOTFOUND, even if a base has a put under the same id.
        bool seen = false;
        for (uint16_t i = 0; i < d.funcCount && !func; ++i) {
            if (d.funcs[i].memid != memid) continue;
            seen = true;
            if (KindMatches(d.funcs[i].invkind, wFlags)) func = &d.funcs[i];
        }
        if (func || seen) break;
        hold = owner->BaseInfo();
        // A base from another library arrives as a plain ITypeInfo; only this class has the
        // compiled record the loop reads, so any other implementation ends the search.
        owner = hold ? dynamic_cast<TypeInfo*>(hold.Get()) : nullptr;
        if (!owner || owner->Data().kind != TKIND_INTERFACE) break;
    }
    if (!func || (func->flags & FUNCFLAG_FRESTRICTED)) return DISP_E_MEMBERNOTFOUND;
    if (!func->thunk) return DISP_E_BADVARTYPE;  // a parameter cannot travel in a VARIANT

    HRESULT hr;
    bool called = false;
    try {
        hr = InvokeFunction(*owner, *func, pvInstance, wFlags, pDispParams, pVarResult, puArgErr, &called);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;  // methods do not throw; if one did, its caller still gets a result
    }
    // EXCEPINFO is filled only for a failure after InvokeFunction has set called; otherwise the
    // thread's error object would not describe this call.
    if (FAILED(hr) && called && pExcepInfo) FillExcepInfo(pvInstance, t.guid, hr, pExcepInfo);
    return hr;
}

}  // namespace comrt::typelib

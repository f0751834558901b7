// ITypeLib over compiled type-library data: checking the data when it is loaded, building the
// type descriptions once, and resolving references to types of this and other libraries.
#include "type_library.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/errorinfo.h>

#include <dlfcn.h>

#include <cstring>
#include <new>

namespace comrt::typelib {

namespace {

// These types stand alone in a node, needing neither an inner node nor a reference. Check rejects
// a library that uses a type outside this list, apart from the pointer, array and user-defined
// nodes it handles itself.
bool IsPlainVt(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL: case VT_ERROR: case VT_CY:
        case VT_BSTR: case VT_VARIANT: case VT_UNKNOWN: case VT_DISPATCH: case VT_VOID: case VT_HRESULT:
            return true;
        default:
            return false;
    }
}

// Check builds its message prefix before it tests the name, and constructing a std::string from a
// null pointer is undefined.
std::string Name(const char* s) { return s ? s : "(unnamed)"; }

}  // namespace

// ---- helpers shared by the type-library sources ---------------------------------------------

bool NameEquals(const char* a, const OLECHAR* b) {
    // A missing name matches nothing, not even another missing name.
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        OLECHAR cb = *b;
        // Only A to Z are folded, independent of the process locale: "Count" equals u"COUNT".
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= u'A' && cb <= u'Z') cb = static_cast<OLECHAR>(cb - u'A' + u'a');
        if (ca != cb) return false;
        // Both characters are equal here, so a zero means that both strings end at the same place.
        if (ca == 0) return true;
    }
}

// The caller owns the result. Null stands for an absent text as well as for lack of memory, and
// the exception is caught so that it cannot cross a COM method.
BSTR AllocName(const char* utf8) {
    try {
        return utf8 ? AllocBstrUtf8(utf8) : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;  // a name the caller cannot have, as when SysAllocString fails
    }
}

// Returns hr unchanged so that a caller can report and return in one statement. If the error
// object cannot be made, only the description is lost.
HRESULT Fail(HRESULT hr, const std::string& description) {
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.GetAddressOf()))) {
        // The setters take non-const character pointers, hence the local strings.
        std::u16string text = Utf8ToUtf16(description);
        std::u16string source = u"comrt";
        create->SetDescription(text.data());
        create->SetSource(source.data());
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(create.As(info))) SetErrorInfo(0, info.Get());
    }
    return hr;
}

// ---- TypeLibrary ----------------------------------------------------------------------------

TypeLibrary::TypeLibrary(const tlb::Library* data, void* module) : data_(data), module_(module) {}

TypeLibrary::~TypeLibrary() {
    // The type infos go first because their records may lie in the module's memory, which dlclose
    // can unmap. A library without a module, such as the built-in one, skips that step.
    infos_.clear();
    if (module_) dlclose(module_);
}

// Takes over module whatever the outcome: the early failures close it here, and once the object
// exists its destructor does. A caller must not close it after a failure. Running out of memory
// leaves error unset, so the result code is the only report then.
HRESULT TypeLibrary::Create(const tlb::Library* data, void* module, const std::string& origin, TypeLibrary** out,
                            std::string* error) {
    *out = nullptr;
    if (!data) {
        *error = origin + " returns no type-library data";
        if (module) dlclose(module);
        return TYPE_E_CANTLOADLIBRARY;
    }
    // Tested before any other field is read, since the layout of the rest depends on the format.
    if (data->formatVersion != tlb::kFormatVersion) {
        *error = origin + " holds type-library data of format " + std::to_string(data->formatVersion) +
                 ", this runtime reads format " + std::to_string(tlb::kFormatVersion) +
                 " (rebuild it with the current IDL compiler)";
        if (module) dlclose(module);
        return TYPE_E_CANTLOADLIBRARY;
    }
    TypeLibrary* lib = new (std::nothrow) TypeLibrary(data, module);
    if (!lib) {
        if (module) dlclose(module);
        return E_OUTOFMEMORY;
    }
    std::string why;
    // Must precede Build, which follows indexes and table pointers without testing them.
    if (!lib->Check(&why)) {
        *error = "the type-library data in " + origin + " is damaged: " + why;
        lib->Release();
        return TYPE_E_CANTLOADLIBRARY;
    }
    try {
        lib->Build();
    } catch (const std::bad_alloc&) {
        lib->Release();
        return E_OUTOFMEMORY;
    }
    *out = lib;
    return S_OK;
}

// The data comes from a file we load, so every index is checked before anything uses it.
// Type nodes may refer only to nodes before them, which also rules out cycles.
bool TypeLibrary::Check(std::string* error) const {
    // Stops at the first defect and describes it in error. The returns use the comma operator: the
    // message is assigned, then false is returned.
    const tlb::Library& d = *data_;
    auto ref_ok = [&](HREFTYPE ref) {
        // A reference packs two things: the mask bits say which table is meant, and the remaining
        // bits are the index in it. The built-in library has just two types, 0 for IUnknown and 1
        // for IDispatch.
        const HREFTYPE index = ref & ~tlb::kRefWhereMask;
        switch (ref & tlb::kRefWhereMask) {
            case tlb::kRefLocal: return index < d.typeCount;
            case tlb::kRefStdOle: return index < 2;
            case tlb::kRefExternal: return index < d.externalCount && d.externals;
            default: return false;
        }
    };
    if (!d.name) return *error = "the library has no name", false;
    if (d.typeCount && !d.types) return *error = "the type table is missing", false;
    if (d.typeDescCount && !d.typeDescs) return *error = "the type-node table is missing", false;
    for (uint32_t i = 0; i < d.typeDescCount; ++i) {
        const tlb::TypeDesc& t = d.typeDescs[i];
        const bool nested = t.vt == VT_PTR || t.vt == VT_SAFEARRAY || t.vt == VT_CARRAY;
        // Node 3 may refer to nodes 0 to 2 but not to itself or node 5. Build relies on this order
        // to finish in a single pass.
        if (nested && t.inner >= i)
            return *error = "type node " + std::to_string(i) + " refers to a node that does not stand before it", false;
        if (t.vt == VT_USERDEFINED && !ref_ok(t.ref))
            return *error = "type node " + std::to_string(i) + " refers to a type that does not exist", false;
        if (!nested && t.vt != VT_USERDEFINED && !IsPlainVt(t.vt))
            return *error = "type node " + std::to_string(i) + " has the unknown type " + std::to_string(t.vt), false;
        if (t.vt == VT_CARRAY && t.count == 0) return *error = "type node " + std::to_string(i) + " is an empty array", false;
    }
    for (uint32_t i = 0; i < d.typeCount; ++i) {
        const tlb::TypeInfo& t = d.types[i];
        const std::string what = "type " + Name(t.name);
        if (!t.name) return *error = "type " + std::to_string(i) + " has no name", false;
        // A table may be null only when its count is zero, so later loops need to test nothing but
        // the count.
        if ((t.funcCount && !t.funcs) || (t.varCount && !t.vars) || (t.implCount && !t.impls))
            return *error = what + " lacks a member table", false;
        for (uint16_t f = 0; f < t.funcCount; ++f) {
            const tlb::Func& fn = t.funcs[f];
            // The result and parameter types are indexes into the node table, checked here because
            // TypeInfo::Build looks them up directly.
            if (!fn.name || fn.result >= d.typeDescCount || (fn.paramCount && !fn.params))
                return *error = what + ", function " + std::to_string(f) + " is malformed", false;
            for (uint16_t p = 0; p < fn.paramCount; ++p)
                if (fn.params[p].type >= d.typeDescCount)
                    return *error = what + "::" + fn.name + " has a parameter of a type that does not exist", false;
            // A thunk is what TypeInfo::Invoke needs to call through an interface's function
            // table, so it makes sense only with a slot there. The reverse is allowed: a function
            // without a thunk is described, but Invoke answers DISP_E_BADVARTYPE.
            if (fn.thunk && (t.kind != TKIND_INTERFACE || fn.slot < 0))
                return *error = what + "::" + fn.name + " has an invoke thunk but no place in a table of functions", false;
        }
        for (uint16_t v = 0; v < t.varCount; ++v)
            if (!t.vars[v].name || t.vars[v].type >= d.typeDescCount)
                return *error = what + ", member " + std::to_string(v) + " is malformed", false;
        for (uint16_t k = 0; k < t.implCount; ++k)
            if (!ref_ok(t.impls[k].ref)) return *error = what + " names an interface that does not exist", false;
        // TypeInfo::BaseInfo follows a base only when there is exactly one. Other kinds, such as a
        // coclass, may list several interfaces.
        if (t.kind == TKIND_INTERFACE && t.implCount > 1) return *error = what + " has more than one base interface", false;
    }
    return true;
}

// Runs once, from Create, before the library is handed out. Afterwards the descriptions are only
// read, which is why the getters can return pointers to them without a lock.
void TypeLibrary::Build() {
    const tlb::Library& d = *data_;
    attr_.guid = d.libid;
    attr_.lcid = d.lcid;
    attr_.syskind = SYS_WIN64;
    attr_.wMajorVerNum = d.major;
    attr_.wMinorVerNum = d.minor;
    attr_.wLibFlags = d.flags;

    // Arrays are counted first so that arrays_ can be given its final size; each array node keeps
    // the address of its entry there.
    size_t arrays = 0;
    for (uint32_t i = 0; i < d.typeDescCount; ++i)
        if (d.typeDescs[i].vt == VT_CARRAY) ++arrays;
    // Sized once: nodes point at each other, so the vectors never reallocate.
    descs_.resize(d.typeDescCount);
    arrays_.resize(arrays);
    size_t a = 0;
    for (uint32_t i = 0; i < d.typeDescCount; ++i) {
        const tlb::TypeDesc& t = d.typeDescs[i];
        TYPEDESC& out = descs_[i];
        out.vt = t.vt;
        // This field shares a union with lpadesc and hreftype, so the branches below overwrite it
        // and a plain type keeps null.
        out.lptdesc = nullptr;
        if (t.vt == VT_PTR || t.vt == VT_SAFEARRAY) {
            out.lptdesc = &descs_[t.inner];
        } else if (t.vt == VT_CARRAY) {
            ARRAYDESC& ad = arrays_[a++];
            // The element is copied by value, so its node must already be complete, as the order
            // enforced by Check ensures. With node 0 as VT_UI4 and node 1 as an array of 4 over
            // node 0, the entry holds VT_UI4, one dimension, 4 elements and lower bound 0.
            ad.tdescElem = descs_[t.inner];
            ad.cDims = 1;
            ad.rgbounds[0].cElements = t.count;
            ad.rgbounds[0].lLbound = 0;
            out.lpadesc = &ad;
        } else if (t.vt == VT_USERDEFINED) {
            out.hreftype = t.ref;
        }
    }
    infos_.reserve(d.typeCount);
    // The type infos are created in table order, which keeps their index valid for both tables.
    // Their Build comes last because it reads the finished nodes.
    for (uint32_t i = 0; i < d.typeCount; ++i) infos_.push_back(std::make_unique<TypeInfo>(this, i));
    for (auto& info : infos_) info->Build();
}

HRESULT TypeLibrary::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeLib) {
        *ppv = static_cast<ITypeLib*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Relaxed order is enough to add a reference, because the caller already holds one and nothing is
// published by the increment.
ULONG TypeLibrary::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG TypeLibrary::Release() {
    // Acquire-release order makes the writes of threads that released earlier visible to the one
    // that deletes. The count also covers references to type infos, so the object goes only when
    // those are gone too.
    const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

UINT TypeLibrary::GetTypeInfoCount() { return data_->typeCount; }

HRESULT TypeLibrary::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = infos_[index].get();
    // The type info has no count of its own, so the reference given to the caller is taken on the
    // library.
    AddRef();
    return S_OK;
}

HRESULT TypeLibrary::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
    if (!pTKind) return E_INVALIDARG;
    if (index >= data_->typeCount) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = data_->types[index].kind;
    return S_OK;
}

HRESULT TypeLibrary::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = nullptr;
    // Types without a GUID all carry GUID_NULL; without this test the first of them would be
    // returned as a match.
    if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
    for (uint32_t i = 0; i < data_->typeCount; ++i)
        if (data_->types[i].guid == guid) return GetTypeInfo(i, ppTinfo);
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeLibrary::GetLibAttr(TLIBATTR** ppTLibAttr) {
    if (!ppTLibAttr) return E_INVALIDARG;
    *ppTLibAttr = &attr_;
    return S_OK;
}

HRESULT TypeLibrary::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                      BSTR* pBstrHelpFile) {
    const char* name;
    const char* doc;
    // Index -1 means the library itself. The sign is tested before the cast below, so -2 is
    // refused instead of becoming a large unsigned index.
    if (index == -1) {
        name = data_->name;
        doc = data_->doc;
    } else if (index >= 0 && static_cast<uint32_t>(index) < data_->typeCount) {
        name = data_->types[index].name;
        doc = data_->types[index].doc;
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pBstrName) *pBstrName = AllocName(name);
    if (pBstrDocString) *pBstrDocString = AllocName(doc);
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
}

// Turns a reference into a type info that the caller must release. Check has verified references
// stored in the data, but callers can pass any number through GetRefTypeInfo, so the index is
// tested again.
HRESULT TypeLibrary::RefTypeInfo(HREFTYPE ref, ITypeInfo** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    const HREFTYPE index = ref & ~tlb::kRefWhereMask;
    switch (ref & tlb::kRefWhereMask) {
        case tlb::kRefLocal:
            return GetTypeInfo(index, out);
        case tlb::kRefStdOle:
            return StdOle().GetTypeInfo(index, out);
        case tlb::kRefExternal: {
            if (index >= data_->externalCount) return TYPE_E_ELEMENTNOTFOUND;
            const tlb::ExternalRef& ext = data_->externals[index];
            ComPtr<ITypeLib> other;
            // Loading can fail when the other library is not registered, and that error goes to
            // the caller. The type is then sought by GUID, not position, so it is still found if
            // the other library's types change order.
            HRESULT hr = LoadRegTypeLib(ext.libid, ext.major, ext.minor, 0, other.GetAddressOf());
            if (FAILED(hr)) return hr;
            return other->GetTypeInfoOfGuid(ext.guid, out);
        }
        default:
            return TYPE_E_ELEMENTNOTFOUND;
    }
}

// Answers from the reference alone, without loading another library: an external entry carries its
// own kind, GUID and flags. On false, out is left untouched.
bool TypeLibrary::Facts(HREFTYPE ref, RefFacts* out) const {
    const HREFTYPE index = ref & ~tlb::kRefWhereMask;
    switch (ref & tlb::kRefWhereMask) {
        case tlb::kRefLocal: {
            if (index >= data_->typeCount) return false;
            const tlb::TypeInfo& t = data_->types[index];
            *out = {t.kind, t.guid, (t.flags & TYPEFLAG_FDISPATCHABLE) != 0};
            return true;
        }
        case tlb::kRefStdOle:
            if (index > 1) return false;
            *out = {TKIND_INTERFACE, index == 0 ? IID_IUnknown : IID_IDispatch, index == 1};
            return true;
        case tlb::kRefExternal: {
            if (index >= data_->externalCount) return false;
            const tlb::ExternalRef& e = data_->externals[index];
            *out = {e.kind, e.guid, (e.flags & TYPEFLAG_FDISPATCHABLE) != 0};
            return true;
        }
        default:
            return false;
    }
}

}  // namespace comrt::typelib

// ITypeLib and ITypeInfo over compiled type-library data (comrt/typelib_data.h).
//
// A TypeLibrary is made once per load from constant data and never changes afterwards, so its
// methods need no lock. Every description a caller can ask for (TYPEATTR, FUNCDESC, VARDESC,
// TYPEDESC trees) is built at load time and handed out as a pointer into the library; the
// Release functions therefore free nothing. The TypeInfo objects live inside their library and
// share its reference count: a caller holding any type info keeps the whole library, and with it
// the loaded file that holds the data, alive.
#pragma once

#include <comrt/typelib_data.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace comrt::typelib {

class TypeLibrary;

// What Invoke needs to know about a referenced type without loading its library.
struct RefFacts {
    TYPEKIND kind;
    GUID guid;
    bool dispatchable;  // an interface pointer of this type travels as VT_DISPATCH
};

class TypeInfo final : public ITypeInfo {
public:
    TypeInfo(TypeLibrary* library, UINT index);
    void Build();  // after every TypeInfo of the library exists

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
    HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                             BSTR* pBstrHelpFile) override;
    HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    void ReleaseTypeAttr(TYPEATTR*) override {}
    void ReleaseFuncDesc(FUNCDESC*) override {}
    void ReleaseVarDesc(VARDESC*) override {}

    const tlb::TypeInfo& Data() const;
    TypeLibrary& Library() const { return *library_; }
    const FUNCDESC& FuncDesc(size_t i) const { return funcs_[i]; }

    // The base interface of an interface (its first implemented type), or null. With a reference.
    ComPtr<ITypeInfo> BaseInfo();

private:
    TypeLibrary* library_;  // owns this object
    UINT index_;
    TYPEATTR attr_{};
    std::vector<FUNCDESC> funcs_;
    std::vector<std::vector<ELEMDESC>> params_;
    std::vector<VARDESC> vars_;
    std::vector<VARIANT> values_;
};

class TypeLibrary final : public ITypeLib {
public:
    // Checks the data and builds the descriptions. `module` (a dlopen handle, may be null) is
    // closed when the library goes. On failure *error says what is wrong with the data.
    static HRESULT Create(const tlb::Library* data, void* module, const std::string& origin, TypeLibrary** out,
                          std::string* error);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    UINT GetTypeInfoCount() override;
    HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override;
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override;
    HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override;
    HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                             BSTR* pBstrHelpFile) override;
    void ReleaseTLibAttr(TLIBATTR*) override {}

    const tlb::Library& Data() const { return *data_; }
    const TYPEDESC& Desc(uint32_t node) const { return descs_[node]; }
    TypeInfo& Info(UINT index) { return *infos_[index]; }
    // The type a HREFTYPE of this library names: one of its own, a built-in one, or one of another
    // registered library (loaded on demand).
    HRESULT RefTypeInfo(HREFTYPE ref, ITypeInfo** out);
    // Kind, identifier and dispatch nature of a referenced type, from the data alone.
    bool Facts(HREFTYPE ref, RefFacts* out) const;

private:
    TypeLibrary(const tlb::Library* data, void* module);
    ~TypeLibrary();
    bool Check(std::string* error) const;
    void Build();

    std::atomic<ULONG> refs_{1};
    const tlb::Library* data_;
    void* module_;  // closed in the destructor, after everything that points into the data
    TLIBATTR attr_{};
    std::vector<TYPEDESC> descs_;
    std::vector<ARRAYDESC> arrays_;
    std::vector<std::unique_ptr<TypeInfo>> infos_;
};

// The built-in standard OLE library (IUnknown, IDispatch), which lives for the process.
TypeLibrary& StdOle();
inline constexpr GUID kLibidStdOle = comrt::ParseGuid("{00020430-0000-0000-C000-000000000046}");

// Case-insensitive comparison of a UTF-8 name from the data with a UTF-16 one (ASCII folding:
// names in type libraries are identifiers).
bool NameEquals(const char* a, const OLECHAR* b);
BSTR AllocName(const char* utf8);  // nullptr for nullptr

// Sets the thread's error information with a text for people, from a runtime function that has
// no interface of its own; returns hr.
HRESULT Fail(HRESULT hr, const std::string& description);

// ITypeInfo::Invoke of one function of an interface (invoke.cpp): converts the arguments, calls
// the thunk and stores the outputs. *called says whether the method ran (so that its failure,
// not a conversion error, is what the result reports).
HRESULT InvokeFunction(TypeInfo& owner, const tlb::Func& func, void* instance, WORD wFlags, DISPPARAMS* params,
                       VARIANT* result, UINT* argErr, bool* called);

}  // namespace comrt::typelib

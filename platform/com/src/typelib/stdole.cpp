// The standard OLE library, built in: the type infos of IUnknown and IDispatch that every
// interface's chain of bases ends in (importlib("stdole2.tlb") in an .idl file refers to it).
// Their functions are restricted: they are described, never invoked by dispatch id.
#include "type_library.h"

namespace comrt::typelib {

namespace {

using namespace tlb;

enum Node : uint32_t { kHresult, kUlong, kVoid, kVoidPtr, kVoidPtrPtr, kUint, kUintPtr, kDispparamsPtr, kVariantPtr };

constexpr TypeDesc kDescs[] = {
    {VT_HRESULT, 0, 0, 0},  // kHresult
    {VT_UI4, 0, 0, 0},      // kUlong
    {VT_VOID, 0, 0, 0},     // kVoid
    {VT_PTR, 0, kVoid, 0},  // kVoidPtr: REFIID, LPOLESTR*, EXCEPINFO* ... described as untyped pointers
    {VT_PTR, 0, kVoidPtr, 0},
    {VT_UINT, 0, 0, 0},
    {VT_PTR, 0, kUint, 0},
    {VT_PTR, 0, kVoid, 0},
    {VT_PTR, 0, kVoid, 0},
};

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOut = PARAMFLAG_FOUT;

constexpr Param kQueryInterface[] = {{"riid", kIn, kVoidPtr}, {"ppvObj", kOut, kVoidPtrPtr}};
constexpr Param kGetTypeInfoCount[] = {{"pctinfo", kOut, kUintPtr}};
constexpr Param kGetTypeInfo[] = {{"itinfo", kIn, kUint}, {"lcid", kIn, kUlong}, {"pptinfo", kOut, kVoidPtrPtr}};
constexpr Param kGetIDsOfNames[] = {{"riid", kIn, kVoidPtr},
                                    {"rgszNames", kIn, kVoidPtrPtr},
                                    {"cNames", kIn, kUint},
                                    {"lcid", kIn, kUlong},
                                    {"rgdispid", kOut, kVoidPtr}};
constexpr Param kInvoke[] = {{"dispidMember", kIn, kUlong}, {"riid", kIn, kVoidPtr},         {"lcid", kIn, kUlong},
                             {"wFlags", kIn, kUint},        {"pdispparams", kIn, kDispparamsPtr},
                             {"pvarResult", kOut, kVariantPtr}, {"pexcepinfo", kOut, kVoidPtr},
                             {"puArgErr", kOut, kUintPtr}};

constexpr Func Restricted(const char* name, MEMBERID memid, int16_t slot, uint32_t result, uint16_t count,
                          const Param* params) {
    return {name, nullptr, memid, INVOKE_FUNC, FUNC_PUREVIRTUAL, slot, FUNCFLAG_FRESTRICTED, result, count, params,
            nullptr};
}

constexpr Func kUnknownFuncs[] = {
    Restricted("QueryInterface", 0x60000000, 0, kHresult, 2, kQueryInterface),
    Restricted("AddRef", 0x60000001, 1, kUlong, 0, nullptr),
    Restricted("Release", 0x60000002, 2, kUlong, 0, nullptr),
};
constexpr Func kDispatchFuncs[] = {
    Restricted("GetTypeInfoCount", 0x60010000, 3, kHresult, 1, kGetTypeInfoCount),
    Restricted("GetTypeInfo", 0x60010001, 4, kHresult, 3, kGetTypeInfo),
    Restricted("GetIDsOfNames", 0x60010002, 5, kHresult, 5, kGetIDsOfNames),
    Restricted("Invoke", 0x60010003, 6, kHresult, 8, kInvoke),
};
constexpr ImplType kDispatchBase[] = {{kRefLocal | 0, 0}};

constexpr tlb::TypeInfo kTypes[] = {
    {TKIND_INTERFACE, "IUnknown", nullptr, IID_IUnknown, TYPEFLAG_FHIDDEN, 0, 0, 3, 3, kUnknownFuncs, 0, nullptr, 0,
     nullptr},
    {TKIND_INTERFACE, "IDispatch", nullptr, IID_IDispatch, TYPEFLAG_FDISPATCHABLE, 0, 0, 7, 4, kDispatchFuncs, 0,
     nullptr, 1, kDispatchBase},
};

constexpr Library kStdOle = {kFormatVersion, "stdole", "OLE Automation", kLibidStdOle, 2, 0, 0, 0, 2, kTypes,
                             std::size(kDescs), kDescs, 0, nullptr};

}  // namespace

TypeLibrary& StdOle() {
    // Made once and never destroyed: every type library of the process may refer to it, up to
    // the last static destructor.
    static TypeLibrary* const library = [] {
        TypeLibrary* lib = nullptr;
        std::string error;
        TypeLibrary::Create(&kStdOle, nullptr, "the built-in OLE library", &lib, &error);
        return lib;
    }();
    return *library;
}

}  // namespace comrt::typelib

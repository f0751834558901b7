// Type-library data: the form in which tools/idl compiles an .idl file's library into the shared
// library that owns it, and which LoadTypeLib reads back into an ITypeLib.
//
// It is constant data only (the compiler writes constexpr arrays), so it needs no initialisation
// and lives as long as its file is loaded. The owning library exports one function,
// `ComrtTypeLibrary`, that returns its Library (one type library per shared library). LoadTypeLib
// dlopens the file, checks kFormatVersion and keeps the file open while the ITypeLib lives.
//
// Strings are UTF-8; the runtime hands them out as BSTRs. Types are nodes of one table
// (Library::typeDescs) that refer to each other by index, and to type infos by HREFTYPE.
#pragma once

#include <comrt/typeinfo.h>

namespace comrt {

// Names the registered type library that describes an interface. Generated headers give every
// interface of a library one (kTypeLib), so that a server's IDispatch can find its type
// information with LoadRegTypeLib (see comrt/dispatch_impl.h).
struct TypeLibRef {
    GUID libid;
    WORD major;
    WORD minor;
};

namespace tlb {

// Raised whenever the layout below changes; LoadTypeLib refuses data of another version.
inline constexpr uint32_t kFormatVersion = 1;

// HREFTYPE values: the top two bits say where the referenced type lives.
inline constexpr HREFTYPE kRefLocal = 0x00000000;     // | index in Library::types
inline constexpr HREFTYPE kRefStdOle = 0x40000000;    // | 0 IUnknown, 1 IDispatch (the built-in OLE library)
inline constexpr HREFTYPE kRefExternal = 0x80000000;  // | index in Library::externals
inline constexpr HREFTYPE kRefWhereMask = 0xC0000000;
inline constexpr HREFTYPE kRefIUnknown = kRefStdOle | 0;
inline constexpr HREFTYPE kRefIDispatch = kRefStdOle | 1;

// One node of a type. VT_PTR, VT_SAFEARRAY: `inner` is the node of the element; VT_CARRAY: also
// `count` elements; VT_USERDEFINED: `ref` names an enumeration or interface; any other vt is a
// plain automation type (VT_UNKNOWN and VT_DISPATCH stand for IUnknown* and IDispatch*).
struct TypeDesc {
    VARTYPE vt;
    uint16_t count;
    uint32_t inner;
    HREFTYPE ref;
};

// Calls one method of an interface: args[i] points at the value of parameter i, held in a void*
// for pointers, BSTR, SAFEARRAY and fixed arrays, in a LONG for enumerations, and in the
// parameter's own type otherwise.
using InvokeThunk = HRESULT (*)(void* self, void* const* args);

struct Param {
    const char* name;
    USHORT flags;   // PARAMFLAG_*
    uint32_t type;  // node in Library::typeDescs
};

struct Func {
    const char* name;
    const char* doc;  // help string, or nullptr
    MEMBERID memid;
    INVOKEKIND invkind;
    FUNCKIND funckind;  // FUNC_PUREVIRTUAL (interfaces) or FUNC_DISPATCH (dispinterfaces)
    int16_t slot;       // place in the table of functions, IUnknown's three first; -1 for dispinterfaces
    WORD flags;         // FUNCFLAG_*
    uint32_t result;    // node of the declared result type
    uint16_t paramCount;
    const Param* params;
    InvokeThunk thunk;  // nullptr when a parameter cannot travel in a VARIANT
};

// An enumeration member (VAR_CONST, with its value) or a dispinterface property (VAR_DISPATCH).
struct Var {
    const char* name;
    const char* doc;
    MEMBERID memid;
    VARKIND varkind;
    WORD flags;  // VARFLAG_*
    uint32_t type;
    LONG value;
};

// The base of an interface, or an interface of a coclass with its IMPLTYPEFLAG_* bits.
struct ImplType {
    HREFTYPE ref;
    INT flags;
};

struct TypeInfo {
    TYPEKIND kind;
    const char* name;
    const char* doc;
    GUID guid;
    WORD flags;  // TYPEFLAG_*
    WORD major;
    WORD minor;
    uint16_t slotCount;  // size of the table of functions, bases included (interfaces)
    uint16_t funcCount;
    const Func* funcs;
    uint16_t varCount;
    const Var* vars;
    uint16_t implCount;
    const ImplType* impls;
};

// A type of another registered library, described enough to pass its values without loading it.
struct ExternalRef {
    GUID libid;
    WORD major;
    WORD minor;
    GUID guid;
    TYPEKIND kind;
    WORD flags;  // TYPEFLAG_*; FDISPATCHABLE says an interface pointer travels as VT_DISPATCH
    const char* name;
};

struct Library {
    uint32_t formatVersion;
    const char* name;
    const char* doc;
    GUID libid;
    WORD major;
    WORD minor;
    LCID lcid;
    WORD flags;  // LIBFLAG_*
    uint32_t typeCount;
    const TypeInfo* types;
    uint32_t typeDescCount;
    const TypeDesc* typeDescs;
    uint32_t externalCount;
    const ExternalRef* externals;
};

// What a library that carries a type library exports under kExportSymbol.
using PFN_ComrtTypeLibrary = const Library* (*)();
inline constexpr const char kExportSymbol[] = "ComrtTypeLibrary";

}  // namespace tlb
}  // namespace comrt

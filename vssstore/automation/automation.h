// Shared pieces of the storage library's automation objects: the generated interfaces, the
// conversion of names, the guard that keeps exceptions inside a method, and the helpers that
// make the objects.
//
// Every object is a thin layer over an engine object (vssstore/engine): it checks arguments,
// translates flags, wraps results in new objects and reports errors. Storage, stream and byte
// array objects aggregate the free-threaded marshaler; their pointers are used from any thread.
#pragma once

#include "StructuredStorage.h"
#include "byte_array_object.h"

#include "engine/physical_byte_array.h"
#include "engine/root_storage.h"
#include "engine/vss_codes.h"

#include <comrt/bstr.h>
#include <comrt/errorinfo.h>
#include <comrt/marshal.h>
#include <comrt/object.h>
#include <comrt/server.h>
#include <comrt/storage.h>

#include <algorithm>
#include <new>
#include <string>

namespace vssauto {

// Runs one method body; memory exhaustion inside the engine becomes E_OUTOFMEMORY.
template <class F>
HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// A BSTR as the engine's name argument: null stays null (the engine tells null from empty).
inline std::u16string NameOf(BSTR name) { return std::u16string(comrt::View(name)); }
inline const char16_t* NameArg(BSTR name, const std::u16string& copy) { return name ? copy.c_str() : nullptr; }

// File names travel as UTF-16 and are UTF-8 on disk.
inline std::string PathOf(BSTR name) { return comrt::Utf16ToUtf8(comrt::View(name)); }

// Object makers, so that the objects can refer to each other without including each other.
HRESULT MakeStreamObject(vss::CStream* stream, IVSSStream** out);
HRESULT MakeStorageObject(vss::CStorage* storage, IVSSStorage** out);
// The root object of a file opened by name or on an interface: `name` is what Stat reports.
HRESULT MakeRootStorageObject(vss::CRootStorage* root, std::u16string name, vss::CPhysicalByteArray* array,
                              IVSSStorage** out);

}  // namespace vssauto

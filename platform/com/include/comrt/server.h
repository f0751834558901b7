// What an in-process server library is made of: class factories, the table behind
// DllGetClassObject, its registration in the registry, and error information for its callers.
//
// A server library (built with korax_server_library, so only its entry points are exported):
//
//     constexpr comrt::ClassEntry kClasses[] = {
//         comrt::FactoryEntry<CVSSFiles>(CLSID_VSSFiles),
//     };
//     constexpr comrt::ClassRegistration kRegistration[] = {
//         {CLSID_VSSFiles, "VSSFiles Class", "Sorvane.StructuredStorage.VSSFiles.1",
//          "Sorvane.StructuredStorage.VSSFiles", "Free", LIBID_StructuredStorage},
//     };
//     COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
//         return comrt::GetClassObject(kClasses, clsid, riid, ppv);
//     }
//     COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }
//     COMRT_EXPORT HRESULT DllRegisterServer() { return comrt::RegisterServer(kRegistration); }
//     COMRT_EXPORT HRESULT DllUnregisterServer() { return comrt::UnregisterServer(kRegistration); }
//
// A server with a type library registers it in DllRegisterServer too (comrt/typeinfo.h).
#pragma once

#include <comrt/errorinfo.h>
#include <comrt/marshal.h>
#include <comrt/message.h>
#include <comrt/object.h>
#include <comrt/typeinfo.h>

#include <mutex>
#include <span>
#include <string>

namespace comrt {

// ---- Class factories ------------------------------------------------------------------------

// Makes a new T for every creation (aggregated when T allows it).
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return CreateObject<T>(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? ModuleLock() : ModuleUnlock();
        return S_OK;
    }
};

namespace detail {
// The one live object of a single-instance class; see SingletonClassFactory.
template <class T>
struct SingletonSlot {
    static SingletonSlot& Get() {
        static SingletonSlot slot;
        return slot;
    }
    std::mutex mutex;
    void* object = nullptr;  // the T, not counted; the object clears it as it is destroyed
};
}  // namespace detail

// Every creation in the process returns the same T while it lives: the first makes it, later
// ones add a reference to it. The factory holds no reference itself, so the object goes (and
// its resources with it) when its last client releases it; the next creation makes a new one.
// Not aggregatable.
template <class T>
class SingletonClassFactory final : public Object<SingletonClassFactory<T>, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto& slot = detail::SingletonSlot<T>::Get();
        ComPtr<T> object;
        {
            std::lock_guard lock(slot.mutex);
            // An object whose count reached zero is being destroyed: it is not handed out again.
            T* live = static_cast<T*>(slot.object);
            if (live && live->TryAddRef()) {
                object.Attach(live);
            } else {
                T* fresh;
                HRESULT hr = CreateObjectImpl(nullptr, &fresh);
                if (FAILED(hr)) return hr;
                object.Attach(fresh);
                fresh->SetWeakSlot(&slot.mutex, &slot.object);
                slot.object = fresh;
            }
        }
        return object->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? ModuleLock() : ModuleUnlock();
        return S_OK;
    }
};

// ---- DllGetClassObject ----------------------------------------------------------------------

struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*createFactory)(REFIID riid, void** ppv);
};

template <class Factory>
HRESULT CreateFactoryObject(REFIID riid, void** ppv) {
    return CreateObject<Factory>(nullptr, riid, ppv);
}
template <class T>
constexpr ClassEntry FactoryEntry(const CLSID& clsid) {
    return {&clsid, &CreateFactoryObject<ClassFactory<T>>};
}
template <class T>
constexpr ClassEntry SingletonEntry(const CLSID& clsid) {
    return {&clsid, &CreateFactoryObject<SingletonClassFactory<T>>};
}

// E_POINTER for a null ppv, CLASS_E_CLASSNOTAVAILABLE for a class not in the table.
inline HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassEntry& c : classes) {
        if (*c.clsid == clsid) return c.createFactory(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// ---- Registration ---------------------------------------------------------------------------

// What the registry says about one class of an in-process server. Texts may be null (not
// written); typeLib GUID_NULL writes no TypeLib key.
struct ClassRegistration {
    CLSID clsid;
    const char* description;               // "VSSFiles Class"
    const char* progId;                    // "Sorvane.StructuredStorage.VSSFiles.1"
    const char* versionIndependentProgId;  // "Sorvane.StructuredStorage.VSSFiles"
    const char* threadingModel = "Free";
    GUID typeLib = GUID_NULL;
    bool programmable = true;
};

// Writes, in one registry change, for each class: CLSID\{..} (description) with InprocServer32
// (libraryPath, ThreadingModel), ProgID, VersionIndependentProgID, Programmable and TypeLib;
// <ProgID> (description) with CLSID; <VersionIndependentProgID> (description) with CLSID and
// CurVer. What an earlier registration left under those keys is replaced, so registering twice
// leaves one registration. libraryPath must be absolute.
HRESULT RegisterInprocServer(const std::string& libraryPath, std::span<const ClassRegistration> classes);
// Removes the CLSID keys, and the ProgID keys that still name these classes.
HRESULT UnregisterInprocServer(std::span<const ClassRegistration> classes);

// The absolute path of the shared library that includes this header.
inline HRESULT ThisModulePath(std::string* path) {
    return GetModulePath(&detail::g_moduleLocks, path);
}
// Its module handle, for FormatMessageW and ReportError.
inline HMODULE ThisModule() {
    return ModuleOf(&detail::g_moduleLocks);
}

// Registers the classes with the calling library itself as their server.
inline HRESULT RegisterServer(std::span<const ClassRegistration> classes) {
    std::string path;
    HRESULT hr = ThisModulePath(&path);
    if (FAILED(hr)) return hr;
    return RegisterInprocServer(path, classes);
}
inline HRESULT UnregisterServer(std::span<const ClassRegistration> classes) {
    return UnregisterInprocServer(classes);
}

// Registers the type library the calling library carries, under the library's own path.
inline HRESULT RegisterThisTypeLib() {
    std::string path;
    HRESULT hr = ThisModulePath(&path);
    if (FAILED(hr)) return hr;
    const std::u16string widePath = Utf8ToUtf16(path);
    ComPtr<ITypeLib> lib;
    hr = LoadTypeLibEx(widePath.c_str(), REGKIND_NONE, lib.GetAddressOf());
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(lib.Get(), widePath.c_str(), nullptr);
}
// Unregisters version 1.0 of a type library; one that is not registered is no failure.
inline HRESULT UnregisterTypeLibIfRegistered(REFGUID libid, LCID lcid = 0) {
    const HRESULT hr = UnRegisterTypeLib(libid, 1, 0, lcid, SYS_WIN64);
    return hr == TYPE_E_LIBNOTREGISTERED ? S_OK : hr;
}

// ---- Error information ----------------------------------------------------------------------

// Answers ISupportErrorInfo: S_OK for the listed interfaces, S_FALSE for any other.
template <class... Itfs>
class SupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return ((riid == uuidof<Itfs>()) || ...) ? S_OK : S_FALSE;
    }
};

// The registered ProgID of a class (empty when it has none), the usual source of error
// information.
std::u16string ProgIdOf(REFCLSID clsid);

// Sets the thread's error information for a failure hr of a method of interface iid and
// returns hr unchanged: the description is the message text of hr from module's message table
// (when given) or the system's, in language lang, at most maxChars long, empty when there is
// none. S_OK is returned without touching the error information.
inline HRESULT ReportError(HRESULT hr, REFIID iid, std::u16string_view source, HMODULE module = nullptr,
                           LANGID lang = 0, DWORD maxChars = 1024) {
    if (hr == S_OK) return hr;
    SetErrorInfo(iid, source, MessageTextFor(hr, module, lang, maxChars));
    return hr;
}

// ---- Free-threaded marshaler ----------------------------------------------------------------

// The aggregated free-threaded marshaler of an object that says it may be used from any
// thread. Create it in FinalConstruct with the object's controlling unknown, and answer
// IMarshal from QueryInterfaceMore:
//
//     HRESULT FinalConstruct() { return ftm_.Create(ControllingUnknown()); }
//     HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }
class FreeThreadedMarshaler {
public:
    HRESULT Create(IUnknown* controllingUnknown) {
        return CoCreateFreeThreadedMarshaler(controllingUnknown, inner_.ReleaseAndGetAddressOf());
    }
    HRESULT Query(REFIID riid, void** ppv) const {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IMarshal || !inner_) return E_NOINTERFACE;
        return inner_->QueryInterface(riid, ppv);
    }

private:
    ComPtr<IUnknown> inner_;  // the marshaler's inner IUnknown; it holds no reference on us
};

}  // namespace comrt

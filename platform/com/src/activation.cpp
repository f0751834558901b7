// Initialisation and creation of objects by class id through the registry.
//
// Loaded server libraries, one entry per file (by its real path):
//   1. A library is dlopened once per process (RTLD_NOW | RTLD_LOCAL, so two servers never bind
//      to each other's symbols) and stays loaded until CoFreeUnusedLibraries finds that its
//      DllCanUnloadNow answers S_OK.
//   2. A caller copies the entry under g_libsMutex before it calls into the library, so an
//      entry whose only holder is the table has no call in flight and may be unloaded.
#include <comrt/activation.h>

#include <comrt/bstr.h>
#include <comrt/registry.h>

#include "internal.h"

#include <dlfcn.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::atomic<long> g_mtaInits{0};
thread_local long t_inits = 0;
thread_local std::string t_activationError;

HRESULT Fail(HRESULT hr, std::string text) {
    t_activationError = std::move(text);
    return hr;
}

struct Library {
    std::string path;
    void* handle = nullptr;
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
};

std::recursive_mutex g_libsMutex;                        // recursive: a library's entry points may create objects
std::map<std::string, std::shared_ptr<Library>> g_libs;  // by real path
// Registered path -> real path, so that a creation resolves no path (dlopen itself also takes
// a name it has loaded for the file it loaded).
std::map<std::string, std::string> g_realPaths;

std::string ClassKey(REFCLSID clsid) {
    return "CLSID\\" + comrt::GuidToString(clsid);
}

// The server library registered for clsid, loaded.
HRESULT LoadServer(REFCLSID clsid, std::shared_ptr<Library>* out) {
    const std::string key = ClassKey(clsid) + "\\InprocServer32";
    std::string path;
    HRESULT hr = comrt::registry::ReadValue(key, "", &path);
    if (hr == REGDB_E_KEYMISSING)
        return Fail(REGDB_E_CLASSNOTREG, "class " + comrt::GuidToString(clsid) + " is not registered (no " + key +
                                             " in " + comrt::registry::LayersText() + ")");
    if (FAILED(hr)) return Fail(hr, comrt::registry::LastErrorText());
    if (path.empty() || path[0] != '/')
        return Fail(REGDB_E_INVALIDVALUE, "the server of class " + comrt::GuidToString(clsid) + " is registered as \"" +
                                              path + "\", which is not an absolute path; it is not loaded");
    {
        std::lock_guard lock(g_libsMutex);
        auto alias = g_realPaths.find(path);
        if (alias != g_realPaths.end()) {
            auto it = g_libs.find(alias->second);
            if (it != g_libs.end()) {
                *out = it->second;
                return S_OK;
            }
        }
    }
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return Fail(CO_E_DLLNOTFOUND, "the server library " + path + " of class " + comrt::GuidToString(clsid) +
                                          " cannot be found: " + std::strerror(errno));
    {
        std::lock_guard lock(g_libsMutex);
        g_realPaths[path] = real;
        auto it = g_libs.find(real);
        if (it != g_libs.end()) {
            *out = it->second;
            return S_OK;
        }
    }
    // Loaded outside the lock: the library's constructors may create objects themselves.
    void* handle = dlopen(real, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return Fail(CO_E_ERRORINDLL,
                    "the server library " + std::string(real) + " cannot be loaded: " + (why ? why : "unknown reason"));
    }
    auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    if (!get) {
        dlclose(handle);
        return Fail(CO_E_ERRORINDLL, "the server library " + std::string(real) + " does not export DllGetClassObject");
    }
    auto lib = std::make_shared<Library>();
    lib->path = real;
    lib->handle = handle;
    lib->getClassObject = get;
    lib->canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    std::lock_guard lock(g_libsMutex);
    auto [it, inserted] = g_libs.emplace(lib->path, lib);
    if (!inserted) dlclose(handle);  // another thread loaded it meanwhile; dlclose drops our count
    *out = it->second;
    return S_OK;
}

HRESULT AllocString(std::u16string_view s, LPOLESTR* out) {
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p[s.size()] = u'\0';
    *out = p;
    return S_OK;
}

// A ProgID is one key name: no backslash that would lead somewhere else in the registry.
bool ValidProgId(std::string_view p) {
    return !p.empty() && p.size() <= 255 && p.find('\\') == std::string_view::npos && p.find('{') != 0;
}

}  // namespace

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    if (dwCoInit & COINIT_APARTMENTTHREADED) return RPC_E_CHANGED_MODE;
    g_mtaInits.fetch_add(1);
    return ++t_inits == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_inits == 0) return;
    g_mtaInits.fetch_sub(1);
    // The thread's error object may come from a library; it must not outlive the thread's use
    // of the runtime.
    if (--t_inits == 0) comrt::detail::ClearThreadErrorInfo();
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* /*pvReserved*/, REFIID riid, void** ppv) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        // As on Windows, a thread that has not initialised uses the process's multithreaded
        // apartment once any thread has made it.
        if (g_mtaInits.load() == 0)
            return Fail(CO_E_NOTINITIALIZED, "no thread of this process has called CoInitializeEx");
        if (!(dwClsContext & CLSCTX_INPROC_SERVER))
            return Fail(REGDB_E_CLASSNOTREG, "only in-process servers exist here; the context asked for none");
        std::shared_ptr<Library> lib;
        HRESULT hr = LoadServer(rclsid, &lib);
        if (FAILED(hr)) return hr;
        hr = lib->getClassObject(rclsid, riid, ppv);
        if (FAILED(hr))
            t_activationError = "DllGetClassObject of " + lib->path + " refused class " + comrt::GuidToString(rclsid);
        return hr;
    });
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(factory.GetAddressOf()));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(pUnkOuter, riid, ppv);
}

void CoFreeUnusedLibraries() {
    std::lock_guard lock(g_libsMutex);
    for (auto it = g_libs.begin(); it != g_libs.end();) {
        Library& lib = *it->second;
        if (it->second.use_count() == 1 && lib.canUnloadNow && lib.canUnloadNow() == S_OK) {
            dlclose(lib.handle);
            it = g_libs.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!lpszProgID || !lpclsid) return E_INVALIDARG;
        *lpclsid = GUID_NULL;
        const std::string progId = comrt::Utf16ToUtf8(lpszProgID);
        if (!ValidProgId(progId)) return Fail(CO_E_CLASSSTRING, "\"" + progId + "\" is not a ProgID");
        std::string text;
        HRESULT hr = comrt::registry::ReadValue(progId + "\\CLSID", "", &text);
        if (hr == REGDB_E_KEYMISSING) return Fail(CO_E_CLASSSTRING, "the ProgID \"" + progId + "\" is not registered");
        if (FAILED(hr)) return Fail(hr, comrt::registry::LastErrorText());
        auto g = comrt::TryParseGuid(text);
        if (!g)
            return Fail(REGDB_E_INVALIDVALUE, "the class id \"" + text + "\" of ProgID " + progId + " is malformed");
        *lpclsid = *g;
        return S_OK;
    });
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!lplpszProgID) return E_INVALIDARG;
        *lplpszProgID = nullptr;
        std::string progId;
        HRESULT hr = comrt::registry::ReadValue(ClassKey(clsid) + "\\ProgID", "", &progId);
        if (hr == REGDB_E_KEYMISSING)
            return Fail(REGDB_E_CLASSNOTREG, "class " + comrt::GuidToString(clsid) + " has no registered ProgID");
        if (FAILED(hr)) return Fail(hr, comrt::registry::LastErrorText());
        return AllocString(comrt::Utf8ToUtf16(progId), lplpszProgID);
    });
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!lpsz || !pclsid) return E_INVALIDARG;
        const std::string text = comrt::Utf16ToUtf8(lpsz);
        if (!text.empty() && text.front() == '{') {
            auto g = comrt::TryParseGuid(text);
            if (!g || text.size() != 38) {
                *pclsid = GUID_NULL;
                return CO_E_CLASSSTRING;
            }
            *pclsid = *g;
            return S_OK;
        }
        return CLSIDFromProgID(lpsz, pclsid);  // the text may be a ProgID
    });
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!lplpsz) return E_INVALIDARG;
        *lplpsz = nullptr;
        return AllocString(comrt::Utf8ToUtf16(comrt::GuidToString(rclsid)), lplpsz);
    });
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) try {
    const std::string text = comrt::GuidToString(rguid);
    if (!lpsz || cchMax < static_cast<int>(text.size()) + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) lpsz[i] = static_cast<char16_t>(text[i]);
    lpsz[text.size()] = u'\0';
    return static_cast<int>(text.size()) + 1;
} catch (const std::bad_alloc&) {
    return 0;
}

HRESULT OleRun(IUnknown* pUnknown) {
    return pUnknown ? S_OK : E_INVALIDARG;
}

namespace comrt {

std::string LastActivationError() {
    return t_activationError;
}

}  // namespace comrt

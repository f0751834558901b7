// Loading type libraries: from a file (the shared library that carries the data) and through
// the registry, where registration recorded the file under TypeLib\{libid}\<major.minor>\<lcid>\linux.
//
// Version choice, as the platform documents it: the exact version if registered, else the
// highest minor version above the requested one with the same major version. Locale choice:
// the exact locale, then its primary language, then the neutral locale 0, then any registered
// one (a library registers the one locale it is built for).
#include "registry_keys.h"
#include "type_library.h"

#include <comrt/bstr.h>
#include <comrt/registry.h>

#include <dlfcn.h>

#include <cstdio>
#include <optional>

namespace comrt::typelib {

namespace {

// Reads a version key as hexadecimal: 1.a is major 1, minor 10. The trailing %c catches leftover
// text: 1.0z converts three items instead of two and is rejected, as is a part above 0xFFFF, which
// would not fit a WORD.
std::optional<std::pair<WORD, WORD>> ParseVersion(const std::string& text) {
    unsigned major = 0, minor = 0;
    char tail;
    if (std::sscanf(text.c_str(), "%x.%x%c", &major, &minor, &tail) != 2 || major > 0xFFFF || minor > 0xFFFF)
        return std::nullopt;
    return std::make_pair(static_cast<WORD>(major), static_cast<WORD>(minor));
}

// Subkeys that are not locales drop out here: 409 gives 0x409, while FLAGS stops after the F and
// HELPDIR has no leading hex digit, so both yield nothing.
std::optional<LCID> ParseLcid(const std::string& text) {
    unsigned lcid = 0;
    char tail;
    if (text.empty() || std::sscanf(text.c_str(), "%x%c", &lcid, &tail) != 1) return std::nullopt;
    return lcid;
}

HRESULT LoadFromFile(const std::string& path, ITypeLib** out) {
    *out = nullptr;
    if (path.empty() || path[0] != '/')
        return Fail(TYPE_E_CANTLOADLIBRARY, "a type library is loaded from an absolute path, not from \"" + path + "\"");
    // RTLD_NOW makes an unresolved function fail here rather than at a later call. RTLD_LOCAL
    // keeps this file's symbols from binding in libraries loaded afterwards, which matters as each
    // exports the same entry name.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        return Fail(TYPE_E_CANTLOADLIBRARY,
                    "the type library file " + path + " cannot be loaded: " + (why ? why : "unknown reason"));
    }
    auto entry = reinterpret_cast<tlb::PFN_ComrtTypeLibrary>(dlsym(module, tlb::kExportSymbol));
    if (!entry) {
        dlclose(module);
        return Fail(TYPE_E_CANTLOADLIBRARY, path + " carries no type library (it exports no " +
                                                std::string(tlb::kExportSymbol) + ")");
    }
    TypeLibrary* lib = nullptr;
    std::string error;
    HRESULT hr = TypeLibrary::Create(entry(), module, path, &lib, &error);
    if (FAILED(hr)) return error.empty() ? hr : Fail(hr, error);
    *out = lib;
    return S_OK;
}

// Picks the version first and then a locale within it, so a version without a usable locale fails
// instead of falling back to another version. The path is written only on success.
HRESULT QueryPath(REFGUID guid, WORD major, WORD minor, LCID lcid, std::string* path) {
    // Checked first so that an unreadable registry is reported as such and not as a missing
    // library.
    if (FAILED(registry::Check())) return Fail(TYPE_E_REGISTRYACCESS, registry::LastErrorText());
    const std::string base = LibraryKey(guid);
    std::optional<std::pair<WORD, WORD>> best;
    for (const std::string& sub : registry::SubKeys(base)) {
        auto v = ParseVersion(sub);
        // With 1.0, 1.2 and 1.5 registered, a request for 1.2 stops at the exact match, one for
        // 1.1 yields 1.5, and one for 1.6 or 2.0 finds nothing.
        if (!v || v->first != major || v->second < minor) continue;
        if (v->second == minor) {
            best = v;
            break;
        }
        if (!best || v->second > best->second) best = v;
    }
    const std::string wanted = comrt::GuidToString(guid) + " " + VersionText(major, minor);
    if (!best) return Fail(TYPE_E_LIBNOTREGISTERED, "the type library " + wanted + " is not registered");
    const std::string versionKey = VersionKey(guid, best->first, best->second);

    std::vector<LCID> locales;
    for (const std::string& sub : registry::SubKeys(versionKey))
        if (auto l = ParseLcid(sub); l && registry::KeyExists(versionKey + "\\" + sub + "\\" + kPlatform))
            locales.push_back(*l);
    std::optional<LCID> chosen;
    // For 0x409 the candidates are 0x409, 0x9 (the low ten bits hold the primary language) and 0.
    for (LCID candidate : {lcid, lcid & 0x3FFu, LCID{0}}) {
        for (LCID l : locales)
            if (l == candidate) chosen = l;
        if (chosen) break;
    }
    if (!chosen && !locales.empty()) chosen = locales.front();
    if (!chosen) return Fail(TYPE_E_LIBNOTREGISTERED, "the type library " + wanted + " has no registered file");
    std::string file;
    HRESULT hr = registry::ReadValue(FileKey(guid, best->first, best->second, *chosen), "", &file);
    if (FAILED(hr) || file.empty())
        return Fail(TYPE_E_LIBNOTREGISTERED, "the type library " + wanted + " has no registered file");
    *path = file;
    return S_OK;
}

}  // namespace
}  // namespace comrt::typelib

using namespace comrt::typelib;

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_NONE, pptlib); }

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!szFile || !pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    // The string work below can throw bad_alloc, which becomes an HRESULT here because COM callers
    // expect no exceptions.
    try {
        const std::string path = comrt::Utf16ToUtf8(szFile);
        ComPtr<ITypeLib> lib;
        HRESULT hr = LoadFromFile(path, lib.GetAddressOf());
        if (FAILED(hr)) return hr;
        // Other values, REGKIND_DEFAULT included, only load. If registering fails, lib releases
        // the library and the caller's pointer stays null.
        if (regkind == REGKIND_REGISTER) {
            hr = RegisterTypeLib(lib.Get(), szFile, nullptr);
            if (FAILED(hr)) return hr;
        }
        *pptlib = lib.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// On success the caller owns the BSTR and frees it with SysFreeString.
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
    if (!lpbstrPathName) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    try {
        std::string path;
        HRESULT hr = QueryPath(guid, wMaj, wMin, lcid, &path);
        if (FAILED(hr)) return hr;
        *lpbstrPathName = comrt::AllocBstrUtf8(path);
        return *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    // Major version 2 of this library is answered by the object from StdOle, whatever the minor
    // version or locale, without consulting the registry or a file.
    if (rguid == kLibidStdOle && wVerMajor == 2) return StdOle().QueryInterface(IID_ITypeLib, reinterpret_cast<void**>(pptlib));
    try {
        std::string path;
        HRESULT hr = QueryPath(rguid, wVerMajor, wVerMinor, lcid, &path);
        if (FAILED(hr)) return hr;
        ComPtr<ITypeLib> lib;
        hr = LoadFromFile(path, lib.GetAddressOf());
        if (FAILED(hr)) return hr;
        TLIBATTR* attr = nullptr;
        lib->GetLibAttr(&attr);
        // The registry records only a path, and the file there may hold a different library, so
        // the GUID in the file decides. On a mismatch lib releases it and the caller's pointer
        // stays null.
        if (attr->guid != rguid)
            return Fail(TYPE_E_LIBNOTREGISTERED, "the file registered for the type library " +
                                                     comrt::GuidToString(rguid) + ", " + path + ", holds the library " +
                                                     comrt::GuidToString(attr->guid));
        *pptlib = lib.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

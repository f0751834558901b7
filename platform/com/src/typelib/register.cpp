// Registering type libraries: recording the file that carries a library (and the interfaces it
// describes for automation) in the registry so that LoadRegTypeLib finds it, and removing that
// again. Registering twice leaves one registration (every key is set, not added); unregistering
// removes the version's keys, the library key when no version remains, and the Interface keys
// that name this library and version.
#include "registry_keys.h"
#include "type_library.h"

#include <comrt/bstr.h>
#include <comrt/registry.h>

#include <atomic>
#include <string>

namespace comrt::typelib {
namespace {

// Process-wide flag that starts false and is only ever set to true in this file. It is atomic so
// one thread can set it while another reads it without a lock.
std::atomic<bool> g_perUser{false};

// Folds only ASCII A to Z, so "FLAGS" equals "flags" while the bytes of other UTF-8 characters
// must match exactly. Registry names compare without regard to case, so names read back from it
// are compared the same way.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "/usr/lib/a.so" gives "/usr/lib". A slash at position 0, as in "/a.so", gives "/", because
// cutting there would leave an empty string.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Interfaces that automation callers reach through this library.
bool IsAutomationType(ITypeInfo* info, std::string* name, GUID* iid) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return false;
    // A dispatch type always counts; a plain interface needs the oleautomation or dual flag. The
    // answer and the GUID are taken before ReleaseTypeAttr, as attr must not be read afterwards.
    // On a false return *name is left untouched.
    const bool yes = attr->typekind == TKIND_DISPATCH ||
                     (attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL)));
    *iid = attr->guid;
    info->ReleaseTypeAttr(attr);
    if (!yes) return false;
    BSTR bname = nullptr;
    // MEMBERID_NIL asks for the name of the type itself, not of a member. The string belongs to
    // this function, which frees it below.
    info->GetDocumentation(MEMBERID_NIL, &bname, nullptr, nullptr, nullptr);
    *name = Utf16ToUtf8(View(bname));
    SysFreeString(bname);
    return true;
}

// Gathers all keys in one Edit and checks only the result of Commit, so every value has to be
// queued before that call.
HRESULT Register(ITypeLib* lib, const OLECHAR* fullPath, const OLECHAR* helpDir) {
    if (!lib || !fullPath) return E_INVALIDARG;
    const std::string path = Utf16ToUtf8(fullPath);
    // A relative path would depend on the current directory of whichever process loads the library
    // later.
    if (path.empty() || path[0] != '/')
        return Fail(E_INVALIDARG, "a type library is registered with the absolute path of its file, not \"" + path + "\"");
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // The structure holds only plain values, so this copy stays valid after the library takes its
    // own back.
    const TLIBATTR a = *attr;
    lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    // Index -1 means the library itself. Its documentation text becomes the description, and its
    // name stands in when that text is empty.
    lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    std::string description = Utf16ToUtf8(View(doc));
    if (description.empty()) description = Utf16ToUtf8(View(name));
    SysFreeString(name);
    SysFreeString(doc);

    const std::string version = VersionKey(a.guid, a.wMajorVerNum, a.wMinorVerNum);
    registry::Edit edit;
    // The version key's default value is the description. A null or empty helpDir falls back to
    // the folder of the registered file.
    edit.SetValue(version, "", description)
        .SetValue(version + "\\FLAGS", "", std::to_string(a.wLibFlags))
        .SetValue(version + "\\HELPDIR", "", helpDir && *helpDir ? Utf16ToUtf8(helpDir) : Folder(path))
        .SetValue(FileKey(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid), "", path);
    const std::string libid = comrt::GuidToString(a.guid);
    const std::string versionText = VersionText(a.wMajorVerNum, a.wMinorVerNum);
    for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
        ComPtr<ITypeInfo> info;
        std::string iname;
        GUID iid;
        // A type that cannot be read or is not for automation is skipped, and the rest are still
        // registered.
        if (FAILED(lib->GetTypeInfo(i, info.GetAddressOf())) || !IsAutomationType(info.Get(), &iname, &iid)) continue;
        // An interface key names one library and one version, so registering another version that
        // describes the same interface replaces the entry. Unregister therefore compares both
        // before deleting.
        const std::string key = InterfaceKey(iid);
        edit.SetValue(key, "", iname).SetValue(key + "\\TypeLib", "", libid).SetValue(key + "\\TypeLib", "Version",
                                                                                     versionText);
    }
    hr = edit.Commit();
    if (FAILED(hr))
        return Fail(hr, "the type library " + libid + " " + versionText + " cannot be registered: " +
                            registry::LastErrorText());
    return S_OK;
}

HRESULT Unregister(REFGUID libID, WORD major, WORD minor, LCID lcid) {
    const std::string version = VersionKey(libID, major, minor);
    const std::string locale = version + "\\" + LcidText(lcid);
    const std::string libid = comrt::GuidToString(libID);
    const std::string versionText = VersionText(major, minor);
    // Checked first so that a registry failure is reported as an error and not mistaken for a
    // library that isn't registered.
    if (FAILED(registry::Check()))
        return Fail(TYPE_E_REGISTRYACCESS, "the type library " + libid + " " + versionText +
                                               " cannot be unregistered: " + registry::LastErrorText());
    // S_FALSE is a success code, so unregistering a second time does not fail.
    if (!registry::KeyExists(locale + "\\" + kPlatform)) return S_FALSE;  // nothing of it is registered

    registry::Edit edit;
    edit.DeleteKey(locale);
    bool otherLocale = false;
    // The deletion above is only queued, so the locale being removed can still be listed and must
    // be skipped, along with FLAGS and HELPDIR. If its text is "0", the subkeys "0", "FLAGS" and
    // "HELPDIR" mean no other locale is left, while an additional "409" keeps the version.
    for (const std::string& sub : registry::SubKeys(version))
        if (!SameText(sub, LcidText(lcid)) && !SameText(sub, "FLAGS") && !SameText(sub, "HELPDIR")) otherLocale = true;
    // The version and interface keys are shared by all locales of this version, so they go only
    // with the last one.
    if (!otherLocale) {
        edit.DeleteKey(version).DeleteKeyIfEmpty(LibraryKey(libID));
        // Both the library and the version must match; an entry whose values cannot be read, or
        // that names another version, is kept.
        for (const std::string& sub : registry::SubKeys("Interface")) {
            const std::string key = "Interface\\" + sub + "\\TypeLib";
            std::string owner, owned;
            if (SUCCEEDED(registry::ReadValue(key, "", &owner)) && SameText(owner, libid) &&
                SUCCEEDED(registry::ReadValue(key, "Version", &owned)) && SameText(owned, versionText))
                edit.DeleteKey("Interface\\" + sub);
        }
        edit.DeleteKeyIfEmpty("Interface");
    }
    HRESULT hr = edit.Commit();
    if (FAILED(hr))
        return Fail(hr, "the type library " + libid + " " + versionText + " cannot be unregistered: " +
                            registry::LastErrorText());
    return S_OK;
}

}  // namespace

bool PerUserRegistration() { return g_perUser.load(); }

}  // namespace comrt::typelib

using namespace comrt::typelib;

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    try {
        // The string and registry work can throw when memory runs out, and callers of this
        // function expect an HRESULT.
        return Register(ptlib, szFullPath, szHelpDir);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// syskind names the platform of a Windows registration; here there is one, "linux".
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND) {
    try {
        return Unregister(libID, wVerMajor, wVerMinor, lcid);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Takes the same path as RegisterTypeLib, so the same checks, keys and results apply.
HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
    return RegisterTypeLib(ptlib, szFullPath, szHelpDir);
}

HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid, SYSKIND syskind) {
    return UnRegisterTypeLib(libID, wMajorVerNum, wMinorVerNum, lcid, syskind);
}

void OaEnablePerUserTLibRegistration() { g_perUser.store(true); }

namespace comrt {
bool PerUserTypeLibRegistration() { return typelib::PerUserRegistration(); }
}  // namespace comrt

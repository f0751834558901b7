// Registry entries of an in-process server (see comrt/server.h).
#include <comrt/activation.h>
#include <comrt/registry.h>
#include <comrt/server.h>

#include <comrt/bstr.h>

namespace comrt {

namespace {

// Both registering and unregistering build the class key here, so a removal hits exactly the key
// that was written.
std::string ClassKey(const ClassRegistration& c) {
    return "CLSID\\" + GuidToString(c.clsid);
}

// Null and "" both count as absent.
bool Given(const char* s) {
    return s && *s;
}

}  // namespace

// The changes for all classes are queued in one Edit and reach the file in a single Commit, so a
// failure on the way leaves the registry as it was.
HRESULT RegisterInprocServer(const std::string& libraryPath, std::span<const ClassRegistration> classes) {
    // A relative path would depend on the working directory of whichever process reads it later.
    if (libraryPath.empty() || libraryPath[0] != '/') return E_INVALIDARG;
    try {
        registry::Edit edit;
        for (const ClassRegistration& c : classes) {
            const std::string key = ClassKey(c);
            const std::string clsid = GuidToString(c.clsid);
            const std::string description = Given(c.description) ? c.description : "";
            // Whatever an earlier registration wrote goes first, so that only this one remains.
            edit.DeleteKey(key);
            edit.SetValue(key, "", description);
            edit.SetValue(key + "\\InprocServer32", "", libraryPath);
            if (Given(c.threadingModel)) edit.SetValue(key + "\\InprocServer32", "ThreadingModel", c.threadingModel);
            if (c.programmable) edit.CreateKey(key + "\\Programmable");
            if (c.typeLib != GUID_NULL) edit.SetValue(key + "\\TypeLib", "", GuidToString(c.typeLib));
            if (Given(c.progId)) {
                edit.SetValue(key + "\\ProgID", "", c.progId);
                // Cleared whichever class it named before: the last registration of a ProgID wins.
                edit.DeleteKey(c.progId);
                edit.SetValue(c.progId, "", description);
                edit.SetValue(std::string(c.progId) + "\\CLSID", "", clsid);
            }
            if (Given(c.versionIndependentProgId)) {
                const std::string vi = c.versionIndependentProgId;
                edit.SetValue(key + "\\VersionIndependentProgID", "", vi);
                edit.DeleteKey(vi);
                edit.SetValue(vi, "", description);
                edit.SetValue(vi + "\\CLSID", "", clsid);
                // With progId "Demo.Doc.2" and vi "Demo.Doc", Demo.Doc\CurVer holds "Demo.Doc.2".
                if (Given(c.progId)) edit.SetValue(vi + "\\CurVer", "", c.progId);
            }
        }
        return edit.Commit();
    } catch (const std::bad_alloc&) {
        // Commit handles its own lack of memory; this covers building and queuing the strings,
        // before anything is written.
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterInprocServer(std::span<const ClassRegistration> classes) {
    try {
        registry::Edit edit;
        for (const ClassRegistration& c : classes) {
            const std::string clsid = GuidToString(c.clsid);
            edit.DeleteKey(ClassKey(c));
            // A ProgID that another server has taken over since stays.
            if (Given(c.progId)) edit.DeleteKeyIfValue(c.progId, "", clsid, "CLSID");
            // The test runs inside Commit, against the file as read under the lock, and ignores
            // case in the CLSID text.
            if (Given(c.versionIndependentProgId))
                edit.DeleteKeyIfValue(c.versionIndependentProgId, "", clsid, "CLSID");
        }
        // Must come last, as operations run in order: CLSID can be empty only after the class keys
        // are gone, and it stays while other classes are registered.
        edit.DeleteKeyIfEmpty("CLSID");
        return edit.Commit();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Gives an empty string when the lookup fails, whatever the reason.
std::u16string ProgIdOf(REFCLSID clsid) {
    LPOLESTR p = nullptr;
    if (FAILED(ProgIDFromCLSID(clsid, &p))) return {};
    std::u16string s(p);
    // The lookup's buffer belongs to the caller, so it is freed once copied.
    CoTaskMemFree(p);
    return s;
}

}  // namespace comrt

// The server's entry points: the class factory of VSSFiles, the unload answer, the message
// table of the library's own result codes, and self-registration (class, ProgIDs, type
// library) in the component runtime's registry.
#include "automation.h"
#include "vss_messages.h"

#include <comrt/registry.h>
#include <comrt/server.h>
#include <comrt/typeinfo.h>

namespace vssauto {
HRESULT CreateVssFiles(IUnknown* outer, REFIID riid, void** ppv);
}

namespace {

struct VssFilesFactory final : comrt::Object<VssFilesFactory, IClassFactory> {
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override { return vssauto::CreateVssFiles(outer, riid, ppv); }
    HRESULT LockServer(BOOL lock) override {
        lock ? comrt::ModuleLock() : comrt::ModuleUnlock();
        return S_OK;
    }
};

constexpr comrt::ClassEntry kClasses[] = {
    {&CLSID_VSSFiles, &comrt::CreateFactoryObject<VssFilesFactory>},
};

const comrt::ClassRegistration kRegistration[] = {
    {CLSID_VSSFiles, "VSSFiles Class", "Sorvane.StructuredStorage.VSSFiles.1", "Sorvane.StructuredStorage.VSSFiles", "Free",
     LIBID_StructuredStorage},
};

// Nothing marshals between processes here; the two interfaces without a dispatch side are
// named in the registry for tools that list interfaces.
const std::pair<const IID*, const char*> kInterfaces[] = {
    {&IID_IVSSStream, "IVSSStream"},
    {&IID_IPhysicalByteArray, "IPhysicalByteArray"},
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(kClasses, rclsid, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT const comrt::MessageTableEntry* ComrtMessageTable(size_t* count) { return vssauto::MessageTable(count); }

COMRT_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = comrt::RegisterServer(kRegistration);
    if (FAILED(hr)) return hr;
    comrt::registry::Edit edit;
    for (const auto& [iid, name] : kInterfaces) edit.SetValue("Interface\\" + comrt::GuidToString(*iid), "", name);
    hr = edit.Commit();
    if (FAILED(hr)) return hr;
    return comrt::RegisterThisTypeLib();
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = comrt::UnregisterServer(kRegistration);
    comrt::registry::Edit edit;
    for (const auto& [iid, name] : kInterfaces) edit.DeleteKey("Interface\\" + comrt::GuidToString(*iid));
    const HRESULT interfaces = edit.Commit();
    const HRESULT lib = comrt::UnregisterTypeLibIfRegistered(LIBID_StructuredStorage);
    if (FAILED(hr)) return hr;
    return FAILED(interfaces) ? interfaces : lib;
}

// The server's entry points: the class factory of VSSFiles, the unload answer, the message
// table, and self-registration (class, ProgIDs, type library) in the component runtime's
// registry.
#include "automation.h"
#include "vss_messages.h"

#include <comrt/registry.h>
#include <comrt/typeinfo.h>
#include <os/module.h>

namespace vssauto {

HRESULT CreateVssFiles(IUnknown* outer, REFIID riid, void** ppv);

namespace {

constexpr char kProgId[] = "Sorvane.StructuredStorage.VSSFiles";
constexpr char kProgIdVersion[] = "Sorvane.StructuredStorage.VSSFiles.1";
constexpr char kDescription[] = "VSSFiles Class";

class CVSSFilesFactory final : public comrt::Object<CVSSFilesFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        return CreateVssFiles(pUnkOuter, riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override {
        fLock ? comrt::ModuleLock() : comrt::ModuleUnlock();
        return S_OK;
    }
};

HRESULT OwnPath(std::string* path) { return os::GetModulePath(reinterpret_cast<const void*>(&OwnPath), path); }

std::string Key(const GUID& id) { return comrt::GuidToString(id); }

}  // namespace

}  // namespace vssauto

using namespace vssauto;

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_VSSFiles) return CLASS_E_CLASSNOTAVAILABLE;
    return comrt::CreateObject<CVSSFilesFactory>(nullptr, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT const comrt::MessageTableEntry* ComrtMessageTable(size_t* count) { return MessageTable(count); }

COMRT_EXPORT HRESULT DllRegisterServer() {
    std::string path;
    HRESULT hr = OwnPath(&path);
    if (FAILED(hr)) return hr;
    const std::string clsid = "CLSID\\" + Key(CLSID_VSSFiles);
    comrt::registry::Edit edit;
    edit.SetValue(kProgId, "", kDescription)
        .SetValue(std::string(kProgId) + "\\CLSID", "", Key(CLSID_VSSFiles))
        .SetValue(std::string(kProgId) + "\\CurVer", "", kProgIdVersion)
        .SetValue(kProgIdVersion, "", kDescription)
        .SetValue(std::string(kProgIdVersion) + "\\CLSID", "", Key(CLSID_VSSFiles))
        .SetValue(clsid, "", kDescription)
        .SetValue(clsid + "\\ProgID", "", kProgIdVersion)
        .SetValue(clsid + "\\VersionIndependentProgID", "", kProgId)
        .CreateKey(clsid + "\\Programmable")
        .SetValue(clsid + "\\InprocServer32", "", path)
        .SetValue(clsid + "\\InprocServer32", "ThreadingModel", "Free")
        .SetValue(clsid + "\\TypeLib", "", Key(LIBID_StructuredStorage))
        // Nothing marshals between processes here; the interfaces are named for tools.
        .SetValue("Interface\\" + Key(IID_IVSSStream), "", "IVSSStream")
        .SetValue("Interface\\" + Key(IID_IPhysicalByteArray), "", "IPhysicalByteArray");
    hr = edit.Commit();
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    const std::u16string widePath = comrt::Utf8ToUtf16(path);
    hr = LoadTypeLibEx(widePath.c_str(), REGKIND_NONE, lib.GetAddressOf());
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(lib.Get(), widePath.c_str(), nullptr);
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    const std::string clsid = Key(CLSID_VSSFiles);
    HRESULT hr = comrt::registry::Edit()
                     .DeleteKeyIfValue(kProgId, "", kDescription)
                     .DeleteKeyIfValue(kProgIdVersion, "", kDescription)
                     .DeleteKey("CLSID\\" + clsid)
                     .DeleteKey("Interface\\" + Key(IID_IVSSStream))
                     .DeleteKey("Interface\\" + Key(IID_IPhysicalByteArray))
                     .Commit();
    const HRESULT tl = UnRegisterTypeLib(LIBID_StructuredStorage, 1, 0, 0, SYS_WIN64);
    return FAILED(hr) ? hr : (FAILED(tl) && tl != TYPE_E_REGISTRYACCESS && tl != TYPE_E_LIBNOTREGISTERED ? tl : S_OK);
}

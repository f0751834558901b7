// libKorax3300Driver.so: the entry points of the in-process server (class objects of
// DrvConfiguration and DrvMainFrame, the unload answer, the message table of the driver's own
// codes, self-registration of the classes, their ProgIDs and the Korax3300DriverLib type
// library), and what loading and unloading the library does (the transport's diagnostics log
// and device list).
#include "automation/automation.h"
#include "automation/error_info.h"

#include "transport/driver_load.h"

#include <Korax3300Driver.h>

#include <comrt/bstr.h>
#include <comrt/server.h>
#include <comrt/typeinfo.h>

namespace {

// Loading the library starts the diagnostics log and the device list; unloading stops them.
struct DriverLifetime {
    DriverLifetime() { korax3300::OnDriverLoad(this); }
    ~DriverLifetime() { korax3300::OnDriverUnload(); }
};
DriverLifetime g_lifetime;

constexpr comrt::ClassEntry kClasses[] = {
    {&CLSID_DrvConfiguration, &korax3300::CreateDrvConfigurationFactory},
    {&CLSID_DrvMainFrame, &korax3300::CreateDrvMainFrameFactory},
};

const comrt::ClassRegistration kRegistration[] = {
    {CLSID_DrvConfiguration, "DrvConfiguration Class", "Korax3300Driver.DrvConfiguration.1",
     "Korax3300Driver.DrvConfiguration", "Free", LIBID_Korax3300DriverLib},
    {CLSID_DrvMainFrame, "DrvMainFrame Class", "Korax3300Driver.DrvMainFrame.1", "Korax3300Driver.DrvMainFrame",
     "Free", LIBID_Korax3300DriverLib},
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(kClasses, rclsid, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT const comrt::MessageTableEntry* ComrtMessageTable(size_t* count) {
    return korax3300::DriverMessageTable(count);
}

COMRT_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = comrt::RegisterServer(kRegistration);
    if (FAILED(hr)) return hr;
    return comrt::RegisterThisTypeLib();
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = comrt::UnregisterServer(kRegistration);
    const HRESULT lib = comrt::UnregisterTypeLibIfRegistered(LIBID_Korax3300DriverLib);
    return FAILED(hr) ? hr : lib;
}

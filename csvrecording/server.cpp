// libCsvRecording.so: the entry points of the CSV recording server: the class factory of
// CsvRecording, the unload answer, and self-registration (class, ProgIDs, the SorvaneRecording
// type library, which this server carries).
#include "csv_recording.h"

#include <comrt/registry.h>
#include <comrt/server.h>
#include <comrt/typeinfo.h>

namespace {

// Connects the module's activation entry points to one creatable class. DllGetClassObject looks
// the class id up in kClasses and hands out a factory, whose CreateInstance forwards to
// csvrec::CreateCsvRecording. Registration runs apart from that: it writes the class entries from
// kRegistration first and the type library, read from the module's own file, second;
// unregistration removes both.
struct CsvRecordingFactory final : comrt::Object<CsvRecordingFactory, IClassFactory> {
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return csvrec::CreateCsvRecording(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? comrt::ModuleLock() : comrt::ModuleUnlock();
        return S_OK;
    }
};

constexpr comrt::ClassEntry kClasses[] = {
    {&CLSID_CsvRecording, &comrt::CreateFactoryObject<CsvRecordingFactory>},
};

const comrt::ClassRegistration kRegistration[] = {
    {CLSID_CsvRecording, "CSV Recording", "Sorvane.CsvRecording.1", "Sorvane.CsvRecording", "Free",
     LIBID_SorvaneRecording},
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(kClasses, rclsid, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = comrt::RegisterServer(kRegistration);
    if (FAILED(hr)) return hr;
    std::string path;
    hr = comrt::ThisModulePath(&path);
    if (FAILED(hr)) return hr;
    const std::u16string widePath = comrt::Utf8ToUtf16(path);
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads without registering, so RegisterTypeLib below is the step that writes the
    // library's entries, and its result is what the caller gets.
    hr = LoadTypeLibEx(widePath.c_str(), REGKIND_NONE, lib.GetAddressOf());
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(lib.Get(), widePath.c_str(), nullptr);
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = comrt::UnregisterServer(kRegistration);
    // Runs even when removing the class failed, so that one error does not leave the library's
    // entries behind; the class error is reported first. Version, locale and platform must be
    // those the library was registered under.
    const HRESULT lib = UnRegisterTypeLib(LIBID_SorvaneRecording, 1, 0, 0x0409, SYS_WIN64);
    if (FAILED(hr)) return hr;
    // A library that is already gone counts as success.
    return lib == TYPE_E_LIBNOTREGISTERED ? S_OK : lib;
}

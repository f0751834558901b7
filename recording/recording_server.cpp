// The entry points of a recording server (see recording_server.h).
#include "recording_server.h"

#include <comrt/registry.h>
#include <comrt/typeinfo.h>

namespace recording {
namespace {

// Gives a recording server its COM entry points. GetClassObject wraps the server's create function
// in this factory, whose CreateInstance forwards to it, while RegisterServer and UnregisterServer
// handle the class first and the type library second.
class CRecordingFactory final : public comrt::Object<CRecordingFactory, IClassFactory> {
public:
    explicit CRecordingFactory(HRESULT (*create)(IUnknown*, REFIID, void**)) : create_(create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override { return create_(outer, riid, ppv); }
    HRESULT LockServer(BOOL lock) override {
        lock ? comrt::ModuleLock() : comrt::ModuleUnlock();
        return S_OK;
    }

private:
    HRESULT (*create_)(IUnknown*, REFIID, void**);
};

}  // namespace

HRESULT GetClassObject(const RecordingServer& server, REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != server.registration.clsid) return CLASS_E_CLASSNOTAVAILABLE;
    return comrt::CreateObject<CRecordingFactory>(nullptr, riid, ppv, server.create);
}

HRESULT RegisterServer(const RecordingServer& server) {
    HRESULT hr = comrt::RegisterServer(std::span(&server.registration, 1));
    // A class that cannot be registered ends the call here, before the type library is touched.
    if (FAILED(hr)) return hr;
    return comrt::RegisterThisTypeLib();
}

HRESULT UnregisterServer(const RecordingServer& server) {
    HRESULT hr = comrt::UnregisterServer(std::span(&server.registration, 1));
    // Runs even when removing the class failed, so one failure does not keep the other entry; the
    // class's error is returned first.
    const HRESULT lib = comrt::UnregisterTypeLibIfRegistered(server.registration.typeLib, server.typeLibLocale);
    return FAILED(hr) ? hr : lib;
}

}  // namespace recording

// The test objects of test_objects.h: a server translation unit of SorvaneDriver.h, built with
// the project's warnings as errors like every driver that implements the interfaces.
#include "test_objects.h"

#include <SorvaneDriver.h>

#include <comrt/bstr.h>
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/object.h>

#include <atomic>

namespace sorvane_test {
namespace {

// Implements two small automation objects for a late-binding client and the functions that hand
// them out as bare IUnknown. One object holds a number that can be read and written through its
// interface. The other raises an event from PollForMainframes, through the connection point that
// its constructor adds. A client queries the created object for the interface it wants, and has to
// advise its sink before it polls, because the event is fired during that call.
class CProgress final : public comrt::Object<CProgress, comrt::DispatchImpl<IImageLoaderProgress>> {
public:
    HRESULT get_Completion(LONG* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = completion_.load();
        return S_OK;
    }
    HRESULT put_Completion(LONG newVal) override {
        completion_ = newVal;
        return S_OK;
    }

    // Atomic, so a read and a write from different threads need no lock.
    std::atomic<LONG> completion_{0};
};

class CMonitor final : public comrt::Object<CMonitor, comrt::DispatchImpl<IDrvConfigurationMonitor>,
                                            comrt::ConnectionPointContainerImpl>,
                       public CProxy_IDrvConfigurationMonitorEvents<CMonitor> {
public:
    // Added on construction, so that a client's FindConnectionPoint finds the event source on a
    // new object.
    CMonitor() { AddConnectionPoint(DIID__IDrvConfigurationMonitorEvents, comrt::SinkRule::Dispatch); }

    HRESULT PollForMainframes() override {
        // Both strings stay owned here until the fire returns. A dispatch sink sees them in
        // reverse order: name first, then address.
        comrt::BStr address(u"USB"), name(u"IES1234567");
        return Fire_NewMainframe(address.Get(), name.Get());
    }
    HRESULT RequestConnectionStatus(BSTR, BSTR*, BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT RequestMainFrameInfo(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT RequestCurrentVersion(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT RequestFirmwareVersion(BSTR, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT CompatibleVersions(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT RequestMainframeType(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT Reboot(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT EnabledOfflineMode() override { return E_NOTIMPL; }
    HRESULT GetCommunicationPort(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT GetCommunicationAddress(BSTR*) override { return E_NOTIMPL; }
};

}  // namespace

HRESULT CreateProgressObject(LONG completion, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // This pointer holds the first reference. The final QueryInterface gives the caller a
    // reference of its own before this one is released.
    ComPtr<IImageLoaderProgress> progress;
    HRESULT hr = comrt::CreateObject<CProgress>(nullptr, IID_IImageLoaderProgress,
                                                reinterpret_cast<void**>(progress.GetAddressOf()));
    if (FAILED(hr)) return hr;
    // Set before the object is handed out, so no client reads the initial 0.
    progress->put_Completion(completion);
    return progress->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

HRESULT CreateMonitorObject(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return comrt::CreateObject<CMonitor>(nullptr, IID_IUnknown, reinterpret_cast<void**>(out));
}

}  // namespace sorvane_test

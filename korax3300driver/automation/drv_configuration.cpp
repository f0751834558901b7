// CDrvConfiguration: the configuration monitor automation object (class DrvConfiguration). One
// per process (single-instance class factory), and only in the process that holds the
// machine-wide mutex "Global\Korax3300Driver"; it owns the CConfiguration model and turns the
// model's receiver calls into _IDrvConfigurationMonitorEvents.
#include "automation/automation.h"
#include "automation/error_info.h"

#include "mainframe/configuration.h"
#include "mainframe/mainframe_argument.h"
#include "transport/usb_device_list.h"

#include <Korax3300Driver.h>

#include <comrt/bstr.h>
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>

#include <atomic>
#include <memory>
#include <thread>

namespace korax3300 {
namespace {

// Client calls come in through the interface methods, which turn a mainframe argument into a name
// with Parse, ask configuration_ and pass the result through Report. Events go the other way: the
// model calls the receiver methods, and these fire them at the client's sinks through Event. Both
// directions share protocol_, which decides how an address is written in an event. FinalConstruct
// has to succeed before other methods are used, because they use configuration_ without testing
// it.
class CDrvConfiguration final
    : public comrt::Object<CDrvConfiguration, comrt::DispatchImpl<IDrvConfigurationMonitorEx>,
                           comrt::DispatchImpl<IDrvFirmwareHelper>,
                           comrt::SupportErrorInfoImpl<IDrvConfigurationMonitor, IDrvConfigurationMonitorEx,
                                                       IDrvFirmwareHelper>,
                           comrt::ConnectionPointContainerImpl>,
      public CProxy_IDrvConfigurationMonitorEvents<CDrvConfiguration>,
      public CConfigurationEventReceiver {
public:
    CDrvConfiguration() { AddConnectionPoint(DIID__IDrvConfigurationMonitorEvents); }
    ~CDrvConfiguration() override {
        // Null when FinalConstruct failed before it made the model; there is then no receiver to
        // remove.
        if (!configuration_) return;
        // Comes first, so that the model holds no pointer to this object while it shuts down,
        // which may happen on another thread after this destructor has returned.
        configuration_->RemoveReceiver(this);
        // Let go inside an event on the device watch's own thread: the watch may not stop and
        // free itself under its own feet, so another thread does it.
        if (CThread::OnDriverThread()) {
            comrt::ModuleLock();  // the library stays loaded until the thread is done
            // The model moves into the closure, so configuration_ is empty when the members are
            // destroyed. The lambda is mutable because reset changes its captured pointer, and the
            // unlock comes after the reset since the model's destructor is code of this library.
            std::thread([going = std::move(configuration_)]() mutable {
                going.reset();
                comrt::ModuleUnlock();
            }).detach();
            return;
        }
        configuration_.reset();
    }

    HRESULT FinalConstruct() {
        // The marshaler is built on the object's own identity; QueryInterfaceMore hands on to it
        // the interface requests that reach that method.
        if (HRESULT hr = ftm_.Create(ControllingUnknown()); FAILED(hr)) return hr;
        // Only the process that owns the mainframes runs the monitor.
        CUSBDeviceList* list = CUSBDeviceList::Get();
        // A process without the device list or the mutex gets E_FAIL here, before a model exists,
        // so the destructor has nothing to undo.
        if (!list || !list->OwnsDriverMutex()) return E_FAIL;
        try {
            configuration_ = std::make_unique<CConfiguration>();
        } catch (const std::bad_alloc&) {
            // A failed allocation becomes a result code, as a C++ exception must not cross a COM
            // call.
            return E_OUTOFMEMORY;
        }
        // Last step, once configuration_ is set: from here on the receiver methods can be called.
        configuration_->AddReceiver(this);
        return S_OK;
    }
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }

    // ---- IDrvConfigurationMonitor ----
    HRESULT PollForMainframes() override { return Report(configuration_->PollForMainframes()); }
    HRESULT RequestConnectionStatus(BSTR NameOrAddress, BSTR* UserName, BSTR* WorkstationName,
                                    VARIANT_BOOL* IsConnected) override {
        std::string name;
        // An argument that cannot be parsed ends the call before the model is asked, and the
        // output arguments stay as the caller passed them.
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->RequestConnectionStatus(name, UserName, WorkstationName, IsConnected));
    }
    HRESULT RequestMainFrameInfo(BSTR NameOrAddress, LONG NestingDepth, BSTR* ConfigString) override {
        // The output is checked and cleared before parsing, so a bad argument leaves a null string
        // that the caller can free, not a stray pointer.
        if (!ConfigString) return Report(E_POINTER);
        *ConfigString = nullptr;
        std::string name;
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->RequestMainFrameInfo(name, NestingDepth, ConfigString));
    }
    HRESULT RequestCurrentVersion(LONG* lMajorVersion, LONG* lMinorVersion, LONG* lBuidNumber) override {
        return Report(configuration_->RequestCurrentVersion(lMajorVersion, lMinorVersion, lBuidNumber));
    }
    HRESULT RequestFirmwareVersion(BSTR NameOrAddress, LONG* lMajorVersion, LONG* lMinorVersion,
                                   LONG* lBuidNumber) override {
        std::string name;
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->RequestFirmwareVersion(name, lMajorVersion, lMinorVersion, lBuidNumber));
    }
    HRESULT CompatibleVersions(BSTR NameOrAddress, VARIANT_BOOL* bIsCompatible) override {
        std::string name;
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->CompatibleVersions(name, bIsCompatible));
    }
    HRESULT RequestMainframeType(BSTR NameOrAddress, BSTR* Type) override {
        if (!Type) return Report(E_POINTER);
        *Type = nullptr;
        std::string name;
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->RequestMainframeType(name, Type));
    }
    // The password is not looked at; a name that parses is enough for the request to reach the
    // model.
    HRESULT Reboot(BSTR NameOrAddress, BSTR /*Password*/) override {
        std::string name;
        if (HRESULT hr = Parse(NameOrAddress, &name); FAILED(hr)) return Report(hr);
        return Report(configuration_->Reboot(name));
    }
    HRESULT EnabledOfflineMode() override { return Report(configuration_->EnabledOfflineMode()); }
    HRESULT GetCommunicationPort(BSTR /*NameOrIPAddress*/, LONG* Port) override {
        return Report(configuration_->GetCommunicationPort(Port));
    }
    HRESULT GetCommunicationAddress(BSTR* IPAddress) override {
        return Report(configuration_->GetCommunicationAddress(IPAddress));
    }

    // ---- IDrvConfigurationMonitorEx ----
    HRESULT get_DriverID(BSTR* pVal) override { return Report(Text(pVal, kDriverId)); }
    // The arguments are ignored: each call makes a new, unconnected object, and the client still
    // has to call Connect on it with the name.
    HRESULT GetMainframe(BSTR /*ArgumentsXML*/, IDrvCtrlMainFrame** mainframe) override {
        if (!mainframe) return Report(E_POINTER);
        *mainframe = nullptr;
        return Report(CreateDrvMainFrame(IID_IDrvCtrlMainFrame, reinterpret_cast<void**>(mainframe)));
    }
    HRESULT get_ConnectionInfoSupported(VARIANT_BOOL* pVal) override {
        if (!pVal) return Report(E_POINTER);
        *pVal = VARIANT_FALSE;
        return S_OK;
    }
    // Succeeds without asking the user anything: Cancelled is set to false and ArgumentsXML is
    // left as it was, in line with get_ConnectionInfoSupported answering false.
    HRESULT GetConnectionInfo(IUnknown* /*Parent*/, BSTR* /*ArgumentsXML*/, VARIANT_BOOL* Cancelled) override {
        if (Cancelled) *Cancelled = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetMainframeInformation(BSTR /*XML*/, BSTR* Address) override { return Report(Text(Address, "USB")); }
    // Compares the parsed names, not the raw arguments, and the match is exact. The second
    // argument is parsed only if the first one was; when either fails, the answer is false and the
    // parse error is the result.
    HRESULT IsSameMainframe(BSTR CtrlMainframeArguments, BSTR CfgMainframeArguments, VARIANT_BOOL* pVal) override {
        if (!pVal) return Report(E_POINTER);
        std::string a, b;
        HRESULT hr = Parse(CtrlMainframeArguments, &a);
        if (SUCCEEDED(hr)) hr = Parse(CfgMainframeArguments, &b);
        *pVal = SUCCEEDED(hr) && a == b ? VARIANT_TRUE : VARIANT_FALSE;
        return Report(hr);
    }
    HRESULT get_ConnectionProtocol(ConnectionProtocolType* pVal) override {
        if (!pVal) return Report(E_POINTER);
        *pVal = protocol_.load();
        return S_OK;
    }
    // Takes effect with the next event, since Address reads the value each time. Any value other
    // than ConnectionProtocolType_XML gives the plain text form.
    HRESULT put_ConnectionProtocol(ConnectionProtocolType newVal) override {
        protocol_ = newVal;
        return S_OK;
    }
    // The replacement is handed back as it came, neither parsed nor compared with the original.
    HRESULT ReplaceMainframe(BSTR /*OriginalArguments*/, BSTR ReplacementArguments, BSTR* ResultArguments) override {
        if (!ResultArguments) return Report(E_POINTER);
        *ResultArguments = comrt::AllocBstr(comrt::View(ReplacementArguments));
        return S_OK;
    }

    // ---- IDrvFirmwareHelper: this driver names no firmware files ----
    HRESULT GetCurrentFirmwareFile(BSTR, BSTR* FirmwareFile) override { return NoFile(FirmwareFile); }
    HRESULT GetFirmwareFile(BSTR, LONG, LONG, LONG, BSTR* FirmwareFile) override { return NoFile(FirmwareFile); }
    HRESULT GetLatestCurrentFirmwareFile(BSTR, BSTR* FirmwareFile) override { return NoFile(FirmwareFile); }
    // The version output, the LONG pointer, is not written; only the file name is cleared.
    HRESULT GetLatestFirmwareFile(BSTR, LONG, LONG, LONG*, BSTR* FirmwareFile) override { return NoFile(FirmwareFile); }

    // ---- CConfigurationEventReceiver ----
    void NewMainframe(const std::string& /*serialNumber*/, const std::string& name) override {
        // The address is built from the name, whereas the other events build theirs from the
        // serial or physical name. The temporary strings live until the Fire call has returned, so
        // the sinks see valid BSTRs.
        Event([&] { return Fire_NewMainframe(Address(name).Get(), comrt::BStr::FromUtf8(name).Get()); });
    }
    void MainframeDisconnected(const std::string& serialNumber, const std::string& name) override {
        Event([&] {
            return Fire_MainframeDisconnected(Address(serialNumber).Get(), comrt::BStr::FromUtf8(name).Get());
        });
    }
    void MainframeOccupied(const std::string& physicalName, const std::string& name, const std::string& userName,
                           const std::string& workstationName) override {
        Event([&] {
            return Fire_MainframeOccupied(Address(physicalName).Get(), comrt::BStr::FromUtf8(name).Get(),
                                          comrt::BStr::FromUtf8(userName).Get(),
                                          comrt::BStr::FromUtf8(workstationName).Get());
        });
    }
    void MainframeFree(const std::string& serialOrPhysicalName, const std::string& name) override {
        Event([&] {
            return Fire_MainframeFree(Address(serialOrPhysicalName).Get(), comrt::BStr::FromUtf8(name).Get());
        });
    }

private:
    // Failures are reported under IID_IDrvConfigurationMonitor, also those of the methods of
    // IDrvConfigurationMonitorEx.
    HRESULT Report(HRESULT hr) { return ReportFailure(hr, IID_IDrvConfigurationMonitor, CLSID_DrvConfiguration); }
    static HRESULT Parse(BSTR argument, std::string* name) {
        return ParseMainframeArgument(comrt::Utf16ToUtf8(comrt::View(argument)), name);
    }
    static HRESULT Text(BSTR* out, std::string_view text) {
        if (!out) return E_POINTER;
        *out = comrt::AllocBstrUtf8(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Success with a null string means that there is no file, so a client has to test the string
    // and not only the result. A null output pointer is accepted.
    static HRESULT NoFile(BSTR* file) {
        if (file) *file = nullptr;
        return S_OK;
    }
    // The Address argument of an event: the text itself, or a ConnectArguments document naming it.
    comrt::BStr Address(const std::string& text) const {
        return comrt::BStr::FromUtf8(protocol_.load() == ConnectionProtocolType_XML ? ConnectArgumentsXml(text) : text);
    }
    // Fires one event with a reference held, so that a sink that lets the object go does not pull
    // it away mid-call; nothing is fired once the object is going.
    template <class F>
    void Event(F&& fire) {
        // TryAddRef fails once the last reference is gone, which keeps an event from reviving an
        // object whose destructor is running.
        if (!TryAddRef()) return;
        fire();
        // This may be the last reference, and the destructor then runs here on the event's own
        // thread, the case it hands to another thread. Nothing may touch a member after this line.
        Release();
    }

    std::unique_ptr<CConfiguration> configuration_;
    // Atomic because a client can set it while an event on another thread is reading it.
    std::atomic<ConnectionProtocolType> protocol_{ConnectionProtocolType_SingleArgument};
    comrt::FreeThreadedMarshaler ftm_;
};

}  // namespace

// Clients in the process share the one monitor, so a ConnectionProtocol set by one of them changes
// the addresses that the others see in their events.
HRESULT CreateDrvConfigurationFactory(REFIID riid, void** ppv) {
    return comrt::CreateFactoryObject<comrt::SingletonClassFactory<CDrvConfiguration>>(riid, ppv);
}

}  // namespace korax3300

// CConfiguration (see configuration.h).
#include "mainframe/configuration.h"

#include "mainframe/mainframe.h"
#include "transport/driver_log.h"
#include "transport/usb_connection.h"
#include "transport/usb_device_list.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korax3300 {
namespace {

// How long one round of the device watch waits for "MainframeEvent".
constexpr uint32_t kWatchRoundMs = 1000;
// Far longer than one 1000 ms wait of the watch, so in practice it is a slow receiver or kit
// initialisation that can use it up.
constexpr uint32_t kThreadStopMs = 20000;
// The driver's own version, as RequestCurrentVersion reports it.
constexpr LONG kDriverMajor = 6, kDriverMinor = 30, kDriverBuild = -1;
// A firmware major below this is not compatible with the driver.
constexpr LONG kOldestCompatibleMajor = 2;

// The process's monitor, through which mainframes fire MainframeOccupied and MainframeFree.
struct Current {
    os::CLock lock;  // held while an event goes out through it, and while it is set or cleared
    CConfiguration* monitor = nullptr;
};
// Allocated on first use and never deleted, so a notification that comes while the process's
// static objects are being destroyed still finds a live lock.
Current& TheCurrent() {
    static Current* c = new Current;
    return *c;
}

// The result is UTF-8, so characters outside ASCII survive and the byte count can exceed the
// number of UTF-16 units.
std::string Narrow(std::u16string_view s) { return comrt::Utf16ToUtf8(s); }

// An anonymous holding of a mainframe for the length of one question.
class AnonymousConnection {
public:
    // E_FAIL when no attached mainframe has the name; otherwise the result of the log-on.
    HRESULT Connect(const std::string& name) {
        std::string parameters;
        {
            CUSBDeviceList* list = CUSBDeviceList::Get();
            if (!list) return E_FAIL;
            list->EnsureKitInitialised();
            auto lock = list->LockList();
            std::shared_ptr<CUSBDevice> record = list->FindLocked(name);
            if (!record) return E_FAIL;
            parameters = record->serialNumber + " (" + record->DisplayName() + ")";
        }
        // The device list's lock must be released by now: GetOrCreateMainframe takes the registry
        // lock and then the list lock, so calling it with the list locked would take the two in
        // the opposite order and could deadlock.
        mainframe_ = CMainframe::GetOrCreateMainframe(name);
        if (!mainframe_) return E_FAIL;
        // With an empty workstation LogOn records no holder, so asking a question neither replaces
        // nor becomes the holder that HolderUser and HolderWorkstation report.
        HRESULT hr = mainframe_->LogOn(kConnectionTypeUsb, parameters, u"", u"", u"");
        connected_ = SUCCEEDED(hr);
        return hr;
    }
    ~AnonymousConnection() {
        if (!mainframe_) return;
        // Only a successful log-on is given back, because a failed LogOn has already lowered the
        // connection count itself. With another client connected the count goes from 2 to 1 and
        // the link stays up; from 1 to 0 it is disconnected.
        if (connected_) mainframe_->LogOff(false);
        // Comes after LogOff, since this may be the last reference. The teardown it then starts
        // keeps the registry locked for 1000 ms, which delays the next question about any
        // mainframe.
        mainframe_->Release();
    }
    CMainframe* operator->() const { return mainframe_; }

private:
    CMainframe* mainframe_ = nullptr;  // one reference
    bool connected_ = false;
};

}  // namespace

CConfiguration::CConfiguration() {
    {
        Current& c = TheCurrent();
        std::lock_guard lock(c.lock);
        c.monitor = this;
    }
    if (HRESULT hr = Start("CfgMoni"); FAILED(hr))
        LogEntry("CfgMoni could not be started (%08X); mainframes are found by PollForMainframes only", uint32_t(hr));
}

CConfiguration::~CConfiguration() {
    {
        Current& c = TheCurrent();
        std::lock_guard lock(c.lock);
        // The comparison leaves the registration of another monitor alone. Taking the lock also
        // waits for a notification that is still being delivered through this one.
        if (c.monitor == this) c.monitor = nullptr;
    }
    // The stop is requested before the event is set, so that the woken thread finds RunState
    // changed and leaves instead of starting another wait.
    RequestStop();
    if (CUSBDeviceList* list = CUSBDeviceList::Get()) list->MainframeEvent().Set();  // ends the round's wait
    if (!Stop(kThreadStopMs)) LogEntry("CfgMoni did not stop within %u ms", kThreadStopMs);
}

void CConfiguration::NotifyOccupied(std::u16string_view physicalName, std::u16string_view name,
                                    std::u16string_view user, std::u16string_view workstation) {
    Current& c = TheCurrent();
    std::lock_guard lock(c.lock);
    // Without a monitor the notification is dropped; nothing is queued for a later one.
    if (c.monitor)
        c.monitor->Fire(&CConfigurationEventReceiver::MainframeOccupied, Narrow(physicalName), Narrow(name),
                        Narrow(user), Narrow(workstation));
}

void CConfiguration::NotifyFree(std::u16string_view serialOrPhysicalName, std::u16string_view name) {
    Current& c = TheCurrent();
    std::lock_guard lock(c.lock);
    if (c.monitor)
        c.monitor->Fire(&CConfigurationEventReceiver::MainframeFree, Narrow(serialOrPhysicalName), Narrow(name));
}

// ---- Device watch ---------------------------------------------------------------------------

CConfiguration::Change CConfiguration::DifferenceStep(std::string* serialNumber, std::string* name) {
    CUSBDeviceList* list = CUSBDeviceList::Get();
    if (!list) return Change::None;
    auto lock = list->LockList();
    auto& attached = list->Attached();
    auto& reported = list->Reported();
    auto in = [](const auto& records, const std::shared_ptr<CUSBDevice>& r) {
        return std::find(records.begin(), records.end(), r) != records.end();
    };
    // Records are compared by identity: a replugged device is a new record, even under its old name.
    for (auto it = reported.begin(); it != reported.end(); ++it) {
        if (in(attached, *it)) continue;
        *serialNumber = (*it)->serialNumber;
        *name = (*it)->DisplayName();
        reported.erase(it);
        return Change::Departure;
    }
    for (const auto& record : attached) {
        if (in(reported, record)) continue;
        *serialNumber = record->serialNumber;
        *name = record->DisplayName();
        reported.push_back(record);
        return Change::Arrival;
    }
    return Change::None;
}

DWORD CConfiguration::Run() {
    while (RunState() == 1) {
        CUSBDeviceList* list = CUSBDeviceList::Get();
        if (!list) break;  // the driver is going
        list->EnsureKitInitialised();
        // A timeout goes back to the RunState test, so a stop is noticed within about one round
        // even without the event.
        if (!list->MainframeEvent().Wait(kWatchRoundMs)) continue;
        std::string serial, name;
        // One signal can stand for several changes, hence the loop. RunState is tested before the
        // step, so a stop never takes a change out of the lists without firing it.
        for (Change c; RunState() == 1 && (c = DifferenceStep(&serial, &name)) != Change::None;) {
            if (c == Change::Arrival) {
                Fire(&CConfigurationEventReceiver::NewMainframe, serial, name);
            } else {
                Fire(&CConfigurationEventReceiver::MainframeDisconnected, serial, name);
                // A departed mainframe can no longer be held, so it is also announced as free.
                // Here the first argument is the serial number, whereas LogOff passes the physical
                // name.
                Fire(&CConfigurationEventReceiver::MainframeFree, serial, name);
            }
        }
    }
    return 0;
}

// ---- Monitor operations ---------------------------------------------------------------------

HRESULT CConfiguration::PollForMainframes() {
    std::lock_guard lock(monitorLock_);
    // Copied so that the events go out with the device list unlocked.
    std::vector<std::pair<std::string, std::string>> present;
    if (CUSBDeviceList* list = CUSBDeviceList::Get()) {
        list->EnsureKitInitialised();
        auto listLock = list->LockList();
        for (const auto& record : list->Attached()) present.emplace_back(record->serialNumber, record->DisplayName());
    }
    // The reported list is not touched, so a receiver can hear of the same mainframe both here and
    // from the watch and must accept the repeat.
    for (const auto& [serial, name] : present) Fire(&CConfigurationEventReceiver::NewMainframe, serial, name);
    return S_OK;
}

HRESULT CConfiguration::RequestConnectionStatus(const std::string& name, BSTR* userName, BSTR* workstationName,
                                                VARIANT_BOOL* connected) {
    std::lock_guard lock(monitorLock_);
    AnonymousConnection mf;
    HRESULT hr = mf.Connect(name);
    if (FAILED(hr)) return hr;
    std::u16string user = mf->HolderUser(), workstation = mf->HolderWorkstation();
    if (userName) *userName = comrt::AllocBstr(user);
    if (workstationName) *workstationName = comrt::AllocBstr(workstation);
    // The workstation alone decides, since LogOn records a holder only when it is given one. An
    // empty user name can therefore go with VARIANT_TRUE.
    if (connected) *connected = workstation.empty() ? VARIANT_FALSE : VARIANT_TRUE;
    return hr;
}

HRESULT CConfiguration::RequestMainFrameInfo(const std::string& name, LONG nestingDepth, BSTR* xml) {
    AnonymousConnection mf;
    HRESULT hr = mf.Connect(name);
    if (FAILED(hr)) return hr;
    mf->ConfigurationString(nestingDepth, xml);
    return hr;
}

HRESULT CConfiguration::RequestCurrentVersion(LONG* major, LONG* minor, LONG* build) {
    if (major) *major = kDriverMajor;
    if (minor) *minor = kDriverMinor;
    if (build) *build = kDriverBuild;
    return S_OK;
}

HRESULT CConfiguration::RequestFirmwareVersion(const std::string& name, LONG* major, LONG* minor, LONG* build) {
    AnonymousConnection mf;
    HRESULT hr = mf.Connect(name);
    if (FAILED(hr)) return hr;
    return mf->GetFirmwareVersion(255, major, minor, build);
}

HRESULT CConfiguration::CompatibleVersions(const std::string& name, VARIANT_BOOL* compatible) {
    if (!compatible) return E_POINTER;
    // A major that cannot be read counts as compatible.
    LONG major = kOldestCompatibleMajor, minor = 0, build = 0;
    // A major of 1 gives VARIANT_FALSE and 2 gives VARIANT_TRUE. A failed connection also gives
    // VARIANT_TRUE with S_OK, so the caller cannot tell "compatible" from "not known".
    HRESULT hr = RequestFirmwareVersion(name, &major, &minor, &build);
    *compatible = SUCCEEDED(hr) && major < kOldestCompatibleMajor ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

HRESULT CConfiguration::RequestMainframeType(const std::string& name, BSTR* type) {
    AnonymousConnection mf;
    HRESULT hr = mf.Connect(name);
    if (FAILED(hr)) return hr;
    return mf->GetMainframeType(type);
}

HRESULT CConfiguration::Reboot(const std::string& name) {
    std::lock_guard lock(monitorLock_);
    RefPtr<CConnection> connection(new CUSBConnection);
    if (HRESULT hr = connection->Open(name.c_str()); FAILED(hr)) return hr;
    CMessage reboot(mainframe_codes::kReboot);
    // Sent past CMainframe, so neither its connection count nor its holder is consulted or
    // changed.
    HRESULT hr = connection->SendMsg(reboot.Block(), nullptr);
    connection->Close();
    return hr;
}

HRESULT CConfiguration::GetCommunicationPort(LONG* port) {
    // The port is set to 0 even though the call reports failure.
    if (port) *port = 0;
    return E_FAIL;
}

HRESULT CConfiguration::GetCommunicationAddress(BSTR* address) {
    if (!address) return E_POINTER;
    *address = comrt::AllocBstr(u"USB");
    return S_OK;
}

}  // namespace korax3300

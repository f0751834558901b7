// CMainframe: registry, connecting and the local log-on rule, logging off, the poll thread, the
// information XML and what the acquisition layer asks of its host (see mainframe.h).
#include "mainframe/mainframe.h"

#include "acquisition/info_xml.h"
#include "acquisition/recorder.h"
#include "mainframe/configuration.h"
#include "mainframe/secret.h"
#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/driver_settings.h"
#include "transport/failure_cause.h"
#include "transport/settings_reply.h"
#include "transport/usb_device_list.h"

#include <comrt/bstr.h>
#include <comrt/object.h>
#include <os/clock.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace korax3300 {
namespace {

// The poll thread's round: a status request every 121 rounds, the first after 10.
constexpr uint32_t kPollRoundMs = 500;
constexpr int kFirstStatusRound = 10;
constexpr int kStatusEveryRounds = 121;
// How long a going mainframe waits for its poll thread (the driver's thread stop bound).
constexpr uint32_t kThreadStopMs = 20000;
// A mainframe leaving the registry keeps it locked this long, so that the device has closed
// before the next object for the same name opens it.
constexpr auto kRegistryLeaveWait = std::chrono::milliseconds(1000);
// The longest text one string parameter carries whole.
constexpr size_t kMaxParameterText = 31;

// The global mainframe lock: the connection counts.
os::CLock& GlobalLock() {
    static os::CLock* lock = new os::CLock;
    return *lock;
}
int32_t g_automationConnects = 0;  // IDrvCtrlMainFrame connections of the process, at most 1

struct Registry {
    os::CLock lock;
    std::vector<CMainframe*> mainframes;  // not counted: a mainframe removes itself as it goes
};
Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

std::u16string Utf16(std::string_view s) { return comrt::Utf8ToUtf16(s); }

// The serial number of the attached mainframe the name (serial number or display name, maybe
// followed by a blank or "(" and more) denotes; empty when none does.
std::string AttachedSerialNumber(std::string_view name) {
    CUSBDeviceList* list = CUSBDeviceList::Get();
    if (!list) return {};
    auto lock = list->LockList();
    std::shared_ptr<CUSBDevice> record = list->FindLocked(name.substr(0, name.find_first_of(" (")));
    return record ? record->serialNumber : std::string();
}

std::string UpToBlankOrParen(std::string_view s) { return std::string(s.substr(0, s.find_first_of(" ("))); }

}  // namespace

int ParseFirmwareVersion(std::u16string_view text, LONG* major, LONG* minor, LONG* build) {
    std::string narrow = comrt::Utf16ToUtf8(text);
    int a = 0, b = 0, c = 0;
    int n = std::sscanf(narrow.c_str(), "%d.%d.%d", &a, &b, &c);
    if (n >= 1 && major) *major = a;
    if (n >= 2 && minor) *minor = b;
    if (n >= 3 && build) *build = c;
    return n < 0 ? 0 : n;
}

// ---- Registry and lifetime ------------------------------------------------------------------

CMainframe* CMainframe::GetOrCreateMainframe(const std::string& name) {
    if (name.empty()) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.lock);
    // Asking the registered mainframes may fail for any of them; that is no failure of the caller.
    IgnoredFailures ignored;
    // A snapshot: a mainframe released below may leave the registry on this thread.
    std::vector<CMainframe*> registered = r.mainframes;
    // The object already connected to the device the name denotes, whichever of its names (serial
    // number or display name) it was connected by: a second link to one device would take the
    // other's replies.
    std::string serial = AttachedSerialNumber(name);
    if (!serial.empty()) {
        for (CMainframe* m : registered) {
            if (!m->TryAddRef()) continue;
            if (m->ConnectedSerialNumber() == serial) return m;
            m->Release();
        }
    }
    for (CMainframe* m : registered) {
        if (!m->TryAddRef()) continue;  // already going
        Info info;
        m->ReadInfo(15, &info);  // not connected: the stored physical name
        if (info.physicalName.Utf8() == name) return m;
        m->Release();
    }
    auto* m = new CMainframe(name);
    m->AddRef();
    r.mainframes.push_back(m);
    // Objects that come and go cost their registry wait each: the log shows when (tick count).
    LogEntry("%09u Mainframe object %s made", os::GetTickCount(), name.c_str());
    return m;
}

size_t CMainframe::RegistrySize() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.lock);
    return r.mainframes.size();
}

CMainframe::CMainframe(const std::string& name)
    : dispatcher_(RefPtr<COwnerDispatcher<CMainframe>>::Adopt(new COwnerDispatcher<CMainframe>("MainframeDispatcher"))),
      settings_(MainframeSettings::Initial(StoredText(Utf16(name)))) {
    Route().Init({{DestMainframe, 0}});
    Route().SetDepth(2);
    dispatcher_->SetOwner(this);
    link_ = std::make_unique<CMfCommunication>(dispatcher_.Get());
}

CMainframe::~CMainframe() = default;

void CMainframe::BeforeDestroy() {
    // The last reference can go on one of the mainframe's own threads (a client that lets its
    // object go inside an event): the poll thread or the link's threads would then wait for
    // themselves, or run on in freed memory. The object goes on a thread of its own instead.
    if (CThread::OnDriverThread()) {
        KeepAfterRelease();
        comrt::ModuleLock();  // the library stays loaded until the thread is done
        std::thread([this] {
            if (TearDown()) delete this;
            comrt::ModuleUnlock();
        }).detach();
        return;
    }
    if (!TearDown()) KeepAfterRelease();
}

bool CMainframe::TearDown() {
    // No delivery reaches the object from here on (its count is 0, so the dispatcher's owner
    // lookup fails too).
    dispatcher_->SetOwner(nullptr);
    pollStop_.Set();
    bool stopped = Stop(kThreadStopMs);
    LogOff(false);
    if (CNotificationDispatcher* n = link_->NotificationDispatcher()) n->SetHandler(nullptr);
    DestroyRecorder();
    // A poll request that outlived the first wait has failed now that the link is down.
    if (!stopped) stopped = Stop(kThreadStopMs);
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.lock);
        std::erase(r.mainframes, this);
        LogEntry("%09u Mainframe object %s leaves the registry, which it keeps for %lld ms", os::GetTickCount(),
                 comrt::Utf16ToUtf8(StoredPhysicalName()).c_str(), static_cast<long long>(kRegistryLeaveWait.count()));
        std::this_thread::sleep_for(kRegistryLeaveWait);
    }
    if (!stopped) {
        // Freeing the object under a running thread would be worse than keeping it.
        LogEntry("MainFramePollThread did not stop; the mainframe object is left in memory");
        return false;
    }
    link_.reset();
    return true;
}

// ---- Connecting -----------------------------------------------------------------------------

HRESULT CMainframe::SendLogOn(std::u16string_view user, std::u16string_view workstation,
                              std::u16string_view password) {
    CMessage m(mainframe_codes::kLogOn);
    m.AddString(user);
    m.AddString(workstation);
    m.AddString(password);
    m.AddString(kLogOnProduct);
    CReply reply;
    HRESULT hr = Request(m, &reply);
    if (SUCCEEDED(hr) && reply.Code() != mainframe_codes::kLogOnConfirmed) {
        LogEntry("Log-on not confirmed: the mainframe answered %04X", reply.Code());
        hr = KORAX_E_LOGON_UNCONFIRMED;
    }
    return hr;
}

HRESULT CMainframe::LogOn(LONG /*type*/, const std::string& parameters, std::u16string_view user,
                          std::u16string_view workstation, std::u16string_view password) {
    // Longer texts would not travel whole and would shift every parameter behind them.
    if (user.size() > kMaxParameterText || workstation.size() > kMaxParameterText ||
        password.size() > kMaxParameterText)
        return E_INVALIDARG;
    {
        std::lock_guard lock(GlobalLock());
        if (++connectionCount_ > 1) return S_OK;  // already connected in this process
    }
    bool recordedHolder = false;
    {
        std::lock_guard lock(holderLock_);
        if (holderWorkstation_.empty() && !workstation.empty()) {
            holderWorkstation_ = StoredText(workstation);
            holderUser_ = std::u16string(user.substr(0, 32));
            holderIsService_ = false;
            holderAnnounced_ = false;
            recordedHolder = true;
            std::lock_guard settings(settingsLock_);
            settings_.physicalName = StoredText(Utf16(UpToBlankOrParen(parameters)));
        }
    }
    HRESULT hr = link_->Connect(kConnectionTypeUsb, parameters.c_str());
    if (FAILED(hr)) {
        {
            std::lock_guard lock(GlobalLock());
            connectionCount_ = std::max(0, connectionCount_ - 1);
        }
        if (recordedHolder) ClearHolder();
        return hr;
    }
    loggedOn_ = true;
    SetLink(link_.get());
    SetRecorderLink(link_.get());
    hr = SendLogOn(user, workstation, password);
    if (hr != S_OK) {
        LogOff(false);
        // Whoever failed to log on holds nothing.
        if (recordedHolder) ClearHolder();
        return hr;
    }
    // Only the log-on that names its holder (a workstation) takes the mainframe: it is announced
    // as held and the mainframe's settings are set to their defaults. An anonymous one (the
    // monitor's questions, a client that only looks) changes nothing on the device and fires
    // nothing.
    if (recordedHolder && CheckLogOn(user, password, false) == S_OK) {
        {
            std::lock_guard lock(holderLock_);
            holderIsService_ = IsServiceAccount(user, password);
            holderAnnounced_ = true;
        }
        std::u16string physical = StoredPhysicalName();
        CConfiguration::NotifyOccupied(physical, physical, HolderUser(), HolderWorkstation());
        SetDefaultSettings(VortaGuiMode_Advanced);
    }
    return S_OK;
}

bool CMainframe::IsServiceAccount(std::u16string_view user, std::u16string_view password) {
    ServiceAccount account = ServiceAccountSetting();
    return account.Configured() && comrt::Utf16ToUtf8(user) == account.user &&
           SameSecret(comrt::Utf16ToUtf8(password), account.password);
}

HRESULT CMainframe::CheckLogOn(std::u16string_view user, std::u16string_view password, bool credentialsRequired) {
    if (credentialsRequired && (user.empty() || password.empty())) return E_FAIL;
    if (user.empty()) return S_OK;
    if (IsServiceAccount(user, password)) return S_OK;
    if (user == u"Upgrader" && SameSecret(comrt::Utf16ToUtf8(password), UpgraderPasswordSetting())) return S_OK;

    // Anyone else only on a memory mainframe whose firmware is at least version 1.
    Info info;
    if (HRESULT hr = ReadInfo(15, &info); FAILED(hr)) return hr;
    LONG major = 0;
    if (ParseFirmwareVersion(info.softwareVersion.View(), &major, nullptr, nullptr) < 1) return E_FAIL;
    if (major <= 0) return KORAX_E_FIRMWARE_VERSION;
    CMessage m(settings_codes::kReadInfo);
    m.AddInt(0xFFFF);
    CSettingsReply reply(255);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    comrt::BStr physical, serial, type, version;
    LONG conflict = 0;
    reply.ReadItem(0x1, physical.GetAddressOf(), &conflict);
    reply.ReadItem(0x2, serial.GetAddressOf(), &conflict);
    reply.ReadItem(0x4, type.GetAddressOf(), &conflict);
    reply.ReadItem(0x8, version.GetAddressOf(), &conflict);
    return type.View() == kMemoryType ? S_OK : KORAX_E_LOGON_REFUSED;
}

HRESULT CMainframe::Connect(LONG type, const std::string& parameters, std::u16string_view user,
                            std::u16string_view workstation, std::u16string_view password) {
    {
        std::lock_guard lock(GlobalLock());
        if (++g_automationConnects >= 2) {
            --g_automationConnects;
            return KORAX_E_ALREADY_CONNECTED;
        }
    }
    auto release = [] {
        std::lock_guard lock(GlobalLock());
        g_automationConnects = std::max(0, g_automationConnects - 1);
    };
    HRESULT hr = LogOn(type, parameters, user, workstation, password);
    if (FAILED(hr)) {
        release();
        return hr;
    }
    // A refusal says why: the rule's own failure (0x81063602, or 0x81037007 for firmware 0 and
    // below, or the failure of asking the mainframe).
    if (HRESULT rule = CheckLogOn(user, password, false); rule != S_OK) {
        LogOff(true);
        release();
        return FAILED(rule) ? rule : KORAX_E_LOGON_REFUSED;
    }
    // A poll thread asked to stop by an earlier log-off may still be finishing.
    Stop(kThreadStopMs);
    pollStop_.Reset();
    if (HRESULT started = Start("MainFramePollThread"); FAILED(started))
        LogEntry("MainFramePollThread could not be started (%08X); no status is polled", uint32_t(started));
    return S_OK;
}

HRESULT CMainframe::LogOff(bool releaseHolder, bool* done) {
    if (releaseHolder) {
        bool announced;
        {
            std::lock_guard lock(holderLock_);
            announced = holderAnnounced_;
        }
        // Free answers Occupied: a holder nobody heard of is released without a word.
        if (announced) {
            std::u16string physical = StoredPhysicalName();
            CConfiguration::NotifyFree(physical, physical);
        }
        ClearHolder();
    }
    {
        std::lock_guard lock(GlobalLock());
        connectionCount_ = std::max(0, connectionCount_ - 1);
        if (connectionCount_ > 0 && !releaseHolder) {
            if (done) *done = true;
            return S_OK;
        }
        connectionCount_ = 0;
    }
    if (!Link()) return S_OK;
    if (link_->IsConnected() && loggedOn_) {
        // The link goes down either way: a failed log-off is logged, not reported.
        IgnoredFailures ignored;
        CMessage m(mainframe_codes::kLogOff);
        CReply reply;
        if (FAILED(Request(m, &reply))) LogEntry("Logoff failed\n");
    }
    loggedOn_ = false;
    pollStop_.Set();
    RequestStop();
    HRESULT hr = link_->Disconnect();
    SetLink(nullptr);
    SetRecorderLink(nullptr);
    if (done) *done = true;
    return hr;
}

HRESULT CMainframe::Disconnect() {
    {
        std::lock_guard lock(GlobalLock());
        if (g_automationConnects <= 0) return S_OK;
    }
    HRESULT hr = LogOff(true);
    std::lock_guard lock(GlobalLock());
    g_automationConnects = std::max(0, g_automationConnects - 1);
    return hr;
}

void CMainframe::ClearHolder() {
    std::lock_guard lock(holderLock_);
    holderUser_.clear();
    holderWorkstation_.clear();
    holderIsService_ = false;
    holderAnnounced_ = false;
}

std::string CMainframe::ConnectedSerialNumber() {
    RefPtr<CConnection> connection = link_->Connection();
    if (!connection) return {};
    comrt::BStr name;
    connection->GetName(name.GetAddressOf());
    return name.Utf8();
}

std::u16string CMainframe::HolderUser() {
    std::lock_guard lock(holderLock_);
    return holderUser_;
}

std::u16string CMainframe::HolderWorkstation() {
    std::lock_guard lock(holderLock_);
    return holderWorkstation_;
}

std::u16string CMainframe::StoredPhysicalName() {
    std::lock_guard lock(settingsLock_);
    return settings_.physicalName;
}

std::string CMainframe::StoredSerialNumber() const {
    std::lock_guard lock(const_cast<os::CLock&>(settingsLock_));
    return comrt::Utf16ToUtf8(settings_.serialNumber);
}

HRESULT CMainframe::IsCommunicationActive(VARIANT_BOOL* active) {
    if (!active) return E_POINTER;
    *active = VARIANT_FALSE;
    if (!Link()) return KORAX_E_USB_CONNECTION;
    RefPtr<CConnection> connection = link_->Connection();
    *active = connection && connection->IsCommunicationActive() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- Poll thread ----------------------------------------------------------------------------

DWORD CMainframe::Run() {
    int round = kFirstStatusRound;
    while (RunState() == 1) {
        if (pollStop_.Wait(kPollRoundMs) || RunState() != 1) break;
        if (round == 0) {
            round = kStatusEveryRounds;
            IgnoredFailures ignored;  // no status this time; nobody to tell why
            RequestStatus();
        }
        --round;
        bool ended;
        {
            IgnoredFailures ignored;
            ended = PollRecorder();
        }
        if (ended) {
            Fire(&CMainframeEventReceiver::UpdateStorageMemoryUsed, 0.0);
            Fire(&CMainframeEventReceiver::StorageActiveStateChanged, VARIANT_BOOL(VARIANT_FALSE));
        }
    }
    return 0;
}

// ---- Messages -------------------------------------------------------------------------------

void CMainframe::HandleMessage(CReply& reply) {
    LogEntry("MainframeDispatcher: No handler for message %04X", reply.Code());
}

void CMainframe::HandleBroadcast(uint32_t code) {
    if (code == kCodeClose) LogEntry("Connection closed");
}

// ---- Information XML ------------------------------------------------------------------------

HRESULT CMainframe::ConfigurationString(LONG /*nestingDepth*/, BSTR* xml) {
    if (!xml) return E_POINTER;
    *xml = nullptr;
    Info info;
    ReadInfo(15, &info);  // on failure the stored physical name, the rest empty
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        s = settings_;
    }
    pugi::xml_document doc;
    pugi::xml_node configuration = doc.append_child("Configuration");
    pugi::xml_node mf = configuration.append_child("MainFrame");
    AppendElement(mf, "RecorderCount", 1L);
    AppendElement(mf, "PhysicalName", info.physicalName.View());
    AppendElement(mf, "SerialNumber", info.serialNumber.View());
    AppendElement(mf, "Type", info.type.View());
    AppendElement(mf, "FirmwareVersion", info.softwareVersion.View());
    AppendElement(mf, "NetworkName", info.physicalName.View());
    for (const char* name : {"DhcpUsed", "IpAddress", "IpAddressMask", "DefaultGateway", "MacAddress"})
        AppendElement(mf, name, "not applicable");
    AppendElement(mf, "MainframeType", s.mainframeType);
    AppendElement(mf, "MainframeModel", s.mainframeModel);
    AppendElement(mf, "FrontpanelType", s.frontpanelType);
    AppendElement(mf, "IsolationType", s.isolationType);
    pugi::xml_node options = mf.append_child("Options");
    AppendElement(options, "Pause", 0L);
    AppendElement(options, "Subscriptions", 0L);
    AppendElement(options, "Connection", info.type.View() == kMemoryType ? 1L : 0L);
    char protocol[16];
    std::snprintf(protocol, sizeof protocol, "%d.%02d", 4, 5);
    AppendElement(configuration, "CommunicationProtocolVersion", protocol);

    *xml = ConfigurationDocument(doc);
    return *xml ? S_OK : E_OUTOFMEMORY;
}

// ---- Host of the acquisition layer ----------------------------------------------------------

HRESULT CMainframe::GetInfoSettings(LONG mask, BSTR* physicalName, VARIANT_BOOL* physicalNameConflict,
                                    BSTR* serialNumber, VARIANT_BOOL* serialNumberConflict, BSTR* type,
                                    VARIANT_BOOL* typeConflict, BSTR* softwareVersion,
                                    VARIANT_BOOL* softwareVersionConflict) {
    LONG c[4] = {};
    HRESULT hr = GetInfoSettings(mask, physicalName, &c[0], serialNumber, &c[1], type, &c[2], softwareVersion, &c[3]);
    VARIANT_BOOL* outs[4] = {physicalNameConflict, serialNumberConflict, typeConflict, softwareVersionConflict};
    for (int i = 0; i < 4; ++i)
        if (outs[i]) *outs[i] = c[i] ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

void CMainframe::ReportAcquisitionStart(int32_t year, int32_t dayOfYear, double secondsOfDay) {
    Fire(&CMainframeEventReceiver::NewRecordingStartInfo, LONG(year), LONG(dayOfYear), secondsOfDay);
}

void CMainframe::ReportAcquisitionDuration(int64_t milliseconds) {
    Fire(&CMainframeEventReceiver::AcquisitionDuration, LONG(uint64_t(milliseconds) & 0xFFFFFFFFu),
         LONG(uint64_t(milliseconds) >> 32));
}

void CMainframe::ReportAcquisitionTimes(double seconds) {
    Fire(&CMainframeEventReceiver::AcquisitionTimes, seconds, 0.0, 0.0);
}

}  // namespace korax3300

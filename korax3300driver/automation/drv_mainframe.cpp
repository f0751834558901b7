// CDrvMainFrame: the mainframe automation object (class DrvMainFrame, also handed out by the
// monitor's GetMainframe). It holds one reference to a CMainframe once Connect has been called,
// forwards every method to it, registers as the receiver of its events and fires them as
// _IDrvCtrlMainFrameEvents; IImageLoader and IImageLoaderProgress work on the same mainframe.
//
// Every method but Connect fails with E_FAIL until Connect has been called. Only the object
// whose Connect succeeded holds the process's one automation connection: its Disconnect, or its
// destruction without one, gives it back; another object's Disconnect leaves it alone.
#include "automation/automation.h"
#include "automation/error_info.h"

#include "mainframe/mainframe.h"
#include "mainframe/mainframe_argument.h"
#include "transport/driver_errors.h"
#include "transport/driver_log.h"

#include <Korax3300Driver.h>

#include <comrt/bstr.h>
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>

#include <mutex>

namespace korax3300 {
namespace {

// The eight output parameters that end each capabilities method built with it. KORAX_CAPS_ARGS
// passes the same names on and must keep the same order: LowerBound, UpperBound and StepSize are
// all VARIANT pointers, so a swapped pair would still compile.
#define KORAX_CAPS_PARAMS                                                                               \
    VortaSettingType *Type, VortaSettingUsage *Usage, VARIANT *LowerBound, VARIANT *UpperBound,        \
        VARIANT *StepSize, VortaEntryType *EntryType, VARIANT *ValueList, VARIANT *ValueListItemEnabled
#define KORAX_CAPS_ARGS Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList, ValueListItemEnabled

// A client call goes through Main or Call, which borrow a reference to the mainframe, run a small
// lambda on it and report the result. Events come back from the mainframe through the receiver
// methods and Event. Two locks guard the state: connectLock_ covers connecting and connected_,
// mainframeLock_ covers only the pointer. Connect takes connectLock_ first and mainframeLock_
// inside it; Call lets go of mainframeLock_ before it runs the lambda, so Disconnect can take
// connectLock_ without reversing that order.
class CDrvMainFrame final
    : public comrt::Object<CDrvMainFrame, comrt::DispatchImpl<IDrvCtrlMainFrame>, comrt::DispatchImpl<IImageLoader>,
                           comrt::DispatchImpl<IImageLoaderProgress>,
                           comrt::SupportErrorInfoImpl<IDrvCtrlMainFrame, IImageLoader, IImageLoaderProgress>,
                           comrt::ConnectionPointContainerImpl>,
      public CProxy_IDrvCtrlMainFrameEvents<CDrvMainFrame>,
      public CMainframeEventReceiver {
public:
    CDrvMainFrame() { AddConnectionPoint(DIID__IDrvCtrlMainFrameEvents); }
    ~CDrvMainFrame() override {
        // Empties the pointer and takes over its reference, which the Release below gives back. It
        // is null when no Connect got as far as finding a mainframe.
        CMainframe* m = Take();
        if (!m) return;
        // A client that lets the object go without Disconnect gives back its connection.
        if (connected_) m->Disconnect();
        // Must come before Release: the mainframe may outlive this object and would otherwise go
        // on calling a receiver that no longer exists.
        m->RemoveReceiver(this);
        m->Release();
    }
    // Makes only the marshaler. The mainframe is not looked up until Connect, so an object can be
    // created without naming one.
    HRESULT FinalConstruct() { return ftm_.Create(ControllingUnknown()); }
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }

    // ---- Connecting ----
    HRESULT Connect(VortaConnectionType Type, BSTR Parameters, BSTR UserName, BSTR WorkstationName,
                    BSTR Password) override {
        std::string text = comrt::Utf16ToUtf8(comrt::View(Parameters)), name;
        // A text that does not parse is not refused here, as the monitor's methods would do; it is
        // used as the name as it stands, and GetOrCreateMainframe decides whether it will do.
        if (FAILED(ParseMainframeArgument(text, &name))) name = text;
        // Held until the mainframe has answered, so two Connect calls on this object run one after
        // the other. If the first succeeds, the second finds connected_ set and gets
        // KORAX_E_ALREADY_CONNECTED.
        std::lock_guard lock(connectLock_);
        if (connected_) return Report(KORAX_E_ALREADY_CONNECTED);
        CMainframe* m = CMainframe::GetOrCreateMainframe(name);
        // Nothing has been swapped yet, so a mainframe left from an earlier Connect stays in place
        // with its receiver.
        if (!m) return Report(E_INVALIDARG);
        // The reference that came with m moves into mainframe_, and the one held before comes out
        // as old. An old mainframe is found here after a failed Connect or after a Disconnect. It
        // may be the same mainframe as m: then its registration is removed and made again below,
        // so the object is registered once and keeps one reference.
        if (CMainframe* old = Swap(m)) {
            old->RemoveReceiver(this);
            old->Release();
        }
        // Before m->Connect, so that events raised while the connection is being made already
        // reach the client.
        m->AddReceiver(this);
        // m is kept alive by the reference in mainframe_, which no other Connect can swap out
        // while connectLock_ is held.
        HRESULT hr = m->Connect(Type, name, comrt::View(UserName), comrt::View(WorkstationName), comrt::View(Password));
        // After a failure the mainframe stays in mainframe_ with this object as its receiver. The
        // other methods then reach it and no longer get E_FAIL from Call, and the client may call
        // Connect again.
        connected_ = SUCCEEDED(hr);
        return Report(hr);
    }
    HRESULT Disconnect() override {
        return Call(IID_IDrvCtrlMainFrame, [&](CMainframe& m) -> HRESULT {
            std::lock_guard lock(connectLock_);
            // Without a connection of its own the object has nothing to give back, and the call
            // counts as a success. Before the first Connect the result is E_FAIL instead, as Call
            // does not get this far.
            if (!connected_) return S_OK;
            // Cleared before the call, so the connection counts as given back whatever the
            // mainframe answers, and the destructor does not disconnect a second time. The
            // mainframe pointer and the receiver registration stay until the next Connect or the
            // destructor.
            connected_ = false;
            return m.Disconnect();
        });
    }

    // ---- Recorders and simultaneous execution ----
    HRESULT get_NumRecorders(LONG* pVal) override { return Main([&](CMainframe& m) { return m.NumRecorders(pVal); }); }
    HRESULT get_Recorder(LONG Index, IDrvCtrlRecorder** pVal) override {
        if (pVal) *pVal = nullptr;
        // The recorder's automation object is not built yet.
        return Main([&](CMainframe&) { return Index == 1 ? E_NOTIMPL : E_INVALIDARG; });
    }
    // Prepare and Cancel are accepted without effect; only SimultaneousExecute reaches the
    // mainframe.
    HRESULT SimultaneousPrepare() override { return Nothing(); }
    HRESULT SimultaneousCancel() override { return Nothing(); }
    HRESULT SimultaneousExecute() override { return Main([](CMainframe& m) { return m.SimultaneousExecute(); }); }

    // ---- Tracing, information ----
    HRESULT get_DebugMask(VortaDriverDebugMask* pVal) override {
        return Main([&](CMainframe&) -> HRESULT {
            if (!pVal) return E_POINTER;
            *pVal = VortaDriverDebugMask(GetDebugMask());
            return S_OK;
        });
    }
    HRESULT put_DebugMask(VortaDriverDebugMask newVal) override {
        return Main([&](CMainframe&) {
            SetDebugMask(uint32_t(newVal));
            return S_OK;
        });
    }
    HRESULT get_ConfigurationString(LONG NestingDepth, BSTR* pVal) override {
        return Main([&](CMainframe& m) { return m.ConfigurationString(NestingDepth, pVal); });
    }

    // ---- Settings groups ----
    HRESULT SetCommonSettings(LONG Mask, BSTR Name, LONG Year, LONG Day, double Time, double TimeOffset,
                              BSTR NewPassword, BSTR OldPassword) override {
        // The settings methods hand their arguments on without reading Mask or testing pointers;
        // that is left to the mainframe. Neighbouring arguments often have the same type, here
        // NewPassword and OldPassword, so a changed order would compile and pass the wrong value.
        return Main([&](CMainframe& m) {
            return m.SetCommonSettings(Mask, Name, Year, Day, Time, TimeOffset, NewPassword, OldPassword);
        });
    }
    // The getters pair each value with a conflict output, and the matching Changed event carries
    // the same pairs in the same order. A setting added to one has to be added to the other.
    HRESULT GetCommonSettings(LONG Mask, BSTR* Name, LONG* NameConflict, LONG* Year, LONG* YearConflict, LONG* Day,
                              LONG* DayConflict, double* Time, LONG* TimeConflict, BSTR* Password,
                              LONG* PasswordConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetCommonSettings(Mask, Name, NameConflict, Year, YearConflict, Day, DayConflict, Time,
                                       TimeConflict, Password, PasswordConflict);
        });
    }
    // MaskBit names a setting only together with the group: the same bit passed to
    // GetNetworkCapabilities goes to the mainframe with SettingsGroup::Network and asks about
    // another setting.
    HRESULT GetCommonCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::Common, MaskBit, KORAX_CAPS_ARGS);
    }
    HRESULT SetNetworkSettings(LONG Mask, BSTR Networkname, VARIANT_BOOL UseDHCP, BSTR IPAddress, BSTR IpMask,
                               BSTR DefaultGateway, BSTR MacAddress) override {
        return Main([&](CMainframe& m) {
            return m.SetNetworkSettings(Mask, Networkname, UseDHCP, IPAddress, IpMask, DefaultGateway, MacAddress);
        });
    }
    HRESULT GetNetworkSettings(LONG Mask, BSTR* Networkname, LONG* NetworkNameConflict, VARIANT_BOOL* UseDHCP,
                               LONG* UseDHCPConflict, BSTR* IPAddress, LONG* IpAddressConflict, BSTR* IpMask,
                               LONG* IpMaskConflict, BSTR* DefaultGateway, LONG* DefaultGatewayConflict,
                               BSTR* MacAddress, LONG* MacAddressConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetNetworkSettings(Mask, Networkname, NetworkNameConflict, UseDHCP, UseDHCPConflict, IPAddress,
                                        IpAddressConflict, IpMask, IpMaskConflict, DefaultGateway,
                                        DefaultGatewayConflict, MacAddress, MacAddressConflict);
        });
    }
    HRESULT GetNetworkCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::Network, MaskBit, KORAX_CAPS_ARGS);
    }
    HRESULT SetExtClockSettings(VortaExtClockSelect ClockSelect, LONG Mask, BSTR UnitsName, double UnitsScaling,
                                double ClockScaling, double ClockOffset) override {
        return Main([&](CMainframe& m) {
            return m.SetExtClockSettings(ClockSelect, Mask, UnitsName, UnitsScaling, ClockScaling, ClockOffset);
        });
    }
    HRESULT GetExtClockSettings(VortaExtClockSelect ClockSelect, LONG Mask, BSTR* UnitsName, LONG* UnitsNameConflict,
                                double* UnitsScaling, LONG* UnitsScalingConflict, double* ClockScaling,
                                LONG* ClockScalingConflict, double* ClockOffset, LONG* ClockOffsetConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetExtClockSettings(ClockSelect, Mask, UnitsName, UnitsNameConflict, UnitsScaling,
                                         UnitsScalingConflict, ClockScaling, ClockScalingConflict, ClockOffset,
                                         ClockOffsetConflict);
        });
    }
    // The clock selection is dropped, so the same MaskBit gives the same query for whichever clock
    // the client names.
    HRESULT GetExtClockCapabilities(VortaExtClockSelect /*ClockSelect*/, LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::ExtClock, MaskBit, KORAX_CAPS_ARGS);
    }
    // Takes SyncStatus like any other value and hands it on; whether it can be set is up to the
    // mainframe.
    HRESULT SetMasterTmbSettings(LONG Mask, VortaMasterTmbMode Mode, VortaMasterTmbSyncSource SyncSource,
                                 VortaMasterTmbSyncStatus SyncStatus, VortaMasterSlaveMode MasterSlaveMode) override {
        return Main([&](CMainframe& m) {
            return m.SetMasterTmbSettings(Mask, Mode, SyncSource, SyncStatus, MasterSlaveMode);
        });
    }
    HRESULT GetMasterTmbSettings(LONG Mask, VortaMasterTmbMode* Mode, LONG* ModeConflict,
                                 VortaMasterTmbSyncSource* SyncSource, LONG* SyncSourceConflict,
                                 VortaMasterTmbSyncStatus* SyncStatus, LONG* SyncStatusConflict,
                                 VortaMasterSlaveMode* MasterSlaveMode, LONG* MasterSlaveModeConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetMasterTmbSettings(Mask, Mode, ModeConflict, SyncSource, SyncSourceConflict, SyncStatus,
                                          SyncStatusConflict, MasterSlaveMode, MasterSlaveModeConflict);
        });
    }
    HRESULT GetMasterTmbCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::MasterTmb, MaskBit, KORAX_CAPS_ARGS);
    }
    HRESULT AllocateMessage(LONG /*MessageCode*/, IDrvCtrlCommand** Command) override {
        if (Command) *Command = nullptr;
        // The generic command object is not built yet.
        return Main([](CMainframe&) { return E_NOTIMPL; });
    }
    HRESULT SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion) override {
        return Main([&](CMainframe& m) { return m.SetInfoSettings(Mask, PhysicalName, SerialNumber, Type, SoftwareVersion); });
    }
    HRESULT GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                            LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                            LONG* SoftwareVersionConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetInfoSettings(Mask, PhysicalName, PhysicalNameConflict, SerialNumber, SerialNumberConflict,
                                     Type, TypeConflict, SoftwareVersion, SoftwareVersionConflict);
        });
    }
    HRESULT GetInfoCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::Info, MaskBit, KORAX_CAPS_ARGS);
    }
    // Sets only four values. The status and size of the two local disks appear in GetDiskSettings
    // and in the event, but cannot be passed in here.
    HRESULT SetDiskSettings(LONG Mask, VortaDiskLocation DiskLocation, VortaDiskUsage DiskUsage, BSTR RecordingBaseName,
                            LONG RecordingIndex) override {
        return Main([&](CMainframe& m) {
            return m.SetDiskSettings(Mask, DiskLocation, DiskUsage, RecordingBaseName, RecordingIndex);
        });
    }
    HRESULT GetDiskSettings(LONG Mask, VortaDiskLocation* DiskLocation, LONG* DiskLocationConflict,
                            VortaDiskUsage* DiskUsage, LONG* DiskUsageConflict, BSTR* RecordingBaseName,
                            LONG* RecordingBaseNameConflict, LONG* RecordingIndex, LONG* RecordingIndexConflict,
                            VortaLocalDiskStatus* eDiskStatus1, LONG* DiskStatus1Conflict,
                            VortaLocalDiskStatus* eDiskStatus2, LONG* DiskStatus2Conflict,
                            double* dTotalLocalDiskSize1, LONG* TotalLocalDiskSize1Conflict,
                            double* dTotalLocalDiskSize2, LONG* TotalLocalDiskSize2Conflict) override {
        // The longest argument list of the group: eight values, each followed by its conflict,
        // with disk 1 before disk 2 for both status and size. The status pairs and the size pairs
        // differ only in their number, so check them one by one when changing the list.
        return Main([&](CMainframe& m) {
            return m.GetDiskSettings(Mask, DiskLocation, DiskLocationConflict, DiskUsage, DiskUsageConflict,
                                     RecordingBaseName, RecordingBaseNameConflict, RecordingIndex,
                                     RecordingIndexConflict, eDiskStatus1, DiskStatus1Conflict, eDiskStatus2,
                                     DiskStatus2Conflict, dTotalLocalDiskSize1, TotalLocalDiskSize1Conflict,
                                     dTotalLocalDiskSize2, TotalLocalDiskSize2Conflict);
        });
    }
    HRESULT GetDiskCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::Disk, MaskBit, KORAX_CAPS_ARGS);
    }
    HRESULT SetTriggerIOSettings(LONG Mask, VortaExternalTriggerInMode ExtTrigInMode,
                                 VortaExternalTriggerOutMode ExtTrigOutMode, VortaAlarmOutMode AlarmMode,
                                 VortaExternalQualifierInMode QualInMode) override {
        return Main([&](CMainframe& m) {
            return m.SetTriggerIOSettings(Mask, ExtTrigInMode, ExtTrigOutMode, AlarmMode, QualInMode);
        });
    }
    HRESULT GetTriggerIOSettings(LONG Mask, VortaExternalTriggerInMode* ExtTrigInMode, LONG* ExtrTrigInModeConflict,
                                 VortaExternalTriggerOutMode* ExtTrigOutMode, LONG* ExtTrigOutModeConflict,
                                 VortaAlarmOutMode* AlarmMode, LONG* AlarmModeConflict,
                                 VortaExternalQualifierInMode* QualInMode, LONG* QualInModeConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetTriggerIOSettings(Mask, ExtTrigInMode, ExtrTrigInModeConflict, ExtTrigOutMode,
                                          ExtTrigOutModeConflict, AlarmMode, AlarmModeConflict, QualInMode,
                                          QualInModeConflict);
        });
    }
    HRESULT GetTriggerIOCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::TriggerIO, MaskBit, KORAX_CAPS_ARGS);
    }
    HRESULT SetBatteryPowerSettings(LONG Mask, VARIANT_BOOL AutoPowerEnabled, VARIANT_BOOL AutoChargeEnabled) override {
        return Main([&](CMainframe& m) { return m.SetBatteryPowerSettings(Mask, AutoPowerEnabled, AutoChargeEnabled); });
    }
    HRESULT GetBatteryPowerSettings(LONG Mask, VARIANT_BOOL* AutoPowerEnabled, LONG* AutoPowerEnabledConflict,
                                    VARIANT_BOOL* AutoChargeEnabled, LONG* AutoChargeEnabledConflict) override {
        return Main([&](CMainframe& m) {
            return m.GetBatteryPowerSettings(Mask, AutoPowerEnabled, AutoPowerEnabledConflict, AutoChargeEnabled,
                                             AutoChargeEnabledConflict);
        });
    }
    HRESULT GetBatteryPowerCapabilities(LONG MaskBit, KORAX_CAPS_PARAMS) override {
        return Caps(SettingsGroup::BatteryPower, MaskBit, KORAX_CAPS_ARGS);
    }
    // Has no mask, so the four values always go to the mainframe together.
    HRESULT SetFrontPanelTypeInfo(VortaMainframeType MainframeType, VortaMainframeModel MainframeModel,
                                  VortaFrontpanelType FrontpanelType, VortaIsolationType IsolationType) override {
        return Main([&](CMainframe& m) {
            return m.SetFrontPanelTypeInfo(MainframeType, MainframeModel, FrontpanelType, IsolationType);
        });
    }
    HRESULT get_RemoteStorageLocation(BSTR* pVal) override {
        return Main([&](CMainframe& m) { return m.GetRemoteStorageLocation(pVal); });
    }
    HRESULT put_RemoteStorageLocation(BSTR newVal) override {
        return Main([&](CMainframe& m) { return m.PutRemoteStorageLocation(newVal); });
    }
    HRESULT SetDefaultSettings(VortaGuiMode GuiMode) override {
        return Main([&](CMainframe& m) { return m.SetDefaultSettings(GuiMode); });
    }
    HRESULT RequestAllSettings() override { return Main([](CMainframe& m) { return m.RequestAllSettings(); }); }
    HRESULT IsCommunicationActive(VARIANT_BOOL* pVal) override {
        return Main([&](CMainframe& m) { return m.IsCommunicationActive(pVal); });
    }
    // A fixed text, not asked of the mainframe; the monitor's GetMainframeInformation gives the
    // same one. It still needs a Connect first, as Main is what runs it.
    HRESULT GetCommunicationAddress(BSTR* bstrAddress) override {
        return Main([&](CMainframe&) -> HRESULT {
            if (!bstrAddress) return E_POINTER;
            *bstrAddress = comrt::AllocBstr(u"USB");
            return S_OK;
        });
    }

    // ---- Recordings ----
    HRESULT CreateRecording(IDispatch* pRecording, VARIANT_BOOL /*bCreateStub*/) override {
        return Main([&](CMainframe& m) { return m.CreateRecording(pRecording); });
    }
    HRESULT CloseRecording() override { return Nothing(); }
    // These calls are refused through Fails with E_FAIL, the same code that Call gives before the
    // first Connect, so a client cannot tell the two cases apart by the result.
    HRESULT SynchClocks() override { return Fails(); }
    HRESULT ResolveConflicts(VortaResolveCategory) override { return Fails(); }
    HRESULT SetCurrentRecording(BSTR) override { return Fails(); }
    HRESULT GetCurrentRecording(IDispatch** pRecording) override {
        // Cleared ahead of the refusal, so that a client which releases the pointer without
        // looking at the result finds null. The list and file information methods below do the
        // same with their strings.
        if (pRecording) *pRecording = nullptr;
        return Fails();
    }
    HRESULT DeleteLocalFile(BSTR, VortaDiskLocation) override { return Fails(); }
    HRESULT CopyLocalFile(BSTR, LONG, VortaDiskLocation, IDrvFileCopy** job) override {
        if (job) *job = nullptr;
        return Main([](CMainframe&) { return E_NOTIMPL; });
    }
    HRESULT GetMainframeRecordingList(VortaDiskLocation, BSTR* list) override {
        if (list) *list = nullptr;
        return Fails();
    }
    HRESULT GetLocalFileInfo(BSTR, VortaDiskLocation, BSTR* text) override {
        if (text) *text = nullptr;
        return Fails();
    }
    HRESULT SetRecordingInfo(LONG, LONG, double) override { return Fails(); }
    // Accepted without effect: the limit is not stored, and a client that sets one does not get an
    // error.
    HRESULT SetMaximumPostBytes(LONG) override { return Nothing(); }

    // ---- What the Korax3300 does not have ----
    HRESULT get_ExternalSerialBus(LONG, IDrvExternalSerialBus** pVal) override {
        if (pVal) *pVal = nullptr;
        return Main([](CMainframe&) { return E_NOTIMPL; });
    }
    // A count of zero tells a client that there is no index worth passing to
    // get_ExternalSerialBus.
    HRESULT get_ExternalSerialBusCount(LONG* pVal) override { return Zero(pVal); }
    // Succeeds with a null BSTR, which by COM convention stands for an empty string.
    HRESULT get_SetupConfiguration(BSTR* pVal) override {
        return Main([&](CMainframe&) -> HRESULT {
            if (!pVal) return E_POINTER;
            *pVal = nullptr;
            return S_OK;
        });
    }
    HRESULT OfflineSupported(VARIANT_BOOL* Supported) override {
        return Main([&](CMainframe&) -> HRESULT {
            if (!Supported) return E_POINTER;
            *Supported = VARIANT_FALSE;
            return S_OK;
        });
    }
    // Port 0 goes with the fixed address that GetCommunicationAddress reports.
    HRESULT get_CommunicationPort(LONG* Port) override { return Zero(Port); }
    // Setting is refused, while the two getters below succeed through Nothing and write none of
    // their output arguments.
    HRESULT SetTopDeadCenterSettings(LONG, VARIANT_BOOL, LONG, VARIANT_BOOL) override { return Fails(); }
    HRESULT GetTopDeadCenterSettings(LONG, VARIANT_BOOL*, LONG*, LONG*, LONG*, VARIANT_BOOL*, LONG*) override {
        return Nothing();
    }
    HRESULT GetTopDeadCenterCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                         VortaEntryType*, VARIANT*, VARIANT*) override {
        return Nothing();
    }
    HRESULT RequestAlertsAndErrors() override { return Nothing(); }
    HRESULT ClearAlertsAndErrors() override { return Nothing(); }

    // ---- IImageLoader ----
    HRESULT GetMainframeInfo(BSTR* MainframeType, LONG* ModuleCount) override {
        // The mainframe counts as a single module. Both outputs are required and are tested before
        // either is written, so a call refused with E_POINTER changes nothing.
        return Call(IID_IImageLoader, [&](CMainframe&) -> HRESULT {
            if (!MainframeType || !ModuleCount) return E_POINTER;
            *MainframeType = comrt::AllocBstr(kMainframeTypeText);
            *ModuleCount = 1;
            return S_OK;
        });
    }
    // The module number is not checked; the answer is 2 for any value. The images are numbered
    // from zero, so GetModuleInfo names images 0 and 1.
    HRESULT GetModuleImageCount(LONG /*Module*/, LONG* ImageCount) override {
        return Call(IID_IImageLoader, [&](CMainframe&) -> HRESULT {
            if (!ImageCount) return E_POINTER;
            *ImageCount = 2;
            return S_OK;
        });
    }
    HRESULT GetModuleInfo(LONG /*Module*/, LONG Image, BSTR* SlotName, BSTR* ModuleType, BSTR* ImageName, LONG* Major,
                          LONG* Minor, LONG* Build) override {
        return Call(IID_IImageLoader, [&](CMainframe& m) -> HRESULT {
            // All six outputs are tested first, so that the lines below can fill them without
            // further checks.
            if (!SlotName || !ModuleType || !ImageName || !Major || !Minor || !Build) return E_POINTER;
            *SlotName = comrt::AllocBstr(kSlotName);
            *ModuleType = comrt::AllocBstr(kMainframeTypeText);
            *ImageName = nullptr;
            *Major = *Minor = *Build = 0;
            // The outputs already hold the slot, the type, a null image name and version 0.0.0 at
            // this point. For Image 2, for example, the call therefore succeeds with just these,
            // and the null name is what shows that there is no such image.
            if (Image != 0 && Image != 1) return S_OK;
            *ImageName = comrt::AllocBstr(Image == 0 ? u"Final" : u"Fallback");
            // Both images report the current version.
            m.GetFirmwareVersion(-1, Major, Minor, Build);
            return S_OK;
        });
    }
    // Only the stream is used: the module, image and version numbers are dropped, so they do not
    // choose where the image goes.
    HRESULT LoadModuleImage(LONG, LONG, LONG, LONG, LONG, IUnknown* ImageStream,
                            IImageLoaderProgress** Progress) override {
        if (Progress) *Progress = nullptr;  // the completion is read through this object
        return Call(IID_IImageLoader, [&](CMainframe& m) { return m.LoadModuleImage(ImageStream); });
    }

    // ---- IImageLoaderProgress ----
    HRESULT get_Completion(LONG* pVal) override {
        return Call(IID_IImageLoaderProgress, [&](CMainframe& m) -> HRESULT {
            if (!pVal) return E_POINTER;
            *pVal = m.Completion();
            return S_OK;
        });
    }
    // Stores the figure in the mainframe, the same one that get_Completion reads; the value is not
    // checked here, and the mainframe's result is returned.
    HRESULT put_Completion(LONG newVal) override {
        return Call(IID_IImageLoaderProgress, [&](CMainframe& m) { return m.SetCompletion(newVal); });
    }

    // ---- CMainframeEventReceiver: each becomes the event of the same name ----
    void CommonSettingsChanged(LONG Mask, BSTR Name, LONG NameConflict, LONG Year, LONG YearConflict, LONG Day,
                               LONG DayConflict, double Time, LONG TimeConflict, BSTR Password,
                               LONG PasswordConflict) override {
        // The lambda captures the arguments by reference, which holds because Event runs it before
        // returning. An event that was queued for later would need copies of the strings.
        Event([&] {
            return Fire_CommonSettingsChanged(Mask, Name, NameConflict, Year, YearConflict, Day, DayConflict, Time,
                                              TimeConflict, Password, PasswordConflict);
        });
    }
    void NetworkSettingsChanged(LONG Mask, BSTR Networkname, LONG NetworkNameConflict, VARIANT_BOOL UseDHCP,
                                LONG UseDHCPConflict, BSTR IPAddress, LONG IpAddressConflict, BSTR IpMask,
                                LONG IpMaskConflict, BSTR DefaultGateway, LONG DefaultGatewayConflict, BSTR MacAddress,
                                LONG MacAddressConflict) override {
        // As in GetNetworkSettings, each value is followed by its conflict, but here they are
        // plain values and not pointers. UseDHCP is a VARIANT_BOOL, so true is -1 and not 1.
        Event([&] {
            return Fire_NetworkSettingsChanged(Mask, Networkname, NetworkNameConflict, UseDHCP, UseDHCPConflict,
                                               IPAddress, IpAddressConflict, IpMask, IpMaskConflict, DefaultGateway,
                                               DefaultGatewayConflict, MacAddress, MacAddressConflict);
        });
    }
    void ExtClockSettingsChanged(VortaExtClockSelect ClockSelect, LONG Mask, BSTR UnitsName, LONG UnitsNameConflict,
                                 double UnitsScaling, LONG UnitsScalingConflict, double ClockScaling,
                                 LONG ClockScalingConflict, double ClockOffset, LONG ClockOffsetConflict) override {
        Event([&] {
            // Unlike GetExtClockCapabilities, the event does pass the clock selection on, so that
            // a sink can tell which clock the values belong to.
            return Fire_ExtClockSettingsChanged(ClockSelect, Mask, UnitsName, UnitsNameConflict, UnitsScaling,
                                                UnitsScalingConflict, ClockScaling, ClockScalingConflict, ClockOffset,
                                                ClockOffsetConflict);
        });
    }
    void MasterTmbSettingsChanged(LONG Mask, VortaMasterTmbMode Mode, LONG ModeConflict,
                                  VortaMasterTmbSyncSource SyncSource, LONG SyncSourceConflict,
                                  VortaMasterTmbSyncStatus SyncStatus, LONG SyncStatusConflict,
                                  VortaMasterSlaveMode MasterSlaveMode, LONG MasterSlaveModeConflict) override {
        Event([&] {
            return Fire_MasterTmbSettingsChanged(Mask, Mode, ModeConflict, SyncSource, SyncSourceConflict, SyncStatus,
                                                 SyncStatusConflict, MasterSlaveMode, MasterSlaveModeConflict);
        });
    }
    void InfoSettingsChanged(LONG Mask, BSTR PhysicalName, LONG PhysicalNameConflict, BSTR SerialNumber,
                             LONG SerialNumberConflict, BSTR Type, LONG TypeConflict, BSTR SoftwareVersion,
                             LONG SoftwareVersionConflict) override {
        Event([&] {
            return Fire_InfoSettingsChanged(Mask, PhysicalName, PhysicalNameConflict, SerialNumber,
                                            SerialNumberConflict, Type, TypeConflict, SoftwareVersion,
                                            SoftwareVersionConflict);
        });
    }
    void DiskSettingsChanged(LONG Mask, VortaDiskLocation Location, LONG LocationConflict, VortaDiskUsage Usage,
                             LONG UsageConflict, BSTR RecordingBaseName, LONG RecordingBaseNameConflict,
                             LONG RecordingIndex, LONG RecordingIndexConflict, VortaLocalDiskStatus DiskStatus1,
                             LONG DiskStatus1Conflict, VortaLocalDiskStatus DiskStatus2, LONG DiskStatus2Conflict,
                             double TotalLocalDiskSize1, LONG TotalLocalDiskSize1Conflict, double TotalLocalDiskSize2,
                             LONG TotalLocalDiskSize2Conflict) override {
        // Carries the same eight pairs as GetDiskSettings in the same order, the read-only disk
        // status and size among them.
        Event([&] {
            return Fire_DiskSettingsChanged(Mask, Location, LocationConflict, Usage, UsageConflict, RecordingBaseName,
                                            RecordingBaseNameConflict, RecordingIndex, RecordingIndexConflict,
                                            DiskStatus1, DiskStatus1Conflict, DiskStatus2, DiskStatus2Conflict,
                                            TotalLocalDiskSize1, TotalLocalDiskSize1Conflict, TotalLocalDiskSize2,
                                            TotalLocalDiskSize2Conflict);
        });
    }
    void StorageActiveStateChanged(VARIANT_BOOL bActive) override {
        Event([&] { return Fire_StorageActiveStateChanged(bActive); });
    }
    void FanInfoUpdate(LONG lFanCount, const VARIANT& FanID, const VARIANT& CurrentSpeed, const VARIANT& MaxFanSpeed,
                       const VARIANT& MinFanSpeed) override {
        // The variants are passed on by reference and are not copied here, so they must stay valid
        // until the sinks have returned. The same goes for TemperatureUpdate.
        Event([&] { return Fire_FanInfoUpdate(lFanCount, FanID, CurrentSpeed, MaxFanSpeed, MinFanSpeed); });
    }
    void TemperatureUpdate(LONG lTempCount, const VARIANT& SlotNumber, const VARIANT& HardwareElement,
                           const VARIANT& CurrentTemp, const VARIANT& TargetTemp, const VARIANT& WarningTemp,
                           const VARIANT& ShutDownTemp) override {
        Event([&] {
            return Fire_TemperatureUpdate(lTempCount, SlotNumber, HardwareElement, CurrentTemp, TargetTemp,
                                          WarningTemp, ShutDownTemp);
        });
    }
    void TriggerIOSettingsChanged(LONG Mask, VortaExternalTriggerInMode ExtTrigInMode, LONG ExtTrigInModeConflict,
                                  VortaExternalTriggerOutMode ExtTrigOutMode, LONG ExtTrigOutModeConflict,
                                  VortaAlarmOutMode AlarmMode, LONG AlarmModeConflict,
                                  VortaExternalQualifierInMode QualInMode, LONG QualInModeConflict) override {
        Event([&] {
            return Fire_TriggerIOSettingsChanged(Mask, ExtTrigInMode, ExtTrigInModeConflict, ExtTrigOutMode,
                                                 ExtTrigOutModeConflict, AlarmMode, AlarmModeConflict, QualInMode,
                                                 QualInModeConflict);
        });
    }
    void UpdateStorageMemoryUsed(double UsedMemory) override {
        Event([&] { return Fire_UpdateStorageMemoryUsed(UsedMemory); });
    }
    void AcquisitionDuration(LONG DurationLow, LONG DurationHigh) override {
        // The two LONGs go out separately, low before high, and are not joined into one number
        // here.
        Event([&] { return Fire_AcquisitionDuration(DurationLow, DurationHigh); });
    }
    void AcquisitionTimes(double Seconds, double ExternalA, double ExternalB) override {
        Event([&] { return Fire_AcquisitionTimes(Seconds, ExternalA, ExternalB); });
    }
    void BatteryControlSettingsChanged(LONG nMask, VARIANT_BOOL bAutoPowerEnabled, LONG iAutoPowerEnabledConflict,
                                       VARIANT_BOOL bAutoChargeEnabled, LONG iAutoChargeEnabledConflict) override {
        // Reports the values that SetBatteryPowerSettings and GetBatteryPowerSettings work on,
        // although the event's name says BatteryControl.
        Event([&] {
            return Fire_BatteryControlSettingsChanged(nMask, bAutoPowerEnabled, iAutoPowerEnabledConflict,
                                                      bAutoChargeEnabled, iAutoChargeEnabledConflict);
        });
    }
    void NewRecordingStartInfo(LONG Year, LONG YearDay, double Time) override {
        Event([&] { return Fire_NewRecordingStartInfo(Year, YearDay, Time); });
    }
    void SettingsRequestFinished() override {
        Event([&] { return Fire_SettingsRequestFinished(); });
    }

private:
    // Only the exchange is done under the lock. The caller becomes the owner of the returned
    // reference and releases it after the lock is gone, so a mainframe's destructor does not run
    // with mainframeLock_ held.
    CMainframe* Swap(CMainframe* m) {
        std::lock_guard lock(mainframeLock_);
        return std::exchange(mainframe_, m);
    }
    // Leaves null behind, so that a second call would return nothing to release.
    CMainframe* Take() { return Swap(nullptr); }

    // Runs f on the mainframe with a reference held; E_FAIL before the first Connect. The result
    // goes through the error-information step for interface iid.
    template <class F>
    HRESULT Call(REFIID iid, F&& f) {
        CMainframe* m;
        {
            std::lock_guard lock(mainframeLock_);
            m = mainframe_;
            // The reference is taken under the same lock as the read. Otherwise a Connect on
            // another thread could swap the pointer and release the old mainframe between the two
            // steps, and AddRef would touch freed memory.
            if (m) m->AddRef();
        }
        if (!m) return ReportFailure(E_FAIL, iid, CLSID_DrvMainFrame);
        // Runs without mainframeLock_, so a slow call does not hold up the other methods, and one
        // that leads back into this object can go through Call again.
        HRESULT hr = f(*m);
        // Follows f directly, so f must not keep its CMainframe reference for later use: after a
        // Connect on another thread this may be the last reference.
        m->Release();
        return ReportFailure(hr, iid, CLSID_DrvMainFrame);
    }
    template <class F>
    HRESULT Main(F&& f) {
        // Shorthand for the methods of IDrvCtrlMainFrame. The two image loader interfaces use Call
        // with their own IID, so that a failure is reported for the interface the client called.
        return Call(IID_IDrvCtrlMainFrame, std::forward<F>(f));
    }
    // For methods that succeed without effect. They go through Main all the same, to give E_FAIL
    // before the first Connect like the others.
    HRESULT Nothing() {
        return Main([](CMainframe&) { return S_OK; });
    }
    // Returns E_FAIL in either state; going through Main also gives the failure its error
    // information.
    HRESULT Fails() {
        return Main([](CMainframe&) { return E_FAIL; });
    }
    HRESULT Zero(LONG* out) {
        return Main([&](CMainframe&) -> HRESULT {
            // The pointer is tested only once there is a mainframe, so before Connect a null
            // argument gives E_FAIL and not E_POINTER.
            if (!out) return E_POINTER;
            *out = 0;
            return S_OK;
        });
    }
    // The one place where the capabilities methods meet the mainframe; a new group needs its
    // SettingsGroup value and a method that passes it here.
    HRESULT Caps(SettingsGroup group, LONG MaskBit, KORAX_CAPS_PARAMS) {
        return Main([&](CMainframe& m) { return m.GetCapabilities(group, MaskBit, KORAX_CAPS_ARGS); });
    }
    // Used by Connect, which cannot go through Call because there may be no mainframe yet.
    HRESULT Report(HRESULT hr) { return ReportFailure(hr, IID_IDrvCtrlMainFrame, CLSID_DrvMainFrame); }
    // Fires one event with a reference held (see CDrvConfiguration); nothing once the object is going.
    template <class F>
    void Event(F&& fire) {
        // During destruction the count is already zero and the event is dropped. This covers
        // events that the mainframe raises while the destructor disconnects, before
        // RemoveReceiver.
        if (!TryAddRef()) return;
        fire();
        // May drop the last reference and run the destructor on this thread, if a sink let the
        // object go, so no member may be used after it.
        Release();
    }

    // Guards mainframe_ only and is held for a few instructions, never during a call other than
    // AddRef.
    std::mutex mainframeLock_;
    CMainframe* mainframe_ = nullptr;  // one reference, once Connect has been called
    // Guards connected_ and makes Connect and Disconnect exclude each other, including the time
    // they spend in the mainframe.
    std::mutex connectLock_;
    // Kept per object, since several objects can work on one mainframe and only the one that
    // connected may disconnect it.
    bool connected_ = false;  // this object holds the process's automation connection
    comrt::FreeThreadedMarshaler ftm_;
};

}  // namespace

// Makes a separate object on each call; the monitor's GetMainframe uses it directly, without a
// class factory.
HRESULT CreateDrvMainFrame(REFIID riid, void** ppv) { return comrt::CreateObject<CDrvMainFrame>(nullptr, riid, ppv); }

// An ordinary class factory, not the single-instance one of the monitor: each request gets its own
// object with its own mainframe reference, event sinks and connected_ flag.
HRESULT CreateDrvMainFrameFactory(REFIID riid, void** ppv) {
    return comrt::CreateFactoryObject<comrt::ClassFactory<CDrvMainFrame>>(riid, ppv);
}

}  // namespace korax3300

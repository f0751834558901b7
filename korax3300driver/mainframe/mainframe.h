// CMainframe: the driver's model of one Korax3300 mainframe. It owns the communication link,
// the root dispatcher of received messages ("MainframeDispatcher"), the recorder, the settings
// the driver keeps for the mainframe, and the poll thread "MainFramePollThread". Automation
// objects hold a reference and register as receivers of its events.
//
// Objects are found or made by name through the process-wide registry (GetOrCreateMainframe),
// one per mainframe name, shared by the configuration monitor's anonymous queries and the
// mainframe automation object.
//
// Connection states, with the function of each move:
//  1. not connected (connection count 0): built, or after the last LogOff.
//  2. connected (count >= 1): the first LogOn opened the link (LogOn); further LogOns in the
//     process only count. Logged on once the mainframe confirmed the log-on message.
//  3. not connected again: LogOff of the last holder (or one releasing the holder) sends the
//     log-off request while the link is up, stops the poll thread and takes the link down.
// Holder: none -> recorded at the first LogOn that names a workstation (announced by
// MainframeOccupied when the local rule accepts the user) -> cleared by a LogOff that releases
// it (MainframeFree when it was announced). At most one automation connection (Connect) exists
// per process.
//
// Locks: the global mainframe lock guards the connection counts and is never held while a
// request waits; the registry lock is held while the registry is searched (reading each
// mainframe's information); the settings lock guards the stored settings; the recorder lock
// the recorder and the completion of an image load. None is held while events are fired
// except the event source's own.
#pragma once

#include "acquisition/recorder_host.h"
#include "mainframe/mainframe_events.h"
#include "mainframe/mainframe_settings.h"
#include "mainframe/parent_object.h"
#include "transport/message_sender.h"
#include "transport/mf_communication.h"
#include "transport/owner_dispatcher.h"
#include "transport/thread.h"

#include <SorvaneDriver.h>

#include <comrt/storage.h>
#include <os/event.h>
#include <os/lock.h>

#include <atomic>
#include <memory>
#include <string>

namespace korax3300 {

class CMainframe;
class CRecorder;

// Reads "%d.%02d.%05d" as sscanf does: as many numbers as match from the left (the count);
// the outputs (each optional) take the numbers read.
int ParseFirmwareVersion(std::u16string_view text, LONG* major, LONG* minor, LONG* build);

// Request codes of the mainframe (the settings codes are in mainframe_settings.h).
namespace mainframe_codes {
inline constexpr uint32_t kLogOn = 0x105C;
inline constexpr uint32_t kLogOnConfirmed = 0x306E;
inline constexpr uint32_t kLogOff = 0x107D;
inline constexpr uint32_t kReboot = 0x107B;
inline constexpr uint32_t kImageBlock = 0x1075;
inline constexpr uint32_t kCompletion = 0x4075;
}  // namespace mainframe_codes

// The product name sent with every log-on.
inline constexpr const char16_t* kLogOnProduct = u"Korax3300";
// The type text of the memory mainframe, the only one that accepts named users.
inline constexpr const char16_t* kMemoryType = u"KORAX3300m Memory";

// The fixed answers of the image loader.
inline constexpr const char16_t* kMainframeTypeText = u"KORAX3300";
inline constexpr const char16_t* kSlotName = u"USB";
inline constexpr LONG kImageBlockBytes = 392;

class CMainframe final : public CEventSourceOf<CMainframeEventReceiver>,
                         public CParentObject,
                         public CMessageSender,
                         public CThread,
                         public CRecorderHost {
public:
    // The registry entry named `name` with a reference for the caller, made when there is none;
    // nullptr for an empty name. The registry's search reads the information of every
    // registered mainframe (a request to each connected one).
    static CMainframe* GetOrCreateMainframe(const std::string& name);
    // How many mainframe objects the process has (for tests and support).
    static size_t RegistrySize();

    // Counting (CParentObject), also as the recorders' host.
    void AddRef() override { CParentObject::AddRef(); }
    void Release() override { CParentObject::Release(); }

    // --- Connecting ---
    // The log-on of the configuration monitor's questions and of Connect: opens (or shares) the
    // link and logs on; see mainframe.cpp for the steps. Only a log-on that names its holder
    // (a workstation; the user must pass the local rule) fires MainframeOccupied and sets the
    // defaults (which writes them to the mainframe); an anonymous one sends nothing but the
    // log-on. MainframeFree follows at the log-off that releases an announced holder.
    HRESULT LogOn(LONG type, const std::string& parameters, std::u16string_view user, std::u16string_view workstation,
                  std::u16string_view password);
    // The automation connect: at most one per process (0x81063601), then LogOn and the local
    // log-on rule (0x81063602); starts the poll thread.
    HRESULT Connect(LONG type, const std::string& parameters, std::u16string_view user,
                    std::u16string_view workstation, std::u16string_view password);
    // Ends one holding of the link; see mainframe.cpp. *done (optional) says the call finished.
    HRESULT LogOff(bool releaseHolder, bool* done = nullptr);
    // The automation disconnect (the one Connect of the process).
    HRESULT Disconnect();
    // The local log-on rule: S_OK when user and password may hold the mainframe.
    HRESULT CheckLogOn(std::u16string_view user, std::u16string_view password, bool credentialsRequired);

    // The holder's names (empty when nobody holds the mainframe).
    std::u16string HolderUser();
    std::u16string HolderWorkstation();
    bool IsLoggedOn() const { return loggedOn_.load(); }
    // 0x81037004 without a link; otherwise whether anything was received since the last call.
    HRESULT IsCommunicationActive(VARIANT_BOOL* active);

    // --- Information and settings (mainframe_settings.cpp) ---
    HRESULT GetInfoSettings(LONG mask, BSTR* physicalName, LONG* physicalNameConflict, BSTR* serialNumber,
                            LONG* serialNumberConflict, BSTR* type, LONG* typeConflict, BSTR* softwareVersion,
                            LONG* softwareVersionConflict);
    HRESULT SetInfoSettings(LONG mask, BSTR physicalName, BSTR serialNumber, BSTR type, BSTR softwareVersion) override;
    HRESULT SetCommonSettings(LONG mask, BSTR name, LONG year, LONG day, double time, double timeOffset,
                              BSTR newPassword, BSTR oldPassword);
    HRESULT GetCommonSettings(LONG mask, BSTR* name, LONG* nameConflict, LONG* year, LONG* yearConflict, LONG* day,
                              LONG* dayConflict, double* time, LONG* timeConflict, BSTR* password,
                              LONG* passwordConflict);
    HRESULT SetNetworkSettings(LONG mask, BSTR networkName, VARIANT_BOOL useDhcp, BSTR ipAddress, BSTR ipMask,
                               BSTR defaultGateway, BSTR macAddress);
    HRESULT GetNetworkSettings(LONG mask, BSTR* networkName, LONG* networkNameConflict, VARIANT_BOOL* useDhcp,
                               LONG* useDhcpConflict, BSTR* ipAddress, LONG* ipAddressConflict, BSTR* ipMask,
                               LONG* ipMaskConflict, BSTR* defaultGateway, LONG* defaultGatewayConflict,
                               BSTR* macAddress, LONG* macAddressConflict);
    HRESULT SetExtClockSettings(VortaExtClockSelect clock, LONG mask, BSTR unitsName, double unitsScaling,
                                double clockScaling, double clockOffset);
    HRESULT GetExtClockSettings(VortaExtClockSelect clock, LONG mask, BSTR* unitsName, LONG* unitsNameConflict,
                                double* unitsScaling, LONG* unitsScalingConflict, double* clockScaling,
                                LONG* clockScalingConflict, double* clockOffset, LONG* clockOffsetConflict);
    HRESULT SetMasterTmbSettings(LONG mask, VortaMasterTmbMode mode, VortaMasterTmbSyncSource syncSource,
                                 VortaMasterTmbSyncStatus syncStatus, VortaMasterSlaveMode masterSlaveMode);
    HRESULT GetMasterTmbSettings(LONG mask, VortaMasterTmbMode* mode, LONG* modeConflict,
                                 VortaMasterTmbSyncSource* syncSource, LONG* syncSourceConflict,
                                 VortaMasterTmbSyncStatus* syncStatus, LONG* syncStatusConflict,
                                 VortaMasterSlaveMode* masterSlaveMode, LONG* masterSlaveModeConflict);
    HRESULT SetDiskSettings(LONG mask, VortaDiskLocation location, VortaDiskUsage usage, BSTR baseName,
                            LONG recordingIndex);
    HRESULT GetDiskSettings(LONG mask, VortaDiskLocation* location, LONG* locationConflict, VortaDiskUsage* usage,
                            LONG* usageConflict, BSTR* baseName, LONG* baseNameConflict, LONG* recordingIndex,
                            LONG* recordingIndexConflict, VortaLocalDiskStatus* status1, LONG* status1Conflict,
                            VortaLocalDiskStatus* status2, LONG* status2Conflict, double* size1, LONG* size1Conflict,
                            double* size2, LONG* size2Conflict);
    HRESULT SetTriggerIOSettings(LONG mask, VortaExternalTriggerInMode extTrigIn, VortaExternalTriggerOutMode extTrigOut,
                                 VortaAlarmOutMode alarm, VortaExternalQualifierInMode qualIn);
    HRESULT GetTriggerIOSettings(LONG mask, VortaExternalTriggerInMode* extTrigIn, LONG* extTrigInConflict,
                                 VortaExternalTriggerOutMode* extTrigOut, LONG* extTrigOutConflict,
                                 VortaAlarmOutMode* alarm, LONG* alarmConflict, VortaExternalQualifierInMode* qualIn,
                                 LONG* qualInConflict);
    HRESULT SetBatteryPowerSettings(LONG mask, VARIANT_BOOL autoPower, VARIANT_BOOL autoCharge);
    HRESULT GetBatteryPowerSettings(LONG mask, VARIANT_BOOL* autoPower, LONG* autoPowerConflict,
                                    VARIANT_BOOL* autoCharge, LONG* autoChargeConflict);
    HRESULT SetFrontPanelTypeInfo(VortaMainframeType type, VortaMainframeModel model, VortaFrontpanelType panel,
                                  VortaIsolationType isolation);
    HRESULT GetRemoteStorageLocation(BSTR* location);
    HRESULT PutRemoteStorageLocation(BSTR location);
    // The capabilities of one item of a group (a later bit of the mask overwrites an earlier one).
    HRESULT GetCapabilities(SettingsGroup group, LONG maskBit, VortaSettingType* type, VortaSettingUsage* usage,
                            VARIANT* lower, VARIANT* upper, VARIANT* step, VortaEntryType* entry, VARIANT* list,
                            VARIANT* listEnabled);
    HRESULT RequestAllSettings();
    HRESULT SetDefaultSettings(VortaGuiMode guiMode);
    // The status request (temperatures and fans), as the poll thread runs it.
    HRESULT RequestStatus();

    // --- Information XML ---
    HRESULT ConfigurationString(LONG nestingDepth, BSTR* xml);

    // --- Recorders ---
    // Both make recorder 1 when there is none.
    HRESULT NumRecorders(LONG* count);
    // Only index 1 (E_INVALIDARG otherwise). Not counted: the caller AddRefs the mainframe for
    // as long as it keeps the recorder.
    HRESULT Recorder(LONG index, CRecorder** recorder);
    // Runs every recorder's pending acquisition command; fires StorageActiveStateChanged(true)
    // when one of them started.
    HRESULT SimultaneousExecute();
    // Writes the mainframe's entry into the client's recording (which must answer the recording
    // interface), then every recorder adds its own.
    HRESULT CreateRecording(IDispatch* recording);

    // --- Firmware image loading (image_loader.cpp) ---
    // Sends the image read from `stream` in 392-byte blocks and raises the completion.
    HRESULT LoadModuleImage(IUnknown* stream);
    LONG Completion();
    // The completion step: ignored unless above the current value and below 100; otherwise
    // stored and sent to the mainframe (0x4075) without waiting.
    HRESULT SetCompletion(LONG value);
    // The Type of the information settings.
    HRESULT GetMainframeType(BSTR* type);
    // The firmware version of the information settings (read with `mask`), "%d.%02d.%05d" read
    // into three numbers.
    HRESULT GetFirmwareVersion(LONG mask, LONG* major, LONG* minor, LONG* build);

    // --- Events the acquisition layer raises (CRecorderHost) ---
    const CRoutingTable& HostRoute() const override { return Route(); }
    CMfCommunication* HostLink() const override { return Link(); }
    CDispatcher& HostDispatcher() override { return *dispatcher_; }
    HRESULT GetInfoSettings(LONG mask, BSTR* physicalName, VARIANT_BOOL* physicalNameConflict, BSTR* serialNumber,
                            VARIANT_BOOL* serialNumberConflict, BSTR* type, VARIANT_BOOL* typeConflict,
                            BSTR* softwareVersion, VARIANT_BOOL* softwareVersionConflict) override;
    std::string StoredSerialNumber() const override;
    void ReportAcquisitionStart(int32_t year, int32_t dayOfYear, double secondsOfDay) override;
    void ReportAcquisitionDuration(int64_t milliseconds) override;
    void ReportAcquisitionTimes(double seconds) override;

    // What the mainframe's dispatcher hands on: messages routed to the mainframe itself (none
    // is expected) and broadcasts (0xFFFF: the connection closed).
    void HandleMessage(CReply& reply);
    void HandleBroadcast(uint32_t code);

    // The link, for the connection's activity flag and for tests.
    CMfCommunication& LinkObject() { return *link_; }
    std::u16string StoredPhysicalName();
    // The serial number of the device the link has open; empty while it has none.
    std::string ConnectedSerialNumber();

protected:
    DWORD Run() override;  // the poll thread
    void BeforeDestroy() override;

private:
    explicit CMainframe(const std::string& name);
    ~CMainframe() override;
    // What the last Release does before the object is freed: the poll thread stopped, logged
    // off, the recorder gone, out of the registry. False when the poll thread could not be
    // stopped: the object must then stay allocated.
    bool TearDown();

    // The information settings as the mainframe reports them (request 0x1089).
    struct Info {
        comrt::BStr physicalName, serialNumber, type, softwareVersion;
        LONG physicalConflict = 0, serialConflict = 0, typeConflict = 0, versionConflict = 0;
    };
    // On failure info holds the stored physical name and nothing else.
    HRESULT ReadInfo(LONG mask, Info* info);
    static bool IsServiceAccount(std::u16string_view user, std::u16string_view password);
    // The recorder (made on first use; mainframe_recorder.cpp).
    CRecorder& EnsureRecorder();
    CRecorder* ExistingRecorder();
    void SetRecorderLink(CMfCommunication* link);
    void DestroyRecorder();
    // One round of the recorder's acquisition check; true when an acquisition has just ended.
    bool PollRecorder();
    // Recorder 1 made when needed and set to its defaults.
    void SetRecorderDefaults(VortaGuiMode guiMode);
    HRESULT SendLogOn(std::u16string_view user, std::u16string_view workstation, std::u16string_view password);
    void FireStatus(CReply& reply);
    HRESULT ImageBlock(std::span<const uint8_t> block, LONG* taken);
    void ClearHolder();

    RefPtr<COwnerDispatcher<CMainframe>> dispatcher_;
    std::unique_ptr<CMfCommunication> link_;

    os::CLock holderLock_;
    std::u16string holderUser_;         // at most 32 units
    std::u16string holderWorkstation_;  // at most 63 units
    bool holderIsService_ = false;      // the holder logged on as the service account
    bool holderAnnounced_ = false;      // MainframeOccupied went out for the holder (Free will follow)

    os::CLock settingsLock_;
    MainframeSettings settings_;

    os::CLock recorderLock_;
    std::unique_ptr<CRecorder> recorder_;  // at most one, number 1
    LONG completion_ = 0;

    int32_t connectionCount_ = 0;  // guarded by the global mainframe lock
    std::atomic<bool> loggedOn_{false};
    std::atomic<bool> pollStarted_{false};
    os::ManualResetEvent pollStop_;
};

}  // namespace korax3300

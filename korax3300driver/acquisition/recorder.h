// CRecorder: the driver's model of the one recorder of a Korax3300 mainframe, the acquisition
// unit that samples the four amplifier channels. It keeps the recorder settings (common, sweep,
// timebase, trigger bus, storage), forwards information settings to the mainframe, owns the four
// CChannel objects, starts, stops and follows an acquisition, hands the recorded data to the
// client's recording, and tells its receivers (the automation object) about every change.
//
// Every exchange with the hardware is a request along the recorder's route (the mainframe's
// route plus (DestRecorder, 1)) through the mainframe's link, answered by one reply.
//
// Acquisition states (stored state), with the operation that makes each move:
//   1. idle (0) -> running (1) or one-shot (2): ExecutePendingCommand runs a Run or OneShot
//      that the hardware accepted.
//   2. running or one-shot -> stopped (3): ExecutePendingCommand runs a Stop.
//   3. running or one-shot -> idle: PollAcquisition sees the hardware finish (the data are
//      handed over) or stop, or the state can no longer be read (link gone, error reply,
//      time-out), which ends the acquisition without data.
//   4. stopped -> idle: PollAcquisition sees the hardware report idle, or the state read fails.
#pragma once

#include "acquisition/capabilities.h"
#include "acquisition/recorder_events.h"
#include "acquisition/recorder_host.h"
#include "transport/message_sender.h"
#include "transport/owner_dispatcher.h"

#include <SorvaneDriver.h>
#include <SorvaneRecording.h>

#include <comrt/unknown.h>
#include <os/lock.h>

#include <pugixml.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korax3300 {

class CChannel;
class CRecorder;

// Request codes of the recorder.
namespace recorder_codes {
inline constexpr uint32_t kGetSweep = 0x10AC;
inline constexpr uint32_t kAcquisitionState = 0x1035;
inline constexpr uint32_t kTriggerState = 0x1036;
inline constexpr uint32_t kSetSweep = 0x2022;
inline constexpr uint32_t kSetTimebase = 0x201B;
inline constexpr uint32_t kGetTimebase = 0x1039;
inline constexpr uint32_t kSetExternalTrigger = 0x2024;
inline constexpr uint32_t kTriggerStatus = 0x30B8;
inline constexpr uint32_t kSetStorage = 0x203E;
inline constexpr uint32_t kGetCalibrationInfo = 0x30E7;
inline constexpr uint32_t kSetCalibrationInfo = 0x30E8;
}  // namespace recorder_codes

// The clock divider table of the timebase: 100 MHz / divider are the sampling frequencies.
inline constexpr std::array<LONG, 39> kRateDividers = {
    1,       2,       4,       5,        10,       20,       25,       40,       50,      100,
    200,     250,     400,     500,      1000,     2000,     2500,     4000,     5000,    10000,
    20000,   25000,   40000,   50000,    100000,   200000,   250000,   400000,   500000,  1000000,
    2000000, 2500000, 4000000, 5000000,  10000000, 20000000, 25000000, 50000000, 100000000};
inline constexpr double kBaseClockHz = 100000000.0;
inline constexpr LONG kMinSweepLength = 100;
inline constexpr LONG kMaxSweepLength = 32000000;

// The divider whose frequency lies within 5 % of the requested one, searched from the slowest
// entry to the fastest; 0 when none does.
LONG ChooseClockDivider(double frequencyHz);
// The post-trigger count sent with a sweep of length L at trigger position p percent (without
// the 3 the hardware adds).
LONG PostTriggerCount(LONG sweepLength, double triggerPosition);

class CRecorder : public CEventSourceOf<CRecorderEventReceiver>, public CMessageSender {
public:
    // Copies the host's route and appends (DestRecorder, 1), takes the host's current link and
    // registers its dispatcher "RecorderDispatcher" in the host's dispatcher.
    explicit CRecorder(CRecorderHost& host);
    // Unregisters its dispatcher and destroys its channels.
    ~CRecorder() override;
    CRecorder(const CRecorder&) = delete;
    CRecorder& operator=(const CRecorder&) = delete;

    // Counting is the mainframe's: a reference on the recorder is one on the mainframe.
    void AddRef() { host_.AddRef(); }
    void Release() { host_.Release(); }
    CRecorderHost& Host() { return host_; }

    // The link the recorder and its channels send through; null while logged off.
    void SetLink(CMfCommunication* link);

    // --- Channels (created on first use) ---
    HRESULT NumChannels(LONG* count);
    // 1-based; E_INVALIDARG outside 1 to 4. Not counted: the caller AddRefs what it keeps.
    HRESULT Channel(LONG index, CChannel** channel);
    HRESULT NumCalibrationChannels(LONG* count);
    HRESULT CalibrationChannel(LONG index, CChannel** channel);
    HRESULT NumEventChannels(LONG* count);
    HRESULT NumTimerCounterChannels(LONG* count);
    // The channel with index 0 to 3 (channel number index + 1); created on first use.
    CChannel& ChannelAt(size_t index);

    // --- Acquisition ---
    HRESULT ControlAcquisition(VortaAcquisitionCommand command);
    HRESULT ManualTrigger();
    HRESULT AcquisitionState(VortaAcquisitionState* state);
    HRESULT TriggerState(VortaTriggerState* state);
    // The mainframe's SimultaneousExecute: runs the pending command; *started is true when a
    // Run or OneShot began.
    HRESULT ExecutePendingCommand(bool* started);
    // One round of the mainframe's poll thread; true when an acquisition has just ended.
    bool PollAcquisition();

    // --- Sweep ---
    HRESULT SetSweepSettings(LONG Mask, LONG SweepLength, double TriggerPosition, double Delay, VortaSweepMode Mode,
                             VARIANT_BOOL SweepCountEnabled, LONG SweepCount, LONG SlowSweepLength,
                             double SlowTriggerPosition);
    HRESULT GetSweepSettings(LONG Mask, LONG* SweepLength, LONG* LengthConflict, double* TriggerPosition,
                             LONG* PositionConflict, double* Delay, LONG* DelayConflict, VortaSweepMode* Mode,
                             LONG* ModeConflict, VARIANT_BOOL* SweepCountEnabled, LONG* SweepCountEnabledConflict,
                             LONG* SweepCount, LONG* SweepCountConflict, LONG* SlowSweepLength,
                             LONG* SlowLengthConflict, double* SlowTriggerPosition, LONG* SlowPositionConflict);
    HRESULT GetSweepCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Common ---
    HRESULT SetCommonSettings(LONG Mask, BSTR Name);
    HRESULT GetCommonSettings(LONG Mask, BSTR* Name, LONG* NameConflict);
    HRESULT SetCommonSettingsEx(LONG Mask, BSTR Name, BSTR GroupName, VARIANT_BOOL Enabled);
    HRESULT GetCommonSettingsEx(LONG Mask, BSTR* Name, LONG* NameConflict, BSTR* GroupName, LONG* GroupNameConflict,
                                VARIANT_BOOL* Enabled, LONG* EnabledConflict);
    HRESULT GetCommonCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Timebase ---
    HRESULT SetTimebaseSettings(LONG Mask, double HighSamplingFrequency, double LowSamplingFrequency,
                                VortaClockSource ClkSource);
    HRESULT GetTimebaseSettings(LONG Mask, double* HighSamplingFrequency, LONG* HighSamplingFrequencyConflict,
                                double* LowSamplingFrequency, LONG* LowSamplingFrequencyConflict,
                                VortaClockSource* ClkSource, LONG* ClkSourceConflict);
    HRESULT SetTimebaseSettingsEx(LONG Mask, double HighSamplingFrequency, double LowSamplingFrequency,
                                  VortaClockSource ClkSource, LONG ExternalClockDivider);
    HRESULT GetTimebaseSettingsEx(LONG Mask, double* HighSamplingFrequency, LONG* HighSamplingFrequencyConflict,
                                  double* LowSamplingFrequency, LONG* LowSamplingFrequencyConflict,
                                  VortaClockSource* ClkSource, LONG* ClkSourceConflict, LONG* ExternalClockDivider,
                                  LONG* ExternalClockDividerConflict);
    HRESULT GetTimebaseCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Trigger bus ---
    HRESULT SetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode MasterSlaveBusMode,
                                  VortaTriggerBusMode TriggerBus1Mode, VortaTriggerBusMode TriggerBus2Mode,
                                  VortaTriggerBusMode TriggerBus3Mode, VARIANT_BOOL ExternalTriggerInEnabled,
                                  VARIANT_BOOL ExternalTriggerOutEnabled, VARIANT_BOOL AutoTriggerEnabled,
                                  VARIANT_BOOL AlarmOutEnabled);
    HRESULT GetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode* MasterSlaveBusMode,
                                  LONG* MasterSlaveBusModeConflict, VortaTriggerBusMode* TriggerBus1Mode,
                                  LONG* TriggerBus1ModeConflict, VortaTriggerBusMode* TriggerBus2Mode,
                                  LONG* TriggerBus2ModeConflict, VortaTriggerBusMode* TriggerBus3Mode,
                                  LONG* TriggerBus3ModeConflict, VARIANT_BOOL* ExternalTriggerInEnabled,
                                  LONG* ExternalTriggerInModeConflict, VARIANT_BOOL* ExternalTriggerOutEnabled,
                                  LONG* ExternalTriggerOutEnabledConflict, VARIANT_BOOL* AutoTriggerEnabled,
                                  LONG* AutoTriggerEnabledConflict, VARIANT_BOOL* AlarmOutEnabled,
                                  LONG* AlarmOutEnabledConflict);
    HRESULT GetTriggerBusCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Information (the mainframe's, with the physical name "Recorder A") ---
    HRESULT SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion);
    HRESULT GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                            LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                            LONG* SoftwareVersionConflict);
    HRESULT GetInfoCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Storage ---
    HRESULT SetStorageSettings(LONG Mask, VortaStorageMode StorageMode, VortaRecordingMode RecordingMode,
                               double RecordingTimeHistory, double PostTriggerRecordingTime);
    HRESULT GetStorageSettings(LONG Mask, VortaStorageMode* StorageMode, LONG* StorageModeConflict,
                               VortaRecordingMode* RecordingMode, LONG* RecordingModeConflict,
                               double* RecordingTimeHistory, LONG* RecordingTimeHistoryConflict,
                               double* PostTriggerRecordingTime, LONG* PostTriggerRecordingTimeConflict);
    HRESULT GetStorageCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Calibration information of the recorder ---
    HRESULT GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict,
                               DATE* VerificationDate, LONG* VerificationDateConflict, BSTR* CalibrationLab,
                               LONG* CalibrationLabConflict, BSTR* VerificationLab, LONG* VerificationLabConflict);
    HRESULT SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                               BSTR VerificationLab);

    // --- Whole-recorder operations ---
    HRESULT SetDefaultSettings(VortaGuiMode guiMode);
    HRESULT RequestAllSettings();
    HRESULT ReloadSettingsStarting();
    HRESULT ReloadSettingsFinished();
    HRESULT ConfigurationString(LONG nestingDepth, BSTR* xml);
    // The "Recorder" element appended to `parent`, channels nested when the depth is above 1.
    void InformationElement(pugi::xml_node parent, LONG nestingDepth);

    // --- The client's recording ---
    // Adds the recorder's entry (and its channels' entries) under the mainframe entry, which
    // must answer IRecordingMainframeEntry; E_FAIL otherwise or when no entry is returned.
    HRESULT CreateRecording(IDispatch* mainframeEntry);
    void CloseRecording();

    // The owner dispatcher hands messages and broadcasts ending at the recorder here: the
    // recorder has no unsolicited messages, so they are discarded.
    void HandleMessage(CReply&) {}
    void HandleBroadcast(uint32_t) {}

    // Values the channels need.
    const std::u16string& SerialText() const { return serial_; }
    double HighSamplingFrequency();
    CDispatcher& Dispatcher() { return *dispatcher_; }

private:
    struct SweepSettings {
        LONG length = 100000;
        double position = 20;
        double delay = 0;
        LONG mode = 1;
        VARIANT_BOOL countEnabled = 1;
        LONG count = 1;
        LONG slowLength = 2500;
        double slowPosition = 20;
    };
    struct TimebaseSettings {
        double high = 100000000;
        double low = 0;
        double baseClock = kBaseClockHz;
        LONG clockSource = 0;
        LONG divider = 1;
    };
    struct TriggerBusSettings {
        std::array<LONG, 4> modes = {0, 0, 0, 0};
        VARIANT_BOOL externalIn = 1;
        VARIANT_BOOL externalOut = 0;
        VARIANT_BOOL autoTrigger = 0;
        VARIANT_BOOL alarmOut = 0;
    };
    struct StorageSettings {
        LONG storageMode = 1;
        LONG recordingMode = 0;
        double timeHistory = 10;
        double postTriggerTime = 2;
    };

    void EnsureChannels();
    void ResetToDefaults();
    // Request 0x2022 with the stored sweep: mask, L, P + 3; P is kept as the last post-trigger count.
    HRESULT SendSweep(LONG mask);
    // Request 0x30B8: the four integers of the trigger status.
    HRESULT ReadTriggerStatus(std::array<int32_t, 4>* status);
    HRESULT ReadHardwareState(int32_t* state);
    void Progress(double adjustment);
    // The end of an acquisition as the poll sees it: `finished` when the hardware reported 0 (the
    // data are handed over); `triggerState` is the trigger event to fire, none for no event.
    void EndAcquisition(bool finished, std::optional<VortaTriggerState> triggerState);
    HRESULT HandOver();
    void FireSweepChanged();
    void FireCommonChanged(LONG mask);

    CRecorderHost& host_;  // the owning mainframe; outlives the recorder
    os::CLock lock_;
    std::vector<std::unique_ptr<CChannel>> channels_;
    RefPtr<COwnerDispatcher<CRecorder>> dispatcher_;
    ComPtr<IRecordingRecorderEntry> recording_;

    std::u16string physicalName_ = u"Recorder A";
    std::u16string serial_;
    std::u16string type_ = u"KORAX3300";
    std::u16string softwareVersion_ = u"0.00.0000";
    std::u16string name_ = u"Recorder A";
    std::u16string groupName_ = u"Group1";
    VARIANT_BOOL enabled_ = 1;

    SweepSettings sweep_;
    TimebaseSettings timebase_;
    TriggerBusSettings triggerBus_;
    StorageSettings storage_;

    LONG state_ = 0;
    std::optional<LONG> pendingCommand_;
    LONG oneShot_ = 0;
    int64_t startTime_ = 0;
    LONG lastPostTriggerCount_ = 1;
};

}  // namespace korax3300

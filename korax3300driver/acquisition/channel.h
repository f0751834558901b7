// CChannel: the driver's model of one fibre-isolated amplifier channel of a Korax3300
// recorder (a recorder has four). It keeps the channel's settings, exchanges those the hardware
// owns (enable, signal coupling, input range, filter type, trigger levels, calibration
// information and values, amplifier power, information texts) through requests along its route
// (the recorder's route plus (DestChannel, channel number)), keeps the other settings of the
// family's channel model itself, reads samples, converts between physical values and user
// units, and reports every change to its receivers.
//
// Units: the input range and the trigger levels are kept physical (volts); callers see user
// values, multiplier × physical (+ the user offset for levels and actual range values). The
// multiplier is never 0: a user scaling with multiplier 0 is refused, so every conversion back
// to physical values is defined.
//
// Reading samples: the channel's samples lie in a block of 0x10000000 bytes at byte
// (channel number − 1) × 0x10000000 of the recorder's memory, written as a ring. The hardware
// reports the write position W (bytes within the block) and whether the ring has wrapped; the
// last N samples end at W and, on a wrapped ring, may continue from the block's end.
#pragma once

#include "acquisition/capabilities.h"
#include "acquisition/channel_events.h"
#include "transport/dispatcher.h"
#include "transport/message_sender.h"

#include <SorvaneDriver.h>
#include <SorvaneRecording.h>

#include <comrt/unknown.h>
#include <os/lock.h>

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korax3300 {

class CRecorder;

namespace channel_codes {
inline constexpr uint32_t kGetCommon = 0x103D;
inline constexpr uint32_t kSetCommon = 0x201C;
inline constexpr uint32_t kGetCoupling = 0x1040;
inline constexpr uint32_t kSetCoupling = 0x201D;
inline constexpr uint32_t kGetRange = 0x104A;
inline constexpr uint32_t kSetRange = 0x2021;
inline constexpr uint32_t kGetFilter = 0x104E;
inline constexpr uint32_t kSetFilter = 0x2023;
inline constexpr uint32_t kGetTrigger = 0x1058;
inline constexpr uint32_t kSetTrigger = 0x2028;
inline constexpr uint32_t kGetCalInfo = 0x106C;
inline constexpr uint32_t kSetCalInfo = 0x2030;
inline constexpr uint32_t kGetCalValue = 0x107E;
inline constexpr uint32_t kSetCalValue = 0x2035;
inline constexpr uint32_t kSetCalMode = 0x1085;
inline constexpr uint32_t kGetCalMode = 0x1086;
inline constexpr uint32_t kGetInfo = 0x1087;
inline constexpr uint32_t kSetInfo = 0x2036;
inline constexpr uint32_t kGetPower = 0x10A9;
inline constexpr uint32_t kSetPower = 0x203D;
inline constexpr uint32_t kScaling = 0x1082;
inline constexpr uint32_t kSamples = 0x1034;
}  // namespace channel_codes

// The geometry of a channel's sample block and of one read.
inline constexpr uint32_t kChannelBlockBytes = 0x10000000;
inline constexpr uint32_t kChannelBlockSamples = kChannelBlockBytes / 2;
inline constexpr uint32_t kMaxChunkSamples = 0x100000;
inline constexpr uint32_t kSampleReadTimeoutMs = 10000;

// Where the last `count` samples lie, from the write position and the wrapped flag: the byte
// offset of the first one within the block and how many there are (fewer when the ring has
// not yet been filled that far). `count` is at most kChannelBlockSamples.
struct SamplePlan {
    uint32_t start = 0;
    uint32_t count = 0;
};
SamplePlan PlanSampleRead(uint32_t writePosition, bool wrapped, uint32_t count);
// The write position W from the raw value the device reports: (raw & 0x0FFFFFFF) − 4, taken
// modulo the block, rounded down to a whole sample.
uint32_t WritePositionFromRaw(int32_t raw);
// The sample count of the next read at byte offset `address` with `remaining` samples to go:
// at most kMaxChunkSamples, and never past the block's end.
uint32_t ChunkSamples(uint32_t address, uint32_t remaining);

class CChannel : public CEventSourceOf<CChannelEventReceiver>, public CMessageSender {
public:
    // Gives itself the recorder's route plus (DestChannel, index + 1), the defaults for its
    // index, and registers its dispatcher "Ch %02d" in the recorder's dispatcher.
    CChannel(CRecorder& recorder, size_t index);
    ~CChannel() override;
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    // Counting is the mainframe's (through the recorder).
    void AddRef();
    void Release();
    size_t Index() const { return index_; }
    LONG Number() const { return LONG(index_ + 1); }
    CRecorder& Recorder() { return recorder_; }

    // --- Common and notes ---
    HRESULT SetScCommonSettings(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name, OLE_COLOR PrimaryColor,
                                OLE_COLOR SecondaryColor, LONG SignalConditionerType);
    HRESULT GetScCommonSettings(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* PrimaryColor,
                                LONG* PrimaryColorConflict, OLE_COLOR* SecondaryColor, LONG* SecondaryColorConflict,
                                LONG* SignalConditionerType, LONG* SignalConditionerTypeConflict);
    HRESULT SetScCommonSettingsEx(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name, OLE_COLOR PrimaryColor,
                                  OLE_COLOR SecondaryColor, LONG SignalConditionerType, BSTR Note1, BSTR Note2,
                                  BSTR Note3, BSTR Note4);
    HRESULT GetScCommonSettingsEx(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                  LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* PrimaryColor,
                                  LONG* PrimaryColorConflict, OLE_COLOR* SecondaryColor,
                                  LONG* SecondaryColorConflict, LONG* SignalConditionerType,
                                  LONG* SignalConditionerTypeConflict, BSTR* Note1, LONG* Note1Status, BSTR* Note2,
                                  LONG* Note2Status, BSTR* Note3, LONG* Note3Status, BSTR* Note4, LONG* Note4Status);
    HRESULT GetScCommonCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);
    HRESULT SetUserNote(LONG Mask, LONG Index, BSTR Note);
    HRESULT GetUserNote(LONG Mask, LONG Index, BSTR* Note, LONG* NoteConflict);

    // --- Coupling ---
    HRESULT SetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling InCoupling,
                                  VortaSignalCoupling SigCoupling, double MeasuringPeriod, double ReferenceLevel,
                                  double Impedance);
    HRESULT GetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling* InCoupling,
                                  LONG* InCouplingConflict, VortaSignalCoupling* SigCoupling,
                                  LONG* SigCouplingConflict, double* MeasuringPeriod, LONG* PeriodConflict,
                                  double* ReferenceLevel, LONG* RefLevelConflict, double* Impedance,
                                  LONG* ImpedanceConflict);
    HRESULT GetScCouplingCapabilities(VortaScMode ScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- User scaling ---
    HRESULT SetScUserScalingSettings(VortaScMode ScMode, LONG Mask, double Multiplier, double Offset, BSTR UserUnits);
    HRESULT GetScUserScalingSettings(VortaScMode ScMode, LONG Mask, double* Multiplier, LONG* MultiplierConflict,
                                     double* Offset, LONG* OffsetConflict, BSTR* UserUnits, LONG* UserUnitsConflict);
    HRESULT GetScUserScalingCapabilities(VortaScMode ScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Input range ---
    HRESULT SetScInputRangeSettings(VortaScMode ScMode, LONG Mask, double UpperValue, double LowerValue,
                                    double ActualUpperValue, double ActualLowerValue, double Span, double Offset,
                                    double Gain, VARIANT_BOOL VariableGain);
    HRESULT GetScInputRangeSettings(VortaScMode ScMode, LONG Mask, double* UpperValue, LONG* UpperValueConflict,
                                    double* LowerValue, LONG* LowerValueConflict, double* ActualUpperValue,
                                    LONG* ActualUpperValueConflict, double* ActualLowerValue,
                                    LONG* ActualLowerValueConflict, double* Span, LONG* SpanConflict, double* Offset,
                                    LONG* OffsetConflict, double* Gain, LONG* GainConflict,
                                    VARIANT_BOOL* VariableGain, LONG* VariableGainConflict);
    HRESULT GetScInputRangeCapabilities(VortaScMode ScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Filter ---
    HRESULT SetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType Type, VortaFilterMode Mode,
                                double TrackingRatio, double Frequency);
    HRESULT GetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType* Type, LONG* TypeConflict,
                                VortaFilterMode* Mode, LONG* ModeConflict, double* TrackingRatio,
                                LONG* TrackingRatioConflict, double* Frequency, LONG* FrequencyConflict);
    HRESULT GetScFilterCapabilities(VortaScMode ScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Trigger levels ---
    HRESULT SetTriggerLevels(LONG Mask, VortaTriggerMode TriggerMode, double PrimaryLevel, double SecondaryLevel,
                             VortaTriggerDirection Direction, double Hysteresis,
                             VARIANT_BOOL DeltaTimeTriggerWindowEnabled, double DeltaTimeTriggerWindow,
                             LONG ChannelSelect);
    HRESULT GetTriggerLevels(LONG Mask, VortaTriggerMode* TriggerMode, LONG* ModeConflict, double* PrimaryLevel,
                             LONG* PrimaryLevelConflict, double* SecondaryLevel, LONG* SecondaryLevelConflict,
                             VortaTriggerDirection* Direction, LONG* DirectionConflict, double* Hysteresis,
                             LONG* HysteresisConflict, VARIANT_BOOL* DeltaTimeTriggerWindowEnabled,
                             LONG* DeltaTimeTriggerWindowEnabledConflict, double* DeltaTimeTriggerWindow,
                             LONG* DeltaTimeTriggerWindowConflict, LONG* ChannelSelect, LONG* ChannelSelectConflict);
    HRESULT GetTriggerLevelsCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Alarm (kept by the driver) ---
    HRESULT SetAlarmSettings(LONG Mask, VortaAlarmMode AlarmMode, double PrimaryLevel, double SecondaryLevel,
                             VortaTriggerDirection Direction, LONG ChannelSelect);
    HRESULT GetAlarmSettings(LONG Mask, VortaAlarmMode* AlarmMode, LONG* ModeConflict, double* PrimaryLevel,
                             LONG* PrimaryLevelConflict, double* SecondaryLevel, LONG* SecondaryLevelConflict,
                             VortaTriggerDirection* Direction, LONG* DirectionConflict, LONG* ChannelSelect,
                             LONG* ChannelSelectConflict);
    HRESULT GetAlarmCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Groups the driver only keeps ---
    HRESULT SetScExcitationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL Enable, VortaExcitationType Type,
                                    double Voltage, double Current);
    HRESULT GetScExcitationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* Enable, LONG* EnableConflict,
                                    VortaExcitationType* Type, LONG* TypeConflict, double* Voltage,
                                    LONG* VoltageConflict, double* Current, LONG* CurrentConflict);
    HRESULT SetScBridgeSetupSettings(VortaScMode ScMode, LONG Mask, double Sensitivity,
                                     VortaCompletionType CompletionType);
    HRESULT GetScBridgeSetupSettings(VortaScMode ScMode, LONG Mask, double* Sensitivity, LONG* SensitivityConflict,
                                     VortaCompletionType* CompletionType, LONG* CompletionTypeConflict);
    HRESULT SetScBridgeCalibrationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL InternalShuntUsed,
                                           double ShuntValue, VortaCalibrationSource CalibrationSource,
                                           double ShuntDeflection, VARIANT_BOOL ShuntAutoCalEnabled,
                                           LONG GroupCalSelection, VortaCalibrationStatus CalibrationStatus);
    HRESULT GetScBridgeCalibrationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* InternalShuntUsed,
                                           LONG* InternalShuntUsedConflict, double* ShuntValue,
                                           LONG* ShuntValueConflict, VortaCalibrationSource* CalibrationSource,
                                           LONG* CalibrationSourceConflict, double* ShuntDeflection,
                                           LONG* ShuntDeflectionConflict, VARIANT_BOOL* ShuntAutoCalEnabled,
                                           LONG* AutoCalEnabledConflict, LONG* GroupCalSelection,
                                           LONG* GroupCalSelectionConflict, VortaCalibrationStatus* CalibrationStatus,
                                           LONG* CalibrationStatusConflict);
    HRESULT SetScBridgeBalancingSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL AutoBalancingEnabled,
                                         double BalanceValue, LONG GroupBalanceSelection,
                                         VortaBalanceStatus BalanceStatus);
    HRESULT GetScBridgeBalancingSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* AutoBalancingEnabled,
                                         LONG* AutoBalancingEnabledConflict, double* BalanceValue,
                                         LONG* BalanceValueConflict, LONG* GroupBalanceSelection,
                                         LONG* GroupBalanceSelectionConflict, VortaBalanceStatus* BalanceStatus,
                                         LONG* BalanceStatusConflict);
    HRESULT SetPulseDetectorSettings(LONG Mask, VortaPulseDetectorMode DetectorMode, double PulseDetectorWindow);
    HRESULT GetPulseDetectorSettings(LONG Mask, VortaPulseDetectorMode* DetectorMode, LONG* DetectorModeConflict,
                                     double* PulseDetectorWindow, LONG* PulseDetectorWindowConflict);
    HRESULT SetRepeatTimersSettings(LONG Mask, VortaTimerMode TimerMode, double TimerWindowStart,
                                    double TimerWindowWidth, double EventHoldOffTime, LONG EventOccurrences);
    HRESULT GetRepeatTimersSettings(LONG Mask, VortaTimerMode* TimerMode, LONG* TimerModeConflict,
                                    double* TimerWindowStart, LONG* TimerWindowStartConflict,
                                    double* TimerWindowWidth, LONG* TimerWindowWidthConflict,
                                    double* EventHoldOffTime, LONG* EventHoldOffTimeConflict, LONG* EventOccurrences,
                                    LONG* EventOccurrencesConflict);
    HRESULT SetScThermoCoupleSettings(VortaScMode Mode, LONG Mask, VortaThermoCoupleType Type,
                                      VortaThermoCoupleScale Scale);
    HRESULT GetScThermoCoupleSettings(VortaScMode Mode, LONG Mask, VortaThermoCoupleType* Type, LONG* TypeConflict,
                                      VortaThermoCoupleScale* Scale, LONG* ScaleConflict);
    HRESULT SetTestSignalSettings(LONG Mask, VortaTestSignalType Type, VortaTestSignalMode Mode, double Frequency,
                                  double Amplitude, double Offset);
    HRESULT GetTestSignalSettings(LONG Mask, VortaTestSignalType* Type, LONG* TypeConflict, VortaTestSignalMode* Mode,
                                  LONG* ModeConflict, double* Frequency, LONG* FrequencyConflict, double* Amplitude,
                                  LONG* AmplitudeConflict, double* Offset, LONG* OffsetConflict);
    // The capabilities of every group the hardware does not have: not supported, whatever the bit.
    HRESULT GetUnsupportedCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);

    // --- Calibration information and values ---
    HRESULT GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict,
                               DATE* VerificationDate, LONG* VerificationDateConflict, BSTR* CalibrationLab,
                               LONG* CalibrationLabConflict, BSTR* VerificationLab, LONG* VerificationLabConflict);
    HRESULT SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                               BSTR VerificationLab);
    HRESULT GetCalibrationInformationCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);
    HRESULT get_CalValue(VortaCalValue Index, double* Value);
    HRESULT put_CalValue(VortaCalValue Index, double Value);
    HRESULT get_CalibrationMode(VARIANT_BOOL* Mode);
    HRESULT put_CalibrationMode(VARIANT_BOOL Mode);
    HRESULT get_ShuntResistorActive(VARIANT_BOOL* Active);
    HRESULT put_ShuntResistorActive(VARIANT_BOOL Active);
    HRESULT SetFrontPanelTypeInfo(VortaMainframeType MainframeType, VortaMainframeModel MainframeModel,
                                  VortaFrontpanelType FrontpanelType, VortaIsolationType IsolationType);
    HRESULT GetFrontPanelTypeInfo(VortaMainframeType* MainframeType, VortaMainframeModel* MainframeModel,
                                  VortaFrontpanelType* FrontpanelType, VortaIsolationType* IsolationType);
    HRESULT GetAverageADC(double* Value);

    // --- Information and power ---
    HRESULT SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion);
    HRESULT GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                            LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                            LONG* SoftwareVersionConflict);
    HRESULT GetInfoCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS);
    HRESULT SetPowerControlSettings(LONG MaskBit, VARIANT_BOOL AmplifierPowerEnabled, VARIANT_BOOL AmplifierOutEnabled,
                                    VortaChPowerStatus PowerStatus);
    HRESULT GetPowerControlSettings(LONG Mask, VARIANT_BOOL* AmplifierPowerEnabled,
                                    LONG* AmplifierPowerEnabledConflict, VARIANT_BOOL* AmplifierOutEnabled,
                                    LONG* AmplifierOutEnabledConflict, VortaChPowerStatus* PowerStatus,
                                    LONG* PowerStatusConflict);

    // --- Data ---
    // N samples of a fresh acquisition of N samples, triggered manually; value = Y0 + sample × YStep.
    HRESULT GetSnapshot(LONG NumSamples, VARIANT* Samples, double* Y0, double* YStep);
    // Y0 and YStep of a sample in user units, from the hardware's scaling (0x1082) combined with
    // the input range and the user scaling; *average (optional) is the average converter value.
    HRESULT VerticalScaling(double* y0, double* yStep, double* average = nullptr);
    // The enabled value as the hardware reports it (0x103D).
    HRESULT ReadEnabled(bool* enabled);
    // The write position W and the wrapped flag (0x1034).
    HRESULT ReadWritePosition(uint32_t* position, bool* wrapped);
    // The last `count` samples of the latest sweep (fewer when the ring holds fewer). E_FAIL for
    // a disabled channel; a read that fails ends with its failure, nothing is made up.
    HRESULT ReadSamples(uint32_t count, std::vector<int16_t>* samples);
    // The same samples, handed to `piece` chunk by chunk as they are read: the index of the
    // chunk's first sample, the number of samples the read gives in all, and the reply's array of
    // 16-bit integers (valid during the call). A failure of `piece` ends the read with it
    // (*pieceFailed set); nothing of a sweep is kept in memory beyond one chunk.
    using SamplePiece = std::function<HRESULT(uint32_t first, uint32_t total, const VARIANT& chunk)>;
    HRESULT ReadSamples(uint32_t count, const SamplePiece& piece, bool* pieceFailed = nullptr);

    // --- Unsupported ---
    HRESULT get_PropertyItem(BSTR Name, VARIANT* Value);
    HRESULT put_PropertyItem(BSTR Name, VARIANT Value);
    HRESULT StartAutoBalance();
    HRESULT StartAutoCalibrate();
    HRESULT GetDataConfiguration(LONG* StartBit, LONG* Width, VortaChannelDataType* Type);
    HRESULT SubscribeMonitorData();

    // --- Used by the recorder ---
    HRESULT SetDefaultSettings(VortaGuiMode guiMode);
    HRESULT RequestAllSettings();
    HRESULT ReloadSettingsStarting();
    HRESULT ReloadSettingsFinished();
    void IdlePoll();
    // The "Channel" element appended to `parent`.
    void InformationElement(pugi::xml_node parent, LONG nestingDepth);
    HRESULT ConfigurationString(LONG nestingDepth, BSTR* xml);
    HRESULT AddToRecording(IRecordingRecorderEntry* recorderEntry);
    void ForgetRecording();

    // The amplifier kind from 0x10A9: 1 MV (low 16 bits of the identification all ones), 2 HV
    // (another non-zero identification), 0 none.
    HRESULT ReadAmplifierKind(LONG* kind);
    double Multiplier();

private:
    struct Settings {
        LONG mode = 0;
        VARIANT_BOOL enabled = 1;
        std::u16string name;
        OLE_COLOR primary = 0, secondary = 0;
        std::array<std::u16string, 4> notes;
        LONG inputCoupling = 0, signalCoupling = 1;
        double period = 0.1, referenceLevel = 0, impedance = 1000000;
        double upper = 10, lower = -10, span = 20, centre = 0, gain = 11;
        VARIANT_BOOL variableGain = 0;
        LONG filterType = 5, filterMode = 1;
        double trackingRatio = 25, filterFrequency = 10000000;
        LONG triggerMode = 0;
        double primaryLevel = 1, secondaryLevel = -1;
        LONG direction = 0;
        double hysteresis = 1;
        VARIANT_BOOL deltaEnabled = 0;
        double deltaWindow = 0.001;
        double multiplier = 1, userOffset = 0;
        std::u16string units = u"V";
        LONG alarmMode = 0;
        double alarmPrimary = 1, alarmSecondary = -1;
        LONG alarmDirection = 0, alarmChannelSelect = 0;
        LONG pulseMode = 0;
        double pulseWindow = 0;
        LONG timerMode = 0;
        double timerStart = 0.1, timerWidth = 0.1, holdOff = 0.001;
        LONG occurrences = 1;
        VARIANT_BOOL excitationEnabled = 0;
        LONG excitationType = 2;
        double excitationVoltage = 0, excitationCurrent = 0;
        double sensitivity = 0;
        LONG completionType = 2;
        VARIANT_BOOL internalShunt = 0;
        double shuntValue = 0;
        LONG calibrationSource = 1;
        double shuntDeflection = 0;
        VARIANT_BOOL autoCalibration = 0;
        LONG groupCalibration = 0, calibrationStatus = 3;
        VARIANT_BOOL autoBalancing = 0;
        double balanceValue = 0;
        LONG groupBalance = 0, balanceStatus = 4;
        LONG thermoType = 0, thermoScale = 0;
        LONG testType = 3, testMode = 0;
        double testFrequency = 100, testAmplitude = 10, testOffset = 0;
        VARIANT_BOOL powerEnabled = 1, outputEnabled = 1;
        VARIANT_BOOL shuntActive = 0;
        LONG mainframeType = 0, mainframeModel = 0, frontpanelType = 9, isolationType = 3;
        std::u16string physicalName, serial, type, softwareVersion;
        LONG rateClass = 1;
    };

    // The defaults of the table for this channel's index; name, units and notes are kept when
    // `keepTexts` is set.
    void ResetToDefaults(bool keepTexts);
    // The not-physical flag of a request: 1, or 0 when the mask asks for physical values.
    static int32_t NotPhysical(LONG mask) { return (mask & 0x8000) ? 0 : 1; }
    HRESULT SendTriggerLevels(LONG mask, LONG channelSelect);
    CCapability RangeCapability(LONG bit, double multiplier) const;
    CCapability TriggerCapability(LONG bit, const Settings& s) const;
    void FireUserNotes();
    void FireRangeRead();
    void FireTriggerRead();
    Settings Snapshot();

    CRecorder& recorder_;  // the owner; outlives its channels
    RefPtr<CDispatcher> dispatcher_;
    size_t index_;
    bool reloading_ = false;
    ComPtr<IRecordingChannelEntry> recording_;
    LONG lastAmplifierKind_ = -1;
    os::CLock lock_;
    Settings s_;
};

// CCalpoint: one adjustable calibration point of a channel (a VortaCalPoint kind). Its value
// lives in the hardware (0x107E reads, 0x2035 writes); the point keeps its limits and centre, the
// current value and the last value written. It holds a reference on its channel while it lives.
class CCalpoint {
public:
    // Sets the kind's limits and centre and reads the current value. The point is made whatever
    // the read gives: a failed read leaves the value 0 and is the result.
    static HRESULT Create(CChannel& channel, VortaCalPoint kind, std::unique_ptr<CCalpoint>* out);
    ~CCalpoint();
    CCalpoint(const CCalpoint&) = delete;
    CCalpoint& operator=(const CCalpoint&) = delete;

    // value + change, limited to the point's range; *status is OutOfRange when it was limited.
    HRESULT Adjust(double change, VortaCalStatus* status);
    HRESULT Reset();
    HRESULT Restore();
    double Value() const { return value_; }
    double Lower() const { return lower_; }
    double Upper() const { return upper_; }

private:
    CCalpoint(CChannel& channel, VortaCalPoint kind);
    HRESULT Write();

    CChannel& channel_;  // counted while the point exists
    VortaCalPoint kind_;
    double upper_ = 1e30, lower_ = -1e30, centre_ = 0, value_ = 0, lastWritten_ = 0;
};

}  // namespace korax3300

// CDrvRecorder: the recorder automation object (IDrvCtrlRecorder), which the mainframe object
// hands out for recorder 1. A thin wrapper over the model recorder (CRecorder): every method is
// the model operation of the same name, a failure carries its text as error information, and the
// model's change callbacks reach the client as _IDrvCtrlRecorderEvents through the one
// connection point, which takes any sink that offers IDispatch. Events are fired on the thread
// of the change (a client's calling thread, or the mainframe's poll thread) and not marshalled.
//
// The object holds a reference on the mainframe while it is attached to the recorder (from its
// making until it goes), so the model tree lives as long as the client keeps this object; each
// call to Channel or CalibrationChannel gives a new channel object.
#include "automation/drv_objects.h"

#include "acquisition/recorder.h"

#include <SorvaneDriver.h>

#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>

namespace korax3300 {
namespace {

// Joins a COM client to one model recorder in two directions. Inward, an interface method wraps
// its arguments in a lambda that link_.Call runs on the CRecorder. Outward, the model calls an
// override of CRecorderEventReceiver, and Event fires the matching Fire_ method to the sinks
// connected to this object. The only data member is link_, so settings are neither cached nor
// compared here, and a read asks the model again. The two directions may run at once on different
// threads. Attachment lasts from the constructor to the destructor, which must take the object out
// of the receiver list before its bases go.
class CDrvRecorder final
    : public comrt::Object<CDrvRecorder, comrt::DispatchImpl<IDrvCtrlRecorder>,
                           comrt::SupportErrorInfoImpl<IDrvCtrlRecorder>, comrt::ConnectionPointContainerImpl>,
      public CProxy_IDrvCtrlRecorderEvents<CDrvRecorder>,
      public CRecorderEventReceiver {
public:
    explicit CDrvRecorder(CRecorder& recorder) {
        // The connection point has to exist before Attach. From the moment the object is in the
        // receiver list another thread may deliver a change, and firing it looks for this
        // connection point.
        AddConnectionPoint(DIID__IDrvCtrlRecorderEvents, comrt::SinkRule::Dispatch);
        // This stays the last step of the constructor. link_ and the bases are complete by now,
        // and as the class is final, a callback that arrives at once already reaches the overrides
        // below.
        link_.Attach(&recorder, this);
    }
    // CModelLink's own destructor does not detach, so this call is what returns the mainframe
    // reference and removes the pointer from the receiver list. It belongs in the destructor body,
    // where the overrides and the connection point still exist for an event that is being
    // delivered while RemoveReceiver waits for the list.
    ~CDrvRecorder() override { link_.Detach(this); }

    // ---- IDrvCtrlRecorder: each is the model operation of the same name ----
    HRESULT get_NumChannels(LONG* pVal) override {
        // The pattern for the forwarding methods: Call takes a reference on the model, runs the
        // lambda, drops the reference and turns a failed HRESULT into error information. Capturing
        // by reference is sound because Call runs the lambda before it returns and does not keep
        // it. pVal goes to the model unchecked.
        return link_.Call([&](CRecorder& r) { return r.NumChannels(pVal); });
    }
    HRESULT get_Channel(LONG Index, IDrvCtrlChannel** pVal) override {
        // The model's result is a CChannel, which a client cannot use, so ChannelObject wraps it.
        // It runs inside Call because the channel found is borrowed and needs the recorder's
        // reference until the new object has taken its own.
        return link_.Call([&](CRecorder& r) { return ChannelObject(r, Index, IID_IDrvCtrlChannel, pVal); });
    }
    HRESULT ControlAcquisition(VortaAcquisitionCommand Cmd) override {
        // The returned HRESULT is the model's answer to the command. The acquisition state has its
        // own way out, through get_AcquisitionState and the AcquisitionStateChanged event, so
        // success here should not be read as a state.
        return link_.Call([&](CRecorder& r) { return r.ControlAcquisition(Cmd); });
    }
    HRESULT SetSweepSettings(LONG Mask, LONG SweepLength, DOUBLE TriggerPosition, DOUBLE Delay, VortaSweepMode Mode,
                             VARIANT_BOOL SweepCountEnabled, LONG SweepCount, LONG SlowSweepLength,
                             DOUBLE SlowTriggerPosition) override {
        // Call holds link_'s mutex only while it copies the pointer and adds the reference, not
        // while the lambda runs. A change event raised inside this call can therefore reach a sink
        // that calls another method of this object without blocking on that mutex.
        return link_.Call([&](CRecorder& r) {
            // The argument order must match the model's exactly. LONG, DOUBLE and VARIANT_BOOL
            // convert to each other implicitly, so two exchanged arguments, such as SweepLength
            // and TriggerPosition, would still compile and only truncate or misplace a value.
            return r.SetSweepSettings(Mask, SweepLength, TriggerPosition, Delay, Mode, SweepCountEnabled, SweepCount,
                                      SlowSweepLength, SlowTriggerPosition);
        });
    }
    HRESULT GetSweepSettings(LONG Mask, LONG* SweepLength, LONG* LengthConflict, DOUBLE* TriggerPosition,
                             LONG* PositionConflict, DOUBLE* Delay, LONG* DelayConflict, VortaSweepMode* Mode,
                             LONG* ModeConflict, VARIANT_BOOL* SweepCountEnabled, LONG* SweepCountEnabledConflict,
                             LONG* SweepCount, LONG* SweepCountConflict, LONG* SlowSweepLength,
                             LONG* SlowLengthConflict, DOUBLE* SlowTriggerPosition,
                             LONG* SlowPositionConflict) override {
        return link_.Call([&](CRecorder& r) {
            // After Mask come eight pairs of a value and its conflict pointer. From
            // SweepCountEnabledConflict to SlowLengthConflict there are five LONG pointers in a
            // row, so the compiler would not notice if two of them were exchanged.
            return r.GetSweepSettings(Mask, SweepLength, LengthConflict, TriggerPosition, PositionConflict, Delay,
                                      DelayConflict, Mode, ModeConflict, SweepCountEnabled, SweepCountEnabledConflict,
                                      SweepCount, SweepCountConflict, SlowSweepLength, SlowLengthConflict,
                                      SlowTriggerPosition, SlowPositionConflict);
        });
    }
    HRESULT GetSweepCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                 VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                 VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            // The capability methods share one parameter list, and only the model method called
            // tells the groups apart. When one is copied for another group, the name in the lambda
            // is what must change; a leftover name compiles and answers for the wrong group.
            // LowerBound, UpperBound and StepSize are likewise all VARIANT pointers.
            return r.GetSweepCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList,
                                          ValueListItemEnabled);
        });
    }
    HRESULT get_AcquisitionState(VortaAcquisitionState* pVal) override {
        return link_.Call([&](CRecorder& r) { return r.AcquisitionState(pVal); });
    }
    HRESULT get_TriggerState(VortaTriggerState* pVal) override {
        return link_.Call([&](CRecorder& r) { return r.TriggerState(pVal); });
    }
    HRESULT get_ConfigurationString(LONG NestingDepth, BSTR* pVal) override {
        // The string is handed back through pVal as an output BSTR, so by the COM rule the client
        // owns it and frees it with SysFreeString. This layer makes no copy and keeps none.
        return link_.Call([&](CRecorder& r) { return r.ConfigurationString(NestingDepth, pVal); });
    }
    HRESULT SetCommonSettings(LONG Mask, BSTR Name) override {
        return link_.Call([&](CRecorder& r) { return r.SetCommonSettings(Mask, Name); });
    }
    HRESULT GetCommonSettings(LONG Mask, BSTR* Name, LONG* NameConflict) override {
        // The short form of GetCommonSettingsEx, without GroupName and Enabled. Both forms go to
        // separate model methods, so a change in how one reads Name has to be made in the model,
        // not here.
        return link_.Call([&](CRecorder& r) { return r.GetCommonSettings(Mask, Name, NameConflict); });
    }
    HRESULT GetCommonCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                  VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                  VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetCommonCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList,
                                           ValueListItemEnabled);
        });
    }
    HRESULT SetTimebaseSettings(LONG Mask, DOUBLE HighSamplingFrequency, DOUBLE LowSamplingFrequency,
                                VortaClockSource ClkSource) override {
        return link_.Call([&](CRecorder& r) {
            // The short form has no ExternalClockDivider and does not supply a default for it.
            // What becomes of the divider is decided by the model's SetTimebaseSettings; a client
            // that wants to give one uses SetTimebaseSettingsEx.
            return r.SetTimebaseSettings(Mask, HighSamplingFrequency, LowSamplingFrequency, ClkSource);
        });
    }
    HRESULT GetTimebaseSettings(LONG Mask, DOUBLE* HighSamplingFrequency, LONG* HighSamplingFrequencyConflict,
                                DOUBLE* LowSamplingFrequency, LONG* LowSamplingFrequencyConflict,
                                VortaClockSource* ClkSource, LONG* ClkSourceConflict) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetTimebaseSettings(Mask, HighSamplingFrequency, HighSamplingFrequencyConflict,
                                         LowSamplingFrequency, LowSamplingFrequencyConflict, ClkSource,
                                         ClkSourceConflict);
        });
    }
    HRESULT GetTimebaseCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                    VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType,
                                    VARIANT* ValueList, VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetTimebaseCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                             ValueList, ValueListItemEnabled);
        });
    }
    HRESULT SetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode MasterSlaveBusMode,
                                  VortaTriggerBusMode TriggerBus1Mode, VortaTriggerBusMode TriggerBus2Mode,
                                  VortaTriggerBusMode TriggerBus3Mode, VARIANT_BOOL ExternalTriggerInEnabled,
                                  VARIANT_BOOL ExternalTriggerOutEnabled, VARIANT_BOOL AutoTriggerEnabled,
                                  VARIANT_BOOL AlarmOutEnabled) override {
        return link_.Call([&](CRecorder& r) {
            // Four bus modes and then four VARIANT_BOOL switches follow each other with the same
            // type inside each group. Only their position says which is which, so keep the order
            // of master/slave, bus 1, 2, 3, then trigger in, trigger out, auto trigger, alarm out.
            return r.SetTriggerBusSettings(MaskBit, MasterSlaveBusMode, TriggerBus1Mode, TriggerBus2Mode,
                                           TriggerBus3Mode, ExternalTriggerInEnabled, ExternalTriggerOutEnabled,
                                           AutoTriggerEnabled, AlarmOutEnabled);
        });
    }
    HRESULT GetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode* MasterSlaveBusMode,
                                  LONG* MasterSlaveBusModeConflict, VortaTriggerBusMode* TriggerBus1Mode,
                                  LONG* TriggerBus1ModeConflict, VortaTriggerBusMode* TriggerBus2Mode,
                                  LONG* TriggerBus2ModeConflict, VortaTriggerBusMode* TriggerBus3Mode,
                                  LONG* TriggerBus3ModeConflict, VARIANT_BOOL* ExternalTriggerInEnabled,
                                  LONG* ExternalTriggerInModeConflict, VARIANT_BOOL* ExternalTriggerOutEnabled,
                                  LONG* ExternalTriggerOutEnabledConflict, VARIANT_BOOL* AutoTriggerEnabled,
                                  LONG* AutoTriggerEnabledConflict, VARIANT_BOOL* AlarmOutEnabled,
                                  LONG* AlarmOutEnabledConflict) override {
        return link_.Call([&](CRecorder& r) {
            // The same eight settings as in the setter and in the same order, each followed by its
            // conflict pointer, which makes 17 arguments with the mask. A setting added to one of
            // the setter, this getter or TriggerBusSettingsChanged needs its place in the other
            // two.
            return r.GetTriggerBusSettings(MaskBit, MasterSlaveBusMode, MasterSlaveBusModeConflict, TriggerBus1Mode,
                                           TriggerBus1ModeConflict, TriggerBus2Mode, TriggerBus2ModeConflict,
                                           TriggerBus3Mode, TriggerBus3ModeConflict, ExternalTriggerInEnabled,
                                           ExternalTriggerInModeConflict, ExternalTriggerOutEnabled,
                                           ExternalTriggerOutEnabledConflict, AutoTriggerEnabled,
                                           AutoTriggerEnabledConflict, AlarmOutEnabled, AlarmOutEnabledConflict);
        });
    }
    HRESULT GetTriggerBusCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                      VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                      VortaEntryType* EntryType, VARIANT* ValueList,
                                      VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetTriggerBusCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                               ValueList, ValueListItemEnabled);
        });
    }
    HRESULT SubscribeParameterData(LONG /*ChannelMask*/, IDrvCtrlParameterData** ppIntf) override {
        // COM expects an interface output to be null when a method fails; a marshalling proxy or a
        // smart pointer may otherwise release garbage. It is cleared before NotImplemented, which
        // knows nothing of the output and returns a failure in either of its cases.
        if (ppIntf) *ppIntf = nullptr;
        return link_.NotImplemented();
    }
    HRESULT SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion) override {
        return link_.Call(
            [&](CRecorder& r) { return r.SetInfoSettings(Mask, PhysicalName, SerialNumber, Type, SoftwareVersion); });
    }
    HRESULT GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                            LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                            LONG* SoftwareVersionConflict) override {
        return link_.Call([&](CRecorder& r) {
            // Type is a string here, one of four BSTR outputs, each with its conflict flag. By the
            // COM rule the client frees the strings it receives.
            return r.GetInfoSettings(Mask, PhysicalName, PhysicalNameConflict, SerialNumber, SerialNumberConflict, Type,
                                     TypeConflict, SoftwareVersion, SoftwareVersionConflict);
        });
    }
    HRESULT GetInfoCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            // Type in this method is the VortaSettingType of the setting named by MaskBit, not the
            // BSTR called Type in SetInfoSettings and GetInfoSettings. No callback below reports a
            // change of these capabilities.
            return r.GetInfoCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList,
                                         ValueListItemEnabled);
        });
    }
    HRESULT SetStorageSettings(LONG Mask, VortaStorageMode StorageMode, VortaRecordingMode RecordingMode,
                               DOUBLE RecordingTimeHistory, DOUBLE PostTriggerRecordingTime) override {
        return link_.Call([&](CRecorder& r) {
            return r.SetStorageSettings(Mask, StorageMode, RecordingMode, RecordingTimeHistory,
                                        PostTriggerRecordingTime);
        });
    }
    HRESULT GetStorageSettings(LONG Mask, VortaStorageMode* StorageMode, LONG* StorageModeConflict,
                               VortaRecordingMode* RecordingMode, LONG* RecordingModeConflict,
                               DOUBLE* RecordingTimeHistory, LONG* RecordingTimeHistoryConflict,
                               DOUBLE* PostTriggerRecordingTime, LONG* PostTriggerRecordingTimeConflict) override {
        return link_.Call([&](CRecorder& r) {
            // Four pairs of a value and its conflict pointer follow the mask.
            // StorageSettingsChanged passes the same nine items in the same order, by value, so
            // the two lists have to be changed together.
            return r.GetStorageSettings(Mask, StorageMode, StorageModeConflict, RecordingMode, RecordingModeConflict,
                                        RecordingTimeHistory, RecordingTimeHistoryConflict, PostTriggerRecordingTime,
                                        PostTriggerRecordingTimeConflict);
        });
    }
    HRESULT GetStorageCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                   VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType,
                                   VARIANT* ValueList, VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetStorageCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                            ValueList, ValueListItemEnabled);
        });
    }
    HRESULT ManualTrigger() override {
        return link_.Call([&](CRecorder& r) { return r.ManualTrigger(); });
    }
    HRESULT SetDefaultSettings(VortaGuiMode GuiMode) override {
        return link_.Call([&](CRecorder& r) { return r.SetDefaultSettings(GuiMode); });
    }
    HRESULT get_NumEventChannels(LONG* pVal) override {
        return link_.Call([&](CRecorder& r) { return r.NumEventChannels(pVal); });
    }
    HRESULT get_EventChannel(LONG /*Index*/, IDrvCtrlEventChannel** pVal) override {
        // Cleared for the same reason as in SubscribeParameterData. Whatever count
        // get_NumEventChannels gives, no index yields an object here, which is why Index is left
        // unnamed.
        if (pVal) *pVal = nullptr;
        return link_.NotImplemented();
    }
    HRESULT get_NumCalibrationChannels(LONG* pVal) override {
        return link_.Call([&](CRecorder& r) { return r.NumCalibrationChannels(pVal); });
    }
    HRESULT get_CalibrationChannel(LONG Index, IDrvCalibrationChannel** pVal) override {
        // Uses the same index and the same model lookup as get_Channel; only the interface asked
        // for differs. Index 1 here and index 1 there thus lead to the same CChannel, but to two
        // separate automation objects.
        return link_.Call([&](CRecorder& r) { return ChannelObject(r, Index, IID_IDrvCalibrationChannel, pVal); });
    }
    HRESULT get_NumTimerCounterChannels(LONG* pVal) override {
        return link_.Call([&](CRecorder& r) { return r.NumTimerCounterChannels(pVal); });
    }
    HRESULT get_TimerCounterChannel(LONG /*Index*/, IDrvCtrlTimerCounterChannel** pVal) override {
        // Follows get_EventChannel: the output is null and the result is E_NOTIMPL, while
        // get_NumTimerCounterChannels still forwards to the model.
        if (pVal) *pVal = nullptr;
        return link_.NotImplemented();
    }
    HRESULT ReloadSettingsStarting() override {
        return link_.Call([&](CRecorder& r) { return r.ReloadSettingsStarting(); });
    }
    HRESULT ReloadSettingsFinished() override {
        return link_.Call([&](CRecorder& r) {
            // Fired from this method and not from a model callback, so it reaches the sinks of
            // this object only. It goes out before the model is told that the reload is finished,
            // and its result is dropped, so a failing sink does not stop the next step. Event is
            // not needed, because the client making the call holds a reference on the object for
            // its duration.
            Fire_SettingsLoaded();
            return r.ReloadSettingsFinished();
        });
    }
    HRESULT RequestAllSettings() override {
        return link_.Call([&](CRecorder& r) { return r.RequestAllSettings(); });
    }
    HRESULT SetCommonSettingsEx(LONG Mask, BSTR Name, BSTR GroupName, VARIANT_BOOL Enabled) override {
        return link_.Call([&](CRecorder& r) { return r.SetCommonSettingsEx(Mask, Name, GroupName, Enabled); });
    }
    HRESULT GetCommonSettingsEx(LONG Mask, BSTR* Name, LONG* NameConflict, BSTR* GroupName, LONG* GroupNameConflict,
                                VARIANT_BOOL* Enabled, LONG* EnabledConflict) override {
        return link_.Call([&](CRecorder& r) {
            // Adds GroupName and Enabled to what GetCommonSettings gives. These three values are
            // also the ones that CommonSettingsChanged carries, so a client of the short form
            // still sees all three in the event.
            return r.GetCommonSettingsEx(Mask, Name, NameConflict, GroupName, GroupNameConflict, Enabled,
                                         EnabledConflict);
        });
    }
    HRESULT GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict, DATE* VerificationDate,
                               LONG* VerificationDateConflict, BSTR* CalibrationLab, LONG* CalibrationLabConflict,
                               BSTR* VerificationLab, LONG* VerificationLabConflict) override {
        return link_.Call([&](CRecorder& r) {
            // Two dates and two laboratory names, each with its conflict pointer. The dates come
            // first and the names after them, both with calibration ahead of verification. None of
            // the callbacks below carries these values.
            return r.GetCalibrationInfo(Mask, CalibrationDate, CalibrationDateConflict, VerificationDate,
                                        VerificationDateConflict, CalibrationLab, CalibrationLabConflict,
                                        VerificationLab, VerificationLabConflict);
        });
    }
    HRESULT SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                               BSTR VerificationLab) override {
        return link_.Call([&](CRecorder& r) {
            // DATE is a double, so the two dates could be exchanged without an error from the
            // compiler, and so could the two BSTR names. The order is calibration before
            // verification in both pairs.
            return r.SetCalibrationInfo(Mask, CalibrationDate, VerificationDate, CalibrationLab, VerificationLab);
        });
    }
    HRESULT SetTimebaseSettingsEx(LONG Mask, DOUBLE HighSamplingFrequency, DOUBLE LowSamplingFrequency,
                                  VortaClockSource ClkSource, LONG ExternalClockDivider) override {
        return link_.Call([&](CRecorder& r) {
            // The divider goes on whatever ClkSource is; whether the two fit together is for the
            // model to judge.
            return r.SetTimebaseSettingsEx(Mask, HighSamplingFrequency, LowSamplingFrequency, ClkSource,
                                           ExternalClockDivider);
        });
    }
    HRESULT GetTimebaseSettingsEx(LONG Mask, DOUBLE* HighSamplingFrequency, LONG* HighSamplingFrequencyConflict,
                                  DOUBLE* LowSamplingFrequency, LONG* LowSamplingFrequencyConflict,
                                  VortaClockSource* ClkSource, LONG* ClkSourceConflict, LONG* ExternalClockDivider,
                                  LONG* ExternalClockDividerConflict) override {
        return link_.Call([&](CRecorder& r) {
            return r.GetTimebaseSettingsEx(Mask, HighSamplingFrequency, HighSamplingFrequencyConflict,
                                           LowSamplingFrequency, LowSamplingFrequencyConflict, ClkSource,
                                           ClkSourceConflict, ExternalClockDivider, ExternalClockDividerConflict);
        });
    }

    // ---- CRecorderEventReceiver: each becomes the event of the same name ----
    void SweepSettingsChanged(LONG Mask, LONG SweepLength, LONG LengthConflict, DOUBLE TriggerPosition,
                              LONG PositionConflict, DOUBLE Delay, LONG DelayConflict, VortaSweepMode Mode,
                              LONG ModeConflict, VARIANT_BOOL SweepCountEnabled, LONG SweepCountEnabledConflict,
                              LONG SweepCount, LONG SweepCountConflict, LONG SlowSweepLength, LONG SlowLengthConflict,
                              DOUBLE SlowTriggerPosition, LONG SlowPositionConflict) override {
        // The pattern for the callbacks: the arguments are captured by reference and the event is
        // fired before the callback returns, so they need to live only for this call. The sinks
        // run on the calling thread, and a slow one holds up the change that caused the event.
        Event([&] {
            return Fire_SweepSettingsChanged(Mask, SweepLength, LengthConflict, TriggerPosition, PositionConflict,
                                             Delay, DelayConflict, Mode, ModeConflict, SweepCountEnabled,
                                             SweepCountEnabledConflict, SweepCount, SweepCountConflict, SlowSweepLength,
                                             SlowLengthConflict, SlowTriggerPosition, SlowPositionConflict);
        });
    }
    void SweepCapabilitiesChanged(LONG Mask, VortaSettingType Type, VortaSettingUsage Usage, const VARIANT& LowerBound,
                                  const VARIANT& UpperBound, const VARIANT& StepSize, VortaEntryType EntryType,
                                  const VARIANT& ValueList, const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            // The bounds, step and lists arrive as references to the caller's VARIANTs. Nothing
            // here copies, clears or keeps them; the caller still owns them when the callback
            // returns.
            return Fire_SweepCapabilitiesChanged(Mask, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                 ValueList, ValueListItemEnabled);
        });
    }
    void AcquisitionStateChanged(VortaAcquisitionState State) override {
        Event([&] { return Fire_AcquisitionStateChanged(State); });
    }
    void TriggerStateChanged(VortaTriggerState State, LONG TriggerCount, VARIANT_BOOL WasBlocked) override {
        // TriggerCount and WasBlocked reach a client only by this event, since get_TriggerState
        // returns the state alone.
        Event([&] { return Fire_TriggerStateChanged(State, TriggerCount, WasBlocked); });
    }
    void CommonSettingsChanged(LONG Mask, BSTR Name, LONG NameConflict, BSTR GroupName, LONG GroupNameConflict,
                               VARIANT_BOOL Enabled, LONG EnabledConflict) override {
        Event([&] {
            // There is one event for both forms of the common settings, with the values of the Ex
            // form. Name and GroupName remain the caller's strings and are not freed here.
            return Fire_CommonSettingsChanged(Mask, Name, NameConflict, GroupName, GroupNameConflict, Enabled,
                                              EnabledConflict);
        });
    }
    void CommonCapabilitiesChanged(LONG MaskBit, VortaSettingType Type, VortaSettingUsage Usage,
                                   const VARIANT& LowerBound, const VARIANT& UpperBound, const VARIANT& StepSize,
                                   VortaEntryType EntryType, const VARIANT& ValueList,
                                   const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            return Fire_CommonCapabilitiesChanged(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                  ValueList, ValueListItemEnabled);
        });
    }
    void TimebaseSettingsChanged(LONG Mask, DOUBLE HighSamplingFrequency, LONG HighSamplingFrequencyConflict,
                                 DOUBLE LowSamplingFrequency, LONG LowSamplingFrequencyConflict,
                                 VortaClockSource ClkSource, LONG ClkSourceConflict, LONG ExtClockDivider,
                                 LONG ExtClockDividerConflict) override {
        Event([&] {
            // Carries the divider as well, so a client that uses only the short timebase methods
            // gets two more arguments than GetTimebaseSettings has: the divider and its conflict
            // flag.
            return Fire_TimebaseSettingsChanged(Mask, HighSamplingFrequency, HighSamplingFrequencyConflict,
                                                LowSamplingFrequency, LowSamplingFrequencyConflict, ClkSource,
                                                ClkSourceConflict, ExtClockDivider, ExtClockDividerConflict);
        });
    }
    void TimebaseCapabilitiesChanged(LONG MaskBit, VortaSettingType Type, VortaSettingUsage Usage,
                                     const VARIANT& LowerBound, const VARIANT& UpperBound, const VARIANT& StepSize,
                                     VortaEntryType EntryType, const VARIANT& ValueList,
                                     const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            return Fire_TimebaseCapabilitiesChanged(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                    ValueList, ValueListItemEnabled);
        });
    }
    void TriggerBusSettingsChanged(LONG MaskBit, VortaTriggerBusMode MasterSlaveBusMode,
                                   LONG MasterSlaveBusModeConflict, VortaTriggerBusMode TriggerBus1Mode,
                                   LONG TriggerBus1ModeConflict, VortaTriggerBusMode TriggerBus2Mode,
                                   LONG TriggerBus2ModeConflict, VortaTriggerBusMode TriggerBus3Mode,
                                   LONG TriggerBus3ModeConflict, VARIANT_BOOL ExternalTriggerInEnabled,
                                   LONG ExternalTriggerInEnabledConflict, VARIANT_BOOL ExternalTriggerOutEnabled,
                                   LONG ExternalTriggerOutEnabledConflict, VARIANT_BOOL AutoTriggerEnabled,
                                   LONG AutoTriggerEnabledConflict, VARIANT_BOOL AlarmOutEnabled,
                                   LONG AlarmOutEnabledConflict) override {
        Event([&] {
            // The order is that of GetTriggerBusSettings. The conflict flag of the trigger input
            // is called ExternalTriggerInModeConflict there and ExternalTriggerInEnabledConflict
            // here, but it takes the same place, tenth after the mask.
            return Fire_TriggerBusSettingsChanged(
                MaskBit, MasterSlaveBusMode, MasterSlaveBusModeConflict, TriggerBus1Mode, TriggerBus1ModeConflict,
                TriggerBus2Mode, TriggerBus2ModeConflict, TriggerBus3Mode, TriggerBus3ModeConflict,
                ExternalTriggerInEnabled, ExternalTriggerInEnabledConflict, ExternalTriggerOutEnabled,
                ExternalTriggerOutEnabledConflict, AutoTriggerEnabled, AutoTriggerEnabledConflict, AlarmOutEnabled,
                AlarmOutEnabledConflict);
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
    void StorageSettingsChanged(LONG Mask, VortaStorageMode StorageMode, LONG StorageModeConflict,
                                VortaRecordingMode RecordingMode, LONG RecordingModeConflict,
                                DOUBLE RecordingTimeHistory, LONG RecordingTimeHistoryConflict,
                                DOUBLE PostTriggerRecordingTime, LONG PostTriggerRecordingTimeConflict) override {
        Event([&] {
            return Fire_StorageSettingsChanged(
                Mask, StorageMode, StorageModeConflict, RecordingMode, RecordingModeConflict, RecordingTimeHistory,
                RecordingTimeHistoryConflict, PostTriggerRecordingTime, PostTriggerRecordingTimeConflict);
        });
    }
    void StorageCapabilitiesChanged(LONG MaskBit, VortaSettingType Type, VortaSettingUsage Usage,
                                    const VARIANT& LowerBound, const VARIANT& UpperBound, const VARIANT& StepSize,
                                    VortaEntryType EntryType, const VARIANT& ValueList,
                                    const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            return Fire_StorageCapabilitiesChanged(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                   ValueList, ValueListItemEnabled);
        });
    }
    void UpdateAcquisitionMemoryStatus(DOUBLE MemoryStatus, VARIANT_BOOL TriggerMissed,
                                       VARIANT_BOOL ContinuousSuspended) override {
        // These three values have no getter in this class, so a client that connects late knows
        // them only from the next such event.
        Event([&] { return Fire_UpdateAcquisitionMemoryStatus(MemoryStatus, TriggerMissed, ContinuousSuspended); });
    }
    void AcquisitionCommandAccepted() override {
        Event([&] { return Fire_AcquisitionCommandAccepted(); });
    }
    void SettingsRequestFinished() override {
        Event([&] { return Fire_SettingsRequestFinished(); });
    }

private:
    // A new channel object for channel `index` of the recorder, answering `iid`.
    template <class I>
    static HRESULT ChannelObject(CRecorder& r, LONG index, REFIID iid, I** out) {
        // Checked first because the next line writes through out. The E_POINTER returned here
        // passes through Call like a failure of the model and is reported in the same way.
        if (!out) return E_POINTER;
        *out = nullptr;
        // A borrowed pointer: nothing here releases it. It stays valid because Call keeps the
        // recorder referenced until this function has returned.
        CChannel* channel = nullptr;
        // An index the model refuses ends here with the model's own HRESULT. The client's pointer
        // is already null, and no automation object has been made.
        if (HRESULT hr = r.Channel(index, &channel); FAILED(hr)) return hr;
        // The cast drops the type of out, so the compiler cannot check that iid belongs to I. Both
        // callers must pass a matching pair, as IID_IDrvCtrlChannel with IDrvCtrlChannel**;
        // another pair would hand the client a pointer to the wrong interface.
        return CreateDrvChannel(*channel, iid, reinterpret_cast<void**>(out));
    }
    // Fires one event with a reference held; nothing once the object is going.
    template <class F>
    void Event(F&& fire) {
        // The last client may release the object on one thread while the model is calling it on
        // another. The destructor then has yet to leave the receiver list, and a plain AddRef
        // would revive an object already being destroyed; the failed attempt drops the event
        // instead.
        if (!TryAddRef()) return;
        // The HRESULT of the fire is ignored: the callbacks return void, so the model does not
        // learn of a sink's failure.
        fire();
        // A sink may give up the client's last reference while it handles the event, which makes
        // this Release the final one. No member may be used after it.
        Release();
    }

    // CModelLink keeps references to the two identifiers, not copies, so they must outlive it, as
    // these global constants do. They name the interface and the class in the error information.
    // The link is attached in the constructor and left only in the destructor, so a client holding
    // a reference does not meet the E_FAIL of the detached state.
    CModelLink<CRecorder, CRecorderEventReceiver> link_{IID_IDrvCtrlRecorder, CLSID_DrvCtrlRecorder};
};

}  // namespace

HRESULT CreateDrvRecorder(CRecorder& recorder, REFIID riid, void** ppv) {
    // The recorder is passed on to the constructor, which attaches to it, so the caller must keep
    // it alive until this returns. After that the new object relies on its own mainframe
    // reference. Each call makes another object with its own sinks and its own place in the
    // receiver list.
    return comrt::CreateObject<CDrvRecorder>(nullptr, riid, ppv, recorder);
}

}  // namespace korax3300

// CDrvChannel: the channel automation object, IDrvCtrlChannel with the calibration view
// IDrvCalibrationChannel on the same object. A thin wrapper over one model channel (CChannel):
// every method is the model operation of the same name (the groups the hardware does not have
// answer their capabilities as not supported), a failure carries its text as error
// information, and the model's change callbacks reach the client as _IDrvCtrlChannelEvents.
// Its connection point takes only sinks that offer that event interface itself; a plain
// IDispatch sink is refused with CONNECT_E_CANNOTCONNECT.
//
// Every Channel or CalibrationChannel call of the recorder object makes a new channel object;
// all objects of one channel are receivers of the same model, so each of them fires every
// change of that channel, whichever object (or client) made it. The object holds a reference on
// the mainframe while it is attached.
#include "automation/drv_objects.h"

#include "acquisition/channel.h"

#include <SorvaneDriver.h>

#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>

namespace korax3300 {
namespace {

// Client calls go down through link_ to the model, and the model's callbacks come back up through
// Event to the connected sinks. Where the two interfaces declare a method with the same signature,
// the single override here serves both, so a change to it changes both views.
// CChannelEventReceiver is a plain C++ base and not a COM interface: the model holds this object
// through it without a COM reference, which is why the destructor must detach and Event must take
// a reference of its own.
class CDrvChannel final
    : public comrt::Object<
          CDrvChannel, comrt::DispatchImpl<IDrvCtrlChannel>, comrt::DispatchImpl<IDrvCalibrationChannel>,
          comrt::SupportErrorInfoImpl<IDrvCtrlChannel, IDrvCalibrationChannel>, comrt::ConnectionPointContainerImpl>,
      public CProxy_IDrvCtrlChannelEvents<CDrvChannel>,
      public CChannelEventReceiver {
public:
    explicit CDrvChannel(CChannel& channel) {
        // The connection point is added before the object attaches: from Attach on, the model can
        // call back, and an event fired then must find the point in place.
        AddConnectionPoint(DIID__IDrvCtrlChannelEvents, comrt::SinkRule::EventInterface);
        link_.Attach(&channel, this);
    }
    // Detaching is done in the destructor's body, while the members and bases still exist. Left
    // any later, the model could call a receiver whose event proxy is already gone.
    ~CDrvChannel() override { link_.Detach(this); }

    // ---- IDrvCtrlChannel, and IDrvCalibrationChannel where its methods are not the same ----
    HRESULT SetScCommonSettings(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name, OLE_COLOR PrimaryColor,
                                OLE_COLOR SecondaryColor, LONG SignalConditionerType) override {
        // The lambda captures the arguments by reference, which is sound only because Call runs it
        // before returning its result. Code that stored the lambda or ran it later would read dead
        // stack variables. The wrappers that follow rely on the same rule.
        return link_.Call([&](CChannel& c) {
            return c.SetScCommonSettings(Mask, Mode, Enabled, Name, PrimaryColor, SecondaryColor,
                                         SignalConditionerType);
        });
    }
    // The outputs come in pairs, a value and then its conflict flag: six pairs after Mask. The
    // wrapper tests none of the pointers, so what a null one means is decided in the model.
    // SignalConditionerType and its flag are both LONG*, so the compiler would not notice if those
    // two were swapped.
    HRESULT GetScCommonSettings(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* PrimaryColor,
                                LONG* PrimaryColorConflict, OLE_COLOR* SecondaryColor, LONG* SecondaryColorConflict,
                                LONG* SignalConditionerType, LONG* SignalConditionerTypeConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScCommonSettings(Mask, Mode, ModeConflict, Enabled, EnabledConflict, Name, NameConflict,
                                         PrimaryColor, PrimaryColorConflict, SecondaryColor, SecondaryColorConflict,
                                         SignalConditionerType, SignalConditionerTypeConflict);
        });
    }
    // One call has room for the description of one setting, so a client that wants several must
    // call once for each. The five VARIANT outputs follow the usual COM rule: what the callee puts
    // in them belongs to the caller, who clears them.
    HRESULT GetScCommonCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                    VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType,
                                    VARIANT* ValueList, VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScCommonCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                             ValueList, ValueListItemEnabled);
        });
    }
    // ScMode stands before Mask here. In the common settings the mode is itself one of the values
    // and follows Mask; here it is an input that says which mode the call concerns, and the
    // matching getter has no conflict flag for it.
    HRESULT SetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling InCoupling,
                                  VortaSignalCoupling SigCoupling, DOUBLE MeasuringPeriod, DOUBLE ReferenceLevel,
                                  DOUBLE Impedance) override {
        return link_.Call([&](CChannel& c) {
            return c.SetScCouplingSettings(ScMode, Mask, InCoupling, SigCoupling, MeasuringPeriod, ReferenceLevel,
                                           Impedance);
        });
    }
    HRESULT GetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling* InCoupling,
                                  LONG* InCouplingConflict, VortaSignalCoupling* SigCoupling, LONG* SigCouplingConflict,
                                  DOUBLE* MeasuringPeriod, LONG* PeriodConflict, DOUBLE* ReferenceLevel,
                                  LONG* RefLevelConflict, DOUBLE* Impedance, LONG* ImpedanceConflict) override {
        // Five pairs of value and flag. Two flags have shortened names, PeriodConflict for
        // MeasuringPeriod and RefLevelConflict for ReferenceLevel, and they must stay directly
        // behind their values. The flags are all LONG*, so exchanging two of them would compile
        // and report a conflict on the wrong setting.
        return link_.Call([&](CChannel& c) {
            return c.GetScCouplingSettings(ScMode, Mask, InCoupling, InCouplingConflict, SigCoupling,
                                           SigCouplingConflict, MeasuringPeriod, PeriodConflict, ReferenceLevel,
                                           RefLevelConflict, Impedance, ImpedanceConflict);
        });
    }
    HRESULT GetScCouplingCapabilities(VortaScMode ScMode, LONG MaskBit, VortaSettingType* Type,
                                      VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                      VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                      VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScCouplingCapabilities(ScMode, MaskBit, Type, Usage, LowerBound, UpperBound, StepSize,
                                               EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // The property is chosen by a string, so an unknown name can only be found out at run time, in
    // the model. Neither Name nor pVal is tested here. Name belongs to the caller, as is usual for
    // a BSTR passed in.
    HRESULT get_PropertyItem(BSTR Name, VARIANT* pVal) override {
        return link_.Call([&](CChannel& c) { return c.get_PropertyItem(Name, pVal); });
    }
    // newVal arrives by value, but under the COM rules its contents still belong to the caller:
    // code below this point must copy what it wants to keep and must not clear the variant.
    HRESULT put_PropertyItem(BSTR Name, VARIANT newVal) override {
        return link_.Call([&](CChannel& c) { return c.put_PropertyItem(Name, newVal); });
    }
    // Multiplier and Offset are neighbouring DOUBLEs. Passing them in the wrong order would
    // compile without a warning, and a scaling of 2 and 0 would be handed on as a multiplier of 0
    // with an offset of 2.
    HRESULT SetScUserScalingSettings(VortaScMode ScMode, LONG Mask, DOUBLE Multiplier, DOUBLE Offset,
                                     BSTR UserUnits) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetScUserScalingSettings(ScMode, Mask, Multiplier, Offset, UserUnits); });
    }
    // UserUnits is a string output, so on success the caller receives a BSTR to free with
    // SysFreeString. The wrapper makes no copy of it and passes the caller's own pointer down.
    HRESULT GetScUserScalingSettings(VortaScMode ScMode, LONG Mask, DOUBLE* Multiplier, LONG* MultiplierConflict,
                                     DOUBLE* Offset, LONG* OffsetConflict, BSTR* UserUnits,
                                     LONG* UserUnitsConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScUserScalingSettings(ScMode, Mask, Multiplier, MultiplierConflict, Offset, OffsetConflict,
                                              UserUnits, UserUnitsConflict);
        });
    }
    HRESULT GetScUserScalingCapabilities(VortaScMode ScMode, LONG MaskBit, VortaSettingType* Type,
                                         VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                         VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                         VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScUserScalingCapabilities(ScMode, MaskBit, Type, Usage, LowerBound, UpperBound, StepSize,
                                                  EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // Seven DOUBLEs stand in a row, from UpperValue to Gain, and the compiler cannot tell one from
    // another. Upper comes before lower in both the nominal and the actual pair; an upper of 10
    // and a lower of -10 must be passed in that order. Whether the values agree with each other is
    // not checked at this level.
    HRESULT SetScInputRangeSettings(VortaScMode ScMode, LONG Mask, DOUBLE UpperValue, DOUBLE LowerValue,
                                    DOUBLE ActualUpperValue, DOUBLE ActualLowerValue, DOUBLE Span, DOUBLE Offset,
                                    DOUBLE Gain, VARIANT_BOOL VariableGain) override {
        return link_.Call([&](CChannel& c) {
            return c.SetScInputRangeSettings(ScMode, Mask, UpperValue, LowerValue, ActualUpperValue, ActualLowerValue,
                                             Span, Offset, Gain, VariableGain);
        });
    }
    HRESULT GetScInputRangeSettings(VortaScMode ScMode, LONG Mask, DOUBLE* UpperValue, LONG* UpperValueConflict,
                                    DOUBLE* LowerValue, LONG* LowerValueConflict, DOUBLE* ActualUpperValue,
                                    LONG* ActualUpperValueConflict, DOUBLE* ActualLowerValue,
                                    LONG* ActualLowerValueConflict, DOUBLE* Span, LONG* SpanConflict, DOUBLE* Offset,
                                    LONG* OffsetConflict, DOUBLE* Gain, LONG* GainConflict, VARIANT_BOOL* VariableGain,
                                    LONG* VariableGainConflict) override {
        // Eight pairs after ScMode and Mask, eighteen arguments in total. The order is that of the
        // setter with a flag put behind each value, which is the quickest way to check the list
        // after an edit. ScInputRangeSettingsChanged below carries the same eighteen by value.
        return link_.Call([&](CChannel& c) {
            return c.GetScInputRangeSettings(ScMode, Mask, UpperValue, UpperValueConflict, LowerValue,
                                             LowerValueConflict, ActualUpperValue, ActualUpperValueConflict,
                                             ActualLowerValue, ActualLowerValueConflict, Span, SpanConflict, Offset,
                                             OffsetConflict, Gain, GainConflict, VariableGain, VariableGainConflict);
        });
    }
    // The answer to this query can change while a client is connected: the model announces it with
    // ScInputRangeCapabilitiesChanged, one of the two capability callbacks of this class. The
    // other one belongs to the trigger levels.
    HRESULT GetScInputRangeCapabilities(VortaScMode ScMode, LONG MaskBit, VortaSettingType* Type,
                                        VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                        VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                        VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScInputRangeCapabilities(ScMode, MaskBit, Type, Usage, LowerBound, UpperBound, StepSize,
                                                 EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // Type and Mode are different enumerations, so the compiler rejects an exchange of these two.
    // It does not do so for TrackingRatio and Frequency, which are both DOUBLE. Mode here is the
    // filter's mode and has nothing to do with ScMode.
    HRESULT SetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType Type, VortaFilterMode Mode,
                                DOUBLE TrackingRatio, DOUBLE Frequency) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetScFilterSettings(ScMode, Mask, Type, Mode, TrackingRatio, Frequency); });
    }
    HRESULT GetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType* Type, LONG* TypeConflict,
                                VortaFilterMode* Mode, LONG* ModeConflict, DOUBLE* TrackingRatio,
                                LONG* TrackingRatioConflict, DOUBLE* Frequency, LONG* FrequencyConflict) override {
        // Four pairs, in the setter's order. TypeConflict and ModeConflict are both LONG*, so
        // although the values in front of them are type-checked against each other, their flags
        // are not.
        return link_.Call([&](CChannel& c) {
            return c.GetScFilterSettings(ScMode, Mask, Type, TypeConflict, Mode, ModeConflict, TrackingRatio,
                                         TrackingRatioConflict, Frequency, FrequencyConflict);
        });
    }
    HRESULT GetScFilterCapabilities(VortaScMode ScMode, LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                    VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                    VortaEntryType* EntryType, VARIANT* ValueList,
                                    VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScFilterCapabilities(ScMode, MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                             ValueList, ValueListItemEnabled);
        });
    }
    // The settings of this group go to the model's own methods, even though its capabilities query
    // below is answered by the common refusal. A client that skips the query still gets the
    // model's answer from the set and get calls.
    HRESULT SetScExcitationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL Enable, VortaExcitationType Type,
                                    DOUBLE Voltage, DOUBLE Current) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetScExcitationSettings(ScMode, Mask, Enable, Type, Voltage, Current); });
    }
    HRESULT GetScExcitationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* Enable, LONG* EnableConflict,
                                    VortaExcitationType* Type, LONG* TypeConflict, DOUBLE* Voltage,
                                    LONG* VoltageConflict, DOUBLE* Current, LONG* CurrentConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScExcitationSettings(ScMode, Mask, Enable, EnableConflict, Type, TypeConflict, Voltage,
                                             VoltageConflict, Current, CurrentConflict);
        });
    }
    HRESULT GetScExcitationCapabilities(VortaScMode /*ScMode*/, LONG MaskBit, VortaSettingType* Type,
                                        VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                        VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                        VARIANT* ValueListItemEnabled) override {
        // The signal conditioner mode makes no difference to this answer, so the parameter has no
        // name and is dropped: GetUnsupportedCapabilities takes only the mask bit and the outputs.
        // The outputs are still passed on, which leaves filling them to the model and not to this
        // wrapper. The bridge, pulse detector, repeat timer, thermocouple, test signal and power
        // control groups use the same call. To make such a group supported, point its wrapper at a
        // model method of its own and pass ScMode along where the interface has it.
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // Only two values, of different kinds: a DOUBLE and an enumeration. The enumeration would
    // convert silently to DOUBLE, but not the other way round, so an exchange of the two does not
    // compile.
    HRESULT SetScBridgeSetupSettings(VortaScMode ScMode, LONG Mask, DOUBLE Sensitivity,
                                     VortaCompletionType CompletionType) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetScBridgeSetupSettings(ScMode, Mask, Sensitivity, CompletionType); });
    }
    HRESULT GetScBridgeSetupSettings(VortaScMode ScMode, LONG Mask, DOUBLE* Sensitivity, LONG* SensitivityConflict,
                                     VortaCompletionType* CompletionType, LONG* CompletionTypeConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScBridgeSetupSettings(ScMode, Mask, Sensitivity, SensitivityConflict, CompletionType,
                                              CompletionTypeConflict);
        });
    }
    // Answers in the same way as the excitation query, through the shared model call and without
    // the mode, while the set and get calls of the bridge setup are forwarded to methods of their
    // own.
    HRESULT GetScBridgeSetupCapabilities(VortaScMode /*ScMode*/, LONG MaskBit, VortaSettingType* Type,
                                         VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                         VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                         VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // Seven values in an order that mixes types. InternalShuntUsed and ShuntAutoCalEnabled are
    // VARIANT_BOOL, in which true is -1 and not 1, so they must be passed through as they are and
    // not rebuilt from a C++ bool by a plain cast. CalibrationStatus is part of the setter too;
    // whether a client may really change it is left to the model.
    HRESULT SetScBridgeCalibrationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL InternalShuntUsed,
                                           DOUBLE ShuntValue, VortaCalibrationSource CalibrationSource,
                                           DOUBLE ShuntDeflection, VARIANT_BOOL ShuntAutoCalEnabled,
                                           LONG GroupCalSelection, VortaCalibrationStatus CalibrationStatus) override {
        return link_.Call([&](CChannel& c) {
            return c.SetScBridgeCalibrationSettings(ScMode, Mask, InternalShuntUsed, ShuntValue, CalibrationSource,
                                                    ShuntDeflection, ShuntAutoCalEnabled, GroupCalSelection,
                                                    CalibrationStatus);
        });
    }
    HRESULT GetScBridgeCalibrationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* InternalShuntUsed,
                                           LONG* InternalShuntUsedConflict, DOUBLE* ShuntValue,
                                           LONG* ShuntValueConflict, VortaCalibrationSource* CalibrationSource,
                                           LONG* CalibrationSourceConflict, DOUBLE* ShuntDeflection,
                                           LONG* ShuntDeflectionConflict, VARIANT_BOOL* ShuntAutoCalEnabled,
                                           LONG* AutoCalEnabledConflict, LONG* GroupCalSelection,
                                           LONG* GroupCalSelectionConflict, VortaCalibrationStatus* CalibrationStatus,
                                           LONG* CalibrationStatusConflict) override {
        // Seven pairs. One flag breaks the naming pattern: AutoCalEnabledConflict belongs to
        // ShuntAutoCalEnabled. GroupCalSelection and its flag are both LONG*, so only their order
        // tells the value from the flag.
        return link_.Call([&](CChannel& c) {
            return c.GetScBridgeCalibrationSettings(
                ScMode, Mask, InternalShuntUsed, InternalShuntUsedConflict, ShuntValue, ShuntValueConflict,
                CalibrationSource, CalibrationSourceConflict, ShuntDeflection, ShuntDeflectionConflict,
                ShuntAutoCalEnabled, AutoCalEnabledConflict, GroupCalSelection, GroupCalSelectionConflict,
                CalibrationStatus, CalibrationStatusConflict);
        });
    }
    // Like the other queries that end in GetUnsupportedCapabilities, this one still goes through
    // link_.Call and does not return a constant, so it gets the same handling of the model and of
    // failures as a supported query.
    HRESULT GetScBridgeCalibrationCapabilities(VortaScMode /*ScMode*/, LONG MaskBit, VortaSettingType* Type,
                                               VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                               VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                               VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // AutoBalancingEnabled and GroupBalanceSelection are both integer types, and an integer
    // converts silently to DOUBLE, so a shifted argument list may still compile. Compare the order
    // with the getter below when either one is edited.
    HRESULT SetScBridgeBalancingSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL AutoBalancingEnabled,
                                         DOUBLE BalanceValue, LONG GroupBalanceSelection,
                                         VortaBalanceStatus BalanceStatus) override {
        return link_.Call([&](CChannel& c) {
            return c.SetScBridgeBalancingSettings(ScMode, Mask, AutoBalancingEnabled, BalanceValue,
                                                  GroupBalanceSelection, BalanceStatus);
        });
    }
    HRESULT GetScBridgeBalancingSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL* AutoBalancingEnabled,
                                         LONG* AutoBalancingEnabledConflict, DOUBLE* BalanceValue,
                                         LONG* BalanceValueConflict, LONG* GroupBalanceSelection,
                                         LONG* GroupBalanceSelectionConflict, VortaBalanceStatus* BalanceStatus,
                                         LONG* BalanceStatusConflict) override {
        // Four pairs after ScMode and Mask. GroupBalanceSelection is again a LONG* value directly
        // before a LONG* flag, the place where an exchange goes unnoticed.
        return link_.Call([&](CChannel& c) {
            return c.GetScBridgeBalancingSettings(ScMode, Mask, AutoBalancingEnabled, AutoBalancingEnabledConflict,
                                                  BalanceValue, BalanceValueConflict, GroupBalanceSelection,
                                                  GroupBalanceSelectionConflict, BalanceStatus, BalanceStatusConflict);
        });
    }
    HRESULT GetScBridgeBalancingCapabilities(VortaScMode /*ScMode*/, LONG MaskBit, VortaSettingType* Type,
                                             VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                             VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                             VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    HRESULT get_ConfigurationString(LONG NestingDepth, BSTR* pVal) override {
        // The model's method has no get_ prefix here, unlike those behind PropertyItem, CalValue
        // and CalibrationMode. NestingDepth is passed on without a range check, so zero or
        // negative depths are the model's to judge. The string returned in pVal is the caller's to
        // free.
        return link_.Call([&](CChannel& c) { return c.ConfigurationString(NestingDepth, pVal); });
    }
    // Mask and Index are neighbouring LONGs and easy to exchange. The note is addressed by both,
    // and neither is checked against a range here. A changed note comes back to clients through
    // UserNoteSettingsChanged, which repeats the index so that a sink can tell which note it is
    // about.
    HRESULT SetUserNote(LONG Mask, LONG Index, BSTR Note) override {
        return link_.Call([&](CChannel& c) { return c.SetUserNote(Mask, Index, Note); });
    }
    // One note for each call, with a single flag. A client that wants four notes at once can use
    // GetScCommonSettingsEx, which returns them together with the common settings.
    HRESULT GetUserNote(LONG Mask, LONG Index, BSTR* Note, LONG* NoteConflict) override {
        return link_.Call([&](CChannel& c) { return c.GetUserNote(Mask, Index, Note, NoteConflict); });
    }
    // No ScMode in this group: trigger levels are addressed by Mask alone. Of the eight values,
    // the window's enable flag stands directly before the window's length, and ChannelSelect comes
    // last. PrimaryLevel and SecondaryLevel are both DOUBLE and are not compared with each other
    // at this level.
    HRESULT SetTriggerLevels(LONG Mask, VortaTriggerMode TriggerMode, DOUBLE PrimaryLevel, DOUBLE SecondaryLevel,
                             VortaTriggerDirection Direction, DOUBLE Hysteresis,
                             VARIANT_BOOL DeltaTimeTriggerWindowEnabled, DOUBLE DeltaTimeTriggerWindow,
                             LONG ChannelSelect) override {
        return link_.Call([&](CChannel& c) {
            return c.SetTriggerLevels(Mask, TriggerMode, PrimaryLevel, SecondaryLevel, Direction, Hysteresis,
                                      DeltaTimeTriggerWindowEnabled, DeltaTimeTriggerWindow, ChannelSelect);
        });
    }
    HRESULT GetTriggerLevels(LONG Mask, VortaTriggerMode* TriggerMode, LONG* ModeConflict, DOUBLE* PrimaryLevel,
                             LONG* PrimaryLevelConflict, DOUBLE* SecondaryLevel, LONG* SecondaryLevelConflict,
                             VortaTriggerDirection* Direction, LONG* DirectionConflict, DOUBLE* Hysteresis,
                             LONG* HysteresisConflict, VARIANT_BOOL* DeltaTimeTriggerWindowEnabled,
                             LONG* DeltaTimeTriggerWindowEnabledConflict, DOUBLE* DeltaTimeTriggerWindow,
                             LONG* DeltaTimeTriggerWindowConflict, LONG* ChannelSelect,
                             LONG* ChannelSelectConflict) override {
        // Eight pairs behind Mask, seventeen arguments. The flag of TriggerMode is called
        // ModeConflict; the others carry the full name of their value. TriggerLevelSettingsChanged
        // uses the same list, so an edit to one should be compared with the other.
        return link_.Call([&](CChannel& c) {
            return c.GetTriggerLevels(Mask, TriggerMode, ModeConflict, PrimaryLevel, PrimaryLevelConflict,
                                      SecondaryLevel, SecondaryLevelConflict, Direction, DirectionConflict, Hysteresis,
                                      HysteresisConflict, DeltaTimeTriggerWindowEnabled,
                                      DeltaTimeTriggerWindowEnabledConflict, DeltaTimeTriggerWindow,
                                      DeltaTimeTriggerWindowConflict, ChannelSelect, ChannelSelectConflict);
        });
    }
    HRESULT GetTriggerLevelsCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                         VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                         VortaEntryType* EntryType, VARIANT* ValueList,
                                         VARIANT* ValueListItemEnabled) override {
        // This group has a capabilities method of its own in the model. Its answer can change
        // during a connection, which the model reports through TriggerLevelScCapabilitiesChanged.
        return link_.Call([&](CChannel& c) {
            return c.GetTriggerLevelsCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                  ValueList, ValueListItemEnabled);
        });
    }
    // The two dates come first and then the two laboratories, not date and laboratory together.
    // DATE is a typedef of double, so the compiler would not notice if the calibration and
    // verification dates were exchanged. Both strings, where returned, are for the caller to free.
    HRESULT GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict, DATE* VerificationDate,
                               LONG* VerificationDateConflict, BSTR* CalibrationLab, LONG* CalibrationLabConflict,
                               BSTR* VerificationLab, LONG* VerificationLabConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetCalibrationInfo(Mask, CalibrationDate, CalibrationDateConflict, VerificationDate,
                                        VerificationDateConflict, CalibrationLab, CalibrationLabConflict,
                                        VerificationLab, VerificationLabConflict);
        });
    }
    // Keeps the order of the getter: calibration date, verification date, calibration laboratory,
    // verification laboratory. The strings are borrowed for the length of the call.
    HRESULT SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                               BSTR VerificationLab) override {
        return link_.Call([&](CChannel& c) {
            return c.SetCalibrationInfo(Mask, CalibrationDate, VerificationDate, CalibrationLab, VerificationLab);
        });
    }
    // The query spells the group's name in full, CalibrationInformation, while the get and set
    // calls say CalibrationInfo. They belong together, and so does the
    // CalibrationInformationChanged callback.
    HRESULT GetCalibrationInformationCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                                  VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                                  VortaEntryType* EntryType, VARIANT* ValueList,
                                                  VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetCalibrationInformationCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize,
                                                           EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // A mode and one window length, selected by Mask alone. The length is passed on without a
    // check or a conversion, so a negative or oversized window is for the model to refuse.
    HRESULT SetPulseDetectorSettings(LONG Mask, VortaPulseDetectorMode DetectorMode,
                                     DOUBLE PulseDetectorWindow) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetPulseDetectorSettings(Mask, DetectorMode, PulseDetectorWindow); });
    }
    HRESULT GetPulseDetectorSettings(LONG Mask, VortaPulseDetectorMode* DetectorMode, LONG* DetectorModeConflict,
                                     DOUBLE* PulseDetectorWindow, LONG* PulseDetectorWindowConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetPulseDetectorSettings(Mask, DetectorMode, DetectorModeConflict, PulseDetectorWindow,
                                              PulseDetectorWindowConflict);
        });
    }
    HRESULT GetPulseDetectorCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                         VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                         VortaEntryType* EntryType, VARIANT* ValueList,
                                         VARIANT* ValueListItemEnabled) override {
        // The interface gives this query no ScMode, so nothing is dropped here, unlike in the
        // excitation and bridge queries. The refusal itself comes from the same model call.
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // TimerWindowStart, TimerWindowWidth and EventHoldOffTime are three DOUBLEs in a row. The
    // second is a width and not an end: a window from 2 to 5 is passed as start 2, width 3.
    HRESULT SetRepeatTimersSettings(LONG Mask, VortaTimerMode TimerMode, DOUBLE TimerWindowStart,
                                    DOUBLE TimerWindowWidth, DOUBLE EventHoldOffTime, LONG EventOccurrences) override {
        return link_.Call([&](CChannel& c) {
            return c.SetRepeatTimersSettings(Mask, TimerMode, TimerWindowStart, TimerWindowWidth, EventHoldOffTime,
                                             EventOccurrences);
        });
    }
    HRESULT GetRepeatTimersSettings(LONG Mask, VortaTimerMode* TimerMode, LONG* TimerModeConflict,
                                    DOUBLE* TimerWindowStart, LONG* TimerWindowStartConflict, DOUBLE* TimerWindowWidth,
                                    LONG* TimerWindowWidthConflict, DOUBLE* EventHoldOffTime,
                                    LONG* EventHoldOffTimeConflict, LONG* EventOccurrences,
                                    LONG* EventOccurrencesConflict) override {
        // Five pairs behind Mask. EventOccurrences is a LONG* like its flag, so the value must
        // come first by position alone.
        return link_.Call([&](CChannel& c) {
            return c.GetRepeatTimersSettings(Mask, TimerMode, TimerModeConflict, TimerWindowStart,
                                             TimerWindowStartConflict, TimerWindowWidth, TimerWindowWidthConflict,
                                             EventHoldOffTime, EventHoldOffTimeConflict, EventOccurrences,
                                             EventOccurrencesConflict);
        });
    }
    HRESULT GetRepeatTimersCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                        VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                        VortaEntryType* EntryType, VARIANT* ValueList,
                                        VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    HRESULT SubscribeMonitorData(LONG /*MMPairsPerBuffer*/, DOUBLE /*TimePerBuffer*/, VortaMoniTgMode /*TgMode*/,
                                 DOUBLE /*TimeShift*/, VortaMoniDataMode /*MonitorMode*/, LONG /*ReductionFactor*/,
                                 IDrvCtrlMonitorData** ppIntf) override {
        // The model is not asked at all, so the output has to be cleared here. COM expects an
        // interface output to be null on failure; a client that releases whatever it got back
        // would otherwise call through an uninitialised pointer. A null ppIntf is tolerated and
        // leads to the same result code.
        if (ppIntf) *ppIntf = nullptr;
        return link_.NotImplemented();
    }
    // The argument list is that of SetTriggerLevels without hysteresis and time window: mode, two
    // levels, direction, channel selection. The direction even has the same type,
    // VortaTriggerDirection, but the mode is an enumeration of its own, so the two calls cannot be
    // mixed up unnoticed.
    HRESULT SetAlarmSettings(LONG Mask, VortaAlarmMode AlarmMode, DOUBLE PrimaryLevel, DOUBLE SecondaryLevel,
                             VortaTriggerDirection Direction, LONG ChannelSelect) override {
        return link_.Call([&](CChannel& c) {
            return c.SetAlarmSettings(Mask, AlarmMode, PrimaryLevel, SecondaryLevel, Direction, ChannelSelect);
        });
    }
    HRESULT GetAlarmSettings(LONG Mask, VortaAlarmMode* AlarmMode, LONG* ModeConflict, DOUBLE* PrimaryLevel,
                             LONG* PrimaryLevelConflict, DOUBLE* SecondaryLevel, LONG* SecondaryLevelConflict,
                             VortaTriggerDirection* Direction, LONG* DirectionConflict, LONG* ChannelSelect,
                             LONG* ChannelSelectConflict) override {
        // Five pairs behind Mask. As with the trigger levels, the mode's flag is called
        // ModeConflict. ChannelSelect and its flag are both LONG*, which leaves their order
        // unchecked by the compiler.
        return link_.Call([&](CChannel& c) {
            return c.GetAlarmSettings(Mask, AlarmMode, ModeConflict, PrimaryLevel, PrimaryLevelConflict, SecondaryLevel,
                                      SecondaryLevelConflict, Direction, DirectionConflict, ChannelSelect,
                                      ChannelSelectConflict);
        });
    }
    HRESULT GetAlarmCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                 VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                 VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetAlarmCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList,
                                          ValueListItemEnabled);
        });
    }
    HRESULT get_CalPoint(VortaCalPoint Index, IDrvCtrlCalPoint** ppVal) override {
        // The return type is written out so that the error constants and the factory's result
        // share one type. The output is tested first and cleared next, so each later failure
        // leaves the caller with null and not with an old pointer.
        return link_.Call([&](CChannel& c) -> HRESULT {
            if (!ppVal) return E_POINTER;
            *ppVal = nullptr;
            std::unique_ptr<CCalpoint> point;
            // A point whose value cannot be read starts at 0; that is not the caller's failure.
            (void)CCalpoint::Create(c, Index, &point);
            // Success is judged by the pointer and not by the result of Create: a point that
            // exists is handed out even if Create reported a failure, and only a missing one is an
            // error.
            if (!point) return E_OUTOFMEMORY;
            // Ownership of the point moves into the new automation object, which keeps it until
            // its last reference is released. If making that object fails, the unique_ptr frees
            // the point. Each read of this property makes a new object, so two reads with the same
            // Index give two separate objects, each with its own lock.
            return CreateDrvCalpoint(std::move(point), IID_IDrvCtrlCalPoint, reinterpret_cast<void**>(ppVal));
        });
    }
    // Index selects the value and pVal receives it; neither is tested here. This is a plain number
    // read through the channel, unlike CalPoint, which hands out an object with operations of its
    // own.
    HRESULT get_CalValue(VortaCalValue Index, DOUBLE* pVal) override {
        return link_.Call([&](CChannel& c) { return c.get_CalValue(Index, pVal); });
    }
    HRESULT put_CalValue(VortaCalValue Index, DOUBLE newVal) override {
        return link_.Call([&](CChannel& c) { return c.put_CalValue(Index, newVal); });
    }
    HRESULT GetAverageADC(DOUBLE* pVal) override {
        return link_.Call([&](CChannel& c) { return c.GetAverageADC(pVal); });
    }
    // The state is asked from the model at each call and is not cached in this object. That
    // matters because several channel objects can stand for one channel, and a cached copy would
    // go stale when another of them changed the mode.
    HRESULT get_CalibrationMode(VARIANT_BOOL* pVal) override {
        return link_.Call([&](CChannel& c) { return c.get_CalibrationMode(pVal); });
    }
    HRESULT put_CalibrationMode(VARIANT_BOOL newVal) override {
        return link_.Call([&](CChannel& c) { return c.put_CalibrationMode(newVal); });
    }
    // Four strings of the same type in a row. An exchange of, say, SerialNumber and Type would
    // compile and store each under the other's name, so check the order against the getter:
    // physical name, serial number, type, software version.
    HRESULT SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetInfoSettings(Mask, PhysicalName, SerialNumber, Type, SoftwareVersion); });
    }
    HRESULT GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                            LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                            LONG* SoftwareVersionConflict) override {
        // Four strings, each with a LONG flag behind it. Up to four BSTRs can come back from one
        // call, and the caller frees those it received.
        return link_.Call([&](CChannel& c) {
            return c.GetInfoSettings(Mask, PhysicalName, PhysicalNameConflict, SerialNumber, SerialNumberConflict, Type,
                                     TypeConflict, SoftwareVersion, SoftwareVersionConflict);
        });
    }
    HRESULT GetInfoCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage, VARIANT* LowerBound,
                                VARIANT* UpperBound, VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetInfoCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList,
                                         ValueListItemEnabled);
        });
    }
    // Samples is a VARIANT filled by the model, which the caller clears, while Y0 and YStep are
    // plain numbers returned beside it. NumSamples is not checked here, so zero, negative or very
    // large counts reach the model unchanged.
    HRESULT GetSnapshot(LONG NumSamples, VARIANT* Samples, DOUBLE* Y0, DOUBLE* YStep) override {
        return link_.Call([&](CChannel& c) { return c.GetSnapshot(NumSamples, Samples, Y0, YStep); });
    }
    // No argument and no output: the caller learns from this call only whether the model accepted
    // it. Changed balancing settings have a callback of their own, ScBrBalancingSettingsChanged.
    HRESULT StartAutoBalance() override {
        return link_.Call([&](CChannel& c) { return c.StartAutoBalance(); });
    }
    // Works like StartAutoBalance. The matching callback for changed settings is
    // ScBrCalibrationSettingsChanged, whose arguments include the calibration status.
    HRESULT StartAutoCalibrate() override {
        return link_.Call([&](CChannel& c) { return c.StartAutoCalibrate(); });
    }
    HRESULT get_ShuntResistorActive(VARIANT_BOOL* Active) override {
        return link_.Call([&](CChannel& c) { return c.get_ShuntResistorActive(Active); });
    }
    // The VARIANT_BOOL is passed on unchanged. Where it is tested, compare it with VARIANT_FALSE
    // and not with 1, as VARIANT_TRUE is -1.
    HRESULT put_ShuntResistorActive(VARIANT_BOOL newVal) override {
        return link_.Call([&](CChannel& c) { return c.put_ShuntResistorActive(newVal); });
    }
    // The first parameter is called Mode here, but by its type and place it is the ScMode of the
    // other groups. Type and Scale are separate enumerations, so the compiler catches an exchange
    // of them.
    HRESULT SetScThermoCoupleSettings(VortaScMode Mode, LONG Mask, VortaThermoCoupleType Type,
                                      VortaThermoCoupleScale Scale) override {
        return link_.Call([&](CChannel& c) { return c.SetScThermoCoupleSettings(Mode, Mask, Type, Scale); });
    }
    HRESULT GetScThermoCoupleSettings(VortaScMode Mode, LONG Mask, VortaThermoCoupleType* Type, LONG* TypeConflict,
                                      VortaThermoCoupleScale* Scale, LONG* ScaleConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetScThermoCoupleSettings(Mode, Mask, Type, TypeConflict, Scale, ScaleConflict);
        });
    }
    HRESULT GetScThermoCoupleCapabilities(VortaScMode /*ScMode*/, LONG MaskBit, VortaSettingType* Type,
                                          VortaSettingUsage* Usage, VARIANT* LowerBound, VARIANT* UpperBound,
                                          VARIANT* StepSize, VortaEntryType* EntryType, VARIANT* ValueList,
                                          VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // No signal conditioner mode and no callback belong to the test signal: of the groups with
    // settings, capabilities and conflict flags, it is the one for which this class fires no
    // event. A client that must know the current state has to ask with GetTestSignalSettings.
    HRESULT GetTestSignalCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                      VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                      VortaEntryType* EntryType, VARIANT* ValueList,
                                      VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // Frequency, Amplitude and Offset are three neighbouring DOUBLEs in the order that the getter
    // repeats. Type and Mode before them are enumerations of their own and are told apart by the
    // compiler.
    HRESULT SetTestSignalSettings(LONG Mask, VortaTestSignalType Type, VortaTestSignalMode Mode, DOUBLE Frequency,
                                  DOUBLE Amplitude, DOUBLE Offset) override {
        return link_.Call(
            [&](CChannel& c) { return c.SetTestSignalSettings(Mask, Type, Mode, Frequency, Amplitude, Offset); });
    }
    HRESULT GetTestSignalSettings(LONG Mask, VortaTestSignalType* Type, LONG* TypeConflict, VortaTestSignalMode* Mode,
                                  LONG* ModeConflict, DOUBLE* Frequency, LONG* FrequencyConflict, DOUBLE* Amplitude,
                                  LONG* AmplitudeConflict, DOUBLE* Offset, LONG* OffsetConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetTestSignalSettings(Mask, Type, TypeConflict, Mode, ModeConflict, Frequency, FrequencyConflict,
                                           Amplitude, AmplitudeConflict, Offset, OffsetConflict);
        });
    }
    // Three pairs: amplifier power, amplifier output and power status. The first two values are
    // both VARIANT_BOOL*, so exchanging them would compile and report the power state as the
    // output state.
    HRESULT GetPowerControlSettings(LONG Mask, VARIANT_BOOL* AmplifierPowerEnabled, LONG* AmplifierPowerEnabledConflict,
                                    VARIANT_BOOL* AmplifierOutEnabled, LONG* AmplifierOutEnabledConflict,
                                    VortaChPowerStatus* PowerStatus, LONG* PowerStatusConflict) override {
        return link_.Call([&](CChannel& c) {
            return c.GetPowerControlSettings(Mask, AmplifierPowerEnabled, AmplifierPowerEnabledConflict,
                                             AmplifierOutEnabled, AmplifierOutEnabledConflict, PowerStatus,
                                             PowerStatusConflict);
        });
    }
    // The first parameter is called MaskBit, but it takes the place that Mask has in the other
    // setters and comes with all three values, not with a single one. It is handed on unchanged.
    HRESULT SetPowerControlSettings(LONG MaskBit, VARIANT_BOOL AmplifierPowerEnabled, VARIANT_BOOL AmplifierOutEnabled,
                                    VortaChPowerStatus PowerStatus) override {
        return link_.Call([&](CChannel& c) {
            return c.SetPowerControlSettings(MaskBit, AmplifierPowerEnabled, AmplifierOutEnabled, PowerStatus);
        });
    }
    HRESULT GetPowerControlCapabilities(LONG MaskBit, VortaSettingType* Type, VortaSettingUsage* Usage,
                                        VARIANT* LowerBound, VARIANT* UpperBound, VARIANT* StepSize,
                                        VortaEntryType* EntryType, VARIANT* ValueList,
                                        VARIANT* ValueListItemEnabled) override {
        return link_.Call([&](CChannel& c) {
            return c.GetUnsupportedCapabilities(MaskBit, Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
                                                ValueList, ValueListItemEnabled);
        });
    }
    // Three outputs without a mask or conflict flags, so the call asks for all of them at once.
    // StartBit and Width are both LONG*: a field 14 bits wide that starts at bit 2 must come back
    // as StartBit 2 and Width 14, and only the order of the arguments ensures it.
    HRESULT GetDataConfiguration(LONG* StartBit, LONG* Width, VortaChannelDataType* Type) override {
        return link_.Call([&](CChannel& c) { return c.GetDataConfiguration(StartBit, Width, Type); });
    }
    // The seven arguments of SetScCommonSettings in the same order, followed by four notes. The
    // model has a separate method for this form, so a change to the handling of the common
    // settings may be needed in both.
    HRESULT SetScCommonSettingsEx(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name, OLE_COLOR PrimaryColor,
                                  OLE_COLOR SecondaryColor, LONG SignalConditionerType, BSTR Note1, BSTR Note2,
                                  BSTR Note3, BSTR Note4) override {
        return link_.Call([&](CChannel& c) {
            return c.SetScCommonSettingsEx(Mask, Mode, Enabled, Name, PrimaryColor, SecondaryColor,
                                           SignalConditionerType, Note1, Note2, Note3, Note4);
        });
    }
    HRESULT GetScCommonSettingsEx(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                  LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* PrimaryColor,
                                  LONG* PrimaryColorConflict, OLE_COLOR* SecondaryColor, LONG* SecondaryColorConflict,
                                  LONG* SignalConditionerType, LONG* SignalConditionerTypeConflict, BSTR* Note1,
                                  LONG* Note1Status, BSTR* Note2, LONG* Note2Status, BSTR* Note3, LONG* Note3Status,
                                  BSTR* Note4, LONG* Note4Status) override {
        // Twenty-one arguments: the thirteen of GetScCommonSettings and then four notes, each with
        // a LONG* behind it that is called Status and not Conflict. Up to five strings can come
        // back, the name and the notes, all for the caller to free.
        return link_.Call([&](CChannel& c) {
            return c.GetScCommonSettingsEx(Mask, Mode, ModeConflict, Enabled, EnabledConflict, Name, NameConflict,
                                           PrimaryColor, PrimaryColorConflict, SecondaryColor, SecondaryColorConflict,
                                           SignalConditionerType, SignalConditionerTypeConflict, Note1, Note1Status,
                                           Note2, Note2Status, Note3, Note3Status, Note4, Note4Status);
        });
    }
    // No mask: the four values are passed together and the caller cannot mark some as unchanged. A
    // client that wants to change one should read all four first. Each has an enumeration type of
    // its own, so a wrong order does not compile.
    HRESULT SetFrontPanelTypeInfo(VortaMainframeType MainframeType, VortaMainframeModel MainframeModel,
                                  VortaFrontpanelType FrontpanelType, VortaIsolationType IsolationType) override {
        return link_.Call([&](CChannel& c) {
            return c.SetFrontPanelTypeInfo(MainframeType, MainframeModel, FrontpanelType, IsolationType);
        });
    }
    HRESULT GetFrontPanelTypeInfo(VortaMainframeType* MainframeType, VortaMainframeModel* MainframeModel,
                                  VortaFrontpanelType* FrontpanelType, VortaIsolationType* IsolationType) override {
        return link_.Call([&](CChannel& c) {
            return c.GetFrontPanelTypeInfo(MainframeType, MainframeModel, FrontpanelType, IsolationType);
        });
    }

    // ---- CChannelEventReceiver: each becomes the event of the same name ----
    void CommonScSettingsChanged(LONG Mask, VortaScMode Mode, LONG ModeConflict, VARIANT_BOOL Enabled,
                                 LONG EnabledConflict, BSTR Name, LONG NameConflict, OLE_COLOR PrimaryColor,
                                 LONG PrimaryColorConflict, OLE_COLOR SecondaryColor, LONG SecondaryColorConflict,
                                 LONG SignalConditionerType, LONG SignalConditionerTypeConflict) override {
        Event([&] {
            return Fire_CommonScSettingsChanged(Mask, Mode, ModeConflict, Enabled, EnabledConflict, Name, NameConflict,
                                                PrimaryColor, PrimaryColorConflict, SecondaryColor,
                                                SecondaryColorConflict, SignalConditionerType,
                                                SignalConditionerTypeConflict);
        });
    }
    // Uses the argument order of GetScCouplingSettings, with the mode first. A sink therefore
    // learns which mode a change belongs to without asking back.
    void ScCouplingSettingsChanged(VortaScMode ScMode, LONG Mask, VortaInputCoupling InCoupling,
                                   LONG InCouplingConflict, VortaSignalCoupling SigCoupling, LONG SigCouplingConflict,
                                   DOUBLE MeasuringPeriod, LONG PeriodConflict, DOUBLE ReferenceLevel,
                                   LONG RefLevelConflict, DOUBLE Impedance, LONG ImpedanceConflict) override {
        Event([&] {
            return Fire_ScCouplingSettingsChanged(ScMode, Mask, InCoupling, InCouplingConflict, SigCoupling,
                                                  SigCouplingConflict, MeasuringPeriod, PeriodConflict, ReferenceLevel,
                                                  RefLevelConflict, Impedance, ImpedanceConflict);
        });
    }
    void ScUserScalingSettingsChanged(VortaScMode nMode, LONG Mask, DOUBLE Multiplier, LONG MultiplierConflict,
                                      DOUBLE Offset, LONG OffsetConflict, BSTR UserUnits,
                                      LONG UserUnitsConflict) override {
        Event([&] {
            return Fire_ScUserScalingSettingsChanged(nMode, Mask, Multiplier, MultiplierConflict, Offset,
                                                     OffsetConflict, UserUnits, UserUnitsConflict);
        });
    }
    void ScInputRangeSettingsChanged(VortaScMode Mode, LONG Mask, DOUBLE UpperValue, LONG UpperValueConflict,
                                     DOUBLE LowerValue, LONG LowerValueConflict, DOUBLE ActualUpperValue,
                                     LONG ActualUpperValueConflict, DOUBLE ActualLowerValue,
                                     LONG ActualLowerValueConflict, DOUBLE Span, LONG SpanConflict, DOUBLE Offset,
                                     LONG OffsetConflict, DOUBLE Gain, LONG GainConflict, VARIANT_BOOL VariableGain,
                                     LONG VariableGainConflict) override {
        // Eighteen arguments, mostly DOUBLE and LONG by value. Both are arithmetic types that
        // convert into each other without an error, so a slip in this list is easier to miss than
        // in the getter, where the pointer types at least tell values from flags.
        Event([&] {
            return Fire_ScInputRangeSettingsChanged(
                Mode, Mask, UpperValue, UpperValueConflict, LowerValue, LowerValueConflict, ActualUpperValue,
                ActualUpperValueConflict, ActualLowerValue, ActualLowerValueConflict, Span, SpanConflict, Offset,
                OffsetConflict, Gain, GainConflict, VariableGain, VariableGainConflict);
        });
    }
    // The five variants come as constant references and belong to the model, so nothing here may
    // clear them. They carry the same description that GetScInputRangeCapabilities returns, which
    // spares the sink a second call.
    void ScInputRangeCapabilitiesChanged(VortaScMode Mode, LONG Mask, VortaSettingType Type, VortaSettingUsage Usage,
                                         const VARIANT& LowerBound, const VARIANT& UpperBound, const VARIANT& StepSize,
                                         VortaEntryType EntryType, const VARIANT& ValueList,
                                         const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            return Fire_ScInputRangeCapabilitiesChanged(Mode, Mask, Type, Usage, LowerBound, UpperBound, StepSize,
                                                        EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // The filter's own type and mode are called FilterType and FilterMode here, because Mode is
    // already the signal conditioner mode. Their flags keep the short names, so ModeConflict
    // refers to FilterMode and not to Mode.
    void ScFilterSettingsChanged(VortaScMode Mode, LONG Mask, VortaFilterType FilterType, LONG TypeConflict,
                                 VortaFilterMode FilterMode, LONG ModeConflict, DOUBLE TrackingRatio,
                                 LONG TrackingRatioConflict, DOUBLE Frequency, LONG FrequencyConflict) override {
        Event([&] {
            return Fire_ScFilterSettingsChanged(Mode, Mask, FilterType, TypeConflict, FilterMode, ModeConflict,
                                                TrackingRatio, TrackingRatioConflict, Frequency, FrequencyConflict);
        });
    }
    // A change of the excitation is still announced, although the group's capabilities query
    // answers with the common refusal. The callback and the query do not depend on each other.
    void ScExcitationSettingsChanged(VortaScMode Mode, LONG Mask, VARIANT_BOOL ExcitationEnabled,
                                     LONG ExcitationEnabledConflict, VortaExcitationType Type, LONG TypeConflict,
                                     DOUBLE Voltage, LONG VoltageConflict, DOUBLE Current,
                                     LONG CurrentConflict) override {
        Event([&] {
            return Fire_ScExcitationSettingsChanged(Mode, Mask, ExcitationEnabled, ExcitationEnabledConflict, Type,
                                                    TypeConflict, Voltage, VoltageConflict, Current, CurrentConflict);
        });
    }
    void ScBrSetupSettingsChanged(VortaScMode Mode, LONG Mask, DOUBLE Sensitivity, LONG SensitivityConflict,
                                  VortaCompletionType CompletionType, LONG CompletionTypeConflict) override {
        Event([&] {
            return Fire_ScBrSetupSettingsChanged(Mode, Mask, Sensitivity, SensitivityConflict, CompletionType,
                                                 CompletionTypeConflict);
        });
    }
    void ScBrCalibrationSettingsChanged(VortaScMode Mode, LONG Mask, VARIANT_BOOL InternalShuntUsed,
                                        LONG InternalShuntUsedConflict, DOUBLE ShuntValue, LONG ShuntValueConflict,
                                        VortaCalibrationSource CalSource, LONG CalSourceConflict,
                                        DOUBLE ShuntDeflection, LONG ShuntDeflectionConflict,
                                        VARIANT_BOOL AutoCalEnabled, LONG AutoCalEnabledConflict,
                                        LONG GroupCalSelection, LONG GroupCalSelectionConflict,
                                        VortaCalibrationStatus CalStatus, LONG CalStatusConflict) override {
        // Sixteen arguments in the order of GetScBridgeCalibrationSettings, under shorter names:
        // CalSource, AutoCalEnabled and CalStatus stand for CalibrationSource, ShuntAutoCalEnabled
        // and CalibrationStatus. Compare by position and not by name when editing.
        Event([&] {
            return Fire_ScBrCalibrationSettingsChanged(
                Mode, Mask, InternalShuntUsed, InternalShuntUsedConflict, ShuntValue, ShuntValueConflict, CalSource,
                CalSourceConflict, ShuntDeflection, ShuntDeflectionConflict, AutoCalEnabled, AutoCalEnabledConflict,
                GroupCalSelection, GroupCalSelectionConflict, CalStatus, CalStatusConflict);
        });
    }
    void ScBrBalancingSettingsChanged(VortaScMode Mode, LONG Mask, VARIANT_BOOL AutoBalEnabled,
                                      LONG AutoBalEnabledConflict, DOUBLE BalValue, LONG BalValueConflict,
                                      LONG GroupBalSel, LONG GroupBalSelConflict, VortaBalanceStatus BalStatus,
                                      LONG BalStatusConflict) override {
        Event([&] {
            return Fire_ScBrBalancingSettingsChanged(Mode, Mask, AutoBalEnabled, AutoBalEnabledConflict, BalValue,
                                                     BalValueConflict, GroupBalSel, GroupBalSelConflict, BalStatus,
                                                     BalStatusConflict);
        });
    }
    // Three of the four arguments are LONG: the mask, the index and the flag. The index in second
    // place is what lets a sink tell one note from another, as there is one event for each note.
    void UserNoteSettingsChanged(LONG Mask, LONG NoteIndex, BSTR Note, LONG NoteConflict) override {
        Event([&] { return Fire_UserNoteSettingsChanged(Mask, NoteIndex, Note, NoteConflict); });
    }
    void TriggerLevelSettingsChanged(LONG Mask, VortaTriggerMode TriggerMode, LONG ModeConflict, DOUBLE PrimaryLevel,
                                     LONG PrimaryLevelConflict, DOUBLE SecondaryLevel, LONG SecondaryLevelConflict,
                                     VortaTriggerDirection Direction, LONG DirectionConflict, DOUBLE Hysteresis,
                                     LONG HysteresisConflict, VARIANT_BOOL DeltaTimeTriggerWindowEnabled,
                                     LONG DeltaTimeTriggerWindowEnabledConflict, DOUBLE DeltaTimeTriggerWindow,
                                     LONG DeltaTimeTriggerWindowConflict, LONG ChannelSelect,
                                     LONG ChannelSelectConflict) override {
        // Seventeen arguments that match GetTriggerLevels one for one. The window's enable flag
        // with its conflict comes before the window's length with its conflict; a length can thus
        // be reported even while the window is switched off.
        Event([&] {
            return Fire_TriggerLevelSettingsChanged(
                Mask, TriggerMode, ModeConflict, PrimaryLevel, PrimaryLevelConflict, SecondaryLevel,
                SecondaryLevelConflict, Direction, DirectionConflict, Hysteresis, HysteresisConflict,
                DeltaTimeTriggerWindowEnabled, DeltaTimeTriggerWindowEnabledConflict, DeltaTimeTriggerWindow,
                DeltaTimeTriggerWindowConflict, ChannelSelect, ChannelSelectConflict);
        });
    }
    // The second of the two capability callbacks. It has no mode argument, as the trigger level
    // calls have none either, and otherwise the same nine arguments as the query, with the
    // variants again only borrowed.
    void TriggerLevelScCapabilitiesChanged(LONG Mask, VortaSettingType Type, VortaSettingUsage Usage,
                                           const VARIANT& LowerBound, const VARIANT& UpperBound,
                                           const VARIANT& StepSize, VortaEntryType EntryType, const VARIANT& ValueList,
                                           const VARIANT& ValueListItemEnabled) override {
        Event([&] {
            return Fire_TriggerLevelScCapabilitiesChanged(Mask, Type, Usage, LowerBound, UpperBound, StepSize,
                                                          EntryType, ValueList, ValueListItemEnabled);
        });
    }
    // Called MaskBit, but in the place where GetCalibrationInfo has Mask, and followed by all four
    // pairs in the getter's order: both dates and then both laboratories.
    void CalibrationInformationChanged(LONG MaskBit, DATE CalibrationDate, LONG CalibrationDateConflict,
                                       DATE VerificationDate, LONG VerificationDateConflict, BSTR CalibrationLab,
                                       LONG CalibrationLabConflict, BSTR VerificationLab,
                                       LONG VerificationLabConflict) override {
        Event([&] {
            return Fire_CalibrationInformationChanged(MaskBit, CalibrationDate, CalibrationDateConflict,
                                                      VerificationDate, VerificationDateConflict, CalibrationLab,
                                                      CalibrationLabConflict, VerificationLab, VerificationLabConflict);
        });
    }
    void PulseDetectorSettingChanged(LONG MaskBit, VortaPulseDetectorMode DetectorMode, LONG nDetectorModeConflict,
                                     DOUBLE PulseDetectorWindow, LONG nPulseDetectorWindowConflict) override {
        Event([&] {
            return Fire_PulseDetectorSettingChanged(MaskBit, DetectorMode, nDetectorModeConflict, PulseDetectorWindow,
                                                    nPulseDetectorWindowConflict);
        });
    }
    // Carries the five pairs of GetRepeatTimersSettings. The three times are neighbours of the
    // same type with a LONG between them, so only the order keeps start, width and hold-off time
    // apart.
    void RepeatTimersSettingChanged(LONG MaskBit, VortaTimerMode TimerMode, LONG TimerModeConflict,
                                    DOUBLE TimerWindowStart, LONG TimerWindowStartConflict, DOUBLE TimerWindowWidth,
                                    LONG TimerWindowWidthConflict, DOUBLE EventHoldOffTime,
                                    LONG EventHoldOffTimeConflict, LONG EventOccurrences,
                                    LONG EventOccurrencesConflict) override {
        Event([&] {
            return Fire_RepeatTimersSettingChanged(MaskBit, TimerMode, TimerModeConflict, TimerWindowStart,
                                                   TimerWindowStartConflict, TimerWindowWidth, TimerWindowWidthConflict,
                                                   EventHoldOffTime, EventHoldOffTimeConflict, EventOccurrences,
                                                   EventOccurrencesConflict);
        });
    }
    void AlarmSettingsChanged(LONG Mask, VortaAlarmMode AlarmMode, LONG ModeConflict, DOUBLE PrimaryLevel,
                              LONG PrimaryLevelConflict, DOUBLE SecondaryLevel, LONG SecondaryLevelConflict,
                              VortaTriggerDirection Direction, LONG DirectionConflict, LONG ChannelSelect,
                              LONG ChannelSelectConflict) override {
        Event([&] {
            return Fire_AlarmSettingsChanged(Mask, AlarmMode, ModeConflict, PrimaryLevel, PrimaryLevelConflict,
                                             SecondaryLevel, SecondaryLevelConflict, Direction, DirectionConflict,
                                             ChannelSelect, ChannelSelectConflict);
        });
    }
    void InfoSettingsChanged(LONG Mask, BSTR PhysicalName, LONG PhysicalNameConflict, BSTR SerialNumber,
                             LONG SerialNumberConflict, BSTR Type, LONG TypeConflict, BSTR SoftwareVersion,
                             LONG SoftwareVersionConflict) override {
        // The four strings stay the model's property and are valid only until the callback
        // returns. A receiver that wants to keep one has to copy it.
        Event([&] {
            return Fire_InfoSettingsChanged(Mask, PhysicalName, PhysicalNameConflict, SerialNumber,
                                            SerialNumberConflict, Type, TypeConflict, SoftwareVersion,
                                            SoftwareVersionConflict);
        });
    }
    void ScThermoCoupleSettingsChanged(VortaScMode Mode, LONG Mask, VortaThermoCoupleType Type, LONG TypeConflict,
                                       VortaThermoCoupleScale Scale, LONG ScaleConflict) override {
        Event([&] { return Fire_ScThermoCoupleSettingsChanged(Mode, Mask, Type, TypeConflict, Scale, ScaleConflict); });
    }
    // The three pairs of GetPowerControlSettings by value. Both switches are VARIANT_BOOL and both
    // have LONG flags, so an exchange of power and output would go unnoticed by the compiler.
    void PowerControlSettingsChanged(LONG Mask, VARIANT_BOOL AmplifierPowerEnabled, LONG AmplifierPowerEnabledConflict,
                                     VARIANT_BOOL AmplifierOutEnabled, LONG AmplifierOutEnabledConflict,
                                     VortaChPowerStatus PowerStatus, LONG PowerStatusConflict) override {
        Event([&] {
            return Fire_PowerControlSettingsChanged(Mask, AmplifierPowerEnabled, AmplifierPowerEnabledConflict,
                                                    AmplifierOutEnabled, AmplifierOutEnabledConflict, PowerStatus,
                                                    PowerStatusConflict);
        });
    }

private:
    // Fires one event with a reference held; nothing once the object is going.
    template <class F>
    void Event(F&& fire) {
        // The model calls without a COM reference, so the last client may be releasing the object
        // at this very moment. TryAddRef fails once the object is on its way out, and the event is
        // dropped; a plain AddRef could bring back an object whose destructor is already due.
        if (!TryAddRef()) return;
        // The reference keeps this object alive while the sinks run, even if one of them releases
        // the client's last pointer to it. What the Fire_ call returns is dropped, so a sink that
        // fails does not disturb the model or the other receivers.
        fire();
        // If a sink gave up the last outside reference, this Release destroys the object, and the
        // destructor's Detach then runs inside the model's callback. Nothing may touch a member
        // after this line.
        Release();
    }

    // The one link serves both interfaces, so a failure of a call made through
    // IDrvCalibrationChannel is also tied to the two ids given here. As a member it is ready
    // before the constructor's body calls Attach on it.
    CModelLink<CChannel, CChannelEventReceiver> link_{IID_IDrvCtrlChannel, CLSID_DrvCtrlChannel};
};

}  // namespace

// The channel is passed on by reference to the constructor, which attaches to it. riid picks the
// interface returned in ppv, so the Channel and CalibrationChannel paths can share this function
// and differ only in the id they ask for.
HRESULT CreateDrvChannel(CChannel& channel, REFIID riid, void** ppv) {
    return comrt::CreateObject<CDrvChannel>(nullptr, riid, ppv, channel);
}

}  // namespace korax3300

// CRecorderEventReceiver: what a recorder tells the objects that registered with it (its
// automation object, tests). One operation per event of _IDrvCtrlRecorderEvents that the model
// raises, with the event's parameters; the bodies are empty so that a receiver overrides only
// what it needs. Events are called on the thread that caused them, with the recorder's event
// list locked (see transport/event_source.h).
#pragma once

#include "transport/event_source.h"

#include <SorvaneDriver.h>

namespace korax3300 {

#define KORAX_CAPABILITY_EVENT_PARAMS                                                                   \
    VortaSettingType /*Type*/, VortaSettingUsage /*Usage*/, const VARIANT& /*LowerBound*/,             \
        const VARIANT& /*UpperBound*/, const VARIANT& /*StepSize*/, VortaEntryType /*EntryType*/,      \
        const VARIANT& /*ValueList*/, const VARIANT& /*ValueListItemEnabled*/

class CRecorderEventReceiver : public CEventReceiver {
public:
    virtual void SweepSettingsChanged(LONG /*Mask*/, LONG /*SweepLength*/, LONG /*LengthConflict*/,
                                      double /*TriggerPosition*/, LONG /*PositionConflict*/, double /*Delay*/,
                                      LONG /*DelayConflict*/, VortaSweepMode /*Mode*/, LONG /*ModeConflict*/,
                                      VARIANT_BOOL /*SweepCountEnabled*/, LONG /*SweepCountEnabledConflict*/,
                                      LONG /*SweepCount*/, LONG /*SweepCountConflict*/, LONG /*SlowSweepLength*/,
                                      LONG /*SlowLengthConflict*/, double /*SlowTriggerPosition*/,
                                      LONG /*SlowPositionConflict*/) {}
    virtual void SweepCapabilitiesChanged(LONG /*Mask*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void AcquisitionStateChanged(VortaAcquisitionState /*State*/) {}
    virtual void TriggerStateChanged(VortaTriggerState /*State*/, LONG /*TriggerCount*/,
                                     VARIANT_BOOL /*WasBlocked*/) {}
    virtual void CommonSettingsChanged(LONG /*Mask*/, BSTR /*Name*/, LONG /*NameConflict*/, BSTR /*GroupName*/,
                                       LONG /*GroupNameConflict*/, VARIANT_BOOL /*Enabled*/,
                                       LONG /*EnabledConflict*/) {}
    virtual void CommonCapabilitiesChanged(LONG /*MaskBit*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void TimebaseSettingsChanged(LONG /*Mask*/, double /*HighSamplingFrequency*/,
                                         LONG /*HighSamplingFrequencyConflict*/, double /*LowSamplingFrequency*/,
                                         LONG /*LowSamplingFrequencyConflict*/, VortaClockSource /*ClkSource*/,
                                         LONG /*ClkSourceConflict*/, LONG /*ExtClockDivider*/,
                                         LONG /*ExtClockDividerConflict*/) {}
    virtual void TimebaseCapabilitiesChanged(LONG /*MaskBit*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void TriggerBusSettingsChanged(LONG /*MaskBit*/, VortaTriggerBusMode /*MasterSlaveBusMode*/,
                                           LONG /*MasterSlaveBusModeConflict*/,
                                           VortaTriggerBusMode /*TriggerBus1Mode*/, LONG /*TriggerBus1ModeConflict*/,
                                           VortaTriggerBusMode /*TriggerBus2Mode*/, LONG /*TriggerBus2ModeConflict*/,
                                           VortaTriggerBusMode /*TriggerBus3Mode*/, LONG /*TriggerBus3ModeConflict*/,
                                           VARIANT_BOOL /*ExternalTriggerInEnabled*/,
                                           LONG /*ExternalTriggerInEnabledConflict*/,
                                           VARIANT_BOOL /*ExternalTriggerOutEnabled*/,
                                           LONG /*ExternalTriggerOutEnabledConflict*/,
                                           VARIANT_BOOL /*AutoTriggerEnabled*/, LONG /*AutoTriggerEnabledConflict*/,
                                           VARIANT_BOOL /*AlarmOutEnabled*/, LONG /*AlarmOutEnabledConflict*/) {}
    virtual void InfoSettingsChanged(LONG /*Mask*/, BSTR /*PhysicalName*/, LONG /*PhysicalNameConflict*/,
                                     BSTR /*SerialNumber*/, LONG /*SerialNumberConflict*/, BSTR /*Type*/,
                                     LONG /*TypeConflict*/, BSTR /*SoftwareVersion*/,
                                     LONG /*SoftwareVersionConflict*/) {}
    virtual void StorageSettingsChanged(LONG /*Mask*/, VortaStorageMode /*StorageMode*/,
                                        LONG /*StorageModeConflict*/, VortaRecordingMode /*RecordingMode*/,
                                        LONG /*RecordingModeConflict*/, double /*RecordingTimeHistory*/,
                                        LONG /*RecordingTimeHistoryConflict*/, double /*PostTriggerRecordingTime*/,
                                        LONG /*PostTriggerRecordingTimeConflict*/) {}
    virtual void StorageCapabilitiesChanged(LONG /*MaskBit*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void UpdateAcquisitionMemoryStatus(double /*MemoryStatus*/, VARIANT_BOOL /*TriggerMissed*/,
                                               VARIANT_BOOL /*ContinuousSuspended*/) {}
    virtual void AcquisitionCommandAccepted() {}
    virtual void SettingsRequestFinished() {}
};

}  // namespace korax3300

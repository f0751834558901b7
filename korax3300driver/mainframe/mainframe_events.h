// CMainframeEventReceiver: what a mainframe tells the objects that registered with it (its
// automation objects, tests). One operation per event of _IDrvCtrlMainFrameEvents the model
// raises, with the event's parameters in order (each value followed by its conflict); the
// bodies are empty so that a receiver overrides only what it needs. Events are called on the
// thread that caused them (a caller's, the poll thread, the link's queue thread), with the
// mainframe's receiver list locked (see transport/event_source.h). Strings and variants are
// borrowed for the call.
#pragma once

#include "transport/event_source.h"

#include <SorvaneDriver.h>

namespace korax3300 {

// The eight capability values of one setting, as the capabilities-changed events carry them.
#define KORAX_MF_CAPABILITY_EVENT_PARAMS                                                                \
    VortaSettingType /*Type*/, VortaSettingUsage /*Usage*/, const VARIANT& /*LowerBound*/,             \
        const VARIANT& /*UpperBound*/, const VARIANT& /*StepSize*/, VortaEntryType /*EntryType*/,      \
        const VARIANT& /*ValueList*/, const VARIANT& /*ValueListItemEnabled*/

class CMainframeEventReceiver : public CEventReceiver {
public:
    virtual void CommonSettingsChanged(LONG /*Mask*/, BSTR /*Name*/, LONG /*NameConflict*/, LONG /*Year*/,
                                       LONG /*YearConflict*/, LONG /*Day*/, LONG /*DayConflict*/, double /*Time*/,
                                       LONG /*TimeConflict*/, BSTR /*Password*/, LONG /*PasswordConflict*/) {}
    virtual void CommonCapabilitiesChanged(LONG /*MaskBit*/, KORAX_MF_CAPABILITY_EVENT_PARAMS) {}
    virtual void NetworkSettingsChanged(LONG /*Mask*/, BSTR /*Networkname*/, LONG /*NetworkNameConflict*/,
                                        VARIANT_BOOL /*UseDHCP*/, LONG /*UseDHCPConflict*/, BSTR /*IPAddress*/,
                                        LONG /*IpAddressConflict*/, BSTR /*IpMask*/, LONG /*IpMaskConflict*/,
                                        BSTR /*DefaultGateway*/, LONG /*DefaultGatewayConflict*/,
                                        BSTR /*MacAddress*/, LONG /*MacAddressConflict*/) {}
    virtual void NetworkCapabilitiesChanged(LONG /*MaskBit*/, KORAX_MF_CAPABILITY_EVENT_PARAMS) {}
    virtual void ExtClockSettingsChanged(VortaExtClockSelect /*ClockSelect*/, LONG /*Mask*/, BSTR /*UnitsName*/,
                                         LONG /*UnitsNameConflict*/, double /*UnitsScaling*/,
                                         LONG /*UnitsScalingConflict*/, double /*ClockScaling*/,
                                         LONG /*ClockScalingConflict*/, double /*ClockOffset*/,
                                         LONG /*ClockOffsetConflict*/) {}
    virtual void ExtClockCapabilitiesChanged(VortaExtClockSelect /*ClockSelect*/, LONG /*MaskBit*/,
                                             KORAX_MF_CAPABILITY_EVENT_PARAMS) {}
    virtual void MasterTmbSettingsChanged(LONG /*Mask*/, VortaMasterTmbMode /*Mode*/, LONG /*ModeConflict*/,
                                          VortaMasterTmbSyncSource /*SyncSource*/, LONG /*SyncSourceConflict*/,
                                          VortaMasterTmbSyncStatus /*SyncStatus*/, LONG /*SyncStatusConflict*/,
                                          VortaMasterSlaveMode /*MasterSlaveMode*/,
                                          LONG /*MasterSlaveModeConflict*/) {}
    virtual void MasterTmbCapabilitiesChanged(LONG /*MaskBit*/, KORAX_MF_CAPABILITY_EVENT_PARAMS) {}
    virtual void InfoSettingsChanged(LONG /*Mask*/, BSTR /*PhysicalName*/, LONG /*PhysicalNameConflict*/,
                                     BSTR /*SerialNumber*/, LONG /*SerialNumberConflict*/, BSTR /*Type*/,
                                     LONG /*TypeConflict*/, BSTR /*SoftwareVersion*/,
                                     LONG /*SoftwareVersionConflict*/) {}
    virtual void DiskSettingsChanged(LONG /*Mask*/, VortaDiskLocation /*Location*/, LONG /*LocationConflict*/,
                                     VortaDiskUsage /*Usage*/, LONG /*UsageConflict*/, BSTR /*RecordingBaseName*/,
                                     LONG /*RecordingBaseNameConflict*/, LONG /*RecordingIndex*/,
                                     LONG /*RecordingIndexConflict*/, VortaLocalDiskStatus /*DiskStatus1*/,
                                     LONG /*DiskStatus1Conflict*/, VortaLocalDiskStatus /*DiskStatus2*/,
                                     LONG /*DiskStatus2Conflict*/, double /*TotalLocalDiskSize1*/,
                                     LONG /*TotalLocalDiskSize1Conflict*/, double /*TotalLocalDiskSize2*/,
                                     LONG /*TotalLocalDiskSize2Conflict*/) {}
    virtual void DiskCapabilitiesChanged(LONG /*MaskBit*/, KORAX_MF_CAPABILITY_EVENT_PARAMS) {}
    virtual void StorageActiveStateChanged(VARIANT_BOOL /*bActive*/) {}
    virtual void RecordingFileFinished(BSTR /*bstrFileName*/) {}
    virtual void Ping() {}
    virtual void FanInfoUpdate(LONG /*lFanCount*/, const VARIANT& /*FanID*/, const VARIANT& /*CurrentSpeed*/,
                               const VARIANT& /*MaxFanSpeed*/, const VARIANT& /*MinFanSpeed*/) {}
    virtual void TemperatureUpdate(LONG /*lTempCount*/, const VARIANT& /*SlotNumber*/,
                                   const VARIANT& /*HardwareElement*/, const VARIANT& /*CurrentTemp*/,
                                   const VARIANT& /*TargetTemp*/, const VARIANT& /*WarningTemp*/,
                                   const VARIANT& /*ShutDownTemp*/) {}
    virtual void TriggerIOSettingsChanged(LONG /*Mask*/, VortaExternalTriggerInMode /*ExtTrigInMode*/,
                                          LONG /*ExtTrigInModeConflict*/,
                                          VortaExternalTriggerOutMode /*ExtTrigOutMode*/,
                                          LONG /*ExtTrigOutModeConflict*/, VortaAlarmOutMode /*AlarmMode*/,
                                          LONG /*AlarmModeConflict*/, VortaExternalQualifierInMode /*QualInMode*/,
                                          LONG /*QualInModeConflict*/) {}
    virtual void RecordingFileCreated(BSTR /*bstrFileName*/, BSTR /*bstrFileDate*/, BSTR /*bstrFileTime*/,
                                      LONG /*lSizeLow*/, LONG /*lSizeHigh*/, VortaDiskLocation /*eDiskLocation*/) {}
    virtual void RecordingFileDeleted(BSTR /*bstrFileName*/, VortaDiskLocation /*eDiskLocation*/) {}
    virtual void UpdateDiskStatus(double /*TotalSpace*/, double /*FreeSpace*/) {}
    virtual void UpdateStorageMemoryUsed(double /*UsedMemory*/) {}
    virtual void AcquisitionDuration(LONG /*DurationLow*/, LONG /*DurationHigh*/) {}
    virtual void AcquisitionTimes(double /*Seconds*/, double /*ExternalA*/, double /*ExternalB*/) {}
    virtual void BatteryControlSettingsChanged(LONG /*nMask*/, VARIANT_BOOL /*bAutoPowerEnabled*/,
                                               LONG /*iAutoPowerEnabledConflict*/,
                                               VARIANT_BOOL /*bAutoChargeEnabled*/,
                                               LONG /*iAutoChargeEnabledConflict*/) {}
    virtual void BatteryPowerStatusUpdate(INT /*iPosition*/, VARIANT_BOOL /*bBatteryPresent*/, BSTR /*strName*/,
                                          VortaAgeStatus /*eAgeStatus*/, INT /*iCycleCount*/,
                                          VortaChargeStatus /*eChargeStatus*/, INT /*iCurrent*/, INT /*iVoltage*/,
                                          INT /*iTemperature*/, INT /*iCapacityRemaining*/,
                                          INT /*iTotalCapacity*/) {}
    virtual void SystemPowerStatusUpdate(INT /*iCapacityStatus*/, INT /*iOperationTime*/,
                                         VortaPowerSource /*ePowerSource*/,
                                         VortaExternalPowerStatus /*eExternalPowerStatus*/) {}
    virtual void SystemPowerDownRequest(VortaPowerdownType /*PowerDownReason*/) {}
    virtual void MainframeControlAcquisitionRequest(VortaAcquisitionCommand /*Command*/) {}
    virtual void NewRecordingStartInfo(LONG /*Year*/, LONG /*YearDay*/, double /*Time*/) {}
    virtual void SettingsRequestFinished() {}
};

}  // namespace korax3300

// CChannelEventReceiver: what a channel tells the objects that registered with it. One operation
// per event of _IDrvCtrlChannelEvents that the model raises, with the event's parameters; the
// bodies are empty so that a receiver overrides only what it needs. Events are called on the
// thread that caused them (see transport/event_source.h).
#pragma once

#include "acquisition/recorder_events.h"

namespace korax3300 {

class CChannelEventReceiver : public CEventReceiver {
public:
    virtual void CommonScSettingsChanged(LONG /*Mask*/, VortaScMode, LONG, VARIANT_BOOL /*Enabled*/, LONG,
                                         BSTR /*Name*/, LONG, OLE_COLOR, LONG, OLE_COLOR, LONG, LONG, LONG) {}
    virtual void ScCouplingSettingsChanged(VortaScMode, LONG /*Mask*/, VortaInputCoupling, LONG,
                                           VortaSignalCoupling, LONG, double, LONG, double, LONG, double, LONG) {}
    virtual void ScUserScalingSettingsChanged(VortaScMode, LONG /*Mask*/, double /*Multiplier*/, LONG,
                                              double /*Offset*/, LONG, BSTR /*UserUnits*/, LONG) {}
    virtual void ScInputRangeSettingsChanged(VortaScMode, LONG /*Mask*/, double /*Upper*/, LONG, double /*Lower*/,
                                             LONG, double /*ActualUpper*/, LONG, double /*ActualLower*/, LONG,
                                             double /*Span*/, LONG, double /*Offset*/, LONG, double /*Gain*/, LONG,
                                             VARIANT_BOOL /*VariableGain*/, LONG) {}
    virtual void ScInputRangeCapabilitiesChanged(VortaScMode, LONG /*MaskBit*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void ScFilterSettingsChanged(VortaScMode, LONG /*Mask*/, VortaFilterType, LONG, VortaFilterMode, LONG,
                                         double, LONG, double, LONG) {}
    virtual void ScExcitationSettingsChanged(VortaScMode, LONG, VARIANT_BOOL, LONG, VortaExcitationType, LONG,
                                             double, LONG, double, LONG) {}
    virtual void ScBrSetupSettingsChanged(VortaScMode, LONG, double, LONG, VortaCompletionType, LONG) {}
    virtual void ScBrCalibrationSettingsChanged(VortaScMode, LONG, VARIANT_BOOL, LONG, double, LONG,
                                                VortaCalibrationSource, LONG, double, LONG, VARIANT_BOOL, LONG, LONG,
                                                LONG, VortaCalibrationStatus, LONG) {}
    virtual void ScBrBalancingSettingsChanged(VortaScMode, LONG, VARIANT_BOOL, LONG, double, LONG, LONG, LONG,
                                              VortaBalanceStatus, LONG) {}
    virtual void UserNoteSettingsChanged(LONG /*Mask*/, LONG /*NoteIndex*/, BSTR /*Note*/, LONG) {}
    virtual void TriggerLevelSettingsChanged(LONG /*Mask*/, VortaTriggerMode, LONG, double /*Primary*/, LONG,
                                             double /*Secondary*/, LONG, VortaTriggerDirection, LONG,
                                             double /*Hysteresis*/, LONG, VARIANT_BOOL, LONG, double, LONG,
                                             LONG /*ChannelSelect*/, LONG) {}
    virtual void TriggerLevelScCapabilitiesChanged(LONG /*MaskBit*/, KORAX_CAPABILITY_EVENT_PARAMS) {}
    virtual void CalibrationInformationChanged(LONG /*MaskBit*/, DATE, LONG, DATE, LONG, BSTR, LONG, BSTR, LONG) {}
    virtual void PulseDetectorSettingChanged(LONG, VortaPulseDetectorMode, LONG, double, LONG) {}
    virtual void RepeatTimersSettingChanged(LONG, VortaTimerMode, LONG, double, LONG, double, LONG, double, LONG,
                                            LONG, LONG) {}
    virtual void AlarmSettingsChanged(LONG /*Mask*/, VortaAlarmMode, LONG, double, LONG, double, LONG,
                                      VortaTriggerDirection, LONG, LONG, LONG) {}
    virtual void InfoSettingsChanged(LONG /*Mask*/, BSTR /*PhysicalName*/, LONG, BSTR /*SerialNumber*/, LONG,
                                     BSTR /*Type*/, LONG, BSTR /*SoftwareVersion*/, LONG) {}
    virtual void ScThermoCoupleSettingsChanged(VortaScMode, LONG, VortaThermoCoupleType, LONG, VortaThermoCoupleScale,
                                               LONG) {}
    virtual void PowerControlSettingsChanged(LONG /*Mask*/, VARIANT_BOOL, LONG, VARIANT_BOOL, LONG,
                                             VortaChPowerStatus, LONG) {}
};

}  // namespace korax3300

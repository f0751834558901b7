// Every method of IDrvCtrlMainFrame that the upgrade program never calls, answering E_NOTIMPL:
// the base of the network driver double's mainframe object, which implements the rest.
#pragma once

#include "SorvaneDriver.h"

#include <comrt/dispatch_impl.h>

namespace netdouble {

// Supplies the inert part of the mainframe object: each body fails at once, ignores its unnamed
// arguments and touches no state, so the calls need no lock and may come in any order. CMainFrame
// in net_driver_double.cpp derives from this class through comrt::Object and adds the connection
// and configuration calls that are left out here. To give one of these methods a behaviour,
// override it in CMainFrame; virtual dispatch then prefers that body. Out parameters are left as
// the caller passed them, so the HRESULT has to be tested before a result is read.
class CMainFrameNotUsed : public comrt::DispatchImpl<IDrvCtrlMainFrame> {
public:
    // No zero is stored to stand for a mainframe without recorders; the count keeps whatever value
    // the caller's variable had.
    HRESULT get_NumRecorders(LONG*) override { return E_NOTIMPL; }
    // No object is handed out and no reference is added, so after this failure the caller has
    // nothing to release.
    HRESULT get_Recorder(LONG, IDrvCtrlRecorder**) override { return E_NOTIMPL; }
    // Nothing is started or remembered here, so the cancel and execute calls below do not depend
    // on it and fail the same way without it.
    HRESULT SimultaneousPrepare() override { return E_NOTIMPL; }
    HRESULT SimultaneousCancel() override { return E_NOTIMPL; }
    HRESULT SimultaneousExecute() override { return E_NOTIMPL; }
    HRESULT get_DebugMask(VortaDriverDebugMask*) override { return E_NOTIMPL; }
    // A mask put here is not kept, so the getter above could not return it even if it answered.
    HRESULT put_DebugMask(VortaDriverDebugMask) override { return E_NOTIMPL; }
    HRESULT SetCommonSettings(LONG, BSTR, LONG, LONG, DOUBLE, DOUBLE, BSTR, BSTR) override { return E_NOTIMPL; }
    // The BSTR results are not set to null, unlike in CMainFrame::get_ConfigurationString, which
    // clears its result first. A caller that frees them whatever the outcome must start them at
    // null.
    HRESULT GetCommonSettings(LONG, BSTR*, LONG*, LONG*, LONG*, LONG*, LONG*, DOUBLE*, LONG*, BSTR*, LONG*) override {
        return E_NOTIMPL;
    }
    // The VARIANT results are not initialised either. A caller that clears them afterwards has to
    // run VariantInit before the call; the same holds for the other capability queries below.
    HRESULT GetCommonCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                  VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    // Leaving the parameters unnamed avoids unused-argument warnings, while override makes the
    // compiler reject a signature that differs from the interface.
    HRESULT SetNetworkSettings(LONG, BSTR, VARIANT_BOOL, BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT GetNetworkSettings(LONG, BSTR*, LONG*, VARIANT_BOOL*, LONG*, BSTR*, LONG*, BSTR*, LONG*, BSTR*, LONG*,
                               BSTR*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetNetworkCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                   VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT SetExtClockSettings(VortaExtClockSelect, LONG, BSTR, DOUBLE, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
    HRESULT GetExtClockSettings(VortaExtClockSelect, LONG, BSTR*, LONG*, DOUBLE*, LONG*, DOUBLE*, LONG*, DOUBLE*,
                                LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetExtClockCapabilities(VortaExtClockSelect, LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*,
                                    VARIANT*, VARIANT*, VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    // E_NOTIMPL counts as a failure for FAILED(), so a caller that tests only for failure cannot
    // tell a missing feature from a rejected setting.
    HRESULT SetMasterTmbSettings(LONG, VortaMasterTmbMode, VortaMasterTmbSyncSource, VortaMasterTmbSyncStatus,
                                 VortaMasterSlaveMode) override {
        return E_NOTIMPL;
    }
    HRESULT GetMasterTmbSettings(LONG, VortaMasterTmbMode*, LONG*, VortaMasterTmbSyncSource*, LONG*,
                                 VortaMasterTmbSyncStatus*, LONG*, VortaMasterSlaveMode*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetMasterTmbCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                     VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT AllocateMessage(LONG, IDrvCtrlCommand**) override { return E_NOTIMPL; }
    HRESULT SetInfoSettings(LONG, BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT GetInfoSettings(LONG, BSTR*, LONG*, BSTR*, LONG*, BSTR*, LONG*, BSTR*, LONG*) override { return E_NOTIMPL; }
    HRESULT GetInfoCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT SetDiskSettings(LONG, VortaDiskLocation, VortaDiskUsage, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT GetDiskSettings(LONG, VortaDiskLocation*, LONG*, VortaDiskUsage*, LONG*, BSTR*, LONG*, LONG*, LONG*,
                            VortaLocalDiskStatus*, LONG*, VortaLocalDiskStatus*, LONG*, DOUBLE*, LONG*, DOUBLE*,
                            LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetDiskCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT SetCurrentRecording(BSTR) override { return E_NOTIMPL; }
    HRESULT get_RemoteStorageLocation(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_RemoteStorageLocation(BSTR) override { return E_NOTIMPL; }
    HRESULT SetDefaultSettings(VortaGuiMode) override { return E_NOTIMPL; }
    // Says nothing about the connection. CMainFrame keeps that in its own address_ and in the
    // shared connected count, which a test reads through Control::ConnectedNow.
    HRESULT IsCommunicationActive(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT GetCommunicationAddress(BSTR*) override { return E_NOTIMPL; }
    // Since no recording is created, there is no state that a missing CloseRecording could leave
    // behind.
    HRESULT CreateRecording(IDispatch*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT CloseRecording() override { return E_NOTIMPL; }
    HRESULT SynchClocks() override { return E_NOTIMPL; }
    HRESULT ResolveConflicts(VortaResolveCategory) override { return E_NOTIMPL; }
    HRESULT SetTriggerIOSettings(LONG, VortaExternalTriggerInMode, VortaExternalTriggerOutMode, VortaAlarmOutMode,
                                 VortaExternalQualifierInMode) override {
        return E_NOTIMPL;
    }
    HRESULT GetTriggerIOSettings(LONG, VortaExternalTriggerInMode*, LONG*, VortaExternalTriggerOutMode*, LONG*,
                                 VortaAlarmOutMode*, LONG*, VortaExternalQualifierInMode*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetTriggerIOCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                     VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteLocalFile(BSTR, VortaDiskLocation) override { return E_NOTIMPL; }
    // The IDrvFileCopy pointer is not cleared on this failure, so it must not be used or released
    // on the strength of the call.
    HRESULT CopyLocalFile(BSTR, LONG, VortaDiskLocation, IDrvFileCopy**) override { return E_NOTIMPL; }
    HRESULT GetMainframeRecordingList(VortaDiskLocation, BSTR*) override { return E_NOTIMPL; }
    HRESULT GetCurrentRecording(IDispatch**) override { return E_NOTIMPL; }
    HRESULT SetBatteryPowerSettings(LONG, VARIANT_BOOL, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT GetBatteryPowerSettings(LONG, VARIANT_BOOL*, LONG*, VARIANT_BOOL*, LONG*) override { return E_NOTIMPL; }
    HRESULT GetBatteryPowerCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                        VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT SetFrontPanelTypeInfo(VortaMainframeType, VortaMainframeModel, VortaFrontpanelType,
                                  VortaIsolationType) override {
        return E_NOTIMPL;
    }
    HRESULT GetLocalFileInfo(BSTR, VortaDiskLocation, BSTR*) override { return E_NOTIMPL; }
    HRESULT get_ExternalSerialBus(LONG, IDrvExternalSerialBus**) override { return E_NOTIMPL; }
    // A loop over the buses has to stop at this failure instead of running up to a count that was
    // not written.
    HRESULT get_ExternalSerialBusCount(LONG*) override { return E_NOTIMPL; }
    HRESULT get_SetupConfiguration(BSTR*) override { return E_NOTIMPL; }
    HRESULT RequestAllSettings() override { return E_NOTIMPL; }
    HRESULT SetMaximumPostBytes(LONG) override { return E_NOTIMPL; }
    HRESULT SetRecordingInfo(LONG, LONG, DOUBLE) override { return E_NOTIMPL; }
    // Fails instead of answering VARIANT_FALSE: the caller gets no answer, which is not the same
    // as a no.
    HRESULT OfflineSupported(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_CommunicationPort(LONG*) override { return E_NOTIMPL; }
    HRESULT SetTopDeadCenterSettings(LONG, VARIANT_BOOL, LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT GetTopDeadCenterSettings(LONG, VARIANT_BOOL*, LONG*, LONG*, LONG*, VARIANT_BOOL*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT GetTopDeadCenterCapabilities(LONG, VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*,
                                         VortaEntryType*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT RequestAlertsAndErrors() override { return E_NOTIMPL; }
    HRESULT ClearAlertsAndErrors() override { return E_NOTIMPL; }
};

}  // namespace netdouble

// CConfiguration: the configuration monitor's model. It watches which Korax3300 mainframes are
// attached (the "CfgMoni" thread), tells its receivers about arrivals and departures, and
// answers questions about one mainframe (who holds it, its information XML, firmware version,
// type) by connecting anonymously for the length of the question. One exists per process while
// the configuration automation object lives; mainframes announce through it that they are held
// (NotifyOccupied) and free again (NotifyFree).
//
// The device watch, one round (Run):
//  1. make sure the USB kit is initialised, then wait up to 1000 ms for "MainframeEvent";
//  2. when it was signalled, run the difference step until it reports no change, firing the
//     events of each change after the step has let the lists go.
// The difference step (DifferenceStep) compares the reported list (what receivers have heard)
// with the attached list by record identity, under the device list's lock, and reports one
// change: the first reported record that is no longer attached (a departure, removed from the
// reported list), else the first attached record not yet reported (an arrival, appended). So
// however many changes built up while the receivers were busy, each is reported exactly once,
// departures first, arrivals in attach order, and the round ends when the two lists hold the
// same records. A device that came and went between two looks was never reported and is not.
// The reported list belongs to the driver, not to this object: a later monitor in the same
// process hears only of later changes, and calls PollForMainframes to learn the present
// mainframes.
#pragma once

#include "transport/event_source.h"
#include "transport/thread.h"

#include <comrt/types.h>
#include <os/lock.h>

#include <string>

namespace korax3300 {

class CConfigurationEventReceiver : public CEventReceiver {
public:
    virtual void NewMainframe(const std::string& /*serialNumber*/, const std::string& /*name*/) {}
    virtual void MainframeDisconnected(const std::string& /*serialNumber*/, const std::string& /*name*/) {}
    virtual void MainframeOccupied(const std::string& /*physicalName*/, const std::string& /*name*/,
                                   const std::string& /*userName*/, const std::string& /*workstationName*/) {}
    virtual void MainframeFree(const std::string& /*serialOrPhysicalName*/, const std::string& /*name*/) {}
};

class CConfiguration : public CEventSourceOf<CConfigurationEventReceiver>, public CThread {
public:
    // Starts the device watch. Only one may exist per process (the automation object's class
    // factory sees to that).
    CConfiguration();
    // Stops the device watch (up to 20 s).
    ~CConfiguration() override;

    // Fired through the process's monitor, when there is one (a mainframe was logged on to or
    // released).
    static void NotifyOccupied(std::u16string_view physicalName, std::u16string_view name, std::u16string_view user,
                               std::u16string_view workstation);
    static void NotifyFree(std::u16string_view serialOrPhysicalName, std::u16string_view name);

    // The monitor operations; `name` is the mainframe argument already parsed (a serial number
    // or a display name).
    HRESULT PollForMainframes();
    HRESULT RequestConnectionStatus(const std::string& name, BSTR* userName, BSTR* workstationName,
                                    VARIANT_BOOL* connected);
    HRESULT RequestMainFrameInfo(const std::string& name, LONG nestingDepth, BSTR* xml);
    HRESULT RequestCurrentVersion(LONG* major, LONG* minor, LONG* build);
    HRESULT RequestFirmwareVersion(const std::string& name, LONG* major, LONG* minor, LONG* build);
    HRESULT CompatibleVersions(const std::string& name, VARIANT_BOOL* compatible);
    HRESULT RequestMainframeType(const std::string& name, BSTR* type);
    // Sends the reboot request on a connection of its own, without waiting; the password is
    // not used (see the notes in DESIGN.md).
    HRESULT Reboot(const std::string& name);
    HRESULT EnabledOfflineMode() { return E_FAIL; }
    HRESULT GetCommunicationPort(LONG* port);
    HRESULT GetCommunicationAddress(BSTR* address);

protected:
    DWORD Run() override;

private:
    enum class Change { None, Arrival, Departure };
    Change DifferenceStep(std::string* serialNumber, std::string* name);

    os::CLock monitorLock_;
};

}  // namespace korax3300

// CMainframeList: the mainframes a driver announces, through its configuration monitor and the
// monitor's events, and the wait for a rebooted mainframe to come back.
//
// Each NewMainframe (address, name) becomes the entry text "address ( name )" in the mainframe
// box (IUpgradeUi::MainframeAnnounced, which adds it once whatever the case). Both texts are cut
// to 99 characters, the entry to 199. The other monitor events (MainframeDisconnected,
// MainframeOccupied, MainframeFree) are accepted and ignored.
//
// Reboot wait: while armed with an event and the awaited entry text, an announcement whose key
// "( name )" stands in the awaited text after its first character signals the event. Events
// arrive on the driver's threads; arming and disarming happen on the main thread.
#pragma once

#include "event_handler.h"
#include "upgrade_ui.h"

#include "SorvaneDriver.h"

#include <os/event.h>

#include <mutex>
#include <string>
#include <string_view>

namespace flashwright {

class CMainframeList {
public:
    static constexpr size_t kMaxEventText = 99;   // characters kept of Address and Name
    static constexpr size_t kMaxEntryText = 199;  // characters kept of an entry and of a key

    explicit CMainframeList(IUpgradeUi& ui) : ui_(ui) {}
    ~CMainframeList() { ShutDown(); }
    CMainframeList(const CMainframeList&) = delete;
    CMainframeList& operator=(const CMainframeList&) = delete;

    // Releases the previous monitor, creates an object of clsid, asks it for
    // IDrvConfigurationMonitor and advises its event interface. A failure leaves no monitor.
    HRESULT CreateMonitor(const CLSID& clsid);
    IDrvConfigurationMonitor* Monitor() const { return monitor_.Get(); }

    // Announcements arrive here (any thread).
    void NewMainframe(std::u16string_view address, std::u16string_view name);

    void ArmRebootWait(os::AutoResetEvent* event, std::string awaitedText);
    void DisarmRebootWait();

    // Unadvises the sink and releases the monitor; no announcement reaches the interface after.
    void ShutDown();

    // "address ( name )" and "( name )", with the cuts above.
    static std::string EntryText(std::u16string_view address, std::u16string_view name);
    static std::string EntryKey(std::u16string_view name);

private:
    using Sink = TEventHandlerNamespace::TEventHandler<CMainframeList, IDrvConfigurationMonitor,
                                                       _IDrvConfigurationMonitorEvents>;
    HRESULT OnEvent(Sink* sink, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result);

    IUpgradeUi& ui_;
    ComPtr<IDrvConfigurationMonitor> monitor_;
    ComPtr<Sink> sink_;
    std::mutex waitMutex_;  // guards the reboot wait
    os::AutoResetEvent* waitEvent_ = nullptr;
    std::string awaited_;
};

}  // namespace flashwright

// CUSBDeviceList: the one process-wide list of attached Korax3300 mainframes, fed by the USB
// kit's attach and detach callbacks, and CUSBDevice, the record of one mainframe in it.
//
// Load it when the driver is loaded and Unload it when the driver goes; in between Get returns
// it. Loading takes the machine-wide mutex "Global\Korax3300Driver" when nobody holds it: the
// process that holds it is the one on the machine that may run the configuration monitor
// (OwnsDriverMutex). It also creates "MainframeEvent", which is signalled on every attach,
// detach, open and close, and initialises the kit, retrying before each later use until that
// has succeeded once.
//
// The attached list (attach order) and the reported list (what the configuration monitor has
// announced; kept by the monitor) are read and changed only under LockList. A record is shared
// by both lists and freed when it is in neither. A record's handle is usb::kNoDevice once its
// device is gone.
//
// Names: the serial numbers of the attached records are unique at all times, so that every
// attached mainframe can be opened by its name (its display name, model + "_" + serial number,
// follows). A device whose serial number an attached record has already (twins, a replugged
// device whose twin stayed, several that fall back to "IES-------") becomes IES1234567[2],
// or the lowest [n] from 2 on that no attached record has.
#pragma once

#include <comrt/types.h>
#include <os/event.h>
#include <os/named_mutex.h>
#include <usb/kit.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korax3300 {

inline constexpr uint16_t kKoraxVendorId = 0x04CC;
inline constexpr uint16_t kKoraxProductId = 0x1B41;
inline constexpr const char* kDriverMutexName = "Global\\Korax3300Driver";
// Vendor requests of the mainframe.
inline constexpr uint8_t kRequestSerialNumber = 10;  // 11 bytes
inline constexpr uint8_t kRequestModel = 11;         // 32 bytes

struct CUSBDevice {
    int32_t opened = 0;
    usb::DeviceHandle handle = usb::kNoDevice;
    std::string serialNumber;  // at most 21 characters
    std::string model;         // at most 10 characters

    // Reads the serial number and the model from the device when they are not yet known (and
    // falls back to "IES-------" and "KORAX3300").
    void ReadIdentity(usb::Kit& kit);
    // Model + "_" + serial number, e.g. KORAX3300_IES1234567.
    std::string DisplayName() const { return model + "_" + serialNumber; }
};

class CUSBDeviceList {
public:
    // Builds the process's list (once; later calls return it). The backend and the simbus
    // folder come from the driver settings.
    static CUSBDeviceList* Load();
    // Stops the kit and frees the list; records still referenced elsewhere live on, detached.
    static void Unload();
    static CUSBDeviceList* Get();

    ~CUSBDeviceList();
    CUSBDeviceList(const CUSBDeviceList&) = delete;
    CUSBDeviceList& operator=(const CUSBDeviceList&) = delete;

    // Initialises the kit unless that has succeeded before; true once it has.
    bool EnsureKitInitialised();
    std::shared_ptr<usb::Kit> Kit() const { return kit_; }
    bool OwnsDriverMutex() const { return mutex_.IsHeld(); }
    os::AutoResetEvent& MainframeEvent() { return mainframeEvent_; }

    // The list lock; hold it for every use of Attached, Reported and FindLocked.
    std::unique_lock<std::mutex> LockList() { return std::unique_lock(listMutex_); }
    std::vector<std::shared_ptr<CUSBDevice>>& Attached() { return attached_; }
    std::vector<std::shared_ptr<CUSBDevice>>& Reported() { return reported_; }
    // The first attached record whose serial number or display name is exactly `name`.
    std::shared_ptr<CUSBDevice> FindLocked(std::string_view name) const;

private:
    CUSBDeviceList(std::string backend, std::string simbusFolder);
    bool OnAttach(usb::DeviceHandle handle, const usb::DeviceInfo& info);
    // The serial number itself when no attached record has it, else serial[n] with the lowest
    // n from 2 that none has. List lock held.
    std::string UnusedName(const std::string& serial) const;
    void OnDetach(usb::DeviceHandle handle);

    std::string backend_;
    std::string simbusFolder_;
    std::mutex initMutex_;
    bool kitInitialised_ = false;
    std::shared_ptr<usb::Kit> kit_;
    usb::Status lastInitStatus_ = usb::kSuccess;

    os::NamedMutex mutex_;  // held: this process owns the mainframes
    os::AutoResetEvent mainframeEvent_;

    // The driver's own lock of the lists: the machine-wide mutex marks ownership only, and a
    // process that does not own it still needs its lists guarded.
    std::mutex listMutex_;
    std::vector<std::shared_ptr<CUSBDevice>> attached_;
    std::vector<std::shared_ptr<CUSBDevice>> reported_;
};

}  // namespace korax3300

// CUSBDeviceList and CUSBDevice (see usb_device_list.h).
#include "transport/usb_device_list.h"

#include "transport/driver_log.h"
#include "transport/driver_settings.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korax3300 {
namespace {

// Keeps the process's single list of attached mainframes in step with the USB kit. Load builds the
// list and starts the kit, whose callbacks then enter at OnAttach and OnDetach; both change
// attached_ under listMutex_ and signal mainframeEvent_. Three locks divide the work: this one
// guards the g_list pointer, initMutex_ the start of the kit, and listMutex_ the records. Unload
// takes the pointer away first and then stops the kit before the records are released.
std::mutex g_listInstanceMutex;
CUSBDeviceList* g_list = nullptr;

// The text of a vendor read: the bytes up to the first zero.
std::string VendorRead(usb::Kit& kit, usb::DeviceHandle h, uint8_t request, uint16_t length) {
    uint8_t setup[8];
    usb::VendorReadSetup(request, length, setup);
    std::vector<uint8_t> buffer(length, 0);
    size_t got = 0;
    // A failed read looks like an empty text, which makes ReadIdentity fall back to its
    // placeholder.
    if (kit.ControlIn(h, setup, buffer, &got) != usb::kSuccess) return "";
    buffer.resize(got);
    auto zero = std::find(buffer.begin(), buffer.end(), 0);
    return std::string(buffer.begin(), zero);
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool IsSerialNumber(const std::string& s) { return s.rfind("IES", 0) == 0 || s.rfind("IFA", 0) == 0; }
bool IsModel(const std::string& s) { return s.rfind("KORAX3300", 0) == 0; }

}  // namespace

void CUSBDevice::ReadIdentity(usb::Kit& kit) {
    if (!IsSerialNumber(serialNumber)) {
        serialNumber = VendorRead(kit, handle, kRequestSerialNumber, 11);
        if (!IsSerialNumber(serialNumber)) serialNumber = "IES-------";
    }
    if (!IsModel(model)) {
        model = VendorRead(kit, handle, kRequestModel, 32);
        // "KORAX3300" has nine characters, which leaves room for one more after it.
        if (model.size() > 10) model.resize(10);
        if (!IsModel(model)) model = "KORAX3300";
    }
}

CUSBDeviceList* CUSBDeviceList::Load() {
    std::lock_guard lock(g_listInstanceMutex);
    if (!g_list) {
        g_list = new CUSBDeviceList(UsbBackendSetting(), SimbusFolderSetting());
        // Still under the instance lock, so no other caller gets the list before this first
        // attempt is over. A failure does not stop Load; the list is returned and the start is
        // tried again later.
        g_list->EnsureKitInitialised();
    }
    return g_list;
}

void CUSBDeviceList::Unload() {
    CUSBDeviceList* list;
    {
        std::lock_guard lock(g_listInstanceMutex);
        // Get returns null from here on, and its callers do not wait for the teardown, which runs
        // outside the lock.
        list = std::exchange(g_list, nullptr);
    }
    delete list;
}

CUSBDeviceList* CUSBDeviceList::Get() {
    std::lock_guard lock(g_listInstanceMutex);
    return g_list;
}

CUSBDeviceList::CUSBDeviceList(std::string backend, std::string simbusFolder)
    : backend_(std::move(backend)), simbusFolder_(std::move(simbusFolder)) {
    os::NamedMutex::Status status = os::NamedMutex::Status::Failed;
    mutex_.Create(kDriverMutexName, &status);
    // Another holder, or no access to its lock file: this process does not own the mainframes.
    if (status != os::NamedMutex::Status::Created) mutex_.Close();
}

CUSBDeviceList::~CUSBDeviceList() {
    std::shared_ptr<usb::Kit> kit;
    {
        // The lock covers only the copying of the pointer. Uninit then runs with neither
        // initMutex_ nor listMutex_ held, because a callback still under way may need listMutex_
        // to finish.
        std::lock_guard lock(initMutex_);
        kit = kit_;
    }
    if (kit) kit->Uninit();  // no callback runs after this
    std::lock_guard lock(listMutex_);
    // Others may still share these records; the cleared handle tells them that the device is gone.
    for (auto& d : attached_) d->handle = usb::kNoDevice;
    attached_.clear();
    reported_.clear();
}

bool CUSBDeviceList::EnsureKitInitialised() {
    // Held across Init as well, so a callback arriving during Init must not call this method;
    // OnAttach uses kit_ directly.
    std::lock_guard lock(initMutex_);
    if (kitInitialised_) return true;
    if (!kit_) {
        usb::KitOptions options;
        options.simbusFolder = simbusFolder_;
        options.log = [](std::string_view line) { LogEntry("%.*s", int(line.size()), line.data()); };
        std::unique_ptr<usb::Kit> kit = usb::CreateKit(backend_, std::move(options));
        if (!kit) {
            LogEntry("Error: Could not set driver name to %s, exiting\n", backend_.c_str());
            return false;
        }
        // Kept even when Init fails below, so a retry repeats only Init and does not create a
        // second kit.
        kit_ = std::move(kit);
    }
    static const usb::MatchEntry match[] = {{kKoraxVendorId, kKoraxProductId}};
    usb::Callbacks callbacks{[this](usb::DeviceHandle h, const usb::DeviceInfo& i) { return OnAttach(h, i); },
                             [this](usb::DeviceHandle h) { OnDetach(h); }};
    usb::Status st = kit_->Init(match, std::move(callbacks));
    if (st == usb::kSuccess || st == usb::kAlreadyInitialised) {
        kitInitialised_ = true;
        return true;
    }
    // Retried before every use of the list; said once per reason.
    if (st != lastInitStatus_)
        LogEntry("USB kit \"%s\" could not start: %s", backend_.c_str(), usb::StatusText(st).c_str());
    // Starts as kSuccess, so the first failure is logged. Failures A, A, B give two lines, one for
    // A and one for B.
    lastInitStatus_ = st;
    return false;
}

std::string CUSBDeviceList::UnusedName(const std::string& serial) const {
    auto used = [this](const std::string& name) {
        return std::any_of(attached_.begin(), attached_.end(), [&](const auto& d) { return d->serialNumber == name; });
    };
    if (!used(serial)) return serial;
    for (int n = 2;; ++n) {
        std::string name = serial + "[" + std::to_string(n) + "]";
        if (!used(name)) return name;
    }
}

std::shared_ptr<CUSBDevice> CUSBDeviceList::FindLocked(std::string_view name) const {
    for (const auto& d : attached_)
        if (d->serialNumber == name || d->DisplayName() == name) return d;
    return nullptr;
}

bool CUSBDeviceList::OnAttach(usb::DeviceHandle handle, const usb::DeviceInfo& info) {
    auto record = std::make_shared<CUSBDevice>();
    record->handle = handle;
    // Read before the list is locked: a device that is slow to answer holds up nobody else.
    record->ReadIdentity(*kit_);
    std::lock_guard lock(listMutex_);
    record->serialNumber = UnusedName(record->serialNumber);
    attached_.push_back(record);
    LogEntry("DeviceAttach: received and accepted attach for vendor id 0x%x, product id 0x%x, interface %ld, device "
             "handle 0x%llx\n",
             info.vendor, info.product, long(info.interfaceNumber), (unsigned long long)handle);
    mainframeEvent_.Set();
    return true;
}

void CUSBDeviceList::OnDetach(usb::DeviceHandle handle) {
    std::lock_guard lock(listMutex_);
    LogEntry("\nDeviceDetach: received detach for device handle 0x%llx\n", (unsigned long long)handle);
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
        // The handle is cleared before the record leaves the list, since reported_ may go on
        // sharing it. An open CUSBConnection works on its own copy and keeps the old handle.
        if ((*it)->handle == handle) {
            (*it)->handle = usb::kNoDevice;
            attached_.erase(it);
            mainframeEvent_.Set();
            return;
        }
    }
}

}  // namespace korax3300

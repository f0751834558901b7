// The libusb backend: real USB devices through libusb-1.0 with hotplug notification.
//
// libusb reports arrivals and departures on its event thread, where no synchronous call may be
// made; the callbacks there only post work to the kit's callback thread, which opens the device,
// claims its first interface, reads its descriptors and calls the attach callback. Every
// transfer, the control reads included, is an asynchronous libusb transfer waited for on the
// caller's thread, so that a cancel token or the device's departure can end it; a device's
// libusb handle is closed when the last transfer using it has returned.
//
// Where USB itself differs from simbus, the backend keeps the kit's promises as simbus does:
//  1. A departure is one detach however it is noticed: by the hotplug event, or by a transfer
//     that ends with LIBUSB_TRANSFER_NO_DEVICE (Gone); either way every transfer still waiting
//     on the device ends at once with kDeviceGone.
//  2. Transfers wait without a time limit of libusb's. Only the standard request of the probe has
//     a bound, so that a device that never answers it cannot hold the callback thread; a cancel
//     token's deadline cancels the transfer when it passes, as Cancel does.
//  3. A read ends at a short packet or a full buffer; a transfer of the device that is a whole
//     number of packets does not end a longer read, as it does on simbus, unless the device
//     sends a zero-length packet. The driver reads exactly what each block holds, so both
//     agree. Writes send no zero-length packet after whole packets: the device knows each
//     block's length from its header.
//  4. A stalled pipe is kStall and any other failed transfer kTransferError, as simbus reports
//     the device's transfer errors; a pipe the device lacks is refused before anything is sent.
//
// Opening a device needs write access to its node under /dev/bus/usb; the udev rule shipped
// beside this kit (70-korax3300.rules) grants it to the user at the seat. A device that cannot
// be opened for want of it is told to the person at the program (KitOptions::notice), with the
// rule and how to install it.
#include "backends.h"
#include "callback_thread.h"

#include <libusb.h>

#include <os/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

namespace usb::detail {
namespace {

constexpr DeviceHandle kFirstHandle = 16;
// libusb completes a cancelled transfer within milliseconds; this bounds a kernel that does not.
constexpr auto kCancelCompletionWait = std::chrono::milliseconds(2000);
// A device answers a standard request at once (USB allows it 50 ms without a data stage, 500 ms
// with one); this leaves a loaded machine room and still frees the callback thread.
constexpr unsigned kStandardRequestTimeoutMs = 5000;
constexpr const char* kUdevRule = "70-korax3300.rules";

Status FromTransferStatus(libusb_transfer_status s) {
    switch (s) {
        case LIBUSB_TRANSFER_COMPLETED: return kSuccess;
        case LIBUSB_TRANSFER_STALL: return kStall;
        case LIBUSB_TRANSFER_NO_DEVICE: return kDeviceGone;
        case LIBUSB_TRANSFER_CANCELLED: return kCancelled;
        case LIBUSB_TRANSFER_OVERFLOW: return kOverflow;
        case LIBUSB_TRANSFER_ERROR: return kTransferError;
        default: return kIoError;  // LIBUSB_TRANSFER_TIMED_OUT: only the probe's request has a bound
    }
}

Status FromError(int err) {
    switch (err) {
        case LIBUSB_SUCCESS: return kSuccess;
        case LIBUSB_ERROR_ACCESS: return kAccessDenied;
        case LIBUSB_ERROR_NO_DEVICE: return kDeviceGone;
        case LIBUSB_ERROR_PIPE: return kStall;
        case LIBUSB_ERROR_OVERFLOW: return kOverflow;
        case LIBUSB_ERROR_INVALID_PARAM: return kInvalidArgument;
        case LIBUSB_ERROR_NOT_FOUND: return kInvalidArgument;
        case LIBUSB_ERROR_NOT_SUPPORTED: return kNotSupported;
        default: return kIoError;
    }
}

// The text for a device its user may not open: which node, the rule that lets the user at the
// seat open it, and how to install the rule (or, when it is installed, why it did not help).
std::string NoPermissionNotice(libusb_device* dev) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
                  libusb_get_device_address(dev));
    std::string text = std::string("libusb: no permission to open the USB device ") + node +
                       " (bus " + std::to_string(libusb_get_bus_number(dev)) + ", address " +
                       std::to_string(libusb_get_device_address(dev)) + "). ";
    for (const char* folder : {"/etc/udev/rules.d/", "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"}) {
        const std::string installed = std::string(folder) + kUdevRule;
        if (access(installed.c_str(), R_OK) == 0)
            return text + "The udev rule " + kUdevRule + " is installed (" + installed +
                   "): unplug the mainframe and plug it in again, and work at the seat or as a member of the "
                   "group plugdev (sudo usermod -aG plugdev $USER, then log in again).";
    }
    return text + "Install the udev rule " + kUdevRule +
           ", which lets the user at the seat and the group plugdev open the mainframe: sudo install -m 644 " +
           kUdevRule + " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger "
           "--subsystem-match=usb (the rule is in lib/udev/rules.d of the installation, platform/usb/udev of the "
           "sources); then unplug the mainframe and plug it in again.";
}

struct Device {
    DeviceHandle handle = kNoDevice;
    libusb_device* dev = nullptr;      // one reference held
    libusb_device_handle* usb = nullptr;
    int claimed = -1;                  // interface number claimed
    DeviceInfo info;
    bool taken = false;                // the attach callback accepted it (callback thread only)
    std::atomic<bool> gone{false};
    std::mutex mutex;                  // the in-flight set
    std::set<libusb_transfer*> inFlight;

    ~Device() {
        if (usb) {
            if (claimed >= 0) libusb_release_interface(usb, claimed);
            libusb_close(usb);
        }
        if (dev) libusb_unref_device(dev);
    }
    bool HasPipe(uint8_t pipe) const { return std::find(info.pipes.begin(), info.pipes.end(), pipe) != info.pipes.end(); }
};

struct TransferWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Runs on whichever thread is handling libusb events. It notifies under the lock because w lives
// on the waiter's stack: the waiter cannot get past its wait, and destroy w, before notify_all has
// returned.
void LIBUSB_CALL OnTransferDone(libusb_transfer* t) {
    auto* w = static_cast<TransferWait*>(t->user_data);
    std::lock_guard lock(w->mutex);
    w->done = true;
    w->cv.notify_all();
}

// A libusb transfer owned for the length of one call.
struct TransferHolder {
    libusb_transfer* t = libusb_alloc_transfer(0);
    ~TransferHolder() {
        if (t) libusb_free_transfer(t);
    }
};

class LibusbKit final : public Kit {
public:
    explicit LibusbKit(KitOptions options) : options_(std::move(options)), callbacks_thread_("UsbKitCallback") {}
    ~LibusbKit() override { Uninit(); }

    std::string_view Name() const override { return "libusb"; }

    Status Init(std::span<const MatchEntry> match, Callbacks callbacks) override {
        std::lock_guard init(initMutex_);
        // A non-null ctx_ marks an initialised kit. StopLocked sets it back to null, also when
        // registration fails below, so Init can be tried again.
        if (ctx_) return kAlreadyInitialised;
        libusb_context* ctx = nullptr;
        int rc = libusb_init(&ctx);
        if (rc != LIBUSB_SUCCESS) {
            Log(std::string("libusb: initialisation failed: ") + libusb_strerror(rc));
            return FromError(rc);
        }
        if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            Log("libusb: this system offers no hotplug notification");
            libusb_exit(ctx);
            return kNotSupported;
        }
        ctx_ = ctx;
        // Set before either thread starts, as Probe and Gone read callbacks_ without a lock.
        callbacks_ = std::move(callbacks);
        stopping_ = false;
        callbacks_thread_.Start();
        events_ = os::StartThread("UsbKitEvents", [this] {
            while (!stopping_.load()) {
                timeval tv{0, 250000};
                int completed = 0;
                libusb_handle_events_timeout_completed(ctx_, &tv, &completed);
            }
        });
        for (const MatchEntry& m : match) {
            libusb_hotplug_callback_handle h = 0;
            // LIBUSB_HOTPLUG_ENUMERATE makes libusb report devices already plugged in, from within
            // this call. A zero field becomes a wildcard: vendor 0x1234 with product and class 0
            // matches every product of that vendor. A device that fits two entries is reported for
            // both.
            rc = libusb_hotplug_register_callback(
                ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE,
                m.vendor ? m.vendor : LIBUSB_HOTPLUG_MATCH_ANY, m.product ? m.product : LIBUSB_HOTPLUG_MATCH_ANY,
                m.deviceClass ? m.deviceClass : LIBUSB_HOTPLUG_MATCH_ANY, &LibusbKit::OnHotplug, this, &h);
            if (rc != LIBUSB_SUCCESS) {
                Log(std::string("libusb: cannot register for hotplug events: ") + libusb_strerror(rc));
                StopLocked();
                return FromError(rc);
            }
            hotplug_.push_back(h);
        }
        return kSuccess;
    }

    void Uninit() override {
        std::lock_guard init(initMutex_);
        StopLocked();
    }

    void WaitForCallbacks() override { callbacks_thread_.Drain(); }

    Status GetDeviceInfo(DeviceHandle handle, DeviceInfo* info) override {
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st == kSuccess && info) *info = d->info;
        return st;
    }

    Status WriteBulk(DeviceHandle handle, uint8_t pipe, std::span<const uint8_t> data, size_t* transferred,
                     CancelToken* cancel) override {
        if (pipe & 0x80) return kInvalidArgument;
        return Bulk(handle, pipe, const_cast<uint8_t*>(data.data()), data.size(), transferred, cancel);
    }

    Status ReadBulk(DeviceHandle handle, uint8_t pipe, std::span<uint8_t> buffer, size_t* transferred,
                    CancelToken* cancel) override {
        if (!(pipe & 0x80)) return kInvalidArgument;
        return Bulk(handle, pipe, buffer.data(), buffer.size(), transferred, cancel);
    }

    Status ControlIn(DeviceHandle handle, const uint8_t setup[8], std::span<uint8_t> buffer,
                     size_t* transferred) override {
        if (transferred) *transferred = 0;
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        uint16_t length = uint16_t(std::min<size_t>(buffer.size(), uint16_t(setup[6] | (setup[7] << 8))));
        size_t got = 0;
        st = Control(d, setup[0], setup[1], uint16_t(setup[2] | (setup[3] << 8)), uint16_t(setup[4] | (setup[5] << 8)),
                     buffer.first(length), &got, 0);
        if (transferred) *transferred = got;
        return st;
    }

    Status ResetPipe(DeviceHandle handle, uint8_t pipe) override {
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        return FromError(libusb_clear_halt(d->usb, pipe));
    }

private:
    void Log(const std::string& line) {
        if (options_.log) options_.log(line);
    }

    void Notice(const std::string& line) {
        Log(line);
        if (options_.notice)
            options_.notice(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    void StopLocked() {
        if (!ctx_) return;
        for (auto h : hotplug_) libusb_hotplug_deregister_callback(ctx_, h);
        hotplug_.clear();
        std::vector<std::shared_ptr<Device>> all;
        {
            std::lock_guard lock(mutex_);
            // Set under the same lock that takes the snapshot, so a Probe still running cannot add
            // a device that the snapshot misses. The copy is needed because Gone erases from
            // devices_.
            stoppingDevices_ = true;
            for (auto& [h, d] : devices_) all.push_back(d);
        }
        // Comes before the callback thread is stopped: Stop waits for a running callback, which
        // may itself be waiting in a bulk transfer that Gone has to cancel. With false, Gone makes
        // no detach call.
        for (auto& d : all) Gone(d, false);
        callbacks_thread_.Stop();
        // Cancelled transfers complete through the event thread: let them before it stops, so
        // that no caller waits for a completion that never comes.
        auto deadline = std::chrono::steady_clock::now() + kCancelCompletionWait;
        // A transfer leaves inFlight only after its caller has woken, so an empty set means that
        // no bulk caller still depends on the event thread.
        auto busy = [&] {
            for (auto& d : all) {
                std::lock_guard lock(d->mutex);
                if (!d->inFlight.empty()) return true;
            }
            return false;
        };
        while (busy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The snapshot and the map let go of their records before libusb_exit, because ~Device
        // still calls into libusb.
        all.clear();
        {
            std::lock_guard lock(mutex_);
            devices_.clear();
            stoppingDevices_ = false;
        }
        stopping_ = true;
        // Wakes the event loop from its wait, so that the join need not sit out the rest of the
        // 250 ms.
        libusb_interrupt_event_handler(ctx_);
        if (events_.joinable()) events_.join();
        libusb_exit(ctx_);
        ctx_ = nullptr;
        callbacks_ = {};
    }

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
        auto* kit = static_cast<LibusbKit*>(self);
        // Held until the posted item has run or, at Uninit, is dropped.
        std::shared_ptr<libusb_device> held(libusb_ref_device(dev), &libusb_unref_device);
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
            kit->callbacks_thread_.Post([kit, held] { kit->Probe(held.get()); });
        else
            kit->callbacks_thread_.Post([kit, held] { kit->Left(held.get()); });
        return 0;
    }

    Status Find(DeviceHandle handle, std::shared_ptr<Device>* out) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(handle);
        if (it != devices_.end()) {
            *out = it->second;
            return kSuccess;
        }
        // Handles are given out upwards from 16, and StopLocked does not reset the counter, so a
        // number in that range that is absent from the map once belonged to a device. With
        // nextHandle_ at 18, a missing 17 gives kDeviceGone, while 18, 5 and kNoDevice give
        // kInvalidHandle.
        return handle >= kFirstHandle && handle < nextHandle_ ? kDeviceGone : kInvalidHandle;
    }

    std::string Where(libusb_device* dev) {
        char text[40];
        std::snprintf(text, sizeof text, "bus %u address %u", libusb_get_bus_number(dev),
                      libusb_get_device_address(dev));
        return text;
    }

    void Probe(libusb_device* dev) {
        {
            std::lock_guard lock(mutex_);
            if (stoppingDevices_) return;
            for (auto& [h, d] : devices_)
                if (d->dev == dev) return;  // reported twice while enumerating
        }
        auto d = std::make_shared<Device>();
        libusb_ref_device(dev);
        d->dev = dev;
        int rc = libusb_open(dev, &d->usb);
        if (rc != LIBUSB_SUCCESS) {
            d->usb = nullptr;
            if (rc == LIBUSB_ERROR_ACCESS)
                Notice(NoPermissionNotice(dev));
            else
                Log("libusb: cannot open the device at " + Where(dev) + ": " + libusb_strerror(rc));
            return;
        }
        libusb_device_descriptor dd{};
        libusb_get_device_descriptor(dev, &dd);
        d->info.vendor = dd.idVendor;
        d->info.product = dd.idProduct;
        d->info.bcdUSB = dd.bcdUSB;

        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) == LIBUSB_SUCCESS && config->bNumInterfaces > 0) {
            const libusb_interface& itf = config->interface[0];
            if (itf.num_altsetting > 0) {
                uint8_t number = itf.altsetting[0].bInterfaceNumber;
                libusb_set_auto_detach_kernel_driver(d->usb, 1);
                if ((rc = libusb_claim_interface(d->usb, number)) == LIBUSB_SUCCESS) {
                    d->claimed = number;
                } else {
                    Log("libusb: cannot claim interface " + std::to_string(number) + " of the device at " + Where(dev) +
                        ": " + libusb_strerror(rc));
                }
                // The active alternate setting is the device's to say; without an answer it is
                // the first, as after the device's configuration.
                uint8_t alt = itf.altsetting[0].bAlternateSetting;
                size_t got = 0;
                Status st = Control(d, uint8_t(LIBUSB_ENDPOINT_IN) | uint8_t(LIBUSB_RECIPIENT_INTERFACE),
                                    LIBUSB_REQUEST_GET_INTERFACE, 0, number, std::span(&alt, 1), &got,
                                    kStandardRequestTimeoutMs);
                if (st != kSuccess || got != 1) {
                    Log("libusb: the device at " + Where(dev) + " did not tell its alternate setting (" +
                        StatusText(st) + "); the first is assumed");
                    alt = itf.altsetting[0].bAlternateSetting;
                }
                d->info.interfaceNumber = number;
                for (int a = 0; a < itf.num_altsetting; ++a) {
                    const libusb_interface_descriptor& s = itf.altsetting[a];
                    if (s.bAlternateSetting != alt) continue;
                    d->info.alternateSetting = alt;
                    for (int e = 0; e < s.bNumEndpoints; ++e) d->info.pipes.push_back(s.endpoint[e].bEndpointAddress);
                }
            }
        }
        if (config) libusb_free_config_descriptor(config);

        {
            std::lock_guard lock(mutex_);
            if (stoppingDevices_) return;
            d->handle = nextHandle_++;
            devices_[d->handle] = d;
        }
        // A departure noticed meanwhile (a transfer of the attach callback) is handled by the
        // Gone posted behind this item, which sees `taken`.
        d->taken = callbacks_.attach ? callbacks_.attach(d->handle, d->info) : false;
    }

    void Left(libusb_device* dev) {
        std::shared_ptr<Device> d;
        {
            std::lock_guard lock(mutex_);
            for (auto& [h, x] : devices_)
                if (x->dev == dev) d = x;
        }
        if (d) Gone(d, true);
    }

    // Runs on the callback thread (or at Uninit, reporting nothing): the detach callback is
    // called right here, once per device (rule 1).
    void Gone(const std::shared_ptr<Device>& d, bool report) {
        if (d->gone.exchange(true)) return;
        {
            std::lock_guard lock(d->mutex);
            for (libusb_transfer* t : d->inFlight) libusb_cancel_transfer(t);
        }
        {
            std::lock_guard lock(mutex_);
            devices_.erase(d->handle);
        }
        if (report && d->taken && callbacks_.detach) callbacks_.detach(d->handle);
    }

    Status Bulk(DeviceHandle handle, uint8_t pipe, uint8_t* data, size_t size, size_t* transferred,
                CancelToken* cancel) {
        if (transferred) *transferred = 0;
        if (size > size_t(INT32_MAX)) return kInvalidArgument;
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        if (!d->HasPipe(pipe)) return kInvalidArgument;  // rule 4
        TransferHolder h;
        if (!h.t) return kIoError;
        TransferWait wait;
        libusb_fill_bulk_transfer(h.t, d->usb, pipe, data, int(size), &OnTransferDone, &wait, 0);
        st = Run(d, h.t, wait, cancel);
        if (transferred) *transferred = size_t(h.t->actual_length);
        return st;
    }

    // A control read on the default pipe; the data stage lands in `buffer`.
    Status Control(const std::shared_ptr<Device>& d, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, std::span<uint8_t> buffer, size_t* transferred, unsigned timeoutMs) {
        *transferred = 0;
        TransferHolder h;
        if (!h.t) return kIoError;
        std::vector<uint8_t> block(LIBUSB_CONTROL_SETUP_SIZE + buffer.size());
        libusb_fill_control_setup(block.data(), requestType, request, value, index, uint16_t(buffer.size()));
        TransferWait wait;
        libusb_fill_control_transfer(h.t, d->usb, block.data(), &OnTransferDone, &wait, timeoutMs);
        Status st = Run(d, h.t, wait, nullptr);
        size_t got = std::min(size_t(std::max(h.t->actual_length, 0)), buffer.size());
        std::copy_n(block.begin() + LIBUSB_CONTROL_SETUP_SIZE, got, buffer.begin());
        *transferred = got;
        return st;
    }

    // Submits a filled transfer and waits for it: until it completes, its token is cancelled
    // or the device goes (rule 1).
    Status Run(const std::shared_ptr<Device>& d, libusb_transfer* t, TransferWait& wait, CancelToken* cancel) {
        {
            std::lock_guard lock(d->mutex);
            if (d->gone) return kDeviceGone;
            int rc = libusb_submit_transfer(t);
            if (rc != LIBUSB_SUCCESS) {
                if (rc == LIBUSB_ERROR_NO_DEVICE) PostGone(d);
                return FromError(rc);
            }
            d->inFlight.insert(t);
        }
        if (cancel && !cancel->Register([t] { libusb_cancel_transfer(t); })) libusb_cancel_transfer(t);
        {
            const auto deadline = cancel ? cancel->Deadline() : CancelToken::Clock::time_point::max();
            auto done = [&] { return wait.done; };
            std::unique_lock lock(wait.mutex);
            if (deadline != CancelToken::Clock::time_point::max() && !wait.cv.wait_until(lock, deadline, done)) {
                // The token's deadline: the transfer is cancelled as Cancel would.
                lock.unlock();
                libusb_cancel_transfer(t);
                lock.lock();
            }
            wait.cv.wait(lock, done);
        }
        if (cancel) cancel->Unregister();
        {
            std::lock_guard lock(d->mutex);
            d->inFlight.erase(t);
        }
        Status st = FromTransferStatus(t->status);
        if (st == kCancelled && d->gone) st = kDeviceGone;
        if (st == kDeviceGone) PostGone(d);
        return st;
    }

    // A transfer learnt of the departure before the hotplug event came (rule 1).
    void PostGone(const std::shared_ptr<Device>& d) {
        if (d->gone) return;
        callbacks_thread_.Post([this, d] { Gone(d, true); });
    }

    KitOptions options_;
    std::mutex initMutex_;
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_hotplug_callback_handle> hotplug_;
    Callbacks callbacks_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;  // devices_, stoppingDevices_
    bool stoppingDevices_ = false;
    std::map<DeviceHandle, std::shared_ptr<Device>> devices_;
    DeviceHandle nextHandle_ = kFirstHandle;

    CallbackThread callbacks_thread_;
    std::thread events_;
};

}  // namespace

std::unique_ptr<Kit> CreateLibusbKit(KitOptions options) { return std::make_unique<LibusbKit>(std::move(options)); }

}  // namespace usb::detail

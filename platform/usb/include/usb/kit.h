// The USB kit: the one interface through which the driver reaches USB devices.
//
// A Kit is initialised with a match table and two callbacks. From then on it reports, on its own
// callback thread, every matching device that is present or arrives (attach) and every one that
// goes away (detach), and offers transfers on the devices by handle: blocking bulk transfers on
// numbered pipes (no time-out, as on USB; they end when the device answers, when it goes away, or
// when their CancelToken is cancelled), vendor control reads on the default pipe, and pipe reset.
//
// Two backends: "libusb" (real hardware, libusb-1.0 with hotplug) and "simbus" (virtual devices
// as Unix sockets in a folder; see simbus_wire.h). Pick one with CreateKit.
//
// Where the backend allows, a transfer waiting for the device's answer takes it from the device
// on its own thread, so that the answer wakes that thread and no other (simbus; with libusb,
// libusb's event thread completes the transfer and wakes the waiting one).
//
// Handles are never reused within a kit: a handle of a device that went away stays invalid, and
// every call with it fails with kDeviceGone instead of reaching another device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace usb {

using DeviceHandle = uint64_t;
// "No device": the handle of a record that is detached or not open.
inline constexpr DeviceHandle kNoDevice = ~DeviceHandle(0);

// Kit status codes: 0 is success; the others are this kit's own (StatusText names them).
using Status = uint32_t;
enum : Status {
    kSuccess = 0,
    kDeviceGone = 0x20000001,       // the device was detached or its connection dropped
    kCancelled = 0x20000002,        // the transfer's CancelToken was cancelled
    kInvalidHandle = 0x20000003,    // not a handle of this kit
    kInvalidArgument = 0x20000004,  // a pipe the device lacks, a transfer too large, ...
    kStall = 0x20000005,            // the device refused the transfer (endpoint halted)
    kTransferError = 0x20000006,    // the device reported a failed transfer
    kOverflow = 0x20000007,         // the device sent more than was asked for
    kProtocolError = 0x20000008,    // the device broke the bus protocol; it is dropped
    kIoError = 0x20000009,          // the host side failed (socket, USB stack)
    kNotSupported = 0x2000000A,     // the backend cannot work on this system
    kAccessDenied = 0x2000000B,     // no permission for the device or the bus folder
    kNotInitialised = 0x2000000C,   // Init has not succeeded
    kAlreadyInitialised = 0x2000000D,
    kUnknownBackend = 0x2000000E,
};

// A text for people, for the log ("device gone", "the device stalled the transfer", ...).
std::string StatusText(Status status);

// One entry of the match table; 0 in a class field matches any.
struct MatchEntry {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
};

// What the kit knows of a device: the device descriptor's USB version and the active alternate
// setting of its interface with the endpoint addresses of its pipes.
struct DeviceInfo {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdUSB = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    std::vector<uint8_t> pipes;
};

// Called on the kit's callback thread, one at a time, in the order the events happened. attach
// returns whether the caller takes the device; a device not taken is ignored until it goes away.
// Both may call the kit's transfer functions (attach typically reads the serial number).
struct Callbacks {
    std::function<bool(DeviceHandle, const DeviceInfo&)> attach;
    std::function<void(DeviceHandle)> detach;
};

// Ends a transfer that is waiting, from another thread. Cancel ends the transfer that uses the
// token now, and any later transfer given the token fails at once with kCancelled until Reset.
// One token may serve several transfers in turn (a connection's reads); it is thread-safe.
//
// A token may also carry a deadline (CancelAt): a transfer given it that is still waiting then
// ends with kCancelled as if cancelled at that moment, and one given it later fails at once; the
// token itself is not cancelled (IsCancelled stays false), and the next CancelAt replaces the
// time. A read ended so leaves its answer for the next read of its pipe, as a cancelled one does.
class CancelToken {
public:
    using Clock = std::chrono::steady_clock;

    void Cancel();
    // Clears Cancel and the deadline.
    void Reset();
    // Clock::time_point::max(): no deadline.
    void CancelAt(Clock::time_point deadline) { deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release); }
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    Clock::time_point Deadline() const { return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_acquire))); }
    bool Expired() const { return Deadline() != Clock::time_point::max() && Clock::now() >= Deadline(); }
    // For backends: whether a transfer given the token must end now (cancelled or past its deadline).
    bool Ended() const { return IsCancelled() || Expired(); }

    // For backends: run `abort` when the token is cancelled while the transfer is waiting (the
    // backend watches the deadline itself). Returns false (and registers nothing) when the token
    // has ended already. Unregister before the transfer's state goes away; it waits for an
    // abort that is running.
    bool Register(std::function<void()> abort);
    void Unregister();

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
    std::function<void()> abort_;
};

// Where a backend writes what the callers cannot see (a device refused, a socket that broke).
using LogSink = std::function<void(std::string_view line)>;

struct KitOptions {
    std::string simbusFolder;  // empty: DefaultSimbusFolder()
    LogSink log;               // empty: nothing is written
    // What the person running the program must do something about (a device its user may not
    // open, with the udev rule that lets it); it goes to the log too. Empty: standard error.
    LogSink notice;
};

class Kit {
public:
    virtual ~Kit() = default;

    // The backend's name: "libusb" or "simbus".
    virtual std::string_view Name() const = 0;

    // Starts watching for devices that match one of the entries. kAlreadyInitialised when
    // called twice; the backend's failure otherwise (the kit then stays uninitialised and Init
    // may be tried again).
    virtual Status Init(std::span<const MatchEntry> match, Callbacks callbacks) = 0;
    // Stops watching; waits for a callback that is running; no callback runs afterwards.
    // Transfers still waiting end with kDeviceGone. Called by the destructor.
    virtual void Uninit() = 0;
    // Returns once the callbacks of every change noticed before the call have run; right after
    // Init, the attach callbacks of the devices present then. Returns at once on the callback
    // thread itself, or when the kit is not initialised.
    virtual void WaitForCallbacks() = 0;

    virtual Status GetDeviceInfo(DeviceHandle device, DeviceInfo* info) = 0;

    // One bulk transfer to an OUT pipe (0x01 ...): all of `data`.
    virtual Status WriteBulk(DeviceHandle device, uint8_t pipe, std::span<const uint8_t> data,
                             size_t* transferred, CancelToken* cancel = nullptr) = 0;
    // One bulk transfer from an IN pipe (0x81 ...) of at most buffer.size() bytes; a short
    // transfer (fewer bytes) is a success.
    virtual Status ReadBulk(DeviceHandle device, uint8_t pipe, std::span<uint8_t> buffer,
                            size_t* transferred, CancelToken* cancel = nullptr) = 0;
    // A control read on the default pipe with the given 8-byte setup packet; at most
    // buffer.size() bytes (the packet's length field should say the same).
    virtual Status ControlIn(DeviceHandle device, const uint8_t setup[8], std::span<uint8_t> buffer,
                             size_t* transferred) = 0;
    // Clears the pipe's halt state on the device.
    virtual Status ResetPipe(DeviceHandle device, uint8_t pipe) = 0;
};

// The backend of the given name ("libusb", "simbus"); nullptr and kUnknownBackend for another.
std::unique_ptr<Kit> CreateKit(std::string_view backend, KitOptions options, Status* status = nullptr);

// The simbus folder when no setting names one: $KORAX3300_SIMBUS when set and non-empty, else
// $XDG_RUNTIME_DIR/korax3300-simbus, else /tmp/korax3300-simbus-<uid>.
std::string DefaultSimbusFolder();

// The 8-byte setup packet of a vendor request to the device (device to host, vendor, device:
// 0xC0), value and index 0.
void VendorReadSetup(uint8_t request, uint16_t length, uint8_t setup[8]);

}  // namespace usb

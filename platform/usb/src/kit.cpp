// The parts of the USB kit that every backend shares: status texts, cancel tokens, the choice
// of backend and the default simbus folder.
#include "usb/kit.h"

#include "backends.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace usb {

// Ties the backends and their callers together: a backend is picked by name, and a transfer
// waiting in it can be ended through a token. The transfer registers an abort function with its
// token, waits, then unregisters, and Cancel calls that function if one is registered. Both sides
// take the token's mutex, so the order of Cancel and Register does not matter. The remaining
// functions are stateless helpers for texts, the folder and a setup packet.
std::string StatusText(Status status) {
    switch (status) {
        case kSuccess: return "success";
        case kDeviceGone: return "the device is gone (detached or its connection dropped)";
        case kCancelled: return "the transfer was cancelled";
        case kInvalidHandle: return "not a handle of an attached device";
        case kInvalidArgument: return "invalid argument (pipe or length)";
        case kStall: return "the device stalled the transfer";
        case kTransferError: return "the device reported a failed transfer";
        case kOverflow: return "the device sent more data than was asked for";
        case kProtocolError: return "the device broke the bus protocol";
        case kIoError: return "input/output error on the host side";
        case kNotSupported: return "not supported on this system";
        case kAccessDenied: return "access denied";
        case kNotInitialised: return "the USB kit is not initialised";
        case kAlreadyInitialised: return "the USB kit is already initialised";
        case kUnknownBackend: return "unknown USB backend";
    }
    char text[48];
    std::snprintf(text, sizeof text, "unknown status 0x%x", status);
    return text;
}

void CancelToken::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    // The abort runs with the mutex held, so it cannot still be running once Unregister has
    // returned; LibusbKit::Run relies on this before its transfer is freed.
    if (abort_) abort_();
}

void CancelToken::Reset() {
    std::lock_guard lock(mutex_);
    cancelled_.store(false, std::memory_order_release);
    CancelAt(Clock::time_point::max());
}

bool CancelToken::Register(std::function<void()> abort) {
    std::lock_guard lock(mutex_);
    // A token that has already ended stores nothing, and on false the caller must cancel its
    // transfer itself.
    if (Ended()) return false;
    abort_ = std::move(abort);
    return true;
}

void CancelToken::Unregister() {
    std::lock_guard lock(mutex_);
    abort_ = nullptr;
}

std::unique_ptr<Kit> CreateKit(std::string_view backend, KitOptions options, Status* status) {
    std::unique_ptr<Kit> kit;
    if (backend == "simbus") {
        kit = detail::CreateSimbusKit(std::move(options));
    } else if (backend == "libusb") {
        kit = detail::CreateLibusbKit(std::move(options));
    }
    if (status) *status = kit ? kSuccess : kUnknownBackend;
    return kit;
}

std::string DefaultSimbusFolder() {
    const char* bus = std::getenv("KORAX3300_SIMBUS");
    // A variable set to an empty string counts as unset.
    if (bus && *bus) return bus;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/korax3300-simbus";
    return "/tmp/korax3300-simbus-" + std::to_string(getuid());
}

void VendorReadSetup(uint8_t request, uint16_t length, uint8_t setup[8]) {
    setup[0] = 0xC0;  // device to host, vendor, device
    setup[1] = request;
    setup[2] = setup[3] = 0;  // value
    setup[4] = setup[5] = 0;  // index
    // Low byte first: a length of 0x0140 puts 0x40 here and 0x01 in the next byte.
    setup[6] = uint8_t(length);
    setup[7] = uint8_t(length >> 8);
}

}  // namespace usb

// The device side of one simbus device: the least a device model needs to sit on the bus.
//
// Use it for scripted devices in tests and benchmarks (and for small device models): it listens
// on "<folder>/<name>.sock", accepts one host connection at a time, sends its descriptor, and
// then serves the host. Bulk-out transfers and control reads go to handlers; each IN pipe has a
// queue of transfers the device wants to send, answered to the host's requests in order exactly
// as simbus_wire.h describes (the wanted length, or the rest of the head transfer if less). The
// handlers run on the device's own thread; every public method is thread-safe and may be called
// from the handlers.
#pragma once

#include "usb/simbus_wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simbus {

class DeviceEndpoint {
public:
    struct Handlers {
        // One host transfer on an OUT pipe.
        std::function<void(uint8_t pipe, std::vector<uint8_t> data)> bulkOut;
        // The bytes a control read answers; nullopt stalls it (kTransferStatusStall), as a
        // device does with a request it does not know. Unset: every control read stalls.
        std::function<std::optional<std::vector<uint8_t>>(const uint8_t setup[8])> controlIn;
        std::function<void(uint8_t pipe)> resetPipe;
        // The host connected or went away.
        std::function<void(bool connected)> host;
    };

    // Creates the socket (replacing a stale file of that name) and starts serving hosts of the
    // bus's user (simbus_folder.h). nullptr and *error when the folder is refused or the socket
    // cannot be made.
    static std::unique_ptr<DeviceEndpoint> Create(const std::string& folder, const std::string& name,
                                                  Descriptor descriptor, Handlers handlers, std::string* error);
    ~DeviceEndpoint();  // Unplug()
    DeviceEndpoint(const DeviceEndpoint&) = delete;
    DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

    // Queues one transfer to send on an IN pipe (0x81, 0x82 ...).
    void QueueIn(uint8_t pipe, std::vector<uint8_t> transfer);
    // Answers the next request on the pipe with a transfer error frame instead of data.
    void FailNextIn(uint8_t pipe, uint32_t status);
    // Drops the host connection; the socket stays, so the host may connect again.
    void DropHost();
    // Detaches the device: the host connection is closed and the socket removed. Idempotent.
    void Unplug();

    bool HostConnected() const;
    // Whether the host has a bulk-in request outstanding on the pipe (its read is waiting).
    bool HostReading(uint8_t pipe) const;
    // Bytes of IN transfers queued and not yet taken by the host, over all pipes.
    size_t PendingInBytes() const;
    const std::string& SocketPath() const;

    struct State;

private:
    explicit DeviceEndpoint(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace simbus

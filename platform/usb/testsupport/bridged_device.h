// One simbus device presented as a USB device of a umockdev testbed: a sysfs entry with the
// descriptors a kernel keeps, a node under /dev/bus/usb, and the usbdevfs ioctls that a program
// opening the node makes (libusb's Linux backend) answered over the simbus device through the
// USB kit's simbus backend. The bridge program (usbdevfs_bridge.cpp) makes one per device.
//
// What the kernel does, the bridge does the same way:
//  1. URBs of one endpoint run in the order submitted, one at a time, on the endpoint's thread
//     (Worker); each client (one open of the node) reaps its own finished URBs.
//  2. A bulk IN URB ends when its buffer is full or at a short packet. A transfer of the device
//     that is a whole number of packets does not end it, since the device sends no zero-length
//     packet: the URB goes on with the device's next transfer. A packet that does not fit is an
//     overflow (babble) and its excess is lost (ReadIn).
//  3. A bulk OUT URB is one simbus transfer; USBDEVFS_URB_ZERO_PACKET adds an empty one after
//     whole packets (WriteOut).
//  4. DISCARDURB ends a queued URB at once and a running bulk one through its cancel token;
//     either is then reaped with -ENOENT. A running control URB ends first (simbus cannot take
//     a control read back) and is reaped with -ENOENT.
//  5. Standard control requests are answered here (descriptors, configuration, interface,
//     features; CLEAR_FEATURE(ENDPOINT_HALT) resets the device's pipe); vendor and class reads go
//     to the device; other control writes stall, as simbus carries no data to a device's default
//     pipe (Control).
//  6. When the device leaves (Depart), every URB not yet reaped ends with -ESHUTDOWN, the node
//     and the sysfs entry go with a remove uevent, and every later ioctl fails with ENODEV;
//     reaping first hands out what is left.
//  7. usbfs makes its file writable (POLLOUT) while a finished URB waits to be reaped, and
//     libusb polls for that. The testbed's plain-file node would always be ready and libusb
//     would spin; here the node is a FIFO that the bridge keeps full (not writable) while no
//     URB of any client waits, and empty while one does (UpdateReady). It cannot give POLLERR
//     on departure: libusb then learns of it from the URBs, the ioctls and the remove uevent.
#pragma once

#include "usb_descriptors.h"

#include <usb/kit.h>

#include <umockdev.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbdevfs_bridge {

// Where a device sits on the emulated bus.
struct BusPlace {
    uint8_t bus = 1;
    uint8_t address = 2;  // 1 is the root hub's on a real bus
    int port = 1;
};

class BridgedDevice {
public:
    // Adds the device to the testbed (sysfs entry, node with mode nodeMode, ioctl handler) and
    // sends its add uevent. nullptr and *error on failure.
    static std::unique_ptr<BridgedDevice> Attach(UMockdevTestbed* testbed, usb::Kit& kit, usb::DeviceHandle handle,
                                                 UsbIdentity identity, BusPlace place, mode_t nodeMode,
                                                 std::string* error);
    ~BridgedDevice();  // Depart, then Stop
    BridgedDevice(const BridgedDevice&) = delete;
    BridgedDevice& operator=(const BridgedDevice&) = delete;

    // The device left the bus (rule 6). Idempotent.
    void Depart();
    // Ends the endpoint threads (after Depart). The object must outlive the testbed's worker
    // thread, which may still deliver a vanishing client.
    void Stop();

    usb::DeviceHandle Handle() const { return handle_; }
    const BusPlace& Place() const { return place_; }
    const std::string& Node() const { return node_; }

    struct Urb;
    struct Client;
    struct Endpoint;

private:
    BridgedDevice(UMockdevTestbed* testbed, usb::Kit& kit, usb::DeviceHandle handle, UsbIdentity identity,
                  BusPlace place);

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    void Ioctl(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* ic, UMockdevIoctlData* arg);
    void Reap(UMockdevIoctlClient* ic, UMockdevIoctlData* arg, bool wait);
    void Discard(UMockdevIoctlClient* ic, UMockdevIoctlData* arg);
    int Claim(Client& c, unsigned interface);
    void Vanished(UMockdevIoctlClient* ic);

    void Worker(Endpoint& ep);
    int WriteOut(Endpoint& ep, Urb& u, size_t* actual);
    int ReadIn(Endpoint& ep, Urb& u, size_t* actual);
    int Control(Urb& u, size_t* actual);
    // Under mutex_: the URB is done with `status`; it waits for its client's reap.
    void Finish(Urb* u, int status, size_t actual);
    void UpdateReady();
    Client& ClientOf(UMockdevIoctlClient* ic);
    Endpoint* EndpointOf(uint8_t address);

    UMockdevTestbed* testbed_;  // kept alive by the bridge while any device lives
    usb::Kit& kit_;
    const usb::DeviceHandle handle_;
    const UsbIdentity identity_;
    const BusPlace place_;
    std::string syspath_, node_, nodePath_;
    UMockdevIoctlBase* handler_ = nullptr;
    int readyFd_ = -1;  // the bridge's end of the node's FIFO (rule 7)

    std::mutex mutex_;  // everything below
    bool gone_ = false;
    bool stopping_ = false;
    bool ready_ = false;  // the FIFO is empty: libusb sees the node writable
    size_t waiting_ = 0;  // finished URBs of live clients not yet reaped
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;
    std::map<unsigned, Client*> claims_;  // interface -> the client that claimed it
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace usbdevfs_bridge

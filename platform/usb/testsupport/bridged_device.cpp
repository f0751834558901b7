// A simbus device as a USB device of the testbed (see bridged_device.h for the rules).
#include "bridged_device.h"

#include <glib/gstdio.h>
#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <os/thread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace usbdevfs_bridge {
namespace {

// What the emulated kernel offers (GET_CAPABILITIES): one URB per transfer whatever its size,
// as on a host controller with scatter-gather, zero-length packets on request, reaping after a
// departure.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// usbfs refuses URBs beyond its memory limit (usbfs_memory_mb, 16 MiB by default) with ENOMEM.
constexpr size_t kMaxUrbBytes = 16u * 1024u * 1024u;
constexpr int kUsbMajor = 189;

// Gives the negative errno that the kernel leaves in a URB's status field. A cancelled transfer
// gets -ENOENT, the same value Discard gives a URB that had not started, so a client sees one
// status for a discard in either case.
int UrbStatus(usb::Status st) {
    switch (st) {
        case usb::kSuccess: return 0;
        case usb::kStall: return -EPIPE;
        case usb::kCancelled: return -ENOENT;
        case usb::kDeviceGone: return -ESHUTDOWN;
        case usb::kOverflow: return -EOVERFLOW;
        default: return -EPROTO;  // the device reported a failed transfer, or the bus broke
    }
}

// A resolved piece of the client's memory, released at the end of the scope.
struct Resolved {
    // Null when the client's memory could not be resolved; callers test it before they use As().
    UMockdevIoctlData* data = nullptr;
    Resolved(UMockdevIoctlData* parent, size_t offset, size_t size) {
        data = umockdev_ioctl_data_resolve(parent, offset, size, nullptr);
    }
    ~Resolved() {
        if (data) g_object_unref(data);
    }
    // The destructor drops one reference, so a copy would drop the same reference twice.
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    // The pointer leads into data's own bytes and is good only as long as this object lives.
    template <class T>
    T* As() {
        return data ? reinterpret_cast<T*>(data->data) : nullptr;
    }
};

// Keeps the low 16 bits and pads to four digits, so 0x4a9 gives "04a9"; the mask also makes sure
// that the text fits the buffer.
std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

}  // namespace

// One submitted transfer. The client's urbs map owns it until it is reaped; the endpoint's queue
// and the client's done list hold bare pointers, so it must leave those before it is freed. After
// Submit has queued it, its state changes under the device's mutex_.
struct BridgedDevice::Urb {
    Client* client = nullptr;
    UMockdevIoctlData* urb = nullptr;     // our reference to the client's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // our reference to its buffer; none without data
    gulong address = 0;                   // where the client keeps the URB (DISCARDURB names it)
    uint8_t type = 0;
    uint8_t endpoint = 0;
    unsigned flags = 0;
    size_t length = 0;
    // Worker moves a URB from Queued to Running and Finish to Done. One that is discarded, or
    // caught by a departure while queued, goes from Queued straight to Done.
    enum class State { Queued, Running, Done } state = State::Queued;
    // Set by Discard and Vanished. For endpoint 0 Worker turns it into -ENOENT; on the other
    // endpoints the cancelled transfer supplies the status.
    bool discarded = false;

    ~Urb() {
        if (buffer) g_object_unref(buffer);
        if (urb) g_object_unref(urb);
    }
    // Null for a URB of length zero, for which Submit resolves no buffer.
    uint8_t* Data() { return buffer ? buffer->data : nullptr; }
};

// What the device remembers of one opener of the node. ClientOf makes it on first contact. It goes
// when the client vanishes, or, if a transfer is still running then, when the last such URB
// finishes.
struct BridgedDevice::Client {
    UMockdevIoctlClient* client = nullptr;          // one reference held
    std::map<gulong, std::unique_ptr<Urb>> urbs;    // submitted, not yet reaped, by address
    // Each entry is also in urbs, which owns it. The device's waiting_ is the sum of the sizes of
    // these lists and has to change together with them.
    std::deque<Urb*> done;                          // finished, in order of finishing
    // Owned reference. While it is set, done is empty: Reap stores it only when nothing is
    // finished, and Finish hands over the next URB at once.
    UMockdevIoctlData* reapArg = nullptr;           // a blocking REAPURB waits, with its argument
    size_t readOffset = 0;                          // read(2) of the node: the descriptors
    // The client is gone but a worker still uses one of its URBs; Finish then frees instead of
    // queueing for a reap.
    bool vanished = false;

    ~Client() {
        if (reapArg) g_object_unref(reapArg);
        g_object_unref(client);
    }
};

// One pipe with its own thread, so URBs of a pipe run one after another in the order submitted,
// while a read that waits on one pipe does not hold up the others. The queue is guarded by the
// device's mutex_, which is also the mutex cv waits with.
struct BridgedDevice::Endpoint {
    uint8_t address = 0;
    std::deque<Urb*> queue;
    Urb* running = nullptr;
    // Reset by Worker as it starts a URB and cancelled by Discard and Vanished, in each case under
    // mutex_, so a cancel cannot carry over to the next URB.
    usb::CancelToken cancel;
    std::condition_variable cv;
    std::thread thread;
};

// A finished URB handed to a REAPURB that waited for it, completed outside the lock.
struct Delivery {
    UMockdevIoctlClient* client;  // one reference held
    UMockdevIoctlData* reapArg;   // one reference held
    // Null when the device left while the client waited; the reap then fails with ENODEV.
    std::unique_ptr<BridgedDevice::Urb> urb;
};

namespace {
// Taken while mutex_ is held in Finish and Depart, so the order is mutex_ first, then this one.
// DeliverWaiting takes it without mutex_.
std::mutex g_deliveriesMutex;
std::vector<Delivery> g_deliveries;

// Completes the blocked reaps that Finish and Depart have put aside. Whoever calls those under
// mutex_ must call this after releasing it, or the client stays blocked. The list is shared by all
// devices, so a thread may also deliver for another one.
void DeliverWaiting() {
    std::vector<Delivery> all;
    {
        std::lock_guard lock(g_deliveriesMutex);
        // Taking the whole list in one swap means that no lock is held during the calls below, and
        // that each delivery is made by exactly one thread.
        all.swap(g_deliveries);
    }
    for (Delivery& d : all) {
        if (d.urb)
            umockdev_ioctl_data_set_ptr(d.reapArg, 0, d.urb->urb);
        umockdev_ioctl_client_complete(d.client, d.urb ? 0 : -1, d.urb ? 0 : ENODEV);
        g_object_unref(d.reapArg);
        g_object_unref(d.client);
    }
}
}  // namespace

BridgedDevice::BridgedDevice(UMockdevTestbed* testbed, usb::Kit& kit, usb::DeviceHandle handle, UsbIdentity identity,
                             BusPlace place)
    : testbed_(testbed), kit_(kit), handle_(handle), identity_(std::move(identity)), place_(place) {}

// Returns null with *error set on failure. The half-built object is then destroyed on the way out,
// and its destructor ends the threads already started, so each step must leave the fields in a
// state that Depart and Stop can deal with.
std::unique_ptr<BridgedDevice> BridgedDevice::Attach(UMockdevTestbed* testbed, usb::Kit& kit, usb::DeviceHandle handle,
                                                     UsbIdentity identity, BusPlace place, mode_t nodeMode,
                                                     std::string* error) {
    std::unique_ptr<BridgedDevice> d(new BridgedDevice(testbed, kit, handle, std::move(identity), place));
    const usb::DeviceInfo& info = d->identity_.info;
    char node[40];
    // For bus 1 and address 5 this is /dev/bus/usb/001/005. BUSNUM and DEVNUM below are cut from
    // it at offsets 13 and 17, which holds for numbers of up to three digits.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", place.bus, place.address);
    d->node_ = node;
    const std::string bus = std::to_string(place.bus), address = std::to_string(place.address);
    // Each bus has 128 minors and both numbers count from 1: bus 2, address 5 gives 128 + 4 = 132.
    const int minor = (place.bus - 1) * 128 + (place.address - 1);
    // Bus 1, port 3 gives usb1/1-3, the device below its root hub.
    const std::string name = "usb" + bus + "/" + bus + "-" + std::to_string(place.port);
    char product[24];
    // Hexadecimal without leading zeros, unlike idVendor and idProduct; the trailing 100 agrees
    // with the bcdDevice of 0100 below.
    std::snprintf(product, sizeof product, "%x/%x/100", info.vendor, info.product);

    // A flat list of name, value, name, value, as umockdev takes it. An entry left out would shift
    // all pairs behind it.
    const std::vector<std::string> attributes = {
        "idVendor", Hex4(info.vendor) + "\n", "idProduct", Hex4(info.product) + "\n",
        "bcdDevice", "0100\n", "version", (info.bcdUSB >= 0x0200 ? " 2.00\n" : " 1.10\n"),
        "bDeviceClass", "00\n", "bDeviceSubClass", "00\n", "bDeviceProtocol", "00\n",
        "bMaxPacketSize0", "64\n", "bNumConfigurations", "1\n", "bConfigurationValue", "1\n",
        "bNumInterfaces", " 1\n", "bmAttributes", "80\n", "bMaxPower", "500mA\n",
        "speed", (d->identity_.HighSpeed() ? "480\n" : "12\n"), "busnum", bus + "\n", "devnum", address + "\n",
        "devpath", std::to_string(place.port) + "\n", "maxchild", "0\n",
        "product", d->identity_.product + "\n", "serial", d->identity_.serial + "\n",
        "dev", std::to_string(kUsbMajor) + ":" + std::to_string(minor) + "\n"};
    const std::vector<std::string> properties = {
        "DEVNAME", node, "DEVTYPE", "usb_device", "DRIVER", "usb",
        "PRODUCT", product,
        "TYPE", "0/0/0", "BUSNUM", std::string(node + 13, 3), "DEVNUM", std::string(node + 17, 3),
        "MAJOR", std::to_string(kUsbMajor), "MINOR", std::to_string(minor)};
    // The endpoints' threads, the ioctl handler and the node first, the sysfs entry last: a
    // program scanning the bus meanwhile finds the device only once its node answers as the device.
    std::vector<uint8_t> addresses = {0};
    // Endpoint 0 was put in front, so control URBs get a worker of their own beside those of the
    // pipes.
    addresses.insert(addresses.end(), info.pipes.begin(), info.pipes.end());
    for (uint8_t a : addresses) {
        auto ep = std::make_unique<Endpoint>();
        ep->address = a;
        d->endpoints_.push_back(std::move(ep));
    }
    // Threads start only when the list is complete, as the list is read without a lock from here
    // on. Each Endpoint is a separate heap object, so the pointer a thread gets stays good.
    for (auto& ep : d->endpoints_) {
        Endpoint* e = ep.get();
        BridgedDevice* self = d.get();
        char thread[16];
        // Linux limits a thread name to 15 characters and a terminator; address 5, endpoint 0x81
        // gives Urb005.81.
        std::snprintf(thread, sizeof thread, "Urb%03u.%02x", place.address, e->address);
        e->thread = os::StartThread(thread, [self, e] { self->Worker(*e); });
    }
    d->handler_ = umockdev_ioctl_base_new();
    // The handlers get a bare pointer to the device, which is why the destructor disconnects them
    // before the object goes.
    g_signal_connect(d->handler_, "handle-ioctl", G_CALLBACK(&BridgedDevice::OnIoctl), d.get());
    g_signal_connect(d->handler_, "handle-read", G_CALLBACK(&BridgedDevice::OnRead), d.get());
    g_signal_connect(d->handler_, "handle-write", G_CALLBACK(&BridgedDevice::OnWrite), d.get());
    g_signal_connect(d->handler_, "client-vanished", G_CALLBACK(&BridgedDevice::OnVanished), d.get());
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node, d->handler_, &gerror)) {
        *error = std::string("cannot emulate the node's ioctls: ") + (gerror ? gerror->message : "?");
        if (gerror) g_error_free(gerror);
        g_object_unref(d->handler_);
        // Cleared so that the destructor does not release the handler a second time.
        d->handler_ = nullptr;
        return nullptr;
    }

    // The node (rule 7): a FIFO, full while nothing waits to be reaped.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    d->nodePath_ = std::string(root) + node;
    g_free(root);
    gchar* folder = g_path_get_dirname(d->nodePath_.c_str());
    g_mkdir_with_parents(folder, 0755);
    g_free(folder);
    // mkfifo fails if the name exists, for example from an earlier device at the same address.
    unlink(d->nodePath_.c_str());
    // The umask cuts the mode given to mkfifo, so chmod sets the wanted one. Opening for both
    // reading and writing succeeds without a peer on Linux, and O_NONBLOCK lets the loops in
    // UpdateReady end when the pipe is full or empty instead of hanging.
    if (mkfifo(d->nodePath_.c_str(), 0600) != 0 || chmod(d->nodePath_.c_str(), nodeMode) != 0 ||
        (d->readyFd_ = open(d->nodePath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        *error = "cannot make the node " + d->nodePath_ + ": " + std::strerror(errno);
        umockdev_testbed_detach_ioctl(testbed, node, nullptr);
        return nullptr;
    }
    fcntl(d->readyFd_, F_SETPIPE_SZ, 4096);  // the smallest pipe, quickest to fill
    // A new FIFO is empty and thus writable, which is what ready stands for. Saying so here makes
    // UpdateReady see a change and fill it, as nothing waits yet; otherwise it could return early
    // and leave the node signalling.
    d->ready_ = true;
    {
        std::lock_guard lock(d->mutex_);
        d->UpdateReady();
    }

    // The arrays borrow the characters of the string vectors above, which must outlive the call,
    // and end with a null pointer as the C interface requires.
    std::vector<gchar*> attrs, props;
    for (const std::string& s : attributes) attrs.push_back(const_cast<gchar*>(s.c_str()));
    for (const std::string& s : properties) props.push_back(const_cast<gchar*>(s.c_str()));
    attrs.push_back(nullptr);
    props.push_back(nullptr);
    gchar* syspath = umockdev_testbed_add_devicev(testbed, "usb", name.c_str(), nullptr, attrs.data(), props.data());
    if (!syspath) {
        *error = "the testbed refused the device " + name;
        umockdev_testbed_detach_ioctl(testbed, node, nullptr);
        unlink(d->nodePath_.c_str());
        return nullptr;
    }
    // From here on the device counts as present on the bus; Depart takes an empty syspath_ to mean
    // that there is nothing to remove.
    d->syspath_ = syspath;
    g_free(syspath);
    // The same bytes that read(2) of the node gives: the device descriptor, then the
    // configuration. They must be in place before the uevent, since a listener may read them as
    // soon as it hears of the device.
    std::vector<uint8_t> descriptors = DeviceDescriptor(d->identity_), config = ConfigDescriptor(d->identity_);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    umockdev_testbed_set_attribute_binary(testbed, d->syspath_.c_str(), "descriptors", descriptors.data(),
                                          int(descriptors.size()));

    umockdev_testbed_uevent(testbed, d->syspath_.c_str(), "add");
    return d;
}

// Depart comes first: it turns away new URBs and empties the queues, so Stop has only running
// transfers to wait for. The signal handlers and the descriptor go last, when no worker can use
// them any more.
BridgedDevice::~BridgedDevice() {
    Depart();
    Stop();
    if (handler_) {
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
    }
    if (readyFd_ >= 0) close(readyFd_);
}

// Takes the device off the bus while the object lives on, so clients can still reap what has
// finished. A second call returns at once, which lets the destructor call it again.
void BridgedDevice::Depart() {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        gone_ = true;
        // Running URBs end by themselves: the kit fails their transfers once the device is gone.
        for (auto& ep : endpoints_) {
            // Emptied under the same lock that set gone_, so no worker can pick up a URB that is
            // finished here.
            std::deque<Urb*> queued;
            queued.swap(ep->queue);
            for (Urb* u : queued) Finish(u, -ESHUTDOWN, 0);
        }
        // Reaps still blocked after the loop above have no finished URB to take and are released
        // with ENODEV. The reference in reapArg moves to the delivery, so the field is cleared
        // without an unref.
        for (auto& [ic, c] : clients_)
            if (c->reapArg && c->done.empty()) {
                std::lock_guard d(g_deliveriesMutex);
                g_deliveries.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(ic)), c->reapArg, nullptr});
                c->reapArg = nullptr;
            }
    }
    DeliverWaiting();
    if (syspath_.empty()) return;
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath_.c_str());
    if (handler_) umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
    // Only the name goes. readyFd_ stays open, so a program that still has the FIFO open can be
    // told of URBs left to reap.
    unlink(nodePath_.c_str());
}

// Ends the workers. A worker empties its queue before it leaves, and a running transfer is waited
// for, so this can block until the kit returns from it.
void BridgedDevice::Stop() {
    {
        // Without the lock, the flag could change between a worker's check and its wait; the
        // worker would miss the wake-up and the join below would hang.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& ep : endpoints_) ep->cv.notify_all();
    for (auto& ep : endpoints_)
        if (ep->thread.joinable()) ep->thread.join();
}

// TRUE tells umockdev that the request is taken care of. The answer comes through
// umockdev_ioctl_client_complete, for a blocking reap possibly much later and from another thread.
gboolean BridgedDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<BridgedDevice*>(self)->Ioctl(client);
    return TRUE;
}

// read(2) of a usbfs node gives the device descriptor and the configuration descriptors.
gboolean BridgedDevice::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* ic, gpointer self) {
    auto* d = static_cast<BridgedDevice*>(self);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(ic);
    std::vector<uint8_t> all = DeviceDescriptor(d->identity_), config = ConfigDescriptor(d->identity_);
    all.insert(all.end(), config.begin(), config.end());
    size_t n = 0;
    {
        std::lock_guard lock(d->mutex_);
        if (d->gone_) {
            umockdev_ioctl_client_complete(ic, -1, ENODEV);
            return TRUE;
        }
        Client& c = d->ClientOf(ic);
        // The inner min keeps the subtraction from going below zero. With 50 bytes in all and
        // reads of 32, the client gets 32, then 18, then 0, which is end of file.
        n = std::min(size_t(buffer->data_len), all.size() - std::min(c.readOffset, all.size()));
        if (n) std::memcpy(buffer->data, all.data() + c.readOffset, n);
        c.readOffset += n;
    }
    umockdev_ioctl_client_complete(ic, long(n), 0);
    return TRUE;
}

gboolean BridgedDevice::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* ic, gpointer) {
    umockdev_ioctl_client_complete(ic, -1, EINVAL);  // usbfs has no write
    return TRUE;
}

void BridgedDevice::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<BridgedDevice*>(self)->Vanished(client);
}

// Finds or makes the client's record; mutex_ must be held. The reference taken here keeps the
// map's key valid until the record is erased.
BridgedDevice::Client& BridgedDevice::ClientOf(UMockdevIoctlClient* ic) {
    auto& c = clients_[ic];
    if (!c) {
        c = std::make_unique<Client>();
        c->client = static_cast<UMockdevIoctlClient*>(g_object_ref(ic));
    }
    return *c;
}

BridgedDevice::Endpoint* BridgedDevice::EndpointOf(uint8_t address) {
    // Endpoint 0 serves both directions, so 0x80 and 0x00 mean the same. Elsewhere the direction
    // bit counts: 0x81 and 0x01 are different pipes.
    if ((address & 0x7F) == 0) address = 0;
    for (auto& ep : endpoints_)
        if (ep->address == address) return ep.get();
    return nullptr;
}

// Returns 0 or a positive errno; mutex_ must be held. A client that claims again what it holds
// succeeds, another gets EBUSY. Any interface but the device's single one is ENOENT.
int BridgedDevice::Claim(Client& c, unsigned interface) {
    if (interface != identity_.info.interfaceNumber) return ENOENT;
    auto [it, fresh] = claims_.emplace(interface, &c);
    return fresh || it->second == &c ? 0 : EBUSY;
}

// Answers one ioctl. The four URB requests complete the client themselves; the rest share one
// path: fetch the argument, decide under the lock, complete after it.
void BridgedDevice::Ioctl(UMockdevIoctlClient* ic) {
    const gulong request = umockdev_ioctl_client_get_request(ic);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ic);
    switch (request) {
        case USBDEVFS_SUBMITURB: Submit(ic, arg); return;
        case USBDEVFS_REAPURB: Reap(ic, arg, true); return;
        case USBDEVFS_REAPURBNDELAY: Reap(ic, arg, false); return;
        case USBDEVFS_DISCARDURB: Discard(ic, arg); return;
        default: break;
    }
    // The argument's memory first: reading the client's memory is a round trip to it.
    size_t size = 0;
    // Every request that reads or writes mem further down needs its size here, or mem is null
    // there. Requests that take no memory, such as RESET and GET_SPEED, and unknown ones stay at
    // 0.
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: size = sizeof(unsigned int); break;
        case USBDEVFS_DISCONNECT_CLAIM: size = sizeof(usbdevfs_disconnect_claim); break;
        case USBDEVFS_GETDRIVER: size = sizeof(usbdevfs_getdriver); break;
        case USBDEVFS_IOCTL: size = sizeof(usbdevfs_ioctl); break;
        case USBDEVFS_SETINTERFACE: size = sizeof(usbdevfs_setinterface); break;
        case USBDEVFS_CONNECTINFO: size = sizeof(usbdevfs_connectinfo); break;
        default: break;
    }
    std::unique_ptr<Resolved> mem;
    if (size) {
        mem = std::make_unique<Resolved>(arg, 0, size);
        if (!mem->data) {
            umockdev_ioctl_client_complete(ic, -1, EFAULT);
            return;
        }
    }
    long result = 0;
    int error = 0;
    uint8_t resetPipe = 0;
    {
        std::lock_guard lock(mutex_);
        Client& c = ClientOf(ic);
        if (gone_) {
            error = ENODEV;
        } else {
            switch (request) {
                case USBDEVFS_GET_CAPABILITIES: *mem->As<uint32_t>() = kCapabilities; break;
                case USBDEVFS_CLAIMINTERFACE: error = Claim(c, *mem->As<unsigned>()); break;
                // Same as a plain claim: there is no kernel driver to detach, so the flags and
                // driver name in the argument are not looked at.
                case USBDEVFS_DISCONNECT_CLAIM: error = Claim(c, mem->As<usbdevfs_disconnect_claim>()->interface); break;
                case USBDEVFS_RELEASEINTERFACE: {
                    // Only the client that holds the claim can give it up; for others, and for an
                    // unclaimed interface, it is EINVAL.
                    auto it = claims_.find(*mem->As<unsigned>());
                    if (it == claims_.end() || it->second != &c)
                        error = EINVAL;
                    else
                        claims_.erase(it);
                    break;
                }
                case USBDEVFS_GETDRIVER: {
                    auto* g = mem->As<usbdevfs_getdriver>();
                    if (g->interface != identity_.info.interfaceNumber)
                        error = EINVAL;
                    else if (!claims_.count(g->interface))
                        error = ENODATA;  // no driver bound
                    else
                        std::strcpy(g->driver, "usbfs");
                    break;
                }
                case USBDEVFS_IOCTL: {
                    // Binding and unbinding a kernel driver: there is none to bind or unbind.
                    const int code = mem->As<usbdevfs_ioctl>()->ioctl_code;
                    if (code == int(USBDEVFS_DISCONNECT)) error = ENODATA;
                    else if (code != int(USBDEVFS_CONNECT)) error = ENOTTY;
                    break;
                }
                case USBDEVFS_SETINTERFACE: {
                    auto* s = mem->As<usbdevfs_setinterface>();
                    bool known = s->interface == identity_.info.interfaceNumber &&
                                 (s->altsetting == identity_.info.alternateSetting || s->altsetting == 0);
                    if (!known) error = EINVAL;
                    break;
                }
                case USBDEVFS_SETCONFIGURATION: {
                    // Made signed so that a client's -1, which arrives as 0xFFFFFFFF, compares
                    // equal to -1. The accepted values change nothing here.
                    const int value = int(*mem->As<unsigned>());
                    if (value != kConfigurationValue && value != -1 && value != 0) error = EINVAL;
                    break;
                }
                case USBDEVFS_CLEAR_HALT:
                    // Copied out because the request to the device is made further down, once the
                    // lock is released.
                    resetPipe = uint8_t(*mem->As<unsigned>());
                    if (!EndpointOf(resetPipe) || resetPipe == 0) error = ENOENT;
                    break;
                case USBDEVFS_RESETEP:
                case USBDEVFS_RESET: break;
                case USBDEVFS_CONNECTINFO: mem->As<usbdevfs_connectinfo>()->devnum = place_.address; break;
                // The speed is the return value of the ioctl itself, not written through its
                // argument.
                case USBDEVFS_GET_SPEED: result = identity_.HighSpeed() ? USB_SPEED_HIGH : USB_SPEED_FULL; break;
                default: error = ENOTTY; break;
            }
        }
    }
    // Clearing a halt is a control request to the device, outside the lock.
    if (!error && request == USBDEVFS_CLEAR_HALT) {
        usb::Status st = kit_.ResetPipe(handle_, resetPipe);
        if (st == usb::kDeviceGone) error = ENODEV;
        else if (st != usb::kSuccess) error = EPIPE;
    }
    umockdev_ioctl_client_complete(ic, error ? -1 : result, error);
}

// Checks and fetches everything it can before taking the lock, since each resolve is a round trip
// to the client. Under the lock remain the checks that depend on shared state, and the queueing.
// On a failure u still owns the URB and frees it.
void BridgedDevice::Submit(UMockdevIoctlClient* ic, UMockdevIoctlData* arg) {
    auto fail = [ic](int error) { umockdev_ioctl_client_complete(ic, -1, error); };
    auto u = std::make_unique<Urb>();
    u->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!u->urb) return fail(EFAULT);
    usbdevfs_urb s;
    std::memcpy(&s, u->urb->data, sizeof s);
    u->address = u->urb->client_addr;
    u->type = s.type;
    u->endpoint = s.endpoint;
    u->flags = s.flags;
    // Tested while still signed; as a size_t, -1 would become a huge length.
    if (s.buffer_length < 0) return fail(EINVAL);
    u->length = size_t(s.buffer_length);
    if (u->length > kMaxUrbBytes) return fail(ENOMEM);
    Endpoint* ep = EndpointOf(s.endpoint);
    if (!ep) return fail(ENOENT);
    const bool control = ep->address == 0;
    // Control relies on the 8-byte setup packet being there. The other endpoints take bulk URBs
    // only, so interrupt and isochronous types are refused with EINVAL.
    if ((control && (s.type != USBDEVFS_URB_TYPE_CONTROL || u->length < 8)) ||
        (!control && s.type != USBDEVFS_URB_TYPE_BULK))
        return fail(EINVAL);
    if (u->length) {
        // Follows the buffer pointer inside the client's struct. The reference is kept until the
        // URB is freed, because a worker reads or fills these bytes later.
        u->buffer = umockdev_ioctl_data_resolve(u->urb, offsetof(usbdevfs_urb, buffer), u->length, nullptr);
        if (!u->buffer) return fail(EFAULT);
    }
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        Client& c = ClientOf(ic);
        if (gone_) error = ENODEV;
        // usbfs claims the interface for a process that did not (and refuses another's).
        else if (!control) error = Claim(c, identity_.info.interfaceNumber);
        // The address is the key, so a URB cannot be submitted again until it is reaped. Replacing
        // the entry would free a URB that a queue or a worker still points to.
        if (!error && c.urbs.count(u->address)) error = EBUSY;
        if (!error) {
            u->client = &c;
            // The bare pointer is taken before ownership moves into the map, after which u is
            // null. The worker cannot act on it until mutex_ is released.
            ep->queue.push_back(u.get());
            c.urbs[u->address] = std::move(u);
            ep->cv.notify_one();
        }
    }
    if (error) return fail(error);
    umockdev_ioctl_client_complete(ic, 0, 0);
}

// Finished URBs are handed out before the departure is looked at, so a client can collect them all
// after the device has gone and gets ENODEV only when none is left.
void BridgedDevice::Reap(UMockdevIoctlClient* ic, UMockdevIoctlData* arg, bool wait) {
    UMockdevIoctlData* reapArg = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!reapArg) {
        umockdev_ioctl_client_complete(ic, -1, EFAULT);
        return;
    }
    std::unique_ptr<Urb> urb;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        Client& c = ClientOf(ic);
        if (!c.done.empty()) {
            Urb* u = c.done.front();
            c.done.pop_front();
            --waiting_;
            UpdateReady();
            auto it = c.urbs.find(u->address);
            // Moved out before the erase, so the URB lives until its address has been written to
            // the client below.
            urb = std::move(it->second);
            c.urbs.erase(it);
        } else if (gone_) {
            error = ENODEV;
        } else if (!wait) {
            error = EAGAIN;
        } else {
            // A record holds one waiting reap; a newer one takes the place of the older, whose
            // reference is dropped.
            if (c.reapArg) g_object_unref(c.reapArg);
            c.reapArg = reapArg;  // completed by the URB that finishes next (Finish)
            return;
        }
    }
    if (urb) umockdev_ioctl_data_set_ptr(reapArg, 0, urb->urb);
    umockdev_ioctl_client_complete(ic, urb ? 0 : -1, error);
    g_object_unref(reapArg);
}

// A discarded URB is not freed; the client still has to reap it. A queued one is finished here, a
// running bulk transfer is cancelled and finished by its worker, and a running control request
// goes on to its end, with Worker putting in the status.
void BridgedDevice::Discard(UMockdevIoctlClient* ic, UMockdevIoctlData* arg) {
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);  // the argument is the URB's address
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        Client& c = ClientOf(ic);
        auto it = c.urbs.find(address);
        if (gone_) {
            error = ENODEV;
        } else if (it == c.urbs.end() || it->second->state == Urb::State::Done) {
            error = EINVAL;  // finished already: it waits for its reap
        } else {
            Urb* u = it->second.get();
            Endpoint* ep = EndpointOf(u->endpoint);
            u->discarded = true;
            if (u->state == Urb::State::Queued) {
                // The search cannot fail: state and queue change together under mutex_, so a
                // Queued URB is in its endpoint's queue. It must leave before Finish, or the
                // worker would run it later.
                ep->queue.erase(std::find(ep->queue.begin(), ep->queue.end(), u));
                Finish(u, -ENOENT, 0);
            } else if (ep->address != 0) {
                // If the transfer has just ended and its worker is waiting for the lock, the
                // cancel comes too late: the URB keeps its own status, and the worker's next Reset
                // clears the token.
                ep->cancel.Cancel();
            }
        }
    }
    umockdev_ioctl_client_complete(ic, error ? -1 : 0, error);
    // Finish may have put a blocked reap aside, which has to be completed without mutex_.
    DeliverWaiting();
}

// Forgets a client that closed the node. Its claims are freed for others and its idle URBs
// dropped, but a running URB has to stay, as a worker is using its buffer without the lock.
void BridgedDevice::Vanished(UMockdevIoctlClient* ic) {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(ic);
    if (found == clients_.end()) return;
    Client& c = *found->second;
    c.vanished = true;
    for (auto it = claims_.begin(); it != claims_.end();) it = it->second == &c ? claims_.erase(it) : std::next(it);
    // Must come before the clear, or waiting_ would keep counting URBs that nobody can reap and
    // the node would stay ready.
    waiting_ -= c.done.size();
    c.done.clear();
    for (auto it = c.urbs.begin(); it != c.urbs.end();) {
        Urb* u = it->second.get();
        Endpoint* ep = EndpointOf(u->endpoint);
        if (u->state == Urb::State::Running) {
            u->discarded = true;
            if (ep->address != 0) ep->cancel.Cancel();
            ++it;
            continue;
        }
        if (u->state == Urb::State::Queued) ep->queue.erase(std::find(ep->queue.begin(), ep->queue.end(), u));
        it = c.urbs.erase(it);
    }
    UpdateReady();
    if (c.urbs.empty()) clients_.erase(found);  // else the last running URB's Finish does it
}

// The thread of one endpoint. The lock is held except during the transfer and the delivery, so
// submits, discards and reaps go on meanwhile.
void BridgedDevice::Worker(Endpoint& ep) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ep.cv.wait(lock, [&] { return stopping_ || !ep.queue.empty(); });
        // An empty queue after the wait means that stopping_ is set. With URBs left, the worker
        // runs them first, even when stopping.
        if (ep.queue.empty()) return;
        Urb* u = ep.queue.front();
        ep.queue.pop_front();
        u->state = Urb::State::Running;
        ep.running = u;
        // Before the unlock: a discard can come as soon as the lock is free, and a later reset
        // would wipe it out.
        ep.cancel.Reset();
        // The URB stays valid without the lock, since neither Reap nor Vanished frees one that is
        // Running.
        lock.unlock();
        size_t actual = 0;
        int status = ep.address == 0 ? Control(*u, &actual)
                     : (ep.address & 0x80) ? ReadIn(ep, *u, &actual)
                                           : WriteOut(ep, *u, &actual);
        lock.lock();
        ep.running = nullptr;
        if (u->discarded && ep.address == 0) status = -ENOENT;  // rule 4
        // The URB may be freed in here or handed to a delivery, so u must not be used afterwards.
        Finish(u, status, actual);
        lock.unlock();
        DeliverWaiting();
        lock.lock();
    }
}

// Ends a URB; mutex_ must be held, and DeliverWaiting must follow once it is released. The result
// goes into the struct of the client, and the URB is then freed, handed to a waiting reap or
// listed in done.
void BridgedDevice::Finish(Urb* u, int status, size_t actual) {
    auto* s = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
    s->status = status;
    s->actual_length = int(actual);
    u->state = Urb::State::Done;
    Client* c = u->client;
    if (c->vanished) {
        // Nobody will reap this URB. When the last one of a vanished client goes, the client's
        // record goes too, and c must not be touched after that.
        c->urbs.erase(u->address);
        if (c->urbs.empty()) clients_.erase(c->client);
        return;
    }
    c->done.push_back(u);
    ++waiting_;
    // As done was empty while the reap waited, the first entry is the URB just added. waiting_
    // goes up and down again, so the node's readiness does not change.
    if (c->reapArg) {
        Urb* first = c->done.front();
        c->done.pop_front();
        --waiting_;
        auto it = c->urbs.find(first->address);
        std::lock_guard d(g_deliveriesMutex);
        g_deliveries.push_back(
            {static_cast<UMockdevIoctlClient*>(g_object_ref(c->client)), c->reapArg, std::move(it->second)});
        c->urbs.erase(it);
        c->reapArg = nullptr;
    }
    UpdateReady();
}

int BridgedDevice::WriteOut(Endpoint& ep, Urb& u, size_t* actual) {
    usb::Status st = kit_.WriteBulk(handle_, ep.address, std::span<const uint8_t>(u.Data(), u.length), actual,
                                    &ep.cancel);
    // A zero-length packet is needed only when the data ends on a packet boundary. With packets of
    // 512, 1024 bytes get one; 1000 bytes end in a short packet of 488, which closes the transfer
    // by itself.
    if (st == usb::kSuccess && (u.flags & USBDEVFS_URB_ZERO_PACKET) && u.length && u.length % identity_.MaxPacket() == 0) {
        // A count of its own, so that actual keeps the number of data bytes sent before.
        size_t none = 0;
        st = kit_.WriteBulk(handle_, ep.address, {}, &none, &ep.cancel);
    }
    return UrbStatus(st);
}

// Fills the URB until it is full, a short or empty packet arrives, or the read fails. With packets
// of 512 and a length of 700, 1024 bytes are asked for through the scratch buffer: 600 received
// end the URB as a short transfer, 1024 give 700 bytes and -EOVERFLOW.
int BridgedDevice::ReadIn(Endpoint& ep, Urb& u, size_t* actual) {
    const size_t packet = identity_.MaxPacket();
    uint8_t* data = u.Data();
    std::vector<uint8_t> lastPacket;
    size_t got = 0;
    for (;;) {
        const size_t want = u.length - got;
        // The device sends whole packets: a read whose last packet may not fit goes through a
        // scratch buffer of whole packets.
        const size_t ask = std::max(packet, (want + packet - 1) / packet * packet);
        uint8_t* into = data + got;
        if (ask != want) {
            lastPacket.assign(ask, 0);
            into = lastPacket.data();
        }
        size_t n = 0;
        usb::Status st = kit_.ReadBulk(handle_, ep.address, std::span(into, ask), &n, &ep.cancel);
        // Copies no more than the client has room for. The test of want skips the URB without a
        // buffer, whose data is null.
        if (ask != want && want) std::memcpy(data + got, lastPacket.data(), std::min(n, want));
        if (n > want) {
            *actual = u.length;
            return -EOVERFLOW;
        }
        got += n;
        *actual = got;
        // Bytes received before the failure are already counted in actual, so the client learns of
        // them along with the error.
        if (st != usb::kSuccess) return UrbStatus(st);
        if (got == u.length) return 0;
        if (n % packet != 0 || n == 0) return (u.flags & USBDEVFS_URB_SHORT_NOT_OK) ? -EREMOTEIO : 0;
        // Whole packets and no zero-length packet: the URB takes the device's next transfer too.
    }
}

// Plays the device's endpoint 0. Standard requests are answered from the identity, except that
// clearing an endpoint's halt goes to the device. Other types reach the device when they read and
// stall when they write. Submit has made sure of the 8 setup bytes.
int BridgedDevice::Control(Urb& u, size_t* actual) {
    uint8_t* setup = u.Data();
    const uint8_t type = setup[0], request = setup[1];
    // Setup fields are little-endian: bytes 00 01 make a value of 0x0100, which for GET_DESCRIPTOR
    // is type 1 (device) in the high byte and index 0 in the low one.
    const uint16_t value = uint16_t(setup[2] | (setup[3] << 8)), index = uint16_t(setup[4] | (setup[5] << 8));
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));
    // Bounded by both the length in the setup packet and the room behind it, so neither a large
    // wLength nor a short buffer leads outside the URB.
    std::span<uint8_t> data(setup + 8, std::min<size_t>(length, u.length - 8));
    const bool in = type & USB_DIR_IN;
    // Cuts the answer to what was asked for, which is no error: a host often reads the first 9
    // bytes of a configuration to learn its full length. actual leaves out the setup packet.
    auto answer = [&](const std::vector<uint8_t>& bytes) {
        *actual = std::min(bytes.size(), data.size());
        std::copy_n(bytes.begin(), *actual, data.begin());
        return 0;
    };
    if ((type & USB_TYPE_MASK) != USB_TYPE_STANDARD) {
        if (!in) return -EPIPE;
        usb::Status st = kit_.ControlIn(handle_, setup, data, actual);
        return UrbStatus(st);
    }
    const usb::DeviceInfo& info = identity_.info;
    switch (request) {
        case USB_REQ_GET_STATUS:
            if (in) return answer({0, 0});
            break;
        case USB_REQ_CLEAR_FEATURE:
            if (in) break;
            // A halt is state of the real pipe, so this one is passed on; clearing any other
            // feature succeeds without effect.
            if ((type & USB_RECIP_MASK) == USB_RECIP_ENDPOINT && value == USB_ENDPOINT_HALT)
                return UrbStatus(kit_.ResetPipe(handle_, uint8_t(index)));
            return 0;
        case USB_REQ_SET_FEATURE:
            if (!in) return 0;
            break;
        case USB_REQ_GET_DESCRIPTOR:
            if (!in) break;
            if ((value >> 8) == USB_DT_DEVICE) return answer(DeviceDescriptor(identity_));
            if ((value >> 8) == USB_DT_CONFIG && (value & 0xFF) == 0) return answer(ConfigDescriptor(identity_));
            if ((value >> 8) == USB_DT_STRING) {
                std::vector<uint8_t> s = StringDescriptor(identity_, uint8_t(value));
                // An empty result means that there is no such string, and the request stalls
                // below.
                if (!s.empty()) return answer(s);
            }
            break;
        case USB_REQ_GET_CONFIGURATION:
            if (in) return answer({kConfigurationValue});
            break;
        case USB_REQ_SET_CONFIGURATION:
            if (!in && (value == kConfigurationValue || value == 0)) return 0;
            break;
        case USB_REQ_GET_INTERFACE:
            if (in && index == info.interfaceNumber) return answer({info.alternateSetting});
            break;
        case USB_REQ_SET_INTERFACE:
            if (!in && index == info.interfaceNumber && (value == info.alternateSetting || value == 0)) return 0;
            break;
        default: break;
    }
    return -EPIPE;  // a request the device does not know stalls
}

// Makes poll(2) on the node tell whether a URB can be reaped; mutex_ must be held. Draining the
// FIFO makes it writable, as usbfs signals it, and filling it takes that away. It has to follow
// each change of waiting_.
void BridgedDevice::UpdateReady() {
    const bool ready = waiting_ > 0;
    // The pipe is touched only when the answer flips. Before the node is open ready_ stays as it
    // is.
    if (ready == ready_ || readyFd_ < 0) return;
    static const uint8_t fill[4096] = {};
    uint8_t sink[4096];
    // Both loops run until the non-blocking call refuses, so they work for any pipe size: one of
    // 4096 bytes takes one write and is refused the second.
    if (ready)
        while (read(readyFd_, sink, sizeof sink) > 0) {
        }
    else
        while (write(readyFd_, fill, sizeof fill) > 0) {
        }
    ready_ = ready;
}

}  // namespace usbdevfs_bridge

// Request/reply round trips per second through the whole transport (CMfCommunication over the
// simbus kit to a device that answers every request at once), against the limit: a bare Unix
// socket ping-pong of the same frames (a 520-byte bulk-out frame and a 12-byte bulk-in request
// from the host, a 520-byte bulk-in data frame back), with no kit, threads or queues between.
//
//   transport_bench [round trips]      default 20000
// Prints both rates and the ratio of our time per round trip to the limit's.
#include "transport/driver_log.h"
#include "transport/mf_communication.h"
#include "transport/usb_device_list.h"

#include <usb/simbus_device.h>
#include <usb/simbus_wire.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace korax3300;
using Clock = std::chrono::steady_clock;

// Times the same exchange twice, first over a plain socket pair and then through the driver stack,
// so the gap between the two rates is the cost of the stack. main points the environment at a
// private temporary folder before the driver or the simulated device starts, because both sides
// meet through that folder's bus directory. In the stack run the scripted device must be attached
// before the link connects, and the link must be gone before the device list is unloaded. Failures
// travel back as text in a shared error string, and main prints rates only when it is empty.
class Root : public CDispatcher {
public:
    Root() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnBroadcast(uint32_t) override {}
};

// A stream socket may hand over fewer bytes than asked, so this loops until n bytes have arrived.
// End of stream and a read error both give false, and p may then hold part of a frame.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

// The limit: the frames of one round trip over a socket pair, one thread on each side.
double RawRoundTripsPerSecond(int count) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The descriptor and count are captured by value, so the thread shares no variables with the
    // timing loop.
    std::thread device([fd = sv[1], count] {
        std::vector<uint8_t> in(8 + 512), request(8 + 4);
        std::vector<uint8_t> out = simbus::EncodeFrame(simbus::FrameKind::BulkInData, 0x81, std::vector<uint8_t>(512, 1));
        for (int i = 0; i < count; ++i) {
            // The sizes are 8 header bytes plus 4 or 512 payload bytes, 12 and 520 in all. The
            // stream carries no boundaries between frames, so this order must match the host's
            // writes below: request first, then data.
            if (!ReadAll(fd, request.data(), request.size()) || !ReadAll(fd, in.data(), in.size())) return;
            if (!WriteAll(fd, out.data(), out.size())) return;
        }
    });
    uint8_t want[4];
    simbus::PutU32(want, 512);
    std::vector<uint8_t> ask = simbus::EncodeFrame(simbus::FrameKind::BulkInRequest, 0x81, want);
    std::vector<uint8_t> header = simbus::EncodeFrame(simbus::FrameKind::BulkOut, 0x01, std::vector<uint8_t>(512, 2));
    std::vector<uint8_t> reply(8 + 512);
    // The frames are built before the clock starts, so encoding is not part of the limit.
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        WriteAll(sv[0], ask.data(), ask.size());
        WriteAll(sv[0], header.data(), header.size());
        ReadAll(sv[0], reply.data(), reply.size());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The device thread ends by itself after count rounds. It must be joined before the
    // descriptors are closed, as it still uses sv[1].
    device.join();
    close(sv[0]), close(sv[1]);
    return count / seconds;
}

// The whole stack: a request through the link to a device that answers it at once.
double StackRoundTripsPerSecond(const std::string& bus, int count, std::string* error) {
    simbus::Descriptor d;
    d.vendor = kKoraxVendorId;
    d.product = kKoraxProductId;
    d.bcdUSB = 0x0200;
    d.pipes = {0x01, 0x02, 0x81, 0x82};
    // The bulkOut handler needs the device, which exists only after Create has taken the handlers.
    // It therefore captures this variable by reference, and the pointer is filled in once Create
    // returns.
    simbus::DeviceEndpoint* self = nullptr;
    simbus::DeviceEndpoint::Handlers h;
    h.controlIn = [](const uint8_t setup[8]) -> std::optional<std::vector<uint8_t>> {
        // Byte 1 of a USB setup packet is the request code. Request 10 yields the serial number
        // that Connect asks for below, so the two strings must stay equal; other requests get the
        // model name.
        std::string text = setup[1] == 10 ? "IES0000042" : "KORAX3300";
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        return v;
    };
    h.bulkOut = [&self](uint8_t pipe, std::vector<uint8_t> data) {
        // Only whole header blocks on pipe 0x01 are answered; anything else is dropped without a
        // reply.
        if (pipe != 0x01 || data.size() != kHeaderBlockSize) return;
        std::vector<uint8_t> reply(kHeaderBlockSize, 0);
        uint32_t code = GetBE32(data.data());
        // A close is echoed unchanged. Any other code comes back with bit 0x2000 set, so the
        // request 0x1089 sent below is answered with 0x3089.
        PutBE32(reply.data(), code == kCodeClose ? kCodeClose : code | 0x2000);
        // The sender's reply route becomes the destination of the answer, which leads it back to
        // the waiting request.
        std::memcpy(reply.data() + offsets::kDestinationRoute, data.data() + offsets::kReplyRoute, 40);
        self->QueueIn(0x81, std::move(reply));
    };
    auto device = simbus::DeviceEndpoint::Create(bus, "bench", d, h, error);
    if (!device) return 0;
    self = device.get();

    CUSBDeviceList* list = CUSBDeviceList::Load();
    // Attachment is noticed asynchronously, so this polls up to 300 times at 10 ms, about 3
    // seconds. The lock is released before each sleep so that the list can be updated. After a
    // timeout the code goes on to Connect, whose failure is then reported.
    for (int i = 0; i < 300; ++i) {
        {
            auto lock = list->LockList();
            if (!list->Attached().empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto root = RefPtr<Root>::Adopt(new Root);
    double rate = 0;
    {
        CMfCommunication link(root.Get());
        if (HRESULT hr = link.Connect(kConnectionTypeUsb, "IES0000042"); FAILED(hr)) {
            char text[64];
            std::snprintf(text, sizeof text, "connect failed: 0x%08X", uint32_t(hr));
            *error = text;
        } else {
            CRoutingTable route;
            route.Init({{DestMainframe, 0}});
            route.SetDepth(2);
            auto once = [&] {
                CMessage m(0x1089);
                m.AddInt(0xFFFF);
                m.SetDestinationRoute(route);
                CReply reply;
                return link.SendAndWait(m, &reply, 25000);
            };
            // The first 200 round trips are neither timed nor checked; they keep start-up costs
            // out of the rate.
            for (int i = 0; i < 200; ++i) once();  // warm up
            auto start = Clock::now();
            int ok = 0;
            // SUCCEEDED gives 1 or 0, so ok counts the answered requests. One failure is enough to
            // make main print an error in place of the rates.
            for (int i = 0; i < count; ++i) ok += SUCCEEDED(once());
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (ok != count) *error = std::to_string(count - ok) + " requests failed";
            rate = count / seconds;
            link.Disconnect();
        }
    }
    CUSBDeviceList::Unload();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message
    // too.
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: transport_bench [round trips]\n");
        return 2;
    }
    char tmpl[] = "/tmp/transport-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl, bus = root + "/bus";
    setenv("KORAX3300_USB", "simbus", 1);
    setenv("KORAX3300_SIMBUS", bus.c_str(), 1);
    setenv("KORAX_LOCK_DIR", root.c_str(), 1);
    setenv("COMRT_REGISTRY", (root + "/registry").c_str(), 1);
    std::filesystem::create_directories(bus);
    // The mode is set outright because the one from create_directories depends on the umask.
    std::filesystem::permissions(bus, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    LogReset(root + "/libKorax3300Driver.so", root + "/log");

    double raw = RawRoundTripsPerSecond(count);
    std::string error;
    double stack = StackRoundTripsPerSecond(bus, count, &error);
    LogClose();
    // The folder goes before the error check, so both exits below leave nothing behind. The log
    // lives in it and is closed first.
    std::filesystem::remove_all(root);
    if (!error.empty()) {
        std::fprintf(stderr, "transport_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("round trips: %d\n", count);
    std::printf("limit (bare socket ping-pong of the same frames): %10.0f round trips/s  %7.2f us each\n", raw,
                1e6 / raw);
    std::printf("transport (link, kit, simbus, scripted device):  %10.0f round trips/s  %7.2f us each\n", stack,
                1e6 / stack);
    // Time per trip is the inverse of the rate, so the ratio of times is raw over stack: 100000
    // against 50000 trips per second gives 2.00.
    std::printf("ratio (our time / limit): %.2f\n", raw / stack);
    return 0;
}

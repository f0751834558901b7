// Request/reply round trips per second through the whole transport (CMfCommunication over the
// simbus kit to a device that answers every request at once), against the limit: a bare Unix
// socket ping-pong of the same frames (a 520-byte bulk-out frame and a 12-byte bulk-in request
// from the host, a 520-byte bulk-in data frame back), with no kit, threads or queues between.
// The two run in many short turns, so that both see the same machine load (a wake-up's cost
// changes from one second to the next on a shared machine); medians of the turns are printed,
// with the thread wake-ups per round trip the kernel counted for each (every wake-up is a thread
// switch on the round trip's path, or beside it).
//
//   transport_bench [round trips] [turns]      default 5000 round trips, 11 turns
// Prints both rates, the wake-ups and the ratio of our time per round trip to the limit's.
#include "transport/driver_log.h"
#include "transport/mf_communication.h"
#include "transport/usb_device_list.h"

#include <usb/simbus_device.h>
#include <usb/simbus_wire.h>

#include "thread_wakeups.h"
#include "vss_machine_load.h"

#include <algorithm>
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

struct Turn {
    double seconds = 0;
    uint64_t wakeups = 0;
};

// The limit: the frames of one round trip over a socket pair, one thread on each side.
Turn RawTurn(int count) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    std::thread device([fd = sv[1], count] {
        std::vector<uint8_t> in(8 + 512), request(8 + 4);
        std::vector<uint8_t> out = simbus::EncodeFrame(simbus::FrameKind::BulkInData, 0x81, std::vector<uint8_t>(512, 1));
        for (int i = 0; i < count; ++i) {
            if (!ReadAll(fd, request.data(), request.size()) || !ReadAll(fd, in.data(), in.size())) return;
            if (!WriteAll(fd, out.data(), out.size())) return;
        }
        uint8_t end;
        (void)!read(fd, &end, 1);  // lives until the wake-ups are counted
    });
    uint8_t want[4];
    simbus::PutU32(want, 512);
    std::vector<uint8_t> ask = simbus::EncodeFrame(simbus::FrameKind::BulkInRequest, 0x81, want);
    std::vector<uint8_t> header = simbus::EncodeFrame(simbus::FrameKind::BulkOut, 0x01, std::vector<uint8_t>(512, 2));
    std::vector<uint8_t> reply(8 + 512);
    WakeupCount wakeups;
    wakeups.Start();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        WriteAll(sv[0], ask.data(), ask.size());
        WriteAll(sv[0], header.data(), header.size());
        ReadAll(sv[0], reply.data(), reply.size());
    }
    Turn t{std::chrono::duration<double>(Clock::now() - start).count(), wakeups.Stop()};
    shutdown(sv[0], SHUT_RDWR);
    device.join();
    close(sv[0]), close(sv[1]);
    return t;
}

// The whole stack: requests through the link to a device that answers each at once.
class Stack {
public:
    bool Start(const std::string& bus, std::string* error) {
        simbus::Descriptor d;
        d.vendor = kKoraxVendorId;
        d.product = kKoraxProductId;
        d.bcdUSB = 0x0200;
        d.pipes = {0x01, 0x02, 0x81, 0x82};
        simbus::DeviceEndpoint::Handlers h;
        h.controlIn = [](const uint8_t setup[8]) -> std::optional<std::vector<uint8_t>> {
            std::string text = setup[1] == 10 ? "IES0000042" : "KORAX3300";
            std::vector<uint8_t> v(text.begin(), text.end());
            v.push_back(0);
            return v;
        };
        h.bulkOut = [this](uint8_t pipe, std::vector<uint8_t> data) {
            if (pipe != 0x01 || data.size() != kHeaderBlockSize) return;
            std::vector<uint8_t> reply(kHeaderBlockSize, 0);
            uint32_t code = GetBE32(data.data());
            PutBE32(reply.data(), code == kCodeClose ? kCodeClose : code | 0x2000);
            std::memcpy(reply.data() + offsets::kDestinationRoute, data.data() + offsets::kReplyRoute, 40);
            device_->QueueIn(0x81, std::move(reply));
        };
        device_ = simbus::DeviceEndpoint::Create(bus, "bench", d, h, error);
        if (!device_) return false;
        CUSBDeviceList* list = CUSBDeviceList::Load();
        for (int i = 0; i < 300; ++i) {
            {
                auto lock = list->LockList();
                if (!list->Attached().empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        root_ = RefPtr<Root>::Adopt(new Root);
        link_ = std::make_unique<CMfCommunication>(root_.Get());
        if (HRESULT hr = link_->Connect(kConnectionTypeUsb, "IES0000042"); FAILED(hr)) {
            char text[64];
            std::snprintf(text, sizeof text, "connect failed: 0x%08X", uint32_t(hr));
            *error = text;
            return false;
        }
        route_.Init({{DestMainframe, 0}});
        route_.SetDepth(2);
        for (int i = 0; i < 200; ++i) Once();  // warm up
        return true;
    }
    Turn Run(int count, std::string* error) {
        WakeupCount wakeups;
        wakeups.Start();
        auto start = Clock::now();
        int ok = 0;
        for (int i = 0; i < count; ++i) ok += SUCCEEDED(Once());
        Turn t{std::chrono::duration<double>(Clock::now() - start).count(), wakeups.Stop()};
        if (ok != count) *error = std::to_string(count - ok) + " requests failed";
        return t;
    }
    ~Stack() {
        if (link_) link_->Disconnect();
        link_.reset();
        root_.Reset();
        CUSBDeviceList::Unload();
        device_.reset();
    }

private:
    HRESULT Once() {
        CMessage m(0x1089);
        m.AddInt(0xFFFF);
        m.SetDestinationRoute(route_);
        CReply reply;
        return link_->SendAndWait(m, &reply, 25000);
    }

    std::unique_ptr<simbus::DeviceEndpoint> device_;
    RefPtr<Root> root_;
    std::unique_ptr<CMfCommunication> link_;
    CRoutingTable route_;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    int turns = argc > 2 ? std::atoi(argv[2]) : 11;
    if (count <= 0 || turns <= 0) {
        std::fprintf(stderr, "usage: transport_bench [round trips] [turns]\n");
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
    std::filesystem::permissions(bus, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    LogReset(root + "/libKorax3300Driver.so", root + "/log");

    const std::string loadBefore = MachineLoad();
    std::vector<double> raw, ours, rawWakeups, ourWakeups, ratios;
    std::string error;
    {
        auto stack = std::make_unique<Stack>();
        if (stack->Start(bus, &error)) {
            for (int i = 0; i < turns && error.empty(); ++i) {
                Turn r = RawTurn(count);
                Turn o = stack->Run(count, &error);
                if (r.seconds <= 0) error = "the bare socket pair failed";
                raw.push_back(r.seconds), ours.push_back(o.seconds), ratios.push_back(o.seconds / r.seconds);
                rawWakeups.push_back(double(r.wakeups) / count), ourWakeups.push_back(double(o.wakeups) / count);
            }
        }
    }
    LogClose();
    std::filesystem::remove_all(root);
    if (!error.empty()) {
        std::fprintf(stderr, "transport_bench: %s\n", error.c_str());
        return 1;
    }
    const double rawS = Median(raw), ourS = Median(ours), ratio = Median(ratios);
    std::printf("round trips: %d per turn, %d turns, ours and the limit in turns; medians; load %s before, %s after\n",
                count, turns, loadBefore.c_str(), MachineLoad().c_str());
    std::printf("limit (bare socket ping-pong of the same frames): %10.0f round trips/s  %7.2f us each  %5.2f thread "
                "wake-ups each\n",
                count / rawS, 1e6 * rawS / count, Median(rawWakeups));
    std::printf("transport (link, kit, simbus, scripted device):  %10.0f round trips/s  %7.2f us each  %5.2f thread "
                "wake-ups each\n",
                count / ourS, 1e6 * ourS / count, Median(ourWakeups));
    std::printf("ratio (our time / limit, median of the turns): %.2f   goal: at most 1.30 (%s)\n", ratio,
                ratio <= 1.30 ? "met" : "not met");
    return 0;
}

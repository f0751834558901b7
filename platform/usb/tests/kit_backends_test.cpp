// The USB kit's two backends against the same scripted devices, with the same expectations:
// built once for simbus (the kit talks to the device's socket) and once for libusb, run under
// usbdevfs-bridge (the kit goes through libusb's Linux code and the emulated usbdevfs to the same
// socket). What the driver relies on must come out alike: transfers in the message protocol's
// shapes, short transfers, stalls and transfer errors, cancellation, hot plug, departure. The
// one place USB differs on purpose is said where it is tested: a read longer than a device's
// transfer of whole packets.
#include "usb/kit.h"
#include "usb/simbus_device.h"
#include "usb/simbus_wire.h"

#include "kit_test_support.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using korax_test::kPatience;
using korax_test::WaitUntil;

using kit_test::Events;
using kit_test::KoraxDescriptor;
using kit_test::kProduct;
using kit_test::kVendor;
constexpr bool kLibusb = std::string_view(KIT_BACKEND) == "libusb";

// What a scripted device received on its OUT pipes, in order.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<uint8_t, size_t>> transfers;
    std::vector<uint8_t> resets;
    size_t Count() {
        std::lock_guard lock(mutex);
        return transfers.size();
    }
};

class KitBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // Under the bridge the bus is the bridge's; it removes it afterwards.
        const char* bus = std::getenv("KORAX3300_SIMBUS");
        if (kLibusb) {
            ASSERT_TRUE(bus && *bus) << "run under usbdevfs-bridge (run_under_bridge.sh)";
            folder_ = bus;
        } else {
            char tmpl[] = "/tmp/kit-backend-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            folder_ = tmpl;
            ownFolder_ = true;
        }
    }
    void TearDown() override {
        if (kit_) kit_->Uninit();
        devices_.clear();
        if (ownFolder_) std::filesystem::remove_all(folder_);
    }

    usb::Status StartKit() {
        usb::KitOptions o;
        o.simbusFolder = folder_;
        o.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_ += std::string(line) + "\n";
        };
        kit_ = usb::CreateKit(KIT_BACKEND, o);
        static const usb::MatchEntry match[] = {{kVendor, kProduct}};
        return kit_->Init(match, events_.Callbacks());
    }

    simbus::DeviceEndpoint* AddDevice(const std::string& name, Received* received = nullptr) {
        simbus::DeviceEndpoint::Handlers h;
        if (received) {
            h.bulkOut = [received](uint8_t pipe, std::vector<uint8_t> data) {
                std::lock_guard lock(received->mutex);
                received->transfers.emplace_back(pipe, data.size());
            };
            h.resetPipe = [received](uint8_t pipe) {
                std::lock_guard lock(received->mutex);
                received->resets.push_back(pipe);
            };
        }
        h.controlIn = [](const uint8_t setup[8]) -> std::optional<std::vector<uint8_t>> {
            if (setup[0] == 0xC0 && setup[1] == 10) return std::vector<uint8_t>{'I', 'E', 'S', '1', '2', '3', '4', '5', '6', '7', 0};
            return std::nullopt;
        };
        std::string error;
        auto dev = simbus::DeviceEndpoint::Create(folder_, name, KoraxDescriptor(), std::move(h), &error);
        EXPECT_TRUE(dev) << error;
        devices_.push_back(std::move(dev));
        return devices_.back().get();
    }

    // The device's single attach, waited for.
    usb::DeviceHandle Attached(size_t n = 1) {
        EXPECT_TRUE(events_.WaitAttached(n)) << log_;
        std::lock_guard lock(events_.mutex);
        return events_.attached.size() >= n ? events_.attached[n - 1] : usb::kNoDevice;
    }

    std::string folder_;
    bool ownFolder_ = false;
    std::unique_ptr<usb::Kit> kit_;
    Events events_;
    std::vector<std::unique_ptr<simbus::DeviceEndpoint>> devices_;
    std::mutex logMutex_;
    std::string log_;
};

TEST_F(KitBackend, TransfersInTheShapesOfTheMessageProtocol) {
    Received received;
    auto* dev = AddDevice("dev", &received);
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    usb::DeviceInfo info;
    ASSERT_EQ(kit_->GetDeviceInfo(hd, &info), usb::kSuccess);
    EXPECT_EQ(info.vendor, kVendor);
    EXPECT_EQ(info.bcdUSB, 0x0200);
    EXPECT_EQ(info.pipes, (std::vector<uint8_t>{0x01, 0x02, 0x81, 0x82}));

    // Writes: a header block, and a bulk block of 1300 bytes as 512 + 512 + 276. Whole packets
    // go without a zero-length packet after them: the device sees exactly these transfers.
    std::vector<uint8_t> block(512, 0xAB);
    size_t n = 0;
    EXPECT_EQ(kit_->WriteBulk(hd, 0x01, block, &n), usb::kSuccess);
    EXPECT_EQ(n, 512u);
    for (size_t size : {512, 512, 276}) {
        EXPECT_EQ(kit_->WriteBulk(hd, 0x02, std::span(block).first(size), &n), usb::kSuccess);
        EXPECT_EQ(n, size);
    }
    EXPECT_EQ(kit_->WriteBulk(hd, 0x81, block, &n), usb::kInvalidArgument);  // an IN pipe
    EXPECT_EQ(kit_->WriteBulk(hd, 0x03, block, &n), usb::kInvalidArgument);  // a pipe it lacks
    EXPECT_EQ(kit_->ReadBulk(hd, 0x83, block, &n), usb::kInvalidArgument);

    struct Read {
        const char* what;
        uint8_t pipe;
        std::vector<size_t> queued;  // the device's transfers
        uint32_t failure;            // or a failed transfer with this status
        std::vector<size_t> reads;   // the host's reads, in order
        std::vector<size_t> got;
        usb::Status status;          // of the last read
    } reads[] = {
        {"a header block", 0x81, {512}, 0, {512}, {512}, usb::kSuccess},
        {"a bulk block of 1300 bytes padded to 1536, read as 1024 + 512", 0x82, {1536}, 0, {1024, 512}, {1024, 512},
         usb::kSuccess},
        {"a transfer shorter than the read ends it", 0x81, {100}, 0, {512}, {100}, usb::kSuccess},
        {"a stall", 0x81, {}, simbus::kTransferStatusStall, {512}, {0}, usb::kStall},
        {"another failed transfer", 0x82, {}, 5, {512}, {0}, usb::kTransferError},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        for (size_t q : r.queued) dev->QueueIn(r.pipe, std::vector<uint8_t>(q, 7));
        if (r.failure) dev->FailNextIn(r.pipe, r.failure);
        usb::Status st = usb::kSuccess;
        for (size_t i = 0; i < r.reads.size(); ++i) {
            std::vector<uint8_t> in(r.reads[i]);
            st = kit_->ReadBulk(hd, r.pipe, in, &n);
            EXPECT_EQ(n, r.got[i]) << i;
        }
        EXPECT_EQ(st, r.status) << usb::StatusText(st);
        EXPECT_EQ(dev->PendingInBytes(), 0u);
        // After a stall the pipe is reset, as the driver does when it opens the device again.
        if (st == usb::kStall) {
            EXPECT_EQ(kit_->ResetPipe(hd, r.pipe), usb::kSuccess);
        }
    }

    uint8_t setup[8];
    usb::VendorReadSetup(10, 11, setup);
    std::vector<uint8_t> serial(11);
    EXPECT_EQ(kit_->ControlIn(hd, setup, serial, &n), usb::kSuccess);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial.data())), "IES1234567");
    usb::VendorReadSetup(11, 32, setup);
    std::vector<uint8_t> model(32);
    EXPECT_EQ(kit_->ControlIn(hd, setup, model, &n), usb::kStall);  // a request it does not know
    EXPECT_EQ(kit_->ResetPipe(hd, 0x82), usb::kSuccess);

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(received.mutex);
        return received.transfers.size() >= 4 && received.resets.size() >= 2;
    }));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.transfers, (std::vector<std::pair<uint8_t, size_t>>{{0x01, 512}, {0x02, 512}, {0x02, 512}, {0x02, 276}}));
    EXPECT_EQ(received.resets, (std::vector<uint8_t>{0x81, 0x82}));
}

// On simbus a read ends where the device's transfer ends. On USB only a short packet or a full
// buffer ends it: the device's transfers of whole packets run together, as a device that sends
// no zero-length packets makes them. The driver never reads more than a block holds.
TEST_F(KitBackend, AReadLongerThanATransferOfWholePacketsDiffers) {
    auto* dev = AddDevice("dev");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    dev->QueueIn(0x82, std::vector<uint8_t>(512, 1));
    dev->QueueIn(0x82, std::vector<uint8_t>(512, 2));
    std::vector<uint8_t> in(1024);
    size_t n = 0;
    ASSERT_EQ(kit_->ReadBulk(hd, 0x82, in, &n), usb::kSuccess);
    if (kLibusb) {
        EXPECT_EQ(n, 1024u);
        EXPECT_EQ(in[1023], 2);
    } else {
        EXPECT_EQ(n, 512u);
        EXPECT_EQ(kit_->ReadBulk(hd, 0x82, in, &n), usb::kSuccess);
        EXPECT_EQ(n, 512u);
    }
    EXPECT_EQ(dev->PendingInBytes(), 0u);
}

TEST_F(KitBackend, AWaitingReadEndsWhenTheDeviceGoes) {
    auto* dev = AddDevice("dev");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    auto read = std::async(std::launch::async, [&] {
        std::vector<uint8_t> b(512);
        size_t n;
        return kit_->ReadBulk(hd, 0x81, b, &n);
    });
    ASSERT_TRUE(WaitUntil([&] { return dev->HostReading(0x81); }));
    dev->Unplug();
    // Nothing but the departure can end the read: it has no time-out and nothing comes.
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), usb::kDeviceGone);
    ASSERT_TRUE(events_.WaitDetached(1)) << log_;
    {
        std::lock_guard lock(events_.mutex);
        EXPECT_EQ(events_.detached, events_.attached);
    }
    size_t n;
    std::vector<uint8_t> b(512);
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n), usb::kDeviceGone);
    EXPECT_EQ(kit_->WriteBulk(hd, 0x01, b, &n), usb::kDeviceGone);
    usb::DeviceInfo info;
    EXPECT_EQ(kit_->GetDeviceInfo(hd, &info), usb::kDeviceGone);
}

TEST_F(KitBackend, ACancelledReadLeavesItsDataForTheNextRead) {
    auto* dev = AddDevice("dev");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    usb::CancelToken token;
    auto read = std::async(std::launch::async, [&] {
        std::vector<uint8_t> b(512);
        size_t n;
        return kit_->ReadBulk(hd, 0x81, b, &n, &token);
    });
    ASSERT_TRUE(WaitUntil([&] { return dev->HostReading(0x81); }));
    token.Cancel();
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), usb::kCancelled);
    std::vector<uint8_t> b(512);
    size_t n = 0;
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kCancelled);  // until Reset
    token.Reset();
    dev->QueueIn(0x81, std::vector<uint8_t>(512, 9));
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kSuccess);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(dev->PendingInBytes(), 0u);
}

// A deadline on the token ends a read still waiting then, as Cancel would, but leaves the token
// uncancelled; what the device sends later is the next read's.
TEST_F(KitBackend, ADeadlineEndsAWaitingReadAndLeavesItsDataForTheNextRead) {
    auto* dev = AddDevice("dev");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    using Clock = usb::CancelToken::Clock;
    usb::CancelToken token;
    std::vector<uint8_t> b(512);
    size_t n = 0;
    token.CancelAt(Clock::now() + 200ms);
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kCancelled);
    EXPECT_FALSE(token.IsCancelled());
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kCancelled) << "past its deadline: at once";
    dev->QueueIn(0x81, std::vector<uint8_t>(512, 9));
    token.CancelAt(Clock::now() + kPatience);
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kSuccess);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(b[0], 9);
    token.Cancel();
    token.CancelAt(Clock::time_point::max());
    EXPECT_EQ(kit_->ReadBulk(hd, 0x81, b, &n, &token), usb::kCancelled) << "a new deadline keeps a Cancel";
    EXPECT_EQ(dev->PendingInBytes(), 0u);
}

// Reads waiting on several pipes at once (and a control read meanwhile) each get their own
// answer, whichever comes first: on simbus one of them reads the socket for all, and hands it
// over when its own answer has come.
TEST_F(KitBackend, ReadsWaitingOnSeveralPipesEachGetTheirOwnAnswer) {
    auto* dev = AddDevice("dev");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    const usb::DeviceHandle hd = Attached();
    for (uint8_t first : {uint8_t(0x81), uint8_t(0x82)}) {
        SCOPED_TRACE(first);
        auto read = [&](uint8_t pipe) {
            return std::async(std::launch::async, [this, hd, pipe] {
                std::vector<uint8_t> b(512);
                size_t n = 0;
                usb::Status st = kit_->ReadBulk(hd, pipe, b, &n);
                return std::make_pair(st, int(n == 512 ? b[0] : 0));
            });
        };
        auto header = read(0x81);
        auto data = read(0x82);
        ASSERT_TRUE(WaitUntil([&] { return dev->HostReading(0x81) && dev->HostReading(0x82); }));
        const uint8_t second = first == 0x81 ? 0x82 : 0x81;
        auto& early = first == 0x81 ? header : data;
        auto& late = first == 0x81 ? data : header;
        dev->QueueIn(first, std::vector<uint8_t>(512, first));
        ASSERT_EQ(early.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(early.get(), std::make_pair(usb::Status(usb::kSuccess), int(first)));
        uint8_t setup[8];
        usb::VendorReadSetup(10, 11, setup);
        std::vector<uint8_t> serial(11);
        size_t n = 0;
        EXPECT_EQ(kit_->ControlIn(hd, setup, serial, &n), usb::kSuccess);
        EXPECT_EQ(n, 11u);
        dev->QueueIn(second, std::vector<uint8_t>(512, second));
        ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(late.get(), std::make_pair(usb::Status(usb::kSuccess), int(second)));
    }
    EXPECT_EQ(dev->PendingInBytes(), 0u);
}

TEST_F(KitBackend, DevicesComeGoAndComeBackAsNewHandles) {
    auto* first = AddDevice("first");
    // The devices present when the kit starts are reported before WaitForCallbacks returns
    // (under the bridge, once the bridge has made it a USB device: its descriptors come last).
    if (kLibusb) {
        ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists("/sys/bus/usb/devices/1-1/descriptors"); }));
    }
    ASSERT_EQ(StartKit(), usb::kSuccess);
    kit_->WaitForCallbacks();
    EXPECT_EQ(events_.Attached(), 1u);
    AddDevice("second");
    const usb::DeviceHandle second = Attached(2);
    first->Unplug();
    ASSERT_TRUE(events_.WaitDetached(1));
    AddDevice("first");  // a reboot: the same device again
    const usb::DeviceHandle again = Attached(3);
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.detached, std::vector<usb::DeviceHandle>{events_.attached[0]});
    EXPECT_NE(again, events_.attached[0]);
    EXPECT_NE(again, second);
}

}  // namespace

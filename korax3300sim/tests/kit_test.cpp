// korax3300-sim seen through the USB kit's simbus backend, as the driver sees it: attach,
// vendor requests, log-on, information, a firmware upload of a small image record stream, a
// reboot with detach and reattach at the new version; and departures (stop, kill) as the kit
// reports them.
#include "child_process.h"
#include "message_codes.h"
#include "sim_host.h"
#include "temp_folder.h"

#include "other_user.h"

#include <usb/kit.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace korax3300sim {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// What the kit has reported so far. The lists only grow, so the waits take totals since the start:
// after a reboot the second attach is awaited with 2, not 1. The mutex guards both lists, as the
// callbacks may run on another thread than the test.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<usb::DeviceHandle> attached, detached;

    // The callbacks hold this object's address, so it must stay in place for as long as the kit
    // may call them.
    usb::Callbacks Callbacks() {
        return {[this](usb::DeviceHandle h, const usb::DeviceInfo&) {
                    std::lock_guard lock(mu);
                    attached.push_back(h);
                    cv.notify_all();
                    return true;
                },
                [this](usb::DeviceHandle h) {
                    std::lock_guard lock(mu);
                    detached.push_back(h);
                    cv.notify_all();
                }};
    }
    bool WaitAttached(size_t n, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(mu);
        // The condition is tested before sleeping, so an attach that came before this call counts
        // too. False means the limit ran out.
        return cv.wait_for(lock, limit, [&] { return attached.size() >= n; });
    }
    bool WaitDetached(size_t n, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return detached.size() >= n; });
    }
    // Call it after WaitAttached(i + 1) has succeeded; at() throws for a device not yet seen.
    usb::DeviceHandle Attached(size_t i) {
        std::lock_guard lock(mu);
        return attached.at(i);
    }
};

// The driver's way of using one device through the kit.
class KitDevice {
public:
    KitDevice(usb::Kit& kit, usb::DeviceHandle h) : kit_(kit), h_(h) {}

    std::string Vendor(uint8_t request, uint16_t length) {
        uint8_t setup[8];
        usb::VendorReadSetup(request, length, setup);
        std::vector<uint8_t> buf(length);
        size_t n = 0;
        if (kit_.ControlIn(h_, setup, buf, &n) != usb::kSuccess) return "<failed>";
        // The text ends at the first zero, or after the n bytes received if there is none, so the
        // unfilled rest of the buffer is not looked at.
        return std::string(buf.begin(), std::find(buf.begin(), buf.begin() + n, 0));
    }
    // Sends a request and reads the reply: header on 0x01, 512 bytes from 0x81.
    std::optional<HeaderBlock> Exchange(const HeaderBlock& request) {
        size_t n = 0;
        if (kit_.WriteBulk(h_, 0x01, request.Bytes(), &n) != usb::kSuccess) return std::nullopt;
        std::vector<uint8_t> reply(512);
        // A reply that is not exactly 512 bytes counts as no reply, since a header is always read
        // whole here.
        if (kit_.ReadBulk(h_, 0x81, reply, &n) != usb::kSuccess || n != 512) return std::nullopt;
        return HeaderBlock::FromBytes(reply);
    }
    std::string InfoVersion() {
        auto r = Exchange(Request(kCodeReadInfo));
        if (!r) return "<no reply>";
        ParamReader pr(*r);
        // Each read moves the reader on, so the fields before the version have to be read and
        // dropped in order: one integer, then three pairs of a string and an integer.
        pr.ReadInt();
        for (int i = 0; i < 3; ++i) {
            pr.ReadString();
            pr.ReadInt();
        }
        return pr.ReadString().value_or("<bad>");
    }

private:
    usb::Kit& kit_;
    usb::DeviceHandle h_;
};

class ThroughTheKit : public ::testing::Test {
protected:
    void SetUp() override {
        bus = tmp / "bus";
        std::filesystem::create_directories(bus);
        // Sets exactly 0700 whatever the umask left, because a bus folder that others may write to
        // is refused, as the folder test at the end shows.
        std::filesystem::permissions(bus, std::filesystem::perms::owner_all);
        usb::KitOptions o;
        o.simbusFolder = bus;
        kit = usb::CreateKit("simbus", std::move(o));
        ASSERT_TRUE(kit);
        const usb::MatchEntry match[] = {{kVendorId, kProductId}};
        ASSERT_EQ(kit->Init(match, events.Callbacks()), usb::kSuccess);
    }
    void TearDown() override {
        // The members are destroyed in reverse order, events before kit. Shutting the kit down
        // here does it while the callbacks still have their target.
        if (kit) kit->Uninit();
    }

    TempFolder tmp;
    std::string bus;
    std::unique_ptr<usb::Kit> kit;
    Events events;
};

TEST_F(ThroughTheKit, UpgradeTakesEffectAfterRebootAndReattach) {
    Child sim({"--simbus", bus, "--serial", "IES1234567", "--reboot-delay", "300"});
    ASSERT_NE(sim.WaitReady().find("ready"), std::string::npos);
    ASSERT_TRUE(events.WaitAttached(1));
    usb::DeviceHandle h = events.Attached(0);

    usb::DeviceInfo info;
    ASSERT_EQ(kit->GetDeviceInfo(h, &info), usb::kSuccess);
    EXPECT_EQ(info.bcdUSB, 0x0200);
    EXPECT_EQ(info.pipes, (std::vector<uint8_t>{0x01, 0x02, 0x81, 0x82}));
    for (uint8_t p : info.pipes) EXPECT_EQ(kit->ResetPipe(h, p), usb::kSuccess);

    KitDevice dev(*kit, h);
    EXPECT_EQ(dev.Vendor(10, 11), "IES1234567");
    EXPECT_EQ(dev.Vendor(11, 32), "KORAX3300");

    auto logon = dev.Exchange(LogOnRequest("Upgrader", "Upgrader", "BrindleyZ"));
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon->Code(), kCodeLogOnAccepted);
    // The version before the upload, to compare with the one after the reboot.
    EXPECT_EQ(dev.InfoVersion(), "2.10.00100");

    // The image in 392-byte blocks, each reply giving the bytes taken, the last block padded.
    std::vector<uint8_t> image = ImageStream(1000, FirmwareVersion{3, 2, 1234}.Packed());
    size_t c = 0;
    int blocks = 0;
    // The next block starts where the device says it has got to, not where this side stopped
    // sending. A count that includes the padding of the last block ends the loop just as well.
    while (c < image.size()) {
        std::vector<uint8_t> block(392, 0);
        size_t n = std::min<size_t>(392, image.size() - c);
        std::memcpy(block.data(), image.data() + c, n);
        auto r = dev.Exchange(FirmwareBlockRequest(block));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->Code(), kCodeFirmwareBlock);
        ParamReader pr(*r);
        c += size_t(*pr.ReadInt());
        ++blocks;
    }
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(dev.Exchange(Request(kCodeLogOff))->Code(), kCodeLogOff);

    // The configuration monitor's reboot: a bare 0x107B, no reply awaited.
    size_t n = 0;
    // Written directly and not through Exchange, which would go on to read a reply.
    ASSERT_EQ(kit->WriteBulk(h, 0x01, HeaderBlock(kCodeReboot).Bytes(), &n), usb::kSuccess);
    ASSERT_TRUE(events.WaitDetached(1)) << "detaches to reboot";
    ASSERT_TRUE(events.WaitAttached(2)) << "and comes back";
    // The device comes back under a new entry in the attached list, so the old h is not used
    // again. The serial is the same, the version is the uploaded one.
    KitDevice after(*kit, events.Attached(1));
    EXPECT_EQ(after.Vendor(10, 11), "IES1234567");
    EXPECT_EQ(after.InfoVersion(), "3.02.01234");
}

TEST_F(ThroughTheKit, StopDetachesAndKillLooksLikeAPulledCable) {
    {
        // The inner scope ends this child before the next one starts with the same serial.
        Child sim({"--simbus", bus, "--serial", "IES0000001"});
        sim.WaitReady();
        ASSERT_TRUE(events.WaitAttached(1));
        sim.Signal(SIGTERM);
        // SIGTERM is an orderly stop: the process ends with exit code 0 and the kit reports the
        // detach.
        EXPECT_EQ(sim.Wait(), 0);
        EXPECT_TRUE(events.WaitDetached(1));
    }
    Child sim({"--simbus", bus, "--serial", "IES0000001"});
    sim.WaitReady();
    ASSERT_TRUE(events.WaitAttached(2));
    usb::DeviceHandle h = events.Attached(1);
    // A read waiting for the device, as the driver's receive thread does. It has no time-out
    // (as on USB), so only the departure ends it, whether it started before the kill or after.
    auto read = std::async(std::launch::async, [&] {
        // ReadBulk blocks, so it runs on a thread of its own. The buffer belongs to that thread,
        // while kit and h outlive it, as the test waits for its result.
        std::vector<uint8_t> buf(512);
        size_t got = 0;
        return kit->ReadBulk(h, 0x81, buf, &got);
    });
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout) << "nothing to read yet";
    // SIGKILL cannot be caught, so the simulator gets no chance to announce its departure and the
    // kit has to notice it by itself.
    sim.Signal(SIGKILL);
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), usb::kDeviceGone);
    // Two in total: the stop above and this kill.
    EXPECT_TRUE(events.WaitDetached(2));
}

TEST_F(ThroughTheKit, InProcessSimulatorIsSeenTheSameWay) {
    SimulatorOptions o;
    o.folder = bus;
    o.log = [](std::string_view) {};
    MainframeConfig a, b;
    // Two devices with the same serial, and both must attach: a serial need not be unique on the
    // bus.
    a.serial = b.serial = "IES1234567";
    o.mainframes = {a, b};
    std::string error;
    auto sim = Simulator::Start(std::move(o), &error);
    ASSERT_TRUE(sim) << error;
    ASSERT_TRUE(events.WaitAttached(2));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(KitDevice(*kit, events.Attached(i)).Vendor(10, 11), "IES1234567");
    // Detach and Attach return an error text, empty on success.
    EXPECT_EQ(sim->Detach(1), "");
    EXPECT_TRUE(events.WaitDetached(1));
    EXPECT_EQ(sim->Attach(1), "");
    // Totals again: two attaches at the start and one now make 3. The detaches reach 3 with the
    // one above and the two that Stop brings.
    EXPECT_TRUE(events.WaitAttached(3));
    sim->Stop();
    EXPECT_TRUE(events.WaitDetached(3));
}

// The host side of the kit and the simulator refuse the same bus folders, for the same reason.
TEST(OneBusFolderRule, TheKitAndTheSimulatorRefuseTheSameFolders) {
    korax_test::OtherUser other;  // for the folder of another user, when the test may make one
    struct Case {
        const char* what;
        mode_t mode;
        bool ofOther;
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {"a private folder", 0700, false, ""},
        {"a folder others may read", 0755, false, ""},
        {"a folder every user may write", 0777, false, "other users may write to the bus folder"},
        {"a group-writable folder", 0770, false, "other users may write to the bus folder"},
        {"a sticky folder every user may write", 01777, false, "other users may write to the bus folder"},
        {"a folder of another user", 0700, true, "belongs to user"},
    };
    for (const Case& c : cases) {
        if (c.ofOther && !other.Available()) {
            // Only this row is left out, so it is printed; the rest of the table still runs.
            std::printf("skipped \"%s\": needs a second user: %s\n", c.what, other.Why().c_str());
            continue;
        }
        TempFolder tmp;
        const std::string bus = tmp / "bus";
        ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
        // The mode given to mkdir is cut down by the umask, so chmod sets it exactly, the sticky
        // bit included. It comes before chown, because an unprivileged process may not change the
        // mode of another user's folder.
        ASSERT_EQ(chmod(bus.c_str(), c.mode), 0);
        if (c.ofOther) {
            ASSERT_EQ(chown(bus.c_str(), other.Uid(), other.Gid()), 0);
        }

        std::string kitLog;
        usb::KitOptions o;
        o.simbusFolder = bus;
        o.log = [&kitLog](std::string_view line) { kitLog += std::string(line) + "\n"; };
        auto kit = usb::CreateKit("simbus", std::move(o));
        const usb::MatchEntry match[] = {{kVendorId, kProductId}};
        const usb::Status st = kit->Init(match, {});
        // The host side is shut down before the simulator tries the folder, so each side is judged
        // by itself.
        kit->Uninit();

        SimulatorOptions so;
        so.folder = bus;
        so.mainframes.push_back({});
        so.log = [](std::string_view) {};
        std::string error;
        auto sim = Simulator::Start(std::move(so), &error);

        // An empty reason means that both sides must accept the folder.
        if (!*c.reason) {
            EXPECT_EQ(st, usb::kSuccess) << c.what << ": " << kitLog;
            EXPECT_TRUE(sim) << c.what << ": " << error;
            continue;
        }
        EXPECT_EQ(st, usb::kAccessDenied) << c.what;
        EXPECT_FALSE(sim) << c.what;
        EXPECT_NE(kitLog.find(c.reason), std::string::npos) << c.what << ": " << kitLog;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // Word for word the same reason on both sides.
        const size_t at = error.find(": ");
        ASSERT_NE(at, std::string::npos) << error;
        // Cuts the simulator's message after its first ": ", skipping both characters, and looks
        // for what remains in the kit's log. Only the words before that separator may differ.
        EXPECT_NE(kitLog.find(error.substr(at + 2)), std::string::npos) << c.what << ": " << kitLog << error;
    }
}

}  // namespace
}  // namespace korax3300sim

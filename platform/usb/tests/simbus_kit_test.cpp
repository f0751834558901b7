// The simbus backend against devices on a private bus folder: discovery by inotify, departure
// in its three forms, the bus folder's rules, and devices that break the protocol. Transfers,
// cancellation and a departure during a read are in kit_backends_test.cpp, on both backends.
#include "usb/kit.h"
#include "usb/simbus_device.h"

#include "kit_test_support.h"
#include "other_user.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using korax_test::kPatience;
using korax_test::WaitUntil;

using kit_test::Events;
using kit_test::KoraxDescriptor;
using kit_test::kProduct;
using kit_test::kVendor;

// Each test gets its own new folder as the bus, at most one running kit, and simulated devices
// that the fixture keeps until TearDown. Events and log lines pile up over the whole test, so
// expected counts are totals since its start, not per step.
class SimbusKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simbus-kit-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        // It makes the folder with mode 0700, which the rule about other writers accepts.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override {
        // The kit stops first, while the recorder and the log its callbacks write to still exist:
        // kit_ is declared before them and so would be destroyed after them. The devices go next,
        // and last the folder that holds their sockets.
        if (kit_) kit_->Uninit();
        devices_.clear();
        std::filesystem::remove_all(folder_);
    }

    // Makes a new kit on every call, replacing the one before, and returns Init's status unchecked
    // so that a test can expect a refusal.
    usb::Status StartKit() {
        usb::KitOptions o;
        o.simbusFolder = folder_;
        o.log = [this](std::string_view line) {
            // Tests poll the log through LogText while the kit is running, so both sides take the
            // same mutex.
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        };
        kit_ = usb::CreateKit("simbus", o);
        static const usb::MatchEntry match[] = {{kVendor, kProduct}};
        return kit_->Init(match, events_.Callbacks());
    }

    // devices_ owns the endpoint and the caller only borrows the pointer. It stays valid when more
    // devices are added, because the vector moves the unique_ptrs and not the endpoints. If Create
    // fails, the test is marked as failed but goes on, and the result is null.
    simbus::DeviceEndpoint* AddDevice(const std::string& name, simbus::DeviceEndpoint::Handlers h = {},
                                      simbus::Descriptor d = KoraxDescriptor()) {
        std::string error;
        auto dev = simbus::DeviceEndpoint::Create(folder_, name, std::move(d), std::move(h), &error);
        EXPECT_TRUE(dev) << error;
        devices_.push_back(std::move(dev));
        return devices_.back().get();
    }

    // Returns a joined copy, so a caller can search it without holding the mutex.
    std::string LogText() {
        std::lock_guard lock(logMutex_);
        std::string all;
        for (auto& l : log_) all += l + "\n";
        return all;
    }

    std::string folder_;
    std::unique_ptr<usb::Kit> kit_;
    Events events_;
    std::vector<std::unique_ptr<simbus::DeviceEndpoint>> devices_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(SimbusKitTest, ReportsPresentAndArrivingDevicesAndTheirDescriptor) {
    AddDevice("present");
    ASSERT_EQ(StartKit(), usb::kSuccess);
    // Waiting here before adding the second device fixes the order: index 0 is the device found at
    // the start, index 1 the one that arrived later.
    ASSERT_TRUE(events_.WaitAttached(1));
    AddDevice("arriving");
    ASSERT_TRUE(events_.WaitAttached(2));
    EXPECT_NE(events_.attached[0], events_.attached[1]);
    const usb::DeviceInfo& i = events_.infos[1];
    EXPECT_EQ(i.vendor, kVendor);
    EXPECT_EQ(i.product, kProduct);
    EXPECT_EQ(i.bcdUSB, 0x0200);
    EXPECT_EQ(i.pipes, (std::vector<uint8_t>{0x01, 0x02, 0x81, 0x82}));
}

TEST_F(SimbusKitTest, IgnoresDevicesOutsideTheMatchTableAndStaleSockets) {
    ASSERT_EQ(StartKit(), usb::kSuccess);
    AddDevice("other", {}, KoraxDescriptor(0x1234));
    // A socket file nobody listens on, as a crashed device leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string stale = folder_ + "/stale.sock";
    std::strcpy(a.sun_path, stale.c_str());
    // bind creates the socket file and close does not remove it. As listen was never called, a
    // connection to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
    AddDevice("korax");
    ASSERT_TRUE(events_.WaitAttached(1));
    std::this_thread::sleep_for(1500ms);  // past the grace time of the stale socket
    // Either the device with vendor 0x1234 or the stale socket would have made this 2.
    EXPECT_EQ(events_.attached.size(), 1u);
}

TEST_F(SimbusKitTest, DepartureInEveryFormIsOneDetach) {
    ASSERT_EQ(StartKit(), usb::kSuccess);
    auto* unplugged = AddDevice("unplugged");
    auto* dropped = AddDevice("dropped");
    auto* removed = AddDevice("removed");
    ASSERT_TRUE(events_.WaitAttached(3));
    // Each departure is waited for before the next one starts, so a form that goes unnoticed fails
    // at its own line.
    unplugged->Unplug();
    ASSERT_TRUE(events_.WaitDetached(1));
    dropped->DropHost();  // the connection drops, the socket stays
    ASSERT_TRUE(events_.WaitDetached(2));
    unlink(removed->SocketPath().c_str());  // the socket goes, the connection stays
    ASSERT_TRUE(events_.WaitDetached(3));
    // Leaves time for a second report of the same departure, which would raise the count to 4.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_.detached.size(), 3u);
    std::vector<usb::DeviceHandle> a = events_.attached, d = events_.detached;
    // Attach order depends on discovery and detach order on this test, so only sorted copies can
    // be compared. Equal lists mean that each attached handle was detached exactly once.
    std::sort(a.begin(), a.end());
    std::sort(d.begin(), d.end());
    EXPECT_EQ(a, d);
    usb::DeviceInfo info;
    EXPECT_EQ(kit_->GetDeviceInfo(events_.detached[0], &info), usb::kDeviceGone);
    // A handle that was once given out answers "gone" after its departure; a number that never was
    // a handle answers "invalid".
    EXPECT_EQ(kit_->GetDeviceInfo(12345678, &info), usb::kInvalidHandle);
}

// The bus folder rule is one for both sides: the host here, every device side beside it.
TEST_F(SimbusKitTest, RefusesAFolderOthersMayWriteTo) {
    struct Case {
        mode_t mode;
        const char* logged;
    };
    // 0777 lets everybody write and 0770 only the group. 01777 adds the sticky bit, as /tmp has
    // it, and is refused all the same.
    for (const Case& c : {Case{0777, "(mode 0777)"}, Case{0770, "(mode 0770)"}, Case{01777, "(mode 1777)"}}) {
        ASSERT_EQ(chmod(folder_.c_str(), c.mode), 0);
        std::string error;
        EXPECT_EQ(simbus::DeviceEndpoint::Create(folder_, "dev", KoraxDescriptor(), {}, &error), nullptr);
        EXPECT_NE(error.find("other users may write to the bus folder " + folder_ + " " + c.logged), std::string::npos)
            << error;
        EXPECT_EQ(StartKit(), usb::kAccessDenied);
        // The log still holds the lines of the earlier cases. The mode in the text makes sure that
        // the line found belongs to this case.
        EXPECT_NE(LogText().find("other users may write to the bus folder " + folder_ + " " + c.logged),
                  std::string::npos)
            << LogText();
    }
    // The kit used below is the one whose Init failed for mode 1777. StartKit would make a new one
    // and so not show that a failed Init can be repeated.
    chmod(folder_.c_str(), 0700);
    static const usb::MatchEntry match[] = {{kVendor, kProduct}};
    EXPECT_EQ(kit_->Init(match, events_.Callbacks()), usb::kSuccess);  // a later Init may succeed
}

TEST_F(SimbusKitTest, RefusesAFolderOfAnotherUser) {
    korax_test::OtherUser other;
    if (!other.Available()) GTEST_SKIP() << "needs a second user: " << other.Why();
    // Only the owner changes. The mode is still the 0700 from mkdtemp, so the refusal has to come
    // from the ownership rule.
    ASSERT_EQ(chown(folder_.c_str(), other.Uid(), other.Gid()), 0);
    const std::string why = "the bus folder " + folder_ + " belongs to user " + std::to_string(other.Uid());
    std::string error;
    EXPECT_EQ(simbus::DeviceEndpoint::Create(folder_, "dev", KoraxDescriptor(), {}, &error), nullptr);
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_EQ(StartKit(), usb::kAccessDenied);
    EXPECT_NE(LogText().find(why), std::string::npos) << LogText();
}

// A socket another user listens on is no device of ours, and a device serves no host of another
// user. (The other user reaches the socket here only because the test opens it up.)
TEST_F(SimbusKitTest, PeersOfAnotherUserAreRefusedOnBothSides) {
    korax_test::OtherUser other;
    if (!other.Available()) GTEST_SKIP() << "needs a second user: " << other.Why();
    // 0755 lets the other user pass through the folder to a socket but gives only the owner write
    // permission, so the folder rule still accepts it.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);

    // The other user's device: bound here by this user, listened on as the other user, which
    // is whom the host sees as the peer.
    const std::string foreign = folder_ + "/foreign.sock";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (folder_ + "/.foreign").c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
        // The group is changed before the user, because after setuid the process would no longer
        // have the right to change its group.
        if (setgid(other.Gid()) != 0 || setuid(other.Uid()) != 0 || listen(fd, 4) != 0) _exit(2);
        (void)!write(fds[1], "L", 1);
        // Every host that connects gets a valid descriptor, so nothing but the listening user can
        // be the reason for a refusal.
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) _exit(0);
            auto f = simbus::EncodeFrame(simbus::FrameKind::Descriptor, 0, simbus::EncodeDescriptor(KoraxDescriptor()));
            (void)!write(c, f.data(), f.size());
        }
    }
    // With the parent's write end closed, a child that exits early makes the read below return 0
    // and the test fail, where it would otherwise block for good.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    ASSERT_EQ(StartKit(), usb::kSuccess);
    // The socket is already listening when it appears under its .sock name, so the running kit
    // meets it as a ready device.
    ASSERT_EQ(rename((folder_ + "/.foreign").c_str(), foreign.c_str()), 0);
    auto* mine = AddDevice("mine");
    ASSERT_TRUE(events_.WaitAttached(1));
    const std::string refused = "foreign.sock is served by another user (uid " + std::to_string(other.Uid()) + ")";
    // The refusal may be logged after the other device attaches. Waiting for it first means that
    // the count below is taken when the foreign socket has been decided on.
    EXPECT_TRUE(WaitUntil([&] { return LogText().find(refused) != std::string::npos; })) << LogText();
    {
        std::lock_guard lock(events_.mutex);
        EXPECT_EQ(events_.attached.size(), 1u) << "only this user's device is attached";
    }
    // The child accepts in an endless loop, so it has to be killed; waitpid then collects it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // The other user as a host of this user's device: no descriptor, the connection closed.
    ASSERT_EQ(chmod(mine->SocketPath().c_str(), 0666), 0);
    kit_->Uninit();  // the device takes one host at a time: this one goes first
    ASSERT_TRUE(WaitUntil([&] { return !mine->HostConnected(); }));
    const std::string path = mine->SocketPath();
    const int result = other.RunAs([&path] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
        uint8_t b[64];
        // recv returns 0 only when the peer has closed the stream. A descriptor would give a
        // positive count and an error -1, and both end as 4.
        return recv(fd, b, sizeof b, 0) == 0 ? 0 : 4;  // closed without a word
    });
    EXPECT_EQ(result, 0) << "3: could not connect, 4: the device answered";
}

TEST_F(SimbusKitTest, CreatesAMissingFolderPrivately) {
    // Neither level exists yet, so the kit has to create the parent as well as the bus folder.
    folder_ += "/sub/bus";
    ASSERT_EQ(StartKit(), usb::kSuccess);
    struct stat st{};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Cuts off the 8 characters of "/sub/bus", so that TearDown removes the whole tree from the
    // mkdtemp folder down.
    folder_ = folder_.substr(0, folder_.size() - 8);
}

// A device written by hand that sends `script` after accepting, to break the protocol.
struct RawDevice {
    int listenFd = -1;
    std::thread thread;
    std::string path;
    // Binds under a dot name, listens, and only then renames to the .sock name, so the kit cannot
    // find the socket before it takes connections. The thread serves a single connection.
    RawDevice(const std::string& folder, const std::string& name, std::function<void(int)> script) {
        std::string temp = folder + "/." + name;
        path = folder + "/" + name + ".sock";
        listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, temp.c_str());
        bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listenFd, 1);
        rename(temp.c_str(), path.c_str());
        thread = std::thread([this, script] {
            int fd = accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            char b[64];
            // Keeps the connection open and discards what the host sends until the host closes. A
            // detach seen by a test is therefore the kit's decision and not the device hanging up.
            while (read(fd, b, sizeof b) > 0) {
            }
            close(fd);
        });
    }
    ~RawDevice() {
        // shutdown wakes a thread still waiting in accept, which closing the descriptor alone
        // would not do. A thread that already serves a host ends only when the host closes, so the
        // kit must have dropped the connection by then or join waits.
        shutdown(listenFd, SHUT_RDWR);
        close(listenFd);
        thread.join();
    }
};

void SendFrame(int fd, simbus::FrameKind kind, uint8_t pipe, std::vector<uint8_t> payload) {
    auto f = simbus::EncodeFrame(kind, pipe, payload);
    (void)!write(fd, f.data(), f.size());
}

void SendDescriptor(int fd) { SendFrame(fd, simbus::FrameKind::Descriptor, 0, simbus::EncodeDescriptor(KoraxDescriptor())); }

TEST_F(SimbusKitTest, ADeviceThatBreaksTheProtocolIsDropped) {
    struct Case {
        const char* fault;
        std::function<void(int)> afterDescriptor;
        const char* logged;
    };
    const Case cases[] = {
        {"data nobody asked for",
         [](int fd) { SendFrame(fd, simbus::FrameKind::BulkInData, 0x81, {1, 2, 3}); }, "nobody asked for"},
        {"a frame kind only the host sends",
         [](int fd) { SendFrame(fd, simbus::FrameKind::BulkOut, 0x01, {1}); }, "only the host sends"},
        {"a length beyond any frame",
         [](int fd) {
             // A bare header with no payload after it, so the kit has to reject the frame from
             // these eight bytes alone.
             uint8_t h[8] = {4, 0x81, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
             (void)!write(fd, h, 8);
         },
         "malformed frame header"},
    };
    ASSERT_EQ(StartKit(), usb::kSuccess);
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // n is captured by value before the increment below. In the second case the script holds 1
        // and waits for 2 attaches, the same total the test then waits for. The fault thus reaches
        // a device already attached, and dropping it shows as a detach.
        RawDevice dev(folder_, "raw" + std::to_string(n), [&, n](int fd) {
            SendDescriptor(fd);
            events_.WaitAttached(n + 1);  // then breaks the protocol
            c.afterDescriptor(fd);
        });
        ++n;
        ASSERT_TRUE(events_.WaitAttached(n));
        ASSERT_TRUE(events_.WaitDetached(n));
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
        unlink(dev.path.c_str());
    }
}

TEST_F(SimbusKitTest, ASocketThatSendsNoDescriptorIsNoDevice) {
    ASSERT_EQ(StartKit(), usb::kSuccess);
    RawDevice silent(folder_, "silent", [](int) {});  // connected, and says nothing
    // The frame itself is well formed; what is wrong is that it comes before any descriptor.
    RawDevice wrong(folder_, "wrong", [](int fd) { SendFrame(fd, simbus::FrameKind::BulkInData, 0x81, {1}); });
    EXPECT_TRUE(WaitUntil([&] { return LogText().find("silent.sock sent no descriptor") != std::string::npos; }))
        << LogText();
    EXPECT_TRUE(WaitUntil([&] {
        return LogText().find("wrong.sock did not start with a descriptor") != std::string::npos;
    })) << LogText();
    // Both sockets have been turned down in the log by now, so an empty list is a result and not
    // just an early look.
    std::lock_guard lock(events_.mutex);
    EXPECT_TRUE(events_.attached.empty());
}

TEST(KitFactory, NamesItsBackendsAndRefusesOthers) {
    usb::Status st = usb::kSuccess;
    EXPECT_EQ(usb::CreateKit("winusb", {}, &st), nullptr);
    EXPECT_EQ(st, usb::kUnknownBackend);
    // Neither kit is initialised here: the name is available straight from the factory.
    EXPECT_EQ(usb::CreateKit("simbus", {})->Name(), "simbus");
    EXPECT_EQ(usb::CreateKit("libusb", {})->Name(), "libusb");
    EXPECT_EQ(usb::StatusText(usb::kDeviceGone), "the device is gone (detached or its connection dropped)");
    EXPECT_EQ(usb::StatusText(0x1234), "unknown status 0x1234");
}

TEST(KitFactory, DefaultSimbusFolderFollowsTheEnvironment) {
    // Each step removes the variable the one before relied on, so the next source shows: the
    // explicit folder, then the runtime directory, then /tmp with the user id, which for user 1000
    // ends in "-1000". Both variables stay unset for the rest of the process.
    setenv("KORAX3300_SIMBUS", "/x/bus", 1);
    EXPECT_EQ(usb::DefaultSimbusFolder(), "/x/bus");
    unsetenv("KORAX3300_SIMBUS");
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(usb::DefaultSimbusFolder(), "/run/user/7/korax3300-simbus");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(usb::DefaultSimbusFolder(), "/tmp/korax3300-simbus-" + std::to_string(getuid()));
}

// The real-hardware backend cannot find a Korax3300 here, but it must start and stop cleanly,
// or fail with a reason.
TEST(LibusbKit, StartsAndStopsOrSaysWhy) {
    // Declared before the kit, so it outlives the kit, whose log callback holds a reference to it.
    std::vector<std::string> log;
    usb::KitOptions o;
    o.log = [&](std::string_view l) { log.emplace_back(l); };
    auto kit = usb::CreateKit("libusb", o);
    static const usb::MatchEntry match[] = {{kVendor, kProduct}};
    usb::Status st = kit->Init(match, {});
    if (st != usb::kSuccess) {
        // A machine without usable libusb skips the test, but only if the kit logged a reason; a
        // silent failure fails it.
        ASSERT_FALSE(log.empty()) << usb::StatusText(st);
        GTEST_SKIP() << "libusb unavailable here: " << log.back();
    }
    // A second Init is refused while the kit runs and leaves it usable, as the next call shows.
    EXPECT_EQ(kit->Init(match, {}), usb::kAlreadyInitialised);
    usb::DeviceInfo info;
    EXPECT_EQ(kit->GetDeviceInfo(99999, &info), usb::kInvalidHandle);
    kit->Uninit();
    // Repeated on purpose: Uninit has to accept a kit that is already stopped. The fixture above
    // relies on the same when a test has stopped its kit before TearDown.
    kit->Uninit();
}

}  // namespace

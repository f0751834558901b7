// The transport against the simulated mainframe (korax3300-sim in-process), whose encoder and
// decoder were written apart from the driver's: names from the vendor requests, log-on and
// settings replies read byte for byte, error replies, delayed and dropped replies, notifications,
// a reboot's detach and reattach, and a mainframe that goes away while a request waits.
#include "transport/driver_log.h"
#include "transport/message_sender.h"
#include "transport/mf_communication.h"
#include "transport/settings_reply.h"
#include "transport/usb_device_list.h"

#include <korax3300sim/simulator.h>

#include <comrt/bstr.h>

#include <gtest/gtest.h>

#include "patience.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korax_test::kPatience;
using korax_test::WaitUntil;

// Message codes the tests put into CMessage or compare with a reply. kLogOnAccepted is the one
// that comes back: Connect requires it as the reply's code to kLogOn.
constexpr uint32_t kLogOn = 0x105C;
constexpr uint32_t kLogOnAccepted = 0x306E;
constexpr uint32_t kReadInfo = 0x1089;
constexpr uint32_t kReboot = 0x107B;

class Root : public CDispatcher {
public:
    // The name given here starts this dispatcher's log lines. The late-reply test searches the log
    // for "MainframeDispatcher: Unknown destination 1000[", so renaming it breaks that test.
    Root() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnBroadcast(uint32_t) override {}
};

struct Sender : CMessageSender {
    // Requests go to the mainframe over the given link. The fixture drops the sender before the
    // link wherever it drops both, so that the sender does not outlive what it was given.
    explicit Sender(CMfCommunication* link) {
        Route().Init({{DestMainframe, 0}});
        Route().SetDepth(2);
        SetLink(link);
    }
};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/transport-sim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        bus_ = (root_ / "bus").string();
        fs::create_directories(root_ / "lock");
        // The environment is set before Start loads the device list. The overwrite flag of 1
        // matters because the variables outlast a test in the process, and the next test has a
        // folder of its own.
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", bus_.c_str(), 1);
        setenv("KORAX_LOCK_DIR", (root_ / "lock").c_str(), 1);
        setenv("COMRT_REGISTRY", (root_ / "registry").c_str(), 1);
        LogReset((root_ / "lib" / "libKorax3300Driver.so").string(), (root_ / "log").string());
        SetDebugMask(0);
    }
    // Takes things down from the user to the used: sender, link, the link's root dispatcher,
    // simulator, device list, log, and last the folder that holds the bus and log files. A test
    // may already have stopped the simulator and unloaded the list itself, hence the check on sim_
    // and a second Unload here.
    void TearDown() override {
        sender_.reset();
        link_.reset();
        root_dispatcher_.Reset();
        if (sim_) sim_->Stop();
        sim_.reset();
        CUSBDeviceList::Unload();
        LogClose();
        LogReset("", "");
        fs::remove_all(root_);
    }

    void Start(std::vector<korax3300sim::MainframeConfig> mainframes) {
        korax3300sim::SimulatorOptions o;
        // The same path as KORAX3300_SIMBUS, which is how the simulator and the driver meet.
        o.folder = bus_;
        o.mainframes = std::move(mainframes);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
        list_ = CUSBDeviceList::Load();
        ASSERT_TRUE(list_->EnsureKitInitialised());
    }
    // Waits for exactly n mainframes, so 0 waits for a departure. The list's lock is local to the
    // poll and is released between polls, which lets the list change in the meantime.
    bool WaitAttached(size_t n) {
        return WaitUntil([&] {
            auto lock = list_->LockList();
            return list_->Attached().size() == n;
        });
    }
    // Builds a new dispatcher, link and sender and logs on, so a test can call it again after its
    // mainframe went away. An S_OK request is not enough for the log-on: the reply's code must
    // also say that it was accepted.
    void Connect(const char* name = "IES0000001") {
        sender_.reset();
        link_.reset();  // before its root goes
        root_dispatcher_ = RefPtr<Root>::Adopt(new Root);
        link_ = std::make_unique<CMfCommunication>(root_dispatcher_.Get());
        ASSERT_EQ(link_->Connect(kConnectionTypeUsb, name), S_OK);
        sender_ = std::make_unique<Sender>(link_.get());
        CMessage logOn(kLogOn);
        for (const char16_t* s : {u"", u"", u"", u"Korax3300"}) logOn.AddString(s);
        CReply reply;
        ASSERT_EQ(sender_->Request(logOn, &reply), S_OK);
        ASSERT_EQ(reply.Code(), kLogOnAccepted);
    }
    // Reads the whole file anew on each call, so a polling test sees lines added since the last
    // poll. A file that does not exist yet gives an empty string.
    std::string Log() {
        std::ifstream in(root_ / "log" / "Korax3300Driver0.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The information settings: PhysicalName, SerialNumber, Type, SoftwareVersion.
    std::vector<std::string> ReadInfo(HRESULT* result) {
        CMessage m(kReadInfo);
        m.AddInt(0xFFFF);
        // The mask 0xF has the bits 1, 2, 4 and 8, the same four the loop below reads; a further
        // setting needs both changed.
        CSettingsReply reply(0xF);
        *result = sender_->Request(m, &reply);
        std::vector<std::string> out;
        // Returns four entries even when the request failed, so callers check *result separately.
        // Bit 1 becomes entry 0 and bit 8 entry 3.
        for (uint32_t bit = 1; bit <= 8; bit <<= 1) {
            comrt::BStr text;
            // Starts as true, so a setting whose flag is not cleared gets a "!" appended.
            // Comparing with a plain "IES0000001" therefore checks the conflict flag too.
            VARIANT_BOOL conflict = VARIANT_TRUE;
            reply.ReadSetting(bit, text.GetAddressOf(), &conflict);
            out.push_back(text.Utf8() + (conflict ? "!" : ""));
        }
        return out;
    }

    fs::path root_;
    std::string bus_;
    std::unique_ptr<korax3300sim::Simulator> sim_;
    CUSBDeviceList* list_ = nullptr;
    // Members are destroyed in reverse order, so the sender goes before the link and the link
    // before its dispatcher, as in TearDown.
    RefPtr<Root> root_dispatcher_;
    std::unique_ptr<CMfCommunication> link_;
    std::unique_ptr<Sender> sender_;
};

TEST_F(SimulatorTest, MainframesAreListedByTheirVendorRequestNames) {
    korax3300sim::MainframeConfig memory;
    memory.serial = "IES0000002";
    memory.model = "KORAX3300m";
    Start({{}, memory});
    ASSERT_TRUE(WaitAttached(2));
    auto lock = list_->LockList();
    std::vector<std::string> names;
    for (auto& d : list_->Attached()) names.push_back(d->DisplayName());
    // Sorted so that the order in which the two mainframes attached does not matter.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KORAX3300_IES0000001", "KORAX3300m_IES0000002"}));
}

TEST_F(SimulatorTest, SettingsRepliesReadBackWhatTheMainframeHolds) {
    Start({{}});
    ASSERT_TRUE(WaitAttached(1));
    // Connects by display name with " (any)" after it, where the other tests give the bare serial
    // number.
    Connect("KORAX3300_IES0000001 (any)");
    HRESULT hr;
    EXPECT_EQ(ReadInfo(&hr), (std::vector<std::string>{"KORAX3300_IES0000001", "IES0000001", "KORAX3300", "2.10.00100"}));
    EXPECT_EQ(hr, S_OK);
}

TEST_F(SimulatorTest, ErrorDelayedAndDroppedRepliesEndTheirRequestsAsTheyShould) {
    Start({{}});
    ASSERT_TRUE(WaitAttached(1));
    Connect();
    HRESULT hr;
    ASSERT_TRUE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.errorReplies[kReadInfo] = 0x4123; }).empty());
    ReadInfo(&hr);
    // The mainframe's code fills the low 16 bits of a failure HRESULT: 0x4123 arrives as
    // 0x81004123.
    EXPECT_EQ(hr, HRESULT(0x81004123u));

    // A reply later than the caller waits: the time-out, then the late reply finds no slot.
    sim_->Update(0, [](korax3300sim::MainframeConfig& c) {
        // The error reply has to go first, so that the next request meets only the delay. With 600
        // ms of delay against a 200 ms time-out, the reply is due about 400 ms after the caller
        // gave up.
        c.errorReplies.clear();
        c.replyDelayMs = 600;
    });
    CMessage slow(kReadInfo);
    slow.AddInt(0xFFFF);
    CReply reply;
    EXPECT_EQ(sender_->Request(slow, &reply, 200), RPC_E_TIMEOUT);
    // Waiting for this line also keeps the late reply from overlapping the next request, which
    // must succeed on the same link.
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("MainframeDispatcher: Unknown destination 1000[") != std::string::npos;
    })) << "the late reply finds no slot: "
        << Log();
    sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.replyDelayMs = 0; });
    auto info = ReadInfo(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(info[1], "IES0000001");

    sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.droppedCodes.insert(kReadInfo); });
    CMessage dropped(kReadInfo);
    dropped.AddInt(0xFFFF);
    EXPECT_EQ(sender_->Request(dropped, &reply, 300), RPC_E_TIMEOUT);
}

TEST_F(SimulatorTest, NotificationBundlesArriveEntryByEntry) {
    Start({{}});
    ASSERT_TRUE(WaitAttached(1));
    struct Handler : CNotificationHandler {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;
        void OnNotification(const NotificationEntry& e) override {
            std::lock_guard lock(m);
            // Packs both numbers into one for comparison: the entry {3, 4} becomes 3004.
            got.push_back({e.first * 1000 + e.second, {e.rest.begin(), e.rest.end()}});
            cv.notify_all();
        }
    } handler;
    Connect();
    // The dispatcher belongs to the link that Connect created, so the handler can only be set
    // after it, and must be set before Notify to catch the bundle.
    link_->NotificationDispatcher()->SetHandler(&handler);
    ASSERT_EQ(sim_->Notify(0, {{1, 2, {0xAA}}, {3, 4, {}}}), "");
    std::unique_lock lock(handler.m);
    ASSERT_TRUE(handler.cv.wait_for(lock, kPatience, [&] { return handler.got.size() == 2; }));
    EXPECT_EQ(handler.got[0], std::make_pair(1002u, std::vector<uint8_t>{0xAA}));
    EXPECT_EQ(handler.got[1], std::make_pair(3004u, std::vector<uint8_t>{}));
    // OnNotification takes this mutex, so it is released before the handler is removed. The
    // handler is a local variable and the link lives until TearDown, so it must not stay
    // registered.
    lock.unlock();
    link_->NotificationDispatcher()->SetHandler(nullptr);
}

TEST_F(SimulatorTest, AMainframeThatGoesAwayEndsTheWaitingRequestAndCanComeBack) {
    korax3300sim::MainframeConfig c;
    c.rebootDelayMs = 300;
    Start({c});
    ASSERT_TRUE(WaitAttached(1));
    Connect();
    sim_->Update(0, [](korax3300sim::MainframeConfig& m) { m.replyDelayMs = 20000; });
    // Request blocks, so it runs on its own thread. Without launch::async the call might be
    // deferred, and wait_for below would then report deferred instead of ready.
    auto waiting = std::async(std::launch::async, [&] {
        CMessage m(kReadInfo);
        m.AddInt(0xFFFF);
        CReply reply;
        return sender_->Request(m, &reply);
    });
    // Detaching earlier could overtake the request, and no waiting request would be tested.
    EXPECT_TRUE(WaitUntil([&] {
        korax3300sim::MainframeStatus s;
        sim_->Status(0, &s);
        return s.requestsSeen[kReadInfo] >= 1;
    })) << "the request reached the mainframe";
    ASSERT_EQ(sim_->Detach(0), "");
    // E_FAIL: the departure ended the wait, neither the delayed reply (S_OK) nor the time-out.
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), E_FAIL);
    EXPECT_EQ(link_->Disconnect(), S_OK);
    // The old entry must be seen to leave, or the wait for 1 after Attach could be met by it.
    ASSERT_TRUE(WaitAttached(0));

    // Reattached, the mainframe takes a request that reboots it without a reply: it detaches
    // and comes back after its reboot delay.
    sim_->Update(0, [](korax3300sim::MainframeConfig& m) { m.replyDelayMs = 0; });
    ASSERT_EQ(sim_->Attach(0), "");
    ASSERT_TRUE(WaitAttached(1));
    Connect();
    CMessage reboot(kReboot);
    EXPECT_EQ(sender_->Request(reboot, nullptr), S_OK);
    // First 0, then 1: waiting for 1 alone would succeed at once, before the mainframe had
    // detached. The 300 ms reboot delay is the time in which the polls can see the empty list.
    ASSERT_TRUE(WaitAttached(0));
    ASSERT_TRUE(WaitAttached(1));
    link_->Disconnect();
}

TEST_F(SimulatorTest, DisconnectEndsWithTheMainframesClose) {
    Start({{}});
    ASSERT_TRUE(WaitAttached(1));
    Connect();
    EXPECT_EQ(link_->Disconnect(), S_OK);
    EXPECT_EQ(Log().find("forcing close"), std::string::npos) << "the mainframe's close ended the receive loop";
    korax3300sim::MainframeStatus status;
    EXPECT_TRUE(WaitUntil([&] {
        sim_->Status(0, &status);
        return status.requestsSeen[0xFFFF] >= 1;
    })) << "the mainframe got the close";
    // The last poll's status is kept outside the lambda, so this checks that the close had been
    // seen once and not repeated by then.
    EXPECT_EQ(status.requestsSeen[0xFFFF], 1u);
}

// Frames that cannot be satisfied: the receive path gives them up instead of waiting for what
// cannot come. A block larger than any message and a block whose data never comes end the
// connection, so the waiting request fails (E_FAIL) rather than running into its time-out, which
// is longer here than the test's patience; a hop cursor past the route only loses its message.
TEST_F(SimulatorTest, FramesThatCannotBeSatisfiedAreGivenUp) {
    using F = korax3300sim::MainframeConfig::Fault;
    struct Case {
        F fault;
        HRESULT result;
        uint32_t timeoutMs;
        bool connectionEnds;
        std::string logged;
    } cases[] = {
        {F::HugeLength, E_FAIL, uint32_t(2 * kPatience.count()), true,
         "announces 4294967280 bytes of bulk data, more than any message carries"},
        {F::CutFrame, E_FAIL, uint32_t(2 * kPatience.count()), true,
         "bulk data of 4096 bytes did not all arrive within 5004 ms of its header"},
        {F::HopCursor, RPC_E_TIMEOUT, 300, false, "has the hop cursor 4294967295, beyond its route of 5 hops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        korax3300sim::MainframeConfig config;
        config.fault = c.fault;
        config.faultAfter = 1;  // the log-on is answered
        // The log is not reset between cases. Searching from its present length keeps a line such
        // as "Connection.ReceiveMsg failed" of an earlier case from satisfying a later one.
        const size_t from = Log().size();
        auto logged = [&](const std::string& text) { return Log().find(text, from) != std::string::npos; };
        Start({config});
        ASSERT_TRUE(WaitAttached(1));
        Connect();
        CMessage m(kReadInfo);
        m.AddInt(0xFFFF);
        CReply reply;
        EXPECT_EQ(sender_->Request(m, &reply, c.timeoutMs), c.result);
        EXPECT_TRUE(WaitUntil([&] { return logged(c.logged); })) << Log();
        if (c.connectionEnds) {
            // The next request is sent only after the receive loop has logged its failure, so it
            // meets a closed link. Its long time-out keeps E_FAIL distinct from a time-out.
            EXPECT_TRUE(WaitUntil([&] { return logged("Connection.ReceiveMsg failed"); }));
            CMessage next(kReadInfo);
            EXPECT_EQ(sender_->Request(next, &reply, c.timeoutMs), E_FAIL) << "a closed link fails at once";
        }
        EXPECT_EQ(link_->Disconnect(), S_OK);
        // SetUp runs once for all the cases, so each one clears away its own link, simulator and
        // device list before the next Start. The dispatcher stays until Connect replaces it.
        sender_.reset();
        link_.reset();
        sim_->Stop();
        sim_.reset();
        CUSBDeviceList::Unload();
    }
}

}  // namespace
}  // namespace korax3300

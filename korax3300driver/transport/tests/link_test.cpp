// The whole transport over simbus against a scripted mainframe: the device list and its names,
// opening a connection, the transfer shapes on the pipes, and the communication link with its
// requests, error replies, time-outs, late replies, concurrent callers, a pulled cable and
// disconnecting.
#include "memory_connection.h"
#include "scripted_mainframe.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/failure_cause.h"
#include "transport/message_sender.h"
#include "transport/mf_communication.h"
#include "transport/usb_connection.h"
#include "transport/usb_device_list.h"

#include <comrt/bstr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korax_test::kPatience;
using korax_test::kPatienceMs;
using korax_test::WaitUntil;
using testing::Request;
using testing::ScriptedMainframe;

// The code leads the message header in big-endian order, so traces of this request begin 00 00 10
// 89.
constexpr uint32_t kStatusRequest = 0x1089;

// The root of the destination tree as the mainframe's dispatcher is, recording broadcasts.
class RootDispatcher : public CDispatcher {
public:
    RootDispatcher() : CDispatcher("MainframeDispatcher") {}
    // Atomic because the link's receive thread can raise it while the test thread reads it.
    std::atomic<int> closes{0};

protected:
    // Counts only the close broadcast, so the tests can check that the end of a link is announced
    // exactly once.
    void OnBroadcast(uint32_t code) override {
        if (code == kCodeClose) ++closes;
    }
};

// Loads the real device list over simbus in a temporary tree, into which the tests plug scripted
// mainframes. Environment, log and device list are shared by the whole process, so each test
// builds them up and takes them down again in full.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/transport-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        bus_ = (root_ / "bus").string();
        fs::create_directories(bus_);
        // Sets exactly owner access, whatever the umask left on the new folder.
        fs::permissions(bus_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "lock");
        fs::create_directories(root_ / "lib");
        // These variables have to be in place before the list is loaded and its kit initialised
        // below, as both draw on them.
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", bus_.c_str(), 1);
        setenv("KORAX_LOCK_DIR", (root_ / "lock").c_str(), 1);
        setenv("COMRT_REGISTRY", (root_ / "registry").c_str(), 1);
        // The library file need not exist; only its path counts. Its name without "lib" and ".so"
        // gives the log name Korax3300Driver0.log, and its folder is where the message definitions
        // are put.
        LogReset((root_ / "lib" / "libKorax3300Driver.so").string(), (root_ / "log").string());
        SetDebugMask(0);
        list_ = CUSBDeviceList::Load();
        ASSERT_TRUE(list_->EnsureKitInitialised());
    }
    void TearDown() override {
        // The mainframes go while the list is still loaded, and the list goes before the log it
        // writes to.
        devices_.clear();
        CUSBDeviceList::Unload();
        LogClose();
        LogReset("", "");
        // Setting KEEP_TEST_FILES leaves the tree, with its log, for inspection after a failure.
        if (getenv("KEEP_TEST_FILES")) return;
        fs::remove_all(root_);
    }

    // Plugs in a mainframe and returns once the list has taken it up, so consecutive calls attach
    // in a known order. The fixture owns the mainframe; the pointer stays valid until TearDown.
    ScriptedMainframe* Add(const std::string& name, ScriptedMainframe::Options o = {},
                           ScriptedMainframe::Script script = {}) {
        size_t before;
        {
            // Held only for the count: WaitAttached takes the same lock, and the attach needs it
            // to change the list.
            auto lock = list_->LockList();
            before = list_->Attached().size();
        }
        devices_.push_back(std::make_unique<ScriptedMainframe>(bus_, name, std::move(o), std::move(script)));
        EXPECT_TRUE(WaitAttached(before + 1));
        return devices_.back().get();
    }
    // Takes the lock afresh for each poll, so that attaches and detaches can get in between. The
    // number must match exactly, which lets the same helper wait for a removal with 0.
    bool WaitAttached(size_t n) {
        return WaitUntil([&] {
            auto lock = list_->LockList();
            return list_->Attached().size() == n;
        });
    }
    // One "serial display-name" string per mainframe, in list order.
    std::vector<std::string> Names() {
        auto lock = list_->LockList();
        std::vector<std::string> n;
        for (auto& d : list_->Attached()) n.push_back(d->serialNumber + " " + d->DisplayName());
        return n;
    }
    // A definition file without messages: every traced message is shown as unknown.
    void WriteNoDefinitions() {
        // Goes beside the library path given to LogReset. Callers write it before the traffic
        // whose trace they check.
        const uint8_t noMessages[12] = {'M', 'S', 'G', ' ', 12, 0, 0, 0, 0, 0, 0, 0};
        std::ofstream(root_ / "lib" / "Korax3300Messages.ini", std::ios::binary)
            .write(reinterpret_cast<const char*>(noMessages), sizeof noMessages);
    }
    // Reads the whole file anew on each call, so it shows what has been logged up to then, with
    // the \r\n line ends the tests look for.
    std::string Log() {
        std::ifstream in(root_ / "log" / "Korax3300Driver0.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    std::string bus_;
    // Not owned: Load hands it out and Unload ends it. A test that reloads the list must store the
    // new pointer here.
    CUSBDeviceList* list_ = nullptr;
    // Held by pointer so that the addresses Add returned survive growth of the vector.
    std::vector<std::unique_ptr<ScriptedMainframe>> devices_;
};

// ---- Device list and connection ----------------------------------------------------------

TEST_F(TransportTest, DevicesAreNamedBySerialNumberAndModel) {
    // Left at the defaults, and so has the same serial number as "a".
    ScriptedMainframe::Options twin;
    ScriptedMainframe::Options foreign;
    foreign.serial = "XYZ0000001";  // not an IES or IFA number
    foreign.model = "KORAX3300m Memory unit";
    ScriptedMainframe::Options unknownModel;
    unknownModel.serial = "IFA7654321";
    unknownModel.model = "OTHER";
    Add("a");
    Add("b", twin);
    Add("c", foreign);
    Add("d", unknownModel);
    // The second of two equal serial numbers gets "[2]". A serial number of a foreign form is
    // replaced by IES------- while its known model is kept; an unknown model is shown as KORAX3300
    // while its valid serial number is kept.
    EXPECT_EQ(Names(), (std::vector<std::string>{"IES1234567 KORAX3300_IES1234567",
                                                 "IES1234567[2] KORAX3300_IES1234567[2]",
                                                 "IES------- KORAX3300m_IES-------",
                                                 "IFA7654321 KORAX3300_IFA7654321"}));
    // The text stops at "0x" because the handle differs from run to run.
    EXPECT_NE(Log().find("DeviceAttach: received and accepted attach for vendor id 0x4cc, product id 0x1b41, "
                         "interface 0, device handle 0x"),
              std::string::npos);

    // Both twins open by their own names; a name may carry a blank or "(" and more.
    struct {
        const char* name;
        const char* serial;
    } opens[] = {{"IES1234567 (KORAX3300_IES1234567)", "IES1234567"},
                 {"KORAX3300_IES1234567[2]", "IES1234567[2]"},
                 {"IES1234567[2](anything", "IES1234567[2]"}};
    // Each connection is released at the end of its round, which matters because the last two
    // names lead to the same mainframe.
    for (auto& o : opens) {
        RefPtr<CUSBConnection> c(new CUSBConnection);
        EXPECT_EQ(c->Open(o.name), S_OK) << o.name;
        comrt::BStr serial;
        c->GetName(serial.GetAddressOf());
        EXPECT_EQ(serial.Utf8(), o.serial);
    }
    RefPtr<CUSBConnection> none(new CUSBConnection);
    EXPECT_EQ(none->Open("IES9999999"), KORAX_E_USB_CONNECTION);
}

TEST_F(TransportTest, NamesStayUniqueWhileTwinsComeAndGo) {
    // Each step plugs in a device (socket, serial number) or unplugs one (by the order added),
    // and then the attached serial numbers, in attach order, are as given. A device whose serial
    // number cannot be read falls back to IES-------, which makes twins likely.
    struct Step {
        const char* plug;    // socket name, or nullptr to unplug
        const char* serial;  // for a plug
        size_t unplug;       // the index of the device to unplug
        std::vector<std::string> names;
    } steps[] = {
        {"a", "IES8000008", 0, {"IES8000008"}},
        {"b", "IES8000008", 0, {"IES8000008", "IES8000008[2]"}},
        {nullptr, nullptr, 0, {"IES8000008[2]"}},
        // The replugged twin gets the name that is free again, not its twin's.
        {"a2", "IES8000008", 0, {"IES8000008[2]", "IES8000008"}},
        {"c", "IES8000008", 0, {"IES8000008[2]", "IES8000008", "IES8000008[3]"}},
        {nullptr, nullptr, 1, {"IES8000008", "IES8000008[3]"}},
        {"d", "IES8000008", 0, {"IES8000008", "IES8000008[3]", "IES8000008[2]"}},
        {"x", "XYZ1", 0, {"IES8000008", "IES8000008[3]", "IES8000008[2]", "IES-------"}},
        {"y", "none", 0, {"IES8000008", "IES8000008[3]", "IES8000008[2]", "IES-------", "IES-------[2]"}},
        {nullptr, nullptr, 5, {"IES8000008", "IES8000008[3]", "IES8000008[2]", "IES-------[2]"}},
        {"z", "XYZ2", 0, {"IES8000008", "IES8000008[3]", "IES8000008[2]", "IES-------[2]", "IES-------"}},
    };
    std::vector<bool> present;
    for (const Step& step : steps) {
        if (step.plug) {
            ScriptedMainframe::Options o;
            o.serial = step.serial;
            Add(step.plug, o);
            present.push_back(true);
        } else {
            devices_.at(step.unplug)->Unplug();
            present.at(step.unplug) = false;
            ASSERT_TRUE(WaitAttached(size_t(std::count(present.begin(), present.end(), true))));
        }
        std::vector<std::string> serials;
        for (const std::string& n : Names()) serials.push_back(n.substr(0, n.find(' ')));
        ASSERT_EQ(serials, step.names) << "after " << (step.plug ? step.plug : "an unplug");
        // Every attached device opens by its own name.
        for (const std::string& serial : serials) {
            RefPtr<CUSBConnection> c(new CUSBConnection);
            ASSERT_EQ(c->Open(serial.c_str()), S_OK) << serial;
            comrt::BStr name;
            c->GetName(name.GetAddressOf());
            EXPECT_EQ(name.Utf8(), serial);
        }
    }
}

TEST_F(TransportTest, OnlyTheFirstProcessToLoadOwnsTheMainframes) {
    EXPECT_TRUE(list_->OwnsDriverMutex());
    // The mutex is found by name, so a second object in this process meets the same state as one
    // in another process.
    os::NamedMutex other;  // as another process would find it
    os::NamedMutex::Status status;
    other.Create(kDriverMutexName, &status);
    EXPECT_EQ(status, os::NamedMutex::Status::AlreadyExists);
    // An open handle would keep the name in existence after the unload, and the Create below would
    // not report Created.
    other.Close();

    CUSBDeviceList::Unload();
    os::NamedMutex first;
    // Takes the name between unload and load, in the role of a process that got there earlier.
    first.Create(kDriverMutexName, &status);
    ASSERT_EQ(status, os::NamedMutex::Status::Created);
    // The new list replaces the old pointer, and TearDown unloads it.
    list_ = CUSBDeviceList::Load();
    EXPECT_FALSE(list_->OwnsDriverMutex());
    EXPECT_TRUE(list_->EnsureKitInitialised());  // it still sees the mainframes
}

TEST_F(TransportTest, DetachRemovesTheRecordAndSignalsTheMonitor) {
    auto* dev = Add("a");
    // A signal left over from the attach would satisfy the wait after the unplug and prove
    // nothing.
    list_->MainframeEvent().Wait(0);  // consume the attach signal
    // A shared reference of the test's own keeps the record readable after the list drops it.
    std::shared_ptr<CUSBDevice> record;
    {
        auto lock = list_->LockList();
        record = list_->Attached().at(0);
    }
    dev->Unplug();
    ASSERT_TRUE(WaitAttached(0));
    EXPECT_TRUE(list_->MainframeEvent().Wait(kPatienceMs));
    EXPECT_EQ(record->handle, usb::kNoDevice);  // still alive for whoever holds it, detached
    EXPECT_NE(Log().find("\r\nDeviceDetach: received detach for device handle 0x"), std::string::npos);
}

TEST_F(TransportTest, OpenChecksTheUsbVersionAndThePipes) {
    ScriptedMainframe::Options usb11;
    usb11.serial = "IES0000011";
    // Binary-coded decimal: 0x0110 is USB 1.1, which Open refuses.
    usb11.bcdUSB = 0x0110;
    ScriptedMainframe::Options threePipes;
    threePipes.serial = "IES0000003";
    // Bit 7 of an endpoint address marks the direction to the host, so this is one pipe out and
    // two in.
    threePipes.pipes = {0x01, 0x81, 0x82};
    Add("usb11", usb11);
    Add("three", threePipes);
    RefPtr<CUSBConnection> c(new CUSBConnection);
    EXPECT_EQ(c->Open("IES0000011"), KORAX_E_USB_VERSION);
    // A refused Open leaves the object closed, and the next line opens another mainframe with it.
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(c->Open("IES0000003"), S_OK);  // goes on, but says so
    EXPECT_NE(Log().find("USB endpoints are not valid \r\n"), std::string::npos);
}

TEST_F(TransportTest, BulkBlocksTravelInWholePacketsFromTheDeviceAndExactlyToIt) {
    std::vector<uint8_t> block(1300);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    // Sends the same block back, so a single request covers both directions.
    auto* dev = Add("a", {}, [&](const Request& r, ScriptedMainframe& m) {
        if (r.Code() == 0x1000) m.Reply(r, 0x3000, {}, block, 17, 1300);
    });
    auto root = RefPtr<RootDispatcher>::Adopt(new RootDispatcher);
    CMfCommunication l(root.Get());
    ASSERT_EQ(l.Connect(kConnectionTypeUsb, "IES1234567"), S_OK);
    CMessage m(0x1000);
    SafeArrayHolder out(SafeArrayCreateVector(VT_UI1, 0, 1300));
    std::memcpy(out->pvData, block.data(), block.size());
    // release() gives up the holder's claim, so the array is not freed twice: from here it belongs
    // to the message.
    m.SetBulkData(out.release(), true);
    CReply reply;
    ASSERT_EQ(l.SendAndWait(m, &reply, kPatienceMs), S_OK);
    // 512 + 512 + 276 = 1300: the last packet goes out short, with no padding.
    EXPECT_EQ(dev->DataTransfers(), (std::vector<size_t>{512, 512, 276}));
    EXPECT_EQ(dev->Received().at(0).bulk, block);
    // The array is taken out of the reply, and the holder now has to free it.
    SafeArrayHolder in(reply.TakeBulkData());
    ASSERT_TRUE(in);
    auto bytes = ArrayBytes(in.get());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), block);
    // The device sends 1300 bytes as three full packets, 1536 bytes, so 236 are padding. Left on
    // the pipe, they would stand in front of the next message.
    EXPECT_EQ(dev->PendingInBytes(), 0u);  // 1024 + 512: the padding was taken too
    l.Disconnect();
}

// ---- The communication link --------------------------------------------------------------

// A sender as the mainframe is: route (DestMainframe, 0), depth 2.
struct Sender : CMessageSender {
    // The link may be null; a request then fails with E_FAIL.
    explicit Sender(CMfCommunication* link) {
        Route().Init({{DestMainframe, 0}});
        Route().SetDepth(2);
        SetLink(link);
    }
};

// Adds a link that is built but not connected. Tests call Connect when their handlers and scripts
// are ready.
class LinkTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        root_dispatcher_ = RefPtr<RootDispatcher>::Adopt(new RootDispatcher);
        link_ = std::make_unique<CMfCommunication>(root_dispatcher_.Get());
    }
    void TearDown() override {
        // Disconnecting first ends the receive thread before the link and the root dispatcher it
        // reports to go away. The mainframes are still plugged in at this point and can answer the
        // close.
        if (link_) link_->Disconnect();
        link_.reset();
        root_dispatcher_.Reset();
        TransportTest::TearDown();
    }
    // Plugs in first, since the link finds the mainframe by name in the device list. The name is
    // fixed, so options passed here must keep the default serial number.
    ScriptedMainframe* Connect(ScriptedMainframe::Script script, ScriptedMainframe::Options o = {}) {
        auto* dev = Add("mf", std::move(o), std::move(script));
        EXPECT_EQ(link_->Connect(kConnectionTypeUsb, "IES1234567 (KORAX3300_IES1234567)"), S_OK);
        return dev;
    }
    // Writes the first integer parameter, big-endian at header offset 118: 77 becomes 00 00 00 4D.
    // ReadInt takes it from there, and AddInt puts a request's first integer at the same place.
    static void ReplyInt(const Request& r, ScriptedMainframe& m, uint32_t code, int32_t value) {
        m.Reply(r, code, [value](HeaderBlock& h) { PutBE32(h.data() + 118, uint32_t(value)); });
    }

    RefPtr<RootDispatcher> root_dispatcher_;
    std::unique_ptr<CMfCommunication> link_;
};

TEST_F(LinkTest, ARequestGetsItsReplyThroughItsSlot) {
    auto* dev = Connect([](const Request& r, ScriptedMainframe& m) { ReplyInt(r, m, 0x3089, 77); });
    EXPECT_NE(Log().find("Connected to IES1234567 (KORAX3300_IES1234567)\r\n"), std::string::npos);
    Sender sender(link_.get());
    // The second round shows that a slot answered in time is free for the next request.
    for (int i = 0; i < 2; ++i) {
        CMessage m(kStatusRequest);
        m.AddInt(0xFFFF);
        CReply reply;
        ASSERT_EQ(sender.Request(m, &reply), S_OK);
        EXPECT_EQ(reply.Code(), 0x3089u);
        EXPECT_EQ(reply.ReadInt(), 77);
    }
    auto received = dev->Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].DestinationRoute().Hops()[0], (Hop{DestMainframe, 0}));
    CRoutingTable slot;
    // The reply address names the slot in its second hop; the numbers start at 1.
    slot.Init({{DestReplySlot, 0}, {DestReplySlot, 1}});
    slot.SetDepth(2);
    EXPECT_EQ(received[0].ReplyRoute(), slot);
    EXPECT_EQ(received[1].ReplyRoute(), slot);  // a released slot is used again
    EXPECT_EQ(GetBE32(received[0].header.data() + 118), 0xFFFFu);
}

TEST_F(LinkTest, AnErrorReplyFailsTheRequestAndKeepsItsParameters) {
    Connect([](const Request& r, ScriptedMainframe& m) { ReplyInt(r, m, 0x4003, 12); });
    Sender sender(link_.get());
    CMessage m(kStatusRequest);
    CReply reply;
    // The reply's code becomes the low half of the result: 0x4003 under 0x8100 gives 0x81004003.
    EXPECT_EQ(sender.Request(m, &reply), HRESULT(0x81004003u));
    // The request fails, yet the reply is filled in, so a caller can still read the details of the
    // error.
    EXPECT_EQ(reply.ReadInt(), 12);
}

TEST_F(LinkTest, ALateReplyIsDroppedAndTheNextRequestUsesANewSlot) {
    std::promise<Request> firstArrived;
    bool first = true;
    auto* dev = Connect([&](const Request& r, ScriptedMainframe& m) {
        if (first) {
            first = false;
            firstArrived.set_value(r);  // not answered now
            return;
        }
        ReplyInt(r, m, 0x3002, 2);
    });
    SetDebugMask(kDebugRecvShort);
    WriteNoDefinitions();
    Sender sender(link_.get());
    CMessage m1(kStatusRequest);
    CReply r1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.Request(m1, &r1, 300), RPC_E_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    Request late = firstArrived.get_future().get();
    ReplyInt(late, *dev, 0x3001, 1);  // the late reply to slot 1
    // Until then the mainframe counts as lost; its late answer shows it is back.
    ASSERT_TRUE(WaitUntil([&] { return !link_->IsStalled(); }));

    CMessage m2(kStatusRequest);
    CReply r2;
    ASSERT_EQ(sender.Request(m2, &r2), S_OK);
    EXPECT_EQ(r2.Code(), 0x3002u);  // its own reply, not the late one
    EXPECT_EQ(r2.ReadInt(), 2);
    EXPECT_FALSE(r1.HasBlock());
    EXPECT_EQ(dev->Received().at(1).ReplyRoute().Hops()[1], (Hop{DestReplySlot, 2}));
    std::string log = Log();
    EXPECT_NE(log.find(" TimeOut on reply to: (message not in VortaMessage.ini)\r\n  0: 00 00 10 89 "),
              std::string::npos);
    EXPECT_NE(log.find("Reply timed out, message 1089\r\n"), std::string::npos);
    EXPECT_NE(log.find("MainframeDispatcher: Unknown destination 1000[1]\r\n"), std::string::npos) << log;
}

TEST_F(LinkTest, ASecondRequestFromAnotherThreadWaitsForTheFirst) {
    std::mutex m;
    std::condition_variable cv;
    // Filled by the script and read by the test, both under m.
    std::vector<Request> held;
    auto* dev = Connect([&](const Request& r, ScriptedMainframe&) {
        std::lock_guard lock(m);
        held.push_back(r);
        cv.notify_all();
    });
    // Answers the request that arrived at position n, counting from 0, and first waits until it is
    // there. This puts the order of the replies in the test's hands.
    auto answer = [&](size_t n, uint32_t code) {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return held.size() > n; }));
        dev->Reply(held[n], code);
    };
    Sender sender(link_.get());
    auto request = [&](uint32_t code) {
        CMessage msg(code);
        CReply reply;
        HRESULT hr = sender.Request(msg, &reply, kPatienceMs);
        return std::make_pair(hr, reply.Code());
    };
    auto a = std::async(std::launch::async, request, 0x1001);
    // Only when the first request has arrived is the second one started, so held[0] is sure to be
    // a's.
    ASSERT_TRUE(dev->WaitReceived(1));
    auto b = std::async(std::launch::async, request, 0x1002);
    // Gives b time to go wrong. A slow machine can hide a failure here but cannot cause one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dev->Received().size(), 1u);  // b has not been sent: a holds the link
    answer(0, 0x3001);
    EXPECT_EQ(a.get(), std::make_pair(S_OK, 0x3001u));
    // b's request is sent only after a has finished, so this call has to wait for it to arrive.
    answer(1, 0x3002);
    EXPECT_EQ(b.get(), std::make_pair(S_OK, 0x3002u));
}

TEST_F(LinkTest, PullingTheDeviceEndsAWaitingRequestAtOnce) {
    auto* dev = Connect([](const Request&, ScriptedMainframe&) {});  // never answers
    Sender sender(link_.get());
    auto waiting = std::async(std::launch::async, [&] {
        CMessage msg(kStatusRequest);
        CReply reply;
        return sender.Request(msg, &reply);  // 25 s time-out
    });
    // The cable must be pulled while the request is waiting, not before it was sent.
    ASSERT_TRUE(dev->WaitReceived(1));
    dev->Unplug();
    // E_FAIL, not the time-out's RPC_E_TIMEOUT: the departure ended the wait.
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), E_FAIL);
    EXPECT_NE(Log().find("Connection.ReceiveMsg failed with error code 81037004"), std::string::npos);
    // The slots hear of the end before the root itself does.
    EXPECT_TRUE(WaitUntil([&] { return root_dispatcher_->closes.load() != 0; }));
    // Exactly one: the end of the loop must not be announced twice.
    EXPECT_EQ(root_dispatcher_->closes.load(), 1);

    // The loop has ended: a request that waits for a reply fails at once (not by its time-out).
    CMessage msg(kStatusRequest);
    CReply reply;
    EXPECT_EQ(sender.Request(msg, &reply), E_FAIL);
    // Disconnecting after the departure still succeeds and puts the link in its unconnected state.
    EXPECT_EQ(link_->Disconnect(), S_OK);
    EXPECT_FALSE(link_->IsConnected());
}

TEST_F(LinkTest, DisconnectClosesWithTheMainframe) {
    // The empty script answers no requests; the reply to the close comes from the mainframe's own
    // options.
    auto* dev = Connect({});
    // The loop reads (it waits in its read of the next header): the mainframe's answer to the
    // close ends it.
    ASSERT_TRUE(dev->WaitHostReading());
    EXPECT_EQ(link_->Disconnect(), S_OK);
    auto received = dev->Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Code(), kCodeClose);
    // Can be read without waiting, because Disconnect returns only after the loop has ended and
    // told the root.
    EXPECT_EQ(root_dispatcher_->closes.load(), 1);
    EXPECT_EQ(link_->Disconnect(), S_OK);  // not connected: nothing happens
    EXPECT_EQ(dev->Received().size(), 1u);
    CMessage m(1);
    EXPECT_EQ(link_->Send(m), E_FAIL);
}

TEST_F(LinkTest, AMainframeThatIgnoresTheCloseIsClosedByForce) {
    ScriptedMainframe::Options deaf;
    // Only the close goes unanswered; the script below still replies to ordinary requests.
    deaf.answerClose = false;
    auto* dev = Connect([](const Request& r, ScriptedMainframe& m) { m.Reply(r, 0x3000); }, deaf);
    Sender sender(link_.get());
    CMessage m(0x1000);
    CReply reply;
    // A complete exchange first, so that what follows is due to the close alone.
    ASSERT_EQ(sender.Request(m, &reply), S_OK);
    // Blocked in its read (or about to read the close's answer, as a loop that waited for its
    // turn does), the receive loop cannot end by the stop request: only the forced close ends it.
    ASSERT_TRUE(dev->WaitHostReading());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link_->Disconnect(), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s) << "the mainframe is given its 5 s to answer";
    EXPECT_NE(Log().find("Receive thread did not stop - forcing close"), std::string::npos);
    // The forced close ended the pending read: the loop has ended, and told the root, by the
    // time Disconnect returns (its second, bounded wait for the thread succeeded).
    EXPECT_EQ(root_dispatcher_->closes.load(), 1);
}

TEST_F(LinkTest, RequestsThatCannotBeSentFailClearly) {
    Sender unlinked(nullptr);
    CMessage m(kStatusRequest);
    CReply reply;
    EXPECT_EQ(unlinked.Request(m, &reply), E_FAIL);

    auto* dev = Connect({});
    Sender sender(link_.get());
    CMessage overflowed(kStatusRequest);
    // The seventh string no longer fits. AddString reports nothing here; the message remembers the
    // overflow and the request returns it.
    for (int i = 0; i < 7; ++i) overflowed.AddString(u"x");
    EXPECT_EQ(sender.Request(overflowed, &reply), KORAX_E_MESSAGE_OVERFLOW);
    CMessage plain(0x1005);
    // A null reply asks for no answer, so success says only that the message was sent. The test
    // therefore waits for its arrival below.
    EXPECT_EQ(sender.Request(plain, nullptr), S_OK);  // sent without waiting
    ASSERT_TRUE(dev->WaitReceived(1));
    // Being first in the list, it also shows that the overflowed message never went out.
    EXPECT_EQ(dev->Received()[0].Code(), 0x1005u);

    CMfCommunication other(root_dispatcher_.Get());
    // The serial number is a valid one, so only the connection type 2 can be the reason for the
    // refusal.
    EXPECT_EQ(other.Connect(2, "IES1234567"), E_INVALIDARG);
    EXPECT_EQ(other.Connect(kConnectionTypeUsb, "IES7777777"), KORAX_E_USB_CONNECTION);
}

TEST_F(LinkTest, NotificationsReachTheNotificationHandler) {
    struct Handler : CNotificationHandler {
        // A promise can be set only once, which fits the single notification sent below.
        std::promise<std::pair<uint32_t, size_t>> got;
        void OnNotification(const NotificationEntry& e) override { got.set_value({e.first, e.rest.size()}); }
    } handler;
    // Set before connecting, so that no notification can arrive without a handler.
    link_->NotificationDispatcher()->SetHandler(&handler);
    auto* dev = Connect({});
    // Of these 20 bytes the handler is to see 5 as the first value of the entry and four bytes as
    // its rest.
    std::vector<uint8_t> bundle = {1, 0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0xA, 0xB, 0xC, 0xD};
    CRoutingTable route;
    route.Init({{DestMainframe, 0}, {DestNotification, 0}});
    dev->Send(kCodeNotification, route, bundle, 17, uint32_t(bundle.size()));
    auto f = handler.got.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_pair(5u, size_t(4)));
    // The handler is a local of this test while the link lives on until TearDown, so the pointer
    // must be withdrawn here.
    link_->NotificationDispatcher()->SetHandler(nullptr);
}

TEST_F(LinkTest, ReceivedMessagesAreTracedWhenTheDebugMaskSaysSo) {
    auto* dev = Connect([](const Request& r, ScriptedMainframe& m) { m.Reply(r, 0x3089); });
    WriteNoDefinitions();
    // Switched on before the request, so that its reply is traced.
    SetDebugMask(kDebugRecvLong);
    Sender sender(link_.get());
    CMessage m(kStatusRequest);
    CReply reply;
    ASSERT_EQ(sender.Request(m, &reply), S_OK);
    (void)dev;
    // The dump starts with the reply's code, 0x3089, as 00 00 30 89. The empty definitions file is
    // why the text in brackets stands in place of a message name.
    EXPECT_NE(Log().find(" Rcv: (message not in VortaMessage.ini)\r\n  0: 00 00 30 89 "), std::string::npos) << Log();
}

// ---- Requests that read their own replies -------------------------------------------------

// A notification bundle of one entry whose first value is n.
std::vector<uint8_t> Bundle(uint32_t n) {
    std::vector<uint8_t> b(16, 0);
    PutLE32(b.data(), 1);      // entries
    PutLE32(b.data() + 4, 8);  // the entry's length
    PutLE32(b.data() + 8, n);
    return b;
}

// Requests in a row read their replies themselves while the receive thread leaves the
// connection to them, and what comes between is still handed on in arrival order: here a
// notification comes before each reply, and no request ends before that notification has been
// handled, also when a slow handler still holds the queue as the reply arrives.
TEST_F(LinkTest, RequestsInARowGetTheirRepliesAfterWhatCameBefore) {
    struct Handler : CNotificationHandler {
        std::atomic<uint32_t> handled{0};
        void OnNotification(const NotificationEntry& e) override {
            if (e.first % 4 == 0) std::this_thread::sleep_for(1ms);  // a slow sink now and then
            handled = e.first + 1;
        }
    } handler;
    link_->NotificationDispatcher()->SetHandler(&handler);
    CRoutingTable toNotifications;
    toNotifications.Init({{DestMainframe, 0}, {DestNotification, 0}});
    std::atomic<uint32_t> next{0};
    Connect([&](const Request& r, ScriptedMainframe& m) {
        const uint32_t n = next++;
        m.Send(kCodeNotification, toNotifications, Bundle(n));
        ReplyInt(r, m, 0x3089, int32_t(n));
    });
    Sender sender(link_.get());
    for (uint32_t i = 0; i < 200; ++i) {
        CMessage m(kStatusRequest);
        CReply reply;
        ASSERT_EQ(sender.Request(m, &reply, kPatienceMs), S_OK) << i;
        EXPECT_EQ(reply.ReadInt(), int32_t(i));
        EXPECT_GE(handler.handled.load(), i + 1) << "the reply to " << i << " overtook the notification before it";
    }
    link_->Disconnect();
    link_->NotificationDispatcher()->SetHandler(nullptr);
}

// A request ends alike whether the receive thread reads for it (the first request of a
// connection) or it reads itself (a request right after others): by its time-out, after which
// its late reply is read and dropped and the next request gets its own; or at once by a pulled
// cable.
TEST_F(LinkTest, ARequestEndsAlikeWhoeverReadsForIt) {
    constexpr uint32_t kHeld = 0x1001, kUnanswered = 0x1002;
    int device = 0;
    for (int before : {0, 20}) {
        SCOPED_TRACE(before);
        std::mutex mutex;
        std::vector<Request> held;
        ScriptedMainframe::Options o;
        o.serial = "IES765432" + std::to_string(device);
        auto* dev = Add("held" + std::to_string(device++), o, [&](const Request& r, ScriptedMainframe& m) {
            if (r.Code() == kUnanswered) return;
            if (r.Code() != kHeld) return ReplyInt(r, m, 0x3000 | r.Code(), 1);
            std::lock_guard lock(mutex);
            held.push_back(r);
        });
        auto root = RefPtr<RootDispatcher>::Adopt(new RootDispatcher);
        auto link = std::make_unique<CMfCommunication>(root.Get());
        ASSERT_EQ(link->Connect(kConnectionTypeUsb, o.serial.c_str()), S_OK);
        Sender sender(link.get());
        auto ask = [&](uint32_t code, uint32_t timeoutMs) {
            CMessage m(code);
            CReply reply;
            HRESULT hr = sender.Request(m, &reply, timeoutMs);
            return std::make_pair(hr, reply.Code());
        };
        for (int i = 0; i < before; ++i) ASSERT_EQ(ask(0x1089, kPatienceMs), std::make_pair(S_OK, 0x3089u));

        EXPECT_EQ(ask(kHeld, 300).first, RPC_E_TIMEOUT);
        EXPECT_TRUE(link->IsStalled());
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(held.size(), 1u);
            dev->Reply(held[0], 0x3001);  // late
        }
        ASSERT_TRUE(WaitUntil([&] { return !link->IsStalled(); })) << "the late reply was read";
        EXPECT_EQ(ask(0x1003, kPatienceMs), std::make_pair(S_OK, 0x3003u)) << "its own reply, not the late one";

        for (int i = 0; i < before; ++i) ASSERT_EQ(ask(0x1089, kPatienceMs), std::make_pair(S_OK, 0x3089u));
        auto waiting = std::async(std::launch::async, [&] { return ask(kUnanswered, 10 * kPatienceMs).first; });
        ASSERT_TRUE(WaitUntil([&] {
            auto r = dev->Received();
            return !r.empty() && r.back().Code() == kUnanswered;
        }));
        dev->Unplug();
        ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(waiting.get(), E_FAIL);
        EXPECT_TRUE(WaitUntil([&] { return root->closes.load() != 0; }));
        EXPECT_EQ(root->closes.load(), 1);
        EXPECT_EQ(link->Disconnect(), S_OK);
        link.reset();
    }
    EXPECT_NE(Log().find("Connection.ReceiveMsg failed with error code 81037004"), std::string::npos);
}

// The receive thread, asleep while requests follow each other, still reads the mainframe's answer
// to the close when the link disconnects right after a request: nothing is left in the device for
// the next connection to it, whose requests get their own replies.
TEST_F(LinkTest, ADisconnectRightAfterRequestsLeavesNothingForTheNextConnection) {
    auto* dev = Connect([](const Request& r, ScriptedMainframe& m) { ReplyInt(r, m, 0x3089, 5); });
    Sender sender(link_.get());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round) {
            ASSERT_EQ(link_->Connect(kConnectionTypeUsb, "IES1234567"), S_OK);
        }
        for (int i = 0; i < 3; ++i) {
            CMessage m(kStatusRequest);
            CReply reply;
            ASSERT_EQ(sender.Request(m, &reply, kPatienceMs), S_OK);
            EXPECT_EQ(reply.Code(), 0x3089u);
        }
        EXPECT_EQ(link_->Disconnect(), S_OK);
        EXPECT_EQ(dev->PendingInBytes(), 0u) << "the close's answer was fetched";
    }
    EXPECT_EQ(Log().find("forcing close"), std::string::npos);
}

// A mainframe on a connection of its own that answers each request at once, and holds the
// requester in its write until another thread (the receive thread) has read the answer: the
// request then begins to wait for a reply that has already come.
class AnsweredBeforeWaiting : public korax3300::testing::AnsweringConnection {
    void Answer(const HeaderBlock& request, std::unique_lock<std::mutex>& held) override {
        HeaderBlock reply{};
        PutBE32(reply.data(), 0x3089);
        std::memcpy(reply.data() + offsets::kDestinationRoute, request.data() + offsets::kReplyRoute, 40);
        Queue(reply);
        ready_.notify_all();
        const auto writer = std::this_thread::get_id();
        ready_.wait_for(held, kPatience, [&] { return gone_ || (headers_.empty() && lastReader_ != writer); });
    }
};

// Requests in a row whose replies the receive thread reads before they begin to wait: each takes
// the reply that came, whether the receive thread still reads or has left the turn to requests.
TEST_F(LinkTest, ARequestWhoseReplyCameBeforeItWaitedTakesIt) {
    RefPtr<CConnection> device(new AnsweredBeforeWaiting);
    ASSERT_EQ(link_->ConnectOpened(device.Get(), "ANSWERED"), S_OK);
    Sender sender(link_.get());
    for (int i = 0; i < 100; ++i) {
        auto asked = std::async(std::launch::async, [&] {
            CMessage m(kStatusRequest);
            CReply reply;
            HRESULT hr = sender.Request(m, &reply, 2 * kPatienceMs);
            return std::make_pair(hr, reply.Code());
        });
        ASSERT_EQ(asked.wait_for(kPatience), std::future_status::ready) << "request " << i << " waits for another reply";
        ASSERT_EQ(asked.get(), std::make_pair(S_OK, 0x3089u)) << i;
    }
}

// ---- A mainframe that stops answering -----------------------------------------------------

// A mainframe that holds every request until the test lets it answer.
class StallTest : public LinkTest {
protected:
    ScriptedMainframe* ConnectHolding(ScriptedMainframe::Options o = {}) {
        return Connect(
            [this](const Request& r, ScriptedMainframe&) {
                std::lock_guard lock(mutex_);
                held_.push_back(r);
            },
            std::move(o));
    }
    // Sends `code` and waits up to timeoutMs; the result and the cause it noted.
    std::pair<HRESULT, std::string> Ask(uint32_t code, uint32_t timeoutMs) {
        Sender sender(link_.get());
        CMessage m(code);
        CReply reply;
        HRESULT hr = sender.Request(m, &reply, timeoutMs);
        return {hr, TakeFailureCause().text};
    }
    Request Held(size_t i) {
        std::lock_guard lock(mutex_);
        return held_.at(i);
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    std::mutex mutex_;
    std::vector<Request> held_;
};

// Far beyond any wait of the test: a request that is made to wait its time-out never returns
// within the test's patience.
constexpr uint32_t kForever = 10 * kPatienceMs;

TEST_F(StallTest, AfterATimeOutTheRequestsBehindItFailAtOnceUntilTheMainframeAnswersAgain) {
    auto* dev = ConnectHolding();
    auto first = std::async(std::launch::async, [&] { return Ask(0x1001, 500); });
    ASSERT_TRUE(dev->WaitReceived(1));
    // Queued behind the first: it has the link until its time-out.
    auto queued = std::async(std::launch::async, [&] { return Ask(0x1002, kForever); });
    auto [hr, cause] = first.get();
    EXPECT_EQ(hr, RPC_E_TIMEOUT);
    EXPECT_EQ(cause, "The mainframe did not answer request 0x1001 within 500 ms.");
    ASSERT_EQ(queued.wait_for(kPatience), std::future_status::ready) << "not after a time-out of its own";
    auto [queuedResult, queuedCause] = queued.get();
    EXPECT_EQ(queuedResult, E_FAIL);
    EXPECT_EQ(queuedCause,
              "The mainframe has not answered since request 0x1001 got no reply in time; request 0x1002 was not sent.");
    EXPECT_TRUE(link_->IsStalled());

    // Later requests, and messages sent without waiting, fail alike, and none reaches the device.
    auto later = std::async(std::launch::async, [&] { return Ask(0x1003, kForever); });
    ASSERT_EQ(later.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(later.get().first, E_FAIL);
    CMessage unanswered(0x1004);
    EXPECT_EQ(link_->Send(unanswered), E_FAIL);
    EXPECT_EQ(dev->Received().size(), 1u);
    EXPECT_NE(Log().find("No reply to 1001 in time: requests fail at once until the mainframe answers again"),
              std::string::npos);

    // The mainframe answers the old request at last: it is back, and the next request goes out.
    dev->Reply(Held(0), 0x3001);
    ASSERT_TRUE(WaitUntil([&] { return !link_->IsStalled(); }));
    auto again = std::async(std::launch::async, [&] { return Ask(0x1005, kForever); });
    ASSERT_TRUE(dev->WaitReceived(2));
    dev->Reply(Held(1), 0x3005);
    ASSERT_EQ(again.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(again.get().first, S_OK);
}

TEST_F(StallTest, AStalledLinkIsClosedAtOnceAndTheNextConnectStartsAfresh) {
    ScriptedMainframe::Options deaf;
    deaf.answerClose = false;
    ConnectHolding(deaf);
    ASSERT_EQ(Ask(0x1001, 300).first, RPC_E_TIMEOUT);
    // Not given its 5 s to answer the close: it answers nothing.
    EXPECT_EQ(link_->Disconnect(), S_OK);
    std::string log = Log();
    EXPECT_NE(log.find("The mainframe does not answer - closing the connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("Receive thread did not stop"), std::string::npos) << log;
    EXPECT_EQ(root_dispatcher_->closes.load(), 1);

    EXPECT_EQ(link_->Connect(kConnectionTypeUsb, "IES1234567"), S_OK);
    EXPECT_FALSE(link_->IsStalled());
    auto fresh = std::async(std::launch::async, [&] { return Ask(0x1002, 300); });
    EXPECT_EQ(fresh.get().first, RPC_E_TIMEOUT) << "sent and waited for again";
}

TEST_F(StallTest, EachFailureNotesItsCause) {
    // The mainframe's error reply carries the refused request's code and a text of its own.
    auto refuse = [](const Request& r, ScriptedMainframe& m, uint32_t firstParameter, std::u16string text) {
        m.Reply(r, 0x4003, [&](HeaderBlock& h) {
            CMessage e(0x4003);
            e.AddInt(int32_t(firstParameter));
            e.AddString(text);
            std::copy(e.Block().begin() + 118, e.Block().end(), h.begin() + 118);
        });
    };
    auto* dev = Connect([&](const Request& r, ScriptedMainframe& m) {
        if (r.Code() == 0x1001) refuse(r, m, r.Code(), u"log-on\x01 refused");
        if (r.Code() == 0x1002) refuse(r, m, 7, u"not a text");
    });
    EXPECT_EQ(Ask(0x1001, kPatienceMs),
              std::make_pair(HRESULT(0x81004003u),
                             std::string("The mainframe refused request 0x1001 with error 0x4003 (\"log-on refused\").")))
        << "the device's text, without what cannot be shown";
    EXPECT_EQ(Ask(0x1002, kPatienceMs),
              std::make_pair(HRESULT(0x81004003u), std::string("The mainframe refused request 0x1002 with error 0x4003.")))
        << "parameters that are not the request's code and a text are not read as one";

    auto waiting = std::async(std::launch::async, [&] { return Ask(0x1003, kForever); });
    ASSERT_TRUE(dev->WaitReceived(3));
    dev->Unplug();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    auto [hr, cause] = waiting.get();
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_TRUE(Has(cause, "during request 0x1003")) << cause;
    ASSERT_TRUE(WaitAttached(0));
    EXPECT_EQ(Ask(0x1004, kPatienceMs),
              std::make_pair(E_FAIL, std::string("The mainframe went away during request 0x1004: it is no longer "
                                                 "attached.")));

    Sender unlinked(nullptr);
    CMessage m(0x1005);
    CReply reply;
    EXPECT_EQ(unlinked.Request(m, &reply), E_FAIL);
    EXPECT_EQ(TakeFailureCause().text, "The mainframe is not logged on; request 0x1005 was not sent.");
    EXPECT_EQ(TakeFailureCause().result, S_OK) << "a cause is taken once";
}

}  // namespace
}  // namespace korax3300

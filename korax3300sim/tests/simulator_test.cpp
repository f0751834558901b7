// The simulator in-process on its thread, over real sockets in a private simbus folder:
// attach and detach as the host sees them, a whole upgrade with reboot, several mainframes,
// the control protocol.
#include "message_codes.h"
#include "sim_host.h"
#include "simulator_core.h"
#include "temp_folder.h"

#include <korax3300sim/simulator.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace korax3300sim {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs a real simulator inside the test process and talks to it the way a host would. Start puts
// the sockets under the test's own temporary folder, Sock gives the path a SocketHost connects to,
// and each test then compares what the host sees with socket files, Status answers and the
// captured log. The log callback points into the fixture, so a simulator must be gone before the
// fixture is; tests ensure this by holding it in a local variable.
class InProcess : public ::testing::Test {
protected:
    std::unique_ptr<Simulator> Start(std::vector<MainframeConfig> mfs, std::string control = {}) {
        SimulatorOptions o;
        o.folder = tmp / "bus";
        o.controlPath = control;
        o.mainframes = std::move(mfs);
        // The simulator runs on its own thread, so the lock keeps its log lines apart from Logged,
        // which searches them on the test's thread. Each line is copied, because a string_view
        // does not own its text.
        o.log = [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mu);
            log.emplace_back(line);
        };
        std::string error;
        auto sim = Simulator::Start(std::move(o), &error);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is
        // recorded here and a null pointer is returned.
        EXPECT_TRUE(sim) << error;
        return sim;
    }
    // Must agree with the folder set in Start: the name IES0000001 becomes bus/IES0000001.sock
    // under the temporary folder.
    std::string Sock(const std::string& name) { return tmp / ("bus/" + name + ".sock"); }
    bool Logged(std::string_view text) {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    MainframeConfig Mf(std::string serial) {
        MainframeConfig c;
        c.serial = std::move(serial);
        return c;
    }

    TempFolder tmp;
    std::mutex mu;
    std::vector<std::string> log;
};

TEST_F(InProcess, FullUpgradeDetachesAndReattachesWithTheNewVersion) {
    MainframeConfig c = Mf("IES1234567");
    // The socket must stay away long enough for the check after the reboot to find it missing;
    // with a very short delay it could already be back.
    c.rebootDelayMs = 200;
    auto sim = Start({c});
    ASSERT_TRUE(fs::exists(Sock("IES1234567")));

    std::vector<uint8_t> image = ImageStream(1500, FirmwareVersion{3, 4, 567}.Packed());
    {
        SocketHost host(Sock("IES1234567"));
        ASSERT_TRUE(host.Connected());
        // The first frame on a new connection is the descriptor. Other tests read it too, and
        // ignore it, so that it is out of the way before they exchange messages.
        auto d = host.Read(2000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->kind, simbus::FrameKind::Descriptor);
        auto serial = host.VendorRead(10, 11);
        ASSERT_TRUE(serial);
        // The reply has one more byte after the ten characters of the serial number, and end() - 1
        // leaves it out.
        EXPECT_EQ(std::string(serial->begin(), serial->end() - 1), "IES1234567");

        host.SendHeader(LogOnRequest("Upgrader", "Upgrader", "BrindleyZ"));
        auto r = host.ReadMessage();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.Code(), kCodeLogOnAccepted);
        // Blocks of 392 bytes, as used elsewhere in these tests, split 1500 bytes into three full
        // ones (1176) and a last one of 324, hence 4.
        EXPECT_EQ(UploadImage(host, image), 4);
        host.SendHeader(Request(kCodeLogOff));
        ASSERT_TRUE(host.ReadMessage());
        host.SendHeader(HeaderBlock(kCodeReboot));
        EXPECT_TRUE(host.WaitClosed(2000)) << "a reboot ends the host connection";
    }
    EXPECT_FALSE(fs::exists(Sock("IES1234567"))) << "detached while rebooting";
    ASSERT_TRUE(Eventually([&] { return fs::exists(Sock("IES1234567")); })) << "reattaches";

    SocketHost again(Sock("IES1234567"));
    ASSERT_TRUE(again.Connected());
    again.Read(2000);
    again.SendHeader(Request(kCodeReadInfo));
    auto info = again.ReadMessage();
    ASSERT_TRUE(info);
    ParamReader pr(info->header);
    // Parameters are read strictly in sequence: one integer and three pairs of string and integer
    // have to be consumed before the version string is next.
    pr.ReadInt();
    for (int i = 0; i < 3; ++i) {
        pr.ReadString();
        pr.ReadInt();
    }
    EXPECT_EQ(pr.ReadString(), "3.04.00567");
}

TEST_F(InProcess, StopRemovesSocketsAndEndsHostConnections) {
    // Only the first mainframe gets a host, so Stop is tested with both a connected and an idle
    // one.
    auto sim = Start({Mf("IES0000001"), Mf("IES0000002")});
    SocketHost host(Sock("IES0000001"));
    ASSERT_TRUE(host.Connected());
    host.Read(2000);
    sim->Stop();
    EXPECT_TRUE(host.WaitClosed(2000));
    EXPECT_FALSE(fs::exists(Sock("IES0000001")));
    EXPECT_FALSE(fs::exists(Sock("IES0000002")));
    EXPECT_TRUE(sim->Stopped());
    // An empty string means success for these calls, so a refusal shows as any text. Index 0
    // exists, which leaves the stop as the reason.
    EXPECT_FALSE(sim->Attach(0).empty()) << "a stopped simulator says so";
}

TEST_F(InProcess, TwoMainframesWithOneSerialNumberHaveTheirOwnSockets) {
    auto sim = Start({Mf("IES1234567"), Mf("IES1234567")});
    // The second mainframe gets "-2" added to its socket name only; the serial number it reports
    // to the host is unchanged.
    for (const char* name : {"IES1234567", "IES1234567-2"}) {
        SocketHost h(Sock(name));
        ASSERT_TRUE(h.Connected()) << name;
        h.Read(2000);
        auto serial = h.VendorRead(10, 11);
        ASSERT_TRUE(serial);
        EXPECT_EQ(std::string(serial->begin(), serial->end() - 1), "IES1234567") << name;
    }
}

TEST_F(InProcess, DetachAndAttachAtRunTime) {
    auto sim = Start({Mf("IES0000001")});
    SocketHost host(Sock("IES0000001"));
    host.Read(2000);
    EXPECT_EQ(sim->Detach(0), "");
    EXPECT_TRUE(host.WaitClosed(2000)) << "detach looks like a pulled cable to the host";
    EXPECT_FALSE(fs::exists(Sock("IES0000001")));
    EXPECT_EQ(sim->Attach(0), "");
    SocketHost back(Sock("IES0000001"));
    EXPECT_TRUE(back.Connected());
    EXPECT_TRUE(back.Read(2000));
}

TEST_F(InProcess, DisconnectAfterPullsTheCableMidUpload) {
    MainframeConfig c = Mf("IES0000001");
    c.disconnectAfterBlocks = 1;
    auto sim = Start({c});
    SocketHost host(Sock("IES0000001"));
    host.Read(2000);
    std::vector<uint8_t> block(392, 0);
    host.SendHeader(FirmwareBlockRequest(block));
    ASSERT_TRUE(host.ReadMessage());
    host.SendHeader(FirmwareBlockRequest(block));
    // Leaves a read outstanding, so that the disconnect hits a host that is waiting for the reply
    // to its second block.
    host.AskIn(0x81, 512);
    EXPECT_TRUE(host.WaitClosed(2000)) << "the waiting read ends without a reply";
    EXPECT_FALSE(fs::exists(Sock("IES0000001")));
    MainframeStatus s;
    sim->Status(0, &s);
    EXPECT_FALSE(s.attached) << "stays unplugged until told to attach";
    // Only the first block counts; the one that triggered the disconnect does not.
    EXPECT_EQ(s.firmwareBlocks, 1u);
}

TEST_F(InProcess, SecondHostConnectionIsRefused) {
    auto sim = Start({Mf("IES0000001")});
    SocketHost first(Sock("IES0000001"));
    // Receiving a frame proves that the first connection has been taken before the second one is
    // tried.
    ASSERT_TRUE(first.Read(2000));
    SocketHost second(Sock("IES0000001"));
    EXPECT_TRUE(second.WaitClosed(2000));
    first.SendHeader(Request(kCodeReadInfo));
    EXPECT_TRUE(first.ReadMessage()) << "the first host keeps the device";
}

TEST_F(InProcess, HostDroppingTheConnectionCutsAnUploadShort) {
    auto sim = Start({Mf("IES0000001")});
    {
        SocketHost host(Sock("IES0000001"));
        host.Read(2000);
        std::vector<uint8_t> image = ImageStream(900, 1);
        host.SendHeader(FirmwareBlockRequest(std::span(image).first(392)));
        ASSERT_TRUE(host.ReadMessage());
    }
    MainframeStatus s;
    // The simulator notices the closed connection on its own thread, so this polls. The checks
    // below use the status from the last poll, the one that saw the host gone.
    ASSERT_TRUE(Eventually([&] {
        sim->Status(0, &s);
        return !s.hostConnected;
    }));
    EXPECT_EQ(s.uploadState, "cut short");
    EXPECT_TRUE(s.attached) << "the device stays attached for the next host";
}

TEST_F(InProcess, KnobsChangeForTheNextRequest) {
    auto sim = Start({Mf("IES0000001")});
    SocketHost host(Sock("IES0000001"));
    host.Read(2000);
    // The pair is request code, then reply code: the ReadInfo request that follows is answered
    // with 0x4003.
    EXPECT_EQ(sim->Set(0, "error", "0x1089:0x4003"), "");
    host.SendHeader(Request(kCodeReadInfo));
    auto r = host.ReadMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Code(), 0x4003u);
    EXPECT_EQ(sim->Update(0, [](MainframeConfig& c) { c.errorReplies.clear(); c.replyDelayMs = 250; }), "");
    // The clock starts before the request is sent, so the whole reply delay is measured. Only a
    // lower bound is checked, since a busy machine may take longer.
    auto t0 = std::chrono::steady_clock::now();
    host.SendHeader(Request(kCodeReadInfo));
    r = host.ReadMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Code(), kCodeReadInfo);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

    // One more than 392, the largest value this file shows being accepted.
    EXPECT_NE(sim->Set(0, "take", "393"), "");
    EXPECT_NE(sim->Set(0, "error", "0x1089:0x3000"), "") << "not an error reply code";
    EXPECT_NE(sim->Set(0, "name", "other"), "");
    EXPECT_NE(sim->Set(0, "nonsense", "1"), "");
    EXPECT_NE(sim->Update(0, [](MainframeConfig& c) { c.temperatures.assign(40, 1); }), "");
}

TEST_F(InProcess, NamesThatWouldLeaveTheFolderAreRefused) {
    auto sim = Start({Mf("IES0000001")});
    MainframeConfig byName;
    byName.name = "../escaped";
    EXPECT_NE(sim->Add(byName), "");
    EXPECT_NE(sim->Add(Mf("../escaped")), "") << "the serial number names the socket by default";
    EXPECT_NE(sim->Update(0, [](MainframeConfig& c) { c.serial = "a/b"; }), "");
    EXPECT_NE(sim->Execute("add name=.hidden").find("error"), std::string::npos);
    EXPECT_EQ(sim->Count(), 1u);
    // Where "../escaped" would end up when resolved from the bus folder.
    EXPECT_FALSE(fs::exists(tmp / "escaped.sock"));
}

TEST_F(InProcess, NotificationReachesTheHost) {
    auto sim = Start({Mf("IES0000001")});
    EXPECT_NE(sim->Notify(0, {}), "") << "no host connected";
    SocketHost host(Sock("IES0000001"));
    host.Read(2000);
    ASSERT_TRUE(Eventually([&] {
        MainframeStatus s;
        sim->Status(0, &s);
        return s.hostConnected;
    }));
    EXPECT_EQ(sim->Notify(0, {{1, 2, {3}}}), "");
    auto m = host.ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.Code(), kCodeNotification);
    ASSERT_TRUE(m->bulk);
    EXPECT_EQ(m->bulk->data.size(), 4u + 4u + 9u);
}

TEST_F(InProcess, StaleSocketIsReplacedLiveOneRefused) {
    // No simulator has run yet to create the folder, and ListenAt needs it to exist.
    fs::create_directories(tmp / "bus");
    {
        // What a killed simulator leaves: a socket file nobody listens on.
        std::string err;
        int fd = ListenAt(Sock("IES0000001"), &err);
        ASSERT_GE(fd, 0) << err;
        // Closing the descriptor does not remove a Unix socket's file, so the path stays behind
        // with no listener.
        close(fd);
    }
    auto sim = Start({Mf("IES0000001")});
    SocketHost h(Sock("IES0000001"));
    EXPECT_TRUE(h.Connected());

    // Built by hand because the fixture's Start expects success. The first simulator is still
    // running, so this time the socket is live.
    SimulatorOptions o;
    o.folder = tmp / "bus";
    o.mainframes = {Mf("IES0000001")};
    o.log = [](std::string_view) {};
    std::string error;
    EXPECT_FALSE(Simulator::Start(std::move(o), &error));
    EXPECT_NE(error.find("already listens"), std::string::npos) << error;
}

TEST_F(InProcess, ControlProtocolCommands) {
    auto sim = Start({Mf("IES0000001")});
    struct Case {
        const char* command;
        const char* answerContains;
    } cases[] = {
        {"list", "1 IES0000001 attached serial=IES0000001 version=2.10.00100 type=KORAX3300\nok\n"},
        {"set 1 type=\"KORAX3300m Memory\" reply-delay=5", "ok\n"},
        {"status IES0000001", "type=\"KORAX3300m Memory\""},
        {"status 1", "reply-delay=5\n"},
        {"set 1 require-password=hunter2", "ok\n"},
        {"status 1", "require-password=set\n"},
        {"add serial=IES0000009 attached=no", "2 IES0000009\nok\n"},
        {"list", "2 IES0000009 detached"},
        {"attach 2", "ok\n"},
        {"detach IES0000009", "ok\n"},
        {"set 1 version=9.99.99999", "error: version"},
        {"set 1 version=-1.00.00000 take=392,100", "ok\n"},
        {"status 1", "version=-1.00.00000\n"},
        {"status 1", "take=392,100\n"},
        {"set 1 attached=no", "error: attached is fixed"},
        {"set 3 take=1", "error: no mainframe \"3\""},
        {"notify 1 1,2,zz", "error: notification entry"},
        {"notify 1 1,2", "error: IES0000001 has no host connection"},
        {"set 1 type=\"open", "error: unterminated quote"},
        {"frobnicate", "error: unknown command"},
        {"help", "Settings (KEY):"},
    };
    // The commands share one simulator and their order matters: "add" creates the mainframe that
    // "attach 2" needs, and "set 3" fails because there are only two. Commands number mainframes
    // from 1, while the C++ calls count from 0.
    for (const Case& c : cases) {
        std::string answer = sim->Execute(c.command);
        EXPECT_NE(answer.find(c.answerContains), std::string::npos) << c.command << "\n" << answer;
    }
    // The password was given in a "set" command, and neither that command nor its handling may put
    // it in the log.
    EXPECT_FALSE(Logged("hunter2"));
}

TEST_F(InProcess, ControlSocketSpeaksTheProtocolAndStops) {
    std::string ctl = tmp / "ctl.sock";
    auto sim = Start({Mf("IES0000001")}, ctl);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // NUL-terminated.
    std::strncpy(a.sun_path, ctl.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Both commands go out in one send, so the simulator has to separate them at the newlines.
    std::string cmds = "list\nstop\n";
    ASSERT_EQ(send(fd, cmds.data(), cmds.size(), 0), ssize_t(cmds.size()));
    std::string got;
    char buf[4096];
    // Reading goes on until recv returns 0, so the loop relies on "stop" making the simulator
    // close the connection.
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    close(fd);
    EXPECT_NE(got.find("1 IES0000001 attached"), std::string::npos) << got;
    // The first ok ends the list and the second answers stop, so that reply must arrive before the
    // connection closes.
    EXPECT_NE(got.find("ok\nok\n"), std::string::npos) << got;
    // The socket files are checked only after the stop has completed, because it runs on the
    // simulator's thread.
    EXPECT_TRUE(sim->WaitStopped(3000));
    EXPECT_FALSE(fs::exists(ctl));
    EXPECT_FALSE(fs::exists(Sock("IES0000001")));
}

}  // namespace
}  // namespace korax3300sim

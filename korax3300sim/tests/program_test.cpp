// korax3300-sim as a child process: ready line, control socket, stop by signal or command
// (sockets removed), and SIGKILL looking like a pulled cable.
#include "child_process.h"
#include "message_codes.h"
#include "sim_host.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korax3300sim {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Starts the simulator as a child process and checks what an outside user sees: its output, exit
// status, socket files and open connections. Tests that talk to it call WaitReady first, so that
// the sockets are there, and then use SocketHost for a mainframe or Control for the control
// socket. Control sends its commands, ends its sending side and gathers the answer until the
// simulator closes or kPatienceMs passes in silence. Each test has its own TempFolder, which keeps
// their sockets apart.
std::string Control(const std::string& path, const std::string& commands) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "cannot connect";
    }
    send(fd, commands.data(), commands.size(), 0);
    // Ends only the sending direction, so the answer can still come in. Without it the simulator
    // would keep the connection open and the loop below would run into its timeout.
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The simulator closes a control connection once the client's side has ended.
    while (poll(&p, 1, kPatienceMs) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(fd);
    return got;
}

TEST(Program, StartsReportsReadyAndStopsCleanlyOnSigterm) {
    TempFolder tmp;
    std::string bus = tmp / "bus";
    // Both mainframes get the same serial on purpose: the second must be told apart by its name,
    // IES1234567-2, or two sockets would claim one path.
    Child child({"--simbus", bus, "--serial", "IES1234567", "--mainframe", "--serial", "IES1234567"});
    std::string out = child.WaitReady();
    EXPECT_NE(out.find("mainframe 1 IES1234567 " + bus + "/IES1234567.sock\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mainframe 2 IES1234567-2 "), std::string::npos) << out;
    EXPECT_NE(out.find("control " + bus + "/korax3300-sim.ctl\n"), std::string::npos) << out;

    SocketHost host(bus + "/IES1234567.sock");
    // The device speaks first. Its frame must be taken off before ReadMessage, which would
    // otherwise find it in place of the reply and give up.
    ASSERT_TRUE(host.Read(kPatienceMs));
    host.SendHeader(LogOnRequest("", "", ""));
    auto r = host.ReadMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Code(), kCodeLogOnAccepted);

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(host.WaitClosed(kPatienceMs));
    EXPECT_FALSE(fs::exists(bus + "/IES1234567.sock"));
    EXPECT_FALSE(fs::exists(bus + "/IES1234567-2.sock"));
    EXPECT_FALSE(fs::exists(bus + "/korax3300-sim.ctl"));
}

TEST(Program, ControlCommandStopEndsTheProgram) {
    TempFolder tmp;
    std::string bus = tmp / "bus";
    Child child({"--simbus", bus, "--reply-delay", "0", "--type", "KORAX3300m Memory"});
    child.WaitReady();
    std::string answer = Control(bus + "/korax3300-sim.ctl", "status 1\n");
    EXPECT_NE(answer.find("type=\"KORAX3300m Memory\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("serial=IES0000001"), std::string::npos) << answer;
    Control(bus + "/korax3300-sim.ctl", "stop\n");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(fs::exists(bus + "/IES0000001.sock"));
}

TEST(Program, KillLooksLikeAPulledCableAndARestartTakesOver) {
    TempFolder tmp;
    std::string bus = tmp / "bus";
    {
        Child child({"--simbus", bus, "--serial", "IES1234567"});
        child.WaitReady();
        SocketHost host(bus + "/IES1234567.sock");
        ASSERT_TRUE(host.Read(kPatienceMs));
        host.SendHeader(Request(kCodeStatus));
        host.AskIn(0x81, 512);  // a read waiting on the device, as the driver's receive thread
        ASSERT_TRUE(host.Read(kPatienceMs));
        // The read above took the status reply; nothing is left to fetch, so this one stays open
        // until the kill.
        host.AskIn(0x81, 512);
        // SIGKILL cannot be caught, so no cleanup runs: the kernel closes the connection, but the
        // socket file stays on disk.
        child.Signal(SIGKILL);
        EXPECT_TRUE(host.WaitClosed(kPatienceMs)) << "the waiting read fails at once";
        child.Wait();
    }
    EXPECT_TRUE(fs::exists(bus + "/IES1234567.sock")) << "a killed process leaves its socket";
    // Binding to a path that exists fails, so the new process has to remove the leftover file
    // first.
    Child again({"--simbus", bus, "--serial", "IES1234567"});
    EXPECT_NE(again.WaitReady().find("ready"), std::string::npos) << "the stale socket is replaced";
    SocketHost host(bus + "/IES1234567.sock");
    EXPECT_TRUE(host.Read(kPatienceMs));
}

TEST(Program, BadCommandLinesAreRefusedWithAReason) {
    TempFolder tmp;
    struct Case {
        std::vector<std::string> args;
        // 2 stands for arguments that cannot be used, 1 for a well-formed command line whose bus
        // folder cannot be set up, 0 for a request for help.
        int status;
    } cases[] = {
        {{"--simbus", tmp / "bus", "--take", "500"}, 2},
        {{"--simbus", tmp / "bus", "--frobnicate"}, 2},
        {{"--simbus", tmp / "bus", "--serial"}, 2},
        {{"--simbus", tmp / "bus", "--error", "0x1089"}, 2},
        {{"--simbus", "/proc/nonexistent/bus"}, 1},
        {{"--help"}, 0},
    };
    for (auto& c : cases) {
        Child child(c.args);
        EXPECT_EQ(child.Wait(), c.status) << c.args.back();
    }
}

TEST(Program, RequirePasswordFileKeepsThePasswordOffTheCommandLine) {
    TempFolder tmp;
    std::string bus = tmp / "bus";
    {
        std::FILE* f = std::fopen((tmp / "pw").c_str(), "w");
        // The file ends in a newline that the accepted log-on below does not send, so it must not
        // count as part of the password.
        std::fputs("t0ps3cret\n", f);
        std::fclose(f);
    }
    Child child({"--simbus", bus, "--require-password-file", tmp / "pw"});
    child.WaitReady();
    SocketHost host(bus + "/IES0000001.sock");
    host.Read(kPatienceMs);
    host.SendHeader(LogOnRequest("Upgrader", "Upgrader", "wrong"));
    auto r = host.ReadMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Code(), kErrorLogOnRefused);
    host.SendHeader(LogOnRequest("Upgrader", "Upgrader", "t0ps3cret"));
    r = host.ReadMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Code(), kCodeLogOnAccepted);
}

}  // namespace
}  // namespace korax3300sim

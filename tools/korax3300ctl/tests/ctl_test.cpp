// korax3300ctl run from the shell as a technician or a script runs it: against a simulated
// mainframe on a private bus, with the driver registered in a private registry. Every command
// with its output for people and as JSON, and the failures with their exit codes: an unknown
// mainframe, a pulled cable, a mainframe that does not come back, a refused log-on, another
// program holding the mainframes, no driver, and a wrong command line.
#include <korax3300sim/simulator.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Separate copies, not the program's own constants: a code changed in the program shows up here as
// a failing test instead of changing along.
constexpr int kOk = 0, kFailed = 1, kUsage = 2, kNoDriver = 3, kNoMainframe = 4, kConnectionLost = 5,
              kTimedOut = 6;

// A file that does not exist gives an empty text, which lets the watch test poll its output before
// the shell has created it.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks every 20 ms and once more after the limit, so a condition that comes true during the last
// sleep still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// exit is -1 when the shell did not end by itself, so death by a signal matches none of the
// expected codes.
struct Outcome {
    int exit = -1;
    std::string out, err;
};

// Gives each test its own folder with registry, bus, locks and state, so it does not meet those of
// the machine or of another test. SetUp registers the driver; a test that needs mainframes then
// starts the simulator with them and runs the program through Ctl or Shell.
class Korax3300Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "korax3300ctl-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "bus");
        fs::permissions(dir_ / "bus", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "lock");
        // Exported rather than put in front of the command: in a pipe such as printf |
        // korax3300ctl a prefix would reach only the first program.
        env_ = "export COMRT_REGISTRY='" + (dir_ / "registry").string() + "' KORAX3300_USB=simbus KORAX3300_SIMBUS='" +
               (dir_ / "bus").string() + "' KORAX_LOCK_DIR='" + (dir_ / "lock").string() + "' XDG_STATE_HOME='" +
               (dir_ / "state").string() + "'; ";
        Outcome r = Shell(std::string("'") + REGSVR + "' '" + SORVANE_DRIVER_PATH + "' '" + KORAX3300_DRIVER_PATH + "'");
        ASSERT_EQ(r.exit, 0) << r.out << r.err;
    }
    void TearDown() override {
        // The simulator stops before its bus folder is deleted. Setting KEEP_TEST_FILES leaves the
        // folder for a look after a failure.
        if (sim_) sim_->Stop();
        sim_.reset();
        std::error_code ec;
        if (!std::getenv("KEEP_TEST_FILES")) fs::remove_all(dir_, ec);
    }

    void StartSimulator(std::vector<korax3300sim::MainframeConfig> mainframes) {
        korax3300sim::SimulatorOptions o;
        // The same folder that KORAX3300_SIMBUS names in env_; this is how driver and simulator
        // meet.
        o.folder = (dir_ / "bus").string();
        o.mainframes = std::move(mainframes);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
    }
    static korax3300sim::MainframeConfig Mainframe(const std::string& serial,
                                                   std::function<void(korax3300sim::MainframeConfig&)> change = {}) {
        korax3300sim::MainframeConfig c;
        c.serial = serial;
        c.rebootDelayMs = 300;
        if (change) change(c);
        return c;
    }

    // Runs a shell command line with the private registry and bus in its environment.
    Outcome Shell(const std::string& command) {
        fs::path out = dir_ / "out", err = dir_ / "err";
        // The redirection binds to the last program of a pipe. Both files are written anew by each
        // call and read before it returns.
        std::string line = env_ + command + " >'" + out.string() + "' 2>'" + err.string() + "'";
        int status = std::system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err)};
    }
    Outcome Ctl(const std::string& arguments) { return Shell(std::string("'") + KORAX3300CTL + "' " + arguments); }

    // An image record stream file: a Load record, a Version record, the End record.
    std::string ImageFile(size_t bytes, uint32_t packedVersion) {
        std::string s;
        // Writes the lowest byte first: 0x1000 becomes 00 10 00 00.
        auto put = [&s](uint32_t v) {
            for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
        };
        // Three 32-bit words head each record. With 5000 data bytes the file is 12 + 5000 + 12 +
        // 12 = 5036 bytes, the number the load case expects in the program's output.
        put(1), put(0x1000), put(uint32_t(bytes));
        for (size_t i = 0; i < bytes; ++i) s.push_back(char(i * 7 + 1));
        put(3), put(packedVersion), put(0);
        put(0), put(0x5555AAAA), put(0);
        fs::path p = dir_ / "image.bin";
        std::ofstream(p, std::ios::binary) << s;
        return p.string();
    }

    fs::path dir_;
    std::string env_;
    std::unique_ptr<korax3300sim::Simulator> sim_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The cases share one mainframe and run in order: info has to see firmware 2.10.00100 before load
// and reboot replace it.
TEST_F(Korax3300Ctl, EveryCommandAgainstASimulatedMainframe) {
    StartSimulator({Mainframe("IES2000001")});
    // The packed version 0x070301 comes back after the reboot as 3.01.00007: bits 8 to 15 hold the
    // 3, the low byte the 1, and the bits from 16 up the 7.
    std::string image = ImageFile(5000, (7u << 16) | (3u << 8) | 1u);
    struct Case {
        std::string arguments;
        std::vector<std::string> output;
    } cases[] = {
        {"list", {"KORAX3300_IES2000001", "IES2000001", "free"}},
        {"--json list", {"\"name\": \"KORAX3300_IES2000001\"", "\"held\": false"}},
        {"info IES2000001",
         {"Type:       KORAX3300\n", "Firmware:   2.10.00100\n", "Connection: free\n", "\n  <MainFrame>\n",
          "    <SerialNumber>IES2000001</SerialNumber>\n"}},
        {"--json info KORAX3300_IES2000001", {"\"firmware\": \"2.10.00100\"", "\"type\": \"KORAX3300\"", "\"xml\": \"<?xml"}},
        {"status IES2000001", {"Temperatures (degrees Celsius):", "element 2 of slot 0: 45", "fan 1: 3000"}},
        {"--json status IES2000001", {"\"current\": 41", "\"speed\": 2940"}},
        {"settings IES2000001", {"Common\n", "Password              ********", "TriggerIO\n", "ExtTrigInMode         1"}},
        {"--json settings IES2000001", {"\"Password\": {\"value\": \"********\"", "\"usage\": \"selectable when idle\""}},
        {"load IES2000001 " + image, {"0%\n", "100%\n", "loaded 5036 bytes into KORAX3300_IES2000001\n"}},
        {"reboot IES2000001 --wait 60", {"KORAX3300_IES2000001 is back with firmware 3.01.00007\n"}},
    };
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, kOk) << c.arguments << "\n" << r.err;
        for (const std::string& part : c.output) EXPECT_TRUE(Has(r.out, part)) << c.arguments << ": " << part << "\n" << r.out;
        EXPECT_FALSE(Has(r.out + r.err, "Pelmo2741")) << "the password is never shown";
    }
}

// The order matters here too: the load that pulls the cable of IES2000002 is the last case to use
// it. IES2000003 takes 600000 ms to reboot, so --wait 2 runs out first.
TEST_F(Korax3300Ctl, FailuresHaveTheirExitCodes) {
    StartSimulator({Mainframe("IES2000002"), Mainframe("IES2000003", [](auto& c) { c.rebootDelayMs = 600000; })});
    std::string image = ImageFile(392 * 30, 0x10203);
    fs::path password = dir_ / "password";
    std::ofstream(password) << "not-the-one\n";
    struct Case {
        std::string arguments;
        std::function<void()> before;
        int exit;
        std::string err;
    } cases[] = {
        {"info IES9999999", {}, kNoMainframe, "no attached Korax3300 mainframe is named IES9999999"},
        {"frobnicate", {}, kUsage, "unknown command frobnicate"},
        {"info", {}, kUsage, "info takes 1 argument"},
        {"--password hunter2 status IES2000002", {}, kUsage, "not taken from the command line"},
        {"load IES2000002 /nonexistent/image", {}, kUsage, "cannot open /nonexistent/image"},
        {"--user alice --password-file '" + password.string() + "' status IES2000002", {}, kFailed,
         "logging on to KORAX3300_IES2000002 as alice failed: This user may not log on to this mainframe. (0x81063602)"},
        {"load IES2000002 " + image, [this] { ASSERT_EQ(sim_->Set(0, "disconnect-after", "3"), ""); },
         kConnectionLost, "loading"},
        {"reboot IES2000003 --wait 2", {}, kTimedOut, "KORAX3300_IES2000003 did not come back within 2 s"},
    };
    for (const Case& c : cases) {
        // Runs just ahead of its own command, so the earlier cases see a mainframe that is not yet
        // set to disconnect.
        if (c.before) c.before();
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.arguments << "\n" << r.err;
        EXPECT_FALSE(Has(r.out + r.err, "hunter2")) << "a password is never echoed";
    }

    // Without the driver registered.
    Outcome unregistered = Shell("COMRT_REGISTRY='" + (dir_ / "empty").string() + "' '" + KORAX3300CTL + "' list");
    // The registry path names a folder that no step creates, and the prefix overrides the exported
    // variable for this one command. Exit 3 is shared with mainframes held by another program, so
    // the message is checked as well.
    EXPECT_EQ(unregistered.exit, kNoDriver) << unregistered.err;
    EXPECT_TRUE(Has(unregistered.err, "the Korax3300 driver is not available")) << unregistered.err;
}

// Whole shell lines, since a password has to come through a pipe. settings logs on, so exit 0
// shows that the right password arrived and 1 that a wrong one was refused. The last case fails in
// Parse, so the file x need not exist.
TEST_F(Korax3300Ctl, PasswordsComeFromStandardInputOrAFile) {
    StartSimulator({Mainframe("IES2000004")});
    fs::path file = dir_ / "password";
    std::ofstream(file) << "quilt7182\n";
    struct Case {
        std::string command;
        int exit;
    } cases[] = {
        {"printf 'quilt7182\\n' | '" + std::string(KORAX3300CTL) + "' --user Upgrader --password-stdin settings IES2000004",
         kOk},
        {"'" + std::string(KORAX3300CTL) + "' --user Upgrader --password-file '" + file.string() + "' settings IES2000004",
         kOk},
        {"printf 'wrong\\n' | '" + std::string(KORAX3300CTL) + "' --user Upgrader --password-stdin settings IES2000004",
         kFailed},
        {"'" + std::string(KORAX3300CTL) + "' --password-stdin --password-file x list", kUsage},
    };
    for (const Case& c : cases) {
        Outcome r = Shell(c.command);
        EXPECT_EQ(r.exit, c.exit) << c.command << "\n" << r.err;
        EXPECT_FALSE(Has(r.out + r.err, "quilt7182"));
    }
}

TEST_F(Korax3300Ctl, WatchReportsChangesUntilInterruptedAndHoldsTheMainframes) {
    StartSimulator({Mainframe("IES2000005"), Mainframe("IES2000006", [](auto& c) { c.attached = false; })});
    fs::path out = dir_ / "watch.out";
    // exec makes the program take over the shell's process, so pid is korax3300ctl itself and the
    // SIGINT below reaches it.
    std::string line = env_ + "exec '" + KORAX3300CTL + "' watch >'" + out.string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid;
    // Spawned directly because Shell returns only once its command has ended, and watch runs until
    // interrupted.
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Seeing the first arrival printed shows that watch is listening; only then are the cable
    // changes made.
    EXPECT_TRUE(Eventually([&] { return Has(Read(out), "attached KORAX3300_IES2000005\n"); })) << Read(out);
    ASSERT_EQ(sim_->Attach(1), "");
    EXPECT_TRUE(Eventually([&] { return Has(Read(out), "attached KORAX3300_IES2000006\n"); })) << Read(out);
    ASSERT_EQ(sim_->Detach(0), "");
    EXPECT_TRUE(Eventually([&] { return Has(Read(out), "detached KORAX3300_IES2000005\n"); })) << Read(out);

    // While watch runs, it is the program that owns the mainframes.
    Outcome other = Ctl("list");
    EXPECT_EQ(other.exit, kNoDriver);
    EXPECT_TRUE(Has(other.err, "another program owns the Korax3300 mainframes")) << other.err;

    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // True only if the program handles the signal and returns; the default action of SIGINT would
    // end it as killed by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ends on SIGINT by itself";
    EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// Needs no simulator: Parse prints the help and main returns before the driver is touched.
TEST_F(Korax3300Ctl, HelpNamesTheCommandsAndTheExitCodes) {
    Outcome r = Ctl("--help");
    EXPECT_EQ(r.exit, kOk);
    for (const char* part : {"list", "watch", "info NAME", "status NAME", "settings NAME", "load NAME FILE",
                             "reboot NAME", "--json", "--password-stdin", "Exit status:", "6  what was waited for"})
        EXPECT_TRUE(Has(r.out, part)) << part;
}

}  // namespace

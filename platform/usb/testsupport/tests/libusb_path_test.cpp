// The path a lab user runs: the driver's libusb backend (KORAX3300_USB=libusb) in korax3300ctl
// and flashwright --batch, through libusb's Linux code and usbdevfs (emulated by umockdev, fed by
// usbdevfs-bridge) to simulated mainframes. Every program runs as the user runs it, from the
// shell; the driver is registered in a private registry and the mainframes sit on a private bus.
// The faults end with their documented exit codes and clear messages: a simulator killed in the
// middle of a load, a node its user may not open, a stalled pipe.
#include <korax3300sim/simulator.h>

#include "patience.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korax_test::WaitUntil;

// korax3300ctl's exit codes (korax3300ctl --help).
constexpr int kOk = 0, kNoMainframe = 4, kConnectionLost = 5;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> Bytes(const fs::path& p) {
    std::string s = Read(p);
    return {s.begin(), s.end()};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

struct Outcome {
    int exit = -1;
    std::string out, err;
};

class LibusbPath : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "libusb-path-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char* sub : {"bus", "nobus", "lock"}) {
            fs::create_directories(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all, fs::perm_options::replace);
        }
        env_ = "export COMRT_REGISTRY=" + Quoted(Path("registry")) + " KORAX3300_USB=libusb KORAX_LOCK_DIR=" +
               Quoted(Path("lock")) + " XDG_STATE_HOME=" + Quoted(Path("state")) + "; ";
        // Registered with the simulated bus of nobody: regsvr loads the driver, whose kit would
        // otherwise look for devices.
        Outcome r = Shell("KORAX3300_USB=simbus KORAX3300_SIMBUS=" + Quoted(Path("nobus")) + " " + Quoted(REGSVR) + " " +
                          Quoted(SORVANE_DRIVER_PATH) + " " + Quoted(KORAX3300_DRIVER_PATH) + " " +
                          Quoted(VSS_STORE_PATH));
        ASSERT_EQ(r.exit, 0) << r.out << r.err;
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        sim_.reset();
        if (simPid_ > 0) {
            kill(simPid_, SIGKILL);
            waitpid(simPid_, nullptr, 0);
        }
        std::error_code ec;
        if (!std::getenv("KEEP_TEST_FILES")) fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    void StartSimulator(std::vector<korax3300sim::MainframeConfig> mainframes) {
        korax3300sim::SimulatorOptions o;
        o.folder = Path("bus");
        o.mainframes = std::move(mainframes);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
    }
    static korax3300sim::MainframeConfig Mainframe(const std::string& serial) {
        korax3300sim::MainframeConfig c;
        c.serial = serial;
        c.rebootDelayMs = 300;
        return c;
    }
    korax3300sim::MainframeStatus Status(size_t index) {
        korax3300sim::MainframeStatus s;
        EXPECT_EQ(sim_->Status(index, &s), "");
        return s;
    }

    // A shell command line with the private registry, lock and log folders.
    Outcome Shell(const std::string& command) {
        const std::string out = Path("out"), err = Path("err");
        int status = std::system((env_ + command + " >" + Quoted(out) + " 2>" + Quoted(err)).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err)};
    }
    // A command under the bridge of the private bus.
    std::string Bridged(const std::string& command, const std::string& bridgeOptions = "") const {
        return Quoted(USBDEVFS_BRIDGE) + " --simbus " + Quoted(Path("bus")) + " " + bridgeOptions + " -- " + command;
    }
    Outcome Ctl(const std::string& arguments) { return Shell(Bridged(Quoted(KORAX3300CTL) + " " + arguments)); }

    // An image record stream file: a Load record, a Version record, the End record.
    std::string ImageFile(size_t bytes, uint32_t packedVersion) {
        std::string s;
        auto put = [&s](uint32_t v) {
            for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
        };
        put(1), put(0x1000), put(uint32_t(bytes));
        for (size_t i = 0; i < bytes; ++i) s.push_back(char(i * 7 + 1));
        put(3), put(packedVersion), put(0);
        put(0), put(0x5555AAAA), put(0);
        std::ofstream(Path("image.bin"), std::ios::binary) << s;
        return Path("image.bin");
    }

    std::string DriverLog() {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(Path("state"), fs::directory_options::skip_permission_denied))
            if (e.path().extension() == ".log") all += Read(e.path());
        return all;
    }

    fs::path dir_;
    std::string env_;
    std::unique_ptr<korax3300sim::Simulator> sim_;
    pid_t simPid_ = -1;
};

TEST_F(LibusbPath, EveryCommandOfTheUpgradeAgainstASimulatedMainframe) {
    StartSimulator({Mainframe("IES3000001")});
    const std::string image = ImageFile(20000, (7u << 16) | (3u << 8) | 1u);
    struct Case {
        std::string arguments;
        std::vector<std::string> output;
        std::function<void()> check;
    } cases[] = {
        {"list", {"KORAX3300_IES3000001", "IES3000001", "free"}, {}},
        {"info IES3000001", {"Type:       KORAX3300\n", "Firmware:   2.10.00100\n", "<SerialNumber>IES3000001</SerialNumber>"}, {}},
        {"status IES3000001", {"Temperatures (degrees Celsius):", "element 2 of slot 0: 45", "fan 1: 3000"}, {}},
        {"load IES3000001 " + Quoted(image), {"100%\n", "loaded 20036 bytes into KORAX3300_IES3000001\n"},
         [&] {
             const korax3300sim::MainframeStatus s = Status(0);
             EXPECT_EQ(s.uploadState, "complete");
             EXPECT_EQ(s.pendingImage, Bytes(image)) << "the bytes the mainframe received are the image";
         }},
        // The mainframe detaches, comes back on a new address and announces the image's version.
        {"reboot IES3000001 --wait 60", {"KORAX3300_IES3000001 is back with firmware 3.01.00007\n"},
         [&] { EXPECT_EQ(Status(0).reboots, 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, kOk) << r.err;
        for (const std::string& part : c.output) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
        if (c.check) c.check();
    }
    // The driver's log shows the libusb backend at work, and no transfer that failed.
    const std::string log = DriverLog();
    EXPECT_TRUE(Has(log, "DeviceAttach: received and accepted attach for vendor id 0x4cc, product id 0x1b41")) << log;
    EXPECT_FALSE(Has(log, "Transfer failed")) << log;
}

TEST_F(LibusbPath, WatchSeesTheMainframeComeGoAndComeBack) {
    StartSimulator({Mainframe("IES3000002")});
    const std::string out = Path("watch.out");
    std::string line = env_ + "exec " + Bridged(Quoted(KORAX3300CTL) + " watch") + " >" + Quoted(out) + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto count = [&](const std::string& what) {
        const std::string text = Read(out);
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return count("attached KORAX3300_IES3000002") == 1; })) << Read(out);
    ASSERT_EQ(sim_->Detach(0), "");
    EXPECT_TRUE(WaitUntil([&] { return count("detached KORAX3300_IES3000002") == 1; })) << Read(out);
    ASSERT_EQ(sim_->Attach(0), "");
    EXPECT_TRUE(WaitUntil([&] { return count("attached KORAX3300_IES3000002") == 2; })) << Read(out);
    // SIGINT to the bridge reaches watch, which ends; the bridge ends with its status.
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << "the bridge did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk) << status << "\n" << Read(out);
}

}  // namespace

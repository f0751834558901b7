// The path a lab user runs: the driver's libusb backend (KORAX3300_USB=libusb) in korax3300ctl
// and flashwright --batch, through libusb's Linux code and usbdevfs (emulated by umockdev, fed by
// usbdevfs-bridge) to simulated mainframes. Every program runs as the user runs it, from the
// shell; the driver is registered in a private registry and the mainframes sit on a private bus.
// The faults end with their documented exit codes and clear messages: a simulator killed in the
// middle of a load, a node its user may not open, a stalled pipe.
#include <korax3300sim/simulator.h>

#include "image_stream.h"
#include "patience.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korax_test::WaitUntil;

// korax3300ctl's exit codes (korax3300ctl --help).
constexpr int kOk = 0, kFailed = 1, kNoMainframe = 4, kConnectionLost = 5;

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
        // Registered on a bus of nobody's: regsvr loads the driver, whose kit would otherwise
        // look for devices.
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

    // Starts a shell command line with the private registry, lock and log folders, in a process
    // group of its own; its output goes to the files `out` and `err`.
    pid_t Start(const std::string& command, const std::string& out, const std::string& err) {
        const std::string line = env_ + command + " >" + Quoted(out) + " 2>" + Quoted(err);
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
        posix_spawnattr_destroy(&attr);
        return pid;
    }
    // Its exit code once it has ended; a command that does not end within the bound is a hang:
    // it is killed and the test fails.
    int Wait(pid_t pid, std::chrono::milliseconds bound = 2 * korax_test::kPatience) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
            ADD_FAILURE() << "a command did not end within " << bound.count() << " ms";
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Outcome Shell(const std::string& command) {
        const std::string out = Path("out"), err = Path("err");
        const int exit = Wait(Start(command, out, err));
        return {exit, Read(out), Read(err)};
    }
    // A command under the bridge of the private bus.
    std::string Bridged(const std::string& command, const std::string& bridgeOptions = "") const {
        return Quoted(USBDEVFS_BRIDGE) + " --simbus " + Quoted(Path("bus")) + " " + bridgeOptions + " -- " + command;
    }
    Outcome Ctl(const std::string& arguments) { return Shell(Bridged(Quoted(KORAX3300CTL) + " " + arguments)); }

    // An image record stream file: a Load record, a Version record, the End record.
    std::string ImageFile(size_t bytes, uint32_t packedVersion) {
        const std::vector<uint8_t> s = korax_test::ImageRecordStream(bytes, packedVersion);
        std::ofstream(Path("image.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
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
    const pid_t pid = Start("exec " + Bridged(Quoted(KORAX3300CTL) + " watch"), out, Path("watch.err"));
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
    EXPECT_EQ(Wait(pid), kOk) << Read(out) << Read(Path("watch.err"));
}

// flashwright --batch over the libusb backend: a package built with vsstool, its image as
// flashwright exports it, uploaded, the mainframe rebooted and its version read again.
class LibusbBatch : public LibusbPath {
protected:
    void SetUp() override {
        LibusbPath::SetUp();
        fs::create_directories(dir_ / "package" / "fw");
        std::ofstream(Path("package/images.ini")) << "[Info]\nSystemType=Korax3300\nVersion=2.11.200\n"
                                                     "[KORAX3300.Final]\nVersion=2.11.200\nFile=fw/final.bin\n";
        std::string raw(4000, '\0');
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = char((i * 7 + 3) & 0xFF);
        std::ofstream(Path("package/fw/final.bin"), std::ios::binary) << raw;
        Outcome r = Shell(Quoted(VSSTOOL) + " pack " + Quoted(Path("korax.sesw")) + " " + Quoted(Path("package")));
        ASSERT_EQ(r.exit, 0) << r.err;
        r = Shell(Flashwright(Quoted(Path("korax.sesw")) + " -exportsegmented=KORAX3300.Final"));
        ASSERT_EQ(r.exit, 0) << r.err;
        decoded_ = Bytes(Path("KORAX3300.Final.bin"));
        ASSERT_FALSE(decoded_.empty());
    }
    // flashwright without a display, under an instance name of its own (its single-instance
    // guard is per user, and tests run side by side).
    static std::string Flashwright(const std::string& arguments) {
        static int n = 0;
        return "FLASHWRIGHT_INSTANCE=libusb-path." + std::to_string(getpid()) + "." + std::to_string(n++) +
               " DISPLAY= WAYLAND_DISPLAY= " + Quoted(FLASHWRIGHT) + " " + arguments;
    }
    // The driver is given the program's shipped upgrader password, as the demo does.
    Outcome Batch(const std::string& options) {
        fs::remove(Path("report.json"));
        return Shell("KORAX3300_UPGRADER_PASSWORD=BrindleyZ " +
                     Bridged("env " + Flashwright("--batch " + Quoted(Path("korax.sesw")) + " --json " +
                                                  Quoted(Path("report.json")) + " " + options)));
    }
    // The report's rows of images loaded and found with the package's version after the reboot.
    static size_t ImagesUpgraded(const std::string& report) {
        const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
        size_t n = 0;
        if (j.is_object() && j.contains("mainframes"))
            for (const auto& m : j["mainframes"])
                for (const auto& i : m.value("images", nlohmann::json::array()))
                    n += i.value("newVersion", "") == "2.11.0200" && i.value("versionAfter", "") == "2.11.0200" &&
                         i.value("result", "") == "upgraded";
        return n;
    }
    std::vector<uint8_t> decoded_;
};

TEST_F(LibusbBatch, UpgradesAMainframeAndChecksItsVersionAfterTheReboot) {
    StartSimulator({Mainframe("IES3000011")});
    // Without the reboot the image stays where the simulator keeps what it received (loaded,
    // reboot pending: exit 9).
    Outcome run = Batch("--no-reboot");
    ASSERT_EQ(run.exit, 9) << run.out << run.err;
    korax3300sim::MainframeStatus s = Status(0);
    EXPECT_EQ(s.uploadState, "complete");
    EXPECT_EQ(s.pendingImage, decoded_) << "the mainframe holds the package's image";

    run = Batch("");
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    s = Status(0);
    EXPECT_EQ(s.reboots, 1u);
    EXPECT_EQ(s.config.version.Text(), "2.11.00200");
    const std::string report = Read(Path("report.json"));
    EXPECT_EQ(ImagesUpgraded(report), 1u) << report;
    EXPECT_FALSE(Has(report, "BrindleyZ")) << report;
}

TEST_F(LibusbBatch, UpgradesTwoMainframes) {
    StartSimulator({Mainframe("IES3000012"), Mainframe("IES3000013")});
    Outcome run = Batch("--all");
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    for (size_t i = 0; i < 2; ++i) {
        const korax3300sim::MainframeStatus s = Status(i);
        EXPECT_EQ(s.reboots, 1u) << i;
        EXPECT_EQ(s.config.version.Text(), "2.11.00200") << i;
    }
    const std::string report = Read(Path("report.json"));
    EXPECT_EQ(ImagesUpgraded(report), 2u) << report;
    for (const char* serial : {"IES3000012", "IES3000013"}) EXPECT_TRUE(Has(report, serial)) << report;
}

// The faults, each on both backends: what the user sees must not depend on the backend.
class LibusbFaults : public LibusbPath, public ::testing::WithParamInterface<const char*> {
protected:
    bool Libusb() const { return std::string_view(GetParam()) == "libusb"; }
    // A command line on the backend of the test: under the bridge, or straight on the bus.
    std::string OnBackend(const std::string& command) const {
        if (Libusb()) return Bridged(command);
        return "KORAX3300_USB=simbus KORAX3300_SIMBUS=" + Quoted(Path("bus")) + " " + command;
    }
    std::string CtlLine(const std::string& arguments) const { return Quoted(KORAX3300CTL) + " " + arguments; }

    // One command to the control socket of a simulator running as a child; its answer.
    std::string Control(const std::string& command) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, Path("sim.ctl").c_str(), sizeof a.sun_path - 1);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string line = command + "\n";
            if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
                char b[4096];
                ssize_t n;
                while (!Has(answer, "ok\n") && !Has(answer, "error:") && (n = read(fd, b, sizeof b)) > 0)
                    answer.append(b, size_t(n));
            }
        }
        close(fd);
        return answer;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, LibusbFaults, ::testing::Values("libusb", "simbus"));

TEST_P(LibusbFaults, ASimulatorKilledInTheMiddleOfALoadIsAConnectionLost) {
    // The simulator as a process of its own, each reply a little late, so that the load is
    // under way when it is killed.
    simPid_ = Start("exec " + Quoted(KORAX3300_SIM) + " --simbus " + Quoted(Path("bus")) + " --serial IES3000021" +
                        " --reply-delay 10 --control " + Quoted(Path("sim.ctl")),
                    Path("sim.out"), Path("sim.err"));
    ASSERT_TRUE(WaitUntil([&] { return Has(Read(Path("sim.out")), "ready"); })) << Read(Path("sim.err"));
    const std::string image = ImageFile(392 * 1000, 0x10203);
    const pid_t load = Start(OnBackend(CtlLine("load IES3000021 " + Quoted(image))), Path("load.out"), Path("load.err"));
    auto blocks = [&] {
        const std::string status = Control("status 1");
        const size_t at = status.find("firmware-blocks=");
        return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 16);
    };
    ASSERT_TRUE(WaitUntil([&] { return blocks() >= 5; })) << Read(Path("load.err"));
    kill(simPid_, SIGKILL);
    waitpid(simPid_, nullptr, 0);
    simPid_ = -1;
    EXPECT_EQ(Wait(load), kConnectionLost) << Read(Path("load.out")) << Read(Path("load.err"));
    EXPECT_TRUE(Has(Read(Path("load.err")), "loading")) << Read(Path("load.err"));
}

// The driver ends the link at a failed read and the load fails; its next connection resets the
// pipes, as the mainframe needs to be heard again.
TEST_P(LibusbFaults, AStalledPipeFailsTheLoadAndTheNextConnectionResetsIt) {
    korax3300sim::MainframeConfig c = Mainframe("IES3000022");
    c.stallAt = {{0x1075, 5}};  // the fifth firmware block halts the reply pipe 0x81
    StartSimulator({c});
    const std::string image = ImageFile(392 * 20, 0x10203);
    // One session of the driver: the load fails, then info connects again in the same process.
    std::ofstream(Path("session.sh")) << CtlLine("load IES3000022 " + Quoted(image)) << " 2>" << Quoted(Path("load.err"))
                                      << "; echo $? >" << Quoted(Path("load.rc")) << "\n"
                                      << CtlLine("info IES3000022") << "\n";
    Outcome r = Shell(OnBackend("sh " + Quoted(Path("session.sh"))));
    EXPECT_EQ(std::atoi(Read(Path("load.rc")).c_str()), kFailed) << Read(Path("load.err"));
    EXPECT_TRUE(Has(Read(Path("load.err")), "loading " + image + " into KORAX3300_IES3000022 failed"))
        << Read(Path("load.err"));
    EXPECT_EQ(r.exit, kOk) << r.err;
    EXPECT_TRUE(Has(r.out, "Firmware:   2.10.00100")) << r.out;
    EXPECT_TRUE(Has(DriverLog(), "USB Receive Transfer failed to Pipe 0x81: error 0x20000005 (\"the device stalled "
                                 "the transfer\")"))
        << DriverLog();
}

// A node of the mainframe that its user may not write (a machine without the udev rule): the
// user is told which rule lets them and how to install it. As root, who may open anything, the
// command runs without the capabilities that override file modes.
TEST_F(LibusbPath, ANodeTheUserCannotOpenNamesTheUdevRule) {
    StartSimulator({Mainframe("IES3000031")});
    const std::string asUser =
        geteuid() == 0 ? "setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search -- " : "";
    Outcome r = Shell(Bridged(asUser + Quoted(KORAX3300CTL) + " info IES3000031", "--node-mode 0444"));
    EXPECT_EQ(r.exit, kNoMainframe) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "no attached Korax3300 mainframe is named IES3000031")) << r.err;
    EXPECT_TRUE(Has(r.err, "libusb: no permission to open the USB device /dev/bus/usb/001/002")) << r.err;
    EXPECT_TRUE(Has(r.err, "Install the udev rule 70-korax3300.rules")) << r.err;
    EXPECT_TRUE(Has(r.err, "sudo udevadm control --reload-rules")) << r.err;
}

}  // namespace

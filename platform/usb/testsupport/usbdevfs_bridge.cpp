// usbdevfs-bridge: runs a command with every device of a simbus folder presented as a USB device
// node, so that the command's libusb (the USB kit's libusb backend, and the driver over it) runs
// its real Linux code against the simulated devices, down to the kernel's usbdevfs interface,
// which umockdev emulates. Use it where no USB hardware is: tests, the benchmark, the demo.
//
//   usbdevfs-bridge [--simbus DIR] [--node-mode MODE] [--verbose] -- COMMAND [ARGUMENT...]
//
// The bridge is the simbus host of every device on the folder (through the USB kit's simbus
// backend, so the folder and peer rules are the kit's). Each device that attaches is added to a
// umockdev testbed (a private sysfs and /dev) with the uevent udev would send, and the ioctls on
// its node are answered over the device (bridged_device.h); a device that goes is removed with
// its remove uevent. COMMAND runs under umockdev's preload library, which points it at the
// testbed, and the bridge ends when COMMAND ends.
#include "bridged_device.h"

#include <usb/kit.h>

#include <umockdev.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using usbdevfs_bridge::BridgedDevice;
using usbdevfs_bridge::BusPlace;
using usbdevfs_bridge::UsbIdentity;

constexpr int kUsage = 2;
constexpr int kBridgeFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
// The node mode the kernel gives a USB device: others may read, only root may write, so a user
// without the udev rule cannot open it for libusb.
constexpr mode_t kDefaultNodeMode = 0664;

const char* const kHelp =
    "usage: usbdevfs-bridge [--simbus DIR] [--node-mode MODE] [--verbose] -- COMMAND [ARGUMENT...]\n"
    "Runs COMMAND with every device of the simbus folder DIR presented as a USB device node\n"
    "(sysfs entry, /dev/bus/usb node, hot-plug uevents) of a umockdev testbed, so that libusb in\n"
    "COMMAND reaches the simulated devices through its real Linux code and an emulated usbdevfs.\n"
    "\n"
    "  --simbus DIR      the bus folder (default $KORAX3300_SIMBUS, else\n"
    "                    $XDG_RUNTIME_DIR/korax3300-simbus, else /tmp/korax3300-simbus-UID)\n"
    "  --node-mode MODE  mode of the device nodes, octal (default 0664, as the kernel makes them:\n"
    "                    0444 gives the owner too a node it cannot open, as without the udev rule)\n"
    "  --verbose         say on standard error which device attaches and goes\n"
    "\n"
    "The devices present when the bridge starts are in place before COMMAND starts. The bridge and\n"
    "COMMAND run with umockdev's preload library (LD_PRELOAD), UMOCKDEV_DIR naming the testbed,\n"
    "and verify_asan_link_order=0 added to ASAN_OPTIONS (the preload library comes before the\n"
    "AddressSanitizer runtime). SIGINT, SIGTERM and SIGHUP are passed on to COMMAND.\n"
    "\n"
    "Exit status: COMMAND's; 128+N when it was ended by signal N; 2 a wrong command line; 125 the\n"
    "bridge could not start (no testbed, the bus folder refused); 126 COMMAND cannot be run;\n"
    "127 COMMAND was not found.\n";

struct Options {
    std::string simbus;
    mode_t nodeMode = kDefaultNodeMode;
    bool verbose = false;
    std::vector<char*> command;
};

int Usage(const std::string& why) {
    std::fprintf(stderr, "usbdevfs-bridge: %s\n%s", why.c_str(), kHelp);
    return kUsage;
}

// -1 when the command line is good, else the exit code.
int Parse(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--verbose") {
            o->verbose = true;
            continue;
        }
        if ((a == "--simbus" || a == "--node-mode") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--simbus") {
                o->simbus = v;
                continue;
            }
            char* end = nullptr;
            long mode = std::strtol(v.c_str(), &end, 8);
            if (v.empty() || *end || mode < 0 || mode > 07777) return Usage("--node-mode needs an octal mode");
            o->nodeMode = mode_t(mode);
            continue;
        }
        return Usage("unknown option " + a);
    }
    if (i >= argc) return Usage("no COMMAND after --");
    o->command.assign(argv + i, argv + argc);
    o->command.push_back(nullptr);
    if (o->simbus.empty()) o->simbus = usb::DefaultSimbusFolder();
    if (o->simbus[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd) o->simbus = std::string(cwd) + "/" + o->simbus;
        std::free(cwd);
    }
    return -1;
}

// The devices on the bus and where each sits. Departed ones are kept (their clients may still
// hold the node open, and the testbed's thread may still tell of them) until the process ends.
class Bus {
public:
    Bus(UMockdevTestbed* testbed, const Options& options) : testbed_(testbed), options_(options) {}

    void SetKit(usb::Kit* kit) { kit_ = kit; }

    bool Attach(usb::DeviceHandle handle, const usb::DeviceInfo& info) {
        UsbIdentity id;
        id.info = info;
        id.serial = VendorText(handle, 10, 11);  // the Korax3300's serial number and model requests
        id.product = VendorText(handle, 11, 32);
        std::lock_guard lock(mutex_);
        BusPlace place;
        place.port = Port(id.serial);
        place.address = NextAddress();
        std::string error;
        std::unique_ptr<BridgedDevice> d =
            BridgedDevice::Attach(testbed_, *kit_, handle, id, place, options_.nodeMode, &error);
        if (!d) {
            std::fprintf(stderr, "usbdevfs-bridge: %s\n", error.c_str());
            return false;
        }
        if (options_.verbose)
            std::fprintf(stderr, "usbdevfs-bridge: attached %04x:%04x %s as %s\n", info.vendor, info.product,
                         id.serial.c_str(), d->Node().c_str());
        live_[handle] = d.get();
        all_.push_back(std::move(d));
        return true;
    }

    void Detach(usb::DeviceHandle handle) {
        BridgedDevice* d = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = live_.find(handle);
            if (it == live_.end()) return;
            d = it->second;
            live_.erase(it);
        }
        d->Depart();
        if (options_.verbose) std::fprintf(stderr, "usbdevfs-bridge: %s went\n", d->Node().c_str());
    }

    // After the kit has stopped: every device goes, every endpoint thread ends.
    void Close() {
        std::vector<BridgedDevice*> all;
        {
            std::lock_guard lock(mutex_);
            live_.clear();
            for (auto& d : all_) all.push_back(d.get());
        }
        for (BridgedDevice* d : all) {
            d->Depart();
            d->Stop();
        }
    }

private:
    std::string VendorText(usb::DeviceHandle handle, uint8_t request, uint16_t length) {
        uint8_t setup[8];
        usb::VendorReadSetup(request, length, setup);
        std::vector<uint8_t> b(length, 0);
        size_t n = 0;
        if (kit_->ControlIn(handle, setup, b, &n) != usb::kSuccess) return "";
        b.resize(n);
        return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
    }

    // A device that comes back (a reboot) sits on its old port, unless another took it meanwhile.
    int Port(const std::string& serial) {
        std::set<int> used;
        for (auto& [h, d] : live_) used.insert(d->Place().port);
        auto known = ports_.find(serial);
        if (!serial.empty() && known != ports_.end() && !used.count(known->second)) return known->second;
        int port = 1;
        while (used.count(port)) ++port;
        if (!serial.empty()) ports_[serial] = port;
        return port;
    }

    // USB addresses 2 to 127, each taken by one live device; the next one is used after a reboot,
    // as a hub gives a device that comes back a new address.
    uint8_t NextAddress() {
        std::set<uint8_t> used;
        for (auto& [h, d] : live_) used.insert(d->Place().address);
        for (int i = 0; i < 126; ++i) {
            uint8_t a = uint8_t(2 + (next_ - 2 + i) % 126);
            if (!used.count(a)) {
                next_ = uint8_t(2 + (a - 2 + 1) % 126);
                return a;
            }
        }
        return next_;
    }

    UMockdevTestbed* testbed_;
    const Options& options_;
    usb::Kit* kit_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, int> ports_;  // serial number -> hub port
    std::map<usb::DeviceHandle, BridgedDevice*> live_;
    std::vector<std::unique_ptr<BridgedDevice>> all_;
    uint8_t next_ = 2;
};

constexpr const char* kPreload = "libumockdev-preload.so.0";

bool UnderPreload() {
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, kPreload);
}

// The bridge itself runs under umockdev's preload library: the testbed's uevents are built by
// libudev from the testbed's sysfs, which the library shows in place of /sys. COMMAND inherits
// it. The library comes before the AddressSanitizer runtime, whose check of that is turned off.
void ExecUnderPreload(char** argv) {
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = std::string(kPreload) + (old && *old ? std::string(":") + old : "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "usbdevfs-bridge: cannot run itself under %s: %s\n", kPreload, std::strerror(errno));
}

int Run(const Options& options, const sigset_t& handled) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &handled);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, options.command[0], nullptr, &attr, options.command.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "usbdevfs-bridge: cannot run %s: %s\n", options.command[0], std::strerror(rc));
        return rc == ENOENT ? kNotFound : kCannotRun;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&handled, &sig) != 0) continue;
        if (sig != SIGCHLD) {
            kill(pid, sig);
            continue;
        }
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the signals are taken by sigwait only, and passed on to COMMAND.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    Options options;
    if (int e = Parse(argc, argv, &options); e >= 0) return e;
    if (!UnderPreload()) {
        ExecUnderPreload(argv);
        return kBridgeFailed;
    }

    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (!testbed) {
        std::fprintf(stderr, "usbdevfs-bridge: umockdev could not make a testbed\n");
        return kBridgeFailed;
    }
    // Reachable until the end: the testbed's thread may tell of a client after the kit stopped.
    static Bus* bus = new Bus(testbed, options);
    usb::KitOptions ko;
    ko.simbusFolder = options.simbus;
    // The kit's log: with --verbose all of it, else what explains a refused start.
    static std::string lastLog;
    static bool verbose = options.verbose;
    ko.log = [](std::string_view l) {
        if (verbose) std::fprintf(stderr, "usbdevfs-bridge: %.*s\n", int(l.size()), l.data());
        lastLog = l;
    };
    std::unique_ptr<usb::Kit> kit = usb::CreateKit("simbus", ko);
    bus->SetKit(kit.get());
    static const usb::MatchEntry any[] = {{0, 0}};
    usb::Callbacks callbacks{[](usb::DeviceHandle h, const usb::DeviceInfo& i) { return bus->Attach(h, i); },
                             [](usb::DeviceHandle h) { bus->Detach(h); }};
    if (usb::Status st = kit->Init(any, std::move(callbacks)); st != usb::kSuccess) {
        std::fprintf(stderr, "usbdevfs-bridge: cannot use the bus folder %s: %s\n", options.simbus.c_str(),
                     lastLog.empty() ? usb::StatusText(st).c_str() : lastLog.c_str());
        g_object_unref(testbed);
        return kBridgeFailed;
    }
    kit->WaitForCallbacks();  // the devices present are in place before COMMAND starts

    int result = Run(options, handled);

    kit->Uninit();
    bus->Close();
    g_object_unref(testbed);  // removes its folder
    return result;
}

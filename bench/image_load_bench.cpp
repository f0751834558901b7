// Firmware image loading through the whole driver, against its limit.
//
// The driver: a client creates DrvMainFrame by class id, connects and hands a 4 MiB image
// record stream to LoadModuleImage, which sends it in 392-byte blocks (message 0x1075) to the
// simulated mainframe; the completion messages go along as in a real load. It runs twice: in
// this process over simbus, and in a child process over the libusb backend, whose transfers go
// through libusb's Linux code and usbdevfs, emulated by usbdevfs-bridge, to the same kind of
// simulated mainframe (the path of a lab user, where no hardware is).
// The limit: the same blocks as bare simbus frames (a bulk-in request, the 512-byte header,
// the 512-byte reply) written straight to a simulated mainframe's socket, one request at a
// time, with no driver between. A device takes one host connection, and a USB kit (or the
// bridge) takes every device on its bus, so each runs against an identical twin of the
// mainframe on a bus of its own; the three are measured in turns in the same run, so all see
// the same machine load, and each turn gives one ratio per path. Beside each in-process path the
// thread wake-ups per block are printed, as the kernel counted them (the simulated mainframe's
// included: it runs on a thread of this process).
//
//   image_load_bench [MiB] [turns]      default 4 MiB, 5 turns; medians are printed
#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <korax3300sim/simulator.h>
#include <usb/simbus_wire.h>

#include "thread_wakeups.h"
#include "vss_machine_load.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/memstream.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 392;

std::vector<uint8_t> ImageStream(size_t bytes) {
    std::vector<uint8_t> s;
    auto put = [&s](uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
    };
    size_t data = bytes - 36;
    put(1), put(0x1000), put(uint32_t(data));
    for (size_t i = 0; i < data; ++i) s.push_back(uint8_t(i * 131 + 17));
    put(3), put((7u << 16) | (3u << 8) | 1u), put(0);
    put(0), put(0x5555AAAA), put(0);
    return s;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

// One 0x1075 block as the driver sends it: routes of a reply slot and of the mainframe, then
// the byte array.
std::vector<uint8_t> BlockFrame(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> h(512, 0);
    simbus::PutU32(h.data(), 0);
    h[2] = 0x10, h[3] = 0x75;                      // code 0x1075, big-endian
    simbus::PutU32(h.data() + 4, 0x1005);          // destination: the mainframe
    simbus::PutU32(h.data() + 48, 0x1000);         // reply route: (DestReplySlot, 0),
    simbus::PutU32(h.data() + 56, 0x1000);         //              (DestReplySlot, 1)
    simbus::PutU32(h.data() + 60, 1);
    h[88] = 2;                                     // reply route depth
    h[118] = uint8_t(bytes.size() >> 8), h[119] = uint8_t(bytes.size());
    std::copy(bytes.begin(), bytes.end(), h.begin() + 120);
    return simbus::EncodeFrame(simbus::FrameKind::BulkOut, 0x01, h);
}

// The limit: the blocks of `image` as bare frames on the device's socket. Seconds, or -1; the
// thread wake-ups meanwhile.
double RawSeconds(const std::string& socketPath, const std::vector<uint8_t>& image, uint64_t* wakeups) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    uint8_t header[simbus::kHeaderSize];
    if (!ReadAll(fd, header, sizeof header)) return -1;  // the descriptor frame
    std::vector<uint8_t> descriptor(simbus::GetU32(header + 4));
    if (!ReadAll(fd, descriptor.data(), descriptor.size())) return -1;
    uint8_t want[4];
    simbus::PutU32(want, 512);
    std::vector<uint8_t> ask = simbus::EncodeFrame(simbus::FrameKind::BulkInRequest, 0x81, want);
    std::vector<uint8_t> reply(simbus::kHeaderSize + 512);
    std::vector<uint8_t> block(kBlock);
    WakeupCount count;
    count.Start();
    auto start = Clock::now();
    for (size_t c = 0; c < image.size(); c += kBlock) {
        std::fill(block.begin(), block.end(), 0);
        std::copy_n(image.begin() + ptrdiff_t(c), std::min(kBlock, image.size() - c), block.begin());
        std::vector<uint8_t> frame = BlockFrame(block);
        if (!WriteAll(fd, ask.data(), ask.size()) || !WriteAll(fd, frame.data(), frame.size()) ||
            !ReadAll(fd, reply.data(), reply.size()))
            return -1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *wakeups = count.Stop();
    close(fd);
    return seconds;
}

bool Register(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
    return reg && SUCCEEDED(reg());
}

// Connects a DrvMainFrame to the named mainframe, which the driver may still be finding.
bool ConnectMainframe(const char16_t* serial, ComPtr<IDrvCtrlMainFrame>& mainframe, ComPtr<IImageLoader>& loader) {
    CoCreateInstance(CLSID_DrvMainFrame, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvCtrlMainFrame,
                     reinterpret_cast<void**>(mainframe.GetAddressOf()));
    if (!mainframe) return false;
    mainframe->QueryInterface(IID_IImageLoader, reinterpret_cast<void**>(loader.GetAddressOf()));
    comrt::BStr name(serial), user(u"Upgrader"), password(u"quilt7182");
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 500 && FAILED(hr); ++i) {
        hr = mainframe->Connect(VortaConnectionType_USB, name.Get(), user.Get(), user.Get(), password.Get());
        if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (FAILED(hr) || !loader) std::fprintf(stderr, "image_load_bench: connect failed: 0x%08X\n", uint32_t(hr));
    return SUCCEEDED(hr) && loader;
}

// One load of the image; its seconds, or -1; the thread wake-ups meanwhile, when asked.
double LoadSeconds(IImageLoader* loader, const std::vector<uint8_t>& image, uint64_t* wakeups = nullptr) {
    ComPtr<IStream> stream;
    comrt::CreateMemoryStream(image, stream.GetAddressOf());
    ComPtr<IImageLoaderProgress> progress;
    WakeupCount count;
    if (wakeups) count.Start();
    auto start = Clock::now();
    HRESULT hr = loader->LoadModuleImage(0, 0, 3, 1, 7, stream.Get(), progress.GetAddressOf());
    if (FAILED(hr)) {
        std::fprintf(stderr, "image_load_bench: the load failed: 0x%08X\n", uint32_t(hr));
        return -1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (wakeups) *wakeups = count.Stop();
    return seconds;
}

// The child under usbdevfs-bridge: the driver over its libusb backend. It connects, then loads
// the image once per line "load" on standard input and answers each with the seconds it took.
int LibusbChild(const char* serial, size_t mib) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = 0;
    {
        std::u16string name(serial, serial + std::strlen(serial));
        ComPtr<IDrvCtrlMainFrame> mainframe;
        ComPtr<IImageLoader> loader;
        if (!ConnectMainframe(name.c_str(), mainframe, loader)) {
            result = 1;
        } else {
            std::vector<uint8_t> image = ImageStream(mib * 1024 * 1024);
            char line[32];
            while (std::fgets(line, sizeof line, stdin) && std::string(line) == "load\n") {
                std::printf("%.6f\n", LoadSeconds(loader.Get(), image));
                std::fflush(stdout);
            }
        }
        if (mainframe) mainframe->Disconnect();
    }
    CoUninitialize();
    return result;
}

// The libusb path: this program again as LibusbChild, under the bridge on a bus of its own,
// with its own lock folder (the driver of this process owns the mainframes of its own).
class LibusbPath {
public:
    bool Start(const std::string& bridge, const std::string& self, const std::string& bus, const std::string& root,
               const char* serial, size_t mib) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("KORAX3300_USB=", 0) && v.rfind("KORAX_LOCK_DIR=", 0)) env.push_back(v);
        }
        std::filesystem::create_directories(root + "/libusb-lock");
        env.push_back("KORAX3300_USB=libusb");
        env.push_back("KORAX_LOCK_DIR=" + root + "/libusb-lock");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string megabytes = std::to_string(mib);
        std::vector<std::string> args = {bridge, "--simbus", bus, "--", self, "--libusb-child", serial, megabytes};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = posix_spawn(&pid_, bridge.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
        return rc == 0 && toChild_ && fromChild_;
    }
    double Load() {
        char line[64];
        if (std::fputs("load\n", toChild_) < 0 || std::fflush(toChild_) != 0 || !std::fgets(line, sizeof line, fromChild_))
            return -1;
        return std::atof(line);
    }
    ~LibusbPath() {
        if (toChild_) std::fclose(toChild_);  // the child disconnects and ends
        if (fromChild_) std::fclose(fromChild_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

std::unique_ptr<korax3300sim::Simulator> StartSimulator(const std::string& bus, const std::string& serial) {
    std::filesystem::create_directories(bus);
    std::filesystem::permissions(bus, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    korax3300sim::SimulatorOptions o;
    o.folder = bus;
    o.mainframes.push_back({});
    o.mainframes.back().serial = serial;
    o.log = [](std::string_view) {};
    std::string error;
    auto sim = korax3300sim::Simulator::Start(std::move(o), &error);
    if (!sim) std::fprintf(stderr, "image_load_bench: %s\n", error.c_str());
    return sim;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--libusb-child") return LibusbChild(argv[2], size_t(std::atoi(argv[3])));
    size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 4;
    int turns = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || turns <= 0) {
        std::fprintf(stderr, "usage: image_load_bench [MiB] [turns]\n");
        return 2;
    }
    std::string root = (fs::temp_directory_path() / "image-load-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) return 1;
    std::string bus = root + "/bus", twinBus = root + "/twin", usbBus = root + "/usb";
    setenv("KORAX3300_USB", "simbus", 1);
    setenv("KORAX3300_SIMBUS", bus.c_str(), 1);
    setenv("KORAX_LOCK_DIR", root.c_str(), 1);
    setenv("COMRT_REGISTRY", (root + "/registry").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    auto sim = StartSimulator(bus, "IES0004242");
    auto twin = StartSimulator(twinBus, "IES0004243");
    auto usbTwin = StartSimulator(usbBus, "IES0004244");
    if (!sim || !twin || !usbTwin) return 1;
    std::vector<uint8_t> image = ImageStream(mib * 1024 * 1024);
    size_t blocks = (image.size() + kBlock - 1) / kBlock;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!Register(SORVANE_DRIVER_PATH) || !Register(KORAX3300_DRIVER_PATH)) {
        std::fprintf(stderr, "image_load_bench: the servers could not be registered\n");
        return 1;
    }
    std::unique_ptr<LibusbPath> libusb;
#ifdef USBDEVFS_BRIDGE
    libusb = std::make_unique<LibusbPath>();
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (!libusb->Start(USBDEVFS_BRIDGE, self, usbBus, root, "IES0004244", mib)) {
        std::fprintf(stderr, "image_load_bench: the libusb path could not be started\n");
        return 1;
    }
#endif
    const std::string loadBefore = MachineLoad();
    std::vector<double> raw, driver, usb, ratios, usbRatios, rawWakeups, driverWakeups;
    int result = 0;
    {
        ComPtr<IDrvCtrlMainFrame> mainframe;
        ComPtr<IImageLoader> loader;
        if (!ConnectMainframe(u"IES0004242", mainframe, loader)) return 1;
        for (int i = 0; i < turns && result == 0; ++i) {
            uint64_t rw = 0, dw = 0;
            double r = RawSeconds(twinBus + "/IES0004243.sock", image, &rw);
            if (r < 0) {
                std::fprintf(stderr, "image_load_bench: the bare frames could not be exchanged\n");
                result = 1;
                break;
            }
            double d = LoadSeconds(loader.Get(), image, &dw);
            double u = libusb ? libusb->Load() : 0;
            if (d < 0 || u < 0) {
                if (u < 0) std::fprintf(stderr, "image_load_bench: the load over libusb failed\n");
                result = 1;
                break;
            }
            raw.push_back(r), driver.push_back(d), ratios.push_back(r / d);
            rawWakeups.push_back(double(rw) / double(blocks)), driverWakeups.push_back(double(dw) / double(blocks));
            if (libusb) usb.push_back(u), usbRatios.push_back(r / u);
        }
        mainframe->Disconnect();
    }
    libusb.reset();
    sim->Stop();
    twin->Stop();
    usbTwin->Stop();
    CoUninitialize();
    if (result) return result;
    fs::remove_all(root);

    double mb = double(image.size()) / 1e6, rawS = Median(raw), driverS = Median(driver);
    std::printf("image: %zu bytes in %zu blocks of %zu bytes; medians of %d turns; load %s before, %s after\n",
                image.size(), blocks, kBlock, turns, loadBefore.c_str(), MachineLoad().c_str());
    std::printf("limit (the same block frames, bare, on a simulated mainframe's socket):  %7.2f MB/s  %7.1f us per block"
                "  %5.2f thread wake-ups per block\n",
                mb / rawS, 1e6 * rawS / double(blocks), Median(rawWakeups));
    std::printf("driver over simbus (DrvMainFrame::LoadModuleImage):                      %7.2f MB/s  %7.1f us per block"
                "  %5.2f thread wake-ups per block\n",
                mb / driverS, 1e6 * driverS / double(blocks), Median(driverWakeups));
    if (!usb.empty()) {
        double usbS = Median(usb);
        std::printf("driver over libusb through usbdevfs-bridge (umockdev's usbdevfs):       %7.2f MB/s  %7.1f us per block\n",
                    mb / usbS, 1e6 * usbS / double(blocks));
    }
    const double ratio = Median(ratios);
    std::printf("ratio simbus (driver throughput / limit, median of the turns): %.2f   goal: at least 0.75 (%s)\n", ratio,
                ratio >= 0.75 ? "met" : "not met");
    if (!usbRatios.empty())
        std::printf("ratio libusb (driver throughput / limit, median of the turns): %.2f   (the emulated kernel's cost "
                    "included; no goal)\n",
                    Median(usbRatios));
    else
        std::printf("ratio libusb: not measured (built without umockdev, so without usbdevfs-bridge)\n");
    return 0;
}

// Firmware image loading through the whole driver, against its limit.
//
// The driver: a client creates DrvMainFrame by class id, connects and hands a 4 MiB image
// record stream to LoadModuleImage, which sends it in 392-byte blocks (message 0x1075) to the
// simulated mainframe over simbus; the completion messages go along as in a real load.
// The limit: the same blocks as bare simbus frames (a bulk-in request, the 512-byte header,
// the 512-byte reply) written straight to a simulated mainframe's socket, one request at a
// time, with no driver between. A device takes one host connection, and the driver's USB kit
// takes every device on its bus, so the limit runs against an identical twin of the mainframe
// on a bus of its own; the two are measured in turns in the same run, so both see the same
// machine load, and each turn gives one ratio.
//
//   image_load_bench [MiB] [turns]      default 4 MiB, 5 turns; medians are printed
#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <korax3300sim/simulator.h>
#include <usb/simbus_wire.h>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/memstream.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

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

// The limit: the blocks of `image` as bare frames on the device's socket. Seconds, or -1.
double RawSeconds(const std::string& socketPath, const std::vector<uint8_t>& image) {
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
    close(fd);
    return seconds;
}

bool Register(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
    return reg && SUCCEEDED(reg());
}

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
    size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 4;
    int turns = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || turns <= 0) {
        std::fprintf(stderr, "usage: image_load_bench [MiB] [turns]\n");
        return 2;
    }
    std::string root = (fs::temp_directory_path() / "image-load-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) return 1;
    std::string bus = root + "/bus", twinBus = root + "/twin";
    setenv("KORAX3300_USB", "simbus", 1);
    setenv("KORAX3300_SIMBUS", bus.c_str(), 1);
    setenv("KORAX_LOCK_DIR", root.c_str(), 1);
    setenv("COMRT_REGISTRY", (root + "/registry").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    auto sim = StartSimulator(bus, "IES0004242");
    auto twin = StartSimulator(twinBus, "IES0004243");
    if (!sim || !twin) return 1;
    std::vector<uint8_t> image = ImageStream(mib * 1024 * 1024);
    size_t blocks = (image.size() + kBlock - 1) / kBlock;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!Register(SORVANE_DRIVER_PATH) || !Register(KORAX3300_DRIVER_PATH)) {
        std::fprintf(stderr, "image_load_bench: the servers could not be registered\n");
        return 1;
    }
    std::vector<double> raw, driver, ratios;
    int result = 0;
    {
        ComPtr<IDrvCtrlMainFrame> mainframe;
        ComPtr<IImageLoader> loader;
        CoCreateInstance(CLSID_DrvMainFrame, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvCtrlMainFrame,
                         reinterpret_cast<void**>(mainframe.GetAddressOf()));
        if (mainframe) mainframe->QueryInterface(IID_IImageLoader, reinterpret_cast<void**>(loader.GetAddressOf()));
        comrt::BStr name(u"IES0004242"), user(u"Upgrader"), password(u"quilt7182");
        HRESULT hr = E_FAIL;
        for (int i = 0; i < 500 && mainframe && FAILED(hr); ++i) {
            hr = mainframe->Connect(VortaConnectionType_USB, name.Get(), user.Get(), user.Get(), password.Get());
            if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (FAILED(hr) || !loader) {
            std::fprintf(stderr, "image_load_bench: connect failed: 0x%08X\n", uint32_t(hr));
            return 1;
        }
        for (int i = 0; i < turns && result == 0; ++i) {
            double r = RawSeconds(twinBus + "/IES0004243.sock", image);
            if (r < 0) {
                std::fprintf(stderr, "image_load_bench: the bare frames could not be exchanged\n");
                result = 1;
                break;
            }
            ComPtr<IStream> stream;
            comrt::CreateMemoryStream(image, stream.GetAddressOf());
            ComPtr<IImageLoaderProgress> progress;
            auto start = Clock::now();
            hr = loader->LoadModuleImage(0, 0, 3, 1, 7, stream.Get(), progress.GetAddressOf());
            double d = std::chrono::duration<double>(Clock::now() - start).count();
            if (FAILED(hr)) {
                std::fprintf(stderr, "image_load_bench: the load failed: 0x%08X\n", uint32_t(hr));
                result = 1;
                break;
            }
            raw.push_back(r), driver.push_back(d), ratios.push_back(r / d);
        }
        mainframe->Disconnect();
    }
    sim->Stop();
    twin->Stop();
    CoUninitialize();
    if (result) return result;
    fs::remove_all(root);

    double mb = double(image.size()) / 1e6, rawS = Median(raw), driverS = Median(driver);
    std::printf("image: %zu bytes in %zu blocks of %zu bytes; medians of %d turns\n", image.size(), blocks, kBlock,
                turns);
    std::printf("limit (the same block frames, bare, on a simulated mainframe's socket): %7.2f MB/s  %7.1f us per block\n",
                mb / rawS, 1e6 * rawS / double(blocks));
    std::printf("driver (DrvMainFrame::LoadModuleImage over simbus):                      %7.2f MB/s  %7.1f us per block\n",
                mb / driverS, 1e6 * driverS / double(blocks));
    std::printf("ratio (driver throughput / limit, median of the turns): %.2f   goal: at least 0.50\n", Median(ratios));
    return 0;
}

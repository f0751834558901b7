// Acquisitions from the simulated mainframe into the CSV and the HDF5 recording, end to end,
// against the device-read limit measured in the same run, and korax3300ctl's peak memory.
//
// Each measurement is one acquisition of 4 channels from korax3300-sim (a child process, on a
// private bus) by the registered driver, timed from the recorder's AcquisitionStateChanged(0),
// which comes right before the hand-over, to:
//   limit  the last sample handed to a recording whose format keeps nothing (the driver reads
//          the samples from the device, the recording only takes them off its hands);
//   CSV    the CSV recording's file whole in place (SweepsWritten), HDF5 likewise.
// Every measurement runs in a child process of its own (this program with --client), one after
// another: the driver lets one process at a time own the mainframes. The ratio of a format is
// limit time / its time (1 would be as fast as the device gives the samples).
// Memory: `korax3300ctl acquire` itself, its peak resident size (wait4) against an idle
// korax3300ctl: the same command on a sweep of 100 samples (driver, recording and HDF5 loaded).
//
//   acquisition_bench [MSAMPLES...]    default 1 10 32 (millions of samples per channel; the
//                                      ratios and memory are taken at 10, growth from the
//                                      smallest to the largest)
#include <Hdf5Recording.h>
#include <Korax3300Driver.h>
#include <SorvaneDriver.h>
#include <SorvaneRecording.h>

#include "recording_object.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/object.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSerial = "IES0007700";
constexpr DISPID kAcquisitionStateChanged = 3;
constexpr double kCsvGoal = 0.20, kHdf5Goal = 0.50, kMemoryGoalMiB = 64;

// ---- the client: one acquisition, timed ---------------------------------------------------------

// Takes the samples and keeps nothing: the limit's recording.
std::atomic<uint64_t> g_discarded{0};
std::atomic<int64_t> g_lastPiece{0};  // Clock ticks of the last piece taken
class CDiscard final : public recording::CSweepFormat {
public:
    HRESULT Begin(const recording::SweepDescription&, std::string*) override { return S_OK; }
    HRESULT Samples(size_t, uint64_t, std::span<const int16_t> s, std::string*) override {
        g_discarded += s.size();
        g_lastPiece = Clock::now().time_since_epoch().count();
        return S_OK;
    }
    HRESULT Finish(std::string*) override { return S_OK; }
    void Abandon() override {}
};
std::unique_ptr<recording::CSweepFormat> MakeDiscard() {
    return std::make_unique<CDiscard>();
}

// The recorder's events; the time of the first AcquisitionStateChanged(0) after a start.
class CStateSink final : public comrt::Object<CStateSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != kAcquisitionStateChanged || !p || p->cArgs < 1) return S_OK;
        comrt::Variant v(p->rgvarg[0]);
        if (FAILED(v.ChangeType(VT_I4))) return S_OK;
        std::lock_guard l(lock_);
        if (v.lVal != 0)
            running_ = true;
        else if (running_ && !ended_)
            ended_ = Clock::now();
        changed_.notify_all();
        return S_OK;
    }
    std::optional<Clock::time_point> Ended(Clock::time_point deadline) {
        std::unique_lock l(lock_);
        changed_.wait_until(l, deadline, [&] { return ended_.has_value(); });
        return ended_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool running_ = false;
    std::optional<Clock::time_point> ended_;
};

template <class I>
HRESULT FilePathAndWritten(IDispatch* r, const std::string& path, std::function<LONG()>* written,
                           std::function<std::string()>* error) {
    ComPtr<I> file;
    if (HRESULT hr = r->QueryInterface(I::kIID, reinterpret_cast<void**>(file.GetAddressOf())); FAILED(hr)) return hr;
    comrt::BStr p = comrt::BStr::FromUtf8(path);
    if (HRESULT hr = file->put_FilePath(p.Get()); FAILED(hr)) return hr;
    *written = [file] {
        LONG n = 0;
        file->get_SweepsWritten(&n);
        return n;
    };
    *error = [file] {
        comrt::BStr e;
        file->get_LastError(e.GetAddressOf());
        return e.Utf8();
    };
    return S_OK;
}

// One acquisition of `samples` per channel into `format` (limit, csv, hdf5) at `path`; prints
// the seconds from the acquisition's end to the data all taken (limit) or the file whole.
int Client(const std::string& format, long samples, const std::string& path) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = 1;
    {
        ComPtr<IDrvCtrlMainFrame> mf;
        if (FAILED(CoCreateInstance(CLSID_DrvMainFrame, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvCtrlMainFrame,
                                    reinterpret_cast<void**>(mf.GetAddressOf())))) {
            std::fprintf(stderr, "acquisition_bench: the driver is not registered\n");
            return 1;
        }
        comrt::BStr name = comrt::BStr::FromUtf8(kSerial), empty(u"");
        HRESULT hr = E_FAIL;
        for (int i = 0; i < 500 && FAILED(hr); ++i) {  // the driver finds the device on a thread of its own
            hr = mf->Connect(VortaConnectionType_USB, name.Get(), empty.Get(), empty.Get(), empty.Get());
            if (FAILED(hr)) std::this_thread::sleep_for(20ms);
        }
        ComPtr<IDrvCtrlRecorder> recorder;
        if (FAILED(hr) || FAILED(mf->get_Recorder(1, recorder.GetAddressOf())) ||
            FAILED(recorder->SetSweepSettings(0x1, LONG(samples), 0, 0, VortaSweepMode_PreTrigger, VARIANT_FALSE, 0, 0,
                                              0))) {
            std::fprintf(stderr, "acquisition_bench: connecting and setting the sweep failed (0x%08X)\n", unsigned(hr));
            return 1;
        }
        ComPtr<CStateSink> sink;
        comrt::MakeObject(sink);
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        recorder->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf()));
        container->FindConnectionPoint(DIID__IDrvCtrlRecorderEvents, point.GetAddressOf());
        point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie);

        ComPtr<IDispatch> recording;
        std::function<LONG()> written;
        std::function<std::string()> error;
        if (format == "limit") {
            recording::CreateFileRecording<ICsvRecording>(&MakeDiscard, "Discard", nullptr,
                                                          IID_PPV_ARGS(recording.GetAddressOf()));
            std::function<LONG()> finished;
            FilePathAndWritten<ICsvRecording>(recording.Get(), "/dev/null", &finished, &error);
            written = [samples] { return g_discarded.load() == uint64_t(samples) * 4 ? 1 : 0; };
        } else {
            const CLSID& clsid = format == "csv" ? CLSID_CsvRecording : CLSID_Hdf5Recording;
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(recording.GetAddressOf()));
            if (SUCCEEDED(hr))
                hr = format == "csv" ? FilePathAndWritten<ICsvRecording>(recording.Get(), path, &written, &error)
                                     : FilePathAndWritten<IHdf5Recording>(recording.Get(), path, &written, &error);
            if (FAILED(hr)) {
                std::fprintf(stderr, "acquisition_bench: the %s recording is not available (0x%08X)\n", format.c_str(),
                             unsigned(hr));
                return 1;
            }
        }
        if (FAILED(mf->CreateRecording(recording.Get(), VARIANT_FALSE)) ||
            FAILED(recorder->ControlAcquisition(VortaAcquisitionCommand_Run)) || FAILED(mf->SimultaneousExecute())) {
            std::fprintf(stderr, "acquisition_bench: the acquisition did not start\n");
            return 1;
        }
        auto ended = sink->Ended(Clock::now() + 600s);
        bool done = false;
        while (ended && Clock::now() < *ended + 600s && !(done = written() > 0) && error().empty())
            std::this_thread::sleep_for(1ms);
        if (done) {
            const Clock::time_point end =
                format == "limit" ? Clock::time_point(Clock::duration(g_lastPiece.load())) : Clock::now();
            std::printf("%.6f\n", std::chrono::duration<double>(end - *ended).count());
            result = 0;
        } else {
            std::fprintf(stderr, "acquisition_bench: no sweep: %s\n", error().c_str());
        }
        point->Unadvise(cookie);
        mf->Disconnect();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return result;
}

// ---- the parent ---------------------------------------------------------------------------------

struct Run {
    int exit = -1;
    std::string out;
    double maxRssMiB = 0;
};

// A child with the private bus and registry in its environment; its output and peak memory.
Run Spawn(std::vector<std::string> argv, const fs::path& out) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Run r;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxRssMiB = double(usage.ru_maxrss) / 1024.0;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    r.out = s.str();
    return r;
}

double Seconds(const std::string& self, const std::string& format, long samples, const fs::path& dir) {
    const fs::path file = dir / (format == "hdf5" ? "sweep.h5" : "sweep.csv");
    Run r = Spawn({self, "--client", format, std::to_string(samples), file.string()}, dir / "client.out");
    fs::remove(file);
    if (r.exit != 0) return -1;
    return std::atof(r.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--client") return Client(argv[2], std::atol(argv[3]), argv[4]);
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]) * 1000000L);
    if (sizes.empty()) sizes = {1000000, 10000000, 32000000};
    for (long n : sizes)
        if (n < 1000000 || n > 32000000) {
            std::fprintf(stderr, "usage: acquisition_bench [MSAMPLES...]   (1 to 32 million samples per channel)\n");
            return 2;
        }
    std::sort(sizes.begin(), sizes.end());
    const long reference = std::find(sizes.begin(), sizes.end(), 10000000L) != sizes.end() ? 10000000L : sizes.back();

    std::string root = (fs::temp_directory_path() / "acquisition-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) return 1;
    const fs::path dir = root, bus = dir / "bus";
    fs::create_directories(bus);
    fs::permissions(bus, fs::perms::owner_all, fs::perm_options::replace);
    setenv("KORAX3300_USB", "simbus", 1);
    setenv("KORAX3300_SIMBUS", bus.c_str(), 1);
    setenv("KORAX_LOCK_DIR", root.c_str(), 1);
    setenv("COMRT_REGISTRY", (dir / "registry").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';

    Run reg = Spawn({REGSVR, SORVANE_DRIVER_PATH, KORAX3300_DRIVER_PATH, CSV_RECORDING_PATH, HDF5_RECORDING_PATH},
                    dir / "regsvr.out");
    if (reg.exit != 0) {
        std::fprintf(stderr, "acquisition_bench: the servers could not be registered\n%s", reg.out.c_str());
        return 1;
    }
    pid_t sim;
    std::string simBus = bus.string();
    const char* simArgs[] = {KORAX3300_SIM, "--simbus", simBus.c_str(), "--serial", kSerial, nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, (dir / "sim.log").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&sim, KORAX3300_SIM, &quiet, nullptr, const_cast<char**>(simArgs), environ) != 0) return 1;
    for (int i = 0; i < 500 && !fs::exists(bus / (std::string(kSerial) + ".sock")); ++i)
        std::this_thread::sleep_for(10ms);

    std::printf(
        "acquisition_bench: 4 channels from korax3300-sim; times from the end of the acquisition to the\n"
        "samples all taken (limit: a recording that keeps nothing) or the file whole in place\n\n");
    std::printf("%10s  %-20s  %-28s  %-28s\n", "samples", "limit", "CSV (ratio, goal >= 0.20)",
                "HDF5 (ratio, goal >= 0.50)");
    std::map<long, std::array<double, 3>> times;
    bool failed = false;
    for (long samples : sizes) {
        std::array<double, 3> t{};
        const char* formats[] = {"limit", "csv", "hdf5"};
        for (size_t f = 0; f < 3; ++f) {
            t[f] = Seconds(self, formats[f], samples, dir);
            failed = failed || t[f] <= 0;
        }
        times[samples] = t;
        const double rate = double(samples) * 4 / t[0] / 1e6;
        std::printf("%10ld  %6.3f s %6.1f MS/s  %6.3f s  %5.2f %-13s  %6.3f s  %5.2f %s\n", samples, t[0], rate, t[1],
                    t[0] / t[1], t[0] / t[1] >= kCsvGoal ? "(met)" : "(missed)", t[2], t[0] / t[2],
                    t[0] / t[2] >= kHdf5Goal ? "(met)" : "(missed)");
        std::fflush(stdout);
    }
    if (sizes.size() > 1) {
        const long a = sizes.front(), b = sizes.back();
        auto growth = [&](size_t f) { return (times[b][f] / double(b)) / (times[a][f] / double(a)); };
        std::printf(
            "\ngrowth %ld -> %ld samples, time per sample: limit x%.2f, CSV x%.2f, HDF5 x%.2f "
            "(goal: linear, about x1)\n",
            a, b, growth(0), growth(1), growth(2));
    }

    // korax3300ctl's peak memory, against the same command on a sweep of 100 samples.
    std::printf("\nkorax3300ctl acquire, peak memory above an idle korax3300ctl (goal: under %.0f MiB)\n",
                kMemoryGoalMiB);
    for (const char* format : {"csv", "hdf5"}) {
        const fs::path file = dir / (std::string("ctl.") + (std::string(format) == "hdf5" ? "h5" : "csv"));
        auto ctl = [&](long samples) {
            Run r = Spawn({KORAX3300CTL, "acquire", kSerial, "--samples", std::to_string(samples), "--format", format,
                           "--out", file.string()},
                          dir / "ctl.out");
            fs::remove(file);
            if (r.exit != 0)
                std::fprintf(stderr, "acquisition_bench: korax3300ctl exited %d\n%s", r.exit, r.out.c_str());
            failed = failed || r.exit != 0;
            return r.maxRssMiB;
        };
        const double idle = ctl(100);
        for (long samples : {reference, sizes.back()}) {
            const double peak = ctl(samples);
            std::printf("  %-4s %10ld samples x 4: %7.1f MiB (idle %5.1f MiB): %+6.1f MiB %s\n", format, samples, peak,
                        idle, peak - idle, peak - idle < kMemoryGoalMiB ? "(met)" : "(missed)");
            if (samples == sizes.back()) break;
        }
        std::fflush(stdout);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    fs::remove_all(dir);
    return failed ? 1 : 0;
}

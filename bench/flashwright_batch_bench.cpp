// Batch upgrade benchmark: `flashwright --batch` against the least the driver's rules allow.
//
//  1. Korax3300: the program as a user runs it, through the registered Korax3300 driver, on n
//     simulated mainframes (korax3300-sim's device model in this process, on a private bus), each
//     named with --mainframe: log-on, upload of a 256 KiB image, reboot, the wait for it, the
//     versions read again. For 1, 4 and 16 mainframes the median wall time is printed against the
//     floor of that run, computed from its settings:
//       U  the upload of the image through the driver's one connection, alone: korax3300ctl
//          load of the same image, from its first to its last block as the device saw them
//          (median of the turns, measured in this run);
//       R  the simulated mainframe's reboot delay (the device answers every request at once:
//          no other device waits);
//       T  the 1000 ms the driver keeps its registry locked for every mainframe object it
//          destroys; an upgrade destroys at least one per mainframe.
//     Uploads take turns on the one connection, teardowns take turns on the registry lock, and a
//     mainframe's object can go only after its reboot, so n mainframes take at least
//     max(U + R + n T, n U + R + T).
//     For the median 16-mainframe run the breakdown follows, from the device's trace and the
//     driver's log: log-ons, uploads, reboot waits, the driver's object teardowns.
//  2. A driver that allows parallel connections (the network driver's test double, in-process
//     through the same batch code): every load takes 500 ms, every reboot 200 ms, so the
//     sessions' own cost shows beside ideal parallel scaling (a ratio of 1).
//
//     flashwright_batch_bench [RUNS]   (default 3; the median counts; private folders and registry)
//
// Goals: ours / floor <= 1.3 for 1, 4 and 16 Korax3300 mainframes; with parallel connections,
// 16 mainframes within twice the one-mainframe time.
#include "batch_mode.h"
#include "net_driver_double.h"
#include "vss_machine_load.h"

#include <korax3300sim/simulator.h>
#include <nlohmann/json.hpp>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/registry.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 256 * 1024;
constexpr uint32_t kRebootDelayMs = 1000;
constexpr double kTeardownSeconds = 1.0;  // the driver's registry wait per destroyed mainframe object
constexpr double kGoal = 1.3;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "flashwright_batch_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

// Starts argv with the environment plus `env`, standard output to `out` (or /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out = {}) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.push_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp, argv;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Check(rc == 0, "cannot start " + args[0]);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Folder {
    fs::path root, bus, lock, registry, driverLog;
};

Folder MakeFolder() {
    std::string pattern = (fs::temp_directory_path() / "fwbatchbench.XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    const fs::path root = pattern;
    Folder f{root, root / "bus", root / "lock", root / "registry", root / "driverlog"};
    for (const fs::path& p : {f.bus, f.lock, f.root / "nobus"}) {
        fs::create_directories(p);
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    }
    return f;
}

std::string Package(const Folder& f) {
    const fs::path dir = f.root / "package";
    fs::create_directories(dir / "fw");
    std::ofstream(dir / "images.ini") << "[Info]\nSystemType=Korax3300\nVersion=2.11.200\n[KORAX3300.Final]\n"
                                         "Version=2.11.200\nFile=fw/final.bin\n";
    std::string image(kImageBytes, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(dir / "fw" / "final.bin", std::ios::binary) << image;
    const std::string package = (f.root / "bench.sesw").string();
    Check(Wait(Spawn({VSSTOOL, "pack", "--force", package, dir.string()}, {})) == 0, "vsstool pack failed");
    return package;
}

std::vector<std::string> ChildEnvironment(const Folder& f) {
    return {"COMRT_REGISTRY=" + f.registry.string(),
            "KORAX3300_USB=simbus",
            "KORAX3300_SIMBUS=" + f.bus.string(),
            "KORAX_LOCK_DIR=" + f.lock.string(),
            "KORAX3300_UPGRADER_PASSWORD=BrindleyZ",
            "FLASHWRIGHT_INSTANCE=fwbatchbench." + std::to_string(getpid()),
            "XDG_STATE_HOME=" + (f.root / "state").string(),
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
}

// Milliseconds of CLOCK_BOOTTIME, the clock of the driver log's tick counts (32 bits, as logged).
uint32_t BootTicks() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

// What the simulated mainframes and the driver log said during one run, in seconds since its start.
class Trace {
public:
    void Start() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        start_ = Clock::now();
        startTicks_ = BootTicks();
    }
    void Line(std::string_view line) {
        const double at = std::chrono::duration<double>(Clock::now() - start_).count();
        std::lock_guard lock(mutex_);
        lines_.emplace_back(at, std::string(line));
    }
    std::vector<std::pair<double, std::string>> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A driver log entry's tick count as seconds since the start.
    double FromTicks(uint32_t ticks) const { return static_cast<int32_t>(ticks - startTicks_) / 1000.0; }

private:
    std::mutex mutex_;
    Clock::time_point start_;
    uint32_t startTicks_ = 0;
    std::vector<std::pair<double, std::string>> lines_;
};

// When things happened to one mainframe, from the device's log and trace lines.
struct DeviceEvents {
    std::vector<double> logOns, closes, uploadStarts, uploadEnds, reboots, attaches;
};

std::map<std::string, DeviceEvents> EventsBySerial(const std::vector<std::pair<double, std::string>>& lines) {
    std::map<std::string, DeviceEvents> events;
    for (const auto& [at, line] : lines) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        DeviceEvents& e = events[line.substr(0, colon)];
        const std::string_view what = std::string_view(line).substr(colon + 2);
        if (what.starts_with("log-on of user")) e.logOns.push_back(at);
        else if (what.starts_with("<- 0xFFFF close")) e.closes.push_back(at);
        else if (what.starts_with("firmware upload started")) e.uploadStarts.push_back(at);
        else if (what.starts_with("firmware image complete")) e.uploadEnds.push_back(at);
        else if (what.starts_with("reboot requested")) e.reboots.push_back(at);
        else if (what.starts_with("attached at")) e.attaches.push_back(at);
    }
    return events;
}

std::unique_ptr<korax3300sim::Simulator> StartSimulator(const Folder& f, const std::vector<std::string>& serials,
                                                        Trace& trace) {
    korax3300sim::SimulatorOptions o;
    o.folder = f.bus.string();
    o.trace = true;
    o.log = [&trace](std::string_view line) { trace.Line(line); };
    for (const std::string& serial : serials) {
        korax3300sim::MainframeConfig c;
        c.serial = serial;
        c.rebootDelayMs = kRebootDelayMs;
        o.mainframes.push_back(c);
    }
    std::string error;
    auto sim = korax3300sim::Simulator::Start(std::move(o), &error);
    Check(sim != nullptr, "the simulator did not start: " + error);
    return sim;
}

std::vector<std::string> Serials(int n, int round) {
    std::vector<std::string> serials;
    for (int i = 0; i < n; ++i) serials.push_back("IES" + std::to_string(2000000 + round * 100 + i));
    return serials;
}

// U: the image loaded alone by korax3300ctl, first to last block as the device saw them.
double BareUploadSeconds(const Folder& f, const std::string& imageFile, int round) {
    Trace trace;
    const std::vector<std::string> serials = Serials(1, 90 + round);
    auto sim = StartSimulator(f, serials, trace);
    trace.Start();
    const int rc = Wait(Spawn({KORAX3300CTL, "load", serials[0], imageFile}, ChildEnvironment(f)));
    sim->Stop();
    Check(rc == 0, "korax3300ctl load failed with " + std::to_string(rc));
    const DeviceEvents e = EventsBySerial(trace.Lines())[serials[0]];
    Check(!e.uploadStarts.empty() && !e.uploadEnds.empty(), "the bare upload was not seen whole");
    return e.uploadEnds.back() - e.uploadStarts.front();
}

struct KoraxRunResult {
    double seconds = 0;
    std::vector<std::pair<double, std::string>> deviceLines;
    std::vector<std::pair<double, std::string>> driverEntries;  // tick count as seconds, entry text
};

// One batch run over n simulated Korax3300 mainframes named on the command line.
KoraxRunResult KoraxRun(const Folder& f, const std::string& package, int n, int round) {
    Trace trace;
    const std::vector<std::string> serials = Serials(n, round);
    auto sim = StartSimulator(f, serials, trace);
    fs::remove_all(f.driverLog);
    const fs::path report = f.root / "report.json";
    std::vector<std::string> args = {FLASHWRIGHT, "--batch", package, "--json", report.string()};
    for (const std::string& serial : serials) args.insert(args.end(), {"--mainframe", "KORAX3300_" + serial});
    trace.Start();
    const auto start = Clock::now();
    const int rc = Wait(Spawn(args, ChildEnvironment(f)));
    KoraxRunResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sim->Stop();
    Check(rc == 0, "flashwright --batch failed with " + std::to_string(rc) + ": " + ReadText(report));
    const std::string json = ReadText(report);
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    size_t upgraded = 0;
    if (parsed.is_object())
        for (const nlohmann::ordered_json& m : parsed["mainframes"])
            if (m["result"] == "upgraded" && m["rebooted"] == true) ++upgraded;
    Check(upgraded == static_cast<size_t>(n), "not every mainframe was upgraded: " + json);
    result.deviceLines = trace.Lines();
    for (const char* file : {"Korax3300Driver0.log", "Korax3300Driver1.log"}) {
        std::ifstream in(f.driverLog / file);
        for (std::string line; std::getline(in, line);) {
            // "<tick count> Mainframe object NAME ..."
            const size_t at = line.find(" Mainframe object ");
            if (at == std::string::npos || at == 0 || line.find_first_not_of("0123456789") != at) continue;
            result.driverEntries.emplace_back(trace.FromTicks(static_cast<uint32_t>(std::stoull(line.substr(0, at)))),
                                              line.substr(at + 1));
        }
    }
    std::sort(result.driverEntries.begin(), result.driverEntries.end());
    return result;
}

double FloorSeconds(int n, double upload) {
    const double r = kRebootDelayMs / 1000.0;
    return std::max(upload + r + n * kTeardownSeconds, n * upload + r + kTeardownSeconds);
}

// Where the time of one run went, from the device's trace and the driver's log.
void PrintBreakdown(const KoraxRunResult& run, double bareUpload) {
    const std::map<std::string, DeviceEvents> events = EventsBySerial(run.deviceLines);
    double logOn = 0, upload = 0, toReboot = 0, rebootWait = 0, backToVerify = 0, verify = 0;
    size_t logOns = 0, uploads = 0, mainframes = 0;
    for (const auto& [serial, e] : events) {
        if (e.uploadStarts.empty() || e.uploadEnds.empty() || e.reboots.empty() || e.logOns.size() < 2) continue;
        ++mainframes;
        logOns += e.logOns.size();
        uploads += e.uploadStarts.size();
        logOn += e.uploadStarts.front() - e.logOns.front();
        upload += e.uploadEnds.back() - e.uploadStarts.front();
        toReboot += e.reboots.front() - e.uploadEnds.back();
        const auto back = std::upper_bound(e.attaches.begin(), e.attaches.end(), e.reboots.front());
        const auto close = std::upper_bound(e.closes.begin(), e.closes.end(), e.logOns.back());
        if (back != e.attaches.end()) {
            rebootWait += *back - e.reboots.front();
            backToVerify += e.logOns.back() - *back;
        }
        if (close != e.closes.end()) verify += *close - e.logOns.back();
    }
    size_t made = 0, destroyed = 0;
    double firstTeardown = -1, lastTeardownEnd = 0;
    for (const auto& [at, entry] : run.driverEntries) {
        if (entry.find(" made") != std::string::npos) ++made;
        if (entry.find(" leaves the registry") == std::string::npos) continue;
        ++destroyed;
        if (firstTeardown < 0) firstTeardown = at;
        lastTeardownEnd = std::max(lastTeardownEnd, at + kTeardownSeconds);
    }
    const double m = std::max<size_t>(mainframes, 1);
    std::printf("  breakdown of that run (%.2f s; from the device's trace and the driver's log; per mainframe the mean):\n",
                run.seconds);
    std::printf("    log-ons          %zu (before the upload and after the reboot); the first to the upload's start "
                "(account, defaults, plan) %.0f ms, the one after the reboot to its close %.0f ms\n",
                logOns, 1000 * logOn / m, 1000 * verify / m);
    std::printf("    uploads          %zu, %.0f ms each (alone %.0f ms), %.2f s on the one connection in all; from the "
                "last block to the reboot %.0f ms\n",
                uploads, 1000 * upload / m, 1000 * bareUpload, upload, 1000 * toReboot / m);
    std::printf("    reboot waits     %.0f ms until the mainframe is back (its reboot delay %u ms), then %.0f ms until "
                "its log-on (the connection's turn, behind teardowns)\n",
                1000 * rebootWait / m, kRebootDelayMs, 1000 * backToVerify / m);
    std::printf("    object teardowns %zu mainframe objects made, %zu destroyed: %.1f s of registry waits, from %.2f s to "
                "%.2f s of the run\n",
                made, destroyed, destroyed * kTeardownSeconds, firstTeardown, lastTeardownEnd);
    std::fflush(stdout);
}

// One in-process batch run over n mainframes of the network driver's double.
double ParallelRun(netdouble::Control* net, const std::string& package, int n) {
    net->Clear();
    for (int i = 0; i < n; ++i) {
        netdouble::Mainframe m;
        m.address = "10.0.1." + std::to_string(i + 1);
        m.name = "CAS-" + std::to_string(i + 1);
        m.modules = {{{"Slot 1", "CPU", "Main", 1, 0, 0}}};
        m.loadMs = 500;
        m.rebootMs = 200;
        net->AddMainframe(m);
    }
    flashwright::BatchOptions options;
    options.package = package;
    options.all = true;
    options.bounds.settleMs = 200;
    std::FILE* sink = std::fopen("/dev/null", "w");
    flashwright::BatchIo io;
    io.out = io.err = sink;
    const auto start = Clock::now();
    const int rc = flashwright::RunBatch(options, io);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(sink);
    Check(rc == 0, "the parallel batch failed with " + std::to_string(rc));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Folder f = MakeFolder();
    setenv("COMRT_REGISTRY", f.registry.c_str(), 1);
    setenv("XDG_STATE_HOME", (f.root / "state").c_str(), 1);
    // Registered from a child whose USB kit looks at an empty bus: this process never loads the
    // Korax3300 driver, whose kit would hold the simulated devices.
    Check(Wait(Spawn({REGSVR, VSSSTORE_LIBRARY, SORVANE_DRIVER_LIBRARY, KORAX3300_DRIVER_LIBRARY},
                     {"KORAX3300_USB=simbus", "KORAX3300_SIMBUS=" + (f.root / "nobus").string(),
                      "KORAX_LOCK_DIR=" + f.lock.string()})) == 0,
          "regsvr failed");
    Check(comrt::registry::SetValue("Software\\Tarkon\\Korax3300Driver", "LogFolder", f.driverLog.string()) == S_OK,
          "the driver's log folder cannot be set");
    const std::string package = Package(f);
    Check(Wait(Spawn({FLASHWRIGHT, package, "-exportsegmented=KORAX3300.Final"}, ChildEnvironment(f))) == 0,
          "the image cannot be exported");
    const std::string imageFile = (f.root / "KORAX3300.Final.bin").string();

    std::printf("flashwright --batch: wall time against the floor of the run (median of %d runs; machine load %s)\n", runs,
                MachineLoad().c_str());
    std::vector<double> bare;
    for (int r = 0; r < runs; ++r) bare.push_back(BareUploadSeconds(f, imageFile, r));
    const double upload = Median(bare);
    std::printf(
        "Korax3300 driver, korax3300-sim in this process, %zu KiB image, %u ms reboots, each mainframe named with "
        "--mainframe;\nfloor = max(U + R + n T, n U + R + T): U %.0f ms the upload alone (korax3300ctl load), R the "
        "reboot delay, T 1000 ms per destroyed mainframe object\n",
        kImageBytes / 1024, kRebootDelayMs, 1000 * upload);
    bool met = true;
    for (int n : {1, 4, 16}) {
        std::vector<KoraxRunResult> results;
        for (int r = 0; r < runs; ++r) results.push_back(KoraxRun(f, package, n, r));
        std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
        const KoraxRunResult& median = results[results.size() / 2];
        const double floor = FloorSeconds(n, upload);
        const double ratio = median.seconds / floor;
        met = met && ratio <= kGoal;
        std::printf("  %2d mainframes  %7.2f s  floor %6.2f s  ours/floor %5.2f (goal <= %.1f: %s)\n", n, median.seconds,
                    floor, ratio, kGoal, ratio <= kGoal ? "met" : "not met");
        std::fflush(stdout);
        if (n == 16) PrintBreakdown(median, upload);
    }
    std::printf("goal: ours/floor <= %.1f for 1, 4 and 16 mainframes: %s\n", kGoal, met ? "met" : "not met");

    Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK, "no apartment");
    void* library = dlopen(NET_DRIVER_DOUBLE_LIBRARY, RTLD_NOW);
    Check(library != nullptr, "the network driver double cannot be loaded");
    Check(reinterpret_cast<PFN_DllRegisterServer>(dlsym(library, "DllRegisterServer"))() == S_OK,
          "the double cannot be registered");
    netdouble::Control* net = reinterpret_cast<NetDriverDoubleControlFn>(dlsym(library, "NetDriverDoubleControl"))();
    comrt::registry::SetValue("Software\\Tarkon\\Flashwright", "UpgraderPassword", "upgrader");
    const std::string parallelPackage = (f.root / "parallel.sesw").string();
    {
        const fs::path dir = f.root / "parallel";
        fs::create_directories(dir);
        std::ofstream(dir / "images.ini") << "[Info]\nSystemType=Castrel\nVersion=2\n[CPU.Main]\nVersion=2.0\n"
                                             "File=fw.hex\n";
        std::ofstream(dir / "fw.hex") << ":0400000001020304F2\r\n:00000001FF\r\n";
        Check(Wait(Spawn({VSSTOOL, "pack", "--force", parallelPackage, dir.string()}, {})) == 0, "vsstool pack failed");
    }
    std::printf(
        "A driver with parallel connections (the network driver's double, --all): 500 ms per load, 200 ms per "
        "reboot:\n");
    double one = 0, ratio = 0;
    for (int n : {1, 4, 16}) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) times.push_back(ParallelRun(net, parallelPackage, n));
        const double median = Median(times);
        if (n == 1) one = median;
        ratio = median / one;
        std::printf("  %2d mainframes  %7.2f s  %5.2f x the one-mainframe time\n", n, median, ratio);
        std::fflush(stdout);
    }
    std::printf("goal: 16 mainframes within 2 x the one-mainframe time with parallel connections: %s (%.2f)\n",
                ratio <= 2.0 ? "met" : "not met", ratio);
    std::printf("machine load at the end: %s\n", MachineLoad().c_str());
    CoUninitialize();
    fs::remove_all(f.root);
    return 0;
}

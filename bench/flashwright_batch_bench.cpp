// Batch upgrade benchmark: how the wall time of `flashwright --batch --all` grows with the
// number of mainframes, for 1, 4 and 16 of them, against the one-mainframe time.
//
//  1. Korax3300: the program as a user runs it, through the registered Korax3300 driver, on
//     korax3300-sim mainframes (a child process on a private bus) with a 256 KiB image: log-on,
//     upload, reboot, the wait for it, the versions read again. The driver allows one
//     connection per process, so log-ons and uploads take turns; reboots and waits overlap.
//  2. A driver that allows parallel connections (the network driver's test double, in-process
//     through the same batch code): every load takes 500 ms, every reboot 200 ms, so the
//     sessions' own cost shows beside ideal parallel scaling (a ratio of 1).
//
//     flashwright_batch_bench [RUNS]   (default 3; the median counts; private folders and registry)
//
// Goal: with parallel connections, 16 mainframes take at most twice the one-mainframe time;
// with the Korax3300 driver the time grows with the serialised log-on and upload only.
#include "batch_mode.h"
#include "net_driver_double.h"

#include <nlohmann/json.hpp>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/registry.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    return v[v.size() / 2];
}

struct Folder {
    fs::path root, bus, lock, registry;
};

Folder MakeFolder() {
    std::string pattern = (fs::temp_directory_path() / "fwbatchbench.XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    Folder f{pattern, fs::path(pattern) / "bus", fs::path(pattern) / "lock", fs::path(pattern) / "registry"};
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
    std::string image(256 * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(dir / "fw" / "final.bin", std::ios::binary) << image;
    const std::string package = (f.root / "bench.sesw").string();
    Check(Wait(Spawn({VSSTOOL, "pack", "--force", package, dir.string()}, {})) == 0, "vsstool pack failed");
    return package;
}

// One batch run over n simulated Korax3300 mainframes: the wall time of flashwright, seconds.
double KoraxRun(const Folder& f, const std::string& package, int n, int round) {
    std::vector<std::string> sim = {KORAX3300_SIM, "--simbus", f.bus.string()};
    for (int i = 0; i < n; ++i) {
        if (i > 0) sim.push_back("--mainframe");
        sim.push_back("--serial");
        sim.push_back("IES" + std::to_string(2000000 + round * 100 + i));
    }
    const fs::path ready = f.root / "sim.out";
    fs::remove(ready);
    const pid_t simulator = Spawn(sim, {}, ready.string());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ReadText(ready).find("ready\n") == std::string::npos) {
        Check(Clock::now() < deadline, "the simulator did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> env = {"COMRT_REGISTRY=" + f.registry.string(),
                                          "KORAX3300_USB=simbus",
                                          "KORAX3300_SIMBUS=" + f.bus.string(),
                                          "KORAX_LOCK_DIR=" + f.lock.string(),
                                          "KORAX3300_UPGRADER_PASSWORD=BrindleyZ",
                                          "FLASHWRIGHT_INSTANCE=fwbatchbench." + std::to_string(getpid()),
                                          "DISPLAY=",
                                          "WAYLAND_DISPLAY="};
    const fs::path report = f.root / "report.json";
    const auto start = Clock::now();
    // The simulator's mainframes are all attached before the run: the one-second settle time of
    // the earlier discovery keeps the figures comparable.
    const int rc = Wait(
        Spawn({FLASHWRIGHT, "--batch", package, "--all", "--settle", "1", "--json", report.string()}, env));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(simulator, SIGTERM);
    Wait(simulator);
    Check(rc == 0, "flashwright --batch failed with " + std::to_string(rc) + ": " + ReadText(report));
    const std::string json = ReadText(report);
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    size_t upgraded = 0;
    if (parsed.is_object())
        for (const nlohmann::ordered_json& m : parsed["mainframes"])
            if (m["result"] == "upgraded" && m["rebooted"] == true) ++upgraded;
    Check(upgraded == static_cast<size_t>(n), "not every mainframe was upgraded: " + json);
    return seconds;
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

// Medians of `runs` runs for 1, 4 and 16 mainframes, printed against the one-mainframe time;
// returns the ratio of the last.
double MeasureCounts(int runs, const std::function<double(int n, int round)>& run) {
    double one = 0, ratio = 0;
    for (int n : {1, 4, 16}) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) times.push_back(run(n, r));
        const double median = Median(times);
        if (n == 1) one = median;
        ratio = median / one;
        std::printf("  %2d mainframes  %7.2f s  %5.2f x the one-mainframe time  %6.2f s per mainframe\n", n, median,
                    ratio, median / n);
        std::fflush(stdout);
    }
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Folder f = MakeFolder();
    setenv("COMRT_REGISTRY", f.registry.c_str(), 1);
    // Registered from a child whose USB kit looks at an empty bus: this process never loads the
    // Korax3300 driver, whose kit would hold the simulated devices.
    Check(Wait(Spawn({REGSVR, VSSSTORE_LIBRARY, SORVANE_DRIVER_LIBRARY, KORAX3300_DRIVER_LIBRARY},
                     {"KORAX3300_USB=simbus", "KORAX3300_SIMBUS=" + (f.root / "nobus").string(),
                      "KORAX_LOCK_DIR=" + f.lock.string()})) == 0,
          "regsvr failed");
    const std::string package = Package(f);

    std::printf("flashwright --batch --all: wall time by number of mainframes (median of %d runs)\n", runs);
    std::printf(
        "Korax3300 driver, korax3300-sim, 256 KiB image (log-on and upload take turns: one connection "
        "per process):\n");
    MeasureCounts(runs, [&](int n, int round) { return KoraxRun(f, package, n, round); });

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
        "A driver with parallel connections (the network driver's double): 500 ms per load, 200 ms per "
        "reboot:\n");
    const double goalRatio = MeasureCounts(runs, [&](int n, int) { return ParallelRun(net, parallelPackage, n); });
    std::printf("goal: 16 mainframes within 2 x the one-mainframe time with parallel connections: %s (%.2f)\n",
                goalRatio <= 2.0 ? "met" : "not met", goalRatio);
    CoUninitialize();
    fs::remove_all(f.root);
    return 0;
}

// Export benchmark: flashwright's whole process (start, open the package through VSSFiles,
// decode the image, write the load data) against srec_cat (srecord) and objcopy (binutils)
// turning the same image file into the same binary. The limit is copying the file (cp). Every
// output is compared with the original bytes, so the peers check our decoding as well.
//
//  - 16 MiB Intel HEX, S-record and raw files against both peers;
//  - 128 MiB raw and S-record files against objcopy (srec_cat needs seconds per run there),
//    with the peak resident memory of each process (wait4's rusage).
// In-process decode times of the 16 MiB files show what the text parse itself costs.
//
//     flashwright_bench [RUNS]     (default 11; the tools take turns run by run and the median
//                                  run counts; a private folder and registry)
//
// Goals, printed beside each ratio: on HEX and S-records at most a fifth of the faster peer's
// time (of objcopy's on 128 MiB); on raw images at most objcopy's time, with resident memory
// the image's size plus a constant.
#include "image_decoder.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace flashwright;

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kLargeFileSize = 128u << 20;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "flashwright_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct RunResult {
    int exitCode = -1;
    double seconds = 0;
    long peakKiB = 0;  // largest resident set of the process
};

// Runs argv[0] with argv (stdout and stderr to /dev/null): its exit code, wall time and peak
// resident memory.
RunResult Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    RunResult result;
    const auto t0 = Clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peakKiB = usage.ru_maxrss;
    return result;
}

// The tools are started by a small process forked before the benchmark holds any data: a
// child's peak resident memory counts that of the process it was started from (the memory it
// ran on until its exec), which would be the hundreds of MiB of test data here.
class CSpawner {
public:
    void Start() {
        int requests[2], answers[2];
        Check(pipe(requests) == 0 && pipe(answers) == 0, "cannot make pipes");
        pid_ = fork();
        Check(pid_ >= 0, "cannot fork");
        if (pid_ == 0) {
            close(requests[1]);
            close(answers[0]);
            Serve(requests[0], answers[1]);
            _exit(0);
        }
        close(requests[0]);
        close(answers[1]);
        to_ = requests[1];
        from_ = answers[0];
    }
    ~CSpawner() {
        if (pid_ <= 0) return;
        close(to_);
        close(from_);
        waitpid(pid_, nullptr, 0);
    }
    RunResult Run(const std::vector<std::string>& args) {
        std::string request;
        for (const std::string& a : args) request += a + '\0';
        const uint32_t n = static_cast<uint32_t>(request.size());
        RunResult result;
        Check(WriteAll(to_, &n, sizeof n) && WriteAll(to_, request.data(), n) && ReadAll(from_, &result, sizeof result),
              "the spawner ended");
        return result;
    }

private:
    static bool WriteAll(int fd, const void* p, size_t n) {
        for (auto* b = static_cast<const char*>(p); n;) {
            const ssize_t k = write(fd, b, n);
            if (k <= 0) return false;
            b += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static bool ReadAll(int fd, void* p, size_t n) {
        for (auto* b = static_cast<char*>(p); n;) {
            const ssize_t k = read(fd, b, n);
            if (k <= 0) return false;
            b += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static void Serve(int in, int out) {
        for (uint32_t n; ReadAll(in, &n, sizeof n);) {
            std::string request(n, '\0');
            if (!ReadAll(in, request.data(), n)) return;
            std::vector<std::string> args;
            for (size_t at = 0; at < request.size(); at = request.find('\0', at) + 1)
                args.emplace_back(request.c_str() + at);
            const RunResult result = Spawn(args);
            if (!WriteAll(out, &result, sizeof result)) return;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

CSpawner spawner;

RunResult Run(const std::vector<std::string>& args) {
    return spawner.Run(args);
}

bool HaveTool(const char* tool) {
    return Run({"sh", "-c", std::string("command -v ") + tool}).exitCode == 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One command of a comparison, with what each of its runs took.
struct Tool {
    std::string name;
    std::vector<std::string> command;
    std::vector<double> seconds;
    long peakKiB = 0;  // the largest over the runs
};

// Runs the tools in turn, run by run, so that a change of load on a shared machine falls on
// all of them alike, and each round starts with the next tool, so that none always runs after
// the same one (a tool that has just written a large file slows the next one down); the median
// run counts (whole processes vary by tens of percent, the peers more than we do).
// after(tool) checks each tool's output after its first run.
void RunInTurn(int runs, std::vector<Tool*> tools, const std::function<void(const Tool&)>& after) {
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < tools.size(); ++k) {
            Tool* tool = tools[(i + k) % tools.size()];
            const RunResult r = Run(tool->command);
            Check(r.exitCode == 0, tool->name + " failed");
            tool->seconds.push_back(r.seconds);
            tool->peakKiB = std::max(tool->peakKiB, r.peakKiB);
            if (tool->seconds.size() == 1) after(*tool);
        }
    }
}

double MedianOf(const Tool& tool) {
    return Median(tool.seconds);
}

struct Input {
    const char* label;
    const char* file;      // name in the package and on disk
    const char* section;   // its image section
    const char* srecType;  // srec_cat's input format
    const char* bfdType;   // objcopy's input format
    bool large;            // a 128 MiB file: against objcopy only, with memory
    Bytes data;            // what every tool must produce
};

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    std::string pattern = (fs::temp_directory_path() / "fwbench.XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
    const fs::path dir = pattern;
    setenv("COMRT_REGISTRY", (dir / "registry").c_str(), 1);
    setenv("FLASHWRIGHT_INSTANCE", ("fwbench." + std::to_string(getpid())).c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    spawner.Start();
    Check(Run({REGSVR, VSSSTORE_LIBRARY}).exitCode == 0, "cannot register the storage library");
    Check(HaveTool("srec_cat"), "srec_cat (srecord) is needed");
    Check(HaveTool("objcopy"), "objcopy (binutils) is needed");

    // Random data; the text files are written by srec_cat from it (32 data bytes per line), so
    // each is close to its nominal size.
    std::mt19937_64 random(3300);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t v = random();
            std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
        }
        return b;
    };
    const fs::path package = dir / "pkg";
    fs::create_directories(package);
    std::vector<Input> inputs = {
        {"Intel HEX", "image.hex", "B.Hex", "-intel", "ihex", false, randomBytes(kFileSize * 32 / 77)},
        {"S-records", "image.mcs", "B.Srec", "-motorola", "srec", false, randomBytes(kFileSize * 32 / 79)},
        {"raw", "image.bin", "B.Raw", "-binary", "binary", false, randomBytes(kFileSize)},
        {"raw", "large.bin", "L.Raw", "-binary", "binary", true, randomBytes(kLargeFileSize)},
        {"S-records", "large.mcs", "L.Srec", "-motorola", "srec", true, randomBytes(kLargeFileSize * 32 / 79)},
    };
    auto write = [](const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    };
    std::string ini = "[Info]\nSystemType=Bench\n";
    for (Input& in : inputs) {
        const fs::path source = dir / (std::string(in.file) + ".data");
        write(source, in.data);
        if (std::string(in.srecType) == "-binary") {
            fs::copy_file(source, package / in.file);
        } else {
            Check(Run({"srec_cat", source.string(), "-binary", "-execution-start-address=0", "-o",
                       (package / in.file).string(), in.srecType, "-address-length=4", "-output-block-size=32"})
                          .exitCode == 0,
                  std::string("srec_cat cannot write ") + in.file);
        }
        fs::remove(source);
        fs::copy_file(package / in.file, dir / in.file);
        ini += std::string("[") + in.section + "]\nVersion=1.0\nFile=" + in.file + "\n";
    }
    write(package / "images.ini", Bytes(ini.begin(), ini.end()));
    const std::string pkg = (dir / "bench.sesw").string();
    Check(Run({VSSTOOL, "pack", pkg, package.string()}).exitCode == 0, "vsstool pack failed");
    fs::remove_all(package);
    // The setup wrote about a GiB: its write-back is no part of any tool's time.
    sync();

    const fs::path theirs = dir / "peer.bin";
    auto tools = [&](const Input& in) {
        const fs::path file = dir / in.file;
        std::vector<Tool> t = {
            {"flashwright", {FLASHWRIGHT, pkg, std::string("-exportbinary=") + in.section}, {}, 0},
            {"objcopy", {"objcopy", "-I", in.bfdType, "-O", "binary", file.string(), theirs.string()}, {}, 0},
            {"cp", {"cp", file.string(), theirs.string()}, {}, 0},
        };
        if (!in.large)
            t.push_back(
                {"srec_cat", {"srec_cat", file.string(), in.srecType, "-o", theirs.string(), "-binary"}, {}, 0});
        return t;
    };
    // Each tool's output is checked after its first run: the data, byte for byte.
    auto checker = [&](const Input& in) {
        return [&](const Tool& tool) {
            if (tool.name == "cp") return;
            const fs::path out = tool.name == "flashwright" ? dir / (std::string(in.section) + ".bin") : theirs;
            Check(ReadFile(out) == in.data, tool.name + "'s binary of " + in.label + " differs from the data");
        };
    };

    std::printf(
        "flashwright export benchmark: whole processes, the tools in turn, median of %d runs (seconds);\n"
        "ratio = ours / peer\n\n"
        "16 MiB files; goals: at most 0.2 of the faster peer on Intel HEX and S-records, at most\n"
        "objcopy's time (1.0) on raw\n",
        runs);
    std::printf("%-10s %8s %11s %9s %9s %8s %9s %9s %7s %6s %s\n", "input", "file MiB", "flashwright", "srec_cat",
                "objcopy", "cp", "/srec_cat", "/objcopy", "/cp", "goal", "");
    for (const Input& in : inputs) {
        if (in.large) continue;
        std::vector<Tool> t = tools(in);
        RunInTurn(runs, {&t[0], &t[1], &t[2], &t[3]}, checker(in));
        const double ours = MedianOf(t[0]), objcopy = MedianOf(t[1]), copy = MedianOf(t[2]), srec = MedianOf(t[3]);
        // Text: a fifth of the faster peer; raw: objcopy's time.
        const bool text = std::string(in.bfdType) != "binary";
        const double best = ours / std::min(objcopy, srec);
        std::printf("%-10s %8.1f %11.4f %9.4f %9.4f %8.4f %9.3f %9.3f %7.2f %6s %s\n", in.label,
                    fs::file_size(dir / in.file) / 1048576.0, ours, srec, objcopy, copy, ours / srec, ours / objcopy,
                    ours / copy, text ? "0.2" : "1.0", Verdict(text ? best <= 0.2 : ours / objcopy <= 1.0));
    }

    std::printf(
        "\n128 MiB files against objcopy, with peak resident memory (MiB); goals: raw at most 1.0 of\n"
        "objcopy's time and resident memory the image size plus a constant (here: +16 MiB at most);\n"
        "S-records under 0.2 of objcopy's time\n");
    std::printf("%-10s %8s %11s %9s %8s %9s %6s %7s %9s %9s %11s %s\n", "input", "file MiB", "flashwright", "objcopy",
                "cp", "/objcopy", "goal", "", "peak ours", "objcopy", "ours-image", "goal");
    for (const Input& in : inputs) {
        if (!in.large) continue;
        std::vector<Tool> t = tools(in);
        RunInTurn(runs, {&t[0], &t[1], &t[2]}, checker(in));
        const double ours = MedianOf(t[0]), objcopy = MedianOf(t[1]), copy = MedianOf(t[2]);
        const bool raw = std::string(in.bfdType) == "binary";
        const double ratio = ours / objcopy;
        const double oursMiB = t[0].peakKiB / 1024.0, imageMiB = in.data.size() / 1048576.0;
        std::printf("%-10s %8.1f %11.4f %9.4f %8.4f %9.3f %6s %7s %9.1f %9.1f %11.1f %s\n", in.label,
                    fs::file_size(dir / in.file) / 1048576.0, ours, objcopy, copy, ratio, raw ? "1.0" : "0.2",
                    Verdict(raw ? ratio <= 1.0 : ratio < 0.2), oursMiB, t[1].peakKiB / 1024.0, oursMiB - imageMiB,
                    raw ? Verdict(oursMiB - imageMiB <= 16) : "");
    }

    std::printf("\nIn-process decode of the 16 MiB files in memory (the parse alone, median):\n");
    for (const Input& in : inputs) {
        if (in.large) continue;
        const ImageFormat format = std::string(in.bfdType) == "binary" ? ImageFormat::Raw
                                   : std::string(in.bfdType) == "ihex" ? ImageFormat::IntelHex
                                                                       : ImageFormat::SRecord;
        const Bytes file = ReadFile(dir / in.file);
        CMemoryImageSource source(file);
        size_t decoded = 0;
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            DecodedImage image;
            std::string error;
            Check(SUCCEEDED(DecodeImage(format, source, {0, 1u << 30}, &image, &error)), error);
            decoded = image.size;
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        const double t = Median(times);
        std::printf("  %-10s %8.4f s  %8.0f MiB/s of text, %zu bytes decoded\n", in.label, t,
                    file.size() / 1048576.0 / t, decoded);
    }
    fs::remove_all(dir);
    return 0;
}

// Export benchmark: flashwright's whole process (start, open the package through VSSFiles,
// decode the image, write the load data) against srec_cat (srecord) and objcopy (binutils)
// turning the same image file into the same binary, for a 16 MiB Intel HEX file, a 16 MiB
// S-record file and a 16 MiB raw file. The limit is copying the file (cp). Every output is
// compared with the original bytes, so the peers check our decoding as well. In-process
// decode times show what the text parse itself costs.
//
//     flashwright_bench [RUNS]     (default 11; the median run counts; a private folder and registry)
//
// Goal: on HEX and S-records, flashwright takes at most a fifth of the faster peer's time.
#include "image_decoder.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <fcntl.h>
#include <spawn.h>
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

// Runs argv[0] with argv (stdout and stderr to /dev/null, or stderr kept when asked); the exit
// code.
int Run(const std::vector<std::string>& args, const std::string& cwd = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char* tool) {
    return Run({"sh", "-c", std::string("command -v ") + tool}) == 0;
}

// The median of the runs: whole processes on a shared machine vary by tens of percent, the
// peers more than we do, and the median is what a user sees most of the time.
double Median(int runs, const std::function<void()>& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Input {
    const char* label;
    const char* file;      // name in the package and on disk
    const char* srecType;  // srec_cat's input format
    const char* bfdType;   // objcopy's input format
    Bytes data;            // what every tool must produce
};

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
    Check(Run({REGSVR, VSSSTORE_LIBRARY}) == 0, "cannot register the storage library");
    const bool srecCat = HaveTool("srec_cat"), objcopy = HaveTool("objcopy");
    Check(srecCat, "srec_cat (srecord) is needed");

    // Random data, the same for the three inputs: the text files are written by srec_cat
    // from it (32 data bytes per line), so each is close to 16 MiB.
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
        {"Intel HEX", "image.hex", "-intel", "ihex", randomBytes(kFileSize * 32 / 77)},
        {"S-records", "image.mcs", "-motorola", "srec", {}},
        {"raw", "image.bin", "-binary", "binary", randomBytes(kFileSize)},
    };
    inputs[1].data = randomBytes(kFileSize * 32 / 79);
    auto write = [](const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    };
    for (Input& in : inputs) {
        const fs::path source = dir / (std::string(in.file) + ".data");
        write(source, in.data);
        if (std::string(in.srecType) == "-binary") {
            fs::copy_file(source, package / in.file);
        } else {
            Check(Run({"srec_cat", source.string(), "-binary", "-execution-start-address=0", "-o",
                       (package / in.file).string(), in.srecType, "-address-length=4", "-output-block-size=32"}) == 0,
                  std::string("srec_cat cannot write ") + in.file);
        }
        fs::copy_file(package / in.file, dir / in.file);
    }
    const std::string ini =
        "[Info]\nSystemType=Bench\n[B.Hex]\nVersion=1.0\nFile=image.hex\n"
        "[B.Srec]\nVersion=1.0\nFile=image.mcs\n[B.Raw]\nVersion=1.0\nFile=image.bin\n";
    write(package / "images.ini", Bytes(ini.begin(), ini.end()));
    const std::string pkg = (dir / "bench.sesw").string();
    Check(Run({VSSTOOL, "pack", pkg, package.string()}) == 0, "vsstool pack failed");

    const char* sections[] = {"B.Hex", "B.Srec", "B.Raw"};
    std::printf(
        "flashwright export benchmark: median of %d runs, whole processes (seconds); ratio = ours / peer\n"
        "goal: ratio to the faster peer at most 0.2 on Intel HEX and S-records\n\n",
        runs);
    std::printf("%-10s %9s %11s %11s %11s %9s %12s %12s %9s\n", "input", "file MiB", "flashwright", "srec_cat",
                "objcopy", "cp", "vs srec_cat", "vs objcopy", "vs cp");
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Input& in = inputs[i];
        const fs::path file = dir / in.file;
        const fs::path ours = dir / (std::string(sections[i]) + ".bin"), theirs = dir / "peer.bin";
        const double tOurs = Median(runs, [&] {
            Check(Run({FLASHWRIGHT, pkg, std::string("-exportbinary=") + sections[i]}) == 0, "flashwright failed");
        });
        Check(ReadFile(ours) == in.data, std::string("flashwright's export of ") + in.label + " differs from the data");
        const double tSrec = Median(runs, [&] {
            Check(Run({"srec_cat", file.string(), in.srecType, "-o", theirs.string(), "-binary"}) == 0,
                  "srec_cat failed");
        });
        Check(ReadFile(theirs) == in.data, std::string("srec_cat's binary of ") + in.label + " differs from the data");
        double tObjcopy = 0;
        if (objcopy) {
            tObjcopy = Median(runs, [&] {
                Check(Run({"objcopy", "-I", in.bfdType, "-O", "binary", file.string(), theirs.string()}) == 0,
                      "objcopy failed");
            });
            Check(ReadFile(theirs) == in.data,
                  std::string("objcopy's binary of ") + in.label + " differs from the data");
        }
        const double tCopy = Median(runs, [&] {
            Check(Run({"cp", file.string(), theirs.string()}) == 0, "cp failed");
        });
        std::printf("%-10s %9.1f %11.4f %11.4f %11.4f %9.4f %12.3f %12.3f %9.2f\n", in.label,
                    fs::file_size(file) / 1048576.0, tOurs, tSrec, tObjcopy, tCopy, tOurs / tSrec,
                    objcopy ? tOurs / tObjcopy : 0.0, tOurs / tCopy);
    }

    std::printf("\nIn-process decode of the file in memory (the parse alone, median):\n");
    const ImageFormat formats[] = {ImageFormat::IntelHex, ImageFormat::SRecord, ImageFormat::Raw};
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Bytes file = ReadFile(dir / inputs[i].file);
        CMemoryImageSource source(file);
        size_t decoded = 0;
        const double t = Median(runs, [&] {
            DecodedImage image;
            std::string error;
            Check(SUCCEEDED(DecodeImage(formats[i], source, {0, 1u << 30}, &image, &error)), error);
            decoded = image.size;
        });
        std::printf("  %-10s %8.4f s  %8.0f MiB/s of text, %zu bytes decoded\n", inputs[i].label, t,
                    file.size() / 1048576.0 / t, decoded);
    }
    fs::remove_all(dir);
    return 0;
}

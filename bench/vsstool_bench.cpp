// vsstool benchmark: whole commands as a user runs them, side by side with the peer tool that
// does the same work on plain files, warm page cache, medians of interleaved runs. Prints each
// ratio (ours / peer) beside its goal, how pack and extract time grow with the number of files,
// and the most memory pack took.
//
//     vsstool_bench [MiB] [files...]   (default 1024 MiB, 10000 and 100000 files)
//
// Workloads: pack of N files of 100 bytes against `tar cf`, extract of that package against
// `cp -r`; reading a stream of a package with 512-byte blocks (`vsstool cat`) against `cat` (of
// the source file, and of the package's files themselves), and packing the file with 8 KiB
// blocks against `cp`.
#include "vss_machine_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "vsstool_bench: %s failed\n", what.c_str());
        std::exit(1);
    }
}

// The most memory (resident KiB) the last timed command took.
long g_peakKiB = 0;

// Runs the command in place of a shell (so that the shell's memory is not the one measured).
double Time(const std::string& command) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    Check(pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, command);
    g_peakKiB = usage.ru_maxrss;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `prepare` (untimed) before each run of either command; the two alternate.
struct Pair {
    double ours;
    double peer;
    long oursPeakKiB;  // the most any run of ours took
};
Pair SideBySide(const std::string& ours, const std::string& peer, const std::string& prepare) {
    std::vector<double> a, b;
    long peak = 0;
    for (int i = 0; i < kRuns; ++i) {
        if (!prepare.empty()) Check(std::system(prepare.c_str()) == 0, prepare);
        a.push_back(Time(ours));
        peak = std::max(peak, g_peakKiB);
        if (!prepare.empty()) Check(std::system(prepare.c_str()) == 0, prepare);
        b.push_back(Time(peer));
    }
    return {Median(a), Median(b), peak};
}

void Row(const std::string& what, const Pair& p, const char* peer, double goal) {
    const double ratio = p.ours / p.peer;
    std::printf("  %-44s %8.3f s  %-8s %8.3f s  ratio %5.2f  goal <= %.1f  %s\n", what.c_str(), p.ours, peer, p.peer, ratio,
                goal, ratio <= goal ? "met" : "NOT MET");
    std::fflush(stdout);
}

void WriteFile(const fs::path& path, const std::vector<char>& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "writing " + path.string());
    close(fd);
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }


// The files of a package: part 1 and the parts after it.
std::string Parts(const fs::path& package) {
    std::string all = Q(package);
    for (int n = 2;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".F%04d", n);
        if (!fs::exists(package.string() + suffix)) return all;
        all += " " + Q(package.string() + suffix);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    std::vector<long> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atol(argv[i]));
    if (counts.empty()) counts = {10000, 100000};
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string pattern = (fs::temp_directory_path() / "vsstool_bench.XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    setenv("COMRT_REGISTRY", (dir / "registry").c_str(), 1);  // vsstool finds the library of its build
    const std::string tool = std::string("'") + VSSTOOL + "'";

    std::printf("Many small files of 100 bytes (one folder), %d interleaved runs, medians; load %s\n", kRuns, MachineLoad().c_str());
    std::vector<double> packTimes, extractTimes;
    std::vector<long> packPeaks;
    for (const long n : counts) {
        const fs::path tree = dir / ("tree" + std::to_string(n));
        fs::create_directory(tree);
        std::vector<char> data(100);
        for (long i = 0; i < n; ++i) {
            for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(i + static_cast<long>(k));
            WriteFile(tree / ("f" + std::to_string(i)), data);
        }
        WriteFile(tree / "images.ini", data);
        const fs::path pkg = dir / "small.vss", tar = dir / "small.tar";
        // Both write a new file: replacing one makes ext4 force the new file's data out first.
        const Pair pack = SideBySide(tool + " pack " + Q(pkg) + " " + Q(tree) + " 2>/dev/null",
                                     "tar cf " + Q(tar) + " -C " + Q(dir) + " " + Q(tree.filename()),
                                     "rm -f " + Q(pkg) + " " + Q(tar));
        Check(std::system((tool + " pack " + Q(pkg) + " " + Q(tree) + " 2>/dev/null").c_str()) == 0, "packing for extract");
        const fs::path out = dir / "out", copy = dir / "copy";
        const Pair extract = SideBySide(tool + " extract " + Q(pkg) + " " + Q(out), "cp -r " + Q(tree) + " " + Q(copy),
                                        "rm -rf " + Q(out) + " " + Q(copy));
        Row("pack " + std::to_string(n) + " files", pack, "tar cf", 1.2);
        Row("extract " + std::to_string(n) + " files", extract, "cp -r", 1.2);
        packTimes.push_back(pack.ours);
        packPeaks.push_back(pack.oursPeakKiB);
        extractTimes.push_back(extract.ours);
        fs::remove_all(tree);
        fs::remove_all(out);
        fs::remove_all(copy);
    }
    for (size_t i = 1; i < counts.size(); ++i) {
        const double files = static_cast<double>(counts[i]) / static_cast<double>(counts[0]);
        std::printf("  growth %ld -> %ld files (x%.0f): pack x%.1f, extract x%.1f (linear: x%.0f)\n", counts[0], counts[i], files,
                    packTimes[i] / packTimes[0], extractTimes[i] / extractTimes[0], files);
    }
    // What pack holds besides what every storage keeps of its open directories (a record per
    // child) is the write-behind array's fixed room.
    for (size_t i = 0; i < counts.size(); ++i)
        std::printf("  pack %ld files: at most %.1f MiB resident\n", counts[i], static_cast<double>(packPeaks[i]) / 1024);

    std::printf("One file of %ld MiB, %d interleaved runs, medians; load %s\n", mib, kRuns, MachineLoad().c_str());
    const fs::path src = dir / "big";
    fs::create_directory(src);
    {
        std::vector<char> chunk(1 << 20);
        const int fd = open((src / "image.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Check(fd >= 0, "creating the big file");
        for (long m = 0; m < mib; ++m) {
            for (size_t k = 0; k < chunk.size(); k += 64) chunk[k] = static_cast<char>(m * 31 + static_cast<long>(k) / 64);
            Check(write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()), "writing the big file");
        }
        close(fd);
        WriteFile(src / "images.ini", std::vector<char>(10, 'x'));
    }
    const fs::path pkg512 = dir / "big512.vss";
    Check(std::system((tool + " --block-size 512 pack " + Q(pkg512) + " " + Q(src)).c_str()) == 0, "packing the big file");
    Row("read, 512-byte blocks (vsstool cat)",
        SideBySide(tool + " cat " + Q(pkg512) + " image.bin >/dev/null", "cat " + Q(src / "image.bin") + " >/dev/null", ""), "cat",
        1.3);
    // How fast the page cache hands out a file depends on how it was written (large writes at
    // aligned offsets become large pages), and the package's data lies between table blocks.
    // `cat` of the package's files themselves reads the same cached pages as vsstool does: the
    // ratio against it is the cost of the storage library alone.
    Row("  the same, against cat of the package's files",
        SideBySide(tool + " cat " + Q(pkg512) + " image.bin >/dev/null", "cat " + Parts(pkg512) + " >/dev/null", ""), "cat", 1.3);
    Check(std::system(("rm -f " + Parts(pkg512)).c_str()) == 0, "removing the package");
    const fs::path pkg8k = dir / "big8k.vss", copy = dir / "copy.bin";
    Row("pack, 8 KiB blocks (vsstool pack)",
        SideBySide(tool + " --force pack " + Q(pkg8k) + " " + Q(src), "cp " + Q(src / "image.bin") + " " + Q(copy),
                   "rm -f " + Q(pkg8k) + " " + Q(pkg8k) + ".F* " + Q(copy)),
        "cp", 1.3);
    std::printf("  load at the end %s\n", MachineLoad().c_str());
    fs::remove_all(dir);
    return 0;
}

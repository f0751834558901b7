// Package check benchmark: `vsstool seal` and `vsstool verify` of a package as a user runs them,
// side by side with `sha256sum` of the package file (the same bytes hashed by the usual tool),
// warm page cache, medians of interleaved runs. Prints each ratio (ours / sha256sum) beside its
// goal.
//
//     package_check_bench [MiB]   (default 256 MiB)
//
// The package holds images.ini and one image of MiB mebibytes, packed with 8 KiB blocks; seal
// hashes every stream and writes the manifest, verify hashes them again and compares (it is
// also the check flashwright runs before it uses a sealed package). A second row signs it and
// verifies the signature against a trusted key as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr double kGoal = 1.2;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "package_check_bench: %s failed\n", what.c_str());
        std::exit(1);
    }
}

double Time(const std::string& command) {
    const auto t0 = Clock::now();
    Check(std::system(command.c_str()) == 0, command);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Row(const std::string& what, const std::string& ours, const std::string& peer) {
    Time(ours);  // warm: the package's pages in the cache, the libraries loaded
    Time(peer);
    std::vector<double> a, b;
    for (int i = 0; i < kRuns; ++i) {
        a.push_back(Time(ours));
        b.push_back(Time(peer));
    }
    const double us = Median(a), them = Median(b), ratio = us / them;
    std::printf("  %-34s %8.3f s  sha256sum %8.3f s  ratio %5.2f  goal <= %.1f  %s\n", what.c_str(), us, them, ratio,
                kGoal, ratio <= kGoal ? "met" : "NOT MET");
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string pattern = (fs::temp_directory_path() / "package_check_bench.XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    setenv("COMRT_REGISTRY", (dir / "registry").c_str(), 1);  // vsstool finds the library of its build
    const fs::path keys = dir / "keys";
    fs::create_directory(keys);
    setenv("FLASHWRIGHT_KEYS_DIRS", keys.c_str(), 1);
    const std::string tool = std::string("'") + VSSTOOL + "'";

    const fs::path src = dir / "package";
    fs::create_directory(src);
    {
        std::vector<char> chunk(1 << 20);
        const int fd = open((src / "image.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Check(fd >= 0, "creating the image");
        for (long m = 0; m < mib; ++m) {
            for (size_t k = 0; k < chunk.size(); k += 64) chunk[k] = static_cast<char>(m * 31 + static_cast<long>(k) / 64);
            Check(write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()), "writing the image");
        }
        close(fd);
        const std::string ini = "[Info]\nSystemType=Korax3300\nVersion=1.0\n[A.B]\nVersion=1.0\nFile=image.bin\n";
        const int ini_fd = open((src / "images.ini").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Check(ini_fd >= 0 && write(ini_fd, ini.data(), ini.size()) == static_cast<ssize_t>(ini.size()), "images.ini");
        close(ini_fd);
    }
    const fs::path pkg = dir / "package.sesw";
    Check(std::system((tool + " pack " + Q(pkg) + " " + Q(src) + " >/dev/null").c_str()) == 0, "packing");
    fs::remove_all(src);

    std::printf("A package of %ld MiB (one image, 8 KiB blocks), %d interleaved runs, medians\n", mib, kRuns);
    const std::string sha = "sha256sum " + Q(pkg) + " >/dev/null";
    Row("seal (vsstool seal)", tool + " seal " + Q(pkg) + " >/dev/null", sha);
    Row("verify (vsstool verify)", tool + " verify " + Q(pkg) + " >/dev/null", sha);
    Check(std::system((tool + " keygen --unencrypted " + Q(dir / "maker.key") + " " + Q(keys / "maker.pub") + " >/dev/null")
                          .c_str()) == 0,
          "keygen");
    Check(std::system((tool + " sign --key " + Q(dir / "maker.key") + " " + Q(pkg) + " >/dev/null").c_str()) == 0, "sign");
    Row("verify, signed (vsstool verify)", tool + " verify " + Q(pkg) + " >/dev/null", sha);
    fs::remove_all(dir);
    return 0;
}

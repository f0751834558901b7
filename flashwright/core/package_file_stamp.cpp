// The stamp of a package's files (see package_file_stamp.h).
#include "package_file_stamp.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace flashwright {
namespace {

// The storage library's parts: part 1 is the name itself, part n the name and ".F" with n in
// four digits, 9999 at most.
constexpr int kMaxParts = 9999;

std::string PartPath(const std::string& path, int n) {
    if (n <= 1) return path;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".F%04d", n);
    return path + suffix;
}

int64_t Ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool PackageFileStamp::Settled() const {
    if (parts.empty()) return false;
    int64_t latest = 0;
    for (const Part& p : parts) latest = std::max(latest, p.modifiedNs);
    return takenNs - latest > kSettledMs * 1000000;
}

PackageFileStamp StampPackageFiles(const std::string& path) {
    PackageFileStamp stamp;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    stamp.takenNs = Ns(now);
    for (int n = 1; n <= kMaxParts; ++n) {
        struct stat st {};
        if (stat(PartPath(path, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        stamp.parts.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               static_cast<int64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)});
    }
    return stamp;
}

}  // namespace flashwright

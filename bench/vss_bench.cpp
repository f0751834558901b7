// Storage benchmark: sequential stream writing and reading and many small streams, side by side
// with the limit (raw pwrite/pread of the same bytes, and pread of the storage file itself) and
// with libgsf's `gsf` tool on an OLE2 compound file that libgsf's writer (`gsf createole`) made
// from the same bytes. Prints times and ratios (ours / peer); lower is better.
//
//     vss_bench [MiB]      (default 1024; the folder is a private temporary one)
#include "engine/multi_file_array.h"
#include "engine/root_storage.h"
#include "vss_machine_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vss;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the size of each transfer and the step of the write loops. One MiB is exactly 16 buffers,
// so a total in whole MiB is written without a short last piece.
constexpr int32_t kBuffer = 64 * 1024;
constexpr int kSmallStreams = 10000;
constexpr int32_t kSmallSize = 100;

// Medians of `runs` runs of each, the two taking turns, so that both meet the same moments of
// a shared machine.
struct Pair {
    double ours;
    double peer;
};
// Each pass times ours and then the peer, and the pointer pairs send each time to its own vector.
// Runs must be at least 1, since the median is read from the vectors without a check for empty
// ones.
Pair Interleaved(int runs, const std::function<void()>& ours, const std::function<void()>& peer) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        for (auto [f, v] : {std::pair{&ours, &a}, std::pair{&peer, &b}}) {
            const auto t0 = Clock::now();
            (*f)();
            v->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    for (auto* v : {&a, &b}) std::sort(v->begin(), v->end());
    // After sorting, the middle index is the median for an odd count: index 1 of 3 runs, index 2
    // of 5.
    return {a[a.size() / 2], b[b.size() / 2]};
}

// Keeps the smallest time instead of a median. It suits work timed on its own, where there is no
// peer to take turns with.
double Best(int runs, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// The condition is an ordinary argument, evaluated in every build, so callers can put the measured
// call itself inside it. A failure ends the process, so no row is printed from a run that failed.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "vss_bench: %s failed\n", what);
        std::exit(1);
    }
}

// The order matters: the parts must exist before the storage layout is written into them, and the
// layout before the root can be opened. The flags choose the block size; main passes one value for
// its 8 KiB file and another for its 512-byte files.
CRef<CRootStorage> CreateFile(const std::string& path, int32_t flags) {
    auto array = MakeRef<CMultiFileArray>(path);
    array->SetOpenMode(kAccessRead | kAccessWrite, 0, kAttributeNormal);
    Check(SUCCEEDED(array->CreateParts()), "creating the file");
    CBlockAllocationTable::CreateStorageFile(array.Get(), flags, kHeaderSize);
    CRef<CRootStorage> root;
    Check(SUCCEEDED(CRootStorage::Open(array.Get(), false, &root)), "opening the new file");
    return root;
}

// Opens for reading only: read access on the array goes with true as the second argument of Open,
// where CreateFile pairs read-write access with false.
CRef<CRootStorage> OpenFile(const std::string& path) {
    auto array = MakeRef<CMultiFileArray>(path);
    array->SetOpenMode(kAccessRead, kShareRead, kAttributeNormal);
    Check(SUCCEEDED(array->OpenParts()), "opening the file");
    CRef<CRootStorage> root;
    Check(SUCCEEDED(CRootStorage::Open(array.Get(), true, &root)), "opening the storage");
    return root;
}

// The stream and then the root are released on return, still inside the caller's timed lambda, so
// whatever their release costs counts as part of the write.
void WriteVss(const std::string& path, int32_t flags, const std::vector<uint8_t>& chunk, int64_t total) {
    auto root = CreateFile(path, flags);
    CRef<CStream> s;
    Check(SUCCEEDED(root->CreateStream(u"image", vssFlags_CreateStream, &s)), "creating the stream");
    for (int64_t done = 0; done < total; done += kBuffer) {
        int32_t n = 0;
        // A short write counts as a failure too, otherwise fewer bytes would be timed than the
        // peer writes.
        Check(SUCCEEDED(s->Write(chunk.data(), kBuffer, &n)) && n == kBuffer, "writing the stream");
    }
}

// Returns the bytes read so that main can compare them with the size written before it times any
// reading.
int64_t ReadVss(const std::string& path) {
    auto root = OpenFile(path);
    CRef<CStream> s;
    Check(SUCCEEDED(root->OpenStream(u"image", vssFlags_OpenStreamReadOnly, &s)), "opening the stream");
    std::vector<uint8_t> buffer(kBuffer);
    int64_t total = 0;
    for (;;) {
        int32_t n = 0;
        Check(SUCCEEDED(s->Read(buffer.data(), kBuffer, &n)), "reading the stream");
        // A successful read of 0 bytes marks the end of the stream.
        if (n == 0) break;
        total += n;
    }
    return total;
}

// O_TRUNC makes each run start from an empty file. Nothing is synced, so the time is that of
// handing the bytes to the kernel, not of reaching the disk.
void WriteRaw(const std::string& path, const std::vector<uint8_t>& chunk, int64_t total) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0, "creating the raw file");
    for (int64_t done = 0; done < total; done += kBuffer)
        Check(pwrite(fd, chunk.data(), kBuffer, done) == kBuffer, "raw pwrite");
    close(fd);
}

// Reads a file, and the parts after it when it is a storage file split over parts.
int64_t ReadRaw(const std::string& path) {
    std::vector<uint8_t> buffer(kBuffer);
    int64_t total = 0;
    // Part numbers start at 1 and the first name that can't be opened ends the loop. The plain
    // image file is read through here as well, which relies on part 1 having the path's own name.
    for (int part = 1;; ++part) {
        int fd = open(PartName(path, part).c_str(), O_RDONLY);
        if (fd < 0) break;
        for (int64_t at = 0;;) {
            const ssize_t n = pread(fd, buffer.data(), kBuffer, at);
            if (n <= 0) break;
            at += n;
            total += n;
        }
        close(fd);
    }
    // The loops above end quietly on a missing file, so this catches a path where nothing was
    // read.
    Check(total > 0, "reading the raw file");
    return total;
}

void RemoveParts(const std::string& path) {
    // fs::remove returns false for a name that doesn't exist, which ends the loop after the last
    // part.
    for (int part = 1; fs::remove(PartName(path, part)); ++part) {
    }
}

// The time includes starting the shell and the tool, not just the tool's own work.
double Shell(const std::string& command) {
    return Best(3, [&] { Check(std::system(command.c_str()) == 0, command.c_str()); });
}

void Row(const char* what, double ours, double peer, const char* peerName, double goal = 0) {
    std::printf("  %-44s %8.3f s  %-10s %8.3f s  ratio %6.2f", what, ours, peerName, peer, ours / peer);
    if (goal > 0) std::printf("  goal <= %.1f  %s", goal, ours / peer <= goal ? "met" : "NOT MET");
    std::printf("\n");
}
void Row(const char* what, const Pair& p, const char* peerName, double goal = 0) { Row(what, p.ours, p.peer, peerName, goal); }


}  // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    // 1024 MiB becomes 1073741824 bytes, or 16384 buffers. The 64-bit type keeps larger sizes from
    // overflowing.
    const int64_t total = mib << 20;
    std::string pattern = (fs::temp_directory_path() / "vss_bench.XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const bool haveGsf = std::system("command -v gsf >/dev/null 2>&1") == 0;

    std::vector<uint8_t> chunk(kBuffer);
    // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + 7);

    const std::string raw = (dir / "image").string();
    const std::string vss8k = (dir / "image8k.vss").string();
    const std::string vss512 = (dir / "image512.vss").string();
    std::printf("Sequential stream of %lld MiB, %d KiB buffers (warm page cache), medians of interleaved runs; load %s\n",
                static_cast<long long>(mib), kBuffer / 1024, MachineLoad().c_str());
    // The files of the last run stay in place: the read rows below use them, already in the page
    // cache from being written.
    const Pair w8k = Interleaved(3, [&] { WriteVss(vss8k, vssFlags_CreateFile, chunk, total); }, [&] { WriteRaw(raw, chunk, total); });
    const Pair w512 = Interleaved(3, [&] { WriteVss(vss512, vssFlags_CreateSmallFile, chunk, total); }, [&] { WriteRaw(raw, chunk, total); });
    Row("write, 8 KiB blocks", w8k, "pwrite");
    Row("write, 512-byte blocks", w512, "pwrite");
    // Compares lengths only, not contents.
    Check(ReadVss(vss8k) == total && ReadVss(vss512) == total, "reading back");
    const Pair r8k = Interleaved(5, [&] { ReadVss(vss8k); }, [&] { ReadRaw(raw); });
    const Pair r512 = Interleaved(5, [&] { ReadVss(vss512); }, [&] { ReadRaw(raw); });
    Row("read, 8 KiB blocks", r8k, "pread");
    Row("read, 512-byte blocks", r512, "pread");
    // The page cache hands out a file written in aligned 64 KiB pieces faster than one whose
    // data lies between a header and table blocks. pread of the storage file itself reads the
    // same cached pages as the stream does: the ratio against it is the library's own cost.
    Row("read, 8 KiB, vs the storage file itself", Interleaved(5, [&] { ReadVss(vss8k); }, [&] { ReadRaw(vss8k); }), "pread", 1.3);
    Row("read, 512-byte, vs the storage file itself", Interleaved(5, [&] { ReadVss(vss512); }, [&] { ReadRaw(vss512); }), "pread",
        1.3);
    if (haveGsf) {
        const std::string ole = (dir / "image.ole").string();
        // Running inside the folder keeps the name relative, so the member is called "image", as
        // gsf cat asks for below. The raw file must still exist here, so it is removed only
        // afterwards.
        Check(std::system(("cd '" + dir.string() + "' && gsf createole image.ole image >/dev/null 2>&1").c_str()) == 0, "gsf createole");
        const double rGsf = Shell("gsf cat '" + ole + "' image >/dev/null");
        Row("read, 8 KiB blocks", r8k.ours, rGsf, "gsf cat");
        Row("read, 512-byte blocks", r512.ours, rGsf, "gsf cat");
    }
    fs::remove(raw);
    RemoveParts(vss8k);
    RemoveParts(vss512);

    std::printf("%d streams of %d bytes in one storage (512-byte blocks)\n", kSmallStreams, kSmallSize);
    const std::string many = (dir / "many.vss").string();
    std::vector<std::u16string> names;
    for (int i = 0; i < kSmallStreams; ++i) names.push_back(u"s" + std::u16string(std::to_string(i).begin(), std::to_string(i).end()));
    const double create = Best(3, [&] {
        auto root = CreateFile(many, vssFlags_CreateSmallFile);
        for (const auto& name : names) {
            CRef<CStream> s;
            Check(SUCCEEDED(root->CreateStream(name.c_str(), vssFlags_CreateStream, &s)), "creating a small stream");
            s->Write(chunk.data(), kSmallSize, nullptr);
        }
    });
    // Opening the storage is inside the timed part, as it is for reading each stream below.
    const double list = Best(3, [&] {
        auto root = OpenFile(many);
        int32_t count = 0;
        root->GetElementCount(&count);
        Check(count == kSmallStreams, "counting the streams");
        // Element numbers run from 1 to count inclusive.
        for (int32_t i = 1; i <= count; ++i) {
            std::u16string name;
            int64_t size = 0;
            root->GetElementInfo(i, &name, nullptr, &size, nullptr);
        }
    });
    const double readAll = Best(3, [&] {
        auto root = OpenFile(many);
        uint8_t buffer[kSmallSize];
        for (const auto& name : names) {
            CRef<CStream> s;
            Check(SUCCEEDED(root->OpenStream(name.c_str(), vssFlags_OpenStreamReadOnly, &s)), "opening a small stream");
            s->Read(buffer, kSmallSize, nullptr);
        }
    });
    const fs::path copy = dir / "copy.vss";
    double destroy = 1e30;
    for (int run = 0; run < 3; ++run) {
        // Destroying uses the storage up, so every run gets a fresh copy. Copying and opening the
        // parts happen before the clock starts.
        fs::copy_file(many, copy, fs::copy_options::overwrite_existing);
        auto array = MakeRef<CMultiFileArray>(copy.string());
        array->SetOpenMode(kAccessRead | kAccessWrite, kShareRead, kAttributeNormal);
        Check(SUCCEEDED(array->OpenParts()), "opening the copy");
        const auto t0 = Clock::now();
        {
            CRef<CRootStorage> root;
            Check(SUCCEEDED(CRootStorage::Open(array.Get(), false, &root)), "opening the copy's storage");
            // Drops the local reference, so it can't keep the array alive past the inner block.
            // The clock is read after that block, so the release of the root is timed too.
            array.Reset();
            for (const auto& name : names) Check(SUCCEEDED(root->DestroyElement(name.c_str())), "destroying a stream");
        }
        destroy = std::min(destroy, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const std::string flat = (dir / "flat").string();
    const double rawWrite = Best(3, [&] {
        int fd = open(flat.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // The pieces lie end to end in one file: number 9999 starts at byte 999900, for 1000000
        // bytes in all. This limit has no names to look up and no per-stream opening.
        for (int i = 0; i < kSmallStreams; ++i) pwrite(fd, chunk.data(), kSmallSize, int64_t{i} * kSmallSize);
        close(fd);
    });
    const double rawRead = Best(3, [&] {
        int fd = open(flat.c_str(), O_RDONLY);
        uint8_t buffer[kSmallSize];
        for (int i = 0; i < kSmallStreams; ++i) pread(fd, buffer, kSmallSize, int64_t{i} * kSmallSize);
        close(fd);
    });
    Row("create and write", create, rawWrite, "pwrite");
    Row("open and read each", readAll, rawRead, "pread");
    std::printf("  %-44s %8.3f s\n", "open and list", list);
    std::printf("  %-44s %8.3f s\n", "destroy all", destroy);
    if (haveGsf) {
        const fs::path src = dir / "small";
        fs::create_directory(src);
        // These files are made outside the timing, but createole has to read them back, which is
        // why its row says so.
        for (int i = 0; i < kSmallStreams; ++i) {
            int fd = open((src / ("s" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
            Check(write(fd, chunk.data(), kSmallSize) == kSmallSize, "writing a small file");
            close(fd);
        }
        const std::string ole = (dir / "many.ole").string();
        const double gsfCreate = Shell("cd '" + dir.string() + "' && gsf createole many.ole small >/dev/null 2>&1");
        const double gsfList = Shell("gsf list '" + ole + "' >/dev/null");
        Row("create and write (gsf reads files too)", create, gsfCreate, "createole");
        Row("open and list", list, gsfList, "gsf list");
    }
    std::printf("  load at the end %s\n", MachineLoad().c_str());
    fs::remove_all(dir);
    return 0;
}

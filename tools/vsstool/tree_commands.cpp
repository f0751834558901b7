// vsstool ls, cat, extract and pack: through IVSSFiles, IVSSStorage and IVSSStream.
#include "vsstool.h"

#include <comrt/bstr.h>

#include "automation/byte_array_object.h"
#include "engine/le.h"
#include "engine/multi_file_array.h"
#include "engine/vss_codes.h"
#include "engine/write_behind_array.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsstool {

namespace {

namespace fs = std::filesystem;
using comrt::BStr;

// Pack writes in pieces of 64 KiB (the piece size decides where the table grows, so it is part
// of the layout); reading goes in larger pieces, fewer calls for the same bytes.
constexpr LONG kChunk = 64 * 1024;
constexpr LONG kReadChunk = 1024 * 1024;
constexpr off_t kMapAtLeast = 1 << 20;

// Elements ls and extract visit at most: a damaged file can list one storage many times over,
// and its tree would then have no practical end.
constexpr long kMaxElements = 1000000;
long g_visited = 0;

bool OverBudget() {
    if (++g_visited <= kMaxElements) return false;
    if (g_visited == kMaxElements + 1)
        std::fprintf(stderr, "vsstool: stopped after %ld elements; the file looks damaged (try 'vsstool check')\n", kMaxElements);
    return true;
}

std::vector<std::u16string> SplitPath(const std::string& path) {
    std::vector<std::u16string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(comrt::Utf8ToUtf16(path.substr(at, slash - at)));
        at = slash + 1;
    }
    return parts;
}

struct Opened {
    ComPtr<IVSSFiles> files;
    ComPtr<IVSSStorage> root;
};

int OpenFile(const std::string& file, LONG flags, Opened* out) {
    HRESULT hr = CreateVssFiles(out->files);
    if (FAILED(hr)) return Fail("cannot create the storage library's VSSFiles object (is libVssStore.so registered?)", hr);
    hr = out->files->OpenStorage(BStr::FromUtf8(file).Get(), static_cast<vssFlags>(flags), out->root.GetAddressOf());
    if (hr == COMRT_HR(0x81016002)) {
        std::fprintf(stderr, "vsstool: %s: no such file\n", file.c_str());
        return kExitNotFound;
    }
    if (FAILED(hr)) return Fail(file, hr);
    return kExitOk;
}

// Follows `parts` below `root`; the last part may be a stream (then *stream is set).
int Walk(ComPtr<IVSSStorage> root, const std::vector<std::u16string>& parts, const std::string& path,
         ComPtr<IVSSStorage>& storage, ComPtr<IVSSStream>& stream) {
    ComPtr<IVSSStorage> at = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        BStr name(parts[i]);
        ComPtr<IVSSStorage> next;
        if (SUCCEEDED(at->OpenStorage(name.Get(), vssFlags_OpenStorageReadOnly, next.GetAddressOf()))) {
            at = next;
            continue;
        }
        if (i + 1 == parts.size()) {
            HRESULT hr = at->OpenStream(name.Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
            if (SUCCEEDED(hr)) return kExitOk;
            if (hr != COMRT_HR(0x81016002)) return Fail("'" + path + "'", hr);
        }
        std::fprintf(stderr, "vsstool: '%s': the file has no element '%s' there\n", path.c_str(),
                     comrt::Utf16ToUtf8(parts[i]).c_str());
        return kExitNotFound;
    }
    storage = at;
    return kExitOk;
}

const char* Kind(LONG flags) {
    switch (flags & vssFlags_TypeMask) {
        case vssFlags_TypeStorage: return "storage";
        case vssFlags_TypeStream: return "stream";
        case vssFlags_TypeStorageOnStream: return "nested";
        default: return "?";
    }
}

int ListStorage(IVSSStorage* storage, int depth, const std::string& prefix) {
    LONG count = 0;
    HRESULT hr = storage->GetElementCount(&count);
    if (FAILED(hr)) return Fail("counting the elements of '" + prefix + "'", hr);
    int rc = kExitOk;
    for (LONG i = 1; i <= count; ++i) {
        if (OverBudget()) return kExitFailed;
        BStr name;
        vssFlags flags{};
        LONGLONG size = 0, discarded = 0;
        hr = storage->GetElementInfo(i, name.GetAddressOf(), &flags, &size, &discarded);
        if (FAILED(hr)) return Fail("element " + std::to_string(i) + " of '" + prefix + "'", hr);
        std::printf("%-8s %12lld %10lld  0x%08X  %*s%s\n", Kind(flags), static_cast<long long>(size),
                    static_cast<long long>(discarded), static_cast<unsigned>(flags), depth * 2, "", name.Utf8().c_str());
        if ((flags & vssFlags_TypeStorage) && depth < 64) {
            ComPtr<IVSSStorage> sub;
            hr = storage->OpenStorage(name.Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf());
            if (FAILED(hr)) {
                rc = Fail("opening storage '" + prefix + name.Utf8() + "'", hr);
                continue;
            }
            const int sub_rc = ListStorage(sub.Get(), depth + 1, prefix + name.Utf8() + "/");
            if (sub_rc != kExitOk) rc = sub_rc;
        }
    }
    return rc;
}

// Copies a stream to a file descriptor; *copied counts the bytes the output holds. The front
// part of a stream that was discarded no longer exists: a file gets a hole there (it reads as
// zeros), a pipe gets zeros, so that every byte still lands at its own offset.
HRESULT CopyOut(IVSSStream* stream, int fd, bool seekable, LONGLONG* copied) {
    *copied = 0;
    LONGLONG size = 0, discarded = 0;
    HRESULT hr = stream->GetInfo(nullptr, nullptr, &size, &discarded);
    if (FAILED(hr)) return hr;
    // As large as the stream needs, up to kReadChunk: a small stream costs a small buffer.
    const auto chunk = static_cast<LONG>(std::clamp<LONGLONG>(size, 1, kReadChunk));
    const std::unique_ptr<BYTE[]> buffer(new BYTE[static_cast<size_t>(chunk)]);
    auto put = [&](const BYTE* data, size_t n) -> HRESULT {
        for (size_t done = 0; done < n;) {
            const ssize_t w = write(fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return HRESULT_FROM_ERRNO(errno);
            }
            done += static_cast<size_t>(w);
        }
        *copied += static_cast<LONGLONG>(n);
        return S_OK;
    };
    if (discarded > 0) {
        const LONGLONG front = std::min(discarded, size);
        hr = stream->Seek(front, vssSeekFlags_Begin, nullptr);
        if (FAILED(hr)) return hr;
        if (seekable) {
            // The hole: the length is set first, so that a stream that is all front still
            // gets its size.
            if (ftruncate(fd, front) != 0 || lseek(fd, front, SEEK_SET) != front) return HRESULT_FROM_ERRNO(errno);
            *copied = front;
        } else {
            std::fill(buffer.get(), buffer.get() + chunk, BYTE{0});
            for (LONGLONG left = front; left > 0;) {
                const auto n = static_cast<size_t>(std::min<LONGLONG>(left, chunk));
                if (FAILED(hr = put(buffer.get(), n))) return hr;
                left -= static_cast<LONGLONG>(n);
            }
        }
    }
    for (;;) {
        LONG n = 0;
        hr = stream->Read(buffer.get(), chunk, &n);
        if (n > 0) {
            const HRESULT written = put(buffer.get(), static_cast<size_t>(n));
            if (FAILED(written)) return written;
        }
        if (FAILED(hr)) return hr;
        if (n == 0) return S_OK;
    }
}

// Copies a stream out and says so when it did not come out whole.
int CopyStream(IVSSStream* stream, int fd, bool seekable, const std::string& where) {
    LONGLONG size = 0;
    stream->GetInfo(nullptr, nullptr, &size, nullptr);
    LONGLONG copied = 0;
    const HRESULT hr = CopyOut(stream, fd, seekable, &copied);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vsstool: stream '%s' cannot be read whole (%lld of its %lld bytes): %s\n", where.c_str(),
                     static_cast<long long>(copied), static_cast<long long>(size), ErrorText(hr).c_str());
        return kExitFailed;
    }
    if (copied != size) {
        std::fprintf(stderr, "vsstool: stream '%s' holds %lld of its %lld bytes\n", where.c_str(),
                     static_cast<long long>(copied), static_cast<long long>(size));
        return kExitFailed;
    }
    return kExitOk;
}

// `directorySize`: the size of the storage's directory as its record gives it; a directory
// that yields fewer elements than that cannot be read whole, and the elements it lost are
// named by number.
int ExtractStorage(IVSSStorage* storage, const fs::path& dir, const std::string& prefix, bool force, int depth,
                   LONGLONG directorySize) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail("creating folder '" + dir.string() + "'", HRESULT_FROM_ERRNO(ec.value()));
    const std::string self = prefix.empty() ? std::string("the root storage") : "storage '" + prefix.substr(0, prefix.size() - 1) + "'";
    LONG count = 0;
    HRESULT hr = storage->GetElementCount(&count);
    if (FAILED(hr)) return Fail("counting the elements of " + self, hr);
    int rc = kExitOk;
    const LONGLONG records = directorySize / 128;
    if (directorySize >= 0 && (count < records || directorySize % 128 != 0)) {
        std::fprintf(stderr, "vsstool: the directory of %s cannot be read whole: %ld of its %lld elements were read%s\n",
                     self.c_str(), static_cast<long>(count), static_cast<long long>(records + (directorySize % 128 != 0)),
                     directorySize % 128 != 0 ? " (it ends in a partial record)" : "");
        rc = kExitFailed;
    }
    for (LONG i = 1; i <= count; ++i) {
        if (OverBudget()) return kExitFailed;
        BStr name;
        vssFlags flags{};
        LONGLONG size = 0;
        hr = storage->GetElementInfo(i, name.GetAddressOf(), &flags, &size, nullptr);
        if (FAILED(hr)) {
            rc = Fail("element " + std::to_string(i) + " of " + self, hr);
            continue;
        }
        const fs::path target = dir / EncodeFileName(std::u16string(name.View()));
        const std::string where = prefix + name.Utf8();
        if ((flags & vssFlags_TypeStorage) && (flags & vssFlags_TypeMask) != vssFlags_TypeStorageOnStream) {
            ComPtr<IVSSStorage> sub;
            hr = storage->OpenStorage(name.Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf());
            if (FAILED(hr)) {
                rc = Fail("opening storage '" + where + "'", hr);
                continue;
            }
            if (depth >= 64) {
                rc = Fail("'" + where + "' lies too deep", E_FAIL);
                continue;
            }
            const int sub_rc = ExtractStorage(sub.Get(), target, where + "/", force, depth + 1, size);
            if (sub_rc != kExitOk) rc = sub_rc;
            continue;
        }
        // A stream, or a storage on a stream, whose raw bytes are a storage file of their own.
        ComPtr<IVSSStream> stream;
        hr = storage->OpenStream(name.Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
        if (FAILED(hr)) {
            rc = Fail("opening stream '" + where + "'", hr);
            continue;
        }
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (force ? O_TRUNC : O_EXCL), 0644);
        if (fd < 0) {
            rc = Fail("creating '" + target.string() + "'" + (errno == EEXIST ? " (use --force to replace it)" : ""),
                      HRESULT_FROM_ERRNO(errno));
            continue;
        }
        const int copy_rc = CopyStream(stream.Get(), fd, true, where);
        if (close(fd) != 0 && copy_rc == kExitOk) {
            rc = Fail("writing '" + target.string() + "'", HRESULT_FROM_ERRNO(errno));
            continue;
        }
        if (copy_rc != kExitOk) rc = copy_rc;
    }
    return rc;
}

// Size of the root directory, from the root's record in the file's header; -1 when it cannot
// be read.
LONGLONG RootDirectorySize(const std::string& file) {
    auto array = vss::MakeRef<vss::CMultiFileArray>(file);
    array->SetOpenMode(vss::kAccessRead, vss::kShareRead | vss::kShareWrite, vss::kAttributeNormal);
    if (FAILED(array->OpenParts())) return -1;
    uint8_t record[vss::kEntrySize];
    int32_t got = 0;
    if (FAILED(array->ReadAt(vss::kRootEntryOffset, record, vss::kEntrySize, &got)) || got != vss::kEntrySize) return -1;
    return vss::GetLE64(record + 88);
}

// The package being made is not packed into itself when it lies inside the folder: the folder
// (device and inode) that holds it and the names it has there.
struct Skip {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
};
Skip g_skip;

// One entry of a folder: its name (NUL-terminated, in the folder's names) and what it is (from
// the folder itself where it says so).
struct FolderEntry {
    std::string_view name;
    unsigned char type;
};
struct Folder {
    std::string names;
    std::vector<FolderEntry> entries;
};

// The folder's entries in the order pack stores them: images.ini first, then the rest by name,
// so that packages come out the same every time. The names lie one after the other in one
// buffer: a folder of many files sorts its small entries, not strings spread over the heap.
HRESULT ReadFolder(int dirfd, Folder* folder) {
    const int fd = dup(dirfd);
    if (fd < 0) return HRESULT_FROM_ERRNO(errno);
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return HRESULT_FROM_ERRNO(errno);
    }
    std::vector<std::pair<size_t, unsigned char>> starts;
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            starts.emplace_back(folder->names.size(), e->d_type);
            folder->names.append(e->d_name, std::strlen(e->d_name) + 1);
        }
        errno = 0;
    }
    const int error = errno;
    closedir(d);
    if (error) return HRESULT_FROM_ERRNO(error);
    folder->entries.reserve(starts.size());
    for (const auto& [at, type] : starts) folder->entries.push_back({std::string_view(folder->names.c_str() + at), type});
    std::sort(folder->entries.begin(), folder->entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        const bool ai = a.name == "images.ini", bi = b.name == "images.ini";
        return ai != bi ? ai : a.name < b.name;
    });
    return S_OK;
}

// The pieces in which a large file is written from its mapping. Larger pieces cost fewer calls
// and land in the page cache as larger pages, which every later reader of the package gains by;
// but a piece that needs more than one new table block at a time would place the table blocks
// differently. So: as much as one table block describes, from kChunk up to 1 MiB.
off_t g_mappedPiece = kChunk;

off_t MappedPiece(LONG flags) {
    const off_t block = vss::BlockSizeFromFlags(flags);
    const off_t described = block * (block / vss::EntryWidthFromFlags(flags));
    return std::clamp<off_t>(described, kChunk, off_t{1} << 20);
}

// Writes the rest of a large file from a mapping of it, from offset kChunk (where the read
// stopped) to the size it has now; the read goes on after that for what was appended meanwhile.
HRESULT WriteMapped(IVSSStream* stream, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < kMapAtLeast || st.st_size > (INT64_C(1) << 40)) return S_OK;
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return S_OK;  // read as usual
    const auto* bytes = static_cast<const BYTE*>(map);
    HRESULT hr = S_OK;
    for (off_t at = kChunk, n = 0; SUCCEEDED(hr) && at < st.st_size; at += n) {
        LONG put = 0;
        n = std::min<off_t>(g_mappedPiece, st.st_size - at);
        hr = stream->Write(const_cast<BYTE*>(bytes + at), static_cast<LONG>(n), &put);
    }
    munmap(map, static_cast<size_t>(st.st_size));
    if (SUCCEEDED(hr) && lseek(fd, st.st_size, SEEK_SET) != st.st_size) hr = HRESULT_FROM_ERRNO(errno);
    return hr;
}

// Packs the folder open at `dirfd` (named `path` in messages). Files are opened relative to
// the folder and their kind is taken from the folder's listing, so a file costs an open, its
// reads and a close.
int PackFolder(IVSSStorage* storage, int dirfd, const std::string& path, int depth) {
    Folder folder;
    HRESULT hr = ReadFolder(dirfd, &folder);
    if (FAILED(hr)) return Fail("reading folder '" + path + "'", hr);
    struct stat self {};
    const bool holdsPackage = fstat(dirfd, &self) == 0 && self.st_dev == g_skip.dev && self.st_ino == g_skip.ino;
    std::vector<BYTE> buffer(kChunk);
    for (const FolderEntry& e : folder.entries) {
        if (holdsPackage && std::find(g_skip.names.begin(), g_skip.names.end(), e.name) != g_skip.names.end()) continue;
        const std::string full = path + "/" + std::string(e.name);
        const std::u16string name = DecodeFileName(e.name);
        if (name.size() > 31) {
            std::fprintf(stderr, "vsstool: the name '%s' is longer than the 31 characters an element can hold\n", full.c_str());
            return kExitFailed;
        }
        unsigned char type = e.type;
        if (type != DT_DIR && type != DT_REG) {
            // Not told by the listing, or a link: what it leads to counts.
            struct stat st {};
            type = fstatat(dirfd, e.name.data(), &st, 0) != 0 ? DT_UNKNOWN
                   : S_ISDIR(st.st_mode)                        ? DT_DIR
                   : S_ISREG(st.st_mode)                        ? DT_REG
                                                                : DT_UNKNOWN;
        }
        BStr bname(name);
        if (type == DT_DIR) {
            if (depth >= 64) return Fail("'" + full + "' lies too deep", E_FAIL);
            const int subfd = openat(dirfd, e.name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (subfd < 0) return Fail("opening folder '" + full + "'", HRESULT_FROM_ERRNO(errno));
            ComPtr<IVSSStorage> sub;
            hr = storage->CreateStorage(bname.Get(), vssFlags_CreateStorage, sub.GetAddressOf());
            const int rc = FAILED(hr) ? Fail("creating storage for '" + full + "'", hr) : PackFolder(sub.Get(), subfd, full, depth + 1);
            close(subfd);
            if (rc != kExitOk) return rc;
        } else if (type == DT_REG) {
            const int fd = openat(dirfd, e.name.data(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return Fail("opening '" + full + "'", HRESULT_FROM_ERRNO(errno));
            ComPtr<IVSSStream> stream;
            hr = storage->CreateStream(bname.Get(), vssFlags_CreateStream, stream.GetAddressOf());
            // The first piece is read; a file larger than that is written from a mapping of it
            // (the system copies it once, straight from its cache), in 64 KiB pieces all the
            // same, which decide where the table grows. A regular file gives less than asked
            // only at its end, so a short read ends it without a read more to find that out.
            bool first = true;
            while (SUCCEEDED(hr)) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) hr = HRESULT_FROM_ERRNO(errno);
                if (n <= 0) break;
                LONG put = 0;
                hr = stream->Write(buffer.data(), static_cast<LONG>(n), &put);
                if (n < kChunk) break;
                if (first && SUCCEEDED(hr)) hr = WriteMapped(stream.Get(), fd);
                first = false;
            }
            close(fd);
            if (FAILED(hr)) return Fail("packing '" + full + "'", hr);
        } else {
            std::fprintf(stderr, "vsstool: skipping '%s': neither a file nor a folder\n", full.c_str());
        }
    }
    return kExitOk;
}

// Builds the package in the temporary file `temp` (named `tempName` for the library). The file
// is private until it is renamed over the target, so it need not be sound before it is
// complete: the package is laid on a write-behind array over it, which keeps the small writes
// of each element in memory and writes them down in large pieces in order, at most
// CWriteBehindArray::kDefaultCapacity bytes held at a time. Everything here is closed when it
// returns, so that the file can be removed or renamed.
int PackInto(IVSSFiles* files, const std::string& temp, const BStr& tempName, const std::string& out, LONG flags, int dirfd,
             const std::string& dir) {
    auto file = vss::MakeRef<vss::CMultiFileArray>(temp);
    file->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
    HRESULT hr = file->CreateParts();
    if (FAILED(hr)) return Fail("creating '" + out + "'", hr);
    auto behind = vss::MakeRef<vss::CWriteBehindArray>(file.Get());
    int rc = kExitOk;
    {
        ComPtr<IPhysicalByteArray> array;
        hr = vssauto::MakeByteArrayObject(behind.Get(), array.GetAddressOf());
        ComPtr<IVSSStorage> root;
        if (SUCCEEDED(hr)) hr = files->CreateStorageOnInterface(array.Get(), tempName.Get(), static_cast<vssFlags>(flags), root.GetAddressOf());
        rc = FAILED(hr) ? Fail("creating '" + out + "'", hr) : PackFolder(root.Get(), dirfd, dir, 0);
    }
    // The root is closed: its directory, root entry and table are in the array; now the file.
    hr = behind->WriteOut();
    if (rc == kExitOk && FAILED(hr)) rc = Fail("writing '" + out + "'", hr);
    return rc;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int CommandList(const std::string& file, const std::string& path) {
    Opened f;
    if (int rc = OpenFile(file, vssFlags_OpenStorageReadOnly, &f)) return rc;
    ComPtr<IVSSStorage> storage;
    ComPtr<IVSSStream> stream;
    if (int rc = Walk(f.root, SplitPath(path), path, storage, stream)) return rc;
    std::printf("%-8s %12s %10s  %-10s  %s\n", "type", "size", "discarded", "flags", "name");
    if (stream) {
        BStr name;
        vssFlags flags{};
        LONGLONG size = 0, discarded = 0;
        stream->GetInfo(name.GetAddressOf(), &flags, &size, &discarded);
        std::printf("%-8s %12lld %10lld  0x%08X  %s\n", Kind(flags), static_cast<long long>(size),
                    static_cast<long long>(discarded), static_cast<unsigned>(flags), name.Utf8().c_str());
        return kExitOk;
    }
    return ListStorage(storage.Get(), 0, path.empty() ? "" : path + "/");
}

int CommandCat(const std::string& file, const std::string& path) {
    Opened f;
    if (int rc = OpenFile(file, vssFlags_OpenStorageReadOnly, &f)) return rc;
    const auto parts = SplitPath(path);
    if (parts.empty()) return Fail("cat needs the path of a stream", E_INVALIDARG);
    ComPtr<IVSSStorage> storage;
    ComPtr<IVSSStream> stream;
    if (int rc = Walk(f.root, parts, path, storage, stream)) return rc;
    if (!stream) {
        std::fprintf(stderr, "vsstool: '%s' is a storage, not a stream (try 'vsstool ls')\n", path.c_str());
        return kExitFailed;
    }
    // Standard output may be a pipe, or a file that already holds other data: zeros, no hole.
    return CopyStream(stream.Get(), STDOUT_FILENO, false, path);
}

int CommandExtract(const std::string& file, const std::string& dir, bool force) {
    Opened f;
    if (int rc = OpenFile(file, vssFlags_OpenStorageReadOnly, &f)) return rc;
    return ExtractStorage(f.root.Get(), dir, "", force, 0, RootDirectorySize(file));
}

// The package is built under a temporary name of its own beside OUT and then renamed over it,
// so that OUT is at every moment the old or the new complete file (a split package is replaced
// part by part), and two packs to one OUT never share a temporary file. A failure removes the
// temporary file.
int CommandPack(const std::string& out, const std::string& dir, LONG flags, bool force) {
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        std::fprintf(stderr, "vsstool: '%s' is not a folder\n", dir.c_str());
        return kExitNotFound;
    }
    struct CloseDir {
        int fd;
        ~CloseDir() { close(fd); }
    } closeDir{dirfd};
    struct stat st {};
    if (fstatat(dirfd, "images.ini", &st, 0) != 0)
        std::fprintf(stderr, "vsstool: warning: '%s' has no images.ini; the upgrade program will not accept the package\n",
                     dir.c_str());
    if (!force && Exists(out)) {
        std::fprintf(stderr, "vsstool: '%s' exists (use --force to replace it)\n", out.c_str());
        return kExitFailed;
    }
    ComPtr<IVSSFiles> files;
    HRESULT hr = CreateVssFiles(files);
    if (FAILED(hr)) return Fail("cannot create the storage library's VSSFiles object (is libVssStore.so registered?)", hr);
    std::string temp = out + ".vsstool-XXXXXX";
    const int tempfd = mkstemp(temp.data());
    if (tempfd < 0) return Fail("creating a temporary file beside '" + out + "'", HRESULT_FROM_ERRNO(errno));
    // The package gets the mode a newly created file gets, not mkstemp's private one.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(tempfd, 0666 & ~mask);
    close(tempfd);
    const BStr tempName = BStr::FromUtf8(temp);
    auto failed = [&](int rc) {
        files->DeleteStorage(tempName.Get());
        unlink(temp.c_str());
        return rc;
    };
    const fs::path outPath(out);
    g_skip = Skip{};
    g_mappedPiece = MappedPiece(flags);
    if (stat(outPath.has_parent_path() ? outPath.parent_path().c_str() : ".", &st) == 0) {
        g_skip.dev = st.st_dev;
        g_skip.ino = st.st_ino;
        g_skip.names = {outPath.filename().string(), fs::path(temp).filename().string()};
    }
    int rc = PackInto(files.Get(), temp, tempName, out, flags, dirfd, dir);
    if (rc != kExitOk) return failed(rc);
    // With --force, parts 2, 3, ... first and then part 1 in one rename over the old file;
    // without, part 1 first and only where no file has appeared meanwhile. Then the parts of an
    // older, larger package go.
    int parts = 1;
    while (Exists(vss::PartName(temp, parts + 1))) ++parts;
    std::vector<int> order;
    if (!force) order.push_back(1);
    for (int n = parts; n >= 2; --n) order.push_back(n);
    if (force) order.push_back(1);
    for (const int n : order) {
        const std::string from = vss::PartName(temp, n), to = vss::PartName(out, n);
        const bool replace = force || n > 1;
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (error == EEXIST) {
                std::fprintf(stderr, "vsstool: '%s' exists (use --force to replace it)\n", out.c_str());
                return failed(kExitFailed);
            }
            return failed(Fail("renaming '" + from + "' to '" + to + "'", HRESULT_FROM_ERRNO(error)));
        }
    }
    for (int n = parts + 1; n <= vss::kMaxParts && unlink(vss::PartName(out, n).c_str()) == 0; ++n) {
    }
    return kExitOk;
}

}  // namespace vsstool

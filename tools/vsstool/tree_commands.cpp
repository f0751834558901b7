// vsstool ls, cat, extract and pack: through IVSSFiles, IVSSStorage and IVSSStream.
#include "vsstool.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace vsstool {

namespace {

namespace fs = std::filesystem;
using comrt::BStr;

constexpr LONG kChunk = 64 * 1024;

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

// Copies a stream to a file descriptor.
HRESULT CopyOut(IVSSStream* stream, int fd, LONGLONG* copied) {
    std::vector<BYTE> buffer(kChunk);
    *copied = 0;
    for (;;) {
        LONG n = 0;
        HRESULT hr = stream->Read(buffer.data(), kChunk, &n);
        if (FAILED(hr)) return hr;
        if (n == 0) return S_OK;
        for (LONG done = 0; done < n;) {
            const ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return HRESULT_FROM_ERRNO(errno);
            }
            done += static_cast<LONG>(w);
        }
        *copied += n;
    }
}

int ExtractStorage(IVSSStorage* storage, const fs::path& dir, const std::string& prefix, bool force, int depth) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail("creating folder '" + dir.string() + "'", HRESULT_FROM_ERRNO(ec.value()));
    LONG count = 0;
    storage->GetElementCount(&count);
    int rc = kExitOk;
    for (LONG i = 1; i <= count; ++i) {
        if (OverBudget()) return kExitFailed;
        BStr name;
        vssFlags flags{};
        LONGLONG size = 0;
        storage->GetElementInfo(i, name.GetAddressOf(), &flags, &size, nullptr);
        const fs::path target = dir / EncodeFileName(std::u16string(name.View()));
        const std::string where = prefix + name.Utf8();
        if ((flags & vssFlags_TypeStorage) && (flags & vssFlags_TypeMask) != vssFlags_TypeStorageOnStream) {
            ComPtr<IVSSStorage> sub;
            HRESULT hr = storage->OpenStorage(name.Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf());
            if (FAILED(hr)) {
                rc = Fail("opening storage '" + where + "'", hr);
                continue;
            }
            if (depth >= 64) {
                rc = Fail("'" + where + "' lies too deep", E_FAIL);
                continue;
            }
            const int sub_rc = ExtractStorage(sub.Get(), target, where + "/", force, depth + 1);
            if (sub_rc != kExitOk) rc = sub_rc;
            continue;
        }
        // A stream, or a storage on a stream, whose raw bytes are a storage file of their own.
        ComPtr<IVSSStream> stream;
        HRESULT hr = storage->OpenStream(name.Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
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
        LONGLONG copied = 0;
        hr = CopyOut(stream.Get(), fd, &copied);
        close(fd);
        if (FAILED(hr)) {
            rc = Fail("reading stream '" + where + "'", hr);
        } else if (copied != size) {
            std::fprintf(stderr, "vsstool: stream '%s' holds %lld of its %lld bytes\n", where.c_str(),
                         static_cast<long long>(copied), static_cast<long long>(size));
            rc = kExitFailed;
        }
    }
    return rc;
}

// The package being made is not packed into itself when it lies inside the folder.
std::vector<fs::path> g_skip;

bool Skipped(const fs::path& p) {
    std::error_code ec;
    for (const auto& s : g_skip)
        if (fs::equivalent(p, s, ec)) return true;
    return false;
}

int PackFolder(IVSSStorage* storage, const fs::path& dir, int depth) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    if (ec) return Fail("reading folder '" + dir.string() + "'", HRESULT_FROM_ERRNO(ec.value()));
    // images.ini first, then the rest by name, so that packages come out the same every time.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const bool ai = a.path().filename() == "images.ini", bi = b.path().filename() == "images.ini";
        return ai != bi ? ai : a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
        if (Skipped(e.path())) continue;
        const std::u16string name = DecodeFileName(e.path().filename().string());
        if (name.size() > 31) {
            std::fprintf(stderr, "vsstool: the name '%s' is longer than the 31 characters an element can hold\n",
                         e.path().filename().c_str());
            return kExitFailed;
        }
        BStr bname(name);
        if (e.is_directory()) {
            if (depth >= 64) return Fail("'" + e.path().string() + "' lies too deep", E_FAIL);
            ComPtr<IVSSStorage> sub;
            HRESULT hr = storage->CreateStorage(bname.Get(), vssFlags_CreateStorage, sub.GetAddressOf());
            if (FAILED(hr)) return Fail("creating storage for '" + e.path().string() + "'", hr);
            const int rc = PackFolder(sub.Get(), e.path(), depth + 1);
            if (rc != kExitOk) return rc;
        } else if (e.is_regular_file()) {
            const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return Fail("opening '" + e.path().string() + "'", HRESULT_FROM_ERRNO(errno));
            ComPtr<IVSSStream> stream;
            HRESULT hr = storage->CreateStream(bname.Get(), vssFlags_CreateStream, stream.GetAddressOf());
            std::vector<BYTE> buffer(kChunk);
            while (SUCCEEDED(hr)) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) hr = HRESULT_FROM_ERRNO(errno);
                if (n <= 0) break;
                LONG put = 0;
                hr = stream->Write(buffer.data(), static_cast<LONG>(n), &put);
            }
            close(fd);
            if (FAILED(hr)) return Fail("packing '" + e.path().string() + "'", hr);
        } else {
            std::fprintf(stderr, "vsstool: skipping '%s': neither a file nor a folder\n", e.path().c_str());
        }
    }
    return kExitOk;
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
    LONGLONG copied = 0;
    const HRESULT hr = CopyOut(stream.Get(), STDOUT_FILENO, &copied);
    return FAILED(hr) ? Fail("reading '" + path + "'", hr) : kExitOk;
}

int CommandExtract(const std::string& file, const std::string& dir, bool force) {
    Opened f;
    if (int rc = OpenFile(file, vssFlags_OpenStorageReadOnly, &f)) return rc;
    return ExtractStorage(f.root.Get(), dir, "", force, 0);
}

int CommandPack(const std::string& out, const std::string& dir, LONG flags, bool force) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "vsstool: '%s' is not a folder\n", dir.c_str());
        return kExitNotFound;
    }
    if (!fs::exists(fs::path(dir) / "images.ini"))
        std::fprintf(stderr, "vsstool: warning: '%s' has no images.ini; the upgrade program will not accept the package\n",
                     dir.c_str());
    if (fs::exists(out, ec) && !force) {
        std::fprintf(stderr, "vsstool: '%s' exists (use --force to replace it)\n", out.c_str());
        return kExitFailed;
    }
    ComPtr<IVSSFiles> files;
    HRESULT hr = CreateVssFiles(files);
    if (FAILED(hr)) return Fail("cannot create the storage library's VSSFiles object (is libVssStore.so registered?)", hr);
    // Built under a temporary name and renamed at the end, so that a failure leaves no half package.
    const std::string temp = out + ".vsstool-tmp";
    ComPtr<IVSSStorage> root;
    hr = files->CreateStorage(BStr::FromUtf8(temp).Get(), static_cast<vssFlags>(flags), root.GetAddressOf());
    if (FAILED(hr)) return Fail("creating '" + out + "'", hr);
    g_skip = {temp, out};
    int rc = PackFolder(root.Get(), dir, 0);
    root.Reset();
    if (rc != kExitOk) {
        files->DeleteStorage(BStr::FromUtf8(temp).Get());
        return rc;
    }
    // Part files of an older, larger package of this name must not stay behind.
    files->DeleteStorage(BStr::FromUtf8(out).Get());
    for (int n = 1;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".F%04d", n);
        const std::string from = n == 1 ? temp : temp + suffix, to = n == 1 ? out : out + suffix;
        if (!fs::exists(from)) break;
        fs::rename(from, to, ec);
        if (ec) return Fail("renaming '" + from + "' to '" + to + "'", HRESULT_FROM_ERRNO(ec.value()));
    }
    return kExitOk;
}

}  // namespace vsstool

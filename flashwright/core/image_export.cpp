// The export: open the package, decode the image, walk its records, write the file.
#include "image_export.h"

#include "dialog_settings.h"
#include "firmware_package.h"
#include "image_records.h"
#include "package_check.h"

#include <comrt/types.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace flashwright {
namespace {

// Hands the export's bytes to a sink piece by piece, so that a large image is never copied
// whole.
template <typename Sink>
bool WalkExport(std::span<const uint8_t> stream, ExportMode mode, Sink&& sink) {
    if (mode == ExportMode::Segmented) return sink(stream);
    CImageRecordReader reader(stream);
    ImageRecord record;
    uint8_t swapped[65536];
    while (reader.Next(&record)) {
        if (record.type != static_cast<uint32_t>(ImageRecordType::Load)) continue;
        if (mode == ExportMode::LoadData) {
            if (!sink(record.data)) return false;
            continue;
        }
        for (size_t at = 0; at < record.data.size(); at += sizeof swapped) {
            const size_t n = std::min(sizeof swapped, record.data.size() - at);
            const uint8_t* in = record.data.data() + at;
            size_t i = 0;
            for (; i + 1 < n; i += 2) {
                swapped[i] = in[i + 1];
                swapped[i + 1] = in[i];
            }
            if (i < n) swapped[i] = in[i];  // the odd last byte has no partner
            if (!sink(std::span<const uint8_t>(swapped, n))) return false;
        }
    }
    return true;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Six characters for a temporary name, from the kernel's random source (or the clock when it
// has nothing to give: a taken name is only tried again).
std::string RandomSuffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ getpid();
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(t);
            t = t * 6364136223846793005u + 1442695040888963407u;
        }
    }
    std::string suffix;
    for (uint8_t b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
    return suffix;
}

}  // namespace

std::string ExportOutputPath(const std::string& packagePath, const std::string& imageName) {
    const size_t slash = packagePath.rfind('/');
    if (slash == std::string::npos) return imageName + ".bin";
    return packagePath.substr(0, slash + 1) + imageName + ".bin";
}

std::vector<uint8_t> ExportBytes(std::span<const uint8_t> stream, ExportMode mode) {
    std::vector<uint8_t> out;
    WalkExport(stream, mode, [&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    return out;
}

HRESULT CheckSectionFileName(std::string_view name, std::string* message) {
    const char* why = nullptr;
    if (name.find('/') != std::string_view::npos)
        why = "it contains \"/\"";
    else if (name.find('\\') != std::string_view::npos)
        why = "it contains \"\\\"";
    else if (name == "..")
        why = "\"..\" names the folder above";
    if (!why) return S_OK;
    *message = "The image name \"" + std::string(name) + "\" cannot name a file: " + why;
    return E_INVALIDARG;
}

CReplacingFile::~CReplacingFile() {
    Discard();
}

void CReplacingFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

HRESULT CReplacingFile::Fail(const char* what, int err) {
    Discard();
    message_ = std::string(what) + " " + path_;
    reason_ = std::strerror(err);
    return HRESULT_FROM_ERRNO(err);
}

HRESULT CReplacingFile::Create(const std::string& path) {
    Discard();
    path_ = path;
    // A hidden name beside the file: the folder, '.', at most 200 characters of the file's name
    // (short enough whatever the final name's length), '.', six random characters.
    const size_t name = path.rfind('/') + 1;  // 0 without a folder
    std::string prefix(path, 0, name);
    prefix += '.';
    prefix.append(path, name, 200);
    prefix += '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + RandomSuffix();
        fd_ = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = candidate;
            return S_OK;
        }
        if (errno != EEXIST) break;
    }
    return Fail("Cannot create", errno);
}

HRESULT CReplacingFile::Write(std::span<const uint8_t> bytes) {
    if (fd_ < 0) return E_UNEXPECTED;
    return WriteAll(fd_, bytes) ? S_OK : Fail("Cannot write", errno);
}

HRESULT CReplacingFile::Commit() {
    if (fd_ < 0) return E_UNEXPECTED;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return Fail("Cannot write", errno);  // a late write error (NFS, quota)
    // An old file is exchanged with the new one and then removed under the temporary name: as
    // atomic as renaming over it, but ext4 flushes a file renamed over another at once (a
    // tenth of a second for 128 MiB), which the exchange does not ask for. A folder standing at
    // the name is never exchanged (the rename below then fails on it); where the file system
    // has no exchange, or nothing stands at the name, the plain rename does it.
    struct stat old;
    if (lstat(path_.c_str(), &old) == 0 && !S_ISDIR(old.st_mode) &&
        renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
        if (unlink(temporary_.c_str()) != 0 && errno == EISDIR) {
            // A folder took the old file's place in the meantime: it goes back where it was.
            const int err = errno;
            renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE);
            return Fail("Cannot create", err);
        }
        temporary_.clear();
        return S_OK;
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) return Fail("Cannot create", errno);
    temporary_.clear();
    return S_OK;
}

ExportResult ExportImage(const std::string& packagePath, const std::string& imageName, ExportMode mode) {
    ExportResult result;
    if (FAILED(result.hr = CheckSectionFileName(imageName, &result.message))) return result;
    CFirmwarePackage package;
    if (FAILED(result.hr = package.Open(packagePath, &result.detail))) {
        result.message = kMsgPackageNotOpened;
        return result;
    }
    // The export writes an image for use elsewhere: the package is checked as for an upgrade.
    const PackageCheckResult check = CheckPackage(package.Root(), {RequireSignature(), std::nullopt});
    if (check.refused) {
        result.hr = FW_E_PACKAGE_REFUSED;
        result.message = check.refusal;
        result.detail = check.detail;
        return result;
    }
    // Whether the image is missing, has no size or cannot be decoded, the answer is the same;
    // so the image is decoded once, here, and not measured first.
    std::unique_ptr<CImageFile> image = package.FindImage(imageName, CFirmwarePackage::Measure::No);
    if (!image) {
        result.hr = E_FAIL;
        result.message = kMsgNoImage;
        result.detail = "the package has no image section \"" + imageName + "\" with a File";
        return result;
    }
    ComPtr<CStreamOnBytes> stream;
    if (FAILED(result.hr = image->OpenDecodedImage(stream, &result.detail))) {
        result.message = kMsgNoImage;
        return result;
    }
    const std::span<const uint8_t> bytes(stream->Bytes(), stream->Size());

    result.outputPath = ExportOutputPath(packagePath, imageName);
    CReplacingFile file;
    HRESULT hr = file.Create(result.outputPath);
    if (SUCCEEDED(hr)) {
        WalkExport(bytes, mode, [&](std::span<const uint8_t> piece) {
            hr = file.Write(piece);
            result.bytesWritten += piece.size();
            return SUCCEEDED(hr);
        });
    }
    if (SUCCEEDED(hr)) hr = file.Commit();
    if (FAILED(hr)) {
        result.hr = hr;
        result.message = file.Message();
        result.detail = file.Reason();
        result.bytesWritten = 0;
        return result;
    }
    result.hr = S_OK;
    return result;
}

}  // namespace flashwright

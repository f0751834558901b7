// The export: open the package, decode the image, walk its records, write the file.
#include "image_export.h"

#include "dialog_settings.h"
#include "firmware_package.h"
#include "image_records.h"
#include "package_check.h"

#include <comrt/types.h>
#include <os/output_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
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
    fd_ = os::CreateBeside(path, &temporary_);
    return fd_ >= 0 ? S_OK : Fail("Cannot create", errno);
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
    if (const int err = os::PutInPlace(temporary_, path_)) return Fail("Cannot create", err);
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

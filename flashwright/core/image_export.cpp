// The export: open the package, decode the image, walk its records, write the file.
#include "image_export.h"

#include "firmware_package.h"
#include "image_records.h"

#include <comrt/types.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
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
        if (n <= 0) return false;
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

ExportResult ExportImage(const std::string& packagePath, const std::string& imageName, ExportMode mode) {
    ExportResult result;
    CFirmwarePackage package;
    if (FAILED(result.hr = package.Open(packagePath, &result.detail))) {
        result.message = kMsgPackageNotOpened;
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
    const int fd = open(result.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        result.hr = HRESULT_FROM_ERRNO(err);
        result.message = "Cannot create " + result.outputPath;
        result.detail = std::strerror(err);
        return result;
    }
    int err = 0;
    const bool written = WalkExport(bytes, mode, [&](std::span<const uint8_t> piece) {
        if (!WriteAll(fd, piece)) {
            err = errno ? errno : EIO;
            return false;
        }
        result.bytesWritten += piece.size();
        return true;
    });
    if (close(fd) != 0 && written && !err) err = errno;
    if (!written || err) {
        // A cut-off image must not stay behind to be taken for a whole one.
        unlink(result.outputPath.c_str());
        result.hr = HRESULT_FROM_ERRNO(err ? err : EIO);
        result.message = "Cannot write " + result.outputPath;
        result.detail = std::strerror(err ? err : EIO);
        result.bytesWritten = 0;
        return result;
    }
    result.hr = S_OK;
    return result;
}

}  // namespace flashwright

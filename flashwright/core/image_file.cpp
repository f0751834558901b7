// CImageFile: the File key split, the decode lock, opening and measuring.
#include "image_file.h"

#include "image_decoder.h"
#include "vss_support.h"

#include <comrt/bstr.h>
#include <os/lock.h>

#include <mutex>

namespace flashwright {
namespace {

// Made on first use and never destroyed: a slot thread may still decode while the process
// ends.
os::CLock& DecodeLock() {
    static os::CLock* lock = new os::CLock;
    return *lock;
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

// A '/' wins even when a '\' stands before it: "a\b/c" gives storage "a\b" and stream "c". Later
// separators stay in the stream name, so "a/b/c" gives "a" and "b/c", while "/x" gives the root
// storage and the stream "/x".
ImagePath SplitFileKey(std::string_view file) {
    size_t separator = file.find('/');
    if (separator == std::string_view::npos) separator = file.find('\\');
    if (separator == std::string_view::npos || separator == 0) return {{}, std::string(file)};
    return {std::string(file.substr(0, separator)), std::string(file.substr(separator + 1))};
}

HRESULT CImageFile::OpenDecodedImage(ComPtr<CStreamOnBytes>& stream, std::string* error) const {
    // Dropped before anything can fail, so no error return leaves the caller with the stream of an
    // earlier call.
    stream.Reset();
    // Held until the function returns, so storage access and the whole decode are one step to
    // other threads.
    std::lock_guard guard(DecodeLock());
    if (!root_) {
        SetError(error, "the package is not open");
        return E_FAIL;
    }
    const ImagePath path = SplitFileKey(File);
    ComPtr<IVSSStorage> storage = root_;
    HRESULT hr;
    if (!path.storage.empty()) {
        ComPtr<IVSSStorage> nested;
        hr = root_->OpenStorage(comrt::BStr::FromUtf8(path.storage).Get(), vssFlags_OpenStorageReadOnly,
                                nested.GetAddressOf());
        if (FAILED(hr)) {
            SetError(error,
                     "storage \"" + path.storage + "\" cannot be opened: " + CVSSSupport::ErrorText(hr, root_.Get()));
            return hr;
        }
        storage = nested;
    }
    ComPtr<IVSSStream> source;
    hr = storage->OpenStream(comrt::BStr::FromUtf8(path.stream).Get(), vssFlags_OpenStreamReadOnly,
                             source.GetAddressOf());
    if (FAILED(hr)) {
        SetError(error, "stream \"" + File + "\" cannot be opened: " + CVSSSupport::ErrorText(hr, root_.Get()));
        return hr;
    }
    // source is declared before input and so is destroyed after it; input is built from its raw
    // pointer.
    CVssStreamSource input(source.Get());
    if (FAILED(hr = input.Status())) {
        SetError(error, "the size of \"" + File + "\" cannot be read: " + CVSSSupport::ErrorText(hr, root_.Get()));
        return hr;
    }
    std::string why;
    ImageFormat format;
    // The choice goes by the name after the storage part, not by the whole File key.
    if (FAILED(hr = ChooseImageFormat(path.stream, input, &format, &why))) {
        SetError(error, File + ": " + why);
        return hr;
    }
    DecodedImage image;
    DecodeOptions options;
    // The version comes from the section's Version key, not from the image file.
    options.packedVersion = Version.Packed();
    if (FAILED(hr = DecodeImage(format, input, options, &image, &why))) {
        SetError(error, File + " (" + ImageFormatName(format) + "): " + why);
        return hr;
    }
    hr = comrt::MakeObject(stream, std::move(image.bytes), image.size);
    if (FAILED(hr)) SetError(error, "out of memory");
    return hr;
}

// The message pointer is written without a null check, unlike the optional error of
// OpenDecodedImage.
HRESULT CImageFile::CheckBinFileSize(uint64_t decodedSize, std::string* message) const {
    // Compared as signed, so a negative MaxSize refuses even size 0 instead of turning into a huge
    // unsigned limit. The limit itself is allowed: with the default, 1073741824 bytes pass and
    // 1073741825 do not.
    if (static_cast<int64_t>(decodedSize) <= MaxSize) return S_OK;
    *message = "Image\r\n" + File + "\r\nis too large. Image = " + std::to_string(decodedSize) +
               " bytes, maximum = " + std::to_string(MaxSize) + " bytes";
    return FW_E_IMAGE_TOO_LARGE;
}

// Clears the old result first, so a failed second measuring does not leave the earlier size
// standing. It takes no lock itself because OpenDecodedImage does, and the decoded stream is
// dropped on return: learning the size costs a full decode.
void CImageFile::MeasureDecodedSize() {
    decodedSize_ = 0;
    sizeKnown_ = false;
    measureError_.clear();
    ComPtr<CStreamOnBytes> stream;
    if (FAILED(OpenDecodedImage(stream, &measureError_))) return;
    STATSTG status;
    if (SUCCEEDED(stream->Stat(&status, STATFLAG_NONAME))) {
        decodedSize_ = status.cbSize.QuadPart;
        sizeKnown_ = true;
    }
}

}  // namespace flashwright

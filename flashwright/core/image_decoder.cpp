// Choosing the decoder by the stream name, and running it.
#include "image_decoder.h"

#include <cctype>
#include <new>

namespace flashwright {
namespace {

// Maps a stream name to a format and runs the matching decoder into one size-limited buffer.
// ChooseImageFormat goes by the end of the name and reads at most two bytes of the source, where
// the name alone leaves the format open. DecodeImage takes that format and hands the bytes over
// only once the decoder has succeeded. Only the name is folded to lower case in the comparison, so
// suffixes must be given in lower case.
bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    return true;
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Coff:
            return "COFF";
        case ImageFormat::TiCoff:
            return "TI COFF";
        case ImageFormat::IntelHex:
            return "Intel HEX";
        case ImageFormat::SRecord:
            return "S-record";
        case ImageFormat::Raw:
            return "raw";
        case ImageFormat::PassThrough:
            return "record stream";
        // Shares the final return with values outside the enumeration. Without a default label,
        // compilers can warn when a new format has no case here.
        case ImageFormat::Unknown:
            break;
    }
    return "unknown";
}

HRESULT ChooseImageFormat(std::string_view name, CImageSource& source, ImageFormat* format, std::string* error) {
    *format = ImageFormat::Unknown;
    // No dot is required, so "board_VxWorks" matches, while "vxworks.bin" does not end this way
    // and is taken as raw.
    if (EndsWithNoCase(name, "vxworks")) {
        *format = ImageFormat::Coff;
    } else if (EndsWithNoCase(name, ".out")) {
        uint8_t magic[2] = {};
        // The bytes C2 00 at the start give 0x00C2. A file shorter than two bytes or a failed read
        // is no error here: the format becomes COFF and the decoder has to deal with the source.
        const bool ti = source.Size() >= 2 && SUCCEEDED(source.ReadAt(0, magic)) && LoadLe16(magic) == 0x00C2;
        *format = ti ? ImageFormat::TiCoff : ImageFormat::Coff;
    } else if (EndsWithNoCase(name, ".mcs") || EndsWithNoCase(name, ".hex") || EndsWithNoCase(name, ".i16")) {
        uint8_t first = 0;
        // The first byte decides, not the extension, so a .mcs file starting with 'S' is read as
        // S-records. An empty source, a failed read or a leading blank leaves the format Unknown
        // and is refused below.
        if (source.Size() >= 1 && SUCCEEDED(source.ReadAt(0, {&first, 1}))) {
            if (first == ':') *format = ImageFormat::IntelHex;
            if (first == 'S') *format = ImageFormat::SRecord;
        }
        if (*format == ImageFormat::Unknown) {
            *error = "a HEX file starts with ':' (Intel HEX) or 'S' (S-records)";
            return FW_E_BAD_IMAGE;
        }
    } else if (EndsWithNoCase(name, ".bin") || EndsWithNoCase(name, ".sym")) {
        *format = ImageFormat::Raw;
    } else if (EndsWithNoCase(name, ".ace")) {
        *format = ImageFormat::PassThrough;
    } else {
        *error = "no decoder for this file name (known: vxworks, .out, .mcs, .hex, .i16, .bin, .sym, .ace)";
        return FW_E_UNKNOWN_FORMAT;
    }
    return S_OK;
}

HRESULT DecodeImage(ImageFormat format, CImageSource& source, const DecodeOptions& options, DecodedImage* image,
                    std::string* error) {
    *image = {};
    CRecordBuffer out(options.limit);
    // A format value that matches no case keeps this failure, so an empty buffer is not returned
    // as a decoded image.
    HRESULT hr = E_FAIL;
    // Running out of memory while decoding becomes a result code here; other exceptions pass on to
    // the caller.
    try {
        switch (format) {
            case ImageFormat::Coff:
                hr = DecodeCoff(source, options, &out, error);
                break;
            case ImageFormat::TiCoff:
                hr = DecodeTiCoff(source, options, &out, error);
                break;
            case ImageFormat::IntelHex:
                hr = DecodeIntelHex(source, options, &out, error);
                break;
            case ImageFormat::SRecord:
                hr = DecodeSRecord(source, options, &out, error);
                break;
            case ImageFormat::Raw:
                hr = DecodeRaw(source, options, &out, error);
                break;
            case ImageFormat::PassThrough:
                hr = DecodePassThrough(source, options, &out, error);
                break;
            case ImageFormat::Unknown:
                *error = "no decoder";
                return FW_E_UNKNOWN_FORMAT;
        }
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        hr = E_OUTOFMEMORY;
    }
    // Records built before the failure are dropped with the local buffer, and *image stays as it
    // was emptied at the start.
    if (FAILED(hr)) return hr;
    image->bytes = out.Release(&image->size);
    return S_OK;
}

}  // namespace flashwright

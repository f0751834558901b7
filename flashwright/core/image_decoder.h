// Image decoding: turning a package's image file into an image record stream.
//
// The decoder is chosen by the stream name (ChooseImageFormat; names compared without regard
// to case): "...vxworks" COFF; ".out" TI COFF when the file starts with the 16-bit value
// 0x00C2, else COFF; ".mcs", ".hex", ".i16" Intel HEX when the file starts with ':', S-records
// when it starts with 'S'; ".bin" and ".sym" raw; ".ace" pass-through (already a record
// stream). Anything else has no decoder.
//
// Every decoder is written for hostile input: it reads only through CImageSource (bounds
// checked), checks every size and offset field against the file before it reads or allocates,
// and builds into a CRecordBuffer that refuses to grow past a fixed cap (the 32-bit size of a
// decoded stream; an image's MaxSize is no decoding limit). A malformed file gives
// FW_E_BAD_IMAGE with a text that says what is wrong and where.
//
// Text rules shared by Intel HEX and S-records: numbers are a fixed count of hex digits, most
// significant first; in the fields of a record (count, address, type, base) a character that is
// no hex digit counts as 0 and is not consumed; checksums are not read; whatever stands between
// records is skipped by scanning for the next record mark. The data bytes of a data record
// must all be there: a record whose data runs into a line end or the end of the text is refused
// (zero-filling it would put made-up bytes into a mainframe's flash). A data record at the end
// of the previous Load record extends it; otherwise a new Load record starts.
#pragma once

#include "image_records.h"
#include "image_source.h"

#include <memory>
#include <string>
#include <string_view>

namespace flashwright {

enum class ImageFormat { Unknown, Coff, TiCoff, IntelHex, SRecord, Raw, PassThrough };

const char* ImageFormatName(ImageFormat format);

struct DecodeOptions {
    uint32_t packedVersion = 0;            // value of the Version record
    uint64_t limit = kMaxImageStreamSize;  // largest decoded stream accepted (tests set less)
    size_t textPiece = 256 * 1024;         // how much the text decoders read at a time
};

struct DecodedImage {
    ImageBytes bytes;
    size_t size = 0;
};

// The decoder for a stream name. For ".out" and the text extensions it looks at the first
// bytes of the source. FW_E_UNKNOWN_FORMAT (with a text) when there is none.
HRESULT ChooseImageFormat(std::string_view streamName, CImageSource& source, ImageFormat* format, std::string* error);

// Decodes the whole source with the given decoder. On failure *image is empty and *error says
// why (FW_E_BAD_IMAGE malformed, FW_E_IMAGE_TOO_LARGE above the limit, E_OUTOFMEMORY, or the
// result of a failing read).
HRESULT DecodeImage(ImageFormat format, CImageSource& source, const DecodeOptions& options, DecodedImage* image,
                    std::string* error);

// The decoders one by one; each appends the whole stream, trailer included, to *out.
HRESULT DecodeCoff(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);
HRESULT DecodeTiCoff(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);
HRESULT DecodeIntelHex(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);
HRESULT DecodeSRecord(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);
HRESULT DecodeRaw(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);
HRESULT DecodePassThrough(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error);

}  // namespace flashwright

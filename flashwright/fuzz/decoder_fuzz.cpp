// Fuzz target of one image decoder (chosen at build time by FW_FUZZ_FORMAT): arbitrary bytes
// decoded as an image file, then the result checked for what every decoder promises.
//  - no read or write outside a buffer, no endless loop, no allocation past the limit (ASan,
//    libFuzzer's time-out and memory limit catch these);
//  - a failure leaves no stream;
//  - a success is a stream within the limit that readers walk to an End record; the
//    pass-through keeps the file as it is, every other decoder gives Load records (and Entry for
//    COFF) that end with Version and End exactly at the stream's end.
#include "image_decoder.h"

#include <cstdlib>
#include <cstring>

using namespace flashwright;

namespace {

constexpr ImageFormat kFormat = ImageFormat::FW_FUZZ_FORMAT;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMemoryImageSource source({data, size});
    // Odd sizes get a tight limit, so that refusing a large image is exercised too; the text
    // decoders read in their smallest pieces, so that inputs of a few KiB slide the window and
    // read ahead as large files do.
    const DecodeOptions options{0x01590102, (size & 1) ? size * 4 + 40 : uint64_t{1} << 26, 544};
    DecodedImage image;
    std::string error;
    const HRESULT hr = DecodeImage(kFormat, source, options, &image, &error);
    if (FAILED(hr)) {
        Check(!image.bytes && image.size == 0 && !error.empty());
        return 0;
    }
    Check(image.size <= options.limit);
    CImageRecordReader reader({image.bytes.get(), image.size});
    ImageRecord record;
    if constexpr (kFormat == ImageFormat::PassThrough) {
        Check(image.size == size && std::memcmp(image.bytes.get(), data, size) == 0);
        while (reader.Next(&record)) {
        }
        Check(reader.Position() + kRecordHeaderSize <= image.size);
        Check(LoadLe32(image.bytes.get() + reader.Position()) == 0);
        return 0;
    }
    uint32_t last = 0;
    while (reader.Next(&record)) {
        Check(record.type != 3 || last != 3);
        if (record.type != 1) Check(record.data.empty());
        last = record.type;
    }
    Check(last == 3);
    Check(reader.Position() + kRecordHeaderSize == image.size);
    Check(LoadLe32(image.bytes.get() + reader.Position()) == 0);
    Check(LoadLe32(image.bytes.get() + reader.Position() + 4) == kEndRecordValue);
    return 0;
}

// Fixtures of the flashwright tests: COFF and TI COFF executables built byte by byte, and a
// walker that lists the records of a decoded stream.
#pragma once

#include "image_decoder.h"
#include "image_records.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace flashwright::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct CoffSectionSpec {
    std::string name;
    uint32_t address = 0;
    Bytes data;
    uint32_t flags = 0;       // TI COFF section flags
    int64_t fileOffset = -1;  // where the data goes; -1: placed after the previous data
    int64_t size = -1;        // the size field; -1: data.size()
};

// A COFF (40-byte section headers, entry at 36) or TI COFF (magic 0x00C2, 48-byte headers,
// entry at 38) file with a 28-byte optional header. Section data starts at 4096 unless placed
// elsewhere, so the file always has the 4096 bytes the decoders read first.
inline Bytes BuildCoff(bool ti, const std::vector<CoffSectionSpec>& sections, uint32_t entry,
                       uint16_t sectionCount = 0xFFFF, uint16_t optionalSize = 28) {
    const size_t fileHeader = ti ? 22 : 20, sectionHeader = ti ? 48 : 40;
    const size_t table = fileHeader + optionalSize;
    Bytes b(std::max<size_t>(4096, table + sections.size() * sectionHeader), 0);
    Put16(b, 0, ti ? 0x00C2 : 0x014C);
    Put16(b, 2, sectionCount == 0xFFFF ? static_cast<uint16_t>(sections.size()) : sectionCount);
    Put16(b, 16, optionalSize);
    if (ti) Put16(b, 20, 0x0099);  // target id
    Put16(b, fileHeader, 0x0108);  // optional header magic
    Put32(b, ti ? 38 : 36, entry);
    size_t next = b.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        const CoffSectionSpec& s = sections[i];
        const size_t h = table + i * sectionHeader;
        std::memcpy(b.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
        Put32(b, h + 8, s.address);
        Put32(b, h + 12, s.address);
        Put32(b, h + 16, s.size >= 0 ? static_cast<uint32_t>(s.size) : static_cast<uint32_t>(s.data.size()));
        const size_t at = s.fileOffset >= 0 ? static_cast<size_t>(s.fileOffset) : next;
        Put32(b, h + 20, static_cast<uint32_t>(at));
        if (ti) Put32(b, h + 40, s.flags);
        if (s.fileOffset < 0) {
            if (b.size() < at + s.data.size()) b.resize(at + s.data.size());
            if (!s.data.empty()) std::memcpy(b.data() + at, s.data.data(), s.data.size());
            next = at + s.data.size();
        }
    }
    return b;
}

struct Record {
    uint32_t type;
    uint32_t address;
    Bytes data;
    friend bool operator==(const Record&, const Record&) = default;
};

// Every record up to and including End, as the reader sees them; a stream that ends in
// anything else gets a record of type 99 at the place it stopped.
inline std::vector<Record> Records(std::span<const uint8_t> stream) {
    std::vector<Record> out;
    CImageRecordReader reader(stream);
    ImageRecord r;
    while (reader.Next(&r)) out.push_back({r.type, r.address, Bytes(r.data.begin(), r.data.end())});
    const size_t at = reader.Position();
    if (at + kRecordHeaderSize <= stream.size() && LoadLe32(stream.data() + at) == 0)
        out.push_back({0, LoadLe32(stream.data() + at + 4), {}});
    else
        out.push_back({99, static_cast<uint32_t>(at), {}});
    return out;
}

inline Bytes ToBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct DecodeOutcome {
    HRESULT hr;
    Bytes stream;
    std::string error;
};

inline DecodeOutcome Decode(ImageFormat format, const Bytes& file, uint32_t packed = 0x01590102,
                            uint64_t limit = 0x40000000, size_t textPiece = 256 * 1024) {
    CMemoryImageSource source(file);
    DecodedImage image;
    DecodeOutcome out;
    out.hr = DecodeImage(format, source, {packed, limit, textPiece}, &image, &out.error);
    if (image.bytes) out.stream.assign(image.bytes.get(), image.bytes.get() + image.size);
    return out;
}

}  // namespace flashwright::test

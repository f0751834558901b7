// The COFF and TI COFF decoders: the loadable sections of an executable become Load records,
// followed by Entry (the entry point of the optional header), Version and End.
//
// Both read the first 4096 bytes (a shorter file is refused), take the section count and the
// optional header size from the file header, and walk the section table after the optional
// header:
//   COFF     20-byte file header, entry at offset 36, 40-byte section headers; only the first
//            10 are examined; sections named exactly ".text" or ".data" load.
//   TI COFF  22-byte file header, entry at offset 38, 48-byte section headers, all examined;
//            a section loads when the low byte of its flags (offset 40) has 0x20 (text) or
//            0x40 (data) set and 0x10 (copy) clear.
// Section header fields used: physical address (8), size (16), file offset of the data (20).
// Every header and every section's data must lie within the file, and the whole stream within
// the limit, before anything is allocated.
#include "image_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace flashwright {
namespace {

constexpr size_t kHeaderBlock = 4096;

struct CoffLayout {
    const char* kind;
    uint32_t fileHeaderSize;
    uint32_t entryOffset;
    uint32_t sectionHeaderSize;
    uint32_t maxSections;
    bool (*loads)(const uint8_t* sectionHeader);
};

bool CoffSectionLoads(const uint8_t* h) {
    char name[9] = {};
    std::memcpy(name, h, 8);
    return std::strcmp(name, ".text") == 0 || std::strcmp(name, ".data") == 0;
}

bool TiCoffSectionLoads(const uint8_t* h) {
    const uint8_t flags = h[40];
    return (flags & 0x60) != 0 && (flags & 0x10) == 0;
}

constexpr CoffLayout kCoff{"COFF", 20, 36, 40, 10, CoffSectionLoads};
constexpr CoffLayout kTiCoff{"TI COFF", 22, 38, 48, 0xFFFFFFFFu, TiCoffSectionLoads};

// One Load record under construction.
struct CoffSection {
    uint32_t address;
    uint32_t length;
    uint32_t fileOffset;
};

std::string SectionName(const uint8_t* h) {
    std::string name(reinterpret_cast<const char*>(h), 8);
    name.resize(std::strlen(name.c_str()));
    return name;
}

HRESULT Decode(const CoffLayout& layout, CImageSource& source, const DecodeOptions& options, CRecordBuffer* out,
               std::string* error) {
    const uint64_t fileSize = source.Size();
    if (fileSize < kHeaderBlock) {
        *error =
            std::string("a ") + layout.kind + " file has at least 4096 bytes; this one has " + std::to_string(fileSize);
        return FW_E_BAD_IMAGE;
    }
    uint8_t block[kHeaderBlock];
    if (HRESULT hr = source.ReadAt(0, block); FAILED(hr)) {
        *error = "the file header cannot be read";
        return hr;
    }
    const uint32_t sectionCount = LoadLe16(block + 2);
    const uint32_t optionalSize = LoadLe16(block + 16);
    const uint32_t entry = LoadLe32(block + layout.entryOffset);
    const uint32_t examined = std::min(sectionCount, layout.maxSections);
    const uint64_t table = uint64_t{layout.fileHeaderSize} + optionalSize;

    std::vector<CoffSection> sections;
    uint64_t total = kCoffTrailerSize;
    std::vector<uint8_t> header(layout.sectionHeaderSize);
    for (uint32_t i = 0; i < examined; ++i) {
        const uint64_t at = table + uint64_t{i} * layout.sectionHeaderSize;
        if (at + layout.sectionHeaderSize > fileSize) {
            *error = "section header " + std::to_string(i + 1) + " of " + std::to_string(sectionCount) +
                     " lies past the end of the file (offset " + std::to_string(at) + ", file size " +
                     std::to_string(fileSize) + ")";
            return FW_E_BAD_IMAGE;
        }
        const uint8_t* h;
        if (at + layout.sectionHeaderSize <= kHeaderBlock) {
            h = block + at;
        } else {
            if (HRESULT hr = source.ReadAt(at, header); FAILED(hr)) {
                *error = "section header " + std::to_string(i + 1) + " cannot be read";
                return hr;
            }
            h = header.data();
        }
        if (!layout.loads(h)) continue;
        const CoffSection s{LoadLe32(h + 8), LoadLe32(h + 16), LoadLe32(h + 20)};
        if (uint64_t{s.fileOffset} + s.length > fileSize) {
            *error = "section " + std::to_string(i + 1) + " (" + SectionName(h) + ") has " + std::to_string(s.length) +
                     " bytes at file offset " + std::to_string(s.fileOffset) + ", past the end of the file (" +
                     std::to_string(fileSize) + " bytes)";
            return FW_E_BAD_IMAGE;
        }
        total += kRecordHeaderSize + uint64_t{s.length};
        if (total > out->Limit() - out->Size()) {
            *error = "the decoded image would have more than " + std::to_string(out->Limit()) + " bytes";
            return FW_E_IMAGE_TOO_LARGE;
        }
        sections.push_back(s);
    }

    out->Reserve(out->Size() + total);
    for (const CoffSection& s : sections) {
        uint8_t* p = out->Append(kRecordHeaderSize + size_t{s.length});
        if (!p) break;
        StoreRecordHeader(p, ImageRecordType::Load, s.address, s.length);
        if (HRESULT hr = source.ReadAt(s.fileOffset, {p + kRecordHeaderSize, s.length}); FAILED(hr)) {
            *error = "the data of a section at file offset " + std::to_string(s.fileOffset) + " cannot be read";
            return hr;
        }
    }
    out->AppendRecord(ImageRecordType::Entry, entry);
    out->AppendTextTrailer(options.packedVersion);
    if (FAILED(out->Failure())) {
        *error = out->Failure() == E_OUTOFMEMORY ? "out of memory" : "the decoded image is too large";
        return out->Failure();
    }
    return S_OK;
}

}  // namespace

HRESULT DecodeCoff(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    return Decode(kCoff, source, options, out, error);
}

HRESULT DecodeTiCoff(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    return Decode(kTiCoff, source, options, out, error);
}

}  // namespace flashwright

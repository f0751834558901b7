// The image record stream: the decoded form of every firmware image, and the wire format by
// which flashwright hands an image to a driver's LoadModuleImage.
//
// A stream is a sequence of records, each a 12-byte header (type, address or value, data
// length; 32-bit little-endian words) followed by its data:
//   Load 1     physical load address, number of data bytes, the bytes
//   Entry 2    program entry point, 0
//   Version 3  packed image version (CImageVersion::Packed), 0
//   End 0      0x5555AAAA, 0
// Decoders end the stream with Entry, Version, End (COFF) or Version, End (text and raw).
// Readers walk by length and stop at End, at a type above 3, or where a record would run past
// the end of the buffer.
//
// CRecordBuffer is where decoders build a stream: it grows as records are appended and refuses
// to pass a size limit (at most the 32-bit size of a stream), so no input can make a decoder
// allocate more.
// Large buffers are faulted in beside the work, on huge pages where that pays (image_records.cpp).
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace flashwright {

enum class ImageRecordType : uint32_t { End = 0, Load = 1, Entry = 2, Version = 3 };

inline constexpr uint32_t kRecordHeaderSize = 12;
inline constexpr uint32_t kEndRecordValue = 0x5555AAAAu;
// Entry, Version and End after the load records of a COFF image; Version and End otherwise.
inline constexpr uint32_t kCoffTrailerSize = 3 * kRecordHeaderSize;
inline constexpr uint32_t kTextTrailerSize = 2 * kRecordHeaderSize;
// The largest stream CStreamOnBytes can hold (its size is 32-bit).
inline constexpr uint64_t kMaxImageStreamSize = 0xFFFFFFFFu;

inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t LoadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreRecordHeader(uint8_t* p, ImageRecordType type, uint32_t address, uint32_t length) {
    StoreLe32(p, static_cast<uint32_t>(type));
    StoreLe32(p + 4, address);
    StoreLe32(p + 8, length);
}

// The bytes of a decoded image. Large ones are placed on huge pages where the system offers
// them (AllocateImageBytes), so they are freed with free().
struct FreeImageBytes {
    void operator()(uint8_t* p) const;
};
using ImageBytes = std::unique_ptr<uint8_t[], FreeImageBytes>;
// n bytes (not cleared), or null when memory runs out; a large buffer is offered huge pages
// unless hugePages is false.
ImageBytes AllocateImageBytes(size_t n, bool hugePages = true);

class CRecordBuffer {
public:
    // limit: the largest stream this buffer may hold (at most kMaxImageStreamSize).
    explicit CRecordBuffer(uint64_t limit);
    ~CRecordBuffer();
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;

    // Makes room for n more bytes and returns where they go (they count as written), or null
    // when the stream would pass the limit or memory runs out (Failure() says which).
    uint8_t* Append(size_t n) {
        if (n <= capacity_ - size_) {
            uint8_t* at = data_.get() + size_;
            size_ += n;
            return at;
        }
        return Grow(n);
    }
    // How the caller fills a reserve, which decides its pages and how a large one is faulted in
    // beside the caller's work (image_records.cpp): by appends as they come (no helper), by a
    // parse that fills it slowly from the front (huge pages, a helper running ahead), or by
    // copying file bytes in from the front (small pages, a helper coming from the end).
    enum class Filling { Growing, Parsed, CopiedIn };
    // Capacity for `bytes` in all, when the caller knows roughly how much comes (no limit check:
    // the hint is cut to the limit).
    void Reserve(uint64_t bytes, Filling filling = Filling::Growing);

    void AppendRecord(ImageRecordType type, uint32_t address, uint32_t length = 0) {
        if (uint8_t* p = Append(kRecordHeaderSize)) StoreRecordHeader(p, type, address, length);
    }
    // The closing records of a text or raw image: Version, End.
    void AppendTextTrailer(uint32_t packedVersion) {
        AppendRecord(ImageRecordType::Version, packedVersion);
        AppendRecord(ImageRecordType::End, kEndRecordValue);
    }

    uint8_t* Data() { return data_.get(); }
    size_t Size() const { return size_; }
    uint64_t Limit() const { return limit_; }
    // S_OK while every append succeeded; E_OUTOFMEMORY, or FW_E_IMAGE_TOO_LARGE when an append
    // would have passed the limit.
    HRESULT Failure() const { return failure_; }

    // Hands the bytes over; the buffer is empty afterwards.
    ImageBytes Release(size_t* size);

private:
    uint8_t* Grow(size_t n);
    bool Reallocate(uint64_t capacity, Filling filling);
    void JoinPrefault();

    ImageBytes data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    uint64_t limit_;
    HRESULT failure_ = S_OK;
    std::thread prefault_;  // faults in [size, capacity) of a large buffer; joined before it changes
};

// One record of a stream, as CImageRecordReader delivers it.
struct ImageRecord {
    uint32_t type;
    uint32_t address;
    std::span<const uint8_t> data;
};

class CImageRecordReader {
public:
    explicit CImageRecordReader(std::span<const uint8_t> stream) : stream_(stream) {}
    // The next record of type 1, 2 or 3 that lies wholly within the stream, or false at End, at
    // a type above 3, or at a record that would run past the end.
    bool Next(ImageRecord* record);
    // Offset of the record Next would read.
    size_t Position() const { return position_; }

private:
    std::span<const uint8_t> stream_;
    size_t position_ = 0;
};

// Whether a stream walks, as readers walk it, from its first record to an End record: every
// record of type 1, 2 or 3 has its whole header and data inside the stream, and an End record
// comes before any type above 3. S_OK, or FW_E_BAD_IMAGE with *error naming the offset of the
// record where the walk fails. Bytes after the End record are no concern of readers.
HRESULT CheckRecordStream(std::span<const uint8_t> stream, std::string* error);

// Result codes of the image decoders (failures of this program, facility ITF).
inline constexpr HRESULT FW_E_BAD_IMAGE = COMRT_HR(0x80040601);        // the file is malformed
inline constexpr HRESULT FW_E_IMAGE_TOO_LARGE = COMRT_HR(0x80040602);  // above a decode or file limit
inline constexpr HRESULT FW_E_UNKNOWN_FORMAT = COMRT_HR(0x80040603);   // no decoder for the name

}  // namespace flashwright

// The Intel HEX and Motorola S-record decoders.
//
// The whole file is read into a NUL-terminated buffer and parsed with lookup tables: kHex maps
// a character to its digit value, or to 0x10 for anything else, so a field digit is
// `value & 0xF` and advances by `(value >> 4) ^ 1` (a non-digit, the terminator included,
// counts as 0 and is not consumed, which also keeps every field read inside the buffer), and
// the data bytes of a record are decoded pairwise with one check for a non-digit at the end.
// Record marks are found with memchr.
//
// Intel HEX: ':' count(2) address(4) type(2); 00 data at base + address, 01 end of file,
// 02 base = next 4 digits * 16, 04 base = next 4 digits * 65536, others ignored.
// S-records: 'S' type(1) count(2); S1/S2/S3 data with a 4/6/8-digit address and count - type
// - 2 data bytes; S7/S8/S9 end; others ignored.
// A text without its end record is refused.
#include "image_decoder.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace flashwright {
namespace {

constexpr std::array<uint8_t, 256> kHex = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 0x10;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
}();

// A field of `digits` hex digits at p, most significant first.
inline uint32_t Field(const char*& p, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const uint8_t d = kHex[static_cast<uint8_t>(*p)];
        v = (v << 4) | (d & 0xFu);
        p += (d >> 4) ^ 1u;
    }
    return v;
}

// n data bytes from the 2n characters at p (all inside the text); false when one of them is no
// hex digit.
inline bool DataBytes(const char* p, size_t n, uint8_t* out) {
    uint8_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t hi = kHex[static_cast<uint8_t>(p[2 * i])];
        const uint8_t lo = kHex[static_cast<uint8_t>(p[2 * i + 1])];
        bad |= hi | lo;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return (bad & 0x10) == 0;
}

size_t LineOf(const char* text, const char* at) {
    size_t line = 1;
    for (const char* p = text; p < at; ++p) line += *p == '\n';
    return line;
}

// Load records of a text image: a data record that starts where the last one ended extends it.
class CLoadRecords {
public:
    explicit CLoadRecords(CRecordBuffer& out) : out_(out) {}

    // Room for n data bytes at address, or null when the buffer refuses.
    uint8_t* Data(uint32_t address, uint32_t n) {
        if (!have_ || address != end_) {
            uint8_t* p = out_.Append(kRecordHeaderSize + size_t{n});
            if (!p) return nullptr;
            have_ = true;
            header_ = static_cast<size_t>(p - out_.Data());
            length_ = n;
            end_ = address + n;
            StoreRecordHeader(p, ImageRecordType::Load, address, n);
            return p + kRecordHeaderSize;
        }
        uint8_t* p = out_.Append(n);
        if (!p) return nullptr;
        length_ += n;
        end_ += n;
        StoreLe32(out_.Data() + header_ + 8, length_);
        return p;
    }

private:
    CRecordBuffer& out_;
    bool have_ = false;
    uint32_t end_ = 0;
    uint32_t length_ = 0;
    size_t header_ = 0;
};

struct Text {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
};

HRESULT ReadText(CImageSource& source, Text* text, std::string* error) {
    const uint64_t size = source.Size();
    if (size >= SIZE_MAX) return E_OUTOFMEMORY;
    text->bytes.reset(new (std::nothrow) char[size + 1]);
    if (!text->bytes) {
        *error = "out of memory for a text of " + std::to_string(size) + " bytes";
        return E_OUTOFMEMORY;
    }
    if (HRESULT hr = source.ReadAt(0, {reinterpret_cast<uint8_t*>(text->bytes.get()), size}); FAILED(hr)) {
        *error = "the file cannot be read";
        return hr;
    }
    text->bytes[size] = '\0';
    text->length = size;
    return S_OK;
}

HRESULT BufferFailure(const CRecordBuffer& out, std::string* error) {
    if (out.Failure() == E_OUTOFMEMORY)
        *error = "out of memory";
    else
        *error = "the decoded image would have more than " + std::to_string(out.Limit()) + " bytes";
    return out.Failure();
}

HRESULT BadData(const char* kind, const char* text, const char* record, uint32_t count, std::string* error) {
    *error = "line " + std::to_string(LineOf(text, record)) + ": the " + kind +
             " data record has fewer hex digits than its " + std::to_string(count) + " data bytes need";
    return FW_E_BAD_IMAGE;
}

// The end record was read: the trailer closes the stream.
HRESULT Finish(const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    out->AppendTextTrailer(options.packedVersion);
    return FAILED(out->Failure()) ? BufferFailure(*out, error) : S_OK;
}

}  // namespace

HRESULT DecodeIntelHex(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    Text text;
    if (HRESULT hr = ReadText(source, &text, error); FAILED(hr)) return hr;
    out->Reserve(text.length / 2 + 64);
    CLoadRecords loads(*out);
    const char* const begin = text.bytes.get();
    const char* const end = begin + text.length;
    const char* p = begin;
    uint32_t base = 0;
    for (;;) {
        const char* mark = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        if (!mark) {
            *error = "the HEX text ends without an end-of-file record (type 01)";
            return FW_E_BAD_IMAGE;
        }
        p = mark + 1;
        const uint32_t count = Field(p, 2);
        const uint32_t address = Field(p, 4);
        const uint32_t type = Field(p, 2);
        switch (type) {
            case 0x00: {
                if (static_cast<size_t>(end - p) < 2 * size_t{count}) return BadData("HEX", begin, mark, count, error);
                uint8_t* data = loads.Data(base + address, count);
                if (!data) return BufferFailure(*out, error);
                if (!DataBytes(p, count, data)) return BadData("HEX", begin, mark, count, error);
                p += 2 * size_t{count};
                break;
            }
            case 0x01:
                return Finish(options, out, error);
            case 0x02:
                base = Field(p, 4) << 4;
                break;
            case 0x04:
                base = Field(p, 4) << 16;
                break;
            default:
                break;
        }
    }
}

HRESULT DecodeSRecord(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    Text text;
    if (HRESULT hr = ReadText(source, &text, error); FAILED(hr)) return hr;
    out->Reserve(text.length / 2 + 64);
    CLoadRecords loads(*out);
    const char* const begin = text.bytes.get();
    const char* const end = begin + text.length;
    const char* p = begin;
    for (;;) {
        const char* mark = static_cast<const char*>(std::memchr(p, 'S', static_cast<size_t>(end - p)));
        if (!mark) {
            *error = "the S-record text ends without a termination record (S7, S8 or S9)";
            return FW_E_BAD_IMAGE;
        }
        p = mark + 1;
        const uint32_t type = Field(p, 1);
        const uint32_t count = Field(p, 2);
        if (type >= 1 && type <= 3) {
            const uint32_t address = Field(p, static_cast<int>(2 * type + 2));
            if (count < type + 2) {
                *error = "line " + std::to_string(LineOf(begin, mark)) + ": the S" + std::to_string(type) +
                         " record count " + std::to_string(count) + " is smaller than its address and checksum (" +
                         std::to_string(type + 2) + " bytes)";
                return FW_E_BAD_IMAGE;
            }
            const uint32_t n = count - type - 2;
            if (static_cast<size_t>(end - p) < 2 * size_t{n}) return BadData("S-record", begin, mark, n, error);
            uint8_t* data = loads.Data(address, n);
            if (!data) return BufferFailure(*out, error);
            if (!DataBytes(p, n, data)) return BadData("S-record", begin, mark, n, error);
            p += 2 * size_t{n};
        } else if (type >= 7 && type <= 9) {
            return Finish(options, out, error);
        }
    }
}

}  // namespace flashwright

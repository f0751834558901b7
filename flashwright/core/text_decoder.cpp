// The Intel HEX and Motorola S-record decoders.
//
// The text is read through CTextWindow, which slides along the file: before a record is parsed
// the window holds at least kLookahead characters after its mark (more than the longest record
// needs) or the rest of the file followed by a NUL, so no field read can pass it.
//
// Parsing is table-driven: kHex maps a character to its digit value, or to 0x10 for anything
// else, so a field digit is `value & 0xF` and advances by `(value >> 4) ^ 1` (a non-digit,
// the terminating NUL included, counts as 0 and is not consumed); the pair table (HexPairs)
// maps two characters at once to their byte, or to 0x100 when either is no hex digit. Data
// bytes go sixteen characters at a time through SSE2 (the same mapping computed in lanes), the
// rest through the pair table, with one check for a non-digit at the end of the record. Record
// marks are found with memchr.
//
// Intel HEX: ':' count(2) address(4) type(2); 00 data at base + address, 01 end of file,
// 02 base = next 4 digits * 16, 04 base = next 4 digits * 65536, others ignored.
// S-records: 'S' type(1) count(2); S1/S2/S3 data with a 4/6/8-digit address and count - type
// - 2 data bytes; S7/S8/S9 end; others ignored.
// A text without its end record is refused.
#include "image_decoder.h"
#include "text_window.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// HexPairs()[a | b << 8]: the byte of the two characters a b, or 0x100.
const std::array<uint16_t, 65536>& HexPairs() {
    static const std::array<uint16_t, 65536> table = [] {
        std::array<uint16_t, 65536> t{};
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b)
                t[a | b << 8] = (kHex[a] | kHex[b]) & 0x10 ? 0x100 : static_cast<uint16_t>(kHex[a] << 4 | kHex[b]);
        return t;
    }();
    return table;
}

// The pair table's index of the two characters at p (one 16-bit load on x86).
inline unsigned PairIndex(const char* p) {
    return static_cast<uint8_t>(p[0]) | static_cast<unsigned>(static_cast<uint8_t>(p[1])) << 8;
}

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

#if defined(__SSE2__)
// 8 data bytes from 16 characters at p, with SSE2 (part of every x86-64): the mapping of the
// pair table, sixteen characters at a time. Returns the mask of characters that are no hex
// digit (0 when all are).
inline unsigned EightDataBytes(const char* p, uint8_t* out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    const __m128i nibble =
        _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds the high digit in its low byte and the low digit in its high byte.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(nibble, _mm_set1_epi16(0x00FF)), 4);
    const __m128i low = _mm_srli_epi16(nibble, 8);
    const __m128i bytes = _mm_packus_epi16(_mm_or_si128(high, low), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter))) & 0xFFFFu;
}
#endif

// n data bytes from the 2n characters at p (all inside the window); false when one of them is
// no hex digit. No branch depends on a character.
inline bool DataBytes(const std::array<uint16_t, 65536>& pairs, const char* p, size_t n, uint8_t* out) {
    unsigned bad = 0;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) bad |= EightDataBytes(p + 2 * i, out + i);
#endif
    for (; i < n; ++i) {
        const uint16_t v = pairs[PairIndex(p + 2 * i)];
        bad |= v & 0x100;
        out[i] = static_cast<uint8_t>(v);
    }
    return bad == 0;
}

// n fields of two digits at p: by pairs when all 2n characters are there and are hex digits
// (any record of a sound file), else digit by digit by the field rule.
inline void FieldBytes(const std::array<uint16_t, 65536>& pairs, const char*& p, const char* end, int n,
                       uint32_t* out) {
    if (end - p >= 2 * n) {
        uint16_t bad = 0;
        for (int i = 0; i < n; ++i) {
            out[i] = pairs[PairIndex(p + 2 * i)];
            bad |= static_cast<uint16_t>(out[i]);
        }
        if ((bad & 0x100) == 0) {
            p += 2 * n;
            return;
        }
    }
    for (int i = 0; i < n; ++i) out[i] = Field(p, 2);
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

HRESULT BufferFailure(const CRecordBuffer& out, std::string* error) {
    if (out.Failure() == E_OUTOFMEMORY)
        *error = "out of memory";
    else
        *error = "the decoded image would have more than " + std::to_string(out.Limit()) + " bytes";
    return out.Failure();
}

HRESULT BadData(const char* kind, CTextWindow& text, const char* record, uint32_t count, std::string* error) {
    *error = "line " + std::to_string(text.LineOf(text.OffsetOf(record))) + ": the " + kind +
             " data record has fewer hex digits than its " + std::to_string(count) + " data bytes need";
    return FW_E_BAD_IMAGE;
}

HRESULT ReadFailure(HRESULT hr, std::string* error) {
    *error = "the file cannot be read";
    return hr;
}

// The end record was read: the trailer closes the stream.
HRESULT Finish(const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    out->AppendTextTrailer(options.packedVersion);
    return FAILED(out->Failure()) ? BufferFailure(*out, error) : S_OK;
}

}  // namespace

HRESULT DecodeIntelHex(CImageSource& source, const DecodeOptions& options, CRecordBuffer* out, std::string* error) {
    const auto& pairs = HexPairs();
    out->Reserve(source.Size() / 2 + 64, CRecordBuffer::Filling::Parsed);  // data bytes take two characters each
    CLoadRecords loads(*out);
    CTextWindow text(source, options.textPiece);
    const char* p = text.begin();
    uint32_t base = 0;
    HRESULT hr = S_OK;
    for (;;) {
        const char* mark = text.Find(p, ':', &hr);
        if (FAILED(hr)) return ReadFailure(hr, error);
        if (!mark) {
            *error = "the HEX text ends without an end-of-file record (type 01)";
            return FW_E_BAD_IMAGE;
        }
        p = mark + 1;
        uint32_t head[4];  // count, address high and low, type
        FieldBytes(pairs, p, text.end(), 4, head);
        const uint32_t count = head[0];
        const uint32_t address = head[1] << 8 | head[2];
        const uint32_t type = head[3];
        switch (type) {
            case 0x00: {
                if (static_cast<size_t>(text.end() - p) < 2 * size_t{count})
                    return BadData("HEX", text, mark, count, error);
                uint8_t* data = loads.Data(base + address, count);
                if (!data) return BufferFailure(*out, error);
                if (!DataBytes(pairs, p, count, data)) return BadData("HEX", text, mark, count, error);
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
    const auto& pairs = HexPairs();
    out->Reserve(source.Size() / 2 + 64, CRecordBuffer::Filling::Parsed);  // data bytes take two characters each
    CLoadRecords loads(*out);
    CTextWindow text(source, options.textPiece);
    const char* p = text.begin();
    HRESULT hr = S_OK;
    for (;;) {
        const char* mark = text.Find(p, 'S', &hr);
        if (FAILED(hr)) return ReadFailure(hr, error);
        if (!mark) {
            *error = "the S-record text ends without a termination record (S7, S8 or S9)";
            return FW_E_BAD_IMAGE;
        }
        p = mark + 1;
        const uint32_t type = Field(p, 1);
        uint32_t head[5];  // count and the address bytes
        const int addressBytes = type >= 1 && type <= 3 ? static_cast<int>(type) + 1 : 0;
        FieldBytes(pairs, p, text.end(), 1 + addressBytes, head);
        const uint32_t count = head[0];
        if (type >= 1 && type <= 3) {
            uint32_t address = 0;
            for (int i = 1; i <= addressBytes; ++i) address = address << 8 | head[i];
            if (count < type + 2) {
                *error = "line " + std::to_string(text.LineOf(text.OffsetOf(mark))) + ": the S" + std::to_string(type) +
                         " record count " + std::to_string(count) + " is smaller than its address and checksum (" +
                         std::to_string(type + 2) + " bytes)";
                return FW_E_BAD_IMAGE;
            }
            const uint32_t n = count - type - 2;
            if (static_cast<size_t>(text.end() - p) < 2 * size_t{n}) return BadData("S-record", text, mark, n, error);
            uint8_t* data = loads.Data(address, n);
            if (!data) return BufferFailure(*out, error);
            if (!DataBytes(pairs, p, n, data)) return BadData("S-record", text, mark, n, error);
            p += 2 * size_t{n};
        } else if (type >= 7 && type <= 9) {
            return Finish(options, out, error);
        }
    }
}

}  // namespace flashwright

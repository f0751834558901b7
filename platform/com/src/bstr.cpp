// BSTR allocation and the UTF-8/UTF-16 conversions at the edges of the system.
//
// A BSTR block is [u32 byte count][code units][NUL code unit], allocated with malloc; the BSTR
// points just past the count. The byte count may be odd (SysAllocStringByteLen); the NUL is
// always two bytes so that the text reads as a C string of char16_t.
#include <comrt/bstr.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kHeader = sizeof(uint32_t);
// Largest byte count whose block size still fits in 32 bits with the header and the NUL.
constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max() - kHeader - sizeof(OLECHAR) - 1;

char* Block(BSTR b) {
    return reinterpret_cast<char*>(b) - kHeader;
}

uint32_t ByteCount(BSTR b) {
    uint32_t n;
    std::memcpy(&n, Block(b), sizeof n);
    return n;
}

// A new BSTR of `bytes` bytes, copied from src when given, else zero-filled.
BSTR AllocBytes(const void* src, size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    // Pad to whole code units so the NUL is aligned and a reader never runs off the block.
    const size_t padded = (bytes + 1) & ~size_t{1};
    char* block = static_cast<char*>(std::malloc(kHeader + padded + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const uint32_t n = static_cast<uint32_t>(bytes);
    std::memcpy(block, &n, sizeof n);
    char* text = block + kHeader;
    if (src)
        std::memcpy(text, src, bytes);
    else
        std::memset(text, 0, bytes);
    std::memset(text + bytes, 0, padded - bytes + sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(text);
}

size_t Length(const OLECHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    return AllocBytes(psz, Length(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocBytes(strIn, size_t{ui} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) {
    return AllocBytes(psz, len);
}

int SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(Length(psz)));
}

int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    // psz may point into the old string, so the old one goes only after the copy.
    BSTR fresh = SysAllocStringLen(psz, len);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(Block(bstrString));
}

UINT SysStringLen(BSTR pbstr) {
    return pbstr ? ByteCount(pbstr) / sizeof(OLECHAR) : 0;
}

UINT SysStringByteLen(BSTR bstr) {
    return bstr ? ByteCount(bstr) : 0;
}

namespace comrt {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}
}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        char32_t min;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, c = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, c = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, c = b0 & 0x07, min = 0x10000;
        } else {
            AppendUtf16(out, kReplacement);  // stray continuation byte or invalid lead
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are invalid; the bytes read so
        // far become one replacement character; reading resumes after them.
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            AppendUtf16(out, kReplacement);
            i = j;
            continue;
        }
        AppendUtf16(out, c);
        i = j;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;  // unpaired surrogate
        }
        AppendUtf8(out, c);
    }
    return out;
}

BSTR AllocBstr(std::u16string_view s) {
    if (s.size() > std::numeric_limits<UINT>::max()) return nullptr;
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

BSTR AllocBstrUtf8(std::string_view s) {
    return AllocBstr(Utf8ToUtf16(s));
}

}  // namespace comrt

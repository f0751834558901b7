// BSTR: the automation string, length-prefixed UTF-16.
//
// Layout: a 32-bit byte count, then the code units, then a NUL code unit; a BSTR points at the
// first code unit, so it can be read as a C string of char16_t. A null BSTR is a valid empty
// string for every reader. The callee allocates, the caller frees with SysFreeString.
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);  // strIn may be null: uninitialised text
BSTR SysAllocStringByteLen(const char* psz, UINT len);  // raw bytes, not converted
int SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);      // code units, 0 for null
UINT SysStringByteLen(BSTR bstr);   // bytes, 0 for null

namespace comrt {

// UTF-8 <-> UTF-16 for the edges of the system (files, command line, logs). Invalid input is
// replaced with U+FFFD, never dropped silently.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

inline std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }
BSTR AllocBstr(std::u16string_view s);
BSTR AllocBstrUtf8(std::string_view s);

// Owning holder of one BSTR.
class BStr {
public:
    BStr() = default;
    explicit BStr(std::u16string_view s) : b_(AllocBstr(s)) {}
    static BStr FromUtf8(std::string_view s) { BStr r; r.b_ = AllocBstrUtf8(s); return r; }
    BStr(const BStr& o) : b_(o.b_ ? SysAllocStringLen(o.b_, SysStringLen(o.b_)) : nullptr) {}
    BStr(BStr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    BStr& operator=(BStr o) noexcept { std::swap(b_, o.b_); return *this; }
    ~BStr() { SysFreeString(b_); }

    BSTR Get() const { return b_; }
    BSTR* GetAddressOf() { return &b_; }                 // for out parameters; must be empty
    BSTR* ReleaseAndGetAddressOf() { Reset(); return &b_; }
    void Attach(BSTR b) { Reset(); b_ = b; }
    [[nodiscard]] BSTR Detach() { BSTR b = b_; b_ = nullptr; return b; }
    void Reset() { SysFreeString(b_); b_ = nullptr; }

    UINT Length() const { return SysStringLen(b_); }
    bool Empty() const { return Length() == 0; }
    std::u16string_view View() const { return comrt::View(b_); }
    std::string Utf8() const { return Utf16ToUtf8(View()); }

private:
    BSTR b_ = nullptr;
};

}  // namespace comrt

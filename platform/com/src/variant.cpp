// VARIANT: initialisation, clearing, copying and conversion between the automation types.
//
// Conversion goes through one of four intermediate forms: a signed or unsigned 64-bit integer,
// a double, a text, or an interface. Numbers are range-checked into the target
// (DISP_E_OVERFLOW); fractions are rounded to the nearest integer, halves to even, as
// automation does. Texts are read and written without regard to the process locale, so that a
// Qt program in a German locale still reads "1.5" as one and a half. BOOL is -1/0; written to
// an unsigned type it keeps its bits (VARIANT_TRUE becomes the type's largest value). DATE is
// written as "YYYY-MM-DD HH:MM:SS" (date only at midnight, time only on day 0) and read back
// in the same forms.
#include <comrt/dispatch.h>
#include <comrt/safearray.h>

#include "internal.h"
#include "vartype.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using comrt::detail::IsValidVariantType;
using comrt::detail::PlainSize;

// ---- Copy and clear -----------------------------------------------------------------------

HRESULT CopyBstr(BSTR src, BSTR* dst) {
    *dst = nullptr;
    // A null string copies to a null string and succeeds, so the null below can only mean that the
    // allocation failed. The length is taken in bytes, which keeps embedded zero characters and an
    // odd trailing byte.
    if (!src) return S_OK;
    *dst = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
    return *dst ? S_OK : E_OUTOFMEMORY;
}

// Copies the value behind a VT_BYREF variant into *dst (initialised, empty).
HRESULT CopyReferenced(VARIANT* dst, const VARIANT* src) {
    // Only the reference bit goes; a reference to an array of VT_I4 yields base VT_ARRAY | VT_I4,
    // which is also the type the copy gets.
    const VARTYPE base = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    if (base & VT_ARRAY) {
        SAFEARRAY* copy;
        HRESULT hr = SafeArrayCopy(*src->pparray, &copy);
        if (FAILED(hr)) return hr;
        // The type is set after the copy has succeeded. On failure dst is still VT_EMPTY, which is
        // why VariantCopyInd can return without clearing it.
        dst->vt = base;
        dst->parray = copy;
        return S_OK;
    }
    switch (base) {
        case VT_VARIANT: {
            const VARIANT* inner = src->pvarVal;
            // One level of reference only: a variant that refers to another reference variant
            // is malformed.
            if ((inner->vt & VT_BYREF) && (inner->vt & VT_TYPEMASK) == VT_VARIANT) return E_INVALIDARG;
            // The inner reference is not to a variant, so this call comes back into CopyReferenced
            // once at most and cannot loop.
            if (inner->vt & VT_BYREF) return VariantCopyInd(dst, inner);
            return VariantCopy(dst, inner);
        }
        case VT_BSTR: {
            HRESULT hr = CopyBstr(*src->pbstrVal, &dst->bstrVal);
            if (SUCCEEDED(hr)) dst->vt = VT_BSTR;
            return hr;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH:
            dst->punkVal = *src->ppunkVal;
            // The copy owns a reference of its own, which VariantClear gives back later. A null
            // interface pointer is a valid value and is copied as null.
            if (dst->punkVal) dst->punkVal->AddRef();
            dst->vt = base;
            return S_OK;
        default:
            // The union members share one address, so the value lands in the right member whatever
            // its width. Copying eight bytes regardless would read past a narrow target, such as
            // the two bytes behind a VT_I2 reference.
            std::memcpy(&dst->llVal, src->byref, PlainSize(base));
            dst->vt = base;
            return S_OK;
    }
}

// ---- Conversion --------------------------------------------------------------------------

struct Value {
    // A source value in one of the intermediate forms. kind says which field below holds it; the
    // others keep their defaults.
    enum Kind { Signed, Unsigned, Real, Text, Interface } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    // A view into the source string, not a copy: the source variant must outlive this Value.
    std::u16string_view text;
    // Borrowed from the source variant without AddRef, so it must not be released through this
    // Value.
    IUnknown* unk = nullptr;
    // A BOOL travels as Signed -1 or 0. This mark lets ToInteger and ToText still tell it from an
    // ordinary number.
    bool isBool = false;
};

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Only a is folded, so b has to be given in lower case.
bool EqualsNoCase(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// Reads a number: optional sign, then decimal digits with an optional fraction and exponent,
// or &H / &O followed by hexadecimal / octal digits. Blanks around it are allowed.
HRESULT ParseNumber(std::u16string_view text, Value* out) {
    text = Trim(text);
    std::string s;
    for (char16_t c : text) {
        // Refusing everything beyond ASCII makes the narrowing to char lossless and keeps out
        // digits of other scripts.
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        s.push_back(static_cast<char>(c));
    }
    // No sign is accepted before the prefix, and a bare "&H" falls through to the digit loop,
    // which refuses the '&'. The result is unsigned: "&HFFFFFFFF" is 4294967295, which overflows
    // VT_I4 instead of becoming -1.
    if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
        const int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
        uint64_t v;
        auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, base);
        if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
        // from_chars stops at the first character it cannot use, so the end has to be checked as
        // well; otherwise "&H12G" would read as 18.
        if (ec != std::errc() || p != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
        out->kind = Value::Unsigned;
        out->u = v;
        return S_OK;
    }
    bool negative = false;
    size_t start = 0;
    // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
    // target.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        start = 1;
    }
    // Catches the empty or all-blank text as well as a sign standing alone.
    if (start == s.size()) return DISP_E_TYPEMISMATCH;
    bool integral = true;
    for (size_t i = start; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') continue;
        // s[i - 1] is within the string: a sign at index 0 was consumed above, so one met here has
        // a character before it. Letters other than e are refused, which also keeps "inf" and
        // "nan" away from from_chars.
        if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
            integral = false;
            continue;
        }
        return DISP_E_TYPEMISMATCH;
    }
    const char* first = s.data() + start;
    const char* last = s.data() + s.size();
    if (integral) {
        uint64_t v;
        auto [p, ec] = std::from_chars(first, last, v);
        // A negative number may have a magnitude of up to 2^63, one more than a positive int64_t
        // can hold.
        if (ec == std::errc() && p == last && (!negative || v <= uint64_t{1} << 63)) {
            if (!negative) {
                out->kind = Value::Unsigned;
                out->u = v;
            } else {
                out->kind = Value::Signed;
                // 2^63 does not fit int64_t before the negation, so "-9223372036854775808" is
                // mapped to the minimum directly.
                out->i = v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
            }
            return S_OK;
        }
        // Beyond 64 bits: read as a double, which the range checks then refuse for the integer
        // types and accept for the floating ones.
    }
    double d;
    auto [p, ec] = std::from_chars(first, last, d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    // The loop above checks characters, not their order. "1.2.3" and "1e" pass it and are refused
    // here, because parsing stops before the end.
    if (ec != std::errc() || p != last) return DISP_E_TYPEMISMATCH;
    out->kind = Value::Real;
    out->d = negative ? -d : d;
    return S_OK;
}

// ---- DATE as text -------------------------------------------------------------------------

constexpr double kMinDate = -657434.0;         // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;  // 9999-12-31 23:59:59
// Links the two day counts: DateText adds it and ParseDate subtracts it. DATE 0 is civil day
// -25569, and 1970-01-01 is DATE 25569.
constexpr int64_t kDaysFrom1970To1899_12_30 = -25569;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year. January and
    // February therefore belong to the year before: 1970-01-01 is worked out in year 1969.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to get the 400-year era
    // rounded down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year. The -3 wraps in unsigned arithmetic, but the sum comes out
    // right: March gives 0. Five months from March have 153 days, so (153 * 1 + 2) / 5 = 31 days
    // precede April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is 4 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras. Day 0 gives era
// 4, yoe 369, doy 306 and mp 10, which is January 1; the year goes up by one for January and
// February, giving 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the dividend is 145999 and the year 399; without it the result would be
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string DateText(double date) {
    // The integer part counts days from 1899-12-30 (negative before it); the fraction's
    // magnitude is the time of that day.
    double dayPart = std::trunc(date);
    // Truncation goes toward zero, so -1.25 is day -1 with a fraction of 0.25: 1899-12-29
    // 06:00:00, not a time on the day before.
    int64_t day = static_cast<int64_t>(dayPart);
    int64_t seconds = std::llround(std::fabs(date - dayPart) * 86400.0);
    // Rounding to whole seconds can reach a full day. 1.999999 gives 86400 seconds and becomes day
    // 2 at midnight instead of printing hour 24. Going forward one day is right for negative dates
    // too.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++day;
    }
    char buf[40];
    int64_t y;
    unsigned m, d;
    CivilFromDays(day + kDaysFrom1970To1899_12_30, &y, &m, &d);
    const int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60),
              ss = static_cast<int>(seconds % 60);
    // Day 0 is tested before midnight, so the value 0 is written as "00:00:00" and not as a date;
    // ParseDate reads that back as 0.
    if (day == 0)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hh, mm, ss);
    else if (seconds == 0)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d, hh, mm, ss);
    return buf;
}

// Reads exactly width decimal digits, with no sign or blank allowed. It checks the bounds itself
// and leaves *out alone on failure.
bool ReadFixed(std::string_view s, size_t pos, size_t width, int* out) {
    if (pos + width > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// "HH:MM" or "HH:MM:SS" at pos to the end of s, as a fraction of a day.
bool ParseTime(std::string_view s, size_t pos, double* fraction) {
    int hh, mm, ss = 0;
    // The length test has to come before s[pos + 2] is read; the ReadFixed calls on either side
    // check their own ranges.
    if (!ReadFixed(s, pos, 2, &hh) || pos + 2 >= s.size() || s[pos + 2] != ':' || !ReadFixed(s, pos + 3, 2, &mm))
        return false;
    size_t end = pos + 5;
    if (end < s.size()) {
        if (s[end] != ':' || !ReadFixed(s, end + 1, 2, &ss)) return false;
        end += 3;
    }
    // Anything after the minutes or seconds is refused, as is hour 24.
    if (end != s.size() || hh > 23 || mm > 59 || ss > 59) return false;
    *fraction = (hh * 3600 + mm * 60 + ss) / 86400.0;
    // *fraction is written on success alone. ParseDate relies on this: its 0 survives the failed
    // attempt at a time and then stands for midnight.
    return true;
}

HRESULT ParseDate(std::u16string_view text, double* out) {
    text = Trim(text);
    std::string s;
    for (char16_t c : text) {
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        s.push_back(static_cast<char>(c));
    }
    double fraction = 0;
    // A bare time is tried first. A date cannot be mistaken for one, since its third character is
    // a digit where a time has a colon. The result belongs to day 0, so the fraction is the whole
    // value.
    if (ParseTime(s, 0, &fraction)) {
        *out = fraction;
        return S_OK;
    }
    int y, m, d;
    // The length test stands before the fixed indexes 4 and 7, which are read without a check of
    // their own.
    if (!ReadFixed(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !ReadFixed(s, 5, 2, &m) || s[7] != '-' ||
        !ReadFixed(s, 8, 2, &d))
        return DISP_E_TYPEMISMATCH;
    if (s.size() > 10 && !((s[10] == ' ' || s[10] == 'T') && ParseTime(s, 11, &fraction))) return DISP_E_TYPEMISMATCH;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > kDays[m - 1] + (m == 2 && leap))
        return DISP_E_TYPEMISMATCH;
    // Well formed but earlier than kMinDate, hence an overflow and not a type mismatch. The upper
    // end needs no test, as four digits stop at 9999.
    if (y < 100) return DISP_E_OVERFLOW;
    // Before day 0 the time is subtracted, because the fraction counts by magnitude. "1899-12-29
    // 06:00" is day -1 and becomes -1.25; adding would give -0.75, which DateText reads as 18:00
    // on day 0.
    const int64_t day =
        DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kDaysFrom1970To1899_12_30;
    *out = day < 0 ? static_cast<double>(day) - fraction : static_cast<double>(day) + fraction;
    return S_OK;
}

// ---- Reading the source -------------------------------------------------------------------

HRESULT ChangeTypeImpl(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);

// The value property of an object, asked for when an object is converted to a value.
HRESULT ValueProperty(IDispatch* disp, VARIANT* out) {
    if (!disp) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VariantInit(out);
    HRESULT hr =
        disp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
    // Whatever error the object reports, the caller sees a type mismatch. Anything the call left
    // in out is released first.
    if (FAILED(hr)) {
        VariantClear(out);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// Sorts a source variant into its intermediate form without converting it. References and arrays
// have to be dealt with before: their type bits match no case here and end as DISP_E_BADVARTYPE.
HRESULT Read(const VARIANT& v, Value* out) {
    switch (v.vt) {
        case VT_EMPTY:
            // i keeps its default 0, so an empty variant converts to 0 or to false; ToText turns
            // it into an empty string by looking at the source type.
            out->kind = Value::Signed;
            return S_OK;
        case VT_I1:
            out->kind = Value::Signed, out->i = v.cVal;
            return S_OK;
        case VT_I2:
            out->kind = Value::Signed, out->i = v.iVal;
            return S_OK;
        case VT_I4:
            out->kind = Value::Signed, out->i = v.lVal;
            return S_OK;
        case VT_INT:
            out->kind = Value::Signed, out->i = v.intVal;
            return S_OK;
        case VT_I8:
            out->kind = Value::Signed, out->i = v.llVal;
            return S_OK;
        case VT_UI1:
            out->kind = Value::Unsigned, out->u = v.bVal;
            return S_OK;
        case VT_UI2:
            out->kind = Value::Unsigned, out->u = v.uiVal;
            return S_OK;
        case VT_UI4:
            out->kind = Value::Unsigned, out->u = v.ulVal;
            return S_OK;
        case VT_UINT:
            out->kind = Value::Unsigned, out->u = v.uintVal;
            return S_OK;
        case VT_UI8:
            out->kind = Value::Unsigned, out->u = v.ullVal;
            return S_OK;
        case VT_BOOL:
            // Any nonzero boolVal becomes -1, so a BOOL holding 1 converts like VARIANT_TRUE.
            out->kind = Value::Signed, out->i = v.boolVal ? -1 : 0, out->isBool = true;
            return S_OK;
        case VT_R4:
            out->kind = Value::Real, out->d = v.fltVal;
            return S_OK;
        case VT_R8:
        case VT_DATE:
            out->kind = Value::Real, out->d = v.dblVal;
            return S_OK;
        case VT_BSTR:
            out->kind = Value::Text, out->text = comrt::View(v.bstrVal);
            return S_OK;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            out->kind = Value::Interface, out->unk = v.punkVal;
            return S_OK;
        case VT_NULL:
        case VT_ERROR:
            // These are valid types with nothing to convert, so the error differs from that of an
            // unknown type.
            return DISP_E_TYPEMISMATCH;
        default:
            return DISP_E_BADVARTYPE;
    }
}

// ---- Writing the target -------------------------------------------------------------------

double RoundHalfEven(double d) {
    // Halving first makes the even neighbour the nearest one: 2.5 gives round(1.25) * 2 = 2, and
    // 3.5 gives round(1.75) * 2 = 4. The sign does not matter: -2.5 gives -2.
    if (std::fabs(d - std::trunc(d)) == 0.5) return 2.0 * std::round(d / 2.0);
    return std::round(d);
}

// The value as an integer in [lo, hi]; hi is the largest value of the target.
HRESULT ToInteger(const Value& v, int64_t lo, uint64_t hi, bool* negative, uint64_t* magnitude) {
    // Sign and magnitude are returned apart so that one function covers both the int64_t and the
    // uint64_t range. lo is zero or negative; zero marks an unsigned target.
    Value n = v;
    if (v.kind == Value::Text) {
        HRESULT hr = ParseNumber(v.text, &n);
        if (FAILED(hr)) return hr;
    }
    switch (n.kind) {
        case Value::Signed:
            // The sign is tested before the cast, since a negative number turned unsigned would
            // look huge. For VARIANT_TRUE into VT_UI1, -1 is below 0 and the BOOL branch supplies
            // 255.
            if (n.i < lo || (n.i >= 0 && static_cast<uint64_t>(n.i) > hi)) {
                // BOOL keeps its bits in unsigned targets.
                if (n.isBool && lo == 0) {
                    *negative = false, *magnitude = hi;
                    return S_OK;
                }
                return DISP_E_OVERFLOW;
            }
            *negative = n.i < 0;
            *magnitude = n.i < 0 ? static_cast<uint64_t>(-(n.i + 1)) + 1 : static_cast<uint64_t>(n.i);
            return S_OK;
        case Value::Unsigned:
            // lo is at most 0, so an unsigned value can miss the range only at the top.
            if (n.u > hi) return DISP_E_OVERFLOW;
            *negative = false, *magnitude = n.u;
            return S_OK;
        case Value::Real: {
            // NaN compares false with everything and would slip through the range test into an
            // undefined cast.
            if (std::isnan(n.d)) return DISP_E_OVERFLOW;
            // Rounding comes before the range test: for VT_UI1, 255.4 is accepted as 255 while
            // 255.5 rounds to 256 and overflows, and -0.4 is accepted as 0.
            const double r = RoundHalfEven(n.d);
            // hi + 1 is a power of two, exact as a double, so the comparisons are exact.
            if (r < static_cast<double>(lo) || r >= static_cast<double>(hi) + 1.0) return DISP_E_OVERFLOW;
            *negative = r < 0;
            *magnitude = static_cast<uint64_t>(r < 0 ? -r : r);  // -r <= 2^63 fits
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// No range check here: infinities and NaN pass through, and integers beyond 2^53 may lose their
// low digits. The callers with a narrower target check the range themselves.
HRESULT ToDouble(const Value& v, double* out) {
    Value n = v;
    if (v.kind == Value::Text) {
        HRESULT hr = ParseNumber(v.text, &n);
        if (FAILED(hr)) return hr;
    }
    switch (n.kind) {
        case Value::Signed:
            *out = static_cast<double>(n.i);
            return S_OK;
        case Value::Unsigned:
            *out = static_cast<double>(n.u);
            return S_OK;
        case Value::Real:
            *out = n.d;
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

std::string NumberText(double d, int precision) {
    char buf[64];
    // precision counts significant digits, and trailing zeros are dropped: 0.1 at 15 digits is
    // "0.1", and 1e20 becomes "1E+20" after the change of letter below. to_chars does not look at
    // the locale.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
    std::string s(buf, ec == std::errc() ? p : buf);
    for (char& c : s) {
        if (c == 'e') c = 'E';
    }
    if (s == "inf" || s == "-inf" || s == "nan" || s == "-nan") {
        // Not numbers an automation caller can read back; spelled as people read them.
        if (s == "inf") return "Infinity";
        if (s == "-inf") return "-Infinity";
        return "NaN";
    }
    return s;
}

// srcVt is needed because the intermediate form hides differences that matter in text: an empty
// variant looks like the integer 0, and a DATE or a VT_R4 like any double.
HRESULT ToText(const Value& v, VARTYPE srcVt, USHORT flags, BSTR* out) {
    std::string s;
    switch (v.kind) {
        case Value::Text:
            *out = comrt::AllocBstr(v.text);
            return *out ? S_OK : E_OUTOFMEMORY;
        case Value::Signed:
            // Without the flag a BOOL is written as its number, "-1" or "0".
            if (v.isBool && (flags & VARIANT_ALPHABOOL))
                s = v.i ? "True" : "False";
            else if (srcVt == VT_EMPTY)
                s.clear();
            else
                s = std::to_string(v.i);
            break;
        case Value::Unsigned:
            s = std::to_string(v.u);
            break;
        case Value::Real:
            // A float carries about seven digits. 0.1f widened to double would print as
            // 0.100000001490116 at 15 digits; at 7 it is "0.1".
            if (srcVt == VT_DATE)
                s = DateText(v.d);
            else
                s = NumberText(v.d, srcVt == VT_R4 ? 7 : 15);
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    *out = comrt::AllocBstrUtf8(s);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBool(const Value& v, VARIANT_BOOL* out) {
    if (v.kind == Value::Text) {
        const std::u16string_view t = Trim(v.text);
        // The two words are tried before the number, in any case and with blanks around them.
        if (EqualsNoCase(t, "true")) return *out = VARIANT_TRUE, S_OK;
        if (EqualsNoCase(t, "false")) return *out = VARIANT_FALSE, S_OK;
        Value n;
        HRESULT hr = ParseNumber(t, &n);
        if (FAILED(hr)) return hr;
        // ParseNumber yields a numeric kind, so this goes one level deep. "2" becomes
        // VARIANT_TRUE.
        return ToBool(n, out);
    }
    switch (v.kind) {
        case Value::Signed:
            *out = v.i ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case Value::Unsigned:
            *out = v.u ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        // Not rounded first: 0.4 is true here although it converts to the integer 0. NaN differs
        // from 0 and is true as well.
        case Value::Real:
            *out = v.d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Takes the range from the target type and puts sign and magnitude together again. A negative
// value is built as -(magnitude - 1) - 1, so that 2^63 never has to exist as a positive int64_t;
// for a signed 8-bit target, magnitude 128 gives -127 - 1 = -128. On failure *out is untouched.
template <class T>
HRESULT StoreInteger(const Value& v, T* out) {
    bool negative;
    uint64_t magnitude;
    HRESULT hr = ToInteger(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                           static_cast<uint64_t>(std::numeric_limits<T>::max()), &negative, &magnitude);
    if (FAILED(hr)) return hr;
    *out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
    return S_OK;
}

HRESULT ChangeTypeImpl(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
    // dst is initialised and empty; src holds no reference.
    if (vt == VT_EMPTY) return S_OK;
    // This test must precede the refusals below: it is what lets an array go to the same array
    // type and VT_NULL to VT_NULL. VT_VARIANT as a target means that the value keeps its type.
    if (vt == VT_VARIANT || vt == src->vt) return VariantCopy(dst, src);
    if (vt == VT_NULL) return src->vt == VT_EMPTY ? (dst->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;  // only an array of the same type converts
    if (src->vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;

    // An object converts to a value through its value property.
    if (src->vt == VT_DISPATCH && vt != VT_UNKNOWN) {
        // VT_UNKNOWN was left out above because it needs an interface, not a value; VT_DISPATCH to
        // itself has already been copied.
        if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
        comrt::Variant value;
        HRESULT hr = ValueProperty(src->pdispVal, &value);
        if (FAILED(hr)) return hr;
        // A property may hand back a reference, which Read does not accept, so it is resolved into
        // a value first.
        if (value.vt & VT_BYREF) {
            comrt::Variant direct;
            if (FAILED(hr = VariantCopyInd(&direct, &value))) return hr;
            value = std::move(direct);
        }
        // The value of a value is not asked for again: that could loop without end.
        return ChangeTypeImpl(dst, &value, flags | VARIANT_NOVALUEPROP, vt);
    }

    Value v;
    HRESULT hr = Read(*src, &v);
    if (FAILED(hr)) return hr;

    switch (vt) {
        case VT_I1:
            hr = StoreInteger(v, &dst->cVal);
            break;
        case VT_I2:
            hr = StoreInteger(v, &dst->iVal);
            break;
        case VT_I4:
            hr = StoreInteger(v, &dst->lVal);
            break;
        case VT_INT:
            hr = StoreInteger(v, &dst->intVal);
            break;
        case VT_I8:
            hr = StoreInteger(v, &dst->llVal);
            break;
        case VT_UI1:
            hr = StoreInteger(v, &dst->bVal);
            break;
        case VT_UI2:
            hr = StoreInteger(v, &dst->uiVal);
            break;
        case VT_UI4:
            hr = StoreInteger(v, &dst->ulVal);
            break;
        case VT_UINT:
            hr = StoreInteger(v, &dst->uintVal);
            break;
        case VT_UI8:
            hr = StoreInteger(v, &dst->ullVal);
            break;
        case VT_BOOL:
            hr = ToBool(v, &dst->boolVal);
            break;
        case VT_R4: {
            double d;
            hr = ToDouble(v, &d);
            // Tested before the cast: 1e39 overflows, while infinity and NaN exist as floats and
            // are let through.
            if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                hr = DISP_E_OVERFLOW;
            if (SUCCEEDED(hr)) dst->fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            hr = ToDouble(v, &dst->dblVal);
            break;
        case VT_DATE: {
            double d;
            // Text has to be in one of the date forms, so the text "1.5" is refused although the
            // number 1.5 is a valid date.
            hr = v.kind == Value::Text ? ParseDate(v.text, &d) : ToDouble(v, &d);
            // Written as a negation so that NaN, for which both comparisons are false, is refused
            // too.
            if (SUCCEEDED(hr) && !(d >= kMinDate && d <= kMaxDate)) hr = DISP_E_OVERFLOW;
            if (SUCCEEDED(hr)) dst->date = d;
            break;
        }
        case VT_BSTR:
            hr = ToText(v, src->vt, flags, &dst->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // Must come before the test of kind, because an empty variant was read as Signed. It
            // becomes a null interface pointer.
            if (src->vt == VT_EMPTY) {
                dst->punkVal = nullptr;
            } else if (v.kind != Value::Interface) {
                hr = DISP_E_TYPEMISMATCH;
            } else if (!v.unk) {
                dst->punkVal = nullptr;
            } else {
                // QueryInterface supplies the reference that dst will own, so there is no AddRef
                // here; its error is passed on when the object lacks the interface.
                hr = v.unk->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                                           reinterpret_cast<void**>(&dst->punkVal));
            }
            break;
        case VT_ERROR:
        case VT_CY:
            return DISP_E_TYPEMISMATCH;
        default:
            return DISP_E_BADVARTYPE;
    }
    // The type is set last. After a failure dst stays VT_EMPTY, and the caller's VariantClear does
    // not try to free a field that was never filled.
    if (SUCCEEDED(hr)) dst->vt = vt;
    return hr;
}

}  // namespace

// Overwrites without releasing anything. On a variant that already holds a string, array or
// interface it would leak; VariantClear is for those.
void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    // With an unknown type there is no telling what the union holds, so the variant is left as it
    // is.
    if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // If the array cannot be destroyed the variant keeps it, so the caller can try again.
            if (FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    // Back to VT_EMPTY, so that clearing a second time releases nothing twice.
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    // Copying onto itself would be wasted work; it succeeds here before the type is even checked.
    if (pvargDest == pvargSrc) return S_OK;
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    VariantInit(&copy);
    copy.vt = pvargSrc->vt;
    HRESULT hr = S_OK;
    if (pvargSrc->vt & VT_BYREF) {
        copy.byref = pvargSrc->byref;  // a reference owns nothing
    } else if (pvargSrc->vt & VT_ARRAY) {
        hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
    } else if (pvargSrc->vt == VT_BSTR) {
        hr = CopyBstr(pvargSrc->bstrVal, &copy.bstrVal);
    } else if (pvargSrc->vt == VT_UNKNOWN || pvargSrc->vt == VT_DISPATCH) {
        copy.punkVal = pvargSrc->punkVal;
        if (copy.punkVal) copy.punkVal->AddRef();
    } else {
        copy.llVal = pvargSrc->llVal;
    }
    // Only the array and string copies can fail, and then copy owns nothing that needs releasing.
    if (FAILED(hr)) return hr;
    // The old contents go after the copy is complete. A failed copy leaves the destination
    // unchanged, and a source that lives inside the destination's own array is read before it is
    // freed. The assignment below then hands ownership over without another AddRef.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = CopyReferenced(&copy, pvargSrc);
    if (FAILED(hr)) return hr;
    // pvarDest may be the source; a reference owns nothing, so clearing it loses nothing.
    if (FAILED(hr = VariantClear(pvarDest))) {
        VariantClear(&copy);
        return hr;
    }
    *pvarDest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!pvargDest || !pvarSrc) return E_INVALIDARG;
        if (!IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
        // A reference makes no sense as a target type. VT_VARIANT is let in separately because it
        // asks for a plain copy of the value.
        if ((vt & VT_BYREF) || (!IsValidVariantType(vt) && vt != VT_VARIANT)) return DISP_E_BADVARTYPE;
        comrt::Variant direct;
        const VARIANT* src = pvarSrc;
        // ChangeTypeImpl takes no references, so the value is copied out first. direct is declared
        // outside this block because src points to it during the conversion.
        if (pvarSrc->vt & VT_BYREF) {
            HRESULT hr = VariantCopyInd(&direct, pvarSrc);
            if (FAILED(hr)) return hr;
            src = &direct;
        }
        // The conversion builds its result apart from the destination, so source and destination
        // may be the same variant: the source has been read in full before it is cleared.
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = ChangeTypeImpl(&result, src, wFlags, vt);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;  // the destination is left as it was
        }
        if (FAILED(hr = VariantClear(pvargDest))) {
            VariantClear(&result);
            return hr;
        }
        *pvargDest = result;
        return S_OK;
    });
}

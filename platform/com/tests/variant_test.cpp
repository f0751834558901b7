// VARIANT: clear, copy and conversion between the automation types.
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include "test_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using comrt::Variant;
using comrt_test::RefCount;

namespace {

// Writes v through the union member that belongs to vt, so the tag and the payload agree. The
// casts narrow silently: Int(VT_UI1, 256) would hold 0, so table rows have to pass values that fit
// the type. An unlisted type records a test failure but still returns a variant with that tag.
Variant Int(VARTYPE vt, int64_t v) {
    Variant r;
    r.vt = vt;
    switch (vt) {
        case VT_I1:
            r.cVal = static_cast<CHAR>(v);
            break;
        case VT_UI1:
            r.bVal = static_cast<BYTE>(v);
            break;
        case VT_I2:
            r.iVal = static_cast<SHORT>(v);
            break;
        case VT_UI2:
            r.uiVal = static_cast<USHORT>(v);
            break;
        case VT_I4:
            r.lVal = static_cast<LONG>(v);
            break;
        case VT_UI4:
            r.ulVal = static_cast<ULONG>(v);
            break;
        case VT_INT:
            r.intVal = static_cast<INT>(v);
            break;
        case VT_UINT:
            r.uintVal = static_cast<UINT>(v);
            break;
        case VT_I8:
            r.llVal = v;
            break;
        case VT_UI8:
            r.ullVal = static_cast<ULONGLONG>(v);
            break;
        case VT_BOOL:
            r.boolVal = static_cast<VARIANT_BOOL>(v);
            break;
        case VT_ERROR:
            r.scode = static_cast<SCODE>(v);
            break;
        default:
            ADD_FAILURE() << "not an integer type " << vt;
    }
    return r;
}
// Takes an unsigned argument because values above kI8Max, such as kU8Max, cannot pass through the
// signed parameter of Int() unchanged.
Variant U8(uint64_t v) {
    Variant r;
    r.vt = VT_UI8;
    r.ullVal = v;
    return r;
}
// VT_R4 has a float member of its own; VT_R8 and VT_DATE both store a double, so one assignment
// serves the two.
Variant Real(VARTYPE vt, double v) {
    Variant r;
    r.vt = vt;
    if (vt == VT_R4)
        r.fltVal = static_cast<float>(v);
    else
        r.dblVal = v;  // VT_R8, VT_DATE
    return r;
}
Variant Str(std::u16string_view s) {
    return Variant::Str(s);
}
// Sets the tag and no payload, which is enough for VT_EMPTY and VT_NULL, the two types it is used
// with.
Variant Of(VARTYPE vt) {
    Variant r;
    r.vt = vt;
    return r;
}
// VARIANT_TRUE is -1, all 16 bits set, not 1. The expected values -1, 255 and 0xFFFFFFFF in the
// Booleans test follow from that.
constexpr VARIANT_BOOL T = VARIANT_TRUE;
constexpr VARIANT_BOOL F = VARIANT_FALSE;

// Text for failure messages. std::to_string prints six decimals, so two reals that differ further
// down look the same here even though SameValue() tells them apart.
std::string Describe(const VARIANT& v) {
    switch (v.vt) {
        case VT_BSTR:
            return "BSTR \"" + comrt::Utf16ToUtf8(comrt::View(v.bstrVal)) + "\"";
        case VT_R4:
            return "R4 " + std::to_string(v.fltVal);
        case VT_R8:
            return "R8 " + std::to_string(v.dblVal);
        case VT_DATE:
            return "DATE " + std::to_string(v.date);
        case VT_UI8:
            return "UI8 " + std::to_string(v.ullVal);
        default:
            // Prints the whole 64-bit slot whatever the type, so a narrow negative value may show
            // as a large positive number, and a reference shows as its address.
            return "vt " + std::to_string(v.vt) + " bits " + std::to_string(v.llVal);
    }
}

// Compares the tags first, then just the member that the tag selects, so leftover bytes elsewhere
// in the union cannot cause a mismatch.
bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            return comrt::View(a.bstrVal) == comrt::View(b.bstrVal);
        case VT_R4:
            return a.fltVal == b.fltVal;
        // The comparison is exact, with no tolerance. The expected dates use fractions such as
        // 0.5, 0.25 and 0.75, which a double holds exactly. A NaN would not equal itself.
        case VT_R8:
        case VT_DATE:
            return a.dblVal == b.dblVal;
        // Signed and unsigned types can share a member because the tags are already known to be
        // equal: -5 as I1 is the byte 251 on both sides.
        case VT_I1:
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return a.uiVal == b.uiVal;
        case VT_I8:
        case VT_UI8:
            return a.ullVal == b.ullVal;
        // Takes the 32-bit types: I4, UI4, INT, UINT and ERROR. Table rows that expect success do
        // not expect object, array or reference results.
        default:
            return a.ulVal == b.ulVal;
    }
}

// One table row, filled by position. Rows that expect an error pass {} for the expected value,
// which is then never compared.
struct ChangeCase {
    const char* fault;  // what a wrong result would mean
    Variant from;
    VARTYPE to;
    HRESULT hr;
    Variant expect;  // when hr is S_OK
    // Kept last with a default so that a row names flags only when it needs them, as the
    // VARIANT_ALPHABOOL rows do.
    USHORT flags = 0;
};

// Gives each row a fresh destination and uses EXPECT rather than ASSERT, so one wrong row does not
// hide the rows after it. Building the vector copies the variants, so the rows also depend on
// Variant's copy constructor; a by-reference source keeps pointing at the caller's storage.
void RunCases(const std::vector<ChangeCase>& cases) {
    for (const auto& c : cases) {
        Variant out;
        const HRESULT hr = VariantChangeType(&out, &c.from, c.flags, c.to);
        EXPECT_EQ(hr, c.hr) << c.fault << " (from " << Describe(c.from) << " to vt " << c.to << ")";
        // A wrong HRESULT has been reported already, so the value is compared only when the call
        // succeeded as expected.
        if (SUCCEEDED(hr) && hr == c.hr) {
            EXPECT_TRUE(SameValue(out, c.expect))
                << c.fault << ": got " << Describe(out) << ", expected " << Describe(c.expect);
        }
    }
}

// Taken from numeric_limits because -9223372036854775808 cannot be written as one literal: the
// digits are read first, as a positive number that is too large for int64_t.
constexpr int64_t kI8Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI8Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU8Max = std::numeric_limits<uint64_t>::max();

// Most limits are tested from both sides or one step beyond: I1 accepts 127 and refuses 128,
// accepts -128 and refuses -129. Out-of-range values must give DISP_E_OVERFLOW instead of
// wrapping, so -1 to UI4 may not become 4294967295, and UI8 max to I8 may not become -1.
TEST(VariantChangeType, IntegerRanges) {
    RunCases({
        {"I1 upper bound", Int(VT_I4, 127), VT_I1, S_OK, Int(VT_I1, 127)},
        {"I1 overflow above", Int(VT_I4, 128), VT_I1, DISP_E_OVERFLOW, {}},
        {"I1 lower bound", Int(VT_I4, -128), VT_I1, S_OK, Int(VT_I1, -128)},
        {"I1 overflow below", Int(VT_I4, -129), VT_I1, DISP_E_OVERFLOW, {}},
        {"UI1 upper bound", Int(VT_I4, 255), VT_UI1, S_OK, Int(VT_UI1, 255)},
        {"UI1 overflow", Int(VT_I2, 256), VT_UI1, DISP_E_OVERFLOW, {}},
        {"negative to unsigned", Int(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, {}},
        {"I2 overflow", Int(VT_I4, 40000), VT_I2, DISP_E_OVERFLOW, {}},
        {"UI2 from I8", Int(VT_I8, 65535), VT_UI2, S_OK, Int(VT_UI2, 65535)},
        {"UI4 max does not fit I4", Int(VT_UI4, 0xFFFFFFFF), VT_I4, DISP_E_OVERFLOW, {}},
        {"UI4 max widens to I8", Int(VT_UI4, 0xFFFFFFFF), VT_I8, S_OK, Int(VT_I8, 0xFFFFFFFF)},
        {"I8 min does not fit I4", Int(VT_I8, kI8Min), VT_I4, DISP_E_OVERFLOW, {}},
        {"UI8 max does not fit I8", U8(kU8Max), VT_I8, DISP_E_OVERFLOW, {}},
        {"I8 max fits UI8", Int(VT_I8, kI8Max), VT_UI8, S_OK, U8(static_cast<uint64_t>(kI8Max))},
        {"negative I8 to UI8", Int(VT_I8, -1), VT_UI8, DISP_E_OVERFLOW, {}},
        {"INT is 32 bits", Int(VT_I8, 1ll << 31), VT_INT, DISP_E_OVERFLOW, {}},
        {"UINT is 32 bits", Int(VT_I8, 1ll << 32), VT_UINT, DISP_E_OVERFLOW, {}},
        {"I1 sign kept in I8", Int(VT_I1, -5), VT_I8, S_OK, Int(VT_I8, -5)},
    });
}

// The range check has to come after rounding. 2147483647.4 rounds to 2147483647 and fits I4, while
// 2147483647.5 is a tie that goes to the even 2147483648 and overflows. Likewise -0.4 becomes 0
// and fits UI1, but -0.6 becomes -1 and does not. For I8 the upper limit is exclusive: 2^63 is a
// valid double one past the maximum, whereas -2^63 is itself the minimum.
TEST(VariantChangeType, RealsRoundHalfToEvenAndCheckRange) {
    RunCases({
        {"2.5 rounds to even", Real(VT_R8, 2.5), VT_I4, S_OK, Int(VT_I4, 2)},
        {"3.5 rounds to even", Real(VT_R8, 3.5), VT_I4, S_OK, Int(VT_I4, 4)},
        {"-2.5 rounds to even", Real(VT_R8, -2.5), VT_I4, S_OK, Int(VT_I4, -2)},
        {"2.6 rounds up", Real(VT_R8, 2.6), VT_I2, S_OK, Int(VT_I2, 3)},
        {"-0.4 rounds to zero", Real(VT_R8, -0.4), VT_UI1, S_OK, Int(VT_UI1, 0)},
        {"-0.6 is negative for unsigned", Real(VT_R8, -0.6), VT_UI1, DISP_E_OVERFLOW, {}},
        {"rounding stays in range", Real(VT_R8, 2147483647.4), VT_I4, S_OK, Int(VT_I4, 2147483647)},
        {"rounding leaves the range", Real(VT_R8, 2147483647.5), VT_I4, DISP_E_OVERFLOW, {}},
        {"2^63 does not fit I8", Real(VT_R8, 9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, {}},
        {"-2^63 fits I8", Real(VT_R8, -9223372036854775808.0), VT_I8, S_OK, Int(VT_I8, kI8Min)},
        {"NaN has no integer", Real(VT_R8, std::nan("")), VT_I4, DISP_E_OVERFLOW, {}},
        {"R4 from R4 with fraction", Real(VT_R4, 1.5), VT_I4, S_OK, Int(VT_I4, 2)},
        {"R8 beyond R4 range", Real(VT_R8, 1e39), VT_R4, DISP_E_OVERFLOW, {}},
        {"R8 narrows to R4", Real(VT_R8, 0.5), VT_R4, S_OK, Real(VT_R4, 0.5)},
        {"integer to R8", Int(VT_I8, -123456789012), VT_R8, S_OK, Real(VT_R8, -123456789012.0)},
        {"R8 to DATE", Real(VT_R8, 45000.5), VT_DATE, S_OK, Real(VT_DATE, 45000.5)},
        {"DATE beyond year 9999", Real(VT_R8, 1e7), VT_DATE, DISP_E_OVERFLOW, {}},
        {"DATE to I4 rounds", Real(VT_DATE, 45000.75), VT_I4, S_OK, Int(VT_I4, 45001)},
    });
}

// VARIANT_TRUE converts to unsigned types by its bits, giving 255 in UI1, although an I4 of -1 to
// UI4 overflows in IntegerRanges. Towards BOOL the source is compared with zero before any
// rounding: 0.1 is true, though it would round to 0 as an integer. Text may be a number or the
// words True and False, in any case and with blanks around them.
TEST(VariantChangeType, Booleans) {
    RunCases({
        {"true is -1", Int(VT_BOOL, T), VT_I4, S_OK, Int(VT_I4, -1)},
        {"false is 0", Int(VT_BOOL, F), VT_I2, S_OK, Int(VT_I2, 0)},
        {"true keeps its bits in UI1", Int(VT_BOOL, T), VT_UI1, S_OK, Int(VT_UI1, 255)},
        {"true keeps its bits in UI4", Int(VT_BOOL, T), VT_UI4, S_OK, Int(VT_UI4, 0xFFFFFFFF)},
        {"true as R8", Int(VT_BOOL, T), VT_R8, S_OK, Real(VT_R8, -1.0)},
        {"nonzero is true", Int(VT_I4, 5), VT_BOOL, S_OK, Int(VT_BOOL, T)},
        {"zero is false", Int(VT_UI8, 0), VT_BOOL, S_OK, Int(VT_BOOL, F)},
        {"a fraction is true", Real(VT_R8, 0.1), VT_BOOL, S_OK, Int(VT_BOOL, T)},
        {"BOOL as text", Int(VT_BOOL, T), VT_BSTR, S_OK, Str(u"-1")},
        {"BOOL as words", Int(VT_BOOL, T), VT_BSTR, S_OK, Str(u"True"), VARIANT_ALPHABOOL},
        {"false as words", Int(VT_BOOL, F), VT_BSTR, S_OK, Str(u"False"), VARIANT_ALPHABOOL},
        {"True read", Str(u"True"), VT_BOOL, S_OK, Int(VT_BOOL, T)},
        {"false read without case", Str(u" fALSE "), VT_BOOL, S_OK, Int(VT_BOOL, F)},
        {"1 read as true", Str(u"1"), VT_BOOL, S_OK, Int(VT_BOOL, T)},
        {"0 read as false", Str(u"0"), VT_BOOL, S_OK, Int(VT_BOOL, F)},
        {"not a boolean", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
    });
}

// Malformed text gives DISP_E_TYPEMISMATCH; a well-formed number that is too large gives
// DISP_E_OVERFLOW. Whole numbers need an exact integer path: 18446744073709551615 read through a
// double would become 2^64 and no longer fit UI8. Fractions and exponents still round as reals do,
// so "2.5" gives 2. The prefixes select the base: &H1F is 16 + 15 = 31 and &O17 is 8 + 7 = 15.
TEST(VariantChangeType, TextToNumbers) {
    RunCases({
        {"blanks around", Str(u" 42 "), VT_I4, S_OK, Int(VT_I4, 42)},
        {"negative", Str(u"-42"), VT_I2, S_OK, Int(VT_I2, -42)},
        {"plus sign", Str(u"+7"), VT_UI1, S_OK, Int(VT_UI1, 7)},
        {"fraction rounds", Str(u"1.5"), VT_I4, S_OK, Int(VT_I4, 2)},
        {"half rounds to even", Str(u"2.5"), VT_I4, S_OK, Int(VT_I4, 2)},
        {"exponent", Str(u"1e3"), VT_I4, S_OK, Int(VT_I4, 1000)},
        {"hexadecimal", Str(u"&H1F"), VT_I4, S_OK, Int(VT_I4, 31)},
        {"octal", Str(u"&O17"), VT_I4, S_OK, Int(VT_I4, 15)},
        {"I2 overflow", Str(u"99999"), VT_I2, DISP_E_OVERFLOW, {}},
        {"UI8 max exactly", Str(u"18446744073709551615"), VT_UI8, S_OK, U8(kU8Max)},
        {"I8 min exactly", Str(u"-9223372036854775808"), VT_I8, S_OK, Int(VT_I8, kI8Min)},
        {"one past I8 max", Str(u"9223372036854775808"), VT_I8, DISP_E_OVERFLOW, {}},
        {"beyond 64 bits", Str(u"99999999999999999999"), VT_UI8, DISP_E_OVERFLOW, {}},
        {"beyond 64 bits as R8", Str(u"-18446744073709551616"), VT_R8, S_OK, Real(VT_R8, -18446744073709551616.0)},
        {"decimal point, any locale", Str(u"1.25"), VT_R8, S_OK, Real(VT_R8, 1.25)},
        {"comma is not a decimal point", Str(u"1,5"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"letters", Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"trailing letters", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"empty text", Str(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"blank text", Str(u"   "), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"sign alone", Str(u"-"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"infinity is not a number here", Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {"R4 range", Str(u"1e39"), VT_R4, DISP_E_OVERFLOW, {}},
    });
}

// R8 is written with up to 15 significant digits, so 0.1 stays "0.1" and 1.0 / 3 gives fifteen
// threes. R4 needs its own limit of 7: the float nearest 0.1, printed with 15 digits, would read
// 0.100000001490116. An I1 of 65 must come out as "65", not as the letter A.
TEST(VariantChangeType, NumbersToText) {
    RunCases({
        {"negative integer", Int(VT_I4, -7), VT_BSTR, S_OK, Str(u"-7")},
        {"I1 as a number, not a character", Int(VT_I1, 65), VT_BSTR, S_OK, Str(u"65")},
        {"UI8 max", U8(kU8Max), VT_BSTR, S_OK, Str(u"18446744073709551615")},
        {"short decimal", Real(VT_R8, 0.1), VT_BSTR, S_OK, Str(u"0.1")},
        {"15 significant digits", Real(VT_R8, 1.0 / 3), VT_BSTR, S_OK, Str(u"0.333333333333333")},
        {"large exponent", Real(VT_R8, 1e20), VT_BSTR, S_OK, Str(u"1E+20")},
        {"R4 keeps 7 digits", Real(VT_R4, 0.1), VT_BSTR, S_OK, Str(u"0.1")},
        {"whole R8", Real(VT_R8, 1234567.0), VT_BSTR, S_OK, Str(u"1234567")},
    });
}

// A DATE counts days from 1899-12-30, with the time of day in the fraction. The fraction is added
// forward even for negative days: -1.25 is day -1, 1899-12-29, plus a quarter day, 06:00. Taking
// the floor would wrongly give 18:00 on 1899-12-28. Midnight drops the time from the text and day
// 0 drops the date. Impossible days or hours count as unreadable text, hence a type mismatch
// rather than an overflow.
TEST(VariantChangeType, Dates) {
    RunCases({
        {"date with time", Real(VT_DATE, 45000.5), VT_BSTR, S_OK, Str(u"2023-03-15 12:00:00")},
        {"date at midnight", Real(VT_DATE, 45000), VT_BSTR, S_OK, Str(u"2023-03-15")},
        {"day 0 is a time only", Real(VT_DATE, 0.25), VT_BSTR, S_OK, Str(u"06:00:00")},
        {"before the epoch, time counts forward", Real(VT_DATE, -1.25), VT_BSTR, S_OK, Str(u"1899-12-29 06:00:00")},
        {"leap day", Real(VT_DATE, 45351), VT_BSTR, S_OK, Str(u"2024-02-29")},
        {"read with time", Str(u"2023-03-15 12:00:00"), VT_DATE, S_OK, Real(VT_DATE, 45000.5)},
        {"read ISO T", Str(u"2023-03-15T18:00"), VT_DATE, S_OK, Real(VT_DATE, 45000.75)},
        {"read time only", Str(u"06:00:00"), VT_DATE, S_OK, Real(VT_DATE, 0.25)},
        {"read before the epoch", Str(u"1899-12-29 06:00:00"), VT_DATE, S_OK, Real(VT_DATE, -1.25)},
        {"no 30 February", Str(u"2024-02-30"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {"no 29 February in 2023", Str(u"2023-02-29"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {"hour 24", Str(u"24:00"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {"not a date", Str(u"yesterday"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
    });
}

// VT_EMPTY converts to the zero value of the target, while VT_NULL to a number is refused. Two
// errors are kept apart: DISP_E_BADVARTYPE means the target tag itself is not acceptable,
// DISP_E_TYPEMISMATCH that the target is valid but this source has no conversion to it. A
// VT_VARIANT target keeps the source's own type, so an I2 of 9 comes out as I2.
TEST(VariantChangeType, EmptyNullAndMismatches) {
    RunCases({
        {"empty is 0", Of(VT_EMPTY), VT_I4, S_OK, Int(VT_I4, 0)},
        {"empty is an empty text", Of(VT_EMPTY), VT_BSTR, S_OK, Str(u"")},
        {"empty is false", Of(VT_EMPTY), VT_BOOL, S_OK, Int(VT_BOOL, F)},
        {"empty to null", Of(VT_EMPTY), VT_NULL, S_OK, Of(VT_NULL)},
        {"anything to empty", Int(VT_I4, 3), VT_EMPTY, S_OK, Of(VT_EMPTY)},
        {"null has no number", Of(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"a number is no object", Int(VT_I4, 1), VT_UNKNOWN, DISP_E_TYPEMISMATCH, {}},
        {"an error code is no number", Int(VT_ERROR, 5), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"a number is no null", Int(VT_I4, 1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
        {"no reference as a target", Int(VT_I4, 1), VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, {}},
        {"unknown target type", Int(VT_I4, 1), 0x7F, DISP_E_BADVARTYPE, {}},
        {"same type is a copy", Str(u"x"), VT_BSTR, S_OK, Str(u"x")},
        {"VT_VARIANT target copies", Int(VT_I2, 9), VT_VARIANT, S_OK, Int(VT_I2, 9)},
    });
}

TEST(VariantChangeType, ReferenceSourcesAreFollowed) {
    // The by-reference variants below hold the addresses of these locals, and copying them into
    // the table copies just the addresses, so the locals must outlive RunCases().
    LONG l = 41;
    BSTR text = SysAllocString(u"17");
    Variant inner = Str(u"7");
    Variant byLong, byText, byVariant, byNull;
    byLong.vt = VT_I4 | VT_BYREF, byLong.plVal = &l;
    byText.vt = VT_BSTR | VT_BYREF, byText.pbstrVal = &text;
    // Takes two steps: the reference leads to inner, whose text "7" is then parsed to the integer
    // 7.
    byVariant.vt = VT_VARIANT | VT_BYREF, byVariant.pvarVal = &inner;
    byNull.vt = VT_I4 | VT_BYREF, byNull.plVal = nullptr;
    RunCases({
        {"I4 by reference", byLong, VT_R8, S_OK, Real(VT_R8, 41)},
        {"BSTR by reference", byText, VT_I4, S_OK, Int(VT_I4, 17)},
        {"VARIANT by reference", byVariant, VT_I4, S_OK, Int(VT_I4, 7)},
        {"null reference", byNull, VT_I4, E_INVALIDARG, {}},
    });
    // The referenced storage stays the caller's.
    EXPECT_EQ(comrt::View(text), u"17");
    // A bare BSTR has no owner to free it. byText still points at this variable when it is
    // destroyed later, which is harmless because clearing a reference does not touch its target.
    SysFreeString(text);
}

TEST(VariantChangeType, InPlaceReplacesAndFailureKeepsDestination) {
    Variant v = Str(u"123");
    // Source and destination are the same variant, so the text must be read before the old value
    // is released.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the old BSTR is freed (leak check)
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 123);

    Variant dest = Str(u"keep");
    Variant bad = Str(u"x");
    // The destination may be replaced only once the conversion has succeeded. "x" is not a number,
    // so dest must still hold its own text.
    EXPECT_EQ(VariantChangeType(&dest, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(comrt::View(dest.bstrVal), u"keep");
}

TEST(VariantChangeType, ObjectsGiveTheirValueProperty) {
    ComPtr<comrt_test::CValueObject> obj;
    ASSERT_EQ(comrt::MakeObject(obj, 42), S_OK);
    Variant v;
    v.vt = VT_DISPATCH;
    v.pdispVal = obj.Get();
    // The raw pointer assignment takes no reference, yet v releases one when it is destroyed.
    // Without this AddRef, v and obj would both release the single reference held by obj.
    obj->AddRef();

    Variant out;
    ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(comrt::View(out.bstrVal), u"42");
    // With VARIANT_NOVALUEPROP the object is not asked for its value, so there is nothing to
    // convert to a number, although the same object has just given "42".
    EXPECT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);

    // To IUnknown and back are interface queries on the same object.
    ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(obj.Get()));
    // Converts in place: the interface query has to use the old pointer before the destination's
    // reference is released.
    ASSERT_EQ(VariantChangeType(&out, &out, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(out.pdispVal, obj.Get());

    ComPtr<comrt_test::CThing> thing;
    ASSERT_EQ(comrt::MakeObject(thing), S_OK);
    // This object offers no IDispatch. Asking for that interface reports the failed query as
    // E_NOINTERFACE, whereas asking for a number is a type mismatch.
    Variant unk = Variant::Unknown(thing.Get());
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(VariantCopy, OwnsWhatItCopies) {
    Variant s = Str(u"text");
    Variant c(s);
    // The pointers must differ because each variant frees its own BSTR; sharing one would free it
    // twice.
    EXPECT_NE(c.bstrVal, s.bstrVal);
    EXPECT_EQ(comrt::View(c.bstrVal), u"text");

    ComPtr<comrt_test::CThing> thing;
    ASSERT_EQ(comrt::MakeObject(thing), S_OK);
    // Measured instead of assumed, so the checks below depend on the change in the count and not
    // on how many references MakeObject leaves.
    const ULONG before = RefCount(thing.Get());
    {
        Variant u = Variant::Unknown(thing.Get());
        Variant u2 = u;
        // One reference belongs to u, added by Variant::Unknown, and one to u2, added by the copy.
        // Both are released at the end of the scope, which the next check confirms.
        EXPECT_EQ(RefCount(thing.Get()), before + 2);
    }
    EXPECT_EQ(RefCount(thing.Get()), before);

    Variant arr;
    arr.vt = VT_ARRAY | VT_BSTR;
    arr.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 1;
    // For a BSTR element the string pointer itself is passed, not its address. The array stores a
    // copy, so s still owns its text. The vector's valid indexes are 0 and 1; element 0 stays
    // unset.
    ASSERT_EQ(SafeArrayPutElement(arr.parray, &i, s.bstrVal), S_OK);
    Variant arrCopy = arr;
    EXPECT_NE(arrCopy.parray, arr.parray);
    BSTR got = nullptr;
    // Reading an element hands out a fresh copy of the string, which the caller must free.
    ASSERT_EQ(SafeArrayGetElement(arrCopy.parray, &i, &got), S_OK);
    EXPECT_EQ(comrt::View(got), u"text");
    SysFreeString(got);
}

TEST(VariantCopy, ReferencesAreSharedUntilIndirected) {
    BSTR text = SysAllocString(u"abc");
    Variant ref;
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &text;
    Variant shallow = ref;
    // A plain copy of a reference copies the address, so both variants name the same BSTR
    // variable. VariantCopyInd below follows it and allocates a separate string.
    EXPECT_EQ(shallow.pbstrVal, &text);
    Variant deep;
    ASSERT_EQ(VariantCopyInd(&deep, &ref), S_OK);
    EXPECT_EQ(deep.vt, VT_BSTR);
    EXPECT_NE(deep.bstrVal, text);
    EXPECT_EQ(comrt::View(deep.bstrVal), u"abc");
    shallow.Clear();  // a reference owns nothing: the caller's BSTR survives
    EXPECT_EQ(comrt::View(text), u"abc");
    SysFreeString(text);

    // A reference to a reference variant is malformed.
    Variant inner;
    inner.vt = VT_VARIANT | VT_BYREF;
    inner.pvarVal = &deep;
    Variant outer;
    outer.vt = VT_VARIANT | VT_BYREF;
    outer.pvarVal = &inner;
    Variant out;
    // Following outer leads to inner, which is itself a VT_VARIANT reference, so the copy is
    // refused. In ReferenceSourcesAreFollowed the variant reached holds a plain BSTR and is
    // accepted.
    EXPECT_EQ(VariantCopyInd(&out, &outer), E_INVALIDARG);
}

TEST(VariantClear, RefusesUnknownTypes) {
    // A plain VARIANT has no destructor, so the invalid tag reaches only the calls made here and
    // no automatic clear at the end of the test.
    VARIANT v;
    VariantInit(&v);
    v.vt = 0x7F;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 0x7F) << "left alone";
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_BADVARTYPE);
    v.vt = VT_EMPTY;
    Variant copy;
    v.vt = VT_VECTOR | VT_I4;
    // VT_I4 alone would be copied; the VT_VECTOR modifier makes the tag invalid, since it belongs
    // to property sets and not to a VARIANT.
    EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE);
}

}  // namespace

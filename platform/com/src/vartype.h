// Facts about the automation types that VARIANT and SAFEARRAY both rely on.
#pragma once

#include <comrt/variant.h>

namespace comrt::detail {

// Bytes of one plain (non-owning) value of type vt, 0 for types that are not plain values.
constexpr ULONG PlainSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
        case VT_CY:
            return 8;
        default:
            return 0;
    }
}

// Types that a VARIANT may hold by value (VT_EMPTY and VT_NULL hold nothing).
constexpr bool IsValueType(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || PlainSize(vt) != 0 || vt == VT_BSTR || vt == VT_UNKNOWN ||
           vt == VT_DISPATCH;
}

// Element types of a SAFEARRAY (and of VT_ARRAY variants).
constexpr bool IsElementType(VARTYPE vt) {
    return PlainSize(vt) != 0 || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == VT_VARIANT;
}

// The whole vt of a VARIANT: a value type, an array of element types, or a reference to either.
constexpr bool IsValidVariantType(VARTYPE vt) {
    if (vt & (VT_VECTOR | VT_RESERVED)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return IsElementType(base);
    if (vt & VT_BYREF) return base != VT_EMPTY && base != VT_NULL && (IsValueType(base) || base == VT_VARIANT);
    return IsValueType(base);
}

}  // namespace comrt::detail

// CCapability (see capabilities.h).
#include "acquisition/capabilities.h"

#include <comrt/safearray.h>

namespace korax3300 {
namespace {

// Builds capability answers as values and copies them into a caller's COM outputs. The factory
// functions set type, bounds, step and entry type, List attaches values with their states, and
// Fill writes the result out. Lists are kept as doubles until Fill turns them into an array of the
// kind the list names. Scalars are copied, so one answer can be filled many times, while each
// array is made anew and handed over to the output variant. Output variants must be initialised,
// because they are cleared before they are written.
void Put(VARIANT* out, const comrt::Variant& v) {
    if (!out) return;
    VariantClear(out);
    VariantCopy(out, &v);
}

// An array of the list's own type (lower bound 0) or of variants (lower bound 1).
SAFEARRAY* MakeList(CCapability::ListKind kind, const std::vector<double>& values) {
    // These starting values serve the Variant kind, which falls to the default case. The typed
    // kinds replace both the element type and the lower bound.
    VARTYPE vt = VT_VARIANT;
    LONG lower = 1;
    switch (kind) {
    case CCapability::ListKind::Long: vt = VT_I4, lower = 0; break;
    case CCapability::ListKind::Double: vt = VT_R8, lower = 0; break;
    case CCapability::ListKind::Bool: vt = VT_BOOL, lower = 0; break;
    default: break;
    }
    SAFEARRAY* sa = SafeArrayCreateVector(vt, lower, ULONG(values.size()));
    if (!sa) return nullptr;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) {
        SafeArrayDestroy(sa);
        return nullptr;
    }
    // Values are narrowed here from double to the element type. For booleans any non-zero number
    // becomes VARIANT_TRUE, which is -1, so {0, 1} is stored as {0, -1}.
    for (size_t i = 0; i < values.size(); ++i) {
        switch (vt) {
        case VT_I4: static_cast<LONG*>(data)[i] = LONG(values[i]); break;
        case VT_R8: static_cast<double*>(data)[i] = values[i]; break;
        case VT_BOOL: static_cast<VARIANT_BOOL*>(data)[i] = values[i] != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        default: {
            VARIANT& v = static_cast<VARIANT*>(data)[i];
            VariantInit(&v);
            v.vt = VT_BOOL;
            v.boolVal = values[i] != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        }
        }
    }
    SafeArrayUnaccessData(sa);
    return sa;
}

// The states are VT_I4 for each kind of list, but the lower bound follows the value list, so that
// one index finds a value and its state in both arrays.
SAFEARRAY* MakeStates(CCapability::ListKind kind, const std::vector<VortaEntryEnabled>& states) {
    LONG lower = kind == CCapability::ListKind::Variant ? 1 : 0;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, lower, ULONG(states.size()));
    if (!sa) return nullptr;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) {
        SafeArrayDestroy(sa);
        return nullptr;
    }
    for (size_t i = 0; i < states.size(); ++i) static_cast<LONG*>(data)[i] = states[i];
    SafeArrayUnaccessData(sa);
    return sa;
}

// Ownership of sa passes to the variant, and the caller's later VariantClear destroys the array.
// The vt given must match the type the array was created with.
void PutArray(VARIANT* out, SAFEARRAY* sa, VARTYPE vt) {
    VariantClear(out);
    out->vt = VARTYPE(VT_ARRAY | vt);
    out->parray = sa;
}

}  // namespace

CCapability CCapability::NotSupported(VortaSettingType type, bool enumeration) {
    CCapability c;
    c.type = type;
    c.usage = VortaSettingUsage_NotSupported;
    if (type == VortaSettingType_BOOL) {
        c.lower = comrt::Variant::Bool(false);
        c.upper = comrt::Variant::Bool(true);
    } else if (type == VortaSettingType_R8) {
        c.lower = comrt::Variant::R8(0);
        c.upper = comrt::Variant::R8(0);
    } else {
        c.lower = comrt::Variant::I4(0);
        c.upper = comrt::Variant::I4(0);
    }
    c.step = comrt::Variant::I4(1);
    c.entry = (enumeration || type == VortaSettingType_BOOL) ? VortaEntryType_List : VortaEntryType_Edit;
    return c;
}

CCapability CCapability::Text(VortaSettingUsage usage, long lo, long hi) {
    CCapability c;
    c.type = VortaSettingType_BSTR;
    c.usage = usage;
    c.lower = comrt::Variant::I4(lo);
    c.upper = comrt::Variant::I4(hi);
    c.step = comrt::Variant::I4(1);
    c.entry = VortaEntryType_Edit;
    return c;
}

CCapability CCapability::Boolean(VortaSettingUsage usage, ListKind list, VortaEntryEnabled falseState,
                                 VortaEntryEnabled trueState) {
    CCapability c;
    c.type = VortaSettingType_BOOL;
    c.usage = usage;
    c.lower = comrt::Variant::Bool(false);
    c.upper = comrt::Variant::Bool(true);
    c.step = comrt::Variant::I4(1);
    c.entry = VortaEntryType_List;
    // List returns a reference to the local c, and the return statement copies it into the result,
    // so nothing refers to the local afterwards.
    return c.List(list, {0, 1}, {falseState, trueState});
}

CCapability CCapability::Long(VortaSettingUsage usage, LONG lo, LONG hi, LONG step, VortaEntryType entry) {
    CCapability c;
    c.type = VortaSettingType_I4;
    c.usage = usage;
    c.lower = comrt::Variant::I4(lo);
    c.upper = comrt::Variant::I4(hi);
    c.step = comrt::Variant::I4(step);
    c.entry = entry;
    return c;
}

CCapability CCapability::Double(VortaSettingUsage usage, double lo, double hi, double step, VortaEntryType entry) {
    CCapability c;
    c.type = VortaSettingType_R8;
    c.usage = usage;
    c.lower = comrt::Variant::R8(lo);
    c.upper = comrt::Variant::R8(hi);
    c.step = comrt::Variant::R8(step);
    c.entry = entry;
    return c;
}

CCapability InfoTextCapability(LONG bit) {
    return bit <= 0x8 ? CCapability::Text(VortaSettingUsage_Fixed, 1, 32) : CCapability::NotSupported(VortaSettingType_BSTR);
}

CCapability& CCapability::List(ListKind kind, std::vector<double> v, std::vector<VortaEntryEnabled> s) {
    list = kind;
    values = std::move(v);
    states = std::move(s);
    return *this;
}

HRESULT CCapability::Fill(VortaSettingType* outType, VortaSettingUsage* outUsage, VARIANT* outLower,
                          VARIANT* outUpper, VARIANT* outStep, VortaEntryType* outEntry, VARIANT* outList,
                          VARIANT* outStates) const {
    if (outType) *outType = type;
    if (outUsage) *outUsage = usage;
    Put(outLower, lower);
    Put(outUpper, upper);
    Put(outStep, step);
    if (outEntry) *outEntry = entry;
    // Untouched leaves both list outputs as the caller passed them, while None clears them to
    // VT_EMPTY.
    if (list == ListKind::Untouched) return S_OK;
    if (list == ListKind::None) {
        if (outList) VariantClear(outList);
        if (outStates) VariantClear(outStates);
        return S_OK;
    }
    // The value list is stored before the states are made. If the second array cannot be created,
    // the caller gets E_OUTOFMEMORY with the first list already in place and owned by its variant.
    if (outList) {
        SAFEARRAY* sa = MakeList(list, values);
        if (!sa) return E_OUTOFMEMORY;
        VARTYPE vt = list == ListKind::Long ? VT_I4 : list == ListKind::Double ? VT_R8
                     : list == ListKind::Bool ? VT_BOOL : VT_VARIANT;
        PutArray(outList, sa, vt);
    }
    if (outStates) {
        SAFEARRAY* sa = MakeStates(list, states);
        if (!sa) return E_OUTOFMEMORY;
        PutArray(outStates, sa, VT_I4);
    }
    return S_OK;
}

}  // namespace korax3300

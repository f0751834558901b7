// The answer of one capabilities query (one bit of a settings group): the eight outputs every
// GetXxxCapabilities method fills, described once as a value and written out by Fill.
//
// Lists of the value's own type (long, double, boolean) and their item states are arrays with
// lower bound 0; a list of variants and its item states have lower bound 1. A value that is not
// supported has usage NotSupported, bounds 0 (false ... true for booleans), step 1, entry type
// Edit (List for enumerations and booleans) and empty lists.
#pragma once

#include <SorvaneDriver.h>

#include <comrt/variant.h>

#include <vector>

namespace korax3300 {

struct CCapability {
    enum class ListKind { None, Long, Double, Bool, Variant, Untouched };

    VortaSettingType type = VortaSettingType_I4;
    VortaSettingUsage usage = VortaSettingUsage_NotSupported;
    comrt::Variant lower;
    comrt::Variant upper;
    comrt::Variant step;
    VortaEntryType entry = VortaEntryType_Edit;
    ListKind list = ListKind::None;
    std::vector<double> values;           // the list, as numbers (booleans 0/1)
    std::vector<VortaEntryEnabled> states;  // one per value

    // The not-supported answer for a value of this type (List for enumerations and booleans).
    static CCapability NotSupported(VortaSettingType type, bool enumeration = false);
    // A string of length lo ... hi, step 1, Edit.
    static CCapability Text(VortaSettingUsage usage, long lo, long hi);
    // A boolean false ... true with the list {false, true} in the given states.
    static CCapability Boolean(VortaSettingUsage usage, ListKind list, VortaEntryEnabled falseState,
                               VortaEntryEnabled trueState);
    static CCapability Long(VortaSettingUsage usage, LONG lo, LONG hi, LONG step, VortaEntryType entry);
    static CCapability Double(VortaSettingUsage usage, double lo, double hi, double step, VortaEntryType entry);

    CCapability& List(ListKind kind, std::vector<double> v, std::vector<VortaEntryEnabled> s);

    // Writes the eight outputs; each pointer may be null. E_OUTOFMEMORY when a list cannot be made.
    HRESULT Fill(VortaSettingType* type, VortaSettingUsage* usage, VARIANT* lower, VARIANT* upper, VARIANT* step,
                 VortaEntryType* entry, VARIANT* list, VARIANT* listStates) const;
};

// The information texts of a recorder or channel (bits 0x1 to 0x8): fixed strings of 1 to 32
// characters; other bits are not supported.
CCapability InfoTextCapability(LONG bit);

// The eight capability outputs as one argument pack, for forwarding.
#define KORAX_CAPABILITY_PARAMS                                                                         \
    VortaSettingType *Type, VortaSettingUsage *Usage, VARIANT *LowerBound, VARIANT *UpperBound,        \
        VARIANT *StepSize, VortaEntryType *EntryType, VARIANT *ValueList, VARIANT *ValueListItemEnabled
#define KORAX_CAPABILITY_ARGS Type, Usage, LowerBound, UpperBound, StepSize, EntryType, ValueList, ValueListItemEnabled

// Fills the outputs for every bit of mask that is set, in bit order, from describe(bit), and
// stops at the first failure.
template <class Describe>
HRESULT FillCapabilities(LONG mask, Describe&& describe, KORAX_CAPABILITY_PARAMS) {
    for (int b = 0; b < 31; ++b) {
        LONG bit = LONG(1) << b;
        if (!(mask & bit)) continue;
        if (HRESULT hr = describe(bit).Fill(KORAX_CAPABILITY_ARGS); FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace korax3300

// The capability answers of the mainframe's settings groups: each item of each group is one of
// a few kinds (a name, a year, a fixed text, an item the Korax3300 does not support, ...).
#include "mainframe/mainframe.h"
#include "mainframe/mainframe_settings.h"

#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <algorithm>
#include <initializer_list>

namespace korax3300 {
namespace {

enum class Kind {
    None,  // not an item of the group: nothing is written
    Name,
    FixedText,
    Year,
    Day,
    Time,
    TimeOffset,
    UnsupportedText,
    UnsupportedInteger,
    UnsupportedBoolean,
    UnsupportedReal,
    UnsupportedFixedInteger,
    TriggerInputMode,
};

struct BitKind {
    LONG bit;
    Kind kind;
};

Kind KindOf(SettingsGroup group, LONG bit) {
    static const std::initializer_list<BitKind> common = {{0x1, Kind::Name},     {0x2, Kind::Year},
                                                          {0x4, Kind::Day},      {0x8, Kind::Time},
                                                          {0x10, Kind::TimeOffset}, {0x20, Kind::UnsupportedText}};
    static const std::initializer_list<BitKind> network = {
        {0x1, Kind::UnsupportedText}, {0x2, Kind::UnsupportedBoolean}, {0x4, Kind::UnsupportedText},
        {0x8, Kind::UnsupportedText}, {0x10, Kind::UnsupportedText},   {0x20, Kind::UnsupportedText}};
    static const std::initializer_list<BitKind> extClock = {{0x1, Kind::UnsupportedText},
                                                            {0x2, Kind::UnsupportedReal},
                                                            {0x4, Kind::UnsupportedReal},
                                                            {0x8, Kind::UnsupportedReal}};
    static const std::initializer_list<BitKind> masterTmb = {{0x1, Kind::UnsupportedInteger},
                                                             {0x2, Kind::UnsupportedInteger},
                                                             {0x4, Kind::UnsupportedInteger},
                                                             {0x8, Kind::UnsupportedInteger}};
    static const std::initializer_list<BitKind> info = {
        {0x1, Kind::FixedText}, {0x2, Kind::FixedText}, {0x4, Kind::FixedText}, {0x8, Kind::FixedText}};
    static const std::initializer_list<BitKind> disk = {
        {0x1, Kind::UnsupportedInteger},      {0x2, Kind::UnsupportedInteger}, {0x4, Kind::UnsupportedText},
        {0x8, Kind::UnsupportedFixedInteger}, {0x10, Kind::UnsupportedInteger}, {0x20, Kind::UnsupportedInteger},
        {0x40, Kind::UnsupportedReal},        {0x80, Kind::UnsupportedReal}};
    static const std::initializer_list<BitKind> trigger = {{0x1, Kind::TriggerInputMode},
                                                           {0x2, Kind::UnsupportedInteger},
                                                           {0x4, Kind::UnsupportedInteger},
                                                           {0x8, Kind::UnsupportedInteger}};
    static const std::initializer_list<BitKind> battery = {{0x1, Kind::UnsupportedBoolean},
                                                           {0x2, Kind::UnsupportedBoolean}};
    const std::initializer_list<BitKind>* table = nullptr;
    switch (group) {
    case SettingsGroup::Common: table = &common; break;
    case SettingsGroup::Network: table = &network; break;
    case SettingsGroup::ExtClock: table = &extClock; break;
    case SettingsGroup::MasterTmb: table = &masterTmb; break;
    case SettingsGroup::Info: table = &info; break;
    case SettingsGroup::Disk: table = &disk; break;
    case SettingsGroup::TriggerIO: table = &trigger; break;
    case SettingsGroup::BatteryPower: table = &battery; break;
    }
    auto it = std::find_if(table->begin(), table->end(), [bit](const BitKind& b) { return b.bit == bit; });
    return it == table->end() ? Kind::None : it->kind;
}

void SetVariant(VARIANT* out, comrt::Variant value) {
    if (!out) return;
    VariantClear(out);
    *out = value.Detach();
}

comrt::Variant LongArray(std::initializer_list<LONG> values) {
    comrt::SafeArray array = comrt::SafeArray::Vector(VT_I4, ULONG(values.size()));
    comrt::Variant v;
    LONG* data = nullptr;
    if (!array || FAILED(SafeArrayAccessData(array.Get(), reinterpret_cast<void**>(&data)))) return v;
    std::copy(values.begin(), values.end(), data);
    SafeArrayUnaccessData(array.Get());
    v.vt = VT_ARRAY | VT_I4;
    v.parray = array.Detach();
    return v;
}

}  // namespace

HRESULT FillCapability(SettingsGroup group, LONG bit, VortaSettingType* type, VortaSettingUsage* usage,
                       VARIANT* lower, VARIANT* upper, VARIANT* step, VortaEntryType* entry, VARIANT* list,
                       VARIANT* listEnabled) {
    using V = comrt::Variant;
    struct Answer {
        VortaSettingType type;
        VortaSettingUsage usage;
        V lower, upper, step;
        VortaEntryType entry;
        enum { Untouched, Emptied, TriggerModes } lists;
    };
    Answer a;
    switch (KindOf(group, bit)) {
    case Kind::None: return S_OK;
    case Kind::Name:
        a = {VortaSettingType_BSTR, VortaSettingUsage_Selectable, V::I4(1), V::I4(32), V::I4(1), VortaEntryType_Edit,
             Answer::Untouched};
        break;
    case Kind::FixedText:
        a = {VortaSettingType_BSTR, VortaSettingUsage_Fixed, V::I4(1), V::I4(32), V::I4(1), VortaEntryType_Edit,
             bit == 0x1 ? Answer::Untouched : Answer::Emptied};
        break;
    case Kind::Year:
        a = {VortaSettingType_I4, VortaSettingUsage_Selectable, V::I4(1900), V::I4(2099), V::I4(1),
             VortaEntryType_Edit, Answer::Untouched};
        break;
    case Kind::Day:
        a = {VortaSettingType_I4, VortaSettingUsage_Selectable, V::I4(1), V::I4(366), V::I4(1), VortaEntryType_Edit,
             Answer::Untouched};
        break;
    case Kind::Time:
        a = {VortaSettingType_R8, VortaSettingUsage_Selectable, V::R8(0.0), V::R8(86399.0), V::R8(0.0),
             VortaEntryType_Edit, Answer::Untouched};
        break;
    case Kind::TimeOffset:
        a = {VortaSettingType_R8, VortaSettingUsage_Selectable, V::R8(-86399.0), V::R8(86399.0), V::R8(1.0),
             VortaEntryType_Edit, Answer::Untouched};
        break;
    case Kind::UnsupportedText:
        a = {VortaSettingType_BSTR, VortaSettingUsage_NotSupported, V::I4(0), V::I4(0), V::I4(1), VortaEntryType_Edit,
             Answer::Emptied};
        break;
    case Kind::UnsupportedInteger:
        a = {VortaSettingType_I4, VortaSettingUsage_NotSupported, V::I4(0), V::I4(0), V::I4(1), VortaEntryType_List,
             Answer::Emptied};
        break;
    case Kind::UnsupportedBoolean:
        a = {VortaSettingType_BOOL, VortaSettingUsage_NotSupported, V::Bool(false), V::Bool(true), V::I4(1),
             VortaEntryType_List, Answer::Emptied};
        break;
    case Kind::UnsupportedReal:
        a = {VortaSettingType_R8, VortaSettingUsage_NotSupported, V::R8(0.0), V::R8(0.0), V::R8(1.0),
             VortaEntryType_Edit, Answer::Emptied};
        break;
    case Kind::UnsupportedFixedInteger:
        a = {VortaSettingType_I4, VortaSettingUsage_NotSupported, V::I4(0), V::I4(0), V::I4(1), VortaEntryType_Edit,
             Answer::Emptied};
        break;
    case Kind::TriggerInputMode:
        a = {VortaSettingType_I4, VortaSettingUsage_SelectableWhenIdle, V::I4(0), V::I4(2), V::I4(1),
             VortaEntryType_List, Answer::TriggerModes};
        break;
    }
    if (type) *type = a.type;
    if (usage) *usage = a.usage;
    SetVariant(lower, std::move(a.lower));
    SetVariant(upper, std::move(a.upper));
    SetVariant(step, std::move(a.step));
    if (entry) *entry = a.entry;
    switch (a.lists) {
    case Answer::Untouched: break;
    case Answer::Emptied:
        SetVariant(list, V());
        SetVariant(listEnabled, V());
        break;
    case Answer::TriggerModes:
        // Disabled, rising edge, falling edge; each may be chosen while the mainframe is idle.
        SetVariant(list, LongArray({0, 1, 2}));
        SetVariant(listEnabled,
                   LongArray({VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle}));
        break;
    }
    return S_OK;
}

HRESULT CMainframe::GetCapabilities(SettingsGroup group, LONG maskBit, VortaSettingType* type,
                                    VortaSettingUsage* usage, VARIANT* lower, VARIANT* upper, VARIANT* step,
                                    VortaEntryType* entry, VARIANT* list, VARIANT* listEnabled) {
    for (int b = 0; b < 31; ++b) {
        LONG bit = LONG(1) << b;
        if (!(maskBit & bit)) continue;
        if (HRESULT hr = FillCapability(group, bit, type, usage, lower, upper, step, entry, list, listEnabled);
            FAILED(hr))
            return hr;
    }
    return S_OK;
}

}  // namespace korax3300

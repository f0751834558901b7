// The capability answers of the mainframe's settings groups: each item of each group is one of
// a few kinds (a name, a year, a fixed text, an item the Korax3300 does not support, ...),
// written out by CCapability as the recorder's and channels' answers are.
#include "acquisition/capabilities.h"
#include "mainframe/mainframe.h"
#include "mainframe/mainframe_settings.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace korax3300 {
namespace {

// Answers, for a settings group and a mask of items, which type, usage, bounds, step, entry style
// and lists an item has. GetCapabilities walks the mask's bits, KindOf looks each bit up in the
// group's table, and Describe turns the kind found into a CCapability, whose Fill writes the
// caller's outputs. The kind stands between table and answer so that items which answer alike
// share one description. The tables are constant, and no setting of the mainframe is read or
// changed on the way.
enum class Kind {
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

// One table row. The bit is compared for equality, so it must be a single mask bit; a row with two
// bits set would not match the one-bit values GetCapabilities passes.
struct BitKind {
    LONG bit;
    Kind kind;
};

// The kind of one item; none for a bit that names no item of the group.
std::optional<Kind> KindOf(SettingsGroup group, LONG bit) {
    using K = Kind;
    // The bits must stay those of the group's setter: in SetCommonSettings 0x1 is the name, 0x2
    // the year, 0x4 the day, 0x8 the time, 0x10 the time offset and 0x20 the password.
    static const std::initializer_list<BitKind> common = {{0x1, K::Name}, {0x2, K::Year}, {0x4, K::Day},
                                                          {0x8, K::Time}, {0x10, K::TimeOffset},
                                                          {0x20, K::UnsupportedText}};
    static const std::initializer_list<BitKind> network = {
        {0x1, K::UnsupportedText}, {0x2, K::UnsupportedBoolean}, {0x4, K::UnsupportedText},
        {0x8, K::UnsupportedText}, {0x10, K::UnsupportedText},   {0x20, K::UnsupportedText}};
    static const std::initializer_list<BitKind> extClock = {
        {0x1, K::UnsupportedText}, {0x2, K::UnsupportedReal}, {0x4, K::UnsupportedReal}, {0x8, K::UnsupportedReal}};
    static const std::initializer_list<BitKind> masterTmb = {{0x1, K::UnsupportedInteger},
                                                             {0x2, K::UnsupportedInteger},
                                                             {0x4, K::UnsupportedInteger},
                                                             {0x8, K::UnsupportedInteger}};
    static const std::initializer_list<BitKind> info = {
        {0x1, K::FixedText}, {0x2, K::FixedText}, {0x4, K::FixedText}, {0x8, K::FixedText}};
    static const std::initializer_list<BitKind> disk = {
        {0x1, K::UnsupportedInteger},      {0x2, K::UnsupportedInteger},  {0x4, K::UnsupportedText},
        {0x8, K::UnsupportedFixedInteger}, {0x10, K::UnsupportedInteger}, {0x20, K::UnsupportedInteger},
        {0x40, K::UnsupportedReal},        {0x80, K::UnsupportedReal}};
    static const std::initializer_list<BitKind> trigger = {{0x1, K::TriggerInputMode},
                                                           {0x2, K::UnsupportedInteger},
                                                           {0x4, K::UnsupportedInteger},
                                                           {0x8, K::UnsupportedInteger}};
    static const std::initializer_list<BitKind> battery = {{0x1, K::UnsupportedBoolean}, {0x2, K::UnsupportedBoolean}};
    // The switch has no default, so a group value outside the enumeration is answered from the
    // common table.
    const std::initializer_list<BitKind>* table = &common;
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
    // A bit without a row gives no kind: 0x10 is found in the common table but not in that of the
    // external clock, which ends at 0x8.
    auto it = std::find_if(table->begin(), table->end(), [bit](const BitKind& b) { return b.bit == bit; });
    if (it == table->end()) return std::nullopt;
    return it->kind;
}

// The bit matters for FixedText alone; the other kinds give the same answer whichever item asks.
CCapability Describe(Kind kind, LONG bit) {
    using C = CCapability;
    using L = CCapability::ListKind;
    switch (kind) {
    case Kind::Name: return C::Text(VortaSettingUsage_Selectable, 1, 32).List(L::Untouched, {}, {});
    case Kind::FixedText:
        // The lists of the first item are left as they were; the others' are emptied.
        return C::Text(VortaSettingUsage_Fixed, 1, 32).List(bit == 0x1 ? L::Untouched : L::None, {}, {});
    case Kind::Year:
        return C::Long(VortaSettingUsage_Selectable, 1900, 2099, 1, VortaEntryType_Edit).List(L::Untouched, {}, {});
    case Kind::Day:
        // Days count from 1, and 366 admits the last day of a leap year.
        return C::Long(VortaSettingUsage_Selectable, 1, 366, 1, VortaEntryType_Edit).List(L::Untouched, {}, {});
    case Kind::Time:
        // 86399 is the last whole second of a day, 24 * 3600 - 1; the offset below may reach as
        // far in either direction.
        return C::Double(VortaSettingUsage_Selectable, 0.0, 86399.0, 0.0, VortaEntryType_Edit).List(L::Untouched, {}, {});
    case Kind::TimeOffset:
        return C::Double(VortaSettingUsage_Selectable, -86399.0, 86399.0, 1.0, VortaEntryType_Edit)
            .List(L::Untouched, {}, {});
    case Kind::UnsupportedText: return C::NotSupported(VortaSettingType_BSTR);
    case Kind::UnsupportedInteger: return C::NotSupported(VortaSettingType_I4, true);
    case Kind::UnsupportedBoolean: return C::NotSupported(VortaSettingType_BOOL);
    // A real item answers with a step of 1.0 although it is not supported, so the step is put into
    // the finished answer before it is returned.
    case Kind::UnsupportedReal: {
        CCapability c = C::NotSupported(VortaSettingType_R8);
        c.step = comrt::Variant::R8(1.0);
        return c;
    }
    // Differs from UnsupportedInteger just by the second argument left out here, which is why the
    // two are separate kinds.
    case Kind::UnsupportedFixedInteger: return C::NotSupported(VortaSettingType_I4);
    case Kind::TriggerInputMode:
        // Disabled, rising edge, falling edge; each may be chosen while the mainframe is idle.
        return C::Long(VortaSettingUsage_SelectableWhenIdle, 0, 2, 1, VortaEntryType_List)
            .List(L::Long, {0, 1, 2},
                  {VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle});
    }
    // Reached just for a value outside the enumeration, since each enumerator returns within the
    // switch.
    return C::NotSupported(VortaSettingType_I4);
}

}  // namespace

// The outputs hold one answer, so a caller normally passes one bit. For the common group a mask of
// 0x3 writes the name's answer and then the year's over it. A mask that names no item of the group
// returns S_OK with the outputs as the caller gave them.
HRESULT CMainframe::GetCapabilities(SettingsGroup group, LONG maskBit, VortaSettingType* type,
                                    VortaSettingUsage* usage, VARIANT* lower, VARIANT* upper, VARIANT* step,
                                    VortaEntryType* entry, VARIANT* list, VARIANT* listEnabled) {
    // Every item the mask names, in bit order: a later one overwrites an earlier one.
    for (int b = 0; b < 31; ++b) {
        // The loop ends at bit 30, so the shift stays clear of the sign bit of a 32-bit LONG and
        // that bit is not looked at.
        LONG bit = LONG(1) << b;
        if (!(maskBit & bit)) continue;
        std::optional<Kind> kind = KindOf(group, bit);
        if (!kind) continue;
        // The first failure ends the walk; what earlier items wrote stays in the outputs.
        if (HRESULT hr = Describe(*kind, bit).Fill(type, usage, lower, upper, step, entry, list, listEnabled);
            FAILED(hr))
            return hr;
    }
    return S_OK;
}

}  // namespace korax3300

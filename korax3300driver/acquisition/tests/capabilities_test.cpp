// The capability answers of the recorder and the channel (no hardware is asked), and the
// settings the recorder answers without hardware.
#include "acquisition/channel.h"
#include "acquisition/recorder.h"
#include "offline_host.h"

#include <comrt/safearray.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>

namespace korax3300 {
namespace {

using testing::COfflineHost;

// Asks the recorder and its channels what each setting allows and compares the answers with tables
// of expected values, without a link to a device. A capability method is wrapped as a Query, Ask
// calls it with one setting's bit and gathers its outputs in an Answer, and Num and ListValues
// turn the variants into plain doubles that a table can hold. The later tests cover channel
// indexes, calls that must fail without a link, refused settings and the XML description. Each
// test gets its own host and recorder from the fixture.
struct Answer {
    VortaSettingType type{};
    VortaSettingUsage usage{};
    comrt::Variant lower, upper, step;
    VortaEntryType entry{};
    comrt::Variant list, states;
};

using Query = std::function<HRESULT(LONG, KORAX_CAPABILITY_PARAMS)>;

// One bit is asked at a time, because the outputs have room for one setting. A failed call is
// reported but the Answer is still returned, so the checks that follow then see its default
// values.
Answer Ask(const Query& q, LONG bit) {
    Answer a;
    EXPECT_EQ(q(bit, &a.type, &a.usage, &a.lower, &a.upper, &a.step, &a.entry, &a.list, &a.states), S_OK);
    return a;
}

// Booleans as 0 and 1.
double Num(const VARIANT& v) {
    // Booleans are taken out first because VARIANT_TRUE is -1, which a conversion to a double
    // would keep as -1.
    if (v.vt == VT_BOOL) return v.boolVal ? 1 : 0;
    // The conversion is done on a copy, so the caller's variant keeps its type for checks on vt.
    comrt::Variant c(v);
    EXPECT_EQ(c.ChangeType(VT_R8), S_OK);
    return c.dblVal;
}

std::vector<double> ListValues(const VARIANT& v, LONG* lowerBound = nullptr) {
    std::vector<double> out;
    // A setting without a list gives an empty vector and leaves lowerBound as it was.
    if (!(v.vt & VT_ARRAY)) return out;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    if (lowerBound) *lowerBound = lo;
    // The loop runs over the array's own bounds, because a list need not start at 0. An element
    // type without a branch below adds nothing, so the result comes out shorter than the array and
    // the comparison fails.
    for (LONG i = lo; i <= hi; ++i) {
        VARTYPE vt = VARTYPE(v.vt & ~VT_ARRAY);
        if (vt == VT_I4) { LONG x; SafeArrayGetElement(v.parray, &i, &x); out.push_back(x); }
        else if (vt == VT_R8) { double x; SafeArrayGetElement(v.parray, &i, &x); out.push_back(x); }
        else if (vt == VT_BOOL) { VARIANT_BOOL x; SafeArrayGetElement(v.parray, &i, &x); out.push_back(x ? 1 : 0); }
        else if (vt == VT_VARIANT) { comrt::Variant x; SafeArrayGetElement(v.parray, &i, x.Get()); out.push_back(Num(x)); }
    }
    return out;
}

class Capabilities : public ::testing::Test {
protected:
    COfflineHost host_;
    // The recorder is built on host_, so host_ must stay declared before it: members are built in
    // this order and destroyed in reverse.
    CRecorder recorder_{host_};
    CChannel& channel() { return recorder_.ChannelAt(0); }
};

TEST_F(Capabilities, RecorderGroups) {
    struct Case {
        const char* what;
        Query query;
        LONG bit;
        VortaSettingUsage usage;
        VortaEntryType entry;
        double lower, upper;
        std::vector<double> list;
        LONG listLowerBound;
    };
    // The macros stand for the output parameters and for passing them on. The wrappers give
    // methods of different groups one signature, so that a single table can hold them.
    auto sweep = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetSweepCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto common = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetCommonCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto bus = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetTriggerBusCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto storage = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetStorageCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto info = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetInfoCapabilities(b, KORAX_CAPABILITY_ARGS); };
    // The limits are the smallest and the largest value and say nothing about what lies between.
    // The recording mode goes from 0 to 3, but its list has no 2.
    Case cases[] = {
        {"sweep length", sweep, 0x1, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_Edit, 0, 32000000, {}, 0},
        {"trigger position", sweep, 0x2, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_Edit, 0, 100, {}, 0},
        {"sweep mode", sweep, 0x8, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_List, 0, 1, {0, 1}, 0},
        {"sweep delay not supported", sweep, 0x4, VortaSettingUsage_NotSupported, VortaEntryType_Edit, 0, 0, {}, 0},
        {"common name", common, 0x1, VortaSettingUsage_Fixed, VortaEntryType_Edit, 1, 32, {}, 0},
        {"common enabled", common, 0x4, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_List, 0, 1, {0, 1}, 0},
        {"external trigger in: variants from 1", bus, 0x10, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_List, 0, 1, {0, 1}, 1},
        {"bus mode not supported", bus, 0x1, VortaSettingUsage_NotSupported, VortaEntryType_List, 0, 0, {}, 0},
        {"recording mode", storage, 0x2, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_List, 0, 3, {0, 1, 3}, 0},
        {"info texts", info, 0x8, VortaSettingUsage_Fixed, VortaEntryType_Edit, 1, 32, {}, 0},
    };
    for (const Case& c : cases) {
        Answer a = Ask(c.query, c.bit);
        EXPECT_EQ(a.usage, c.usage) << c.what;
        EXPECT_EQ(a.entry, c.entry) << c.what;
        EXPECT_EQ(Num(a.lower), c.lower) << c.what;
        EXPECT_EQ(Num(a.upper), c.upper) << c.what;
        // The bound starts at -1 so that a list which never set it is noticed. It is compared only
        // where a list is expected, as an edit setting has no array to take it from.
        LONG lb = -1;
        EXPECT_EQ(ListValues(a.list, &lb), c.list) << c.what;
        if (!c.list.empty()) {
            EXPECT_EQ(lb, c.listLowerBound) << c.what;
            // Each list value needs a state of its own at the same place, so the two arrays must
            // be equally long.
            EXPECT_EQ(ListValues(a.states).size(), c.list.size()) << c.what;
        }
    }
}

TEST_F(Capabilities, TimebaseListsTheRateTable) {
    Answer a = Ask([&](LONG b, KORAX_CAPABILITY_PARAMS) { return recorder_.GetTimebaseCapabilities(b, KORAX_CAPABILITY_ARGS); }, 0x1);
    std::vector<double> f = ListValues(a.list);
    ASSERT_EQ(f.size(), 39u);
    EXPECT_EQ(f.front(), 100e6);
    EXPECT_EQ(f.back(), 1);
    // That divider would give 2.5 Hz. The value is exact in binary, so counting equal elements is
    // a reliable test.
    EXPECT_EQ(std::count(f.begin(), f.end(), 100e6 / 40000000), 0) << "there is no divider 40000000";
}

TEST_F(Capabilities, ChannelRangeScalesWithTheMultiplier) {
    // The mode is fixed to 0 inside the wrapper, which leaves the signature that Ask expects.
    auto range = [&](LONG b, KORAX_CAPABILITY_PARAMS) {
        return channel().GetScInputRangeCapabilities(VortaScMode(0), b, KORAX_CAPABILITY_ARGS);
    };
    Answer upper = Ask(range, 0x1);
    EXPECT_EQ(Num(upper.upper), 50);
    EXPECT_EQ(upper.entry, VortaEntryType_StepEdit);
    Answer span = Ask(range, 0x10);
    // The list runs upwards from 0.04 to 200. Its ends match 200 / gain for the gain list below:
    // 200 / 5000 = 0.04 and 200 / 1 = 200. Both lists ascend, so the smallest span belongs to the
    // largest gain.
    std::vector<double> spans = ListValues(span.list);
    ASSERT_EQ(spans.size(), 12u);
    EXPECT_EQ(spans.front(), 0.04);
    EXPECT_EQ(spans.back(), 200);
    std::vector<double> states = ListValues(span.states);
    // A value in the list is not always one that can be chosen. The ends, 0.04 and 200, are listed
    // but never enabled, so the states have to be read along with the list.
    EXPECT_EQ(states[0], VortaEntryEnabled_Never);
    EXPECT_EQ(states[2], VortaEntryEnabled_Always);
    EXPECT_EQ(states[11], VortaEntryEnabled_Never);
    Answer gain = Ask(range, 0x40);
    std::vector<double> gains = ListValues(gain.list);
    EXPECT_EQ(gains, (std::vector<double>{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000}));
    std::vector<double> gainStates = ListValues(gain.states);
    // Index 1 is gain 2 and index 2 is gain 5, so the first enabled gain is 5.
    EXPECT_EQ(gainStates[1], VortaEntryEnabled_Never);
    EXPECT_EQ(gainStates[2], VortaEntryEnabled_Always);
    // Variable gain: the outputs stay as passed.
    Answer untouched;
    // The marker 77 is set beforehand. Finding it again shows that the call returned S_OK without
    // writing its outputs. Ask cannot be used for this, as it begins with a fresh Answer.
    untouched.usage = VortaSettingUsage(77);
    EXPECT_EQ(range(0x80, &untouched.type, &untouched.usage, &untouched.lower, &untouched.upper, &untouched.step,
                    &untouched.entry, &untouched.list, &untouched.states),
              S_OK);
    EXPECT_EQ(untouched.usage, VortaSettingUsage(77));
}

TEST_F(Capabilities, ChannelGroups) {
    struct Case {
        const char* what;
        Query query;
        LONG bit;
        VortaSettingUsage usage;
        VortaEntryType entry;
        std::vector<double> list;
    };
    auto common = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return channel().GetScCommonCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto coupling = [&](LONG b, KORAX_CAPABILITY_PARAMS) {
        return channel().GetScCouplingCapabilities(VortaScMode(0), b, KORAX_CAPABILITY_ARGS);
    };
    auto filter = [&](LONG b, KORAX_CAPABILITY_PARAMS) {
        return channel().GetScFilterCapabilities(VortaScMode(0), b, KORAX_CAPABILITY_ARGS);
    };
    auto trigger = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return channel().GetTriggerLevelsCapabilities(b, KORAX_CAPABILITY_ARGS); };
    auto alarm = [&](LONG b, KORAX_CAPABILITY_PARAMS) { return channel().GetAlarmCapabilities(b, KORAX_CAPABILITY_ARGS); };
    // A fixed setting can still be of the list type, as the filter frequency is: its list then has
    // the one value 10000000. For the edit entries the empty list stands for no array at all.
    Case cases[] = {
        {"mode fixed", common, 0x1, VortaSettingUsage_Fixed, VortaEntryType_List, {0}},
        {"notes", common, 0x80, VortaSettingUsage_Selectable, VortaEntryType_Edit, {}},
        {"signal coupling", coupling, 0x2, VortaSettingUsage_Selectable, VortaEntryType_List, {0, 1, 2}},
        {"filter types", filter, 0x1, VortaSettingUsage_SelectableWhenIdle, VortaEntryType_List, {5, 6}},
        {"filter frequency", filter, 0x8, VortaSettingUsage_Fixed, VortaEntryType_List, {10000000}},
        {"trigger mode", trigger, 0x1, VortaSettingUsage_Selectable, VortaEntryType_List, {0, 1, 2}},
        {"hysteresis not supported", trigger, 0x10, VortaSettingUsage_NotSupported, VortaEntryType_Edit, {}},
        {"alarm not supported", alarm, 0x1, VortaSettingUsage_NotSupported, VortaEntryType_Edit, {}},
    };
    for (const Case& c : cases) {
        Answer a = Ask(c.query, c.bit);
        EXPECT_EQ(a.usage, c.usage) << c.what;
        EXPECT_EQ(a.entry, c.entry) << c.what;
        EXPECT_EQ(ListValues(a.list), c.list) << c.what;
    }
    // Colours: the lower bound is the larger number.
    Answer colour = Ask(common, 0x8);
    // The types are checked along with the values, since the order depends on them. As VT_UI4 the
    // upper bound is 2147483648, while the same bits read as a signed 32-bit number are
    // -2147483648, below the lower bound.
    EXPECT_EQ(colour.lower.vt, VT_I4);
    EXPECT_EQ(colour.lower.lVal, 0x7FFFFFFF);
    EXPECT_EQ(colour.upper.vt, VT_UI4);
    EXPECT_EQ(colour.upper.ulVal, 0x80000000u);
    // Trigger levels are bounded by the range in user units: ±10 V by default.
    Answer level = Ask(trigger, 0x2);
    // The default span of 20 V around 0 gives these limits, with the multiplier at 1 and no
    // offset.
    EXPECT_EQ(Num(level.lower), -10);
    EXPECT_EQ(Num(level.upper), 10);
}

TEST_F(Capabilities, ChannelsExistOnlyForIndexesOneToFour) {
    struct Case {
        LONG index;
        HRESULT result;
    } cases[] = {{0, E_INVALIDARG}, {1, S_OK}, {4, S_OK}, {5, E_INVALIDARG}, {-1, E_INVALIDARG}};
    for (const Case& c : cases) {
        // The pointer starts as null so that a refused index can be seen to leave it null. Channel
        // counts from 1, unlike ChannelAt, which counts from 0.
        CChannel* ch = nullptr;
        EXPECT_EQ(recorder_.Channel(c.index, &ch), c.result) << c.index;
        EXPECT_EQ(ch != nullptr, c.result == S_OK) << c.index;
        if (ch) {
            EXPECT_EQ(ch->Number(), c.index);
        }
    }
    LONG n = 0;
    EXPECT_EQ(recorder_.NumChannels(&n), S_OK);
    EXPECT_EQ(n, 4);
    // n still holds 4 from the call before, so the 0 checked next must have been written by this
    // one.
    EXPECT_EQ(recorder_.NumEventChannels(&n), S_OK);
    EXPECT_EQ(n, 0);
}

TEST_F(Capabilities, RequestsWithoutALinkFailAtOnce) {
    LONG length = 0;
    // The mask 1 asks for the length alone, so the other outputs can be null. The link is needed
    // even for this single value.
    EXPECT_EQ(recorder_.GetSweepSettings(1, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_FAIL);
    std::vector<int16_t> samples;
    EXPECT_EQ(channel().ReadSamples(10, &samples), E_FAIL);
    VARIANT v;
    VariantInit(&v);
    double y0 = 5, step = 5;
    // The count is checked before the link is. These calls give E_INVALIDARG, whereas a valid
    // request without a link gives E_FAIL as above.
    EXPECT_EQ(channel().GetSnapshot(0, &v, &y0, &step), E_INVALIDARG) << "no samples asked";
    // kChannelBlockSamples is itself still a permitted count; one more is the first that is
    // refused.
    EXPECT_EQ(channel().GetSnapshot(LONG(kChannelBlockSamples) + 1, &v, &y0, &step), E_INVALIDARG)
        << "more than the block holds";
}

TEST_F(Capabilities, UserNotesAndMultiplierRules) {
    comrt::BStr note(u"x");
    // The numbers 5 and 0 lie just outside the range of the notes. Note 1 is read afterwards to
    // see that neither call was turned into a valid number and stored there.
    EXPECT_EQ(channel().SetUserNote(0xFFFF, 5, note.Get()), E_FAIL);
    EXPECT_EQ(channel().SetUserNote(0xFFFF, 0, note.Get()), E_FAIL);
    comrt::BStr got;
    LONG conflict = 1;
    EXPECT_EQ(channel().GetUserNote(0, 1, got.GetAddressOf(), &conflict), S_OK);
    EXPECT_EQ(comrt::View(got.Get()), u"") << "a refused note stores nothing";
    comrt::BStr units(u"mV");
    EXPECT_EQ(channel().SetScUserScalingSettings(VortaScMode(0), 0x1, 0.0, 0, units.Get()), E_INVALIDARG)
        << "a multiplier of 0 would divide by zero";
    // The refused call must leave the former multiplier in force, which is the default of 1.
    EXPECT_EQ(channel().Multiplier(), 1.0);
}

TEST_F(Capabilities, InformationElements) {
    host_.serial = "";
    COfflineHost host;
    host.serial = "IES7654321";
    CRecorder recorder(host);
    // ConfigurationString hands over a string that the caller must free. The variable is used for
    // two calls, so the first string is freed before the second is asked for.
    BSTR xml = nullptr;
    ASSERT_EQ(recorder.ConfigurationString(2, &xml), S_OK);
    // The UTF-8 text is a copy, which is why the BSTR can be freed at once and the checks go on
    // with text.
    std::string text = comrt::Utf16ToUtf8(comrt::View(xml));
    SysFreeString(xml);
    // rfind with the position 0 can match only at the very start, so this compares the beginning
    // of the document, including the order of its elements.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"unicode\" ?><Configuration><Recorder><ChannelCount>4</ChannelCount>"
                         "<PhysicalName>Recorder A</PhysicalName><SerialNumber>IES7654321</SerialNumber>",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("<Channel><PhysicalName>Ch 1</PhysicalName><SerialNumber>IES7654321</SerialNumber>"), std::string::npos);
    // The closing tags belong to the searched text, which makes slot 4 the last channel in the
    // document.
    EXPECT_NE(text.find("<SlotNumber>4</SlotNumber></Channel></Recorder></Configuration>"), std::string::npos);
    ASSERT_EQ(recorder.ConfigurationString(1, &xml), S_OK);
    EXPECT_EQ(comrt::Utf16ToUtf8(comrt::View(xml)).find("<Channel>"), std::string::npos) << "depth 1: no channels";
    SysFreeString(xml);
    CRecorder unnamed(host_);
    EXPECT_EQ(unnamed.SerialText(), u"IES0000000");
}

TEST_F(Capabilities, InformationTextsAreEscaped) {
    // A serial number read from the device is any text; it must not break the document.
    COfflineHost host;
    // The text holds the characters that XML gives a meaning of its own, so writing it unchanged
    // would open a tag or an entity.
    host.serial = "A<B>&C";
    CRecorder recorder(host);
    BSTR xml = nullptr;
    ASSERT_EQ(recorder.ConfigurationString(2, &xml), S_OK);
    std::string text = comrt::Utf16ToUtf8(comrt::View(xml));
    SysFreeString(xml);
    pugi::xml_document doc;
    // A real parser reads the document, since a search in the text could not tell whether it is
    // well formed.
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    // The parser undoes the escaping once, so the original text comes back only if it was escaped
    // exactly once. Escaped twice, it would read back with &lt; in it.
    EXPECT_STREQ(doc.select_node("/Configuration/Recorder/SerialNumber").node().text().get(), "A<B>&C") << text;
    // select_node returns the first match, so this looks at the first channel, whose serial number
    // is written separately from the recorder's.
    EXPECT_STREQ(doc.select_node("/Configuration/Recorder/Channel/SerialNumber").node().text().get(), "A<B>&C") << text;
}

}  // namespace
}  // namespace korax3300

// The mainframe's settings groups through DrvMainFrame: each Set comes back as its event and
// from the Get, the trigger settings reach the mainframe, the password changes only with the
// old one, the information settings change only for the service account, the capabilities of
// each kind of item, RequestAllSettings with its events in order, and the status poll's
// temperature and fan events.
#include "driver_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korax3300_test {
namespace {

// Sets the mainframe's settings group by group and follows each change to its event, to the value
// read back or to the simulated mainframe itself. The fixture subscribes to the events before it
// connects, and the tests take the sink's count before a change so that Next finds the event
// belonging to it. A bit mask says which arguments of a call count; the events also carry the
// items left out of it. Values in an event stand two positions apart, so the first item is at 1,
// the second at 3, and the third at 5. StatusPoll reuses the fixture with its own temperatures and
// fans.
constexpr DISPID kCommonSettingsChanged = 1, kNetworkSettingsChanged = 3, kExtClockSettingsChanged = 5,
                 kMasterTmbSettingsChanged = 7, kInfoSettingsChanged = 9, kDiskSettingsChanged = 11,
                 kFanInfoUpdate = 16, kTemperatureUpdate = 17, kTriggerIOSettingsChanged = 18,
                 kBatteryControlSettingsChanged = 24, kSettingsRequestFinished = 44;

class Settings : public ::testing::Test {
protected:
    // The simulator is built from change_ here, so a derived fixture must have filled it in by
    // then. Subscribing before connecting means that events fired during the connect are caught as
    // well.
    void SetUp() override {
        mf_ = std::make_unique<Mainframes>(std::vector{Mainframe(change_)});
        mainframe_ = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
        ASSERT_TRUE(mainframe_);
        events_ = std::make_unique<Subscription>(mainframe_.Get(), DIID__IDrvCtrlMainFrameEvents);
        ASSERT_TRUE(Eventually([&] { return Connect() == S_OK; }));
    }
    // The connection is closed while the sink is still attached, the subscription is given up
    // before its object is released, and the simulator goes last.
    void TearDown() override {
        if (mainframe_) mainframe_->Disconnect();
        events_.reset();
        mainframe_.Reset();
        mf_.reset();
    }
    // Returns the result instead of asserting it, so SetUp can keep trying until it succeeds and a
    // test can log on again under another user.
    virtual HRESULT Connect(const std::string& user = "", const std::string& password = "") {
        return mainframe_->Connect(VortaConnectionType_USB, Text(mf_->DisplayName(0)).Get(), Text(user).Get(),
                                   Text("Bench").Get(), Text(password).Get());
    }
    EventSink& Sink() { return events_->Sink(); }
    // The next event `id` after what has been seen so far.
    Event Next(DISPID id, size_t from) {
        // The count must be taken before the call that fires the event; taken afterwards, it could
        // already include the event and the wait would run out.
        auto e = Sink().WaitFor(id, from);
        EXPECT_TRUE(e) << "event " << id;
        // If no event came the test is already marked as failed, and an empty event lets the
        // caller carry on without reading a missing value.
        return e.value_or(Event{});
    }

    std::function<void(korax3300sim::MainframeConfig&)> change_;
    std::unique_ptr<Mainframes> mf_;
    ComPtr<IDrvCtrlMainFrame> mainframe_;
    std::unique_ptr<Subscription> events_;
};

TEST_F(Settings, StoredGroupsComeBackAsTheirEventsAndFromTheirGets) {
    size_t from = Sink().Count();
    // The mask 0x6 selects DHCP and the IP address. The name lies outside it and is not applied,
    // and the items not selected may be null.
    ASSERT_EQ(mainframe_->SetNetworkSettings(0x2 | 0x4, Text("ignored").Get(), VARIANT_TRUE, Text("10.0.0.7").Get(),
                                             nullptr, nullptr, nullptr),
              S_OK);
    Event net = Next(kNetworkSettingsChanged, from);
    EXPECT_EQ(net.Long(0), 0x6);
    EXPECT_EQ(net.Long(3), VARIANT_TRUE);
    EXPECT_EQ(net.Text(5), "10.0.0.7");
    EXPECT_EQ(net.Text(7), "not applicable") << "items outside the mask keep their values";
    comrt::BStr name, ip, mask, gateway, mac;
    VARIANT_BOOL dhcp = VARIANT_FALSE;
    LONG c[6] = {};
    // 0x3F asks for all six items at once, each with its own number in c.
    ASSERT_EQ(mainframe_->GetNetworkSettings(0x3F, name.GetAddressOf(), &c[0], &dhcp, &c[1], ip.GetAddressOf(), &c[2],
                                             mask.GetAddressOf(), &c[3], gateway.GetAddressOf(), &c[4],
                                             mac.GetAddressOf(), &c[5]),
              S_OK);
    EXPECT_EQ(name.Utf8(), mf_->DisplayName(0)) << "the network name is the physical name";
    EXPECT_EQ(ip.Utf8(), "10.0.0.7");
    EXPECT_EQ(dhcp, VARIANT_TRUE);

    from = Sink().Count();
    // The mask 0x9 selects the first and fourth items, the units and the 2.5; both nines are
    // ignored. This group puts the clock selection at position 0 of its event, which moves the
    // units to position 2 and the fourth item to 8.
    ASSERT_EQ(mainframe_->SetExtClockSettings(VortaExtClockSelect_B, 0x1 | 0x8, Text("rpm").Get(), 9, 9, 2.5), S_OK);
    Event clock = Next(kExtClockSettingsChanged, from);
    EXPECT_EQ(clock.Long(0), VortaExtClockSelect_B) << "the clock selection is passed through";
    EXPECT_EQ(clock.Text(2), "rpm");
    EXPECT_EQ(clock.Double(4), 1.0) << "UnitsScaling was not in the mask";
    EXPECT_EQ(clock.Double(8), 2.5);

    from = Sink().Count();
    // Only the mode is selected. The NoSignal passed here is not applied, so the event still
    // reports the initial status.
    ASSERT_EQ(mainframe_->SetMasterTmbSettings(0x1, VortaMasterTmbMode_External, VortaMasterTmbSyncSource_GPS,
                                               VortaMasterTmbSyncStatus_NoSignal, VortaMasterSlaveMode_Slave),
              S_OK);
    Event tmb = Next(kMasterTmbSettingsChanged, from);
    EXPECT_EQ(tmb.Long(1), VortaMasterTmbMode_External);
    EXPECT_EQ(tmb.Long(5), VortaMasterTmbSyncStatus_Synced) << "the initial sync status";

    from = Sink().Count();
    // The mask covers the four items that can be set, while the event also brings the disk states,
    // the first of them at position 9.
    ASSERT_EQ(mainframe_->SetDiskSettings(0xF, VortaDiskLocation_Local2, VortaDiskUsage_MultipleDisk,
                                          Text("Run").Get(), 12),
              S_OK);
    Event disk = Next(kDiskSettingsChanged, from);
    EXPECT_EQ(disk.Text(5), "Run");
    EXPECT_EQ(disk.Long(9), VortaLocalDiskStatus_NoDisk);
    VortaDiskLocation location{};
    VortaDiskUsage usage{};
    comrt::BStr base;
    LONG index = 0, k[8] = {};
    VortaLocalDiskStatus s1{}, s2{};
    // Both sizes start at -1, so a call that left them alone would give a sum of -2 instead of 0.
    double z1 = -1, z2 = -1;
    ASSERT_EQ(mainframe_->GetDiskSettings(0xFF, &location, &k[0], &usage, &k[1], base.GetAddressOf(), &k[2], &index,
                                          &k[3], &s1, &k[4], &s2, &k[5], &z1, &k[6], &z2, &k[7]),
              S_OK);
    EXPECT_EQ(std::vector<LONG>({location, usage, index, s1, s2}),
              std::vector<LONG>({VortaDiskLocation_Local2, VortaDiskUsage_MultipleDisk, 12, 1, 1}));
    EXPECT_EQ(z1 + z2, 0.0);

    from = Sink().Count();
    // Both flags are passed as true but the mask selects only the second, so the first must still
    // be false in the event.
    ASSERT_EQ(mainframe_->SetBatteryPowerSettings(0x2, VARIANT_TRUE, VARIANT_TRUE), S_OK);
    Event battery = Next(kBatteryControlSettingsChanged, from);
    EXPECT_EQ(battery.Long(1), VARIANT_FALSE);
    EXPECT_EQ(battery.Long(3), VARIANT_TRUE);

    comrt::BStr remote;
    // The storage location is a plain property: it is written and read back without a mask.
    ASSERT_EQ(mainframe_->put_RemoteStorageLocation(Text("/data/runs").Get()), S_OK);
    ASSERT_EQ(mainframe_->get_RemoteStorageLocation(remote.GetAddressOf()), S_OK);
    EXPECT_EQ(remote.Utf8(), "/data/runs");
}

TEST_F(Settings, ThePasswordChangesOnlyForWhoKnowsTheCurrentOne) {
    // The rows build on each other. The first gives a wrong old password and changes nothing, the
    // second gives the right one and changes it, and the third repeats the old password that is no
    // longer valid and fails to change it again.
    struct Case {
        const char* newPassword;
        const char* oldPassword;
        const char* after;
    } cases[] = {
        {"first", "wrong", "Pelmo2741"},
        {"first", "Pelmo2741", "first"},
        {"second", "Pelmo2741", "first"},
    };
    for (const Case& c : cases) {
        size_t from = Sink().Count();
        // The mask 0x21 selects the name and the password. A refused password does not fail the
        // call: it still returns S_OK, the event still comes and the name in it is the new one.
        ASSERT_EQ(mainframe_->SetCommonSettings(0x20 | 0x1, Text("Rig 3").Get(), 0, 0, 0, 0, Text(c.newPassword).Get(),
                                                Text(c.oldPassword).Get()),
                  S_OK);
        Event e = Next(kCommonSettingsChanged, from);
        EXPECT_EQ(e.Text(1), "Rig 3");
        // The event carries the password now in force, not the one asked for, so this is where a
        // refusal shows.
        EXPECT_EQ(e.Text(9), c.after);
        comrt::BStr name, password;
        LONG year = 0, day = 0, k[5] = {};
        double time = 0;
        ASSERT_EQ(mainframe_->GetCommonSettings(0x3F, name.GetAddressOf(), &k[0], &year, &k[1], &day, &k[2], &time,
                                                &k[3], password.GetAddressOf(), &k[4]),
                  S_OK);
        EXPECT_EQ(password.Utf8(), c.after);
        EXPECT_EQ(name.Utf8(), mf_->DisplayName(0)) << "Get answers the physical name";
    }
}

TEST_F(Settings, TriggerSettingsGoToTheMainframe) {
    size_t from = Sink().Count();
    // The mask 0x9 selects the trigger input and the qualifier, the first and the fourth item. The
    // two output modes between them are passed but not applied.
    ASSERT_EQ(mainframe_->SetTriggerIOSettings(0x1 | 0x8, VortaExternalTriggerInMode_FallingEdge,
                                               VortaExternalTriggerOutMode_LowLevel, VortaAlarmOutMode_HighLevel,
                                               VortaExternalQualifierInMode_LowLevel),
              S_OK);
    Event e = Next(kTriggerIOSettingsChanged, from);
    EXPECT_EQ(e.Long(0), 0x9);
    EXPECT_EQ(e.Long(1), VortaExternalTriggerInMode_FallingEdge);
    EXPECT_EQ(e.Long(7), VortaExternalQualifierInMode_LowLevel);
    korax3300sim::MainframeStatus s = mf_->Status(0);
    // Read from the simulator, not from the driver: the first and fourth items became 2, while the
    // two in the middle are still 0.
    EXPECT_EQ(std::vector<int32_t>(s.trigger, s.trigger + 4), std::vector<int32_t>({2, 0, 0, 2}))
        << "the mainframe keeps the masked items";
    VortaExternalTriggerInMode in{};
    VortaExternalTriggerOutMode out{};
    // 77 is none of the expected modes, so Disabled can only be there if the call wrote it.
    VortaAlarmOutMode alarm = VortaAlarmOutMode(77);
    VortaExternalQualifierInMode qual{};
    LONG k[4] = {};
    ASSERT_EQ(mainframe_->GetTriggerIOSettings(0xF, &in, &k[0], &out, &k[1], &alarm, &k[2], &qual, &k[3]), S_OK);
    EXPECT_EQ(in, VortaExternalTriggerInMode_FallingEdge);
    EXPECT_EQ(alarm, VortaAlarmOutMode_Disabled) << "the stored alarm mode";
}

TEST_F(Settings, InformationChangesOnlyForTheServiceAccount) {
    size_t from = Sink().Count();
    EXPECT_EQ(mainframe_->SetInfoSettings(0x1, Text("Renamed").Get(), nullptr, nullptr, nullptr), S_OK);
    // An event that must not come can be shown only by waiting for a while, so this test spends
    // the full half second here. The refused call itself returned S_OK, which means the result
    // alone tells the caller nothing.
    EXPECT_FALSE(Sink().WaitFor(kInfoSettingsChanged, from, 500ms)) << "ignored for anyone else";
    // The change was dropped inside the driver: no request with this number reached the mainframe.
    EXPECT_EQ(mf_->Status(0).requestsSeen[0x2037], 0u);

    // The service account is off unless both parts are configured.
    setenv("KORAX3300_SERVICE_USER", "service", 1);
    setenv("KORAX3300_SERVICE_PASSWORD", "s3rvice", 1);
    // The same object logs off and on again, so the subscription made in SetUp stays attached and
    // hears the next change.
    mainframe_->Disconnect();
    ASSERT_EQ(Connect("service", "s3rvice"), S_OK) << "accepted on any mainframe type";
    from = Sink().Count();
    EXPECT_EQ(mainframe_->SetInfoSettings(0x1, Text("Renamed").Get(), nullptr, nullptr, nullptr), S_OK);
    Event e = Next(kInfoSettingsChanged, from);
    EXPECT_EQ(e.Long(0), 0x1);
    EXPECT_EQ(mf_->Status(0).config.physicalName, "Renamed") << "written to the mainframe";
    unsetenv("KORAX3300_SERVICE_USER");
    unsetenv("KORAX3300_SERVICE_PASSWORD");
}

TEST_F(Settings, CapabilitiesOfEachKindOfItem) {
    // Each row asks about one item and gives the expected answer. Where the mask holds two bits,
    // as with 0x1 | 0x4, the answer is that of the higher bit: limits 1 and 366, not the name's 1
    // and 32.
    struct Case {
        const char* what;
        // The eight outputs are the same for every group, but the arguments before them differ;
        // the external clock also needs a selection. The lambdas fix those leading arguments and
        // pass the outputs through, so the loop can call all the groups alike.
        std::function<HRESULT(VortaSettingType*, VortaSettingUsage*, VARIANT*, VARIANT*, VARIANT*, VortaEntryType*,
                              VARIANT*, VARIANT*)>
            call;
        VortaSettingType type;
        VortaSettingUsage usage;
        // Limits are kept as doubles whatever the item's type. For a flag they read 0 and -1,
        // because VARIANT_TRUE is -1.
        double lower, upper;
        VortaEntryType entry;
        size_t listLength;  // 0: no list
    } cases[] = {
        {"common name", [&](auto... a) { return mainframe_->GetCommonCapabilities(0x1, a...); }, VortaSettingType_BSTR,
         VortaSettingUsage_Selectable, 1, 32, VortaEntryType_Edit, 0},
        {"common year", [&](auto... a) { return mainframe_->GetCommonCapabilities(0x2, a...); }, VortaSettingType_I4,
         VortaSettingUsage_Selectable, 1900, 2099, VortaEntryType_Edit, 0},
        {"common time offset", [&](auto... a) { return mainframe_->GetCommonCapabilities(0x10, a...); },
         VortaSettingType_R8, VortaSettingUsage_Selectable, -86399, 86399, VortaEntryType_Edit, 0},
        {"a later bit wins", [&](auto... a) { return mainframe_->GetCommonCapabilities(0x1 | 0x4, a...); },
         VortaSettingType_I4, VortaSettingUsage_Selectable, 1, 366, VortaEntryType_Edit, 0},
        {"network DHCP", [&](auto... a) { return mainframe_->GetNetworkCapabilities(0x2, a...); },
         VortaSettingType_BOOL, VortaSettingUsage_NotSupported, 0, -1, VortaEntryType_List, 0},
        {"information", [&](auto... a) { return mainframe_->GetInfoCapabilities(0x8, a...); }, VortaSettingType_BSTR,
         VortaSettingUsage_Fixed, 1, 32, VortaEntryType_Edit, 0},
        {"disk size", [&](auto... a) { return mainframe_->GetDiskCapabilities(0x40, a...); }, VortaSettingType_R8,
         VortaSettingUsage_NotSupported, 0, 0, VortaEntryType_Edit, 0},
        {"trigger input", [&](auto... a) { return mainframe_->GetTriggerIOCapabilities(0x1, a...); },
         VortaSettingType_I4, VortaSettingUsage_SelectableWhenIdle, 0, 2, VortaEntryType_List, 3},
        {"master timebase", [&](auto... a) { return mainframe_->GetMasterTmbCapabilities(0x4, a...); },
         VortaSettingType_I4, VortaSettingUsage_NotSupported, 0, 0, VortaEntryType_List, 0},
        {"external clock", [&](auto... a) { return mainframe_->GetExtClockCapabilities(VortaExtClockSelect_A, 0x1, a...); },
         VortaSettingType_BSTR, VortaSettingUsage_NotSupported, 0, 0, VortaEntryType_Edit, 0},
        {"battery", [&](auto... a) { return mainframe_->GetBatteryPowerCapabilities(0x2, a...); },
         VortaSettingType_BOOL, VortaSettingUsage_NotSupported, 0, -1, VortaEntryType_List, 0},
    };
    for (const Case& c : cases) {
        VortaSettingType type{};
        VortaSettingUsage usage{};
        VortaEntryType entry{};
        comrt::Variant lower, upper, step, list, enabled;
        ASSERT_EQ(c.call(&type, &usage, &lower, &upper, &step, &entry, &list, &enabled), S_OK) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(usage, c.usage) << c.what;
        EXPECT_EQ(entry, c.entry) << c.what;
        // The limits arrive as different variant types, so both are converted to VT_R8 before
        // dblVal is read.
        lower.ChangeType(VT_R8), upper.ChangeType(VT_R8);
        EXPECT_EQ(lower.dblVal, c.lower) << c.what;
        EXPECT_EQ(upper.dblVal, c.upper) << c.what;
        // The list's length is the element count of the array's first dimension. A variant without
        // an array, or with a null one, counts as length 0, so the items without a list need no
        // special treatment.
        size_t length = (list.vt & VT_ARRAY) && list.parray ? list.parray->rgsabound[0].cElements : 0;
        EXPECT_EQ(length, c.listLength) << c.what;
    }
}

TEST_F(Settings, RequestAllSettingsFiresEveryGroupInOrderThenFinished) {
    size_t from = Sink().Count();
    ASSERT_EQ(mainframe_->RequestAllSettings(), S_OK);
    // This event closes the sequence, so once it is there the events of all the groups can be read
    // without further waiting.
    ASSERT_TRUE(Sink().WaitFor(kSettingsRequestFinished, from));
    std::vector<DISPID> ids;
    std::vector<Event> events = Sink().Events();
    // Starts at the count taken before the request, which leaves out whatever the connect fired.
    for (size_t i = from; i < events.size(); ++i) ids.push_back(events[i].id);
    // The whole list must match, so a missing, repeated, extra or misplaced event fails the test.
    EXPECT_EQ(ids, (std::vector<DISPID>{kCommonSettingsChanged, kNetworkSettingsChanged, kExtClockSettingsChanged,
                                        kMasterTmbSettingsChanged, kInfoSettingsChanged, kDiskSettingsChanged,
                                        kTriggerIOSettingsChanged, kBatteryControlSettingsChanged,
                                        kSettingsRequestFinished}));
    // The first event of the series, the common settings, carries the full mask 0xFFFF instead of
    // the bits of single items.
    EXPECT_EQ(events[from].Long(0), 0xFFFF);
}

// The settings are put in place by the constructor, because GoogleTest runs it before SetUp, where
// the simulator is created from them.
class StatusPoll : public Settings {
protected:
    StatusPoll() {
        change_ = [](korax3300sim::MainframeConfig& c) {
            c.temperatures = {30, 41, 35, 38, 50};
            c.fans = {{1, 100}, {2, 168}};
        };
    }
};

TEST_F(StatusPoll, FiresTemperatureAndFanEvents) {
    // The first status request comes about five seconds after the connect.
    auto temperatures = Sink().WaitFor(kTemperatureUpdate, 0, 60s);
    ASSERT_TRUE(temperatures);
    // Five temperatures are configured but two are reported: 41 and 50, the second and the fifth.
    // The other arrays in the event have one entry for each of these two.
    EXPECT_EQ(temperatures->Long(0), 2);
    EXPECT_EQ(temperatures->Numbers(1), std::vector<double>({0, 0}));
    EXPECT_EQ(temperatures->Numbers(2), std::vector<double>({1, 2}));
    EXPECT_EQ(temperatures->Numbers(3), std::vector<double>({41, 50}));
    EXPECT_EQ(temperatures->Numbers(4), std::vector<double>({65, 65}));
    EXPECT_EQ(temperatures->Numbers(6), std::vector<double>({85, 85}));
    // Also searched from the start, since the fan event may have come before or after the
    // temperature event.
    auto fans = Sink().WaitFor(kFanInfoUpdate, 0, 60s);
    ASSERT_TRUE(fans);
    EXPECT_EQ(fans->Long(0), 2);
    EXPECT_EQ(fans->Numbers(1), std::vector<double>({1, 2}));
    // The speed goes down as the configured fan value goes up, and their product is constant: 100
    // x 5040 and 168 x 3000 are both 504000.
    EXPECT_EQ(fans->Numbers(2), std::vector<double>({5040, 3000}));
    // Both fans get the same pair of limits, 4200 and 2100, whatever their own speed.
    EXPECT_EQ(fans->Numbers(3), std::vector<double>({4200, 4200}));
    EXPECT_EQ(fans->Numbers(4), std::vector<double>({2100, 2100}));
}

}  // namespace
}  // namespace korax3300_test

// Recorder and channel settings against the simulated mainframe: what reaches the device for the
// defaults of every GUI mode, sweep clamping and post-trigger counts, the timebase divider, trigger
// levels after a user scaling, the channel information, and failures (error reply, time-out).
#include "acquisition/channel.h"
#include "acquisition/date_text.h"
#include "sim_host.h"

namespace korax3300 {
namespace {

using testing::SimulatorFixture;

// Sets recorder and channel values through the driver and then reads the simulated device's
// status, to see what really arrived. Most tests also read the value back through the driver,
// since clamping, the clock divider and user scaling can make it differ from what was passed in.
// This receiver counts sweep events and keeps the last values, which shows that an accepted change
// fires once and a refused one does not fire.
struct SweepEvents : CRecorderEventReceiver {
    void SweepSettingsChanged(LONG mask, LONG length, LONG, double position, LONG, double, LONG, VortaSweepMode, LONG,
                              VARIANT_BOOL, LONG, LONG, LONG, LONG, LONG, double, LONG) override {
        ++count;
        lastMask = mask, lastLength = length, lastPosition = position;
    }
    int count = 0;
    LONG lastMask = 0, lastLength = 0;
    double lastPosition = -1;
};

class Settings : public SimulatorFixture {};

TEST_F(Settings, DefaultsOfEveryGuiModeReachTheDevice) {
    Start();
    for (VortaGuiMode mode : {VortaGuiMode_Advanced, VortaGuiMode_SingleShot, VortaGuiMode_MultiShot,
                              VortaGuiMode_Continuous, VortaGuiMode_ABA, VortaGuiMode_Dual}) {
        // Move the device away from its defaults first.
        ASSERT_EQ(recorder_->SetSweepSettings(0x3, 5000, 50, 0, VortaSweepMode_PreTrigger, 0, 0, 0, 0), S_OK);
        // One device serves all the modes, so without these changes the second pass would find the
        // defaults already in place and prove nothing.
        ASSERT_EQ(recorder_->SetTimebaseSettings(0x1, 1e6, 0, VortaClockSource(0)), S_OK);
        comrt::BStr name(u"moved");
        ASSERT_EQ(recorder_->ChannelAt(1).SetScCommonSettings(0x2, VortaScMode(0), 0, name.Get(), 0, 0, 0), S_OK);

        ASSERT_EQ(recorder_->SetDefaultSettings(mode), S_OK) << mode;
        korax3300sim::RecorderStatus d = Device();
        EXPECT_EQ(d.sweepLength, 100000) << mode;
        EXPECT_EQ(d.postTriggerCount, 80003) << mode;
        EXPECT_EQ(d.divider, 1) << mode;
        EXPECT_TRUE(d.externalTriggerIn) << mode;
        EXPECT_EQ(d.storageMode, 1) << mode;
        EXPECT_EQ(d.timeHistory, 10) << mode;
        for (size_t i = 0; i < 4; ++i) {
            const korax3300sim::ChannelStatus& c = d.channels[i];
            EXPECT_TRUE(c.enabled) << mode << " channel " << i + 1;
            EXPECT_EQ(c.name, "Ch 0" + std::to_string(i + 1)) << mode;
            EXPECT_EQ(c.signalCoupling, 1) << mode;
            EXPECT_EQ(c.filterType, 5) << mode;
            EXPECT_EQ(c.span, 20) << mode;
            EXPECT_EQ(c.offset, 0) << mode;
            // Only the first channel triggers by default; the others are off.
            EXPECT_EQ(c.triggerModeCode, i == 0 ? 1 : 0) << mode << " channel " << i + 1;
            EXPECT_EQ(c.primaryLevel, 1) << mode;
            // Level 1 in the default range of plus and minus 10 is 1 / 10 * 30000 = 3000; the
            // secondary code is its mirror image.
            EXPECT_EQ(c.primaryCode, 3000) << mode;
            EXPECT_EQ(c.secondaryCode, -3000) << mode;
            EXPECT_EQ(c.channelSelect, int32_t(i)) << mode;
            EXPECT_TRUE(c.powerEnabled) << mode;
        }
    }
}

TEST_F(Settings, SweepIsClampedAndSentWithItsPostTriggerCount) {
    Start();
    SweepEvents events;
    // The recorder is handed a pointer to a local object, so the receiver has to be removed before
    // the test returns.
    recorder_->AddReceiver(&events);
    struct Case {
        const char* what;
        LONG mask, length;
        double position;
        VortaSweepMode mode;
        int32_t deviceLength, devicePost;
        // The position the event reports, which differs from the one passed in when that was
        // clamped or the mode overrides it.
        double readPosition;
    } cases[] = {
        {"defaults", 0x3, 100000, 20, VortaSweepMode_PreTrigger, 100000, 80003, 20},
        {"too short", 0x1, 50, 20, VortaSweepMode_PreTrigger, 100, 83, 20},
        {"too long", 0x1, 40000000, 20, VortaSweepMode_PreTrigger, 32000000, 25600003, 20},
        {"position above 100", 0x3, 1000, 150, VortaSweepMode_PreTrigger, 1000, 3, 100},
        {"normal mode: no pre-trigger", 0x9, 1000, 60, VortaSweepMode_Normal, 1000, 1003, 0},
    };
    // The length is clamped to 100 through 32000000 first, and the post-trigger count follows from
    // the clamped value plus 3: length 50 becomes 100, and 80 % of that is 80, so 83 is sent.
    // Position 150 counts as 100 % and leaves just the 3. Normal mode forces position 0, so 1000
    // becomes 1003.
    for (const Case& c : cases) {
        int before = events.count;
        ASSERT_EQ(recorder_->SetSweepSettings(c.mask, c.length, c.position, 0, c.mode, 1, 1, 2500, 20), S_OK) << c.what;
        korax3300sim::RecorderStatus d = Device();
        EXPECT_EQ(d.sweepLength, c.deviceLength) << c.what;
        EXPECT_EQ(d.postTriggerCount, c.devicePost) << c.what;
        EXPECT_EQ(events.count, before + 1) << c.what;
        // The event announces all the settings, whichever bits the caller's mask held.
        EXPECT_EQ(events.lastMask, 0xFFFF) << c.what;
        EXPECT_EQ(events.lastLength, c.deviceLength) << c.what;
        EXPECT_NEAR(events.lastPosition, c.readPosition, 1e-9) << c.what;
    }
    recorder_->RemoveReceiver(&events);
}

TEST_F(Settings, TimebaseDividerReachesTheDevice) {
    Start();
    struct Case {
        double frequency;
        HRESULT result;
        int32_t divider;
        double read;
    } cases[] = {
        {1.02e6, S_OK, 100, 1e6},
        {100e6, S_OK, 1, 100e6},
        {33e6, HRESULT(0x81004002), 1, 100e6},  // no table frequency within 5 %: divider 0, refused
    };
    // The order of the rows matters: the refused 33e6 must leave divider 1 and 100e6 from the row
    // before in place, both in the device and when read back.
    for (const Case& c : cases) {
        EXPECT_EQ(recorder_->SetTimebaseSettings(0x1, c.frequency, 0, VortaClockSource(0)), c.result) << c.frequency;
        EXPECT_EQ(Device().divider, c.divider) << c.frequency;
        double f = 0;
        EXPECT_EQ(recorder_->GetTimebaseSettings(0x1, &f, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(f, c.read) << c.frequency;
    }
}

TEST_F(Settings, UserScalingKeepsThePhysicalRangeAndMovesTheLevels) {
    Start();
    // Starts from known values: span 20, primary level 1 and secondary level -1.
    ASSERT_EQ(recorder_->SetDefaultSettings(VortaGuiMode_Advanced), S_OK);
    CChannel& ch = recorder_->ChannelAt(0);
    comrt::BStr units(u"mV");
    ASSERT_EQ(ch.SetScUserScalingSettings(VortaScMode(0), 0x7, 2.0, 0, units.Get()), S_OK);
    double p = 0, q = 0, span = 0;
    ASSERT_EQ(ch.GetTriggerLevels(0x6, nullptr, nullptr, &p, nullptr, &q, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    // Levels are reported in user units, so the unchanged physical level 1 reads as 2 at
    // multiplier 2.
    EXPECT_EQ(p, 2);
    EXPECT_EQ(q, -2);
    ASSERT_EQ(ch.GetScInputRangeSettings(VortaScMode(0), 0x10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &span, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
              S_OK);
    EXPECT_EQ(span, 40) << "user span doubles";
    korax3300sim::ChannelStatus d = Device().channels[0];
    EXPECT_EQ(d.span, 20) << "the physical span is unchanged";
    EXPECT_EQ(d.primaryLevel, 1);
    EXPECT_EQ(d.primaryCode, 3000);

    // A range given in user units: upper 14, lower -4 (mV at multiplier 2) is 7 and -2 V.
    ASSERT_EQ(ch.SetScInputRangeSettings(VortaScMode(0), 0x3, 14, -4, 0, 0, 0, 0, 0, 0), S_OK);
    // d is a copy taken before the range was changed, so the status has to be fetched again.
    d = Device().channels[0];
    // 7 to -2 is 9 wide and is raised to span 10 around the centre 2.5. The device stores the
    // offset with the opposite sign, hence -2.5.
    EXPECT_EQ(d.span, 10);
    EXPECT_EQ(d.offset, -2.5);
}

TEST_F(Settings, ChannelInformationAndCalibration) {
    Start([](korax3300sim::MainframeConfig& c) { c.acquisition.seed = 3; });
    CChannel& ch = recorder_->ChannelAt(1);
    comrt::BStr type(u"KORAX3300 100MS/s HV Fiber Amp. Rv1"), serial(u"AMP42");
    // The mask selects which values are written: 0x6 covers serial and type, and the two values it
    // leaves out are passed as null.
    ASSERT_EQ(ch.SetInfoSettings(0x6, nullptr, serial.Get(), type.Get(), nullptr), S_OK);
    EXPECT_EQ(Device().channels[1].rateClass, 100);
    EXPECT_EQ(Device().channels[1].serial, "AMP42");
    comrt::BStr t, s;
    ASSERT_EQ(ch.GetInfoSettings(0x6, nullptr, nullptr, s.GetAddressOf(), nullptr, t.GetAddressOf(), nullptr, nullptr,
                                 nullptr),
              S_OK);
    EXPECT_EQ(s.Utf8(), "AMP42");
    // The type was written with HV but reads back with MV, so the text returned is not simply the
    // one stored.
    EXPECT_EQ(t.Utf8(), "KORAX3300 100MS/s MV Fiber Amp. Rv1") << "identification 0xFFFF is the MV amplifier";

    DATE cal = 0;
    ASSERT_TRUE(DayMonthYearToDate(3, 4, 2025, &cal));
    comrt::BStr lab(u"Lab A"), lab2(u"Lab B");
    // A DATE counts days, so cal + 1 is the following day and tells the two dates apart when they
    // are read back.
    ASSERT_EQ(ch.SetCalibrationInfo(0xF, cal, cal + 1, lab.Get(), lab2.Get()), S_OK);
    // The device keeps the date as text, with the day before the month.
    EXPECT_EQ(Device().channels[1].calibration[0], "03-04-2025");
    DATE c1 = 0, c2 = 0;
    comrt::BStr l1, l2;
    ASSERT_EQ(ch.GetCalibrationInfo(0xF, &c1, nullptr, &c2, nullptr, l1.GetAddressOf(), nullptr, l2.GetAddressOf(), nullptr),
              S_OK);
    EXPECT_EQ(c1, cal);
    EXPECT_EQ(c2, cal + 1);
    EXPECT_EQ(l2.Utf8(), "Lab B");

    std::unique_ptr<CCalpoint> gain;
    ASSERT_EQ(CCalpoint::Create(ch, VortaCalPoint_Gain, &gain), S_OK);
    EXPECT_EQ(gain->Value(), 1.0);
    VortaCalStatus status{};
    // An adjustment beyond the limit is not a failed call: the result is S_OK, the status says
    // OutOfRange, and the value is held at 2.0, which also reaches the device.
    ASSERT_EQ(gain->Adjust(5, &status), S_OK);
    EXPECT_EQ(status, VortaCalStatus_OutOfRange);
    EXPECT_EQ(gain->Value(), 2.0);
    EXPECT_EQ(Device().channels[1].calValues.at(1), 2.0);
    // Reset must reach the device as well, so the stored 2.0 goes back to 1.0 there.
    ASSERT_EQ(gain->Reset(), S_OK);
    EXPECT_EQ(Device().channels[1].calValues.at(1), 1.0);
}

TEST_F(Settings, FailedRequestsReturnTheirResultAndFireNothing) {
    Start();
    SweepEvents events;
    recorder_->AddReceiver(&events);
    // Makes the device answer request 0x2022 with error 0x4002. The driver returns that code in
    // the low word of the result, 0x81004002.
    ASSERT_EQ(sim_->Set(0, "error", "0x2022:0x4002"), "");
    EXPECT_EQ(recorder_->SetSweepSettings(0x1, 2000, 20, 0, VortaSweepMode_PreTrigger, 1, 1, 2500, 20),
              HRESULT(0x81004002));
    EXPECT_EQ(events.count, 0);
    ASSERT_EQ(sim_->Set(0, "error", "none"), "");
    // Here the device leaves request 0x10AC without a reply, so the driver has to give up by
    // itself with RPC_E_TIMEOUT. The error set earlier is cleared first, so that the two faults do
    // not mix.
    ASSERT_EQ(sim_->Set(0, "drop", "0x10AC"), "");
    LONG length = 0;
    EXPECT_EQ(recorder_->GetSweepSettings(0x1, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              RPC_E_TIMEOUT);
    recorder_->RemoveReceiver(&events);
    // Storage settings report success even when the device refused them, and fire nothing then.
    ASSERT_EQ(sim_->Set(0, "drop", "none"), "");
    ASSERT_EQ(sim_->Set(0, "error", "0x203E:0x4002"), "");
    EXPECT_EQ(recorder_->SetStorageSettings(0x2, VortaStorageMode(1), VortaRecordingMode(3), 1, 1), S_OK);
}

}  // namespace
}  // namespace korax3300

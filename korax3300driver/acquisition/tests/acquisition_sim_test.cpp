// Acquisitions against the simulated mainframe: from the start command through the trigger to
// the hand-over, with the CSV recording holding exactly the samples the simulator generated
// (scaled as each channel's settings say, a disabled channel absent, a wrapped ring read in
// order), and a recording that takes only whole arrays getting the same samples in one array per
// channel; a snapshot; and every way it can fail ending in a clear result, event and reason.
#include "acquisition/channel.h"
#include "array_recording.h"
#include "csv_recording.h"
#include "sim_host.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SimulatorFixture;
using testing::WaitFor;

// Runs a recorder against a simulated mainframe and compares what comes out with what the
// simulator's generator put in. A test starts the simulator, makes the settings with Prepare,
// attaches a recording where it needs one, gives the start command and then polls the recorder
// itself until the acquisition ends. The event receiver collects callbacks under its own lock and
// hands out copies, so a check can walk a list while callbacks still append. Expected builds the
// CSV text from a seed and a first sample number, which must be the ones the simulator was started
// with.
struct StateEvents : CRecorderEventReceiver {
    void UpdateAcquisitionMemoryStatus(double memory, VARIANT_BOOL, VARIANT_BOOL) override {
        std::lock_guard l(lock);
        memories.push_back(memory);
    }
    void AcquisitionStateChanged(VortaAcquisitionState s) override {
        std::lock_guard l(lock);
        states.push_back(s);
    }
    void TriggerStateChanged(VortaTriggerState s, LONG, VARIANT_BOOL) override {
        std::lock_guard l(lock);
        triggers.push_back(s);
    }
    std::vector<int> States() {
        std::lock_guard l(lock);
        return states;
    }
    std::vector<int> Triggers() {
        std::lock_guard l(lock);
        return triggers;
    }
    std::vector<double> Memories() {
        std::lock_guard l(lock);
        return memories;
    }
    std::mutex lock;
    std::vector<int> states, triggers;
    std::vector<double> memories;
};

// The whole file becomes one string. A file that cannot be opened gives an empty string and no
// error, so a missing CSV shows up as a failed comparison.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Acquisition : public SimulatorFixture {
protected:
    static constexpr LONG kLength = 1000;
    static constexpr double kPosition = 20;

    // Defaults, a short sweep, channel 3 disabled, channel 2 scaled by 2 with offset 1.
    void Prepare() {
        // The defaults go first, because the settings below are changes on top of them.
        ASSERT_EQ(recorder_->SetDefaultSettings(VortaGuiMode_SingleShot), S_OK);
        // The mask 0x3 selects the length (0x1) and the trigger position (0x2). The sweep mode has
        // the bit 0x8, so the mode passed here is not selected.
        ASSERT_EQ(recorder_->SetSweepSettings(0x3, kLength, kPosition, 0, VortaSweepMode_PreTrigger, 1, 1, 2500, 20), S_OK);
        comrt::BStr name(u"Ch 03");
        // ChannelAt counts from 0, so index 2 is channel 3. The mask 0x2 leaves out the name's bit
        // 0x4, which Expected uses to read the names back.
        ASSERT_EQ(recorder_->ChannelAt(2).SetScCommonSettings(0x2, VortaScMode(0), 0, name.Get(), 0, 0, 0), S_OK);
        comrt::BStr units(u"mV");
        // From here on channel 2 gives user value = 2 * volts + 1, in mV.
        ASSERT_EQ(recorder_->ChannelAt(1).SetScUserScalingSettings(VortaScMode(0), 0x7, 2.0, 1.0, units.Get()), S_OK);
        {
            // The tests that loop over cases call TearDown and SetUp on the same fixture object,
            // so events_ still holds what the previous case collected. Without clearing it, the
            // first state seen could belong to an earlier acquisition.
            std::lock_guard l(events_.lock);
            events_.states.clear(), events_.triggers.clear(), events_.memories.clear();
        }
        // The receiver joins after the settings are made, so the lists start with the events of
        // the acquisition.
        recorder_->AddReceiver(&events_);
    }
    // A CSV recording whose mainframe entry the recorder adds itself under.
    void Record() {
        // ReleaseAndGetAddressOf lets go of the recording of the previous case before the new one
        // is stored.
        ASSERT_EQ(csvrec::CreateCsvRecording(nullptr, IID_PPV_ARGS(csv_.ReleaseAndGetAddressOf())), S_OK);
        comrt::BStr path = comrt::BStr::FromUtf8((dir_ / "run.csv").string());
        ASSERT_EQ(csv_->put_FilePath(path.Get()), S_OK);
        ComPtr<IRecording> recording;
        ASSERT_EQ(csv_->QueryInterface(IID_PPV_ARGS(recording.GetAddressOf())), S_OK);
        comrt::BStr mf(u"KORAX3300_IES0000001");
        ComPtr<IRecordingMainframeEntry> entry;
        ASSERT_EQ(recording->MainframeEntry(mf.Get(), entry.GetAddressOf()), S_OK);
        ASSERT_EQ(recorder_->CreateRecording(entry.Get()), S_OK);
    }
    void Run() {
        // ControlAcquisition only leaves the command pending. ExecutePendingCommand carries it out
        // and tells through its flag whether an acquisition was started by it.
        ASSERT_EQ(recorder_->ControlAcquisition(VortaAcquisitionCommand_Run), S_OK);
        bool started = false;
        ASSERT_EQ(recorder_->ExecutePendingCommand(&started), S_OK);
        ASSERT_TRUE(started);
    }
    // Polls as the mainframe's poll thread does until the acquisition ends.
    bool PollToEnd() {
        // PollAcquisition turns true when the acquisition is over, after a failure as well as
        // after a success, so true here says nothing about the samples.
        return WaitFor([&] { return recorder_->PollAcquisition(); }, 60s);
    }
    // The CSV recording's outcome, which its writer thread gives after the hand-over: the number
    // of sweeps written once one is written or an error is set.
    LONG Written() {
        LONG written = 0;
        // The result of the wait is dropped. A return of 0 therefore means either an error or 60 s
        // without an outcome, and a caller that expects 0 has to look at LastError too.
        WaitFor([&] {
            comrt::BStr error;
            csv_->get_SweepsWritten(&written);
            csv_->get_LastError(error.GetAddressOf());
            return written > 0 || !error.Empty();
        }, 60s);
        return written;
    }
    std::string LastError() {
        comrt::BStr error;
        EXPECT_EQ(csv_->get_LastError(error.GetAddressOf()), S_OK);
        return error.Utf8();
    }
    // The CSV the hand-over must produce, from the simulator's generator and each channel's scaling.
    std::string Expected(uint32_t seed, uint64_t firstSample) {
        std::vector<csvrec::SweepColumn> columns;
        // Index 2 is left out because Prepare disables channel 3; a column for it would make the
        // texts differ.
        for (size_t i : {0u, 1u, 3u}) {
            CChannel& c = recorder_->ChannelAt(i);
            csvrec::SweepColumn col;
            comrt::BStr name;
            EXPECT_EQ(c.GetScCommonSettings(0x4, nullptr, nullptr, nullptr, nullptr, name.GetAddressOf(), nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                      S_OK);
            col.name = name.Utf8();
            col.units = i == 1 ? "mV" : "V";
            // The device's scaling is 0.001 and 1/30000 half spans; the span is 20 V around 0.
            double m = i == 1 ? 2.0 : 1.0, uo = i == 1 ? 1.0 : 0.0;
            // The user offset belongs to the start value only. Channel 2 gets 2 * 0.01 + 1 = 1.02,
            // channels 1 and 4 get 0.01.
            col.y0 = m * (0.001 * 10) + uo;
            // A step is a difference between two values, so it takes the multiplier but not the
            // offset: 2 * 10 / 30000 for channel 2.
            col.yStep = m * (10.0 / 30000.0);
            // The generator is asked by the running sample number, not by the place in the ring.
            // Where a sweep wraps, the numbers simply go on, so samples read in the wrong order do
            // not match. The generator counts channels from 1, hence i + 1.
            for (uint64_t k = 0; k < uint64_t(kLength); ++k)
                col.samples.push_back(korax3300sim::SampleValue(seed, uint32_t(i + 1), firstSample + k));
            columns.push_back(std::move(col));
        }
        double interval = 1e-8;
        LONG post = PostTriggerCount(kLength, kPosition);
        // The time before the trigger is the sweep's duration less that of its post-trigger part,
        // which comes to (length - post) intervals. With 1000 samples of 10 ns and a post count of
        // 803 it would be 1.97 µs.
        double pre = (kLength - 1) * interval - (post - 1) * interval;
        return csvrec::FormatSweep(0, interval, pre, size_t(kLength), columns);
    }
    std::string LogText() { return ReadFile(dir_ / "log" / "Korax3300Driver0.log"); }

    StateEvents events_;
    ComPtr<ICsvRecording> csv_;
};

TEST_F(Acquisition, HandsOverExactlyTheGeneratedSamples) {
    struct Case {
        const char* what;
        uint64_t initialWritten;
    } cases[] = {
        {"fresh ring", 0},
        {"the sweep wraps at the end of the ring", korax3300sim::kRingSamples - 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The test framework has already called SetUp once before the body. Each case undoes the
        // previous SetUp and makes a new one, and the last is undone by the framework's own
        // TearDown.
        TearDown();
        SetUp();
        // With initialWritten at the ring's size less 300, the first 300 samples of the sweep lie
        // at the end of the ring and the other 700 at its start.
        Start([&](korax3300sim::MainframeConfig& m) {
            m.acquisition.seed = 11;
            m.acquisition.initialWritten = c.initialWritten;
        });
        Prepare();
        Record();
        Run();
        ASSERT_TRUE(PollToEnd());
        // The end of the acquisition is not yet the end of the file: the recording's writer thread
        // works on after the hand-over. Waiting for its outcome here keeps the comparison below
        // from reading a file that is still being written.
        ASSERT_EQ(Written(), 1) << LastError() << "\n" << LogText();
        EXPECT_EQ(ReadFile(dir_ / "run.csv"), Expected(11, c.initialWritten));
        std::vector<int> states = events_.States();
        ASSERT_GE(states.size(), 2u);
        // Only the first and the last state are fixed; what is reported in between is left open.
        EXPECT_EQ(states.front(), VortaAcquisitionState_Run);
        EXPECT_EQ(states.back(), VortaAcquisitionState_Idle);
        EXPECT_EQ(host_->starts.load(), 1);
        EXPECT_EQ(host_->lastDuration.load(), 0);
        // AddReceiver was given a plain pointer to events_, so it is taken back before the
        // recorder is torn down.
        recorder_->RemoveReceiver(&events_);
    }
}

TEST_F(Acquisition, OneShotReportsItsStateWhileRunning) {
    // Without a delay the simulator never triggers on its own, which holds the acquisition in its
    // waiting state for the checks below.
    Start([](korax3300sim::MainframeConfig& m) { m.acquisition.triggerDelayMs.reset(); });
    Prepare();
    ASSERT_EQ(recorder_->ControlAcquisition(VortaAcquisitionCommand_OneShot), S_OK);
    bool started = false;
    ASSERT_EQ(recorder_->ExecutePendingCommand(&started), S_OK);
    EXPECT_TRUE(started);
    VortaAcquisitionState state{};
    ASSERT_EQ(recorder_->AcquisitionState(&state), S_OK);
    EXPECT_EQ(state, VortaAcquisitionState_OneShot) << "running with the one-shot flag";
    // Starting must also have written the sweep settings. A position of 20 % leaves 800 of the
    // 1000 samples after the trigger, and the count in the device is 803.
    EXPECT_EQ(Device().postTriggerCount, 803) << "the sweep goes first";
    // Without a trigger the acquisition waits; the manual trigger is sent only when executed.
    EXPECT_FALSE(recorder_->PollAcquisition());
    ASSERT_EQ(recorder_->ManualTrigger(), S_OK);
    EXPECT_EQ(Device().triggerState, 1) << "nothing sent yet";
    ASSERT_EQ(recorder_->ExecutePendingCommand(&started), S_OK);
    // Executing the manual trigger sends it to the running acquisition and starts no new one, so
    // the flag goes back to false.
    EXPECT_FALSE(started);
    ASSERT_TRUE(PollToEnd());
    std::vector<int> triggers = events_.Triggers();
    // It is enough that the armed state turns up somewhere, since the number and order of the
    // trigger events depend on the polls.
    EXPECT_NE(std::find(triggers.begin(), triggers.end(), VortaTriggerState_Armed), triggers.end());
    recorder_->RemoveReceiver(&events_);
}

TEST_F(Acquisition, MemoryStatusOfASweepWithoutPreTrigger) {
    // Normal mode has no pre-trigger part: its share is full at once, not 0 / 0.
    Start([](korax3300sim::MainframeConfig& m) { m.acquisition.triggerDelayMs.reset(); });
    Prepare();
    // The mask 0x8 changes the mode alone. The zeros for length and position are not selected, so
    // the 1000 samples from Prepare stay.
    ASSERT_EQ(recorder_->SetSweepSettings(0x8, 0, 0, 0, VortaSweepMode_Normal, 1, 1, 2500, 20), S_OK);
    Run();
    EXPECT_FALSE(recorder_->PollAcquisition());
    std::vector<double> memories = events_.Memories();
    // An empty list would let the loop below pass without checking a value. The loop looks for
    // NaN, which is what 0 / 0 gives in floating point.
    ASSERT_FALSE(memories.empty());
    for (double m : memories) EXPECT_TRUE(std::isfinite(m)) << m;
    recorder_->RemoveReceiver(&events_);
}

TEST_F(Acquisition, SnapshotReadsTheCurrentValues) {
    Start([](korax3300sim::MainframeConfig& m) { m.acquisition.seed = 5; });
    Prepare();
    recorder_->RemoveReceiver(&events_);
    CChannel& ch = recorder_->ChannelAt(3);
    comrt::Variant samples;
    double y0 = 0, step = 0;
    // The snapshot needs no acquisition. It gives raw 16-bit values with a start and a step to
    // convert them: value = y0 + step * raw, so raw 30000 is 10.01 V on this unscaled channel.
    ASSERT_EQ(ch.GetSnapshot(500, samples.Get(), &y0, &step), S_OK);
    ASSERT_EQ(samples.vt, VT_ARRAY | VT_I2);
    // The bounds start as 0 and -1, so if neither is filled in the count is 0 and the size check
    // fails.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(samples.parray, 1, &lo);
    SafeArrayGetUBound(samples.parray, 1, &hi);
    ASSERT_EQ(hi - lo + 1, 500);
    int16_t* data = nullptr;
    SafeArrayAccessData(samples.parray, reinterpret_cast<void**>(&data));
    // Index 3 is channel 4 for the generator, and the snapshot must begin at its sample 0.
    for (int k = 0; k < 500; ++k) ASSERT_EQ(data[k], korax3300sim::SampleValue(5, 4, uint64_t(k))) << k;
    SafeArrayUnaccessData(samples.parray);
    EXPECT_DOUBLE_EQ(y0, 0.001 * 10);
    EXPECT_DOUBLE_EQ(step, 10.0 / 30000.0);
    // A disabled channel has no samples.
    comrt::Variant none;
    EXPECT_EQ(recorder_->ChannelAt(2).GetSnapshot(500, none.Get(), &y0, &step), E_FAIL);
    std::vector<int16_t> read;
    // ReadSamples has to refuse the disabled channel as well and leave the vector empty.
    EXPECT_EQ(recorder_->ChannelAt(2).ReadSamples(10, &read), E_FAIL);
    EXPECT_TRUE(read.empty());
}

TEST_F(Acquisition, ARecordingOfWholeArraysGetsOneArrayPerChannel) {
    Start([](korax3300sim::MainframeConfig& m) {
        m.acquisition.seed = 3;
        m.acquisition.initialWritten = korax3300sim::kRingSamples - 300;  // the read wraps
    });
    Prepare();
    // The collected data is shared between the test and the recording's entries, so it can still
    // be read after the entries are gone.
    auto sweeps = std::make_shared<testing::ArraySweeps>();
    ComPtr<testing::CArrayMainframe> entry;
    ASSERT_EQ(comrt::MakeObject(entry, sweeps), S_OK);
    ASSERT_EQ(recorder_->CreateRecording(static_cast<IRecordingMainframeEntry*>(entry.Get())), S_OK);
    Run();
    ASSERT_TRUE(PollToEnd());
    // No wait is needed here as with the CSV: this recording has no writer thread and stores the
    // samples within the calls of the hand-over.
    std::lock_guard l(sweeps->lock);
    EXPECT_EQ(sweeps->completed, 1);
    // Comparing the whole map checks two things at once: channel 3 has no entry, and a channel
    // delivered in two pieces would show a count of 2.
    EXPECT_EQ(sweeps->arrays, (std::map<LONG, int>{{1, 1}, {2, 1}, {4, 1}})) << "channel 3 is off";
    for (LONG channel : {1, 2, 4}) {
        const std::vector<int16_t>& got = sweeps->samples[channel];
        ASSERT_EQ(got.size(), size_t(kLength));
        // Samples 0 to 299 come from the end of the ring and sample 300 is the first one after the
        // wrap.
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], korax3300sim::SampleValue(3, uint32_t(channel), korax3300sim::kRingSamples - 300 + k))
                << "channel " << channel << " sample " << k;
    }
    recorder_->RemoveReceiver(&events_);
}

TEST_F(Acquisition, FailuresEndTheAcquisitionClearly) {
    struct Case {
        const char* what;
        std::function<void(korax3300sim::Simulator&)> fault;
        bool triggers;       // the acquisition runs to its end before the fault shows
        std::string reason;  // what the recording's LastError says, when it gets a sweep
    } cases[] = {
        {"state read answered with an error", [](auto& s) { s.Set(0, "error", "0x1035:0x4002"); }, false, ""},
        {"cable pulled while running", [](auto& s) { s.Detach(0); }, false, ""},
        {"cable pulled during the sample read", [](auto& s) { s.Set(0, "pull-at", "0x1034:3"); }, true,
         "sweep 1 failed: reading the samples of channel 1 (request 0x1034): the link to the mainframe is closed"},
        {"write position answered with an error", [](auto& s) { s.Set(0, "error", "0x1034:0x4002"); }, true,
         "sweep 1 failed: reading the write position of channel 1 (request 0x1034): the mainframe answered with "
         "the error reply 0x4002 (0x81004002)"},
        {"trigger status answered with an error", [](auto& s) { s.Set(0, "error", "0x30B8:0x4002"); }, true,
         "sweep 1 failed: reading the trigger status (request 0x30B8): the mainframe answered with the error reply "
         "0x4002 (0x81004002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start([&](korax3300sim::MainframeConfig& m) {
            // A case that must fail while running gets no trigger, so only the fault can end it.
            // The others keep the default trigger and meet the fault when the finished sweep is
            // read.
            if (!c.triggers) m.acquisition.triggerDelayMs.reset();  // stays running until the fault
        });
        Prepare();
        Record();
        Run();
        // The fault is set after Run so that the start itself succeeds. Nothing is polled in
        // between, so it is in place before the first poll.
        c.fault(*sim_);
        ASSERT_TRUE(PollToEnd());
        EXPECT_EQ(events_.States().back(), VortaAcquisitionState_Idle);
        if (!c.reason.empty()) {
            // Written waits until the recording has set its error, so LastError can be compared
            // right after it.
            EXPECT_EQ(Written(), 0) << "nothing made up";
            EXPECT_NE(LastError().find(c.reason), std::string::npos) << LastError();
            EXPECT_FALSE(fs::exists(dir_ / "run.csv"));
        } else {
            // The count is read directly, because neither a sweep nor an error is expected and
            // Written would then wait its full 60 s. Starting from -1 shows that the call really
            // wrote the 0.
            LONG written = -1;
            EXPECT_EQ(csv_->get_SweepsWritten(&written), S_OK);
            EXPECT_EQ(written, 0) << "no sweep without data";
        }
        recorder_->RemoveReceiver(&events_);
    }
}

}  // namespace
}  // namespace korax3300

// The simulated recorder and channels on the wire: acquisition states driven by the commands,
// the write position and chunked sample reads of the ring, the layout of their settings
// replies, refused requests, and the pull-at knob. Driven in memory with real time; the
// acquisition knobs make every acquisition finish at once or wait for a command.
#include "knobs.h"
#include "message_codes.h"
#include "sim_host.h"

#include <gtest/gtest.h>

namespace korax3300sim {
namespace {

using namespace testing;

// A request to recorder 1 (channel 0) or to one of its channels, with integer parameters.
HeaderBlock Unit(uint32_t code, uint32_t channel, std::initializer_list<int32_t> ints = {}) {
    HeaderBlock h(code);
    // Channel 0 stands for the recorder itself, so the route stops one hop earlier; real channels
    // count from 1.
    if (channel == 0)
        h.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}}));
    else
        h.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}, {kDestChannel, channel}}));
    h.SetReplyRoute(MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, 1}}), 2);
    ParamWriter w(h);
    for (int32_t v : ints) w.AddInt(v);
    return h;
}

// Runs requests against an in-memory mainframe. Make must come first, as host is empty until then,
// and its knobs decide how acquisitions behave; the helpers then send one request and take its
// reply.
class Recorder : public ::testing::Test {
public:
    void Make(AcquisitionConfig a) {
        MainframeConfig c;
        c.serial = "IES1234567";
        c.name = c.serial;
        c.acquisition = std::move(a);
        host = std::make_unique<MemoryHost>(std::move(c), &log);
        ASSERT_TRUE(host->Read(0));  // the descriptor
    }
    Message Exchange(const HeaderBlock& request) {
        host->SendHeader(request);
        auto r = host->ReadMessage();
        EXPECT_TRUE(r) << "no reply to 0x" << std::hex << request.Code();
        // A missing reply is recorded as a failure, but the test goes on with an empty message, so
        // bulk must be checked before its data is used.
        return r ? *r : Message{};
    }
    int32_t Int(uint32_t code, uint32_t channel = 0) {
        Message r = Exchange(Unit(code, channel));
        EXPECT_EQ(r.header.Code(), code);
        return ParamReader(r.header).ReadInt().value_or(-99);
    }
    RecorderStatus& Status() { return host->Model().Recorder().Status(); }

    // Declared before host so that it is destroyed after it: the model's log callback keeps a
    // pointer to this vector.
    std::vector<std::string> log;
    std::unique_ptr<MemoryHost> host;
};

// kSamples serves two purposes, chosen by its first parameter: with 0 it asks for the write
// position, with 0xFFFF it reads samples.
constexpr uint32_t kState = 0x1035, kTrigger = 0x1036, kSweep = 0x2022, kRun = 4096, kStop = 4098,
                   kManual = 4239, kSamples = 0x1034;

TEST_F(Recorder, CommandsDriveTheAcquisitionStates) {
    AcquisitionConfig waiting;
    // Without a delay value no trigger comes by itself, and an hour of recording will not run out
    // during the test, so only the commands change the state. The steps build on each other and
    // must stay in this order.
    waiting.triggerDelayMs.reset();
    waiting.recordMs = 3600000;
    Make(waiting);
    struct Step {
        uint32_t command;
        int32_t state, trigger;
    } steps[] = {
        {kRun, 1, 1},     // armed
        {kManual, 1, 2},  // triggered, still recording
        {kStop, 0, 0},    // stopped: idle, nothing recorded
    };
    for (const Step& s : steps) {
        Message r = Exchange(Unit(s.command, 0));
        EXPECT_EQ(r.header.Code(), s.command);
        EXPECT_EQ(Int(kState), s.state) << s.command;
        EXPECT_EQ(Int(kTrigger), s.trigger) << s.command;
    }
    // Stopping before the recording time is over drops the sweep: it is not counted and the ring's
    // write count does not move.
    EXPECT_EQ(Status().sweeps, 0u);
    EXPECT_EQ(Status().channels[0].written, 0u);
}

TEST_F(Recorder, FinishedSweepFillsTheRingAndReadsBackInChunks) {
    AcquisitionConfig now;
    now.triggerDelayMs = 0;
    now.recordMs = 0;
    // The expected samples are computed from the seed, so the 9 passed to SampleValue below must
    // match it.
    now.seed = 9;
    Make(now);
    EXPECT_EQ(Exchange(Unit(kSweep, 0, {3, 1000, 803})).header.Code(), kSweep);
    Exchange(Unit(kRun, 0));
    EXPECT_EQ(Int(kState), 0) << "finished at once";
    EXPECT_EQ(Status().sweeps, 1u);

    // Trigger status: triggered, one trigger, then the external-trigger-in flag.
    Message t = Exchange(Unit(0x30B8, 0, {0}));
    ParamReader tr(t.header);
    EXPECT_EQ(tr.ReadInt(), 1);
    EXPECT_EQ(tr.ReadInt(), 1);
    EXPECT_EQ(tr.ReadInt(), 0);
    EXPECT_EQ(tr.ReadInt(), 1);

    // Write position of channel 2: its block starts at 0x10000000; 1000 samples end at byte 2000 (+4).
    Message w = Exchange(Unit(kSamples, 2, {0, 0, 0}));
    ParamReader wr(w.header);
    EXPECT_EQ(wr.ReadInt(), 0);
    EXPECT_EQ(wr.ReadInt(), 0x10000000 + 2004);
    EXPECT_EQ(wr.ReadInt(), 0) << "not wrapped";

    struct Case {
        uint32_t channel, firstSample, count;
    } cases[] = {{2, 0, 1000}, {2, 600, 400}, {4, 10, 5}};
    for (const Case& c : cases) {
        uint32_t base = (c.channel - 1) * kBlockBytes;
        // Addresses count bytes and a sample takes 2: channel 2 from sample 600 reads at
        // 0x10000000 + 1200, and 400 samples give 800 bytes.
        Message r = Exchange(Unit(kSamples, c.channel, {0xFFFF, int32_t(base + 2 * c.firstSample), int32_t(c.count)}));
        ASSERT_EQ(r.header.Code(), kSamples);
        ASSERT_TRUE(r.bulk);
        EXPECT_EQ(r.header.BulkType(), 2u);
        EXPECT_EQ(r.header.BulkDims()[0], c.count);
        ASSERT_EQ(r.bulk->data.size(), 2u * c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            // Samples are little-endian, unlike the header's parameters; the cast restores the
            // sign, so FF FF becomes -1.
            int16_t v = int16_t(r.bulk->data[2 * i] | (r.bulk->data[2 * i + 1] << 8));
            ASSERT_EQ(v, SampleValue(9, c.channel, c.firstSample + i)) << c.channel << " sample " << i;
        }
    }
}

TEST_F(Recorder, RingWrapsAtTheEndOfTheBlock) {
    AcquisitionConfig a;
    a.triggerDelayMs = 0;
    a.recordMs = 0;
    // Leaves room for 300 samples, so a sweep of 1000 puts 300 at the end of the block and 700 at
    // its start, which gives the position 2 * 700 + 4 = 1404.
    a.initialWritten = kRingSamples - 300;
    Make(a);
    Exchange(Unit(kSweep, 0, {3, 1000, 803}));
    Exchange(Unit(kRun, 0));
    Message w = Exchange(Unit(kSamples, 1, {0, 0, 0}));
    ParamReader wr(w.header);
    wr.ReadInt();
    EXPECT_EQ(wr.ReadInt(), 2 * 700 + 4);
    EXPECT_EQ(wr.ReadInt(), 1) << "wrapped";
    // The last samples before the wrap sit at the block's end.
    Message r = Exchange(Unit(kSamples, 1, {0xFFFF, int32_t(kBlockBytes - 2), 1}));
    ASSERT_TRUE(r.bulk);
    EXPECT_EQ(int16_t(r.bulk->data[0] | (r.bulk->data[1] << 8)), SampleValue(1, 1, kRingSamples - 1));
}

TEST_F(Recorder, RefusedRequests) {
    AcquisitionConfig a;
    Make(a);
    struct Case {
        // Channel 1 owns bytes 0 to kBlockBytes - 1. In the last 10 bytes only 5 samples fit, so
        // asking for 10 must fail even though the start address is in range.
        const char* what;
        HeaderBlock request;
    } cases[] = {
        {"read in another channel's block", Unit(kSamples, 1, {0xFFFF, int32_t(kBlockBytes), 10})},
        {"read past the block's end", Unit(kSamples, 1, {0xFFFF, int32_t(kBlockBytes - 10), 10})},
        {"odd address", Unit(kSamples, 1, {0xFFFF, 3, 10})},
        {"no samples", Unit(kSamples, 1, {0xFFFF, 0, 0})},
        {"more than one chunk", Unit(kSamples, 1, {0xFFFF, 0, int32_t(kMaxChunkSamples + 1)})},
        {"sweep longer than the ring", Unit(kSweep, 0, {3, int32_t(kRingSamples + 1), 3})},
    };
    for (Case& c : cases) EXPECT_EQ(Exchange(c.request).header.Code(), uint32_t(kErrorBadParameters)) << c.what;
    HeaderBlock tb = Unit(0x201B, 0);
    // A new writer starts at the first parameter again, which works only because Unit was given no
    // integers; they would be overwritten here.
    ParamWriter tw(tb);
    tw.AddInt(1);
    tw.AddDouble(33e6);
    tw.AddDouble(0);
    tw.AddInt(0);
    tw.AddInt(0);
    EXPECT_EQ(Exchange(tb).header.Code(), uint32_t(kErrorBadParameters)) << "divider 0";
    EXPECT_EQ(Status().divider, 1);
}

TEST_F(Recorder, SettingsRepliesHaveTheirLeadingIntegers) {
    Make({});
    // Timebase: one leading integer, then (value, conflict) pairs.
    Message tb = Exchange(Unit(0x1039, 0, {1}));
    ParamReader t(tb.header);
    EXPECT_EQ(t.ReadInt(), 0);
    EXPECT_EQ(t.ReadDouble(), 100e6);
    EXPECT_EQ(t.ReadInt(), 0);
    EXPECT_EQ(t.ReadDouble(), 0.0);
    EXPECT_EQ(t.ReadInt(), 0);
    EXPECT_EQ(t.ReadInt(), 0);  // clock source
    EXPECT_EQ(t.ReadInt(), 0);
    EXPECT_EQ(t.ReadInt(), 1);  // divider
    // Input range of channel 3: two leading integers, then upper, lower, ... span, offset.
    Message ir = Exchange(Unit(0x104A, 3, {0, 1}));
    ParamReader r(ir.header);
    EXPECT_EQ(r.ReadInt(), 0);
    EXPECT_EQ(r.ReadInt(), 0);
    std::vector<double> values;
    // Each value is followed by a conflict integer, which must be read too or the next double
    // would start 4 bytes early. A missing double becomes -1, which matches no expected value.
    for (int i = 0; i < 7; ++i) {
        values.push_back(r.ReadDouble().value_or(-1));
        r.ReadInt();
    }
    EXPECT_EQ(values, (std::vector<double>{10, -10, 10, -10, 20, 0, 11}));
}

TEST_F(Recorder, PullAtPullsTheCableAtTheNthRequest) {
    AcquisitionConfig a;
    a.pullAt[kState] = 2;
    Make(a);
    EXPECT_EQ(Int(kState), 0);
    EXPECT_TRUE(host->actions.empty());
    // Sent without Int, which would record a failure if no reply came; what counts here is the
    // action that MemoryHost collects during the write.
    host->SendHeader(Unit(kState, 0));
    ASSERT_EQ(host->actions.size(), 1u);
    EXPECT_EQ(host->actions[0], DeviceAction::PullCable);
}

TEST_F(Recorder, KnobsByName) {
    MainframeConfig c;
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"trigger-delay", "none", true}, {"trigger-delay", "15", true}, {"record-ms", "-1", false},
        {"pull-at", "0x1034:3", true},   {"pull-at", "0x1034", false},  {"pull-at", "0x1034:0", false},
        {"sample-seed", "7", true},      {"initial-written", "134217000", true},
    };
    // ApplyKnob returns an empty text on success. The cases share one config, so the later delay
    // of 15 replaces none, and the refused pull-at values must leave the earlier count of 3.
    for (const Case& k : cases) EXPECT_EQ(ApplyKnob(c, k.key, k.value).empty(), k.ok) << k.key << "=" << k.value;
    EXPECT_EQ(c.acquisition.triggerDelayMs, 15u);
    EXPECT_EQ(c.acquisition.pullAt.at(0x1034), 3u);
    EXPECT_EQ(c.acquisition.seed, 7u);
}

}  // namespace
}  // namespace korax3300sim

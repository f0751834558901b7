// The arithmetic of the acquisition layer, each a table of cases: level coding, input-range
// normalisation, the timebase divider, post-trigger counts, and the sample ring's read plan.
#include "acquisition/channel.h"
#include "acquisition/channel_scaling.h"
#include "acquisition/recorder.h"

#include <gtest/gtest.h>

namespace korax3300 {
namespace {

// Checks the pure arithmetic of the acquisition layer, without a host or device. Each test runs
// one function over a table of inputs and expected results. The tables cover the path of a setting
// to the device (level codes, ranges, clock divider, post-trigger count) and that of samples back
// from it (write position, read plan, chunk size).
TEST(LevelCoding, CodesRelativeToTheRange) {
    struct Case {
        const char* what;
        double level, centre, span;
        int32_t code;
    } cases[] = {
        {"centre", 0, 0, 20, 0},
        {"centre plus half the span is full scale", 10, 0, 20, 30000},
        {"beyond the upper end", 10.001, 0, 20, 32767},
        {"lower end", -10, 0, 20, -30000},
        {"below the lower end", -12, 0, 20, -30000},
        {"half way up, off-centre range", 3.5, 1, 10, 15000},
        {"truncated toward zero above", 0.00001, 0, 20, 0},
        {"truncated toward zero below", -0.0004, 0, 2, -12},
        {"no span: no division by zero", 1, 0, 0, 0},
        {"negative span from a broken device", 1, 0, -2, 0},
    };
    // The code is (level - centre) / (span / 2) * 30000, cut toward zero: 3.5 in a range centred
    // on 1 with span 10 is 2.5 / 5 * 30000 = 15000. The ends differ: above the range the code
    // jumps to 32767, below it stays at -30000.
    for (const Case& c : cases) EXPECT_EQ(LevelCode(c.level, c.centre, c.span), c.code) << c.what;
}

TEST(InputRange, NormalisesToTheAmplifiersSpans) {
    struct Case {
        const char* what;
        double upper, lower;
        bool variableGain;
        double centre, span;
    } cases[] = {
        {"7 and -2: width 9 gives 10, centre 2.5 kept", 7, -2, false, 2.5, 10},
        {"span 3 around 0 becomes 4", 1.5, -1.5, false, 0, 4},
        {"either order", -2, 7, false, 2.5, 10},
        {"width within 0.1 % of a span takes it", 1.0005, -1.0005, false, 0, 2},
        {"tiny width is at least 0.2", 0.01, 0, false, 0.005, 0.2},
        {"beyond 100 V is cut to 100", 150, -150, false, 0, 100},
        {"a range away from 0 still spans 0", 100, 90, false, 50, 100},
        {"variable gain scales the span down", 3, -3, true, 0, 6},
        {"variable gain at most 1", 4, -4, true, 0, 10 * 0.8},
        {"variable gain of a span met exactly is 1", 0.5, -0.5, true, 0, 1},
    };
    // The width is raised to the next available span: 7 to -2 is 9 wide and gets 10. Ranges are
    // first stretched to include 0, so 90 to 100 becomes 0 to 100 with centre 50. With variable
    // gain the span is scaled back to the width asked for: 6 instead of 10.
    for (const Case& c : cases) {
        NormalisedRange r = NormaliseRange(c.upper, c.lower, c.variableGain);
        EXPECT_NEAR(r.span, c.span, 1e-9) << c.what;
        EXPECT_NEAR(r.centre, c.centre, 1e-9) << c.what;
    }
}

TEST(Timebase, DividerWithin5PercentFromTheSlowestEnd) {
    struct Case {
        double frequency;
        LONG divider;
    } cases[] = {
        {100e6, 1}, {1.02e6, 100}, {33e6, 0}, {1, 100000000}, {0.96e6, 100}, {48e6, 2}, {12e6, 0}, {0, 0},
    };
    // 48e6 takes divider 2 because 50e6 is within 5 %. 33e6 gives 0, as the table has no divider
    // 3; callers must treat 0 as no match.
    for (const Case& c : cases) EXPECT_EQ(ChooseClockDivider(c.frequency), c.divider) << c.frequency;
}

TEST(Sweep, PostTriggerCount) {
    struct Case {
        LONG length;
        double position;
        LONG count;
    } cases[] = {
        {100000, 20, 80000}, {100000, 0, 100000}, {100000, 100, 0}, {1000, 33.3, 667}, {100, 12.5, 88},
    };
    // The count is the share after the trigger, rounded to the nearest sample: 100 at 12.5 %
    // leaves 87.5, which becomes 88.
    for (const Case& c : cases) EXPECT_EQ(PostTriggerCount(c.length, c.position), c.count) << c.length << " " << c.position;
}

TEST(SampleRing, WritePositionFromTheRawValue) {
    struct Case {
        int32_t raw;
        uint32_t position;
    } cases[] = {
        {4, 0}, {2004, 2000}, {0x30000000 + 2004, 2000}, {0, 0x0FFFFFFC}, {2, 0x0FFFFFFE}, {2005, 2000},
    };
    // The position is raw - 4, kept to 28 bits and made even: 2005 gives 2001 and then 2000, while
    // 0 wraps round to 0x0FFFFFFC.
    for (const Case& c : cases) EXPECT_EQ(WritePositionFromRaw(c.raw), c.position) << c.raw;
}

TEST(SampleRing, ReadPlanEndsAtTheWritePosition) {
    struct Case {
        const char* what;
        uint32_t w;
        bool wrapped;
        uint32_t n;
        // start is a byte offset and count is in samples of two bytes, so 1000 samples ending at
        // byte 20000 start at 18000.
        uint32_t start, count;
    } cases[] = {
        {"plain", 20000, false, 1000, 18000, 1000},
        {"not wrapped, fewer written than asked", 1000, false, 1000, 0, 500},
        {"not wrapped, exactly as many", 2000, false, 1000, 0, 1000},
        {"wrapped: continues from the block's end", 1800, true, 1000, kChannelBlockBytes - 200, 1000},
        {"wrapped at the block start", 0, true, 1000, kChannelBlockBytes - 2000, 1000},
        {"whole block", 0, true, kChannelBlockSamples, 0, kChannelBlockSamples},
        {"more than the block holds is cut to the block", 0, true, kChannelBlockSamples + 10, 0, kChannelBlockSamples},
    };
    for (const Case& c : cases) {
        SamplePlan p = PlanSampleRead(c.w, c.wrapped, c.n);
        EXPECT_EQ(p.start, c.start) << c.what;
        EXPECT_EQ(p.count, c.count) << c.what;
        // The first piece, up to the block's end, must fit in the block; what remains of a wrapped
        // read continues at offset 0. The sum is taken in 64 bits so that it cannot overflow.
        EXPECT_LE(uint64_t(p.start) + 2ull * std::min(p.count, (kChannelBlockBytes - p.start) / 2), kChannelBlockBytes)
            << c.what;
    }
}

TEST(SampleRing, ChunksNeverPassTheBlockEnd) {
    struct Case {
        uint32_t address, remaining, samples;
    } cases[] = {
        {0, 5000, 5000},
        {0, 3 * kMaxChunkSamples, kMaxChunkSamples},
        {kChannelBlockBytes - 200, 1000, 100},
        {kChannelBlockBytes - 0x200000 + 2, kMaxChunkSamples, kMaxChunkSamples - 1},
        {kChannelBlockBytes, 10, 0},
    };
    // The smallest of three limits wins: samples remaining, kMaxChunkSamples and the room to the
    // block's end. 200 bytes before the end leave 100 samples. At the end itself the result is 0,
    // so the caller has to return to the block's start to make progress.
    for (const Case& c : cases) EXPECT_EQ(ChunkSamples(c.address, c.remaining), c.samples) << c.address;
}

}  // namespace
}  // namespace korax3300

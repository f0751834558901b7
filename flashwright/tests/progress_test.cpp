// The upgrade's progress from the clock and the driver, and the status line, as functions.
#include "upgrade_progress.h"

#include <gtest/gtest.h>

namespace flashwright {
namespace {

TEST(UpgradeProgress, EstimateBlendAndSample) {
    // 2 s at 10000 bytes/s of a 40000-byte image: half of it.
    EXPECT_DOUBLE_EQ(CompletionEstimate(2000, 10000, 40000, true), 50.0);
    EXPECT_DOUBLE_EQ(CompletionEstimate(20000, 10000, 40000, true), 99.0);  // at most 99
    EXPECT_DOUBLE_EQ(CompletionEstimate(5000, 10000, 40000, false), 0.0);   // no image started yet
    EXPECT_DOUBLE_EQ(CompletionEstimate(0, 10000, 0, true), 99.0);          // no division by zero
    // The size is taken unsigned: 3 GiB is not negative.
    EXPECT_GT(CompletionEstimate(1000, 10000, 3u << 30, true), 0.0);

    struct Blend {
        long driver;
        double estimate;
        int written;
    } blends[] = {
        {40, 80, 60},                   // half each
        {99, 99, 99},  {98, 99.9, 98},  // the integer part
        {150, 99, 99},                  // never above 99
        {0, 0, 0},
    };
    for (const Blend& b : blends)
        EXPECT_EQ(BlendCompletion(b.driver, b.estimate), b.written) << b.driver << " " << b.estimate;

    EXPECT_EQ(WorkerSampleSeconds(12345, false, 100), 12);
    EXPECT_EQ(WorkerSampleSeconds(500000, false, 100), 99);  // late: total - 1 until done
    EXPECT_EQ(WorkerSampleSeconds(500, true, 100), 100);     // done: the total
}

TEST(UpgradeProgress, TickCombinesWorkers) {
    struct Case {
        std::vector<WorkerSample> samples;
        TickProgress expected;
    } cases[] = {
        // Durations 100 s and 30 s: the bar runs on the 100 s scale, from the slower one.
        {{{20, false, 100}, {20, false, 30}}, {20, 100, 20, false}},
        // The short one done: elapsed comes from the other only.
        {{{45, false, 100}, {30, true, 30}}, {45, 100, 45, false}},
        {{{100, true, 100}, {30, true, 30}}, {100, 100, 0, true}},
        {{}, {100, 0, 0, true}},                        // no workers: all done
        {{{0, false, 0}}, {0, 0, 0, false}},            // no total: 0, not a division by zero
        {{{250, false, 100}}, {100, 100, 100, false}},  // limited to 100
    };
    for (const Case& c : cases) {
        const TickProgress p = CombineSamples(c.samples);
        EXPECT_EQ(p.bar, c.expected.bar);
        EXPECT_EQ(p.total, c.expected.total);
        EXPECT_EQ(p.elapsed, c.expected.elapsed);
        EXPECT_EQ(p.allDone, c.expected.allDone);
    }
}

TEST(UpgradeProgress, OverallStatusAndStatusLine) {
    auto rows = [](std::vector<std::pair<bool, SlotStatus>> marks) {
        std::vector<CSlotRow> r(marks.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            r[i].program = marks[i].first;
            r[i].status = marks[i].second;
        }
        return r;
    };
    using S = SlotStatus;
    EXPECT_EQ(OverallStatus(rows({{true, S::Finished}, {true, S::Uploading}, {true, S::Failed}})), S::Uploading);
    EXPECT_EQ(OverallStatus(rows({{true, S::Finished}, {true, S::Failed}, {true, S::Waiting}})), S::Failed);
    EXPECT_EQ(OverallStatus(rows({{true, S::Finished}, {false, S::Uploading}})), S::Finished);  // only marked rows
    EXPECT_EQ(OverallStatus(rows({{true, S::WritingFlash}, {true, S::Finished}})), S::WritingFlash);
    EXPECT_EQ(OverallStatus(rows({{false, S::Finished}})), S::Waiting);
    EXPECT_EQ(OverallStatus(rows({{true, S::Idle}})), S::Idle);

    const std::string warning = "DO NOT POWER DOWN OR REBOOT WHILE UPDATING THE FIRMWARE\r\n";
    struct Line {
        SlotStatus status;
        int remaining;
        std::string text;
    } lines[] = {
        {S::Uploading, 61, warning + "2 minutes remaining before finished"},
        {S::Uploading, 60, warning + "Less than a minute remaining"},
        {S::WritingFlash, 121, warning + "3 minutes remaining before finished"},
        {S::Uploading, -5, warning + "Less than a minute remaining"},
        {S::Finished, 0, "READY - click Finish to close this program and reboot the Castrel"},
        {S::Failed, 30, "Failed"},
        {S::Waiting, 30, ""},
        {S::Idle, 30, ""},
    };
    for (const Line& l : lines) EXPECT_EQ(StatusLineText(l.status, l.remaining, "Castrel"), l.text) << l.remaining;
}

TEST(SlotRow, LineTexts) {
    CSlotRow row;
    row.slotName = "Slot 1";
    row.moduleType = "CPU";
    row.imageName = "Main";
    row.currentVersion.Parse("1.2");
    EXPECT_EQ(RowLineText(row), "Slot 1\tCPU\tMain\t1.02\tUnsupported\t***\t***\t");
    row.image = std::make_unique<CImageFile>(nullptr);
    row.image->Version.Parse("1.2.345");
    struct Case {
        bool program;
        SlotStatus status;
        const char* tail;
    } cases[] = {
        {true, SlotStatus::Uploading, "\t1.02.0345\tYES\tUploading image\t"},
        {false, SlotStatus::Idle, "\t1.02.0345\tNO\t***\t"},
        {true, SlotStatus::Waiting, "\t1.02.0345\tYES\tWaiting\t"},
        {true, SlotStatus::WritingFlash, "\t1.02.0345\tYES\tWriting flash\t"},
        {true, SlotStatus::Finished, "\t1.02.0345\tYES\tFinished\t"},
        {true, SlotStatus::Failed, "\t1.02.0345\tYES\tFailed\t"},
        {true, static_cast<SlotStatus>(17), "\t1.02.0345\tYES\t***\t"},
    };
    for (const Case& c : cases) {
        row.program = c.program;
        row.status = c.status;
        EXPECT_EQ(RowLineText(row), std::string("Slot 1\tCPU\tMain\t1.02") + c.tail);
    }
}

}  // namespace
}  // namespace flashwright

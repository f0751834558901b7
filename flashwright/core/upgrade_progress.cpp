// Progress estimate, blend, tick and status line (see upgrade_progress.h).
#include "upgrade_progress.h"

#include <algorithm>
#include <cmath>

namespace flashwright {

// Turns elapsed time, driver completion and row statuses into the figures and text that report an
// upgrade's progress. A clock-based estimate is blended with the driver's own completion, while
// the worker samples are reduced to one bar position and the row statuses to one overall status,
// which selects the status line. No state is kept between calls, so each result depends on its
// arguments alone.
double CompletionEstimate(uint64_t elapsedMs, int32_t writeSpeed, uint32_t currentSize, bool started) {
    if (!started) return 0;
    if (currentSize == 0) return 99;  // nothing to wait for
    const double estimate = static_cast<double>(elapsedMs) * 0.001 * writeSpeed * 100.0 / currentSize;
    return std::clamp(estimate, 0.0, 99.0);
}

int BlendCompletion(long driverCompletion, double estimate) {
    const double blended = 0.5 * static_cast<double>(driverCompletion) + 0.5 * estimate;
    // A driver completion of 40 with an estimate of 61 gives 50.5, returned as 50.
    return static_cast<int>(std::trunc(std::min(99.0, blended)));
}

int WorkerSampleSeconds(uint64_t elapsedMs, bool done, int32_t totalDuration) {
    if (done) return totalDuration;
    const int64_t seconds = static_cast<int64_t>(elapsedMs / 1000);
    // Staying one second short keeps the bar below 100 until the worker reports done: 130 s of a
    // 120 s total gives 119, which is 99 percent.
    return static_cast<int>(std::min<int64_t>(seconds, int64_t{totalDuration} - 1));
}

TickProgress CombineSamples(std::span<const WorkerSample> samples) {
    TickProgress p;
    for (const WorkerSample& s : samples) p.total = std::max(p.total, s.totalDuration);
    int elapsed = p.total;
    for (const WorkerSample& s : samples) {
        // A finished short worker must not count here, or its small total would hold the minimum
        // down while longer workers go on.
        if (s.done) continue;
        p.allDone = false;
        elapsed = std::min(elapsed, s.seconds);
    }
    // An empty span also ends up here, because allDone starts out true.
    if (p.allDone) {
        p.bar = 100;
        p.elapsed = 0;
    } else {
        p.bar = p.total > 0 ? std::clamp(static_cast<int>(int64_t{elapsed} * 100 / p.total), 0, 100) : 0;
        p.elapsed = elapsed;
    }
    return p;
}

SlotStatus OverallStatus(const std::vector<CSlotRow>& rows) {
    static constexpr SlotStatus kOrder[] = {SlotStatus::Uploading, SlotStatus::WritingFlash, SlotStatus::Failed,
                                            SlotStatus::Finished, SlotStatus::Waiting};
    int best = -1;  // index into kOrder; past its end for any other status
    for (const CSlotRow& row : rows) {
        if (!row.program) continue;
        // A status missing from kOrder gets the rank one past the end, so it loses to every listed
        // one.
        const int rank =
            static_cast<int>(std::find(std::begin(kOrder), std::end(kOrder), row.status) - std::begin(kOrder));
        if (best < 0 || rank < best) best = rank;
    }
    if (best < 0) return SlotStatus::Waiting;
    return best < static_cast<int>(std::size(kOrder)) ? kOrder[best] : SlotStatus::Idle;
}

std::string StatusLineText(SlotStatus overall, int remainingSeconds, std::string_view systemType) {
    switch (overall) {
        case SlotStatus::Uploading:
        case SlotStatus::WritingFlash: {
            std::string text = "DO NOT POWER DOWN OR REBOOT WHILE UPDATING THE FIRMWARE\r\n";
            // Minutes are rounded up: 61 and 120 seconds both give 2, 121 gives 3.
            if (remainingSeconds > 60)
                return text + std::to_string((remainingSeconds - 1) / 60 + 1) + " minutes remaining before finished";
            return text + "Less than a minute remaining";
        }
        case SlotStatus::Finished:
            return "READY - click Finish to close this program and reboot the " + std::string(systemType);
        case SlotStatus::Failed:
            return "Failed";
        default:
            return {};
    }
}

}  // namespace flashwright

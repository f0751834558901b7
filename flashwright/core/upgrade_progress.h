// How far an upgrade has come, from the clock and the driver's completion, and the status line
// that says so. Pure functions; the engine's 500 ms timer (upgrade_engine.h) feeds them.
//
// Per worker, at each tick:
//  - the time estimate of the image being loaded: elapsed ms x 0.001 x WriteSpeed x 100 / its
//    decoded size, at most 99 (0 before the worker has started its first image);
//  - when the driver offers IImageLoaderProgress, the completion written back is the integer
//    part of min(99, half the driver's completion + half the estimate), so a driver that moves
//    slowly is pulled along by the clock and one that moves fast is not held back by it;
//  - the worker's sample: its total duration once it is done, else its elapsed whole seconds,
//    at most total duration - 1 (a worker running late stays there until it is done).
// The bar runs on the longest worker's total; elapsed is the smallest sample of the workers
// still running.
#pragma once

#include "slot_row.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

double CompletionEstimate(uint64_t elapsedMs, int32_t writeSpeed, uint32_t currentSize, bool started);
int BlendCompletion(long driverCompletion, double estimate);
int WorkerSampleSeconds(uint64_t elapsedMs, bool done, int32_t totalDuration);

struct WorkerSample {
    int seconds = 0;
    bool done = false;
    int totalDuration = 0;
};

struct TickProgress {
    int bar = 0;      // 0 ... 100
    int total = 0;    // seconds, the largest total duration
    int elapsed = 0;  // seconds, 0 once all are done
    bool allDone = true;
};
TickProgress CombineSamples(std::span<const WorkerSample> samples);

// Among the rows marked for programming, the first status in the order Uploading,
// WritingFlash, Failed, Finished, Waiting, then any other; Waiting when none is marked.
SlotStatus OverallStatus(const std::vector<CSlotRow>& rows);

inline constexpr const char* kFailureBoxText =
    "A failure occured while upgrading the firmware. Please turn off the receiver unit and put it into Minimum "
    "Mode: switch on the reciever unit while holding down (keeping pressed) the rotary knob for 2 to 3 seconds.  "
    "\t\t\t\t\t\t \nThis mode is used to reinstall the firmware update loader. Now can you restart the flashwright "
    "procedure.";
inline constexpr const char* kFailureBoxCaption = "Firmware Upgrade Failure";
// What follows the box's text when the driver said why the first failed load failed.
inline constexpr const char* kFailureCauseLead = "\n\nThe driver reports: ";

// The status line for the overall status with `remainingSeconds` left: the do-not-power-down
// warning with the minutes (or less than a minute) while loading, the READY text naming the
// package's SystemType when finished, "Failed", or nothing.
std::string StatusLineText(SlotStatus overall, int remainingSeconds, std::string_view systemType);

}  // namespace flashwright

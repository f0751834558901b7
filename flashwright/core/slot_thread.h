// CSlotThread: the worker that loads the marked images of one module slot into the mainframe,
// one after the other, on a thread named "SlotThread"; the slots of a mainframe load at the
// same time, one worker each.
//
// The worker receives the mainframe's IImageLoader marshalled to its thread. For each of its
// rows, in table order, it posts (row, Uploading), decodes the row's image, (when the driver
// offers no IImageLoaderProgress, waits 200 ms and posts WritingFlash), calls LoadModuleImage
// and posts Finished or Failed. An image that cannot be decoded fails its row; the worker goes
// on with the next. Its done flag is set just before the last row's Finished or Failed is
// posted, so the engine sees the end in that status (and at a tick only when it comes first).
//
// Ownership: what the thread reads and writes (its copies of the rows' images, their load
// results, the done flag, the interface to post to) is state the thread shares with this
// object, so a thread that does not end within the stop's bound can go on alone without
// touching the row table or a destroyed dialog. Posting happens under the worker's lock and
// stops once Stop has cleared the interface.
//
// Progress: at each tick the main thread computes the time estimate (ProgressSample) and hands
// it to a small thread of the worker's own, "SlotProg", which reads the driver's completion and
// writes the blend back. The driver answers those calls only between two requests of the load
// (one request is in flight per mainframe, and a block's reply can take seconds), so the main
// thread never makes them itself: its event loop keeps running while a block is under way.
// The writer takes only the latest estimate; it ends with the stop.
//
// Run state: 1 running, 2 stop requested (no further row is started), 0 ended.
#pragma once

#include "firmware_package.h"
#include "slot_row.h"
#include "upgrade_ui.h"

#include "SorvaneDriver.h"

#include <comrt/unknown.h>
#include <os/thread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flashwright {

class CSlotThread {
public:
    static constexpr uint32_t kStopTimeoutMs = 20000;  // the bound of a thread stop
    static constexpr uint32_t kWritingFlashDelayMs = 200;

    // Collects the rows of `moduleIndex` that are marked and have an image, and starts the
    // thread. `loader` is the mainframe's image loader (marshalled for the thread); `ui`
    // receives the posted statuses until Stop.
    static HRESULT Create(int moduleIndex, const std::vector<CSlotRow>& rows, IImageLoader* loader, IUpgradeUi* ui,
                          const CFirmwarePackage& package, std::unique_ptr<CSlotThread>* worker);
    ~CSlotThread();  // Stop(kStopTimeoutMs) unless stopped

    int ModuleIndex() const { return moduleIndex_; }
    int TotalDuration() const { return totalDuration_; }
    uint64_t TotalBytes() const { return totalBytes_; }
    const std::vector<int>& RowIndices() const { return rowIndices_; }

    // Main thread, at each tick: the worker's progress in seconds; also has the blended
    // completion written back to the driver's progress interface (by the worker's progress
    // writer, without waiting for it).
    int ProgressSample(uint64_t nowMs);
    bool IsDone() const;
    // After IsDone: whether the load of each of RowIndices() failed.
    std::vector<bool> Failures() const;
    // After IsDone: for each failed load, what the driver's error information said (or "").
    std::vector<std::string> FailureReasons() const;
    // Requests the stop, clears the interface posts go to, and waits up to timeoutMs for the
    // thread to end. False when it did not end in time (it then goes on alone).
    bool Stop(uint32_t timeoutMs);

private:
    struct Shared;
    struct ProgressWriter;
    CSlotThread() = default;

    int moduleIndex_ = 0;
    std::vector<int> rowIndices_;
    uint64_t totalBytes_ = 0;
    int totalDuration_ = 0;
    std::shared_ptr<ProgressWriter> writer_;  // none when the driver offers no progress interface
    os::Thread writerThread_;                 // let go, like the worker, when it outlives its stop
    std::shared_ptr<Shared> shared_;
    os::Thread thread_;  // a thread that outlives its stop is let go (it holds only shared_)
    bool stopped_ = false;
};

}  // namespace flashwright

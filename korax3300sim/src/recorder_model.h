// The simulated recorder 1 and its channels 1 to 4: the settings the hardware owns, the
// acquisition state driven by the commands and the clock, the sample rings, and the handlers of
// every recorder and channel request (the tables of request_table.h point here).
//
// Acquisition states (what 0x1035 reports), with the function of each move:
//   1. idle (0) -> running (1): Command (Run 4096); the trigger is armed.
//   2. running, armed -> running, triggered: Advance, triggerDelayMs after the start, or the
//      manual trigger 4239 (Command).
//   3. running, triggered -> idle: Advance, recordMs after the trigger; the sweep's L samples
//      are appended to every channel's ring.
//   4. running -> idle: Command (Stop 4098, Abort 4099); nothing is recorded.
#pragma once

#include "request_table.h"

#include <korax3300sim/acquisition.h>

#include <chrono>
#include <map>
#include <optional>
#include <span>

namespace korax3300sim {

class MainframeModel;

class RecorderModel {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    RecorderModel();
    // The channel (1 to 4) the request being handled is addressed to.
    void Address(uint32_t channel) { addressed_ = channel; }
    uint32_t Addressed() const { return addressed_; }
    ChannelStatus& Channel() { return status_.channels[addressed_ - 1]; }

    // Brings the acquisition up to `now` (moves 2 and 3).
    void Advance(TimePoint now, const AcquisitionConfig& config);
    // Run, Stop, Abort, Pause and the manual trigger (moves 1, 2 and 4).
    void Command(uint32_t code, TimePoint now, const AcquisitionConfig& config);

    // What a sample read of channel c at ring position r (samples) gives; `initial` samples were
    // recorded before the first sweep.
    int16_t SampleAt(uint32_t channel, uint64_t ring, uint32_t seed, uint64_t initial) const;
    // Whether the latest acquisition saw its trigger, and how many triggers it saw.
    bool LastTriggered() const { return lastTriggered_; }
    uint32_t TriggerCount() const { return triggerCount_; }

    RecorderStatus& Status() { return status_; }
    const RecorderStatus& Status() const { return status_; }
    // Whether the cable is to be pulled at this request (pull-at knob); counts the code.
    bool PullNow(uint32_t code, const AcquisitionConfig& config);

private:
    RecorderStatus status_;
    uint32_t addressed_ = 1;
    bool running_ = false;
    bool triggered_ = false;
    bool lastTriggered_ = false;
    uint32_t triggerCount_ = 0;
    TimePoint start_{};
    TimePoint triggerAt_{};
    std::map<uint32_t, uint32_t> pullSeen_;
};

// Every recorder and channel request passes here before its handler, for the pull-at knob.
bool PullCableNow(MainframeModel& m, uint32_t code, Response& out);
template <RequestHandler Handler, uint32_t Code>
void CheckedRequest(MainframeModel& m, std::span<const Param> p, Response& out) {
    if (!PullCableNow(m, Code, out)) Handler(m, p, out);
}

// The request tables of recorder 1 and of its channels (recorder_model.cpp, channel_model.cpp).
extern const RequestKind kRecorderRequestTable[];
extern const size_t kRecorderRequestCount;
extern const RequestKind kChannelRequestTable[];
extern const size_t kChannelRequestCount;

}  // namespace korax3300sim

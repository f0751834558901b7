// The simulated recorder: acquisition states, sample rings and the recorder's requests; see
// recorder_model.h. The channels' requests are in channel_model.cpp.
#include "recorder_model.h"

#include "mainframe_model.h"
#include "message_codes.h"

#include <algorithm>
#include <cstdio>

namespace korax3300sim {

namespace {

// Answers the recorder's requests and keeps its acquisition up to date. A table entry leads to a
// wrapper that first checks whether the cable is to be pulled and otherwise runs the handler,
// which reads or changes the RecorderStatus held by the mainframe's model and writes the reply.
// The recorder has no timer: its state moves only when somebody passes in the time, so handlers
// that depend on the acquisition bring it up to date before they look at it. Samples are not
// stored either; a read computes them from the count of samples written so far.
enum RecorderCode : uint32_t {
    kGetSweep = 0x10AC,
    kAcquisitionState = 0x1035,
    kTriggerState = 0x1036,
    kSetSweep = 0x2022,
    kSetTimebase = 0x201B,
    kGetTimebase = 0x1039,
    kSetExternalTrigger = 0x2024,
    kTriggerStatus = 0x30B8,
    kSetStorage = 0x203E,
    kGetCalibrationInfo = 0x30E7,
    kSetCalibrationInfo = 0x30E8,
    kRun = 4096,
    kStop = 4098,
    kAbort = 4099,
    kManualTrigger = 4239,
    kPause = 4242,
};

// At this divider SetTimebase still arrives at a highFrequency of 1.0.
constexpr uint32_t kMaxDivider = 100000000;

RecorderModel& Rec(MainframeModel& m) { return m.Recorder(); }

void Advance(MainframeModel& m) { Rec(m).Advance(std::chrono::steady_clock::now(), m.Config().acquisition); }

void GetSweep(MainframeModel& m, std::span<const Param>, Response& out) {
    const RecorderStatus& s = Rec(m).Status();
    out.reply = MessageWriter(kGetSweep).Int(0).Int(s.sweepLength).Int(s.postTriggerCount).Take();
}

// The acquisition is brought up to date first, so a sweep whose time has passed no longer blocks
// the write. A running one does, because Advance appends sweepLength samples at the end and would
// otherwise count a length set midway.
void SetSweep(MainframeModel& m, std::span<const Param> p, Response& out) {
    Advance(m);
    if (Rec(m).Status().state != 0) {
        out.reply = ErrorReply(kErrorBadParameters, kSetSweep, "acquisition running");
        return;
    }
    int32_t length = p[1].i, post = p[2].i;
    // A sweep longer than the ring would overwrite its own beginning. Both values are checked
    // before either is stored, so a refused request changes nothing.
    if (length < 1 || length > int32_t(kRingSamples) || post < 0) {
        out.reply = ErrorReply(kErrorBadParameters, kSetSweep, "sweep length out of range");
        return;
    }
    Rec(m).Status().sweepLength = length;
    Rec(m).Status().postTriggerCount = post;
    out.reply = MessageWriter(kSetSweep).Take();
}

void AcquisitionState(MainframeModel& m, std::span<const Param>, Response& out) {
    Advance(m);
    out.reply = MessageWriter(kAcquisitionState).Int(Rec(m).Status().state).Take();
}

void TriggerState(MainframeModel& m, std::span<const Param>, Response& out) {
    Advance(m);
    out.reply = MessageWriter(kTriggerState).Int(Rec(m).Status().triggerState).Take();
}

void SetTimebase(MainframeModel& m, std::span<const Param> p, Response& out) {
    // The divider is taken whatever the mask says, and highFrequency follows from it: divider 4
    // gives 25000000.
    int32_t divider = p[4].i;
    // The test for values below 1 comes first, so the cast to unsigned only sees positive numbers.
    if (divider < 1 || uint32_t(divider) > kMaxDivider) {
        m.Log("timebase: divider " + std::to_string(divider) + " refused");
        out.reply = ErrorReply(kErrorBadParameters, kSetTimebase, "divider out of range");
        return;
    }
    RecorderStatus& s = Rec(m).Status();
    uint32_t mask = uint32_t(p[0].i);
    s.divider = divider;
    s.highFrequency = 100000000.0 / divider;
    // The mask covers only these two fields: mask 0x4 stores p[3] as the clock source and leaves
    // lowFrequency alone.
    if (mask & 0x2) s.lowFrequency = p[2].d;
    if (mask & 0x4) s.clockSource = p[3].i;
    out.reply = MessageWriter(kSetTimebase).Take();
}

void GetTimebase(MainframeModel& m, std::span<const Param>, Response& out) {
    const RecorderStatus& s = Rec(m).Status();
    out.reply = MessageWriter(kGetTimebase)
                    .Int(0)
                    .Double(s.highFrequency).Int(0)
                    .Double(s.lowFrequency).Int(0)
                    .Int(s.clockSource).Int(0)
                    .Int(s.divider).Int(0)
                    .Take();
}

void SetExternalTrigger(MainframeModel& m, std::span<const Param> p, Response& out) {
    Rec(m).Status().externalTriggerIn = p[1].i != 0;
    out.reply = MessageWriter(kSetExternalTrigger).Take();
}

void TriggerStatus(MainframeModel& m, std::span<const Param>, Response& out) {
    Advance(m);
    const RecorderStatus& s = Rec(m).Status();
    // The first value stays 1 after the sweep has ended: triggerState is then back at 0, but
    // LastTriggered holds until the next Run.
    out.reply = MessageWriter(kTriggerStatus)
                    .Int(s.triggerState == 2 || Rec(m).LastTriggered() ? 1 : 0)
                    .Int(int32_t(Rec(m).TriggerCount()))
                    .Int(0)
                    .Int(s.externalTriggerIn ? 1 : 0)
                    .Take();
}

// Each mask bit lets one parameter through: mask 0x5 stores storageMode and timeHistory only. A
// mask of 0 changes nothing and is still acknowledged.
void SetStorage(MainframeModel& m, std::span<const Param> p, Response& out) {
    RecorderStatus& s = Rec(m).Status();
    uint32_t mask = uint32_t(p[0].i);
    if (mask & 0x1) s.storageMode = p[1].i;
    if (mask & 0x2) s.recordingMode = p[2].i;
    if (mask & 0x4) s.timeHistory = p[3].d;
    if (mask & 0x8) s.postTriggerTime = p[4].d;
    out.reply = MessageWriter(kSetStorage).Take();
}

void GetCalibrationInfo(MainframeModel& m, std::span<const Param>, Response& out) {
    MessageWriter w(kGetCalibrationInfo);
    w.Int(0);
    for (const std::string& s : Rec(m).Status().calibration) w.String(s).Int(0);
    out.reply = w.Take();
}

void SetCalibrationInfo(MainframeModel& m, std::span<const Param> p, Response& out) {
    uint32_t mask = uint32_t(p[0].i);
    // Bit i guards the string after the mask at p[1 + i], so mask 0x5 stores p[1] in
    // calibration[0] and p[3] in calibration[2].
    for (size_t i = 0; i < 4; ++i)
        if (mask & (1u << i)) Rec(m).Status().calibration[i] = p[1 + i].s;
    out.reply = MessageWriter(kSetCalibrationInfo).Take();
}

// A handler is not told which code it serves, so each command gets its own instance. The reply is
// the same whether or not the command changed the state.
template <uint32_t Code>
void AcquisitionCommand(MainframeModel& m, std::span<const Param>, Response& out) {
    Rec(m).Command(Code, std::chrono::steady_clock::now(), m.Config().acquisition);
    out.reply = MessageWriter(Code).Take();
}

// The code appears twice: as the key FindRequest compares, and as a template argument that tells
// CheckedRequest which code to count for the pull-at knob.
#define KORAX_SIM_ROW(code, name, layout, handler) {code, name, layout, &CheckedRequest<&handler, code>}

}  // namespace

// On true the response holds an action but no reply, and CheckedRequest skips the handler, so the
// request leaves the recorder's state as it was.
bool PullCableNow(MainframeModel& m, uint32_t code, Response& out) {
    if (!m.Recorder().PullNow(code, m.Config().acquisition)) return false;
    char buf[80];
    std::snprintf(buf, sizeof buf, "pulling the cable at request 0x%04X (pull-at knob)", code);
    m.Log(buf);
    out.action = DeviceAction::PullCable;
    return true;
}

extern const RequestKind kRecorderRequestTable[];
// The order of rows does not matter for distinct codes; of two rows with the same code,
// FindRequest would return the first.
const RequestKind kRecorderRequestTable[] = {
    KORAX_SIM_ROW(kGetSweep, "read sweep settings", "", GetSweep),
    KORAX_SIM_ROW(kAcquisitionState, "acquisition state", "", AcquisitionState),
    KORAX_SIM_ROW(kTriggerState, "trigger state", "", TriggerState),
    KORAX_SIM_ROW(kSetSweep, "write sweep", "III", SetSweep),
    KORAX_SIM_ROW(kSetTimebase, "write timebase", "IDDII", SetTimebase),
    KORAX_SIM_ROW(kGetTimebase, "read timebase", "I", GetTimebase),
    KORAX_SIM_ROW(kSetExternalTrigger, "write external trigger in", "II", SetExternalTrigger),
    KORAX_SIM_ROW(kTriggerStatus, "trigger status", "I", TriggerStatus),
    KORAX_SIM_ROW(kSetStorage, "write storage settings", "IIIDD", SetStorage),
    KORAX_SIM_ROW(kGetCalibrationInfo, "read recorder calibration information", "I", GetCalibrationInfo),
    KORAX_SIM_ROW(kSetCalibrationInfo, "write recorder calibration information", "ISSSS", SetCalibrationInfo),
    KORAX_SIM_ROW(kRun, "run", "", AcquisitionCommand<kRun>),
    KORAX_SIM_ROW(kStop, "stop", "", AcquisitionCommand<kStop>),
    KORAX_SIM_ROW(kAbort, "abort", "", AcquisitionCommand<kAbort>),
    KORAX_SIM_ROW(kPause, "pause", "", AcquisitionCommand<kPause>),
    KORAX_SIM_ROW(kManualTrigger, "manual trigger", "", AcquisitionCommand<kManualTrigger>),
};
extern const size_t kRecorderRequestCount;
// Other files see the array without its size, so the count has to be taken here.
const size_t kRecorderRequestCount = std::size(kRecorderRequestTable);

// --- RecorderModel ---

RecorderModel::RecorderModel() {
    for (size_t i = 0; i < 4; ++i) {
        ChannelStatus& c = status_.channels[i];
        char buf[16];
        // Gives AMP0000001 to AMP0000004, while channelSelect counts from 0 to 3.
        std::snprintf(buf, sizeof buf, "AMP%07zu", i + 1);
        c.serial = buf;
        c.channelSelect = int32_t(i);
    }
}

// Both steps can happen in one call. With a trigger delay of 100 ms and recordMs 50, a first call
// 200 ms after the start triggers, appends the sweep and ends idle.
void RecorderModel::Advance(TimePoint now, const AcquisitionConfig& config) {
    if (!running_) return;
    // Without a triggerDelayMs the recorder stays armed until a manual trigger or a stop.
    if (!triggered_ && config.triggerDelayMs && now >= start_ + std::chrono::milliseconds(*config.triggerDelayMs)) {
        triggered_ = true;
        ++triggerCount_;
        // The planned time is used, not now, so a late call does not lengthen the recording.
        triggerAt_ = start_ + std::chrono::milliseconds(*config.triggerDelayMs);
        status_.triggerState = 2;
        lastTriggered_ = true;
    }
    if (triggered_ && now >= triggerAt_ + std::chrono::milliseconds(config.recordMs)) {
        for (ChannelStatus& c : status_.channels) c.written += uint64_t(status_.sweepLength);
        ++status_.sweeps;
        running_ = false;
        status_.state = 0;
        status_.triggerState = 0;
    }
}

void RecorderModel::Command(uint32_t code, TimePoint now, const AcquisitionConfig& config) {
    // A sweep that is already due is finished and counted before the command acts, so a late Stop
    // does not discard it.
    Advance(now, config);
    switch (code) {
    case kRun:
        // A second Run neither restarts the clock nor clears the trigger count.
        if (running_) break;
        running_ = true;
        triggered_ = false;
        lastTriggered_ = false;
        triggerCount_ = 0;
        start_ = now;
        status_.state = 1;
        status_.triggerState = 1;
        // With a delay of 0 the trigger comes within the Run itself, and with recordMs 0 as well
        // the whole sweep does.
        Advance(now, config);
        break;
    case kManualTrigger:
        if (running_ && !triggered_) {
            triggered_ = true;
            ++triggerCount_;
            triggerAt_ = now;
            status_.triggerState = 2;
        }
        break;
    case kStop:
    case kAbort:
        running_ = false;
        status_.state = 0;
        status_.triggerState = 0;
        break;
    default: break;  // pause: the simulated recorder keeps recording
    }
    // Covers the manual trigger, which does not set lastTriggered_ itself. A run stopped before
    // its trigger leaves it false.
    if (triggered_) lastTriggered_ = true;
}

// Channels count from 1. As an example, take a ring of 8 with 10 samples written: position 3 gives
// back = (9 - 3 + 8) % 8 = 6, hence sample 3, and position 1 gives back = 0, hence sample 9, which
// has overwritten sample 1.
int16_t RecorderModel::SampleAt(uint32_t channel, uint64_t ring, uint32_t seed, uint64_t initial) const {
    uint64_t written = initial + status_.channels[channel - 1].written;
    if (written == 0) return 0;
    // The newest sample k < written with k = ring (mod kRingSamples); none yet: 0.
    uint64_t back = (written - 1 - ring % kRingSamples + kRingSamples) % kRingSamples;
    // The position has not been reached yet: with 3 samples written in a ring of 8, position 5
    // gives back = 5, more than 2.
    if (back > written - 1) return 0;
    return SampleValue(seed, channel, written - 1 - back);
}

bool RecorderModel::PullNow(uint32_t code, const AcquisitionConfig& config) {
    auto it = config.pullAt.find(code);
    // Requests are counted for codes without an entry too. An entry of 3 matches the third request
    // with that code and not the fourth.
    uint32_t seen = ++pullSeen_[code];
    return it != config.pullAt.end() && seen == it->second;
}

}  // namespace korax3300sim

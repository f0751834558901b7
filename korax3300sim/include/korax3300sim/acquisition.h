// The simulated recorder of a Korax3300 mainframe: how its acquisitions behave (knobs), what it
// holds (status, for tests), and the samples it records, generated from a seed so that a test
// can compute every value it must read back.
//
// Samples: each channel c (1 to 4) has a ring of kRingSamples 16-bit samples (its block of
// 0x10000000 bytes in the recorder's memory). Every finished sweep of length L appends L samples
// to every channel's ring; the k-th sample a channel ever recorded (k from 0, counted from the
// mainframe's attach plus `initialWritten`) has the value SampleValue(seed, c, k) and lies at
// ring position k mod kRingSamples.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korax3300sim {

inline constexpr uint32_t kBlockBytes = 0x10000000;
inline constexpr uint32_t kRingSamples = kBlockBytes / 2;
// The most samples one read request may ask for.
inline constexpr uint32_t kMaxChunkSamples = 0x100000;

// A sine per channel (amplitude 6000 + 2000 c codes, period 50 + 25 c samples) plus noise of
// -3 ... 3 codes from a hash of (seed, channel, k).
int16_t SampleValue(uint32_t seed, uint32_t channel, uint64_t k);

struct AcquisitionConfig {
    uint32_t seed = 1;                 // sample generator seed
    // Time from the start command until the trigger arrives; none: only a manual trigger.
    std::optional<uint32_t> triggerDelayMs = 20;
    // Time from the trigger until the sweep is recorded and the recorder is idle again.
    uint32_t recordMs = 50;
    // Samples every channel had recorded before the first sweep (puts the write position near
    // the end of the ring to test wrapping).
    uint64_t initialWritten = 0;
    // Request code -> the request of that code (counted from 1) at which the cable is pulled
    // instead of answering.
    std::map<uint32_t, uint32_t> pullAt;
};

struct ChannelStatus {
    int32_t mode = 0;
    bool enabled = true;
    std::string name;
    int32_t primaryColor = 0, secondaryColor = 0;
    int32_t inputCoupling = 0, signalCoupling = 0;
    double span = 20, offset = 0, gain = 11;
    int32_t filterType = 5;
    double trackingRatio = 25, filterFrequency = 10000000;
    int32_t triggerModeCode = 0;
    int32_t primaryCode = 0, secondaryCode = 0;
    double primaryLevel = 1, secondaryLevel = -1;
    int32_t direction = 0;
    int32_t channelSelect = 0;
    bool powerEnabled = true, outputEnabled = true;
    int32_t powerStatus = 0;
    int32_t amplifierId = 0xFFFF;
    int32_t rateClass = 100;
    std::string serial;
    std::array<std::string, 4> calibration;  // dates, laboratories
    std::map<int32_t, double> calValues;
    bool calibrationMode = false;
    uint64_t written = 0;                    // samples recorded so far
};

struct RecorderStatus {
    int32_t state = 0;            // what 0x1035 reports now: 0 idle, 1 running, 3 stopped
    int32_t triggerState = 0;     // 0 idle, 1 armed, 2 triggered
    int32_t sweepLength = 100000;
    int32_t postTriggerCount = 80003;  // as sent, with the 3
    int32_t divider = 1;
    double highFrequency = 100000000, lowFrequency = 0;
    int32_t clockSource = 0;
    bool externalTriggerIn = true;
    int32_t storageMode = 1, recordingMode = 0;
    double timeHistory = 10, postTriggerTime = 2;
    uint32_t sweeps = 0;          // sweeps recorded since attach
    std::array<std::string, 4> calibration;
    std::array<ChannelStatus, 4> channels;
};

}  // namespace korax3300sim

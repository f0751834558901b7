// The requests of the simulated channels 1 to 4: the settings the hardware owns, calibration
// values and information, amplifier power, scaling, the write position and chunked sample reads.
// The state lives in RecorderModel (recorder_model.h); each handler works on the channel the
// request is addressed to.
#include "mainframe_model.h"
#include "message_codes.h"
#include "recorder_model.h"

namespace korax3300sim {

namespace {

// Each code is used twice: the table at the end of the file maps it to a handler, and the handler
// puts the same code into its reply. A new request therefore needs an entry here, a handler, and a
// table row whose layout matches the parameters the handler reads.
enum ChannelCode : uint32_t {
    kGetCommon = 0x103D,
    kSetCommon = 0x201C,
    kGetCoupling = 0x1040,
    kSetCoupling = 0x201D,
    kGetRange = 0x104A,
    kSetRange = 0x2021,
    kGetFilter = 0x104E,
    kSetFilter = 0x2023,
    kGetTrigger = 0x1058,
    kSetTrigger = 0x2028,
    kGetCalInfo = 0x106C,
    kSetCalInfo = 0x2030,
    kGetCalValue = 0x107E,
    kSetCalValue = 0x2035,
    kSetCalMode = 0x1085,
    kGetCalMode = 0x1086,
    kGetInfo = 0x1087,
    kSetInfo = 0x2036,
    kGetPower = 0x10A9,
    kSetPower = 0x203D,
    kScaling = 0x1082,
    kSamples = 0x1034,
};

// The scaling the channel reports with 0x1082, relative to its range: Y0 in half spans above the
// centre, YStep in half spans per code (full scale is 30000 codes), and the average code.
constexpr double kY0 = 0.001;
// With the default span of 20 a half span is 10, so one code is 10 / 30000 and code 15000 lies 5
// above code 0.
constexpr double kYStep = 1.0 / 30000.0;
// A fixed number, not computed from recorded samples, so a test must not expect it to follow the
// signal.
constexpr double kAverageCode = 1500.0;

// The marker of a sample read in the first parameter of 0x1034.
constexpr int32_t kReadMarker = 0xFFFF;

// Gives the live state of the channel the request is addressed to, not a copy: what a Set handler
// writes through it is what the matching Get handler reports next.
ChannelStatus& Ch(MainframeModel& m) { return m.Recorder().Channel(); }

// The reply follows each value with a 0 and begins with one more 0, so values do not sit at the
// indexes SetCommon reads them from.
void GetCommon(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetCommon)
                    .Int(0)
                    .Int(c.mode).Int(0)
                    .Int(c.enabled ? 1 : 0).Int(0)
                    .String(c.name).Int(0)
                    .Int(c.primaryColor).Int(0)
                    .Int(c.secondaryColor).Int(0)
                    .Int(0).Int(0)
                    .Take();
}

// Bit n of the mask in p[0] selects p[n + 1]; fields whose bit is clear keep their value. Mask 0x5
// changes the mode and the name only. The indexes and the .i or .s members follow the layout
// "IIISIII" in the table, where the string is at index 3; change both together.
void SetCommon(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    uint32_t mask = uint32_t(p[0].i);
    if (mask & 0x1) c.mode = p[1].i;
    if (mask & 0x2) c.enabled = p[2].i != 0;
    if (mask & 0x4) c.name = p[3].s;
    if (mask & 0x8) c.primaryColor = p[4].i;
    if (mask & 0x10) c.secondaryColor = p[5].i;
    out.reply = MessageWriter(kSetCommon).Take();
}

// Only the two couplings come from the channel's state; the three doubles are constants, so
// writing them with SetCoupling does not change this reply.
void GetCoupling(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetCoupling)
                    .Int(0).Int(0)
                    .Int(c.inputCoupling).Int(0)
                    .Int(c.signalCoupling).Int(0)
                    .Double(0.1).Int(0)
                    .Double(0).Int(0)
                    .Double(1000000).Int(0)
                    .Take();
}

// Here the mask is the second parameter, not the first as in SetCommon, so bit n selects p[n + 2].
void SetCoupling(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    uint32_t mask = uint32_t(p[1].i);
    if (mask & 0x1) c.inputCoupling = p[2].i;
    if (mask & 0x2) c.signalCoupling = p[3].i;
    out.reply = MessageWriter(kSetCoupling).Take();
}

void GetRange(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    // The limits are derived from span and offset rather than stored. Span 20 with offset 5 gives
    // upper 5 and lower -15; their distance is the span whatever the offset is.
    double upper = c.span / 2 - c.offset, lower = -c.offset - c.span / 2;
    out.reply = MessageWriter(kGetRange)
                    .Int(0).Int(0)
                    .Double(upper).Int(0)
                    .Double(lower).Int(0)
                    .Double(upper).Int(0)
                    .Double(lower).Int(0)
                    .Double(c.span).Int(0)
                    .Double(c.offset).Int(0)
                    .Double(c.gain).Int(0)
                    .Int(0).Int(0)
                    .Take();
}

// Has no mask: span, offset and gain are replaced together. The limits sent in p[2] to p[5] are
// ignored, because GetRange works them out again.
void SetRange(MainframeModel& m, std::span<const Param> p, Response& out) {
    double span = p[6].d;
    // Written as a negated test so that NaN, which fails every comparison, is refused too. It runs
    // before anything is stored, so a refused request leaves the old range intact.
    if (!(span > 0 && span <= 1000)) {
        out.reply = ErrorReply(kErrorBadParameters, kSetRange, "span out of range");
        return;
    }
    ChannelStatus& c = Ch(m);
    c.span = span;
    c.offset = p[7].d;
    c.gain = p[8].d;
    out.reply = MessageWriter(kSetRange).Take();
}

// The constant 1 stands at the place of p[3] in SetFilter, a parameter that handler does not
// store.
void GetFilter(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetFilter)
                    .Int(0).Int(0)
                    .Int(c.filterType).Int(0)
                    .Int(1).Int(0)
                    .Double(c.trackingRatio).Int(0)
                    .Double(c.filterFrequency).Int(0)
                    .Take();
}

void SetFilter(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    // Bit n selects p[n + 2], as in SetCoupling. Bit 0x2 is accepted but changes nothing.
    uint32_t mask = uint32_t(p[1].i);
    if (mask & 0x1) c.filterType = p[2].i;
    if (mask & 0x4) c.trackingRatio = p[4].d;
    if (mask & 0x8) c.filterFrequency = p[5].d;
    out.reply = MessageWriter(kSetFilter).Take();
}

void GetTrigger(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetTrigger)
                    .Int(c.triggerModeCode).Int(0)
                    .Double(c.primaryLevel).Int(0)
                    .Double(c.secondaryLevel).Int(0)
                    .Int(c.direction).Int(0)
                    .Double(0).Int(0)
                    .Int(0).Int(0)
                    .Double(0).Int(0)
                    .Int(c.channelSelect).Int(0)
                    .Take();
}

// Without a mask, every stored trigger field is overwritten, so the sender must supply them all.
// The primary and secondary codes are kept in the channel's state but are not part of the
// GetTrigger reply, which carries only the levels.
void SetTrigger(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    c.triggerModeCode = p[1].i;
    c.primaryCode = p[2].i;
    c.secondaryCode = p[3].i;
    c.primaryLevel = p[4].d;
    c.secondaryLevel = p[5].d;
    c.direction = p[6].i;
    c.channelSelect = p[10].i;
    out.reply = MessageWriter(kSetTrigger).Take();
}

void GetCalInfo(MainframeModel& m, std::span<const Param>, Response& out) {
    MessageWriter w(kGetCalInfo);
    w.Int(0);
    for (const std::string& s : Ch(m).calibration) w.String(s).Int(0);
    out.reply = w.Take();
}

void SetCalInfo(MainframeModel& m, std::span<const Param> p, Response& out) {
    uint32_t mask = uint32_t(p[0].i);
    // Bit i replaces string i, which arrives in p[1 + i]: mask 0x5 replaces the first and third
    // strings and keeps the other two.
    for (size_t i = 0; i < 4; ++i)
        if (mask & (1u << i)) Ch(m).calibration[i] = p[1 + i].s;
    out.reply = MessageWriter(kSetCalInfo).Take();
}

void GetCalValue(MainframeModel& m, std::span<const Param> p, Response& out) {
    const auto& values = Ch(m).calValues;
    auto it = values.find(p[0].i);
    // A value that was never written reads as 1.0 for ids 1 and 101 and as 0.0 for other ids.
    // Using find instead of operator[] keeps a read from adding an entry to the map.
    double v = it != values.end() ? it->second : (p[0].i == 1 || p[0].i == 101) ? 1.0 : 0.0;
    out.reply = MessageWriter(kGetCalValue).Double(v).Take();
}

// Accepts any id; a second write to the same id replaces the first.
void SetCalValue(MainframeModel& m, std::span<const Param> p, Response& out) {
    Ch(m).calValues[p[0].i] = p[1].d;
    out.reply = MessageWriter(kSetCalValue).Take();
}

void SetCalMode(MainframeModel& m, std::span<const Param> p, Response& out) {
    Ch(m).calibrationMode = p[0].i != 0;
    out.reply = MessageWriter(kSetCalMode).Take();
}

void GetCalMode(MainframeModel& m, std::span<const Param>, Response& out) {
    out.reply = MessageWriter(kGetCalMode).Int(Ch(m).calibrationMode ? 1 : 0).Take();
}

// Only the serial and the rate class come from the channel's state; the three empty strings are
// constant.
void GetInfo(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetInfo)
                    .Int(0)
                    .String("").Int(0)
                    .String(c.serial).Int(0)
                    .String("").Int(0)
                    .String("").Int(0)
                    .Int(c.rateClass).Int(0)
                    .Take();
}

void SetInfo(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    // The bits do not follow the parameter positions here: 0x2 selects p[2], but 0x4 selects p[5],
    // after the four strings.
    uint32_t mask = uint32_t(p[0].i);
    if (mask & 0x2) c.serial = p[2].s;
    if (mask & 0x4) c.rateClass = p[5].i;
    out.reply = MessageWriter(kSetInfo).Take();
}

void GetPower(MainframeModel& m, std::span<const Param>, Response& out) {
    const ChannelStatus& c = Ch(m);
    out.reply = MessageWriter(kGetPower)
                    .Int(0)
                    .Int(c.powerEnabled ? 1 : 0).Int(0)
                    .Int(c.outputEnabled ? 1 : 0).Int(0)
                    .Int(c.powerStatus).Int(0)
                    .Int(c.amplifierId).Int(0)
                    .Int(0).Int(0)
                    .Take();
}

void SetPower(MainframeModel& m, std::span<const Param> p, Response& out) {
    ChannelStatus& c = Ch(m);
    uint32_t mask = uint32_t(p[0].i);
    if (mask & 0x1) c.powerEnabled = p[1].i != 0;
    if (mask & 0x2) c.outputEnabled = p[2].i != 0;
    // Stored on every request, whatever the mask says, unlike the two switches above.
    c.powerStatus = p[3].i;
    out.reply = MessageWriter(kSetPower).Take();
}

// The answer is the same for every channel, range and recording, so neither the model nor the
// parameters are used.
void Scaling(MainframeModel&, std::span<const Param>, Response& out) {
    out.reply = MessageWriter(kScaling).Double(kAverageCode).Double(kY0).Double(kYStep).Take();
}

// One code serves two requests: with the marker in p[0] it reads p[2] samples from address p[1],
// and with any other value there it reports the write position.
void Samples(MainframeModel& m, std::span<const Param> p, Response& out) {
    RecorderModel& r = m.Recorder();
    // Brings the recorder up to the present first, so that the sample count and the samples below
    // reflect the time of this request.
    r.Advance(std::chrono::steady_clock::now(), m.Config().acquisition);
    const AcquisitionConfig& config = m.Config().acquisition;
    uint32_t channel = r.Addressed();
    const ChannelStatus& c = r.Channel();
    // Addresses are those of the whole recorder memory, with the channels' blocks one after
    // another: channel 3 starts at 0x20000000.
    uint64_t base = uint64_t(channel - 1) * kBlockBytes;
    if (p[0].i != kReadMarker) {
        // The write position: the byte after the newest sample, plus 4, within the block.
        uint64_t written = config.initialWritten + c.written;
        // Two bytes per sample. On channel 2 with 100 samples written, w is 200 and the reported
        // address is 0x10000000 + 204 = 0x100000CC.
        uint64_t w = (written % kRingSamples) * 2;
        // The modulo comes after adding 4, so the address stays inside the channel's block: with w
        // at 0x0FFFFFFE the result is base + 2, not an address in the next channel.
        uint32_t raw = uint32_t(base + (w + 4) % kBlockBytes);
        // The last value becomes 1 once the ring has been filled at least once; samples counted by
        // initialWritten contribute to that.
        out.reply = MessageWriter(kSamples).Int(0).Int(int32_t(raw)).Int(written >= kRingSamples ? 1 : 0).Take();
        return;
    }
    // The address is taken as unsigned and then widened to a signed 64-bit value, so an address
    // below this channel's block gives a negative offset instead of a huge one.
    int64_t offset = int64_t(uint32_t(p[1].i)) - int64_t(base);
    int64_t count = p[2].i;
    // A read may end exactly at the end of the block but does not wrap: at offset 0x0FFFFFFC two
    // samples are allowed and three are refused, so a host must split a read across the ring's
    // end. The count limit also keeps the buffer below at 2 MiB or less.
    if (offset < 0 || offset % 2 != 0 || count < 1 || count > int64_t(kMaxChunkSamples) ||
        offset + 2 * count > int64_t(kBlockBytes)) {
        m.Log("sample read of channel " + std::to_string(channel) + " at " + std::to_string(p[1].i) + " for " +
              std::to_string(count) + " samples: outside the channel's block");
        out.reply = ErrorReply(kErrorBadParameters, kSamples, "read outside the channel's block");
        return;
    }
    BulkArray a;
    a.type = 2;  // 16-bit signed integers
    a.dims = {uint32_t(count), 0, 0};
    a.data.resize(size_t(count) * 2);
    // This is a ring position, not the running number k of the sample: byte offset 204 gives
    // position 102.
    uint64_t first = uint64_t(offset) / 2;
    for (int64_t i = 0; i < count; ++i) {
        // The conversion to unsigned keeps the bit pattern of negative samples, and the low byte
        // goes first: -2 becomes 0xFFFE and is stored as FE FF.
        uint16_t v = uint16_t(r.SampleAt(channel, first + uint64_t(i), config.seed, config.initialWritten));
        a.data[size_t(2 * i)] = uint8_t(v);
        a.data[size_t(2 * i + 1)] = uint8_t(v >> 8);
    }
    out.reply = MessageWriter(kSamples).Int(int32_t(count)).Bulk(std::move(a), std::to_string(count) + " samples").Take();
}

}  // namespace

// The handler is a template argument, so each row gets its own instance of CheckedRequest; the
// code is given to both the row and that instance from one macro argument, which keeps them equal.
#define KORAX_SIM_ROW(code, name, layout, handler) {code, name, layout, &CheckedRequest<&handler, code>}

const RequestKind kChannelRequestTable[] = {
    KORAX_SIM_ROW(kGetCommon, "read channel common settings", "I", GetCommon),
    KORAX_SIM_ROW(kSetCommon, "write channel common settings", "IIISIII", SetCommon),
    KORAX_SIM_ROW(kGetCoupling, "read coupling", "II", GetCoupling),
    KORAX_SIM_ROW(kSetCoupling, "write coupling", "IIIIDDD", SetCoupling),
    KORAX_SIM_ROW(kGetRange, "read input range", "II", GetRange),
    KORAX_SIM_ROW(kSetRange, "write input range", "IIDDDDDDDI", SetRange),
    KORAX_SIM_ROW(kGetFilter, "read filter", "II", GetFilter),
    KORAX_SIM_ROW(kSetFilter, "write filter", "IIIIDD", SetFilter),
    KORAX_SIM_ROW(kGetTrigger, "read trigger levels", "I", GetTrigger),
    KORAX_SIM_ROW(kSetTrigger, "write trigger levels", "IIIIDDIDIDI", SetTrigger),
    KORAX_SIM_ROW(kGetCalInfo, "read calibration information", "I", GetCalInfo),
    KORAX_SIM_ROW(kSetCalInfo, "write calibration information", "ISSSS", SetCalInfo),
    KORAX_SIM_ROW(kGetCalValue, "read calibration value", "I", GetCalValue),
    KORAX_SIM_ROW(kSetCalValue, "write calibration value", "ID", SetCalValue),
    KORAX_SIM_ROW(kSetCalMode, "write calibration mode", "I", SetCalMode),
    KORAX_SIM_ROW(kGetCalMode, "read calibration mode", "", GetCalMode),
    KORAX_SIM_ROW(kGetInfo, "read channel information", "I", GetInfo),
    KORAX_SIM_ROW(kSetInfo, "write channel information", "ISSSSI", SetInfo),
    KORAX_SIM_ROW(kGetPower, "read power control", "I", GetPower),
    KORAX_SIM_ROW(kSetPower, "write power control", "IIII", SetPower),
    KORAX_SIM_ROW(kScaling, "read scaling", "", Scaling),
    KORAX_SIM_ROW(kSamples, "write position or samples", "III", Samples),
};
// Computed from the array, so a new row is counted without a change here.
const size_t kChannelRequestCount = std::size(kChannelRequestTable);

}  // namespace korax3300sim

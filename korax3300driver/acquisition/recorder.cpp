// CRecorder (see recorder.h for the acquisition states).
#include "acquisition/recorder.h"

#include "acquisition/channel.h"
#include "acquisition/date_text.h"
#include "acquisition/info_xml.h"
#include "transport/bulk_array.h"
#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/settings_reply.h"

#include <comrt/bstr.h>
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

namespace korax3300 {
namespace {

// The 32000000-sample acquisition memory of the recorder.
constexpr double kMemorySamples = 32000000.0;
// At most half the 0x10000000-byte memory of a channel's block is handed over.
constexpr uint32_t kMaxHandOverSamples = 134217728;
// The hardware settles this long after it reports a finished acquisition.
constexpr auto kSettleAfterFinish = std::chrono::milliseconds(1600);
// The format word the sweep entry receives before the samples: 16-bit integers.
constexpr LONG kSampleFormat = 0x20001;

// Shared by every recorder of the process: the time the current trigger was first seen (-1:
// none seen) and the number of the next sweep handed over.
std::atomic<double> g_triggerTime{-1.0};
std::atomic<LONG> g_sweepNumber{0};

// T is deduced from both arguments, so the value must have exactly the pointed-to type; that is
// why zeros are written as LONG(0) at the calls. A null pointer means the caller does not want
// this output.
template <class T>
void Set(T* out, T value) {
    if (out) *out = value;
}

// Each call allocates a new string that belongs to the caller. Whatever *out held before is
// overwritten without being freed, so callers pass an empty or uninitialised BSTR.
void SetText(BSTR* out, const std::u16string& text) {
    if (out) *out = comrt::AllocBstr(text);
}

// Texts are kept with a capacity of 64 characters; longer input is cut.
std::u16string Stored(BSTR text) {
    std::u16string s(comrt::View(text));
    // 63 characters plus the closing zero make up the 64: a text of 70 characters keeps its first
    // 63, one of 63 stays as it is.
    if (s.size() > 63) s.resize(63);
    return s;
}


// Modes 2, 3 and 4 pass through; any other value, 0 or 5 for example, is given to the recording as
// 1.
LONG StorageModeForRecording(LONG mode) { return (mode == 2 || mode == 3 || mode == 4) ? mode : 1; }

}  // namespace

// Searches the table from its end and takes the first divider whose rate lies within 5 % of the
// wanted frequency: a wish for 1 MHz accepts rates between 950 kHz and 1.05 MHz, both ends
// excluded. The result is 0 when nothing fits, which includes zero, negative and NaN frequencies,
// because the comparison is then false for every entry.
LONG ChooseClockDivider(double frequency) {
    for (auto it = kRateDividers.rbegin(); it != kRateDividers.rend(); ++it) {
        double f = kBaseClockHz / double(*it);
        if (std::fabs(frequency - f) < 0.05 * frequency) return *it;
    }
    return 0;
}

// The position is the percentage of the sweep that lies before the trigger, and that part is cut
// to whole samples: length 10000 at 25 % leaves 7500, length 1001 at 50 % drops 500.5 to 500 and
// leaves 501. Position 0 gives the whole length, 100 gives 0.
LONG PostTriggerCount(LONG sweepLength, double triggerPosition) {
    return sweepLength - LONG(std::trunc(double(sweepLength) * triggerPosition / 100.0));
}

// Sets up the route and the link before the recorder registers with the host's dispatcher, so that
// a broadcast arriving right after the registration meets a recorder that can already be addressed
// and can send.
CRecorder::CRecorder(CRecorderHost& host)
    : host_(host), dispatcher_(RefPtr<COwnerDispatcher<CRecorder>>::Adopt(new COwnerDispatcher<CRecorder>("RecorderDispatcher"))) {
    Route().CopyFrom(host.HostRoute());
    // The recorder's address is the host's route plus one more hop, so the host's route must be
    // complete when the recorder is built.
    Route().AppendHop(DestRecorder, 1);
    SetLink(host.HostLink());
    std::string serial = host.StoredSerialNumber();
    // The fixed text stands in until GetInfoSettings with bit 0x2 replaces it with the serial
    // number that the host reports.
    serial_ = serial.empty() ? u"IES0000000" : comrt::Utf8ToUtf16(serial);
    // The owner is set before Register makes the dispatcher reachable; the destructor goes the
    // opposite way.
    dispatcher_->SetOwner(this);
    host_.HostDispatcher().Register(DestRecorder, 1, dispatcher_.Get());
}

CRecorder::~CRecorder() {
    // Teardown starts by taking the dispatcher out of the host's, then cuts its way back to this
    // object, and only then drops the recording and the channels, which a late broadcast could
    // otherwise still touch.
    host_.HostDispatcher().Unregister(dispatcher_.Get());
    dispatcher_->SetOwner(nullptr);
    recording_.Reset();
    channels_.clear();
}

// Passes a new link on to the channels that exist already; channels made later take it from
// EnsureChannels. Both work under the lock, so a channel created at the same moment cannot end up
// with the old link.
void CRecorder::SetLink(CMfCommunication* link) {
    std::lock_guard lock(lock_);
    CMessageSender::SetLink(link);
    for (auto& c : channels_) c->SetLink(link);
}

// Creates the four channels on first need; later calls return at once. Once made, the channels
// stay until the destructor, which is why other methods may keep plain pointers to them after
// releasing the lock.
void CRecorder::EnsureChannels() {
    std::lock_guard lock(lock_);
    if (!channels_.empty()) return;
    for (size_t i = 0; i < 4; ++i) {
        auto c = std::make_unique<CChannel>(*this, i);
        c->SetLink(Link());
        channels_.push_back(std::move(c));
    }
}

// The index counts from 0 here, while Channel counts from 1. An index above 3 makes at() throw
// std::out_of_range, so input from a client must be checked before it gets here.
CChannel& CRecorder::ChannelAt(size_t index) {
    EnsureChannels();
    return *channels_.at(index);
}

// --- channels ---

HRESULT CRecorder::NumChannels(LONG* count) {
    if (!count) return E_POINTER;
    EnsureChannels();
    *count = 4;
    return S_OK;
}

// Hands out a borrowed pointer: the recorder keeps ownership and the pointer is good for as long
// as the recorder lives. For an index outside 1 to 4 the output is null.
HRESULT CRecorder::Channel(LONG index, CChannel** channel) {
    if (!channel) return E_POINTER;
    *channel = nullptr;
    if (index < 1 || index > 4) return E_INVALIDARG;
    *channel = &ChannelAt(size_t(index - 1));
    return S_OK;
}

// The calibration channels are the same four objects as the ordinary channels, with the same
// numbering.
HRESULT CRecorder::NumCalibrationChannels(LONG* count) { return NumChannels(count); }
HRESULT CRecorder::CalibrationChannel(LONG index, CChannel** channel) { return Channel(index, channel); }

// The recorder has no event channels, and NumTimerCounterChannels answers through this method too,
// so its count is also 0.
HRESULT CRecorder::NumEventChannels(LONG* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CRecorder::NumTimerCounterChannels(LONG* count) { return NumEventChannels(count); }

// --- sweep ---

HRESULT CRecorder::SendSweep(LONG mask) {
    LONG length, post;
    {
        std::lock_guard lock(lock_);
        length = sweep_.length;
        post = PostTriggerCount(length, sweep_.position);
        // Kept for HandOver, which derives the pre-trigger time from the count that was last put
        // together for the device, not from settings changed since then.
        lastPostTriggerCount_ = post;
    }
    CMessage m(recorder_codes::kSetSweep);
    m.AddInt(mask);
    m.AddInt(length);
    // The device works with a count that is 3 higher than the driver's, and GetSweepSettings takes
    // the 3 off again. Length 10000 at 25 % gives a count of 7500 and sends 7503; reading back,
    // 10000 - 7503 + 3 = 2500, which is 25 % again.
    m.AddInt(post + 3);
    CReply reply;
    return Request(m, &reply);
}

// Stores the values named by Mask, sends length and position if either is concerned, then reads
// the sweep back so that the event reports what the device took. When a request fails the method
// returns without an event, but the stored values stay changed.
HRESULT CRecorder::SetSweepSettings(LONG Mask, LONG SweepLength, double TriggerPosition, double Delay,
                                    VortaSweepMode Mode, VARIANT_BOOL SweepCountEnabled, LONG SweepCount,
                                    LONG SlowSweepLength, double SlowTriggerPosition) {
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) sweep_.length = std::clamp(SweepLength, kMinSweepLength, kMaxSweepLength);
        // std::clamp hands a NaN back unchanged, and PostTriggerCount could not turn that into an
        // integer; hence the separate test.
        if (Mask & 0x2) sweep_.position = std::isnan(TriggerPosition) ? 0.0 : std::clamp(TriggerPosition, 0.0, 100.0);
        if (Mask & 0x4) sweep_.delay = Delay;
        if (Mask & 0x8) {
            sweep_.mode = Mode == VortaSweepMode_Delayed ? 0 : LONG(Mode);
            // A normal sweep has no pre-trigger part. Adding bit 0x2 makes sure the position of 0
            // is sent even when the caller changed nothing but the mode.
            if (Mode == VortaSweepMode_Normal) {
                sweep_.position = 0;
                Mask |= 0x2;
            }
        }
        if (Mask & 0x10) sweep_.countEnabled = SweepCountEnabled;
        if (Mask & 0x20) sweep_.count = SweepCount;
        if (Mask & 0x40) sweep_.slowLength = SlowSweepLength;
        if (Mask & 0x80) sweep_.slowPosition = SlowTriggerPosition;
    }
    // Length and position are the two sweep values the device receives; the remaining ones live in
    // the driver alone, so a change of those sends nothing.
    if (Mask & 0x3) {
        if (HRESULT hr = SendSweep(Mask); FAILED(hr)) return hr;
    }
    LONG length = 0;
    double position = 0;
    // The call matters for its effect on sweep_, which it refreshes from the device and which
    // FireSweepChanged then reports; the two local outputs are not used further.
    if (HRESULT hr = GetSweepSettings(255, &length, nullptr, &position, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        FAILED(hr))
        return hr;
    FireSweepChanged();
    return S_OK;
}

// Copies the settings under the lock and fires after releasing it. Receivers run on this thread
// and may call back into the recorder, so the lock must not be held while they do.
void CRecorder::FireSweepChanged() {
    SweepSettings s;
    {
        std::lock_guard lock(lock_);
        s = sweep_;
    }
    Fire(&CRecorderEventReceiver::SweepSettingsChanged, LONG(0xFFFF), s.length, LONG(0), s.position, LONG(0),
         s.delay, LONG(0), VortaSweepMode(s.mode), LONG(0), s.countEnabled, LONG(0), s.count, LONG(0), s.slowLength,
         LONG(0), s.slowPosition, LONG(0));
}

// Asks the device whatever Mask says and refreshes the stored length and position each time; Mask
// merely selects which outputs are written. Delay, mode, counts and the slow sweep come from the
// driver's own state.
HRESULT CRecorder::GetSweepSettings(LONG Mask, LONG* SweepLength, LONG* LengthConflict, double* TriggerPosition,
                                    LONG* PositionConflict, double* Delay, LONG* DelayConflict, VortaSweepMode* Mode,
                                    LONG* ModeConflict, VARIANT_BOOL* SweepCountEnabled,
                                    LONG* SweepCountEnabledConflict, LONG* SweepCount, LONG* SweepCountConflict,
                                    LONG* SlowSweepLength, LONG* SlowLengthConflict, double* SlowTriggerPosition,
                                    LONG* SlowPositionConflict) {
    CMessage m(recorder_codes::kGetSweep);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // The first number of the reply is skipped; length and post-trigger count follow it in this
    // order.
    reply.ReadInt();
    int32_t length = reply.ReadInt();
    int32_t post = reply.ReadInt();
    // The device's values are bounded before they become settings.
    length = std::clamp<int32_t>(length, 0, kMaxSweepLength);
    SweepSettings s;
    {
        std::lock_guard lock(lock_);
        sweep_.length = length;
        // Undoes the 3 added by SendSweep: length 1000 with a reported count of 1003 gives 0 %.
        // Length 0 is handled apart because it would divide by zero, and the subtraction is done
        // in double so that an extreme count cannot overflow an integer.
        sweep_.position =
            length == 0 ? 0.0 : std::clamp((double(length) - double(post) + 3.0) * 100.0 / double(length), 0.0, 100.0);
        s = sweep_;
    }
    // Writes a value and its conflict flag together when the bit is set, and leaves both untouched
    // otherwise. The flag is 0 each time, since a single recorder cannot disagree with itself.
    auto item = [Mask](LONG bit, auto* out, auto value, LONG* conflict) {
        if (!(Mask & bit)) return;
        Set(out, value);
        Set(conflict, LONG(0));
    };
    item(0x1, SweepLength, s.length, LengthConflict);
    item(0x2, TriggerPosition, s.position, PositionConflict);
    item(0x4, Delay, s.delay, DelayConflict);
    item(0x8, Mode, VortaSweepMode(s.mode), ModeConflict);
    item(0x10, SweepCountEnabled, s.countEnabled, SweepCountEnabledConflict);
    item(0x20, SweepCount, s.count, SweepCountConflict);
    item(0x40, SlowSweepLength, s.slowLength, SlowLengthConflict);
    item(0x80, SlowTriggerPosition, s.slowPosition, SlowPositionConflict);
    return S_OK;
}

HRESULT CRecorder::GetSweepCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            switch (bit) {
            case 0x1: return CCapability::Long(VortaSettingUsage_SelectableWhenIdle, 0, kMaxSweepLength, 1, VortaEntryType_Edit);
            case 0x2: return CCapability::Double(VortaSettingUsage_SelectableWhenIdle, 0, 100, 0.1, VortaEntryType_Edit);
            // The list offers modes 0 and 1, which agrees with SetSweepSettings storing the
            // delayed mode as 0.
            case 0x8:
                return CCapability::Long(VortaSettingUsage_SelectableWhenIdle, 0, 1, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {0, 1}, {VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle});
            // SetSweepSettings keeps the values behind these bits, but SendSweep never transmits
            // them, so clients are told that they are not supported.
            case 0x4: case 0x20: case 0x40: case 0x80: return CCapability::NotSupported(VortaSettingType_R8);
            case 0x10: return CCapability::NotSupported(VortaSettingType_BOOL);
            default: return CCapability::NotSupported(VortaSettingType_I4);
            }
        },
        KORAX_CAPABILITY_ARGS);
}

// --- common ---

void CRecorder::FireCommonChanged(LONG mask) {
    // The BStr objects own their copies until the event has been delivered, so receivers get texts
    // that a rename on another thread cannot change under them.
    comrt::BStr name, group;
    VARIANT_BOOL enabled;
    {
        std::lock_guard lock(lock_);
        name.Attach(comrt::AllocBstr(name_));
        group.Attach(comrt::AllocBstr(groupName_));
        enabled = enabled_;
    }
    Fire(&CRecorderEventReceiver::CommonSettingsChanged, mask, name.Get(), LONG(0), group.Get(), LONG(0), enabled,
         LONG(0));
}

// The name exists in the driver alone: nothing is sent and the call cannot fail. The event is
// fired even when Mask names no setting.
HRESULT CRecorder::SetCommonSettings(LONG Mask, BSTR Name) {
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) name_ = Stored(Name);
    }
    FireCommonChanged(Mask);
    return S_OK;
}

HRESULT CRecorder::GetCommonSettings(LONG Mask, BSTR* Name, LONG* NameConflict) {
    // Cutting the mask down to the name keeps the extended method from looking at the group and
    // enabled outputs, which are null here.
    return GetCommonSettingsEx(Mask & 0x1, Name, NameConflict, nullptr, nullptr, nullptr, nullptr);
}

HRESULT CRecorder::SetCommonSettingsEx(LONG Mask, BSTR Name, BSTR GroupName, VARIANT_BOOL Enabled) {
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) name_ = Stored(Name);
        if (Mask & 0x2) groupName_ = Stored(GroupName);
        if (Mask & 0x4) enabled_ = Enabled;
    }
    FireCommonChanged(Mask);
    return S_OK;
}

HRESULT CRecorder::GetCommonSettingsEx(LONG Mask, BSTR* Name, LONG* NameConflict, BSTR* GroupName,
                                       LONG* GroupNameConflict, VARIANT_BOOL* Enabled, LONG* EnabledConflict) {
    std::lock_guard lock(lock_);
    // The comma operator ties the conflict flag to the same condition as the value; splitting the
    // line into two statements would need braces.
    if (Mask & 0x1) SetText(Name, name_), Set(NameConflict, LONG(0));
    if (Mask & 0x2) SetText(GroupName, groupName_), Set(GroupNameConflict, LONG(0));
    if (Mask & 0x4) Set(Enabled, enabled_), Set(EnabledConflict, LONG(0));
    return S_OK;
}

HRESULT CRecorder::GetCommonCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            switch (bit) {
            case 0x1: case 0x2: return CCapability::Text(VortaSettingUsage_Fixed, 1, 32);
            case 0x4:
                return CCapability::Boolean(VortaSettingUsage_SelectableWhenIdle, CCapability::ListKind::Bool,
                                            VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle);
            default: return CCapability::NotSupported(VortaSettingType_I4);
            }
        },
        KORAX_CAPABILITY_ARGS);
}

// --- timebase ---

HRESULT CRecorder::SetTimebaseSettings(LONG Mask, double High, double Low, VortaClockSource Source) {
    LONG divider;
    {
        std::lock_guard lock(lock_);
        divider = timebase_.divider;
    }
    // Removing bit 0x8 means the divider passed along is not taken over as a setting; it just
    // fills the parameter. With bit 0x1 the divider is derived from High anyway.
    return SetTimebaseSettingsEx(Mask & 0x7, High, Low, Source, divider);
}

// Stores the new values, sends the complete timebase, then reads it back so that the event carries
// the rate the hardware really runs at instead of the one asked for.
HRESULT CRecorder::SetTimebaseSettingsEx(LONG Mask, double High, double Low, VortaClockSource Source,
                                         LONG Divider) {
    TimebaseSettings t;
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) {
            timebase_.high = High;
            // The frequency decides the divider. A frequency without a table entry within 5 %
            // gives divider 0, and that is what goes out in the message.
            timebase_.divider = ChooseClockDivider(High);
        }
        if (Mask & 0x2) timebase_.low = Low;
        if (Mask & 0x4) timebase_.clockSource = Source;
        // An explicit divider counts only when no frequency is given in the same call; with both
        // bits set the frequency wins.
        if ((Mask & 0x8) && !(Mask & 0x1)) timebase_.divider = Divider;
        t = timebase_;
    }
    CMessage m(recorder_codes::kSetTimebase);
    m.AddInt(Mask);
    m.AddDouble((Mask & 0x1) ? High : t.high);
    m.AddDouble((Mask & 0x2) ? Low : t.low);
    m.AddInt(t.clockSource);
    m.AddInt(t.divider);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    double high = 0, low = 0;
    VortaClockSource source{};
    LONG divider = 0;
    // Mask is passed on unchanged, so a value whose bit is missing stays 0 in the event below.
    // Receivers have to go by the event's mask before using a value.
    if (HRESULT hr = GetTimebaseSettingsEx(Mask, &high, nullptr, &low, nullptr, &source, nullptr, &divider, nullptr);
        FAILED(hr))
        return hr;
    Fire(&CRecorderEventReceiver::TimebaseSettingsChanged, Mask, high, LONG(0), low, LONG(0), source, LONG(0),
         divider, LONG(0));
    return S_OK;
}

HRESULT CRecorder::GetTimebaseSettings(LONG Mask, double* High, LONG* HighConflict, double* Low, LONG* LowConflict,
                                       VortaClockSource* Source, LONG* SourceConflict) {
    // There is no output for the divider here, so its bit is removed; the stored divider is
    // refreshed all the same.
    return GetTimebaseSettingsEx(Mask & ~LONG(0x8), High, HighConflict, Low, LowConflict, Source, SourceConflict,
                                 nullptr, nullptr);
}

// Trusts the device for the divider alone and calculates the sampling rate from it. The low rate
// and the clock source handed out are the driver's stored values, not those in the reply.
HRESULT CRecorder::GetTimebaseSettingsEx(LONG Mask, double* High, LONG* HighConflict, double* Low,
                                         LONG* LowConflict, VortaClockSource* Source, LONG* SourceConflict,
                                         LONG* Divider, LONG* DividerConflict) {
    CMessage m(recorder_codes::kGetTimebase);
    // A mask containing 0x8000, such as the 0xFFFF used by SetDefaultSettings, sends 0 here; any
    // other mask sends 1.
    m.AddInt((Mask & 0x8000) ? 0 : 1);
    CSettingsReply reply(0x8);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    double ignoredHigh = 0, ignoredLow = 0;
    LONG ignoredSource = 0, divider = 0;
    // The first three settings are read and dropped to get to the divider, so these calls must
    // stay, and stay in this order, although their values go unused.
    reply.ReadSetting(0x1, &ignoredHigh);
    reply.ReadSetting(0x2, &ignoredLow);
    reply.ReadSetting(0x4, &ignoredSource);
    if (HRESULT hr = reply.ReadSetting(0x8, &divider); FAILED(hr)) return hr;
    // A divider outside the table's range would make the frequency meaningless (or infinite).
    if (divider < 1 || divider > kRateDividers.back()) {
        LogEntry("Recorder: the device reports the clock divider %d", int(divider));
        return E_FAIL;
    }
    std::lock_guard lock(lock_);
    timebase_.divider = divider;
    if (Mask & 0x1) {
        // The exact rate replaces the wanted one: a divider of 4 gives a quarter of the base
        // clock, even if the client asked for a frequency a few per cent beside it.
        timebase_.high = timebase_.baseClock / double(divider);
        Set(High, timebase_.high), Set(HighConflict, LONG(0));
    }
    if (Mask & 0x2) Set(Low, timebase_.low), Set(LowConflict, LONG(0));
    if (Mask & 0x4) Set(Source, VortaClockSource(timebase_.clockSource)), Set(SourceConflict, LONG(0));
    if (Mask & 0x8) Set(Divider, divider), Set(DividerConflict, LONG(0));
    return S_OK;
}

HRESULT CRecorder::GetTimebaseCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1) {
                std::vector<double> f;
                // The list follows the order of the divider table, and the vector of states below
                // must have one entry per frequency.
                for (LONG d : kRateDividers) f.push_back(kBaseClockHz / double(d));
                std::vector<VortaEntryEnabled> s(f.size(), VortaEntryEnabled_WhenIdle);
                return CCapability::Double(VortaSettingUsage_SelectableWhenIdle, 1, 100000000, 0, VortaEntryType_List)
                    .List(CCapability::ListKind::Double, std::move(f), std::move(s));
            }
            if (bit == 0x2) return CCapability::NotSupported(VortaSettingType_R8);
            if (bit == 0x4) return CCapability::NotSupported(VortaSettingType_I4, true);
            return CCapability::NotSupported(VortaSettingType_I4);
        },
        KORAX_CAPABILITY_ARGS);
}

// Resets the driver's state first and then sends each group with a full mask, stopping at the
// first failure. After a failure the driver holds the defaults while the device may have taken
// just some of them; the caller learns this from the result.
HRESULT CRecorder::SetDefaultSettings(VortaGuiMode guiMode) {
    EnsureChannels();
    {
        std::lock_guard lock(lock_);
        sweep_ = SweepSettings{};
        timebase_ = TimebaseSettings{};
        triggerBus_ = TriggerBusSettings{};
        storage_ = StorageSettings{};
        name_ = u"Recorder A";
        groupName_ = u"Group1";
        enabled_ = 1;
        state_ = 0;
        // An accepted command that has not been carried out yet is dropped here.
        pendingCommand_.reset();
        oneShot_ = 0;
        startTime_ = 0;
        lastPostTriggerCount_ = 1;
    }
    // The values to send come from fresh default objects, because the members may be changed by
    // another thread once the lock is released, and the setters below write to them as well.
    const TimebaseSettings t;
    const SweepSettings s;
    const TriggerBusSettings b;
    const StorageSettings st;
    // The full mask includes bit 0x1, so the divider is worked out from the default frequency and
    // the divider argument is not used.
    HRESULT hr = SetTimebaseSettingsEx(0xFFFF, t.high, t.low, VortaClockSource(t.clockSource), t.divider);
    if (SUCCEEDED(hr))
        hr = SetSweepSettings(0xFFFF, s.length, s.position, s.delay, VortaSweepMode(s.mode), s.countEnabled, s.count,
                              s.slowLength, s.slowPosition);
    if (SUCCEEDED(hr))
        hr = SetTriggerBusSettings(0xFFFF, VortaTriggerBusMode(b.modes[0]), VortaTriggerBusMode(b.modes[1]),
                                   VortaTriggerBusMode(b.modes[2]), VortaTriggerBusMode(b.modes[3]), b.externalIn,
                                   b.externalOut, b.autoTrigger, b.alarmOut);
    if (SUCCEEDED(hr))
        hr = SetStorageSettings(0xFFFF, VortaStorageMode(st.storageMode), VortaRecordingMode(st.recordingMode),
                                st.timeHistory, st.postTriggerTime);
    // The channels come last, and one that fails keeps the following ones from being reset.
    for (size_t i = 0; SUCCEEDED(hr) && i < 4; ++i) hr = ChannelAt(i).SetDefaultSettings(guiMode);
    return hr;
}

// --- trigger bus ---

HRESULT CRecorder::SetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode MasterSlave, VortaTriggerBusMode Bus1,
                                         VortaTriggerBusMode Bus2, VortaTriggerBusMode Bus3, VARIANT_BOOL ExtIn,
                                         VARIANT_BOOL ExtOut, VARIANT_BOOL AutoTrigger, VARIANT_BOOL AlarmOut) {
    {
        std::lock_guard lock(lock_);
        // The order of the array matches mask bits 0x1, 0x2, 0x4 and 0x8, which the loop below
        // relies on.
        const VortaTriggerBusMode modes[4] = {MasterSlave, Bus1, Bus2, Bus3};
        for (int i = 0; i < 4; ++i)
            if (MaskBit & (1 << i)) triggerBus_.modes[size_t(i)] = modes[i];
        if (MaskBit & 0x10) triggerBus_.externalIn = ExtIn;
        if (MaskBit & 0x20) triggerBus_.externalOut = ExtOut;
        if (MaskBit & 0x40) triggerBus_.autoTrigger = AutoTrigger;
        if (MaskBit & 0x80) triggerBus_.alarmOut = AlarmOut;
    }
    // The external input is the one trigger bus setting that goes to the device; the others are
    // kept in the driver.
    if (MaskBit & 0x10) {
        CMessage m(recorder_codes::kSetExternalTrigger);
        m.AddInt(MaskBit);
        // An automation true is -1, the device is given 1.
        m.AddInt(ExtIn ? 1 : 0);
        CReply reply;
        if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    }
    VortaTriggerBusMode modes[4] = {};
    // Starts from the caller's value because GetTriggerBusSettings writes the external input only
    // when bit 0x10 is set; without the bit the event repeats what was passed in.
    VARIANT_BOOL in = ExtIn, out = 0, autoT = 0, alarm = 0;
    if (HRESULT hr = GetTriggerBusSettings(MaskBit, &modes[0], nullptr, &modes[1], nullptr, &modes[2], nullptr,
                                           &modes[3], nullptr, &in, nullptr, &out, nullptr, &autoT, nullptr, &alarm,
                                           nullptr);
        FAILED(hr))
        return hr;
    Fire(&CRecorderEventReceiver::TriggerBusSettingsChanged, MaskBit, modes[0], LONG(0), modes[1], LONG(0), modes[2],
         LONG(0), modes[3], LONG(0), in, LONG(0), out, LONG(0), autoT, LONG(0), alarm, LONG(0));
    return S_OK;
}

// Fills four numbers that are used in three ways: Progress takes a non-zero value among the first
// three as a trigger, GetTriggerBusSettings reads the fourth as the external input, and HandOver
// passes all four to the recording. If the request fails, *status is left as it was.
HRESULT CRecorder::ReadTriggerStatus(std::array<int32_t, 4>* status) {
    CMessage m(recorder_codes::kTriggerStatus);
    m.AddInt(0);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    for (int32_t& v : *status) v = reply.ReadInt();
    return S_OK;
}

HRESULT CRecorder::GetTriggerBusSettings(LONG MaskBit, VortaTriggerBusMode* MasterSlave, LONG* MasterSlaveConflict,
                                         VortaTriggerBusMode* Bus1, LONG* Bus1Conflict, VortaTriggerBusMode* Bus2,
                                         LONG* Bus2Conflict, VortaTriggerBusMode* Bus3, LONG* Bus3Conflict,
                                         VARIANT_BOOL* ExtIn, LONG* ExtInConflict, VARIANT_BOOL* ExtOut,
                                         LONG* ExtOutConflict, VARIANT_BOOL* AutoTrigger, LONG* AutoTriggerConflict,
                                         VARIANT_BOOL* AlarmOut, LONG* AlarmOutConflict) {
    // The external input is the one value asked from the device, and the request is finished
    // before the lock is taken, so other threads are not held up by a slow reply.
    if (MaskBit & 0x10) {
        std::array<int32_t, 4> status{};
        if (HRESULT hr = ReadTriggerStatus(&status); FAILED(hr)) return hr;
        Set(ExtIn, VARIANT_BOOL(status[3] ? VARIANT_TRUE : VARIANT_FALSE));
    }
    std::lock_guard lock(lock_);
    // From here on Mask plays no part: the stored modes and switches and all conflict flags are
    // written wherever the caller gave a pointer.
    Set(MasterSlave, VortaTriggerBusMode(triggerBus_.modes[0]));
    Set(Bus1, VortaTriggerBusMode(triggerBus_.modes[1]));
    Set(Bus2, VortaTriggerBusMode(triggerBus_.modes[2]));
    Set(Bus3, VortaTriggerBusMode(triggerBus_.modes[3]));
    Set(ExtOut, triggerBus_.externalOut);
    Set(AutoTrigger, triggerBus_.autoTrigger);
    Set(AlarmOut, triggerBus_.alarmOut);
    for (LONG* c : {MasterSlaveConflict, Bus1Conflict, Bus2Conflict, Bus3Conflict, ExtInConflict, ExtOutConflict,
                    AutoTriggerConflict, AlarmOutConflict})
        Set(c, LONG(0));
    return S_OK;
}

HRESULT CRecorder::GetTriggerBusCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x10)
                return CCapability::Boolean(VortaSettingUsage_SelectableWhenIdle, CCapability::ListKind::Variant,
                                            VortaEntryEnabled_Always, VortaEntryEnabled_Always);
            if (bit >= 0x20 && bit <= 0x80) return CCapability::NotSupported(VortaSettingType_BOOL);
            return CCapability::NotSupported(VortaSettingType_I4, true);
        },
        KORAX_CAPABILITY_ARGS);
}

// --- information ---

HRESULT CRecorder::SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion) {
    // The identity texts are settings of the host, so the recorder passes the change on and keeps
    // nothing; its own copies are renewed by the next GetInfoSettings.
    return host_.SetInfoSettings(Mask, PhysicalName, SerialNumber, Type, SoftwareVersion);
}

// Fetches the texts from the host and refreshes the recorder's copies, from which
// InformationElement and CreateRecording later work. CreateRecording calls it with null outputs
// just for this refresh.
HRESULT CRecorder::GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                                   LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                                   LONG* SoftwareVersionConflict) {
    comrt::BStr physical, serial, type, version;
    VARIANT_BOOL c[4] = {};
    // The host is called without the lock; the copies are replaced afterwards in one go. After a
    // failure the old copies remain.
    HRESULT hr = host_.GetInfoSettings(Mask & 0xF, physical.GetAddressOf(), &c[0], serial.GetAddressOf(), &c[1],
                                       type.GetAddressOf(), &c[2], version.GetAddressOf(), &c[3]);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    if (Mask & 0x2) serial_ = Stored(serial.Get());
    if (Mask & 0x4) type_ = Stored(type.Get());
    if (Mask & 0x8) softwareVersion_ = Stored(version.Get());
    // The host reports conflicts as automation booleans, where true is -1; the comparison turns
    // that into the 1 this interface hands out.
    if (Mask & 0x1) SetText(PhysicalName, physicalName_), Set(PhysicalNameConflict, LONG(c[0] != 0));
    if (Mask & 0x2) SetText(SerialNumber, serial_), Set(SerialNumberConflict, LONG(c[1] != 0));
    if (Mask & 0x4) SetText(Type, type_), Set(TypeConflict, LONG(c[2] != 0));
    if (Mask & 0x8) SetText(SoftwareVersion, softwareVersion_), Set(SoftwareVersionConflict, LONG(c[3] != 0));
    return S_OK;
}

HRESULT CRecorder::GetInfoCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(MaskBit, InfoTextCapability, KORAX_CAPABILITY_ARGS);
}

// --- storage ---

HRESULT CRecorder::SetStorageSettings(LONG Mask, VortaStorageMode StorageMode, VortaRecordingMode RecordingMode,
                                      double RecordingTimeHistory, double PostTriggerRecordingTime) {
    StorageSettings s;
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) storage_.storageMode = StorageMode;
        if (Mask & 0x2) storage_.recordingMode = RecordingMode;
        if (Mask & 0x4) storage_.timeHistory = RecordingTimeHistory;
        if (Mask & 0x8) storage_.postTriggerTime = PostTriggerRecordingTime;
        s = storage_;
    }
    CMessage m(recorder_codes::kSetStorage);
    m.AddInt(Mask);
    m.AddInt(s.storageMode);
    m.AddInt(s.recordingMode);
    m.AddDouble(s.timeHistory);
    m.AddDouble(s.postTriggerTime);
    CReply reply;
    HRESULT hr = Request(m, &reply);
    // Anything but S_OK is logged and not passed on: the method still returns S_OK, no event is
    // fired and storage_ keeps the new values. As a result SetDefaultSettings carries on with the
    // channels when the device does not take the storage settings.
    if (hr == S_OK)
        Fire(&CRecorderEventReceiver::StorageSettingsChanged, Mask, VortaStorageMode(s.storageMode), LONG(0),
             VortaRecordingMode(s.recordingMode), LONG(0), s.timeHistory, LONG(0), s.postTriggerTime, LONG(0));
    else
        LogEntry("Recorder: storage settings not taken by the device (0x%08X)", unsigned(hr));
    return S_OK;
}

HRESULT CRecorder::GetStorageSettings(LONG Mask, VortaStorageMode* StorageMode, LONG* StorageModeConflict,
                                      VortaRecordingMode* RecordingMode, LONG* RecordingModeConflict,
                                      double* RecordingTimeHistory, LONG* RecordingTimeHistoryConflict,
                                      double* PostTriggerRecordingTime, LONG* PostTriggerRecordingTimeConflict) {
    // Answered from the driver's copy without a request, so it also works, with the values last
    // set, while the device cannot be reached.
    std::lock_guard lock(lock_);
    if (Mask & 0x1) Set(StorageMode, VortaStorageMode(storage_.storageMode)), Set(StorageModeConflict, LONG(0));
    if (Mask & 0x2) Set(RecordingMode, VortaRecordingMode(storage_.recordingMode)), Set(RecordingModeConflict, LONG(0));
    if (Mask & 0x4) Set(RecordingTimeHistory, storage_.timeHistory), Set(RecordingTimeHistoryConflict, LONG(0));
    if (Mask & 0x8) Set(PostTriggerRecordingTime, storage_.postTriggerTime), Set(PostTriggerRecordingTimeConflict, LONG(0));
    return S_OK;
}

HRESULT CRecorder::GetStorageCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1) {
                CCapability c = CCapability::Long(VortaSettingUsage_Fixed, 0, 0, 1, VortaEntryType_List);
                // The storage mode is fixed to the single list entry 1, so the limits and the step
                // are emptied and no range is reported beside the list.
                c.lower.Clear();
                c.upper.Clear();
                c.step.Clear();
                return c.List(CCapability::ListKind::Long, {1}, {VortaEntryEnabled_Always});
            }
            if (bit == 0x2)
                return CCapability::Long(VortaSettingUsage_SelectableWhenIdle, 0, 3, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {0, 1, 3},
                          {VortaEntryEnabled_Always, VortaEntryEnabled_Always, VortaEntryEnabled_Always});
            return CCapability::NotSupported(VortaSettingType_R8);
        },
        KORAX_CAPABILITY_ARGS);
}

// --- calibration information ---

HRESULT CRecorder::GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict,
                                      DATE* VerificationDate, LONG* VerificationDateConflict, BSTR* CalibrationLab,
                                      LONG* CalibrationLabConflict, BSTR* VerificationLab,
                                      LONG* VerificationLabConflict) {
    CMessage m(recorder_codes::kGetCalibrationInfo);
    m.AddInt(Mask);
    CSettingsReply reply(0xF);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    return ReadCalibrationInfo(reply, Mask, CalibrationDate, CalibrationDateConflict, VerificationDate,
                               VerificationDateConflict, CalibrationLab, CalibrationLabConflict, VerificationLab,
                               VerificationLabConflict);
}

HRESULT CRecorder::SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                                      BSTR VerificationLab) {
    CMessage m(recorder_codes::kSetCalibrationInfo);
    // All four values travel in each message; the mask tells which of them are meant.
    m.AddInt(Mask);
    m.AddDate(CalibrationDate);
    m.AddDate(VerificationDate);
    m.AddString(CalibrationLab);
    m.AddString(VerificationLab);
    return Request(m, nullptr);
}

// --- acquisition ---

HRESULT CRecorder::ControlAcquisition(VortaAcquisitionCommand command) {
    {
        std::lock_guard lock(lock_);
        // There is room for one command: a second one given before ExecutePendingCommand has run
        // replaces the first. Nothing is sent here, so S_OK and the event mean that the command
        // was accepted, not that it was carried out.
        pendingCommand_ = command;
    }
    Fire(&CRecorderEventReceiver::AcquisitionCommandAccepted);
    return S_OK;
}

HRESULT CRecorder::ManualTrigger() { return ControlAcquisition(VortaAcquisitionCommand_ManualTrigger); }

// Leaves *state untouched when the request fails, so callers set it to a known value beforehand.
HRESULT CRecorder::ReadHardwareState(int32_t* state) {
    CMessage m(recorder_codes::kAcquisitionState);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    *state = reply.ReadInt();
    return S_OK;
}

HRESULT CRecorder::AcquisitionState(VortaAcquisitionState* state) {
    if (!state) return E_POINTER;
    int32_t hw = 0;
    if (HRESULT hr = ReadHardwareState(&hw); FAILED(hr)) return hr;
    // A one-shot is started with the same request as a run, so the hardware reports 1 for both;
    // the remembered flag turns that 1 into 2. Other hardware states pass through unchanged.
    std::lock_guard lock(lock_);
    *state = VortaAcquisitionState(hw == 1 && oneShot_ ? 2 : hw);
    return S_OK;
}

HRESULT CRecorder::TriggerState(VortaTriggerState* state) {
    if (!state) return E_POINTER;
    CMessage m(recorder_codes::kTriggerState);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    *state = VortaTriggerState(reply.ReadInt());
    return S_OK;
}

// Carries out the command left by ControlAcquisition. *started becomes true only when a run or
// one-shot was really started, and without a pending command the method does nothing and returns
// S_OK.
HRESULT CRecorder::ExecutePendingCommand(bool* started) {
    if (started) *started = false;
    std::optional<LONG> pending;
    {
        std::lock_guard lock(lock_);
        // Taking the command out and clearing the slot in one step means it is tried once: a
        // command whose request fails is not repeated at the next call.
        pending = std::exchange(pendingCommand_, std::nullopt);
    }
    if (!pending) return S_OK;
    LONG command = *pending;
    if (command == VortaAcquisitionCommand_ManualTrigger) {
        // The command's value serves as the message code. The braces are needed: with round
        // brackets this line would declare a function instead of a message.
        CMessage m{uint32_t(command)};
        CReply reply;
        (void)Request(m, &reply);
        return S_OK;
    }
    bool starts = command == VortaAcquisitionCommand_Run || command == VortaAcquisitionCommand_OneShot;
    if (starts) {
        // Length and position go out again before each start. This also renews
        // lastPostTriggerCount_, so HandOver calculates with the count that belongs to this sweep.
        if (HRESULT hr = SendSweep(3); FAILED(hr)) return hr;
    }
    {
        std::lock_guard lock(lock_);
        oneShot_ = command == VortaAcquisitionCommand_OneShot ? 1 : 0;
    }
    // The device gets the run code for a one-shot as well; the difference between the two is kept
    // in oneShot_ and state_.
    CMessage m(command == VortaAcquisitionCommand_OneShot ? uint32_t(VortaAcquisitionCommand_Run) : uint32_t(command));
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    int32_t hw = 0;
    (void)ReadHardwareState(&hw);
    // These numbers steer PollAcquisition: 1 and 2 wait for a sweep to finish and be handed over,
    // 3 waits for the hardware to come to rest after a stop, and 0 means there is nothing to
    // watch.
    LONG state = command == VortaAcquisitionCommand_Run       ? 1
                 : command == VortaAcquisitionCommand_OneShot ? 2
                 : command == VortaAcquisitionCommand_Stop    ? 3
                                                              : 0;
    {
        std::lock_guard lock(lock_);
        state_ = state;
        // Kept in whole seconds; Progress measures the elapsed time from here, so its estimates
        // move in steps of one second.
        if (starts) startTime_ = int64_t(std::time(nullptr));
    }
    Fire(&CRecorderEventReceiver::AcquisitionStateChanged, VortaAcquisitionState(state));
    if (starts) {
        // Forgets the trigger of the sweep before, otherwise Progress would count the new
        // post-trigger part from an old time.
        g_triggerTime.store(-1.0);
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // tm_year counts from 1900 and tm_yday from 0, hence the two additions: the first day of
        // February is reported as day 32. The time of day is given in seconds, 13:05:10 being
        // 47110.
        host_.ReportAcquisitionStart(local.tm_year + 1900, local.tm_yday + 1,
                                     double(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec));
        if (started) *started = true;
    }
    return S_OK;
}

double CRecorder::HighSamplingFrequency() {
    std::lock_guard lock(lock_);
    return timebase_.high;
}

// Estimates how full the acquisition memory is from the elapsed time, the sampling rate and the
// trigger status, since no request asks the device for a fill level. An adjustment of 0 is used
// during the acquisition; HandOver passes 1 to 4 while it empties the channels.
void CRecorder::Progress(double adjustment) {
    double length, position, f;
    int64_t start;
    {
        std::lock_guard lock(lock_);
        length = double(sweep_.length);
        position = sweep_.position;
        f = timebase_.high;
        start = startTime_;
    }
    double pre = length * position / 100.0;
    double post = length - pre;
    // The percentage of the memory that this sweep takes up when full: 8000000 samples are 25 %.
    double fill = length * 100.0 / kMemorySamples;
    double t = double(int64_t(std::time(nullptr)) - start);
    host_.ReportAcquisitionTimes(t);
    std::array<int32_t, 4> status{};
    // A status that cannot be read counts as not triggered; the failure is left for
    // PollAcquisition to notice when it next reads the hardware state.
    bool triggered = SUCCEEDED(ReadTriggerStatus(&status)) && (status[0] || status[1] || status[2]);
    double memory;
    VortaTriggerState state;
    LONG count;
    // A sweep without a pre-trigger (or post-trigger) part has that part full at once.
    if (triggered) {
        double expected = -1.0;
        // Stores the time only while it is still -1, so the first poll that sees the trigger fixes
        // the moment and later polls measure from it.
        g_triggerTime.compare_exchange_strong(expected, t);
        double since = t - g_triggerTime.load();
        // Time since the trigger against the time the post-trigger part needs: 1000000 samples at
        // 100 kHz take 10 s, so 4 s after the trigger the share is 0.4, and with a position of 25
        // % the sweep is 25 + 0.4 × 75 = 55 % full.
        double share = post > 0 ? std::min(1.0, since * f / post) : 1.0;
        memory = position + share * (100.0 - position);
        state = VortaTriggerState_Triggered;
        count = 1;
    } else {
        // Without a trigger the remembered time is cleared, so the next trigger starts its own
        // count.
        g_triggerTime.store(-1.0);
        // Until the trigger comes, the pre-trigger part fills and then stays full: the estimate
        // climbs to the trigger position and waits there.
        double share = pre > 0 ? std::min(1.0, f * t / pre) : 1.0;
        memory = position * share;
        state = VortaTriggerState_Armed;
        count = 0;
    }
    // While the data is handed over no trigger event is fired; the level sinks by a quarter per
    // channel instead, from 75 % of its value after the first to 0 after the fourth.
    if (adjustment == 0)
        Fire(&CRecorderEventReceiver::TriggerStateChanged, state, count, VARIANT_BOOL(0));
    else
        memory -= memory * adjustment * 0.25;
    // Turns the share of the sweep into a share of the whole memory: a sweep that takes 25 % of it
    // and is half full is reported as 12.5.
    Fire(&CRecorderEventReceiver::UpdateAcquisitionMemoryStatus, fill / 100.0 * memory, VARIANT_BOOL(0),
         VARIANT_BOOL(0));
    host_.ReportAcquisitionDuration(int64_t(t * 1000.0));
}

// A finished acquisition is shown as complete, given time to settle and handed over to the
// recording; any other ending just resets what clients see. Both paths close the recording at the
// end, so one recording covers one acquisition.
void CRecorder::EndAcquisition(bool finished, std::optional<VortaTriggerState> triggerState) {
    if (finished) {
        Progress(0);
        Fire(&CRecorderEventReceiver::TriggerStateChanged, triggerState.value_or(VortaTriggerState_Idle), LONG(1),
             VARIANT_BOOL(0));
        // Blocks the calling thread without holding the lock. state_ still has its old value
        // meanwhile, so the recorder does not count as idle before the data can be read.
        std::this_thread::sleep_for(kSettleAfterFinish);
        {
            std::lock_guard lock(lock_);
            state_ = 0;
        }
        Fire(&CRecorderEventReceiver::AcquisitionStateChanged, VortaAcquisitionState_Idle);
        (void)HandOver();  // a failure is logged and told to the recording
        host_.ReportAcquisitionDuration(0);
        Fire(&CRecorderEventReceiver::UpdateAcquisitionMemoryStatus, 0.0, VARIANT_BOOL(0), VARIANT_BOOL(0));
    } else {
        host_.ReportAcquisitionDuration(0);
        // Without a trigger state, as when the hardware stopped by itself, no trigger event is
        // sent.
        if (triggerState) Fire(&CRecorderEventReceiver::TriggerStateChanged, *triggerState, LONG(0), VARIANT_BOOL(0));
        Fire(&CRecorderEventReceiver::UpdateAcquisitionMemoryStatus, 0.0, VARIANT_BOOL(0), VARIANT_BOOL(0));
        Fire(&CRecorderEventReceiver::AcquisitionStateChanged, VortaAcquisitionState_Idle);
        std::lock_guard lock(lock_);
        state_ = 0;
    }
    CloseRecording();
}

// One step of the supervision, meant to be called again and again. Compares what the driver
// believes is going on with what the hardware reports, and returns true in the call that ended an
// acquisition. While the recorder is idle it gives the channels their turn instead.
bool CRecorder::PollAcquisition() {
    LONG stored;
    {
        std::lock_guard lock(lock_);
        stored = state_;
    }
    bool ended = false;
    if (stored == 1 || stored == 2 || stored == 3) {
        int32_t hw = 0;
        HRESULT hr = ReadHardwareState(&hw);
        if (FAILED(hr)) {
            // The state can no longer be read (link gone, error reply, time-out): the acquisition
            // is over for the driver; nothing is handed over.
            LogEntry("Recorder: the acquisition state cannot be read (0x%08X); acquisition ended", unsigned(hr));
            EndAcquisition(false, VortaTriggerState_Idle);
            ended = true;
        } else if (stored == 3) {
            // After a stop, any state other than 0 just means waiting for the next poll. Reaching
            // 0 ends the acquisition without handing over data.
            if (hw == 0) {
                EndAcquisition(false, VortaTriggerState_Idle);
                ended = true;
            }
        } else if (hw == 0) {
            // The hardware returned to rest without having been told to stop, so the sweep is
            // complete and its data is handed over.
            EndAcquisition(true, VortaTriggerState_Idle);
            ended = true;
        } else if (hw == 1 || hw == 2) {
            Progress(0);
        } else if (hw == 3) {
            // Stopped by the hardware: no trigger event.
            EndAcquisition(false, std::nullopt);
            ended = true;
        }
    }
    bool idle;
    {
        std::lock_guard lock(lock_);
        // Read again because EndAcquisition may have set it to 0 above; in that case the channels
        // are polled in this same call.
        idle = state_ == 0;
    }
    if (idle) {
        std::vector<CChannel*> channels;
        {
            std::lock_guard lock(lock_);
            // The pointers are copied so that the lock is not held during IdlePoll; they stay
            // valid because the channels live until the recorder's destructor.
            for (auto& c : channels_) channels.push_back(c.get());
        }
        for (CChannel* c : channels) c->IdlePoll();
    }
    return ended;
}

namespace {

// What a failed request of the hand-over was, for the recording's reason.
std::string RequestFailureText(HRESULT hr) {
    char text[80];
    // Recognises error replies by the upper half 0x8100 and a 4 as the next digit: 0x81004012 is
    // reported as error reply 0x4012, whereas 0x81003012 falls through to the comparisons below.
    if ((uint32_t(hr) & 0xFFFF0000u) == 0x81000000u && (hr & 0xF000) == 0x4000)
        std::snprintf(text, sizeof text, "the mainframe answered with the error reply 0x%04X", unsigned(hr & 0xFFFF));
    else if (hr == RPC_E_TIMEOUT)
        return "no reply within the device's time";
    else if (hr == KORAX_E_USB_CONNECTION)
        return "the mainframe cannot be reached";
    else if (hr == E_FAIL)
        return "the link to the mainframe is closed, or its reply was malformed";
    else
        return "the request failed";
    return text;
}

}  // namespace

// Moves the finished sweep from the channels' memory into the recording: sweep entry, length and
// timing, then the samples channel by channel, then Complete. The first failure ends it, and the
// recording is given the reason if it can take one.
HRESULT CRecorder::HandOver() {
    ComPtr<IRecordingRecorderEntry> recording;
    LONG length, lastPost;
    double f;
    {
        std::lock_guard lock(lock_);
        // The copy holds its own reference, so the entry survives the hand-over even if
        // CloseRecording runs on another thread.
        recording = recording_;
        length = sweep_.length;
        lastPost = lastPostTriggerCount_;
        f = timebase_.high;
    }
    // An acquisition without a recording is normal and simply has nothing to hand over.
    if (!recording) return S_OK;
    // The sweep entry comes first, so that every failure after it reaches the recording.
    ComPtr<IRecordingSweepEntry> sweep;
    if (HRESULT hr = recording->SweepEntry(sweep.GetAddressOf()); FAILED(hr)) return hr;
    if (!sweep) return E_FAIL;
    ComPtr<IRecordingSweepStream> stream;  // optional: samples in pieces, the reason of a failure
    if (FAILED(sweep->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf())))) stream.Reset();
    // Returns the result it was given, so that a failing step can be logged, told to the recording
    // and returned in one statement. byDevice adds an explanation of the request's result, which
    // would make no sense for a refusal by the recording.
    auto failed = [&](HRESULT hr, const std::string& what, bool byDevice) {
        std::string reason = what + (byDevice ? ": " + RequestFailureText(hr) : std::string());
        LogEntry("Recorder: the recorded data could not be handed over: %s (0x%08X)", reason.c_str(), unsigned(hr));
        if (stream) {
            comrt::BStr text = comrt::BStr::FromUtf8(reason);
            stream->Fail(LONG(hr), text.Get());
        }
        return hr;
    };
    // Written as a negated comparison so that NaN is caught too. An infinite rate would give an
    // interval of 0.
    if (!(f > 0) || !std::isfinite(f)) return failed(E_FAIL, "the sampling frequency is not known", false);
    EnsureChannels();
    // A negative length is raised to 0 before the conversion; -1 as an unsigned number would
    // otherwise become 4294967295 and be cut to the full limit.
    uint32_t n = std::min<uint32_t>(uint32_t(std::max<LONG>(length, 0)), kMaxHandOverSamples);
    uint32_t position = 0;
    bool wrapped = false;
    if (HRESULT hr = channels_[0]->ReadWritePosition(&position, &wrapped); FAILED(hr))
        return failed(hr, "reading the write position of channel 1 (request 0x1034)", true);
    // As long as the memory has not wrapped, it holds no more than what lies before the write
    // position. Halving turns that position into a count of 16-bit samples: position 5000 allows
    // 2500 samples.
    if (!wrapped) n = std::min(n, position / 2);
    double interval = 1.0 / f;
    LONG post = lastPost == 0 ? 1 : lastPost;
    // The time from the first sample to the trigger, both parts counted in intervals between
    // samples: 10000 samples with a count of 7500 at 1 kHz give 9.999 - 7.499 = 2.5 s.
    double preTrigger = (double(n) - 1.0) * interval - (double(post) - 1.0) * interval;
    std::array<int32_t, 4> status{};
    if (HRESULT hr = ReadTriggerStatus(&status); FAILED(hr))
        return failed(hr, "reading the trigger status (request 0x30B8)", true);

    // The number is only read here and counted up after Complete, so a sweep that fails leaves its
    // number to the next one.
    LONG number = g_sweepNumber.load();
    if (HRESULT hr = sweep->SetSweepValues(0.0, interval, LONG(n), number, preTrigger, status[0], status[1],
                                           status[2], status[3]);
        FAILED(hr))
        return failed(hr, "the recording refused the sweep's values", false);
    if (HRESULT hr = sweep->SetDataFormat(kSampleFormat); FAILED(hr))
        return failed(hr, "the recording refused the sample format", false);
    for (size_t i = 0; i < 4; ++i) {
        CChannel& c = *channels_[i];
        const std::string name = "channel " + std::to_string(c.Number());
        bool enabled = false;
        if (HRESULT hr = c.ReadEnabled(&enabled); FAILED(hr))
            return failed(hr, "reading whether " + name + " records (request 0x103D)", true);
        if (enabled) {
            // Each chunk goes to a streaming recording as it arrives; any other recording gets
            // the channel's samples in one array, filled as they arrive.
            comrt::Variant whole;
            bool byRecording = false;
            // Calls the function below for the chunks as they arrive. byRecording tells afterwards
            // whether a failure came from that function or from the device, which decides the
            // wording of the reason.
            HRESULT hr = c.ReadSamples(
                n,
                [&](uint32_t first, uint32_t total, const VARIANT& chunk) -> HRESULT {
                    if (stream) return stream->AddChannelSamples(c.Number(), LONG(first), chunk);
                    // The first chunk brings the total, so the array is created once at full size.
                    // Setting the type along with the pointer lets the Variant free the array on
                    // every way out.
                    if (!whole.parray) {
                        whole.vt = VT_ARRAY | VT_I2;
                        whole.parray = SafeArrayCreateVector(VT_I2, 0, total);
                        if (!whole.parray) return E_OUTOFMEMORY;
                    }
                    std::span<const uint8_t> bytes = ArrayBytes(chunk.parray);
                    void* data = nullptr;
                    SafeArrayAccessData(whole.parray, &data);
                    // first counts samples while the size is in bytes, so the pointer has to be an
                    // int16_t pointer before the offset is added.
                    std::memcpy(static_cast<int16_t*>(data) + first, bytes.data(), bytes.size());
                    SafeArrayUnaccessData(whole.parray);
                    return S_OK;
                },
                &byRecording);
            if (FAILED(hr))
                return byRecording ? failed(hr, "the recording refused the samples of " + name, false)
                                   : failed(hr, "reading the samples of " + name + " (request 0x1034)", true);
            if (!stream) {
                // No chunk arrived, as with a sweep of 0 samples: the recording gets an empty
                // array instead of an empty variant and can treat the channel like any other.
                if (!whole.parray) {
                    whole.vt = VT_ARRAY | VT_I2;
                    whole.parray = SafeArrayCreateVector(VT_I2, 0, 0);
                }
                if (HRESULT added = sweep->AddChannelData(c.Number(), whole); FAILED(added))
                    return failed(added, "the recording refused the samples of " + name, false);
            }
        }
        // Runs for channels that do not record as well, so the displayed level reaches 0 after the
        // fourth channel in any case.
        Progress(double(i + 1));
    }
    if (HRESULT hr = sweep->Complete(); FAILED(hr)) return failed(hr, "the recording could not complete the sweep", false);
    g_sweepNumber.fetch_add(1);
    return S_OK;
}

// --- recording ---

HRESULT CRecorder::CreateRecording(IDispatch* mainframeEntry) {
    // Prepares the entry for the next acquisition: finds the recorder's place in the mainframe's
    // entry, describes sweep and channels there and keeps it for HandOver. Failures to get an
    // entry are all reported as E_FAIL, and after the old entry is dropped such a failure leaves
    // the recorder without a recording.
    if (!mainframeEntry) return E_FAIL;
    ComPtr<IRecordingMainframeEntry> mainframe;
    if (FAILED(mainframeEntry->QueryInterface(IID_PPV_ARGS(mainframe.GetAddressOf()))) || !mainframe) return E_FAIL;
    (void)GetInfoSettings(0xF, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EnsureChannels();
    {
        std::lock_guard lock(lock_);
        recording_.Reset();
    }
    comrt::BStr physical(physicalName_);
    ComPtr<IRecordingRecorderEntry> entry;
    if (FAILED(mainframe->RecorderEntry(physical.Get(), entry.GetAddressOf())) || !entry) return E_FAIL;
    std::u16string name, serial;
    double duration, position, f;
    LONG storageMode;
    {
        std::lock_guard lock(lock_);
        name = name_;
        serial = serial_;
        f = timebase_.high;
        // The duration counts the intervals between samples, one fewer than the samples: 1001
        // samples at 1 kHz last 1 s. An unknown rate gives 0 instead of a division by zero.
        duration = f > 0 ? (double(sweep_.length) - 1.0) / f : 0.0;
        position = sweep_.position;
        storageMode = StorageModeForRecording(storage_.storageMode);
    }
    comrt::BStr nameText(name), serialText(serial);
    entry->SetName(nameText.Get());
    entry->SetSerialNumber(serialText.Get());
    entry->SetSweepDuration(duration);
    // The pre-trigger part as a time: 1 s at a position of 25 % gives 0.25 s.
    entry->SetPreTriggerTime(duration * position / 100.0);
    entry->SetStorageMode(storageMode);
    for (auto& c : channels_) c->AddToRecording(entry.Get());
    std::lock_guard lock(lock_);
    // Stored last, so that HandOver on another thread never sees an entry that is still being
    // filled in.
    recording_ = std::move(entry);
    return S_OK;
}

void CRecorder::CloseRecording() {
    ComPtr<IRecordingRecorderEntry> entry;
    {
        std::lock_guard lock(lock_);
        // Moving the entry out under the lock means that it is closed once, even if two threads
        // come here together, and that Close runs without the lock. A call without a recording
        // just tells the channels to forget theirs.
        entry = std::move(recording_);
    }
    if (entry) entry->Close();
    entry.Reset();
    std::vector<CChannel*> channels;
    {
        std::lock_guard lock(lock_);
        for (auto& c : channels_) channels.push_back(c.get());
    }
    for (CChannel* c : channels) c->ForgetRecording();
}

// --- whole recorder ---

HRESULT CRecorder::RequestAllSettings() {
    // Reads all settings again and fires an event for each group, so that clients can rebuild
    // their view. The first failing group stops the rest, and its result is returned.
    EnsureChannels();
    HRESULT hr = S_OK;
    // Name, group and the enabled switch live in the driver, so they are reported without a
    // request and before anything can fail.
    FireCommonChanged(0xFFFF);
    {
        double high = 0, low = 0;
        VortaClockSource source{};
        LONG divider = 0;
        hr = GetTimebaseSettingsEx(255, &high, nullptr, &low, nullptr, &source, nullptr, &divider, nullptr);
        if (SUCCEEDED(hr))
            Fire(&CRecorderEventReceiver::TimebaseSettingsChanged, LONG(0xFFFF), high, LONG(0), low, LONG(0), source,
                 LONG(0), divider, LONG(0));
    }
    if (SUCCEEDED(hr)) {
        VortaTriggerBusMode modes[4] = {};
        VARIANT_BOOL in = 0, out = 0, autoT = 0, alarm = 0;
        hr = GetTriggerBusSettings(255, &modes[0], nullptr, &modes[1], nullptr, &modes[2], nullptr, &modes[3], nullptr,
                                   &in, nullptr, &out, nullptr, &autoT, nullptr, &alarm, nullptr);
        if (SUCCEEDED(hr))
            Fire(&CRecorderEventReceiver::TriggerBusSettingsChanged, LONG(0xFFFF), modes[0], LONG(0), modes[1],
                 LONG(0), modes[2], LONG(0), modes[3], LONG(0), in, LONG(0), out, LONG(0), autoT, LONG(0), alarm,
                 LONG(0));
    }
    if (SUCCEEDED(hr)) {
        comrt::BStr p, s, t, v;
        LONG c[4] = {};
        hr = GetInfoSettings(255, p.GetAddressOf(), &c[0], s.GetAddressOf(), &c[1], t.GetAddressOf(), &c[2],
                             v.GetAddressOf(), &c[3]);
        if (SUCCEEDED(hr))
            Fire(&CRecorderEventReceiver::InfoSettingsChanged, LONG(0xFFFF), p.Get(), c[0], s.Get(), c[1], t.Get(),
                 c[2], v.Get(), c[3]);
    }
    if (SUCCEEDED(hr)) {
        StorageSettings s;
        {
            std::lock_guard lock(lock_);
            s = storage_;
        }
        Fire(&CRecorderEventReceiver::StorageSettingsChanged, LONG(0xFFFF), VortaStorageMode(s.storageMode), LONG(0),
             VortaRecordingMode(s.recordingMode), LONG(0), s.timeHistory, LONG(0), s.postTriggerTime, LONG(0));
    }
    if (SUCCEEDED(hr)) {
        LONG length = 0;
        // Called to refresh sweep_, from which FireSweepChanged takes its values; the length read
        // here is not used.
        hr = GetSweepSettings(255, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (SUCCEEDED(hr)) FireSweepChanged();
    }
    for (size_t i = 0; SUCCEEDED(hr) && i < 4; ++i) hr = channels_[i]->RequestAllSettings();
    // Fired after a failure too, so a client waiting for the end is released in any case; whether
    // it worked is told by the return value alone.
    Fire(&CRecorderEventReceiver::SettingsRequestFinished);
    return hr;
}

HRESULT CRecorder::ReloadSettingsStarting() {
    EnsureChannels();
    // The first channel that fails ends the loop, and the channels after it are not told;
    // ReloadSettingsFinished behaves the same way.
    for (auto& c : channels_)
        if (HRESULT hr = c->ReloadSettingsStarting(); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT CRecorder::ReloadSettingsFinished() {
    EnsureChannels();
    for (auto& c : channels_)
        if (HRESULT hr = c->ReloadSettingsFinished(); FAILED(hr)) return hr;
    return S_OK;
}

// The depth counts levels with the recorder as the first: 1 writes the recorder alone, 2 adds the
// channels, which are given a depth of 1. The texts are the stored copies, as old as the last
// GetInfoSettings.
void CRecorder::InformationElement(pugi::xml_node parent, LONG nestingDepth) {
    EnsureChannels();
    pugi::xml_node element = parent.append_child("Recorder");
    AppendElement(element, "ChannelCount", 4L);
    {
        std::lock_guard lock(lock_);
        AppendElement(element, "PhysicalName", physicalName_);
        AppendElement(element, "SerialNumber", serial_);
        AppendElement(element, "Type", type_);
        AppendElement(element, "FirmwareVersion", softwareVersion_);
    }
    if (nestingDepth > 1)
        for (auto& c : channels_) c->InformationElement(element, nestingDepth - 1);
}

HRESULT CRecorder::ConfigurationString(LONG nestingDepth, BSTR* xml) {
    if (!xml) return E_POINTER;
    pugi::xml_document doc;
    InformationElement(doc.append_child("Configuration"), nestingDepth);
    *xml = ConfigurationDocument(doc);
    // The document is always built, so a null string can only mean that the allocation failed.
    return *xml ? S_OK : E_OUTOFMEMORY;
}

BSTR ConfigurationDocument(const pugi::xml_document& doc) {
    std::ostringstream out;
    // Written by hand because clients look for exactly this text; pugixml is told below not to add
    // a declaration of its own, which would make a second one.
    out << "<?xml version=\"1.0\" encoding=\"unicode\" ?>";
    // Raw format leaves out indentation and line breaks. The encoding is named explicitly because
    // AllocBstrUtf8 below expects UTF-8.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return comrt::AllocBstrUtf8(out.str());
}

}  // namespace korax3300

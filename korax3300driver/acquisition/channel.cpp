// CChannel and CCalpoint (see channel.h for units and the sample ring).
#include "acquisition/channel.h"

#include "acquisition/channel_scaling.h"
#include "acquisition/date_text.h"
#include "acquisition/info_xml.h"
#include "acquisition/recorder.h"
#include "transport/driver_log.h"
#include "transport/settings_reply.h"

#include <comrt/bstr.h>
#include <comrt/safearray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace korax3300 {
namespace {

using channel_codes::kGetCalInfo;

// Implements one input channel of a recorder: its settings, its sample reads and its calibration
// points. The state shared by the methods is s_, guarded by lock_; methods change or copy it under
// the lock and release the lock before they send a request or fire an event. A settings group the
// device holds is stored, sent, read back and then announced with what the read-back gave, while a
// group only the driver keeps is stored and announced at once. Range values in s_ are physical,
// trigger levels are in user units, and user = multiplier * physical + userOffset links the two.
constexpr std::array<OLE_COLOR, 8> kColours = {0x0000FF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                               0xFF0000, 0xFF00FF, 0xFFFFFF, 0x0080FF};
// A snapshot waits this long for its acquisition, reading the state this often.
constexpr auto kSnapshotLimit = std::chrono::milliseconds(60000);
// The pause between two state requests, which keeps the wait from flooding the device's
// connection.
constexpr auto kSnapshotPoll = std::chrono::milliseconds(10);
constexpr auto kManualTriggerDelay = std::chrono::milliseconds(2);

// The end point for messages addressed to this channel's hop; the CChannel constructor registers
// it with the recorder's dispatcher and the destructor takes it out.
class CChannelDispatcher final : public CDispatcher {
public:
    explicit CChannelDispatcher(std::string name) : CDispatcher(std::move(name)) {}

protected:
    // A channel has no unsolicited messages: what ends here is discarded.
    void OnMessage(CReply&) override {}
    void OnBroadcast(uint32_t) override {}
};

// Callers may pass null for an output they do not want, and the write is then skipped. T is
// deduced from both arguments and must agree, which is why callers cast values, as in LONG(0).
template <class T>
void Set(T* out, T value) {
    if (out) *out = value;
}
void Conflict(LONG* out, VARIANT_BOOL c) {
    // VARIANT_TRUE is -1, while conflict outputs are 0 or 1, so the flag is converted instead of
    // copied.
    if (out) *out = c ? 1 : 0;
}
void SetText(BSTR* out, const std::u16string& text) {
    // Hands out a newly allocated BSTR that the caller must free.
    if (out) *out = comrt::AllocBstr(text);
}
std::u16string Stored(BSTR text, size_t capacity) {
    std::u16string s(comrt::View(text));
    // capacity counts a terminator, so a capacity of 64 keeps at most 63 UTF-16 units and one of
    // 128 keeps 127.
    if (s.size() > capacity - 1) s.resize(capacity - 1);
    return s;
}
std::u16string Wide(const char* s) { return comrt::Utf8ToUtf16(s); }

// The settings reply of a channel group whose parameter area starts with two integers.
void SkipTwo(CReply& reply) {
    // The reply is read in sequence, so these two have to be consumed before the first setting.
    reply.ReadInt();
    reply.ReadInt();
}

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

// --- sample ring arithmetic ---

uint32_t WritePositionFromRaw(int32_t raw) {
    // Keeps the low 28 bits, steps back 4 bytes and, if that falls before the block, continues
    // from its end; the result is rounded down to an even byte because a sample takes two. A raw
    // value of 0x10000006 gives 2, and 0 gives kChannelBlockBytes - 4.
    int64_t w = int64_t(uint32_t(raw) & 0x0FFFFFFFu) - 4;
    if (w < 0) w += kChannelBlockBytes;
    return uint32_t(w) & ~1u;
}

SamplePlan PlanSampleRead(uint32_t w, bool wrapped, uint32_t count) {
    // Puts the position inside the block and on a sample boundary, so the subtractions below
    // cannot start from a stray offset.
    w = std::min(w, kChannelBlockBytes - 2) & ~1u;
    count = std::min(count, kChannelBlockSamples);
    SamplePlan p;
    p.count = count;
    // The ring has gone round and too few samples lie before w, so the read starts near the end of
    // the block. With w = 200 and count = 300, 100 samples lie before w; the start is
    // kChannelBlockBytes - 400, giving 200 samples up to the end and then 100 from offset 0.
    if (wrapped && w / 2 < count) {
        p.start = kChannelBlockBytes + w - 2 * count;
    } else if (!wrapped && w / 2 <= count) {
        // Nothing lies behind offset 0 before the first wrap, so the plan shrinks to what has been
        // written: w = 200 and count = 300 give 100 samples from offset 0.
        p.start = 0;
        p.count = w / 2;
    } else {
        // The wanted samples lie in one run that ends at w. With w = 1000 and count = 300 the
        // start is byte 400.
        p.start = w - 2 * count;
    }
    return p;
}

uint32_t ChunkSamples(uint32_t address, uint32_t remaining) {
    // Limits one request to the end of the block, since a single read must not run into the next
    // channel's block. An address at or past the end gives 0, so the reading loop has to wrap its
    // address before it asks.
    uint32_t toEnd = (kChannelBlockBytes - std::min(address, kChannelBlockBytes)) / 2;
    return std::min({remaining, kMaxChunkSamples, toEnd});
}

// --- construction ---

CChannel::CChannel(CRecorder& recorder, size_t index)
    : recorder_(recorder), index_(index) {
    // The channel's address is the recorder's route plus one hop numbered from 1, so index 0 is
    // reached as hop 1.
    Route().CopyFrom(recorder.Route());
    Route().AppendHop(DestChannel, uint32_t(index + 1));
    // Fills s_, with the texts at their defaults, before the channel is registered and can be
    // reached by messages.
    ResetToDefaults(false);
    char name[16];
    std::snprintf(name, sizeof name, "Ch %02zu", index + 1);
    // Adopt takes over the reference that new created, so no extra one is counted.
    dispatcher_ = RefPtr<CDispatcher>::Adopt(new CChannelDispatcher(name));
    recorder_.Dispatcher().Register(DestChannel, uint32_t(index + 1), dispatcher_.Get());
}

CChannel::~CChannel() {
    // Unregistering comes first, so the recorder's dispatcher does not keep pointing at a channel
    // that is going away.
    recorder_.Dispatcher().Unregister(dispatcher_.Get());
    recording_.Reset();
}

// A channel has no count of its own. References count on the recorder that owns it, so holding a
// channel keeps its recorder alive.
void CChannel::AddRef() { recorder_.AddRef(); }
void CChannel::Release() { recorder_.Release(); }

double CChannel::Multiplier() {
    std::lock_guard lock(lock_);
    return s_.multiplier;
}

CChannel::Settings CChannel::Snapshot() {
    // Returns a copy made under the lock. Callers build messages and events from it without
    // holding lock_, and the values in it belong together.
    std::lock_guard lock(lock_);
    return s_;
}

void CChannel::ResetToDefaults(bool keepTexts) {
    std::lock_guard lock(lock_);
    // Built apart and moved into s_ at the end, so a field not set here returns to its initial
    // value in Settings.
    Settings d;
    char buf[16];
    // The user's name, units and notes survive a reset to defaults; only the construction of the
    // channel asks for new ones.
    if (keepTexts) {
        d.name = s_.name;
        d.units = s_.units;
        d.notes = s_.notes;
    } else {
        std::snprintf(buf, sizeof buf, "Ch %02zu", index_ + 1);
        d.name = Wide(buf);
    }
    // The palette repeats after eight channels, so the ninth has the first one's colour.
    d.primary = d.secondary = kColours[index_ % kColours.size()];
    // Only the first channel triggers by default; the others start with the trigger off.
    d.triggerMode = index_ == 0 ? VortaTriggerMode_Basic : VortaTriggerMode_Off;
    // The physical name has no leading zero, "Ch 1", unlike the display name "Ch 01".
    // AddToRecording uses the physical one to find the recording's entry.
    std::snprintf(buf, sizeof buf, "Ch %zu", index_ + 1);
    d.physicalName = Wide(buf);
    d.serial = recorder_.SerialText();
    d.alarmChannelSelect = 0;
    s_ = std::move(d);
}

// --- common and notes ---

HRESULT CChannel::SetScCommonSettings(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name,
                                      OLE_COLOR Primary, OLE_COLOR Secondary, LONG Type) {
    {
        // Only fields whose mask bit is set are stored. Enabled is left out on purpose of this
        // block: s_.enabled is taken from the device's answer in GetScCommonSettings.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.mode = Mode;
        if (Mask & 0x4) s_.name = Stored(Name, 64);
        if (Mask & 0x8) s_.primary = Primary;
        if (Mask & 0x10) s_.secondary = Secondary;
    }
    // Of this group only the enabled state concerns the device, so other changes end with the
    // event further down and cost no request.
    if (Mask & 0x2) {
        // Copied after the store above, so the message carries the new values for the set bits and
        // the current ones for the rest.
        Settings s = Snapshot();
        CMessage m(channel_codes::kSetCommon);
        m.AddInt(Mask);
        m.AddInt(s.mode);
        m.AddInt(Enabled ? 1 : 0);
        m.AddString(s.name);
        m.AddInt(LONG(s.primary));
        m.AddInt(LONG(s.secondary));
        m.AddInt(Type);
        CReply reply;
        if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
        VortaScMode mode{};
        VARIANT_BOOL enabled = 0;
        comrt::BStr name;
        OLE_COLOR p = 0, q = 0;
        LONG type = 0, c[6] = {};
        // Reads the group back so that the event reports what the device now holds instead of what
        // was asked for. If this read fails, no event is sent although the settings may have been
        // taken.
        if (HRESULT hr = GetScCommonSettings(0xFFFF, &mode, &c[0], &enabled, &c[1], name.GetAddressOf(), &c[2], &p,
                                             &c[3], &q, &c[4], &type, &c[5]);
            FAILED(hr))
            return hr;
        Fire(&CChannelEventReceiver::CommonScSettingsChanged, Mask, mode, c[0], enabled, c[1], name.Get(), c[2], p,
             c[3], q, c[4], type, c[5]);
        return S_OK;
    }
    // The name comes from the store because it may have been shortened there; the other values are
    // the caller's.
    comrt::BStr name(Snapshot().name);
    Fire(&CChannelEventReceiver::CommonScSettingsChanged, Mask, Mode, LONG(0), Enabled, LONG(0), name.Get(), LONG(0),
         Primary, LONG(0), Secondary, LONG(0), Type, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScCommonSettings(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                      LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* Primary,
                                      LONG* PrimaryConflict, OLE_COLOR* Secondary, LONG* SecondaryConflict,
                                      LONG* Type, LONG* TypeConflict) {
    CMessage m(channel_codes::kGetCommon);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0x3);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // The device's mode is read but not handed out: the caller gets the driver's s_.mode with the
    // device's conflict flag.
    LONG hwMode = 0;
    VARIANT_BOOL enabled = 0, modeConflict = 0, enabledConflict = 0;
    reply.ReadSetting(0x1, &hwMode, &modeConflict);
    if (HRESULT hr = reply.ReadSetting(0x2, &enabled, &enabledConflict); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    // Stored whatever the mask asks for, which keeps the cache in step with each successful read.
    s_.enabled = enabled;
    if (Mask & 0x1) Set(Mode, VortaScMode(s_.mode)), Conflict(ModeConflict, modeConflict);
    if (Mask & 0x2) Set(Enabled, enabled), Conflict(EnabledConflict, 0);
    if (Mask & 0x4) SetText(Name, s_.name), Conflict(NameConflict, 0);
    if (Mask & 0x8) Set(Primary, s_.primary), Conflict(PrimaryConflict, 0);
    if (Mask & 0x10) Set(Secondary, s_.secondary), Conflict(SecondaryConflict, 0);
    if (Mask & 0x20) Set(Type, LONG(0)), Conflict(TypeConflict, 0);
    return S_OK;
}

HRESULT CChannel::SetScCommonSettingsEx(LONG Mask, VortaScMode Mode, VARIANT_BOOL Enabled, BSTR Name,
                                        OLE_COLOR Primary, OLE_COLOR Secondary, LONG Type, BSTR Note1, BSTR Note2,
                                        BSTR Note3, BSTR Note4) {
    // The seven common settings take their usual path, with their own event, before the notes are
    // stored; a failure there leaves the notes unchanged.
    if (HRESULT hr = SetScCommonSettings(Mask, Mode, Enabled, Name, Primary, Secondary, Type); FAILED(hr)) return hr;
    {
        std::lock_guard lock(lock_);
        BSTR notes[4] = {Note1, Note2, Note3, Note4};
        // The note bits follow each other from 0x40, so the third note is 0x40 << 2 = 0x100.
        for (int i = 0; i < 4; ++i)
            if (Mask & (0x40 << i)) s_.notes[size_t(i)] = Stored(notes[i], 128);
    }
    FireUserNotes();
    return S_OK;
}

HRESULT CChannel::GetScCommonSettingsEx(LONG Mask, VortaScMode* Mode, LONG* ModeConflict, VARIANT_BOOL* Enabled,
                                        LONG* EnabledConflict, BSTR* Name, LONG* NameConflict, OLE_COLOR* Primary,
                                        LONG* PrimaryConflict, OLE_COLOR* Secondary, LONG* SecondaryConflict,
                                        LONG* Type, LONG* TypeConflict, BSTR* Note1, LONG*, BSTR* Note2, LONG*,
                                        BSTR* Note3, LONG*, BSTR* Note4, LONG*) {
    // Runs to its end before the lock is taken for the notes, because it sends a request and locks
    // lock_ itself.
    if (HRESULT hr = GetScCommonSettings(Mask, Mode, ModeConflict, Enabled, EnabledConflict, Name, NameConflict,
                                         Primary, PrimaryConflict, Secondary, SecondaryConflict, Type, TypeConflict);
        FAILED(hr))
        return hr;
    std::lock_guard lock(lock_);
    BSTR* notes[4] = {Note1, Note2, Note3, Note4};
    // Notes live only in the driver. Their conflict outputs are not written, and neither is a note
    // whose bit is not set.
    for (int i = 0; i < 4; ++i)
        if (Mask & (0x40 << i)) SetText(notes[i], s_.notes[size_t(i)]);
    return S_OK;
}

void CChannel::FireUserNotes() {
    // One copy serves the four events, so they describe a single state even if a note changes
    // meanwhile. Indexes in events count from 1, those in the array from 0.
    Settings s = Snapshot();
    for (LONG i = 1; i <= 4; ++i) {
        comrt::BStr note(s.notes[size_t(i - 1)]);
        Fire(&CChannelEventReceiver::UserNoteSettingsChanged, LONG(0xFFFF), i, note.Get(), LONG(0));
    }
}

HRESULT CChannel::SetUserNote(LONG, LONG Index, BSTR Note) {
    // Checked before Index - 1 is used on the array; 0 and 5 are refused.
    if (Index < 1 || Index > 4) return E_FAIL;
    {
        std::lock_guard lock(lock_);
        s_.notes[size_t(Index - 1)] = Stored(Note, 128);
    }
    // Announces the four notes, not just the changed one, so receivers need no note of which was
    // written.
    FireUserNotes();
    return S_OK;
}

HRESULT CChannel::GetUserNote(LONG, LONG Index, BSTR* Note, LONG* NoteConflict) {
    if (Index < 1 || Index > 4) return E_FAIL;
    std::lock_guard lock(lock_);
    SetText(Note, s_.notes[size_t(Index - 1)]);
    Set(NoteConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScCommonCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    // FillCapabilities calls the function for each set bit from the lowest up and writes into the
    // same eight outputs, so a later bit's answer goes over an earlier one's.
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            switch (bit) {
            case 0x1:
                return CCapability::Long(VortaSettingUsage_Fixed, 0, 0, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {0}, {VortaEntryEnabled_Always});
            case 0x2:
                return CCapability::Boolean(VortaSettingUsage_SelectableWhenIdle, CCapability::ListKind::Bool,
                                            VortaEntryEnabled_WhenIdle, VortaEntryEnabled_WhenIdle);
            case 0x4: return CCapability::Text(VortaSettingUsage_Selectable, 1, 32);
            case 0x8:
            case 0x10: {
                CCapability c = CCapability::Long(VortaSettingUsage_Selectable, LONG(0x7FFFFFFF), 0, 1,
                                                  VortaEntryType_Edit);
                // 0x80000000 is one more than a LONG can hold, so the upper bound made by Long is
                // replaced by an unsigned variant.
                c.upper.Clear();
                c.upper.vt = VT_UI4;
                c.upper.ulVal = 0x80000000u;
                c.list = CCapability::ListKind::Untouched;
                return c;
            }
            case 0x40: case 0x80: case 0x100: case 0x200: return CCapability::Text(VortaSettingUsage_Selectable, 0, 128);
            default: return CCapability::NotSupported(VortaSettingType_I4);
            }
        },
        KORAX_CAPABILITY_ARGS);
}

// --- coupling ---

HRESULT CChannel::SetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling In,
                                        VortaSignalCoupling Sig, double Period, double Reference, double Impedance) {
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.inputCoupling = In;
        if (Mask & 0x4) s_.period = Period;
        if (Mask & 0x8) s_.referenceLevel = Reference;
        if (Mask & 0x10) s_.impedance = Impedance;
    }
    // The signal coupling is the one setting of this group that concerns the device. It is sent
    // straight from the argument and enters s_ only when GetScCouplingSettings reads it back.
    if (Mask & 0x2) {
        Settings s = Snapshot();
        CMessage m(channel_codes::kSetCoupling);
        m.AddInt(ScMode);
        m.AddInt(Mask);
        m.AddInt(s.inputCoupling);
        m.AddInt(Sig);
        m.AddDouble(s.period);
        m.AddDouble(s.referenceLevel);
        m.AddDouble(s.impedance);
        CReply reply;
        if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
        VortaInputCoupling in{};
        VortaSignalCoupling sig{};
        double p = 0, r = 0, i = 0;
        LONG c[5] = {};
        // The full read refreshes s_.signalCoupling and supplies the values and conflict flags of
        // the event.
        if (HRESULT hr = GetScCouplingSettings(ScMode, 0xFFFF, &in, &c[0], &sig, &c[1], &p, &c[2], &r, &c[3], &i, &c[4]);
            FAILED(hr))
            return hr;
        Fire(&CChannelEventReceiver::ScCouplingSettingsChanged, ScMode, Mask, in, c[0], sig, c[1], p, c[2], r, c[3], i,
             c[4]);
        return S_OK;
    }
    // Without a request there are no conflict flags to report, so they are 0, and the signal
    // coupling shown is the one last read.
    Settings s = Snapshot();
    Fire(&CChannelEventReceiver::ScCouplingSettingsChanged, ScMode, Mask, VortaInputCoupling(s.inputCoupling),
         LONG(0), VortaSignalCoupling(s.signalCoupling), LONG(0), s.period, LONG(0), s.referenceLevel, LONG(0),
         s.impedance, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScCouplingSettings(VortaScMode ScMode, LONG Mask, VortaInputCoupling* In, LONG* InConflict,
                                        VortaSignalCoupling* Sig, LONG* SigConflict, double* Period,
                                        LONG* PeriodConflict, double* Reference, LONG* ReferenceConflict,
                                        double* Impedance, LONG* ImpedanceConflict) {
    CMessage m(channel_codes::kGetCoupling);
    m.AddInt(ScMode);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0x2);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // This group's request starts with the mode and the mask, and its reply has two integers ahead
    // of the settings.
    SkipTwo(reply);
    LONG in = 0, sig = 0;
    VARIANT_BOOL sigConflict = 0;
    // Read from the reply but not used; the input coupling handed out is the driver's own.
    reply.ReadSetting(0x1, &in);
    if (HRESULT hr = reply.ReadSetting(0x2, &sig, &sigConflict); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    s_.signalCoupling = sig;
    if (Mask & 0x1) Set(In, VortaInputCoupling(s_.inputCoupling)), Set(InConflict, LONG(0));
    if (Mask & 0x2) Set(Sig, VortaSignalCoupling(sig)), Conflict(SigConflict, sigConflict);
    if (Mask & 0x4) Set(Period, s_.period), Set(PeriodConflict, LONG(0));
    if (Mask & 0x8) Set(Reference, s_.referenceLevel), Set(ReferenceConflict, LONG(0));
    if (Mask & 0x10) Set(Impedance, s_.impedance), Set(ImpedanceConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScCouplingCapabilities(VortaScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1)
                return CCapability::Long(VortaSettingUsage_Fixed, 0, 1, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {0}, {VortaEntryEnabled_Never});
            if (bit == 0x2)
                return CCapability::Long(VortaSettingUsage_Selectable, 0, 2000000000, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {0, 1, 2},
                          {VortaEntryEnabled_Always, VortaEntryEnabled_Always, VortaEntryEnabled_Always});
            // Period, reference level and impedance are reported as unsupported, although the
            // driver stores and returns what is set for them.
            return CCapability::NotSupported(VortaSettingType_R8);
        },
        KORAX_CAPABILITY_ARGS);
}

// --- user scaling ---

HRESULT CChannel::SetScUserScalingSettings(VortaScMode ScMode, LONG Mask, double Multiplier, double Offset,
                                           BSTR UserUnits) {
    // A multiplier of 0 would make every physical value undefined (level / 0).
    if ((Mask & 0x1) && (!(Multiplier != 0) || !Finite(Multiplier))) return E_INVALIDARG;
    // An infinite or NaN offset would spread into the trigger levels through the shift below and
    // could not be taken out again.
    if ((Mask & 0x2) && !Finite(Offset)) return E_INVALIDARG;
    (void)GetScInputRangeSettings(ScMode, Mask, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The range read just made refreshes span and centre, which the capabilities and level codes
    // below are computed from. Its result is ignored: with the device out of reach the last known
    // range is used.
    Settings s;
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) {
            // Levels and offset are scaled together so that the physical level, (level - offset) /
            // multiplier, stays put. From multiplier 1, offset 1 and level 5, a new multiplier of
            // 2 gives offset 2 and level 10, and both stand for physical 4.
            double ratio = Multiplier / s_.multiplier;
            s_.multiplier = Multiplier;
            // During a settings reload the levels are left as stored, since each value arrives by
            // its own call and is not to be converted by another's.
            if (!reloading_) {
                s_.primaryLevel *= ratio;
                s_.secondaryLevel *= ratio;
                s_.userOffset *= ratio;
            }
        }
        if (Mask & 0x2) {
            // Measured against the offset as already scaled above, so changing both at once also
            // works. Going from offset 2 to 3 moves level 10 to 11, and (11 - 3) / 2 is still 4.
            double shift = Offset - s_.userOffset;
            s_.userOffset = Offset;
            if (!reloading_) {
                s_.primaryLevel += shift;
                s_.secondaryLevel += shift;
            }
        }
        if (Mask & 0x4) s_.units = Stored(UserUnits, 64);
        // Copied inside the same lock, so the event and capabilities below describe exactly this
        // change.
        s = s_;
    }
    comrt::BStr units(s.units);
    Fire(&CChannelEventReceiver::ScUserScalingSettingsChanged, ScMode, Mask, s.multiplier, LONG(0), s.userOffset,
         LONG(0), units.Get(), LONG(0));
    // New units alone change no number, so the ranges and levels need not be announced or sent
    // again.
    if (!(Mask & 0x3)) return S_OK;
    // The bounds and steps of these settings are given in user units, so a new multiplier makes
    // the receivers' old ones invalid.
    for (LONG bit : {0x1, 0x2, 0x4, 0x8, 0x10, 0x20}) {
        CCapability c = RangeCapability(bit, s.multiplier);
        // The casts make the comrt variants arrive as plain VARIANT references, and the two lists
        // are sent as empty variants.
        Fire(&CChannelEventReceiver::ScInputRangeCapabilitiesChanged, ScMode, bit, c.type, c.usage,
             static_cast<const VARIANT&>(c.lower), static_cast<const VARIANT&>(c.upper),
             static_cast<const VARIANT&>(c.step), c.entry, static_cast<const VARIANT&>(comrt::Variant()),
             static_cast<const VARIANT&>(comrt::Variant()));
    }
    // The listed span (in the new user units) that stands for the current physical span.
    double span = s.span * s.multiplier;
    // The device may report a span slightly beside a listed one, so one within half a percent is
    // taken instead. A physical span of 10.02 allows 0.0501, so a listed 10 would match and be
    // sent as 10 * multiplier.
    for (double listed : kListedSpans) {
        double user = listed * s.multiplier;
        if (std::fabs(user / s.multiplier - s.span) <= 0.005 * s.span) span = user;
    }
    // The bounds of the primary and secondary level follow the visible range in user units, so
    // both are announced again.
    for (LONG bit : {0x2, 0x4}) {
        CCapability c = TriggerCapability(bit, s);
        Fire(&CChannelEventReceiver::TriggerLevelScCapabilitiesChanged, bit, c.type, c.usage,
             static_cast<const VARIANT&>(c.lower), static_cast<const VARIANT&>(c.upper),
             static_cast<const VARIANT&>(c.step), c.entry, static_cast<const VARIANT&>(comrt::Variant()),
             static_cast<const VARIANT&>(comrt::Variant()));
    }
    // Sends the two levels with their codes worked out anew from the current state. During a
    // reload this waits, as ReloadSettingsFinished sends them at the end. Results here and in the
    // next step are ignored, because the scaling itself is already stored and announced.
    if (!reloading_) (void)SendTriggerLevels(0x6, s.alarmChannelSelect);
    (void)SetScInputRangeSettings(ScMode, 0x10, 0, 0, 0, 0, span, 0, 0, s.variableGain);
    return S_OK;
}

HRESULT CChannel::GetScUserScalingSettings(VortaScMode, LONG Mask, double* Multiplier, LONG* MultiplierConflict,
                                           double* Offset, LONG* OffsetConflict, BSTR* Units, LONG* UnitsConflict) {
    // User scaling exists only in the driver, so the answer comes from s_ without a request and
    // its conflict flags are 0.
    std::lock_guard lock(lock_);
    if (Mask & 0x1) Set(Multiplier, s_.multiplier), Set(MultiplierConflict, LONG(0));
    if (Mask & 0x2) Set(Offset, s_.userOffset), Set(OffsetConflict, LONG(0));
    if (Mask & 0x4) SetText(Units, s_.units), Set(UnitsConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScUserScalingCapabilities(VortaScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1) return CCapability::Double(VortaSettingUsage_Selectable, 0, 2000000000, 1, VortaEntryType_Edit);
            if (bit == 0x2)
                return CCapability::Double(VortaSettingUsage_Selectable, -2000000000, 2000000000, 1, VortaEntryType_Edit);
            if (bit == 0x4) return CCapability::Text(VortaSettingUsage_Selectable, 1, 20);
            return CCapability::NotSupported(VortaSettingType_R8);
        },
        KORAX_CAPABILITY_ARGS);
}

// --- input range ---

HRESULT CChannel::SetScInputRangeSettings(VortaScMode ScMode, LONG Mask, double Upper, double Lower,
                                          double ActualUpper, double ActualLower, double Span, double Offset,
                                          double Gain, VARIANT_BOOL VariableGain) {
    Settings s;
    {
        std::lock_guard lock(lock_);
        // The caller gives user units while s_ and the device work in physical ones, so lengths
        // and limits are divided by the multiplier. The user offset plays no part in these
        // settings.
        double m = s_.multiplier;
        if (Mask & 0x1) s_.upper = Upper / m;
        if (Mask & 0x2) s_.lower = Lower / m;
        if (Mask & 0x10) s_.span = Span / m;
        // Offset has the opposite sign of the centre: an offset of -2 at multiplier 1 puts the
        // centre at 2.
        if (Mask & 0x20) s_.centre = -Offset / m;
        if (Mask & 0x40) s_.gain = Gain;
        if (Mask & 0x80) s_.variableGain = VariableGain;
        // Upper and lower given by the caller take precedence. Otherwise they are derived here,
        // because the range is worked out from them below.
        if (!(Mask & 0x3)) {
            if (Mask & 0x30) {
                // With span 10 and centre 2 the lower end is -3 and the upper one 7. A missing
                // span or offset is taken from the current state.
                s_.lower = s_.centre - s_.span / 2;
                s_.upper = s_.lower + s_.span;
                s_.gain = GainForSpan(s_.span);
                // The derived values are marked as set too, so the device is told that they belong
                // to this change.
                Mask |= 0x1 | 0x2 | 0x20 | 0x40;
            } else if ((Mask & 0x40) && SpanForGain(s_.gain) > 0) {
                // A gain given alone decides the span, and the current centre is kept. The branch
                // is entered only if SpanForGain gives a positive span, so another gain leaves the
                // range alone.
                s_.span = SpanForGain(s_.gain);
                s_.lower = s_.centre - s_.span / 2;
                s_.upper = s_.lower + s_.span;
                Mask |= 0x1 | 0x2 | 0x10 | 0x20;
            }
        }
        // Span and centre are taken from the normalised range, while upper and lower stay as
        // computed until the read-back replaces them.
        NormalisedRange r = NormaliseRange(s_.upper, s_.lower, s_.variableGain != 0);
        s_.span = r.span;
        s_.centre = r.centre;
        // Keeps a gain marked as set, by the caller or in the steps above, and derives it from the
        // span otherwise. The test written as not greater than 0 also catches NaN.
        if (!(Mask & 0x40) || !(s_.gain > 0)) s_.gain = GainForSpan(s_.span);
        s = s_;
    }
    CMessage m(channel_codes::kSetRange);
    m.AddInt(ScMode);
    m.AddInt(Mask);
    m.AddDouble(s.upper);
    m.AddDouble(s.lower);
    // The two actual limits go out exactly as passed, without conversion, and are not stored.
    m.AddDouble(ActualUpper);
    m.AddDouble(ActualLower);
    m.AddDouble(s.span);
    m.AddDouble(-s.centre);
    m.AddDouble(s.gain);
    m.AddInt(s.variableGain ? 1 : 0);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // The event shows the range the device settled on, which may differ from the one asked for.
    FireRangeRead();
    // A trigger level is sent as a code relative to the range, so a new range needs new codes even
    // though the levels in units have not changed.
    if (!reloading_) (void)SendTriggerLevels(0x6, s.alarmChannelSelect);
    return S_OK;
}

void CChannel::FireRangeRead() {
    double v[7] = {};
    LONG c[8] = {};
    VARIANT_BOOL vg = 0;
    // No event is sent if the read fails, and the caller is not told, since the range itself has
    // been accepted by then.
    if (FAILED(GetScInputRangeSettings(VortaScMode(0), 0xFFFF, &v[0], &c[0], &v[1], &c[1], &v[2], &c[2], &v[3], &c[3],
                                       &v[4], &c[4], &v[5], &c[5], &v[6], &c[6], &vg, &c[7])))
        return;
    Fire(&CChannelEventReceiver::ScInputRangeSettingsChanged, VortaScMode(0), LONG(0xFFFF), v[0], c[0], v[1], c[1],
         v[2], c[2], v[3], c[3], v[4], c[4], v[5], c[5], v[6], c[6], vg, c[7]);
}

HRESULT CChannel::GetScInputRangeSettings(VortaScMode ScMode, LONG Mask, double* Upper, LONG* UpperConflict,
                                          double* Lower, LONG* LowerConflict, double* ActualUpper,
                                          LONG* ActualUpperConflict, double* ActualLower, LONG* ActualLowerConflict,
                                          double* Span, LONG* SpanConflict, double* Offset, LONG* OffsetConflict,
                                          double* Gain, LONG* GainConflict, VARIANT_BOOL* VariableGain,
                                          LONG* VariableGainConflict) {
    CMessage m(channel_codes::kGetRange);
    m.AddInt(ScMode);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0xFF);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    SkipTwo(reply);
    double v[7] = {};
    VARIANT_BOOL c[8] = {}, vg = 0;
    // The seven numbers carry the bits 0x1 to 0x40 in order; the variable gain flag follows as
    // 0x80.
    for (int i = 0; i < 7; ++i) reply.ReadSetting(1u << i, &v[i], &c[i]);
    if (HRESULT hr = reply.ReadSetting(0x80, &vg, &c[7]); FAILED(hr)) return hr;
    // Only span and offset are used of the seven values. Upper, lower and gain are computed from
    // these two, so they fit together; the others contribute just their conflict flags.
    double span = v[4], offset = v[5];
    // The device's range is bounded before it is used to code levels or scale samples.
    if (!(span > 0) || span > 1000 || !Finite(offset) || std::fabs(offset) > 1000) {
        LogEntry("Channel %d: the device reports the span %g and offset %g", int(Number()), span, offset);
        return E_FAIL;
    }
    std::lock_guard lock(lock_);
    // Stored whatever the mask, so this read is also how other methods refresh the range. Span 10
    // and offset -2 give centre 2, upper 7 and lower -3.
    s_.span = span;
    s_.centre = -offset;
    s_.upper = span / 2 - offset;
    s_.lower = -offset - span / 2;
    s_.gain = GainForSpan(span);
    // Upper, lower, span and offset are converted with the multiplier alone; only the two actual
    // limits include the user offset. With multiplier 2 and user offset 1, a physical upper end of
    // 7 is 14 and its actual value 15.
    double mul = s_.multiplier, uo = s_.userOffset;
    if (Mask & 0x1) Set(Upper, s_.upper * mul), Conflict(UpperConflict, c[0]);
    if (Mask & 0x2) Set(Lower, s_.lower * mul), Conflict(LowerConflict, c[1]);
    if (Mask & 0x4) Set(ActualUpper, s_.upper * mul + uo), Conflict(ActualUpperConflict, c[2]);
    if (Mask & 0x8) Set(ActualLower, s_.lower * mul + uo), Conflict(ActualLowerConflict, c[3]);
    if (Mask & 0x10) Set(Span, span * mul), Conflict(SpanConflict, c[4]);
    if (Mask & 0x20) Set(Offset, offset * mul), Conflict(OffsetConflict, c[5]);
    if (Mask & 0x40) Set(Gain, s_.gain), Conflict(GainConflict, c[6]);
    if (Mask & 0x80) Set(VariableGain, s_.variableGain), Conflict(VariableGainConflict, c[7]);
    return S_OK;
}

// Describes one bit of the range group for multiplier m. It is passed in so that callers can use
// the value from their own copy of the settings.
CCapability CChannel::RangeCapability(LONG bit, double m) const {
    switch (bit) {
    case 0x1: return CCapability::Double(VortaSettingUsage_Selectable, 0, 50 * m, 0.1 * m, VortaEntryType_StepEdit);
    case 0x2: return CCapability::Double(VortaSettingUsage_Selectable, -50 * m, 0, 0.1 * m, VortaEntryType_StepEdit);
    case 0x4:
    case 0x8: return CCapability::Double(VortaSettingUsage_Fixed, -1e30, 1e30, 0, VortaEntryType_Edit);
    case 0x10: {
        std::vector<double> spans;
        std::vector<VortaEntryEnabled> states;
        for (double s : kListedSpans) {
            spans.push_back(s * m);
            // Spans outside 0.2 to 100 physical units stay in the list but cannot be chosen. The
            // test is made before scaling, so the multiplier does not change which ones are open.
            states.push_back(s >= 0.2 && s <= 100 ? VortaEntryEnabled_Always : VortaEntryEnabled_Never);
        }
        return CCapability::Double(VortaSettingUsage_Selectable, spans.front(), spans.back(), 0, VortaEntryType_List)
            .List(CCapability::ListKind::Double, spans, states);
    }
    case 0x20:
        return CCapability::Double(VortaSettingUsage_Selectable, -150 * m, 50 * m, 0.1, VortaEntryType_StepEdit);
    case 0x40: {
        std::vector<double> gains;
        std::vector<VortaEntryEnabled> states;
        // The gains go through the spans backwards, so the gain list runs from the last listed
        // span to the first. Gains are rounded to whole numbers before the test against 5 and
        // 2000.
        for (auto it = kListedSpans.rbegin(); it != kListedSpans.rend(); ++it) {
            double g = std::round(GainForSpan(*it));
            gains.push_back(g);
            states.push_back(g >= 5 && g <= 2000 ? VortaEntryEnabled_Always : VortaEntryEnabled_Never);
        }
        return CCapability::Double(VortaSettingUsage_Selectable, 1, 5000, 0, VortaEntryType_ListEdit)
            .List(CCapability::ListKind::Double, gains, states);
    }
    case 0x80: {
        CCapability c;
        c.list = CCapability::ListKind::Untouched;
        c.usage = VortaSettingUsage(-1);
        return c;
    }
    default: return CCapability::NotSupported(VortaSettingType_R8);
    }
}

HRESULT CChannel::GetScInputRangeCapabilities(VortaScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    // Read once, so the bits answered by one call share the same multiplier.
    double m = Multiplier();
    // Walks the bits itself instead of calling FillCapabilities, because bit 0x80 must be passed
    // over without any output being written.
    for (int b = 0; b < 31; ++b) {
        LONG bit = LONG(1) << b;
        if (!(MaskBit & bit)) continue;
        if (bit == 0x80) continue;  // variable gain: the outputs stay as the caller passed them
        if (HRESULT hr = RangeCapability(bit, m).Fill(KORAX_CAPABILITY_ARGS); FAILED(hr)) return hr;
    }
    return S_OK;
}

// --- filter ---

HRESULT CChannel::SetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType Type, VortaFilterMode Mode,
                                      double Ratio, double Frequency) {
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x2) s_.filterMode = Mode;
        if (Mask & 0x4) s_.trackingRatio = Ratio;
        if (Mask & 0x8) s_.filterFrequency = Frequency;
    }
    // Only a change of the filter type sends the group. Mode, ratio and frequency on their own are
    // stored and announced.
    if (Mask & 0x1) {
        Settings s = Snapshot();
        CMessage m(channel_codes::kSetFilter);
        m.AddInt(ScMode);
        m.AddInt(Mask);
        // The type comes from the argument, since s_.filterType changes only when the device's
        // answer is read back.
        m.AddInt(Type);
        m.AddInt(s.filterMode);
        m.AddDouble(s.trackingRatio);
        m.AddDouble(s.filterFrequency);
        CReply reply;
        if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
        VortaFilterType t{};
        VortaFilterMode fm{};
        double r = 0, f = 0;
        LONG c[4] = {};
        // This read also replaces the stored ratio and frequency by the device's values, so the
        // event may show others than those just sent.
        if (HRESULT hr = GetScFilterSettings(ScMode, 0xFFFF, &t, &c[0], &fm, &c[1], &r, &c[2], &f, &c[3]); FAILED(hr))
            return hr;
        Fire(&CChannelEventReceiver::ScFilterSettingsChanged, ScMode, Mask, t, c[0], fm, c[1], r, c[2], f, c[3]);
        return S_OK;
    }
    Settings s = Snapshot();
    Fire(&CChannelEventReceiver::ScFilterSettingsChanged, ScMode, Mask, VortaFilterType(s.filterType), LONG(0),
         VortaFilterMode(s.filterMode), LONG(0), s.trackingRatio, LONG(0), s.filterFrequency, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScFilterSettings(VortaScMode ScMode, LONG Mask, VortaFilterType* Type, LONG* TypeConflict,
                                      VortaFilterMode* Mode, LONG* ModeConflict, double* Ratio, LONG* RatioConflict,
                                      double* Frequency, LONG* FrequencyConflict) {
    CMessage m(channel_codes::kGetFilter);
    m.AddInt(ScMode);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0xF);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    SkipTwo(reply);
    LONG type = 0, mode = 0;
    double ratio = 0, frequency = 0;
    VARIANT_BOOL c[4] = {};
    reply.ReadSetting(0x1, &type, &c[0]);
    reply.ReadSetting(0x2, &mode, &c[1]);
    reply.ReadSetting(0x4, &ratio, &c[2]);
    if (HRESULT hr = reply.ReadSetting(0x8, &frequency, &c[3]); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    // The filter mode from the reply is not stored or handed out; the driver's own stays in force.
    s_.filterType = type;
    s_.trackingRatio = ratio;
    s_.filterFrequency = frequency;
    if (Mask & 0x1) Set(Type, VortaFilterType(type)), Conflict(TypeConflict, c[0]);
    if (Mask & 0x2) Set(Mode, VortaFilterMode(s_.filterMode)), Set(ModeConflict, LONG(0));
    if (Mask & 0x4) Set(Ratio, ratio), Conflict(RatioConflict, c[2]);
    if (Mask & 0x8) Set(Frequency, frequency), Conflict(FrequencyConflict, c[3]);
    return S_OK;
}

HRESULT CChannel::GetScFilterCapabilities(VortaScMode, LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1)
                return CCapability::Long(VortaSettingUsage_SelectableWhenIdle, 0, 2, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Long, {5, 6}, {VortaEntryEnabled_Always, VortaEntryEnabled_Always});
            if (bit == 0x2) return CCapability::NotSupported(VortaSettingType_I4, true);
            if (bit == 0x8)
                return CCapability::Double(VortaSettingUsage_Fixed, 10000000, 10000000, 1, VortaEntryType_List)
                    .List(CCapability::ListKind::Double, {10000000}, {VortaEntryEnabled_WhenIdle});
            return CCapability::NotSupported(VortaSettingType_R8);
        },
        KORAX_CAPABILITY_ARGS);
}

// --- trigger levels ---

HRESULT CChannel::SendTriggerLevels(LONG mask, LONG channelSelect) {
    (void)channelSelect;
    // Mode, levels, direction and delta settings come from the stored state, so callers must store
    // before they call. The mask tells the device which of them are meant.
    Settings s = Snapshot();
    // Turns a level from user to physical units, the reverse of what GetTriggerLevels does: with
    // multiplier 2 and offset 2, level 10 is sent as 4.
    double p = (s.primaryLevel - s.userOffset) / s.multiplier;
    double q = (s.secondaryLevel - s.userOffset) / s.multiplier;
    // The device's codes are 1 for basic and 3 for dual; any other mode is sent as 0, which reads
    // back as off.
    int32_t modeCode = s.triggerMode == VortaTriggerMode_Basic ? 1 : s.triggerMode == VortaTriggerMode_Dual ? 3 : 0;
    CMessage m(channel_codes::kSetTrigger);
    m.AddInt(mask);
    m.AddInt(modeCode);
    // Each level is sent twice: as a code relative to the current centre and span, and further
    // down as a physical value.
    m.AddInt(LevelCode(p, s.centre, s.span));
    m.AddInt(LevelCode(q, s.centre, s.span));
    m.AddDouble(p);
    m.AddDouble(q);
    m.AddInt(s.direction);
    m.AddDouble(0.0);
    m.AddInt(s.deltaEnabled ? 1 : 0);
    m.AddDouble(s.deltaWindow);
    // The device counts channels from 0. GetTriggerLevels adds 1 when it reports the selected
    // channel.
    m.AddInt(LONG(index_));
    CReply reply;
    return Request(m, &reply);
}

void CChannel::FireTriggerRead() {
    VortaTriggerMode mode{};
    VortaTriggerDirection dir{};
    double p = 0, q = 0, h = 0, w = 0;
    VARIANT_BOOL de = 0;
    LONG sel = 0, c[8] = {};
    // A failed read sends no event and is not passed on, so RequestAllSettings continues with its
    // next group.
    if (FAILED(GetTriggerLevels(0xFFFF, &mode, &c[0], &p, &c[1], &q, &c[2], &dir, &c[3], &h, &c[4], &de, &c[5], &w,
                                &c[6], &sel, &c[7])))
        return;
    Fire(&CChannelEventReceiver::TriggerLevelSettingsChanged, LONG(0xFFFF), mode, c[0], p, c[1], q, c[2], dir, c[3], h,
         c[4], de, c[5], w, c[6], sel, c[7]);
}

HRESULT CChannel::SetTriggerLevels(LONG Mask, VortaTriggerMode Mode, double Primary, double Secondary,
                                   VortaTriggerDirection Direction, double Hysteresis, VARIANT_BOOL DeltaEnabled,
                                   double DeltaWindow, LONG ChannelSelect) {
    bool reloading;
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.triggerMode = Mode;
        if (Mask & 0x2) s_.primaryLevel = Primary;
        if (Mask & 0x4) s_.secondaryLevel = Secondary;
        if (Mask & 0x8) s_.direction = Direction;
        if (Mask & 0x10) s_.hysteresis = Hysteresis / s_.multiplier - s_.centre;
        if (Mask & 0x20) s_.deltaEnabled = DeltaEnabled;
        if (Mask & 0x40) s_.deltaWindow = DeltaWindow;
        // Copied under the lock, so the decision below fits the state in which the values were
        // stored.
        reloading = reloading_;
    }
    // Outside a reload any change goes to the device. During one, only the mode, primary level and
    // direction (0x1, 0x2 and 0x8 make 0xB) do; the rest is stored and announced.
    if ((Mask & 0xB) || !reloading) {
        (void)SendTriggerLevels(Mask, ChannelSelect);
        VortaTriggerMode mode{};
        VortaTriggerDirection dir{};
        double p = 0, q = 0, h = 0, w = 0;
        VARIANT_BOOL de = 0;
        LONG sel = 0, c[8] = {};
        // The result of the send is ignored, and success depends on this read: the caller learns
        // what the device holds after the attempt, and the event shows the same.
        HRESULT hr = GetTriggerLevels(0xFFFF, &mode, &c[0], &p, &c[1], &q, &c[2], &dir, &c[3], &h, &c[4], &de, &c[5],
                                      &w, &c[6], &sel, &c[7]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::TriggerLevelSettingsChanged, Mask, mode, c[0], p, c[1], q, c[2], dir, c[3], h,
                 c[4], de, c[5], w, c[6], sel, c[7]);
        return hr;
    }
    // Reached during a reload for settings outside 0xB; the values shown are the driver's own.
    Settings s = Snapshot();
    Fire(&CChannelEventReceiver::TriggerLevelSettingsChanged, Mask, VortaTriggerMode(s.triggerMode), LONG(0),
         s.primaryLevel, LONG(0), s.secondaryLevel, LONG(0), VortaTriggerDirection(s.direction), LONG(0),
         s.hysteresis, LONG(0), s.deltaEnabled, LONG(0), s.deltaWindow, LONG(0), ChannelSelect, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetTriggerLevels(LONG Mask, VortaTriggerMode* Mode, LONG* ModeConflict, double* Primary,
                                   LONG* PrimaryConflict, double* Secondary, LONG* SecondaryConflict,
                                   VortaTriggerDirection* Direction, LONG* DirectionConflict, double* Hysteresis,
                                   LONG* HysteresisConflict, VARIANT_BOOL* DeltaEnabled, LONG* DeltaEnabledConflict,
                                   double* DeltaWindow, LONG* DeltaWindowConflict, LONG* ChannelSelect,
                                   LONG* ChannelSelectConflict) {
    CMessage m(channel_codes::kGetTrigger);
    m.AddInt(NotPhysical(Mask));
    // This reply has no mask in front of its fields. They are read strictly by position, so the
    // unused ones must be read as well to reach the channel at the end.
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    int32_t code = reply.ReadInt();
    int32_t modeConflict = reply.ReadInt();
    double p = reply.ReadDouble();
    int32_t pc = reply.ReadInt();
    double q = reply.ReadDouble();
    int32_t qc = reply.ReadInt();
    int32_t dir = reply.ReadInt();
    int32_t dc = reply.ReadInt();
    reply.ReadDouble();  // hysteresis: not the hardware's
    reply.ReadInt();
    reply.ReadInt();  // delta window enabled and width: kept by the driver
    reply.ReadInt();
    reply.ReadDouble();
    reply.ReadInt();
    int32_t sel = reply.ReadInt();
    int32_t sc = reply.ReadInt();
    // Checked before s_ is touched, so a bad reply leaves the stored levels as they were.
    if (!Finite(p) || !Finite(q)) return E_FAIL;
    std::lock_guard lock(lock_);
    // The reverse of the codes in SendTriggerLevels; a code other than 1 or 3 counts as off.
    s_.triggerMode = code == 1 ? VortaTriggerMode_Basic : code == 3 ? VortaTriggerMode_Dual : VortaTriggerMode_Off;
    // Levels are kept in user units: physical 4 with multiplier 2 and user offset 2 is stored as
    // 10.
    s_.primaryLevel = s_.multiplier * p + s_.userOffset;
    s_.secondaryLevel = s_.multiplier * q + s_.userOffset;
    s_.direction = dir;
    if (Mask & 0x1) Set(Mode, VortaTriggerMode(s_.triggerMode)), Set(ModeConflict, LONG(modeConflict != 0));
    if (Mask & 0x2) Set(Primary, s_.primaryLevel), Set(PrimaryConflict, LONG(pc != 0));
    if (Mask & 0x4) Set(Secondary, s_.secondaryLevel), Set(SecondaryConflict, LONG(qc != 0));
    if (Mask & 0x8) Set(Direction, VortaTriggerDirection(dir)), Set(DirectionConflict, LONG(dc != 0));
    // The hysteresis is reported as 0 whatever was set, and the delta window settings come from
    // the driver's store, not the reply.
    if (Mask & 0x10) Set(Hysteresis, 0.0), Set(HysteresisConflict, LONG(0));
    if (Mask & 0x20) Set(DeltaEnabled, s_.deltaEnabled), Set(DeltaEnabledConflict, LONG(0));
    if (Mask & 0x40) Set(DeltaWindow, s_.deltaWindow), Set(DeltaWindowConflict, LONG(0));
    if (Mask & 0x80) Set(ChannelSelect, LONG(sel + 1)), Set(ChannelSelectConflict, LONG(sc != 0));
    return S_OK;
}

CCapability CChannel::TriggerCapability(LONG bit, const Settings& s) const {
    switch (bit) {
    case 0x1:
        return CCapability::Long(VortaSettingUsage_Selectable, 0, 2, 1, VortaEntryType_List)
            .List(CCapability::ListKind::Long, {0, 1, 2},
                  {VortaEntryEnabled_Always, VortaEntryEnabled_Always, VortaEntryEnabled_Always});
    case 0x2:
    case 0x4: {
        // The allowed levels are the two ends of the visible range in user units. Centre 2, span
        // 10, multiplier 2 and offset 1 give -5 to 15.
        double lo = s.multiplier * (s.centre - s.span / 2) + s.userOffset;
        double hi = s.multiplier * (s.centre + s.span / 2) + s.userOffset;
        // A negative multiplier turns the ends round, so they are put in order before they serve
        // as bounds.
        return CCapability::Double(VortaSettingUsage_Selectable, std::min(lo, hi), std::max(lo, hi), 0.1,
                                   VortaEntryType_Edit);
    }
    case 0x8:
        return CCapability::Long(VortaSettingUsage_Selectable, 0, 1, 1, VortaEntryType_List)
            .List(CCapability::ListKind::Long, {0, 1}, {VortaEntryEnabled_Always, VortaEntryEnabled_Always});
    case 0x20: return CCapability::NotSupported(VortaSettingType_BOOL);
    default: return CCapability::NotSupported(VortaSettingType_R8);
    }
}

HRESULT CChannel::GetTriggerLevelsCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    // One copy for the whole call, so the bounds of both levels come from the same range.
    Settings s = Snapshot();
    return FillCapabilities(MaskBit, [&](LONG bit) { return TriggerCapability(bit, s); }, KORAX_CAPABILITY_ARGS);
}

// --- alarm and the groups the driver keeps ---

HRESULT CChannel::SetAlarmSettings(LONG Mask, VortaAlarmMode Mode, double Primary, double Secondary,
                                   VortaTriggerDirection Direction, LONG ChannelSelect) {
    Settings s;
    {
        // Alarm settings stay in the driver. The copy is made in the same lock as the change, and
        // the event goes out after the lock is released, so a receiver may call back into the
        // channel.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.alarmMode = Mode;
        if (Mask & 0x2) s_.alarmPrimary = Primary;
        if (Mask & 0x4) s_.alarmSecondary = Secondary;
        if (Mask & 0x8) s_.alarmDirection = Direction;
        if (Mask & 0x10) s_.alarmChannelSelect = ChannelSelect;
        s = s_;
    }
    Fire(&CChannelEventReceiver::AlarmSettingsChanged, Mask, VortaAlarmMode(s.alarmMode), LONG(0), s.alarmPrimary,
         LONG(0), s.alarmSecondary, LONG(0), VortaTriggerDirection(s.alarmDirection), LONG(0), s.alarmChannelSelect,
         LONG(0));
    return S_OK;
}

HRESULT CChannel::GetAlarmSettings(LONG, VortaAlarmMode* Mode, LONG* ModeConflict, double* Primary,
                                   LONG* PrimaryConflict, double* Secondary, LONG* SecondaryConflict,
                                   VortaTriggerDirection* Direction, LONG* DirectionConflict, LONG* ChannelSelect,
                                   LONG* ChannelSelectConflict) {
    // The mask is ignored: each output that is not null is filled, and the conflict flags are 0 as
    // there is no device value to disagree with.
    Settings s = Snapshot();
    Set(Mode, VortaAlarmMode(s.alarmMode)), Set(Primary, s.alarmPrimary), Set(Secondary, s.alarmSecondary);
    Set(Direction, VortaTriggerDirection(s.alarmDirection)), Set(ChannelSelect, s.alarmChannelSelect);
    for (LONG* c : {ModeConflict, PrimaryConflict, SecondaryConflict, DirectionConflict, ChannelSelectConflict})
        Set(c, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetAlarmCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    // Alarms are reported as unsupported, although SetAlarmSettings accepts and keeps values for
    // them.
    return GetUnsupportedCapabilities(MaskBit, KORAX_CAPABILITY_ARGS);
}

HRESULT CChannel::GetUnsupportedCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit, [](LONG) { return CCapability::NotSupported(VortaSettingType_I4); }, KORAX_CAPABILITY_ARGS);
}

HRESULT CChannel::SetScExcitationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL Enable,
                                          VortaExcitationType Type, double Voltage, double Current) {
    Settings s;
    {
        // Like the alarm group, excitation is only remembered and announced; no message goes to
        // the device.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.excitationEnabled = Enable;
        if (Mask & 0x2) s_.excitationType = Type;
        if (Mask & 0x4) s_.excitationVoltage = Voltage;
        if (Mask & 0x8) s_.excitationCurrent = Current;
        s = s_;
    }
    Fire(&CChannelEventReceiver::ScExcitationSettingsChanged, ScMode, Mask, s.excitationEnabled, LONG(0),
         VortaExcitationType(s.excitationType), LONG(0), s.excitationVoltage, LONG(0), s.excitationCurrent, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScExcitationSettings(VortaScMode, LONG, VARIANT_BOOL* Enable, LONG* EnableConflict,
                                          VortaExcitationType* Type, LONG* TypeConflict, double* Voltage,
                                          LONG* VoltageConflict, double* Current, LONG* CurrentConflict) {
    // The mask has no effect here, so the caller gets every value for which it passed a pointer.
    Settings s = Snapshot();
    Set(Enable, s.excitationEnabled), Set(Type, VortaExcitationType(s.excitationType));
    Set(Voltage, s.excitationVoltage), Set(Current, s.excitationCurrent);
    for (LONG* c : {EnableConflict, TypeConflict, VoltageConflict, CurrentConflict}) Set(c, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetScBridgeSetupSettings(VortaScMode ScMode, LONG Mask, double Sensitivity,
                                           VortaCompletionType Completion) {
    Settings s;
    {
        // Kept by the driver alone; fields whose bit is not set keep their value and appear
        // unchanged in the event.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.sensitivity = Sensitivity;
        if (Mask & 0x2) s_.completionType = Completion;
        s = s_;
    }
    Fire(&CChannelEventReceiver::ScBrSetupSettingsChanged, ScMode, Mask, s.sensitivity, LONG(0),
         VortaCompletionType(s.completionType), LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScBridgeSetupSettings(VortaScMode, LONG, double* Sensitivity, LONG* SensitivityConflict,
                                           VortaCompletionType* Completion, LONG* CompletionConflict) {
    // Both values come from one copy, so a concurrent change cannot mix an old sensitivity with a
    // new completion type.
    Settings s = Snapshot();
    Set(Sensitivity, s.sensitivity), Set(Completion, VortaCompletionType(s.completionType));
    Set(SensitivityConflict, LONG(0)), Set(CompletionConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetScBridgeCalibrationSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL InternalShunt,
                                                 double ShuntValue, VortaCalibrationSource Source, double Deflection,
                                                 VARIANT_BOOL AutoCal, LONG Group, VortaCalibrationStatus Status) {
    Settings s;
    {
        // Storing a calibration status does not start a calibration; it only changes what the
        // getter and the event report.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.internalShunt = InternalShunt;
        if (Mask & 0x2) s_.shuntValue = ShuntValue;
        if (Mask & 0x4) s_.calibrationSource = Source;
        if (Mask & 0x8) s_.shuntDeflection = Deflection;
        if (Mask & 0x10) s_.autoCalibration = AutoCal;
        if (Mask & 0x20) s_.groupCalibration = Group;
        if (Mask & 0x40) s_.calibrationStatus = Status;
        s = s_;
    }
    Fire(&CChannelEventReceiver::ScBrCalibrationSettingsChanged, ScMode, Mask, s.internalShunt, LONG(0), s.shuntValue,
         LONG(0), VortaCalibrationSource(s.calibrationSource), LONG(0), s.shuntDeflection, LONG(0), s.autoCalibration,
         LONG(0), s.groupCalibration, LONG(0), VortaCalibrationStatus(s.calibrationStatus), LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScBridgeCalibrationSettings(VortaScMode, LONG, VARIANT_BOOL* InternalShunt, LONG* c1,
                                                 double* ShuntValue, LONG* c2, VortaCalibrationSource* Source,
                                                 LONG* c3, double* Deflection, LONG* c4, VARIANT_BOOL* AutoCal,
                                                 LONG* c5, LONG* Group, LONG* c6, VortaCalibrationStatus* Status,
                                                 LONG* c7) {
    Settings s = Snapshot();
    Set(InternalShunt, s.internalShunt), Set(ShuntValue, s.shuntValue);
    Set(Source, VortaCalibrationSource(s.calibrationSource)), Set(Deflection, s.shuntDeflection);
    Set(AutoCal, s.autoCalibration), Set(Group, s.groupCalibration);
    Set(Status, VortaCalibrationStatus(s.calibrationStatus));
    // The conflict outputs are cleared through Set, so a null among the seven is skipped.
    for (LONG* c : {c1, c2, c3, c4, c5, c6, c7}) Set(c, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetScBridgeBalancingSettings(VortaScMode ScMode, LONG Mask, VARIANT_BOOL AutoBalancing,
                                               double Value, LONG Group, VortaBalanceStatus Status) {
    Settings s;
    {
        // Remembers the balancing values without balancing anything; StartAutoBalance always
        // fails.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.autoBalancing = AutoBalancing;
        if (Mask & 0x2) s_.balanceValue = Value;
        if (Mask & 0x4) s_.groupBalance = Group;
        if (Mask & 0x8) s_.balanceStatus = Status;
        s = s_;
    }
    Fire(&CChannelEventReceiver::ScBrBalancingSettingsChanged, ScMode, Mask, s.autoBalancing, LONG(0), s.balanceValue,
         LONG(0), s.groupBalance, LONG(0), VortaBalanceStatus(s.balanceStatus), LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScBridgeBalancingSettings(VortaScMode, LONG, VARIANT_BOOL* AutoBalancing, LONG* c1,
                                               double* Value, LONG* c2, LONG* Group, LONG* c3,
                                               VortaBalanceStatus* Status, LONG* c4) {
    // Answers from the store, so what a client set earlier comes back unchanged.
    Settings s = Snapshot();
    Set(AutoBalancing, s.autoBalancing), Set(Value, s.balanceValue), Set(Group, s.groupBalance);
    Set(Status, VortaBalanceStatus(s.balanceStatus));
    for (LONG* c : {c1, c2, c3, c4}) Set(c, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetPulseDetectorSettings(LONG Mask, VortaPulseDetectorMode Mode, double Window) {
    Settings s;
    {
        // The window is stored as given, without a check or a change of units.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.pulseMode = Mode;
        if (Mask & 0x2) s_.pulseWindow = Window;
        s = s_;
    }
    Fire(&CChannelEventReceiver::PulseDetectorSettingChanged, Mask, VortaPulseDetectorMode(s.pulseMode), LONG(0),
         s.pulseWindow, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetPulseDetectorSettings(LONG, VortaPulseDetectorMode* Mode, LONG* ModeConflict, double* Window,
                                           LONG* WindowConflict) {
    // Needs no request, so it also works while the device cannot be reached.
    Settings s = Snapshot();
    Set(Mode, VortaPulseDetectorMode(s.pulseMode)), Set(Window, s.pulseWindow);
    Set(ModeConflict, LONG(0)), Set(WindowConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetRepeatTimersSettings(LONG Mask, VortaTimerMode Mode, double Start, double Width, double HoldOff,
                                          LONG Occurrences) {
    Settings s;
    {
        // The three times and the number of occurrences are independent of each other here; no
        // combination is refused.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.timerMode = Mode;
        if (Mask & 0x2) s_.timerStart = Start;
        if (Mask & 0x4) s_.timerWidth = Width;
        if (Mask & 0x8) s_.holdOff = HoldOff;
        if (Mask & 0x10) s_.occurrences = Occurrences;
        s = s_;
    }
    Fire(&CChannelEventReceiver::RepeatTimersSettingChanged, Mask, VortaTimerMode(s.timerMode), LONG(0), s.timerStart,
         LONG(0), s.timerWidth, LONG(0), s.holdOff, LONG(0), s.occurrences, LONG(0));
    return S_OK;
}

HRESULT CChannel::GetRepeatTimersSettings(LONG, VortaTimerMode* Mode, LONG* c1, double* Start, LONG* c2,
                                          double* Width, LONG* c3, double* HoldOff, LONG* c4, LONG* Occurrences,
                                          LONG* c5) {
    // Copied first, so the lock is free again while the caller's outputs are written.
    Settings s = Snapshot();
    Set(Mode, VortaTimerMode(s.timerMode)), Set(Start, s.timerStart), Set(Width, s.timerWidth);
    Set(HoldOff, s.holdOff), Set(Occurrences, s.occurrences);
    for (LONG* c : {c1, c2, c3, c4, c5}) Set(c, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetScThermoCoupleSettings(VortaScMode Mode, LONG Mask, VortaThermoCoupleType Type,
                                            VortaThermoCoupleScale Scale) {
    Settings s;
    {
        // Type and scale are remembered for clients. They do not take part in the conversion of
        // samples, which uses only the user scaling and the range.
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.thermoType = Type;
        if (Mask & 0x2) s_.thermoScale = Scale;
        s = s_;
    }
    Fire(&CChannelEventReceiver::ScThermoCoupleSettingsChanged, Mode, Mask, VortaThermoCoupleType(s.thermoType),
         LONG(0), VortaThermoCoupleScale(s.thermoScale), LONG(0));
    return S_OK;
}

HRESULT CChannel::GetScThermoCoupleSettings(VortaScMode, LONG, VortaThermoCoupleType* Type, LONG* TypeConflict,
                                            VortaThermoCoupleScale* Scale, LONG* ScaleConflict) {
    Settings s = Snapshot();
    Set(Type, VortaThermoCoupleType(s.thermoType)), Set(Scale, VortaThermoCoupleScale(s.thermoScale));
    Set(TypeConflict, LONG(0)), Set(ScaleConflict, LONG(0));
    return S_OK;
}

HRESULT CChannel::SetTestSignalSettings(LONG Mask, VortaTestSignalType Type, VortaTestSignalMode Mode,
                                        double Frequency, double Amplitude, double Offset) {
    // Unlike the other groups kept by the driver, this one sends no event, so clients see a change
    // only when they ask.
    std::lock_guard lock(lock_);
    if (Mask & 0x1) s_.testType = Type;
    if (Mask & 0x2) s_.testMode = Mode;
    if (Mask & 0x4) s_.testFrequency = Frequency;
    if (Mask & 0x8) s_.testAmplitude = Amplitude;
    if (Mask & 0x10) s_.testOffset = Offset;
    return S_OK;
}

HRESULT CChannel::GetTestSignalSettings(LONG, VortaTestSignalType* Type, LONG* TypeConflict,
                                        VortaTestSignalMode* Mode, LONG* ModeConflict, double*, LONG*, double*, LONG*,
                                        double*, LONG*) {
    // Only type and mode are handed out. The outputs for frequency, amplitude and offset have no
    // names and stay as the caller passed them.
    Settings s = Snapshot();
    Set(Type, VortaTestSignalType(s.testType)), Set(Mode, VortaTestSignalMode(s.testMode));
    Set(TypeConflict, LONG(0)), Set(ModeConflict, LONG(0));
    return S_OK;
}

// --- calibration ---

HRESULT CChannel::GetCalibrationInfo(LONG Mask, DATE* CalibrationDate, LONG* CalibrationDateConflict,
                                     DATE* VerificationDate, LONG* VerificationDateConflict, BSTR* CalibrationLab,
                                     LONG* CalibrationLabConflict, BSTR* VerificationLab,
                                     LONG* VerificationLabConflict) {
    CMessage m(kGetCalInfo);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0xF);
    // Calibration data is not kept in s_: each call asks the device, so a failed request leaves no
    // older value to fall back on.
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    return ReadCalibrationInfo(reply, Mask, CalibrationDate, CalibrationDateConflict, VerificationDate,
                               VerificationDateConflict, CalibrationLab, CalibrationLabConflict, VerificationLab,
                               VerificationLabConflict);
}

HRESULT CChannel::SetCalibrationInfo(LONG Mask, DATE CalibrationDate, DATE VerificationDate, BSTR CalibrationLab,
                                     BSTR VerificationLab) {
    CMessage m(channel_codes::kSetCalInfo);
    m.AddInt(Mask);
    m.AddDate(CalibrationDate);
    m.AddDate(VerificationDate);
    // The texts go to the device as passed, without the shortening that Stored applies to texts
    // kept by the driver.
    m.AddString(CalibrationLab);
    m.AddString(VerificationLab);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    DATE d1 = 0, d2 = 0;
    comrt::BStr l1, l2;
    LONG c[4] = {};
    // Reads back the four values, so the event carries dates and laboratories as the device
    // returns them.
    if (HRESULT hr = GetCalibrationInfo(0xF, &d1, &c[0], &d2, &c[1], l1.GetAddressOf(), &c[2], l2.GetAddressOf(), &c[3]);
        FAILED(hr))
        return hr;
    Fire(&CChannelEventReceiver::CalibrationInformationChanged, Mask, d1, c[0], d2, c[1], l1.Get(), c[2], l2.Get(), c[3]);
    return S_OK;
}

HRESULT CChannel::GetCalibrationInformationCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(
        MaskBit,
        [](LONG bit) {
            if (bit == 0x1 || bit == 0x2) return CCapability::Text(VortaSettingUsage_Fixed, 1, 20);
            if (bit == 0x4 || bit == 0x8) return CCapability::Text(VortaSettingUsage_Fixed, 1, 64);
            return CCapability::NotSupported(VortaSettingType_BSTR);
        },
        KORAX_CAPABILITY_ARGS);
}

HRESULT CChannel::get_CalValue(VortaCalValue Index, double* Value) {
    // Checked before the request, so a call without an output costs no exchange with the device.
    if (!Value) return E_POINTER;
    CMessage m(channel_codes::kGetCalValue);
    m.AddInt(Index);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    double v = reply.ReadDouble();
    // A reply that is not a finite number is refused and leaves the caller's value untouched.
    // CCalpoint relies on this for its starting value.
    if (!Finite(v)) return E_FAIL;
    *Value = v;
    return S_OK;
}

HRESULT CChannel::put_CalValue(VortaCalValue Index, double Value) {
    CMessage m(channel_codes::kSetCalValue);
    m.AddInt(Index);
    m.AddDouble(Value);
    CReply reply;
    // The value is neither read back nor announced; success means only that the request succeeded.
    return Request(m, &reply);
}

HRESULT CChannel::get_CalibrationMode(VARIANT_BOOL* Mode) {
    if (!Mode) return E_POINTER;
    CMessage m(channel_codes::kGetCalMode);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    *Mode = reply.ReadInt() != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CChannel::put_CalibrationMode(VARIANT_BOOL Mode) {
    CMessage m(channel_codes::kSetCalMode);
    // VARIANT_BOOL is turned into 0 or 1 for the message, and the getter turns any number but 0
    // into VARIANT_TRUE.
    m.AddInt(Mode ? 1 : 0);
    CReply reply;
    return Request(m, &reply);
}

HRESULT CChannel::get_ShuntResistorActive(VARIANT_BOOL* Active) {
    if (!Active) return E_POINTER;
    *Active = Snapshot().shuntActive;
    return S_OK;
}

HRESULT CChannel::put_ShuntResistorActive(VARIANT_BOOL Active) {
    // Only remembered: setting this sends nothing to the device.
    std::lock_guard lock(lock_);
    s_.shuntActive = Active;
    return S_OK;
}

HRESULT CChannel::SetFrontPanelTypeInfo(VortaMainframeType Type, VortaMainframeModel Model,
                                        VortaFrontpanelType Frontpanel, VortaIsolationType Isolation) {
    std::lock_guard lock(lock_);
    // The four values are replaced together under one lock, so a reader cannot see half of an
    // update. There is no mask and no event.
    s_.mainframeType = Type, s_.mainframeModel = Model, s_.frontpanelType = Frontpanel, s_.isolationType = Isolation;
    return S_OK;
}

HRESULT CChannel::GetFrontPanelTypeInfo(VortaMainframeType* Type, VortaMainframeModel* Model,
                                        VortaFrontpanelType* Frontpanel, VortaIsolationType* Isolation) {
    Settings s = Snapshot();
    Set(Type, VortaMainframeType(s.mainframeType)), Set(Model, VortaMainframeModel(s.mainframeModel));
    Set(Frontpanel, VortaFrontpanelType(s.frontpanelType)), Set(Isolation, VortaIsolationType(s.isolationType));
    return S_OK;
}

HRESULT CChannel::VerticalScaling(double* y0, double* yStep, double* average) {
    CMessage m(channel_codes::kScaling);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // The reply holds average, Y0 and step in this order. The three declarations are evaluated
    // from left to right, so they must not be rearranged.
    double avg = reply.ReadDouble(), hwY0 = reply.ReadDouble(), hwStep = reply.ReadDouble();
    if (!Finite(avg) || !Finite(hwY0) || !Finite(hwStep)) return E_FAIL;
    // The span and centre are those last stored, not read here, so a caller after a range change
    // needs the range read back first.
    Settings s = Snapshot();
    // The hardware's values are relative to its range: Y0 in half spans above the centre,
    // YStep in half spans per code.
    double half = s.span / 2;
    // With span 10 and centre 2 half a span is 5, so a device Y0 of -1 is physical -3; with
    // multiplier 2 and user offset 1 the caller gets -5. The step is scaled the same way but
    // without centre or offset.
    double physicalY0 = s.centre + hwY0 * half;
    double physicalStep = hwStep * half;
    *y0 = s.multiplier * physicalY0 + s.userOffset;
    *yStep = s.multiplier * physicalStep;
    // The average stays a raw code; GetAverageADC converts it with the step and Y0.
    if (average) *average = avg;
    return S_OK;
}

HRESULT CChannel::GetAverageADC(double* Value) {
    if (!Value) return E_POINTER;
    // An average code of 100 with step 0.5 and Y0 -1 gives 49 in user units.
    double y0 = 0, step = 1, avg = 0;
    if (HRESULT hr = VerticalScaling(&y0, &step, &avg); FAILED(hr)) return hr;
    *Value = avg * step + y0;
    return S_OK;
}

// --- information and power ---

HRESULT CChannel::SetInfoSettings(LONG Mask, BSTR PhysicalName, BSTR SerialNumber, BSTR Type, BSTR SoftwareVersion) {
    LONG rateClass;
    std::u16string serial;
    {
        std::lock_guard lock(lock_);
        if (Mask & 0x1) s_.physicalName = Stored(PhysicalName, 64);
        if (Mask & 0x2) s_.serial = Stored(SerialNumber, 64);
        if (Mask & 0x8) s_.softwareVersion = Stored(SoftwareVersion, 64);
        if (Mask & 0x4) {
            int rate = 0;
            std::string text = comrt::Utf16ToUtf8(comrt::View(Type));
            // The type text carries the rate class: "KORAX3300 100MS/s" followed by anything gives
            // 100. A text of another form, or a rate of 0, leaves the stored class alone.
            if (std::sscanf(text.c_str(), "KORAX3300 %dMS/s", &rate) == 1 && rate != 0) s_.rateClass = rate;
        }
        rateClass = s_.rateClass;
        serial = s_.serial;
    }
    CMessage m(channel_codes::kSetInfo);
    m.AddInt(Mask);
    // Of the texts only the serial number goes to the device, with the rate class behind it. The
    // physical name and software version are kept by the driver, so their places are sent empty.
    m.AddString(u"");
    m.AddString(serial);
    m.AddString(u"");
    m.AddString(u"");
    m.AddInt(rateClass);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    LONG c[4] = {};
    // Called for its conflict flags and because it refreshes the stored serial number and rate
    // class; the texts are not wanted, hence the null outputs.
    if (HRESULT hr = GetInfoSettings(Mask, nullptr, &c[0], nullptr, &c[1], nullptr, &c[2], nullptr, &c[3]); FAILED(hr))
        return hr;
    Fire(&CChannelEventReceiver::InfoSettingsChanged, Mask, PhysicalName, c[0], SerialNumber, c[1], Type, c[2],
         SoftwareVersion, c[3]);
    return S_OK;
}

// Sorts the identifier in the power reply into three kinds: 1 if its low 16 bits are all set, 2
// for any other value but 0, and 0 for 0. So 0xFFFF gives 1 and 0x1234 gives 2. The other three
// settings are read but not used.
HRESULT CChannel::ReadAmplifierKind(LONG* kind) {
    CMessage m(channel_codes::kGetPower);
    m.AddInt(0);
    CSettingsReply reply(0x8);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    VARIANT_BOOL a = 0, b = 0;
    LONG status = 0, id = 0;
    reply.ReadSetting(0x1, &a);
    reply.ReadSetting(0x2, &b);
    reply.ReadSetting(0x4, &status);
    if (HRESULT hr = reply.ReadSetting(0x8, &id); FAILED(hr)) return hr;
    *kind = (uint32_t(id) & 0xFFFFu) == 0xFFFFu ? 1 : id != 0 ? 2 : 0;
    return S_OK;
}

HRESULT CChannel::GetInfoSettings(LONG Mask, BSTR* PhysicalName, LONG* PhysicalNameConflict, BSTR* SerialNumber,
                                  LONG* SerialNumberConflict, BSTR* Type, LONG* TypeConflict, BSTR* SoftwareVersion,
                                  LONG* SoftwareVersionConflict) {
    CMessage m(channel_codes::kGetInfo);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0x1F);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // Of the four texts only the serial number is used. The others are received for their conflict
    // flags, and BStr frees them on return.
    comrt::BStr texts[4];
    VARIANT_BOOL c[5] = {};
    LONG rateClass = 0;
    for (int i = 0; i < 4; ++i) reply.ReadSetting(1u << i, texts[i].GetAddressOf(), &c[i]);
    if (HRESULT hr = reply.ReadSetting(0x10, &rateClass, &c[4]); FAILED(hr)) return hr;
    // The type needs a second request, so it is made only when asked for, and before the lock is
    // taken.
    LONG kind = 0;
    if (Mask & 0x4)
        if (HRESULT hr = ReadAmplifierKind(&kind); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    // The device's serial number and rate class replace the stored ones whatever the mask.
    s_.serial = Stored(texts[1].Get(), 64);
    s_.rateClass = rateClass;
    if (Mask & 0x1) SetText(PhysicalName, s_.physicalName), Conflict(PhysicalNameConflict, c[0]);
    if (Mask & 0x2) SetText(SerialNumber, s_.serial), Conflict(SerialNumberConflict, c[1]);
    if (Mask & 0x4) {
        // The type text is built from the amplifier kind and not from the text in the reply, so a
        // change of amplifier shows up here at once.
        const char16_t* type = kind == 0   ? u""
                               : kind == 1 ? u"KORAX3300 100MS/s MV Fiber Amp. Rv1"
                               : kind == 2 ? u"KORAX3300 100MS/s HV Fiber Amp. Rv1"
                                           : u"Unknown";
        SetText(Type, type), Conflict(TypeConflict, c[2]);
    }
    if (Mask & 0x8) SetText(SoftwareVersion, s_.softwareVersion), Conflict(SoftwareVersionConflict, c[3]);
    return S_OK;
}

HRESULT CChannel::GetInfoCapabilities(LONG MaskBit, KORAX_CAPABILITY_PARAMS) {
    return FillCapabilities(MaskBit, InfoTextCapability, KORAX_CAPABILITY_ARGS);
}

HRESULT CChannel::SetPowerControlSettings(LONG MaskBit, VARIANT_BOOL Power, VARIANT_BOOL Output,
                                          VortaChPowerStatus Status) {
    Settings s;
    {
        std::lock_guard lock(lock_);
        if (MaskBit & 0x1) s_.powerEnabled = Power;
        if (MaskBit & 0x2) s_.outputEnabled = Output;
        s = s_;
    }
    CMessage m(channel_codes::kSetPower);
    m.AddInt(MaskBit);
    // Both switches are sent from the store, so changing one sends the other with its current
    // state instead of a default.
    m.AddInt(s.powerEnabled ? 1 : 0);
    m.AddInt(s.outputEnabled ? 1 : 0);
    m.AddInt(Status);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    VARIANT_BOOL p = 0, o = 0;
    VortaChPowerStatus st{};
    LONG c[3] = {};
    // The read-back corrects s_ if the device did not follow, and the event reports its answer.
    if (HRESULT hr = GetPowerControlSettings(0xFFFF, &p, &c[0], &o, &c[1], &st, &c[2]); FAILED(hr)) return hr;
    Fire(&CChannelEventReceiver::PowerControlSettingsChanged, MaskBit, p, c[0], o, c[1], st, c[2]);
    return S_OK;
}

HRESULT CChannel::GetPowerControlSettings(LONG Mask, VARIANT_BOOL* Power, LONG* PowerConflict, VARIANT_BOOL* Output,
                                          LONG* OutputConflict, VortaChPowerStatus* Status, LONG* StatusConflict) {
    CMessage m(channel_codes::kGetPower);
    m.AddInt(NotPhysical(Mask));
    CSettingsReply reply(0x7);
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    VARIANT_BOOL p = 0, o = 0, c[3] = {};
    LONG status = 0;
    reply.ReadSetting(0x1, &p, &c[0]);
    reply.ReadSetting(0x2, &o, &c[1]);
    if (HRESULT hr = reply.ReadSetting(0x4, &status, &c[2]); FAILED(hr)) return hr;
    std::lock_guard lock(lock_);
    // Both states are cached whatever the mask; the power status is only passed on.
    s_.powerEnabled = p;
    s_.outputEnabled = o;
    if (Mask & 0x1) Set(Power, p), Conflict(PowerConflict, c[0]);
    if (Mask & 0x2) Set(Output, o), Conflict(OutputConflict, c[1]);
    if (Mask & 0x4) Set(Status, VortaChPowerStatus(status)), Conflict(StatusConflict, c[2]);
    return S_OK;
}

// --- data ---

HRESULT CChannel::ReadEnabled(bool* enabled) {
    VARIANT_BOOL e = 0;
    // Only the enabled bit is asked for, and the unwanted outputs are null. The call also
    // refreshes s_.enabled.
    if (HRESULT hr = GetScCommonSettings(0x2, nullptr, nullptr, &e, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
        FAILED(hr))
        return hr;
    *enabled = e != 0;
    return S_OK;
}

HRESULT CChannel::ReadWritePosition(uint32_t* position, bool* wrapped) {
    CMessage m(channel_codes::kSamples);
    // The sample request with three zeros asks for the write position; with 0xFFFF, an address and
    // a count, as in ReadSamples, it fetches data.
    m.AddInt(0);
    m.AddInt(0);
    m.AddInt(0);
    CReply reply;
    if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
    // The first integer of the reply is not used but has to be read to reach the position.
    reply.ReadInt();
    *position = WritePositionFromRaw(reply.ReadInt());
    *wrapped = reply.ReadInt() != 0;
    return S_OK;
}

HRESULT CChannel::ReadSamples(uint32_t count, std::vector<int16_t>* samples) {
    samples->clear();
    // Collects the pieces of the other overload into one vector. Each piece repeats the total, so
    // the first reserve provides room for the rest.
    HRESULT hr = ReadSamples(count, [&](uint32_t, uint32_t total, const VARIANT& chunk) {
        samples->reserve(total);
        std::span<const uint8_t> bytes = ArrayBytes(chunk.parray);
        const size_t at = samples->size();
        samples->resize(at + bytes.size() / 2);
        // Copies whole samples only; the rounding matches the number of elements added above.
        std::memcpy(samples->data() + at, bytes.data(), bytes.size() / 2 * 2);
        return S_OK;
    });
    // A read that fails half way leaves no partial data behind.
    if (FAILED(hr)) samples->clear();
    return hr;
}

HRESULT CChannel::ReadSamples(uint32_t count, const SamplePiece& piece, bool* pieceFailed) {
    // Cleared first, so after an error it tells the caller whether its own function failed, true,
    // or the device read did, false.
    if (pieceFailed) *pieceFailed = false;
    bool enabled = false;
    if (HRESULT hr = ReadEnabled(&enabled); FAILED(hr)) return hr;
    // A switched-off channel is refused before its ring is looked at.
    if (!enabled) return E_FAIL;
    uint32_t w = 0;
    bool wrapped = false;
    if (HRESULT hr = ReadWritePosition(&w, &wrapped); FAILED(hr)) return hr;
    // The position is read once and the plan stays fixed, so the pieces follow one another from
    // oldest to newest. The plan may hold fewer samples than count; with none, the loop is skipped
    // and the call succeeds without a piece.
    SamplePlan plan = PlanSampleRead(w, wrapped, count);
    // The channels' blocks lie one after the other, so index 2 starts two blocks in. address
    // counts bytes within the block.
    const uint32_t base = uint32_t(index_) * kChannelBlockBytes;
    uint32_t address = plan.start;
    uint32_t done = 0;
    while (done < plan.count) {
        // A wrapped plan reaches the end of the block and goes on at its start. From
        // kChannelBlockBytes - 400 with 300 samples, at most 200 are read before the end, and the
        // last 100 come from offset 0.
        if (address >= kChannelBlockBytes) address = 0;
        uint32_t n = ChunkSamples(address, plan.count - done);
        CMessage m(channel_codes::kSamples);
        m.AddInt(0xFFFF);
        m.AddInt(int32_t(base + address));
        m.AddInt(int32_t(n));
        // A new reply for each chunk: its array goes with it at the end of the pass, so piece must
        // copy what it wants to keep.
        CReply reply;
        if (HRESULT hr = Request(m, &reply, kSampleReadTimeoutMs); FAILED(hr)) {
            LogEntry("Channel %d: sample read at 0x%08X failed (0x%08X)", int(Number()), base + address, unsigned(hr));
            return hr;
        }
        // The array must be exactly what was asked for: 16-bit integers, n of them.
        SAFEARRAY* a = reply.BulkData();
        VARTYPE vt = VT_EMPTY;
        LONG lo = 0, hi = -1;
        // A shorter or differently typed array would shift the samples after it or be misread as
        // 16-bit codes. The length is computed in 64 bits, where the bounds of a LONG cannot
        // overflow.
        if (!a || SafeArrayGetDim(a) != 1 || FAILED(SafeArrayGetVartype(a, &vt)) || vt != VT_I2 ||
            FAILED(SafeArrayGetLBound(a, 1, &lo)) || FAILED(SafeArrayGetUBound(a, 1, &hi)) ||
            int64_t(hi) - int64_t(lo) + 1 != int64_t(n)) {
            LogEntry("Channel %d: the sample read at 0x%08X did not return %u 16-bit samples", int(Number()),
                     base + address, n);
            return E_FAIL;
        }
        // A plain VARIANT has no destructor, so nothing here frees the array, which still belongs
        // to the reply. piece must not clear it either.
        VARIANT chunk;  // borrows the reply's array
        chunk.vt = VT_ARRAY | VT_I2;
        chunk.parray = a;
        if (HRESULT hr = piece(done, plan.count, chunk); FAILED(hr)) {
            if (pieceFailed) *pieceFailed = true;
            return hr;
        }
        // The address advances in bytes, two per sample, while done counts samples.
        address += 2 * n;
        done += n;
    }
    return S_OK;
}

HRESULT CChannel::GetSnapshot(LONG NumSamples, VARIANT* Samples, double* Y0, double* YStep) {
    // All three outputs are required. They are set to offset 0 and step 1 before the first
    // request, so they hold plain numbers even if a later step fails.
    if (!Samples || !Y0 || !YStep) return E_POINTER;
    *Y0 = 0;
    *YStep = 1;
    // More samples than the channel's block holds would start the read before the block.
    if (NumSamples < 1 || uint32_t(NumSamples) > kChannelBlockSamples) return E_INVALIDARG;
    {
        // The sweep is set and run through the recorder, not the channel, so a snapshot changes
        // the recorder's sweep settings and they are not put back.
        CMessage sweep(recorder_codes::kSetSweep);
        sweep.AddInt(255);
        sweep.AddInt(NumSamples);
        sweep.AddInt(NumSamples);
        CReply reply;
        if (HRESULT hr = recorder_.Request(sweep, &reply); FAILED(hr)) return hr;
    }
    {
        CMessage run(VortaAcquisitionCommand_Run);
        CReply reply;
        if (HRESULT hr = recorder_.Request(run, &reply); FAILED(hr)) return hr;
    }
    // The manual trigger must come after Run; this pause separates the two commands.
    std::this_thread::sleep_for(kManualTriggerDelay);
    {
        CMessage trigger(VortaAcquisitionCommand_ManualTrigger);
        CReply reply;
        if (HRESULT hr = recorder_.Request(trigger, &reply); FAILED(hr)) return hr;
    }
    auto end = std::chrono::steady_clock::now() + kSnapshotLimit;
    while (true) {
        CMessage state(recorder_codes::kAcquisitionState);
        CReply reply;
        if (HRESULT hr = recorder_.Request(state, &reply); FAILED(hr)) return hr;
        // State 1 means keep waiting; any other state ends the loop.
        if (reply.ReadInt() != 1) break;
        // After the limit the loop ends without an error, and whatever the ring holds by then is
        // read.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(kSnapshotPoll);
    }
    std::vector<int16_t> samples;
    if (HRESULT hr = ReadSamples(uint32_t(NumSamples), &samples); FAILED(hr)) return hr;
    // Sized by what was really read, which can be fewer than NumSamples if the ring has not filled
    // that far.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I2, 0, ULONG(samples.size()));
    if (!sa) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    std::copy(samples.begin(), samples.end(), static_cast<int16_t*>(data));
    SafeArrayUnaccessData(sa);
    // Frees what the caller's variant held, so it must have been initialised. The array is then
    // the caller's to free.
    VariantClear(Samples);
    Samples->vt = VT_ARRAY | VT_I2;
    Samples->parray = sa;
    double y0 = 0, step = 1;
    // Missing scaling does not fail the snapshot: Y0 stays 0 and YStep 1, so the samples read as
    // raw codes.
    if (SUCCEEDED(VerticalScaling(&y0, &step))) *Y0 = y0, *YStep = step;
    return S_OK;
}

// --- unsupported ---

HRESULT CChannel::get_PropertyItem(BSTR, VARIANT*) { return E_FAIL; }
// This method and the ones below answer without asking the device; their outputs are left
// unwritten.
HRESULT CChannel::put_PropertyItem(BSTR, VARIANT) { return E_FAIL; }
HRESULT CChannel::StartAutoBalance() { return E_FAIL; }
HRESULT CChannel::StartAutoCalibrate() { return E_FAIL; }
HRESULT CChannel::GetDataConfiguration(LONG*, LONG*, VortaChannelDataType*) { return E_FAIL; }
HRESULT CChannel::SubscribeMonitorData() { return E_NOTIMPL; }

// --- used by the recorder ---

HRESULT CChannel::SetDefaultSettings(VortaGuiMode) {
    // Returns the store to its defaults but keeps name, units and notes, then sends the result
    // through the ordinary setters, so the device and the event receivers follow.
    ResetToDefaults(true);
    // Taken once before the first setter. The read-backs in the setters overwrite s_ with the
    // device's values, and later groups must still send the defaults.
    Settings d = Snapshot();
    const VortaScMode mode = VortaScMode(d.mode);
    comrt::BStr name(d.name), units(d.units);
    // Each group runs only if the ones before it succeeded, so a failure leaves the device with
    // part of the defaults, and hr says why.
    HRESULT hr = SetScCommonSettings(0xFFFF, mode, d.enabled, name.Get(), d.primary, d.secondary, 0);
    if (SUCCEEDED(hr))
        hr = SetScCouplingSettings(mode, 0xFFFF, VortaInputCoupling(d.inputCoupling), VortaSignalCoupling(1), d.period,
                                   d.referenceLevel, d.impedance);
    // The range setter expects user units, so the physical defaults are multiplied first. The
    // range must precede the trigger levels, whose codes depend on it.
    if (SUCCEEDED(hr))
        hr = SetScInputRangeSettings(mode, 0xFFFF, d.upper * d.multiplier, d.lower * d.multiplier, 0, 0,
                                     d.span * d.multiplier, -d.centre * d.multiplier, d.gain, d.variableGain);
    if (SUCCEEDED(hr))
        hr = SetScFilterSettings(mode, 0xFFFF, VortaFilterType(5), VortaFilterMode(d.filterMode), d.trackingRatio,
                                 d.filterFrequency);
    if (SUCCEEDED(hr))
        hr = SetTriggerLevels(0xFFFF, VortaTriggerMode(d.triggerMode), d.primaryLevel, d.secondaryLevel,
                              VortaTriggerDirection(d.direction), d.hysteresis, d.deltaEnabled, d.deltaWindow,
                              LONG(index_ + 1));
    // The multiplier and offset equal the stored ones here, so the ratio is 1 and the shift 0, and
    // the levels set just before do not move.
    if (SUCCEEDED(hr)) hr = SetScUserScalingSettings(mode, 0xFFFF, d.multiplier, d.userOffset, units.Get());
    // The condition includes hr, so the loop neither starts nor continues after a failure.
    for (LONG i = 1; SUCCEEDED(hr) && i <= 4; ++i) {
        comrt::BStr note(d.notes[size_t(i - 1)]);
        hr = SetUserNote(0xFFFF, i, note.Get());
    }
    if (SUCCEEDED(hr))
        hr = SetAlarmSettings(0xFFFF, VortaAlarmMode(d.alarmMode), d.alarmPrimary, d.alarmSecondary,
                              VortaTriggerDirection(d.alarmDirection), d.alarmChannelSelect);
    if (SUCCEEDED(hr)) hr = SetPulseDetectorSettings(0xFFFF, VortaPulseDetectorMode(d.pulseMode), d.pulseWindow);
    if (SUCCEEDED(hr))
        hr = SetRepeatTimersSettings(0xFFFF, VortaTimerMode(d.timerMode), d.timerStart, d.timerWidth, d.holdOff,
                                     d.occurrences);
    if (SUCCEEDED(hr))
        hr = SetScExcitationSettings(mode, 0xFFFF, d.excitationEnabled, VortaExcitationType(d.excitationType),
                                     d.excitationVoltage, d.excitationCurrent);
    if (SUCCEEDED(hr))
        hr = SetScBridgeSetupSettings(mode, 0xFFFF, d.sensitivity, VortaCompletionType(d.completionType));
    if (SUCCEEDED(hr))
        hr = SetScBridgeCalibrationSettings(mode, 0xFFFF, d.internalShunt, d.shuntValue,
                                            VortaCalibrationSource(d.calibrationSource), d.shuntDeflection,
                                            d.autoCalibration, d.groupCalibration,
                                            VortaCalibrationStatus(d.calibrationStatus));
    if (SUCCEEDED(hr))
        hr = SetScBridgeBalancingSettings(mode, 0xFFFF, d.autoBalancing, d.balanceValue, d.groupBalance,
                                          VortaBalanceStatus(d.balanceStatus));
    if (SUCCEEDED(hr))
        hr = SetScThermoCoupleSettings(mode, 0xFFFF, VortaThermoCoupleType(d.thermoType),
                                       VortaThermoCoupleScale(d.thermoScale));
    if (SUCCEEDED(hr))
        hr = SetTestSignalSettings(0xFFFF, VortaTestSignalType(d.testType), VortaTestSignalMode(d.testMode),
                                   d.testFrequency, d.testAmplitude, d.testOffset);
    return hr;
}

HRESULT CChannel::RequestAllSettings() {
    // Announces the groups one after another, as a client needs when it connects or refreshes.
    // Device groups are read first and kept ones come from the store; a failed read in hr stops
    // the rest.
    const VortaScMode mode = VortaScMode(Snapshot().mode);
    HRESULT hr;
    {
        VortaScMode m{};
        VARIANT_BOOL e = 0;
        comrt::BStr name;
        OLE_COLOR p = 0, q = 0;
        LONG t = 0, c[6] = {};
        // Asks with mask 255 but announces 0xFFFF, so receivers take the whole group as changed.
        // The same holds for the other reads here.
        hr = GetScCommonSettings(255, &m, &c[0], &e, &c[1], name.GetAddressOf(), &c[2], &p, &c[3], &q, &c[4], &t, &c[5]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::CommonScSettingsChanged, LONG(0xFFFF), m, c[0], e, c[1], name.Get(), c[2], p,
                 c[3], q, c[4], t, c[5]);
    }
    if (SUCCEEDED(hr)) {
        VortaInputCoupling in{};
        VortaSignalCoupling sig{};
        double p = 0, r = 0, i = 0;
        LONG c[5] = {};
        hr = GetScCouplingSettings(mode, 255, &in, &c[0], &sig, &c[1], &p, &c[2], &r, &c[3], &i, &c[4]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::ScCouplingSettingsChanged, mode, LONG(0xFFFF), in, c[0], sig, c[1], p, c[2], r,
                 c[3], i, c[4]);
    }
    if (SUCCEEDED(hr)) {
        // Copied again after the reads above rather than at the start, since those reads update
        // s_.
        Settings s = Snapshot();
        comrt::BStr units(s.units);
        Fire(&CChannelEventReceiver::ScUserScalingSettingsChanged, mode, LONG(0xFFFF), s.multiplier, LONG(0),
             s.userOffset, LONG(0), units.Get(), LONG(0));
    }
    if (SUCCEEDED(hr)) {
        double v[7] = {};
        LONG c[8] = {};
        VARIANT_BOOL vg = 0;
        hr = GetScInputRangeSettings(mode, 255, &v[0], &c[0], &v[1], &c[1], &v[2], &c[2], &v[3], &c[3], &v[4], &c[4],
                                     &v[5], &c[5], &v[6], &c[6], &vg, &c[7]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::ScInputRangeSettingsChanged, mode, LONG(0xFFFF), v[0], c[0], v[1], c[1], v[2],
                 c[2], v[3], c[3], v[4], c[4], v[5], c[5], v[6], c[6], vg, c[7]);
    }
    if (SUCCEEDED(hr)) {
        VortaFilterType t{};
        VortaFilterMode fm{};
        double r = 0, f = 0;
        LONG c[4] = {};
        hr = GetScFilterSettings(mode, 255, &t, &c[0], &fm, &c[1], &r, &c[2], &f, &c[3]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::ScFilterSettingsChanged, mode, LONG(0xFFFF), t, c[0], fm, c[1], r, c[2], f,
                 c[3]);
    }
    if (SUCCEEDED(hr)) {
        // These groups belong to the driver, so their events need no request and show no
        // conflicts.
        Settings s = Snapshot();
        Fire(&CChannelEventReceiver::ScExcitationSettingsChanged, mode, LONG(0xFFFF), s.excitationEnabled, LONG(0),
             VortaExcitationType(s.excitationType), LONG(0), s.excitationVoltage, LONG(0), s.excitationCurrent, LONG(0));
        Fire(&CChannelEventReceiver::ScBrSetupSettingsChanged, mode, LONG(0xFFFF), s.sensitivity, LONG(0),
             VortaCompletionType(s.completionType), LONG(0));
        Fire(&CChannelEventReceiver::ScBrCalibrationSettingsChanged, mode, LONG(0xFFFF), s.internalShunt, LONG(0),
             s.shuntValue, LONG(0), VortaCalibrationSource(s.calibrationSource), LONG(0), s.shuntDeflection, LONG(0),
             s.autoCalibration, LONG(0), s.groupCalibration, LONG(0), VortaCalibrationStatus(s.calibrationStatus),
             LONG(0));
        Fire(&CChannelEventReceiver::ScBrBalancingSettingsChanged, mode, LONG(0xFFFF), s.autoBalancing, LONG(0),
             s.balanceValue, LONG(0), s.groupBalance, LONG(0), VortaBalanceStatus(s.balanceStatus), LONG(0));
        // Notes and trigger levels send their own events. The trigger read does not report into
        // hr, so its failure does not stop what follows.
        FireUserNotes();
        FireTriggerRead();
        DATE d1 = 0, d2 = 0;
        comrt::BStr l1, l2;
        LONG c[4] = {};
        hr = GetCalibrationInfo(0xF, &d1, &c[0], &d2, &c[1], l1.GetAddressOf(), &c[2], l2.GetAddressOf(), &c[3]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::CalibrationInformationChanged, LONG(0xFFFF), d1, c[0], d2, c[1], l1.Get(), c[2],
                 l2.Get(), c[3]);
    }
    if (SUCCEEDED(hr)) {
        // A new copy, again to follow whatever the reads in between have changed.
        Settings s = Snapshot();
        Fire(&CChannelEventReceiver::PulseDetectorSettingChanged, LONG(0xFFFF), VortaPulseDetectorMode(s.pulseMode),
             LONG(0), s.pulseWindow, LONG(0));
        Fire(&CChannelEventReceiver::RepeatTimersSettingChanged, LONG(0xFFFF), VortaTimerMode(s.timerMode), LONG(0),
             s.timerStart, LONG(0), s.timerWidth, LONG(0), s.holdOff, LONG(0), s.occurrences, LONG(0));
        Fire(&CChannelEventReceiver::AlarmSettingsChanged, LONG(0xFFFF), VortaAlarmMode(s.alarmMode), LONG(0),
             s.alarmPrimary, LONG(0), s.alarmSecondary, LONG(0), VortaTriggerDirection(s.alarmDirection), LONG(0),
             s.alarmChannelSelect, LONG(0));
        comrt::BStr p, q, t, v;
        LONG c[4] = {};
        hr = GetInfoSettings(255, p.GetAddressOf(), &c[0], q.GetAddressOf(), &c[1], t.GetAddressOf(), &c[2],
                             v.GetAddressOf(), &c[3]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::InfoSettingsChanged, LONG(0xFFFF), p.Get(), c[0], q.Get(), c[1], t.Get(), c[2],
                 v.Get(), c[3]);
    }
    if (SUCCEEDED(hr)) {
        Settings s = Snapshot();
        Fire(&CChannelEventReceiver::ScThermoCoupleSettingsChanged, mode, LONG(0xFFFF),
             VortaThermoCoupleType(s.thermoType), LONG(0), VortaThermoCoupleScale(s.thermoScale), LONG(0));
        VARIANT_BOOL pw = 0, o = 0;
        VortaChPowerStatus st{};
        LONG c[3] = {};
        hr = GetPowerControlSettings(255, &pw, &c[0], &o, &c[1], &st, &c[2]);
        if (SUCCEEDED(hr))
            Fire(&CChannelEventReceiver::PowerControlSettingsChanged, LONG(0xFFFF), pw, c[0], o, c[1], st, c[2]);
    }
    return hr;
}

HRESULT CChannel::ReloadSettingsStarting() {
    std::lock_guard lock(lock_);
    // While this is set, changing the scaling does not convert the levels, and a new range does
    // not send trigger codes. ReloadSettingsFinished has to follow to end that state.
    reloading_ = true;
    return S_OK;
}

HRESULT CChannel::ReloadSettingsFinished() {
    {
        std::lock_guard lock(lock_);
        // Cleared before the levels are sent, and the lock is released because SetTriggerLevels
        // takes it again.
        reloading_ = false;
    }
    Settings s = Snapshot();
    // Writes the stored primary level back to itself. The aim is the message: SendTriggerLevels
    // works out both codes from the range and scaling as they stand after the reload.
    return SetTriggerLevels(0x2, VortaTriggerMode(s.triggerMode), s.primaryLevel, s.secondaryLevel,
                            VortaTriggerDirection(s.direction), s.hysteresis, s.deltaEnabled, s.deltaWindow,
                            LONG(index_ + 1));
}

void CChannel::IdlePoll() {
    LONG kind = 0;
    // A failed poll is dropped without an event, and lastAmplifierKind_ stays, so the next
    // successful poll still notices a change.
    if (FAILED(ReadAmplifierKind(&kind))) return;
    {
        // Comparing and storing under one lock means that two polls at once cannot both announce
        // the same change. The lock is released before the request below.
        std::lock_guard lock(lock_);
        if (kind == lastAmplifierKind_) return;
        lastAmplifierKind_ = kind;
    }
    comrt::BStr type;
    LONG c = 0;
    // Asks for the type text alone, through a null for each other output.
    if (FAILED(GetInfoSettings(0x4, nullptr, nullptr, nullptr, nullptr, type.GetAddressOf(), &c, nullptr, nullptr)))
        return;
    // Mask 0x4 says that only the type is valid, which is why the other texts can be null.
    Fire(&CChannelEventReceiver::InfoSettingsChanged, LONG(0x4), BSTR(nullptr), LONG(0), BSTR(nullptr), LONG(0),
         type.Get(), c, BSTR(nullptr), LONG(0));
}

void CChannel::InformationElement(pugi::xml_node parent, LONG) {
    // Built from the stored state alone, so it makes no request; serial number and the like are
    // those last read or set.
    Settings s = Snapshot();
    pugi::xml_node element = parent.append_child("Channel");
    AppendElement(element, "PhysicalName", s.physicalName);
    AppendElement(element, "SerialNumber", s.serial);
    AppendElement(element, "Type", s.type);
    AppendElement(element, "FirmwareVersion", s.softwareVersion);
    AppendElement(element, "LogicalChannelCount", 4L);
    AppendElement(element, "MainframeType", 0L);
    AppendElement(element, "MainframeModel", 0L);
    AppendElement(element, "FrontpanelType", 9L);
    AppendElement(element, "IsolationType", 3L);
    AppendElement(element, "SlotNumber", long(Number()));
}

HRESULT CChannel::ConfigurationString(LONG nestingDepth, BSTR* xml) {
    if (!xml) return E_POINTER;
    pugi::xml_document doc;
    // Puts the channel's element under a Configuration root, the same element that
    // InformationElement can add to any other parent.
    InformationElement(doc.append_child("Configuration"), nestingDepth);
    *xml = ConfigurationDocument(doc);
    return *xml ? S_OK : E_OUTOFMEMORY;
}

HRESULT CChannel::AddToRecording(IRecordingRecorderEntry* recorderEntry) {
    if (!recorderEntry) return E_FAIL;
    // Names, units, colours and notes are taken from one copy, so the entry describes a single
    // state although requests follow.
    Settings s = Snapshot();
    comrt::BStr physical(s.physicalName);
    ComPtr<IRecordingChannelEntry> entry;
    // The entry is found by the physical name, which stays the same when the user renames the
    // channel.
    if (FAILED(recorderEntry->ChannelEntry(physical.Get(), entry.GetAddressOf())) || !entry) return E_FAIL;
    comrt::BStr serial(s.serial), units(s.units), name(s.name);
    entry->SetSerialNumber(serial.Get());
    entry->SetUnits(units.Get());
    entry->SetName(name.Get());
    entry->SetColors(s.primary, s.secondary);
    DATE d1 = 0, d2 = 0;
    comrt::BStr l1, l2;
    // Without calibration data the entry is simply made without it; the recording does not fail
    // over this.
    if (SUCCEEDED(GetCalibrationInfo(0xF, &d1, nullptr, &d2, nullptr, l1.GetAddressOf(), nullptr, l2.GetAddressOf(),
                                     nullptr)))
        entry->SetCalibrationInfo(d1, d2, l1.Get(), l2.Get());
    for (LONG i = 1; i <= 4; ++i) {
        comrt::BStr note(s.notes[size_t(i - 1)]);
        entry->SetNote(i, note.Get());
    }
    // The values 0 and 1 stand if the scaling cannot be read: the failure is logged and the
    // recording holds plain codes.
    double y0 = 0, step = 1;
    HRESULT hr = VerticalScaling(&y0, &step);
    if (FAILED(hr)) LogEntry("Channel %d: no vertical scaling for the recording (0x%08X)", int(Number()), unsigned(hr));
    entry->SetVerticalScaling(y0, step);
    // Stored only when the entry is complete, and under the lock that ForgetRecording uses to take
    // it away.
    std::lock_guard lock(lock_);
    recording_ = std::move(entry);
    return S_OK;
}

void CChannel::ForgetRecording() {
    // Declared before the lock, so it is destroyed after it: the entry's release, which may run
    // other code, happens with lock_ free.
    ComPtr<IRecordingChannelEntry> entry;
    std::lock_guard lock(lock_);
    entry = std::move(recording_);
}

// --- CCalpoint ---

CCalpoint::CCalpoint(CChannel& channel, VortaCalPoint kind) : channel_(channel), kind_(kind) {
    // Keeps the channel, and through it the recorder, alive as long as the point exists; the
    // destructor gives the reference back.
    channel_.AddRef();
    // A gain is a factor around 1 and may halve or double; kind 102 moves around 0 by at most 0.5.
    // Any other kind keeps the limits the members start with.
    if (kind == VortaCalPoint_Gain || int(kind) == 101) {
        lower_ = 0.5, upper_ = 2.0, centre_ = 1.0;
    } else if (int(kind) == 102) {
        lower_ = -0.5, upper_ = 0.5, centre_ = 0;
    }
}

CCalpoint::~CCalpoint() { channel_.Release(); }

HRESULT CCalpoint::Create(CChannel& channel, VortaCalPoint kind, std::unique_ptr<CCalpoint>* out) {
    std::unique_ptr<CCalpoint> p(new CCalpoint(channel, kind));
    double v = 0;
    HRESULT hr = channel.get_CalValue(VortaCalValue(kind), &v);
    // The value read becomes the starting point for Adjust and the one Restore returns to. The
    // point is handed out even when the read fails, so callers must look at the result.
    if (SUCCEEDED(hr)) p->value_ = p->lastWritten_ = v;
    *out = std::move(p);
    return hr;
}

HRESULT CCalpoint::Write() {
    lastWritten_ = value_;
    // The point's kind doubles as the index of the calibration value, the same one Create read
    // from.
    return channel_.put_CalValue(VortaCalValue(kind_), value_);
}

HRESULT CCalpoint::Adjust(double change, VortaCalStatus* status) {
    // Adds to the current value and limits the sum before writing. For a gain of 1.9 a change of
    // 0.2 gives 2.1, which is cut to 2.0, written and reported as out of range.
    value_ += change;
    bool limited = false;
    if (value_ < lower_) value_ = lower_, limited = true;
    if (value_ > upper_) value_ = upper_, limited = true;
    if (status) *status = limited ? VortaCalStatus_OutOfRange : VortaCalStatus_OK;
    return Write();
}

HRESULT CCalpoint::Reset() {
    // Goes to the middle value set for the kind, 1.0 for a gain, not to the value first read from
    // the device.
    value_ = centre_;
    return Write();
}

HRESULT CCalpoint::Restore() {
    value_ = lastWritten_;
    return Write();
}

}  // namespace korax3300

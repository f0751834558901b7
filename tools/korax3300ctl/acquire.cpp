// korax3300ctl acquire: one acquisition of a mainframe's recorder into a CSV or HDF5 file, as a
// client of the registered driver does it: log on, apply the channel, scaling, sweep, timebase
// and trigger settings through the recorder and channel objects, hand the recording object
// (class CsvRecording of libCsvRecording.so, or Hdf5Recording of libHdf5Recording.so) to the
// mainframe, start, follow the recorder's events with a progress line, wait for the sweep to be
// written, and draw its picture when asked.
//
// What can be checked without the mainframe is checked before it is touched: the recording
// class, the file (the recording refuses a path where nothing can be written), the picture's
// file and the plot module. A trigger level outside the channel's range is refused once the
// range is known, before the sweep: the trigger could never come.
//
// The end of an acquisition as the recorder's events tell it: AcquisitionStateChanged(0) comes
// when the device has finished, and the recorded data are handed to the recording after it; the
// recording then counts the sweep it wrote, or says why it could not (a failed hand-over names
// the request). An acquisition that ended without data (stopped, or its state could no longer be
// read) reports the memory status 0 just before the idle state. A mainframe that the monitor
// reports gone ends the wait at once, unless its sweep was already handed over.
#include "korax3300ctl.h"

#include <Hdf5Recording.h>
#include <SorvaneRecording.h>

#include <os/output_file.h>

#include <comrt/activation.h>
#include <comrt/message.h>
#include <comrt/safearray.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

namespace korax3300ctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr DISPID kAcquisitionStateChanged = 3, kTriggerStateChanged = 4, kUpdateAcquisitionMemoryStatus = 15;
constexpr double kMemorySamples = 32000000;  // the recorder's memory per channel, which the memory status divides
constexpr auto kDefaultTimeout = 60s;
constexpr auto kLook = 50ms;
// The sweep is written once the recorder has read every channel's samples from the device: the
// wait for the file is bounded by this, plus a second per million samples of a channel.
constexpr auto kWriteWait = 30s;
// How long the monitor's report of a pulled cable may trail the recorder's end of the acquisition.
constexpr auto kGoneWait = 1s;
// The settings an acquisition is made with: some twenty requests of a working mainframe.
constexpr std::chrono::milliseconds kSetupBound{120000};

struct ChannelUsed {
    LONG number = 0;
    bool enabled = false;
    std::string name, units;
    OLE_COLOR color = 0;
    // The range as the channel reports it: upper and lower times the multiplier, and the actual
    // ones, which add the user offset (the range in the channel's units).
    double multiplier = 1, userOffset = 0, upper = 0, lower = 0, actualUpper = 0, actualLower = 0, span = 0;
    VortaTriggerMode triggerMode{};
    double triggerLevel = 0;
    VortaTriggerDirection direction{};
};

// Modes without a case of their own come out as "other", so the result is never null and can be
// streamed or quoted directly.
const char* TriggerModeText(VortaTriggerMode m) {
    switch (m) {
        case VortaTriggerMode_Off:
            return "off";
        case VortaTriggerMode_Basic:
            return "basic";
        case VortaTriggerMode_Dual:
            return "dual";
        default:
            return "other";
    }
}

// Whatever is not the falling edge reads as rising.
const char* DirectionText(VortaTriggerDirection d) {
    return d == VortaTriggerDirection_FallingEdge ? "falling" : "rising";
}

// Reads back what a channel records with.
HRESULT ReadChannel(IDrvCtrlChannel* c, ChannelUsed* u) {
    VortaScMode mode{};
    VARIANT_BOOL enabled = VARIANT_FALSE;
    comrt::BStr name, units;
    OLE_COLOR c1 = 0, c2 = 0;
    LONG type = 0, k[16] = {};
    if (HRESULT hr = c->GetScCommonSettings(0x1F, &mode, &k[0], &enabled, &k[1], name.GetAddressOf(), &k[2], &c1, &k[3],
                                            &c2, &k[4], &type, &k[5]);
        FAILED(hr))
        return hr;
    u->enabled = enabled != VARIANT_FALSE;
    u->name = name.Utf8();
    u->color = c1;
    if (HRESULT hr = c->GetScUserScalingSettings(VortaScMode_Differential, 0x7, &u->multiplier, &k[0], &u->userOffset,
                                                 &k[1], units.GetAddressOf(), &k[2]);
        FAILED(hr))
        return hr;
    u->units = units.Utf8();
    double offset = 0, gain = 0;
    VARIANT_BOOL variable = VARIANT_FALSE;
    if (HRESULT hr = c->GetScInputRangeSettings(VortaScMode_Differential, 0xFF, &u->upper, &k[0], &u->lower, &k[1],
                                                &u->actualUpper, &k[2], &u->actualLower, &k[3], &u->span, &k[4],
                                                &offset, &k[5], &gain, &k[6], &variable, &k[7]);
        FAILED(hr))
        return hr;
    double secondary = 0, hysteresis = 0, window = 0;
    VARIANT_BOOL windowEnabled = VARIANT_FALSE;
    LONG select = 0;
    return c->GetTriggerLevels(0x0B, &u->triggerMode, &k[0], &u->triggerLevel, &k[1], &secondary, &k[2], &u->direction,
                               &k[3], &hysteresis, &k[4], &windowEnabled, &k[5], &window, &k[6], &select, &k[7]);
}

// The rate of the recorder's table that `wanted` names (within 5 %, as the recorder chooses it),
// or nullopt; *nearest gets the closest one for the message.
std::optional<double> TableRate(IDrvCtrlRecorder* r, double wanted, double* nearest) {
    VortaSettingType type{};
    VortaSettingUsage usage{};
    VortaEntryType entry{};
    comrt::Variant lower, upper, step, list, enabled;
    *nearest = 0;
    // Only a one-piece list of doubles can be searched. With any other answer the result is
    // nullopt and *nearest keeps its 0.
    if (FAILED(r->GetTimebaseCapabilities(0x1, &type, &usage, &lower, &upper, &step, &entry, &list, &enabled)) ||
        list.vt != (VT_ARRAY | VT_R8) || !list.parray)
        return std::nullopt;
    std::optional<double> found;
    void* data = nullptr;
    // This locks the array until SafeArrayUnaccessData below, so the loop between the two must not
    // return early.
    if (FAILED(SafeArrayAccessData(list.parray, &data))) return std::nullopt;
    const double* rates = static_cast<const double*>(data);
    for (ULONG i = 0; i < list.parray->rgsabound[0].cElements; ++i) {
        if (std::abs(rates[i] - wanted) < std::abs(*nearest - wanted)) *nearest = rates[i];
        // The bound is strict: for a wanted 1000 Hz, 951 matches and 950 does not. The loop runs
        // on after a match, both to finish the search for *nearest and because a later match
        // replaces an earlier one.
        if (std::abs(wanted - rates[i]) < 0.05 * wanted) found = rates[i];
    }
    SafeArrayUnaccessData(list.parray);
    return found;
}

// The trigger status values of the latest acquisition (request 0x30B8 to the recorder), read
// with a generic message as any client can.
std::vector<LONG> TriggerStatus(IDrvCtrlMainFrame* m) {
    // An empty result means that the status could not be had. Acquire then reports the sweep
    // without it and does not fail, since the file is already written.
    std::vector<LONG> values;
    ComPtr<IDrvCtrlCommand> c;
    ComPtr<IDrvCtrlReply> r;
    // The order matters: the command is allocated, routed, given its parameter and then sent, and
    // the first step that fails skips the rest.
    if (FAILED(m->AllocateMessage(0x30B8, c.GetAddressOf())) ||
        FAILED(c->AddRoutingEntry(VortaRoutingType_Recorder, 1)) || FAILED(c->AddIntegerParameter(0)) ||
        FAILED(c->SendAndWaitForReply(r.GetAddressOf())))
        return values;
    LONG code = 0;
    // The values are read only from a reply that carries the code of the request.
    if (FAILED(r->get_MessageCode(&code)) || code != 0x30B8) return values;
    for (int i = 0; i < 4; ++i) {
        LONG v = 0;
        // A reply with fewer than four integers is accepted; those read before the failure are
        // kept.
        if (FAILED(r->ReadIntegerParameter(&v))) break;
        values.push_back(v);
    }
    return values;
}

// The file side of a recording object of either class: ICsvRecording and IHdf5Recording have
// the same properties.
class CFileRecording {
public:
    virtual ~CFileRecording() = default;
    virtual HRESULT PutPath(const std::string& path) = 0;
    virtual LONG Written() = 0;
    virtual LONG Samples() = 0;
    virtual std::string LastError() = 0;
    virtual std::string LastFile() = 0;
    virtual IDispatch* Object() = 0;
};

template <class I>
class CFileRecordingOf final : public CFileRecording {
public:
    explicit CFileRecordingOf(ComPtr<I> r) : r_(std::move(r)) {}
    HRESULT PutPath(const std::string& path) override {
        comrt::BStr p = comrt::BStr::FromUtf8(path);
        return r_->put_FilePath(p.Get());
    }
    LONG Written() override {
        LONG n = 0;
        r_->get_SweepsWritten(&n);
        return n;
    }
    LONG Samples() override {
        LONG n = 0;
        r_->get_LastSampleCount(&n);
        return n;
    }
    std::string LastError() override { return Text(&I::get_LastError); }
    std::string LastFile() override { return Text(&I::get_LastFile); }
    IDispatch* Object() override { return r_.Get(); }

private:
    std::string Text(HRESULT (I::*get)(BSTR*)) {
        comrt::BStr t;
        (r_.Get()->*get)(t.GetAddressOf());
        return t.Utf8();
    }
    ComPtr<I> r_;
};

// The recording object of the format, or the exit code after a message.
template <class I>
int MakeRecording(const CLSID& clsid, const char* name, std::unique_ptr<CFileRecording>* out) {
    ComPtr<I> r;
    if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, reinterpret_cast<void**>(r.GetAddressOf()));
        FAILED(hr)) {
        std::string why = comrt::LastActivationError();
        std::cerr << "korax3300ctl: the " << name << " is not available: " << (why.empty() ? comrt::MessageText(hr) : why)
                  << " (" << HexCode(hr) << ")\n";
        return kNoDriver;
    }
    *out = std::make_unique<CFileRecordingOf<I>>(std::move(r));
    return kOk;
}

// Where the acquisition stands, from the recorder's events so far.
struct Progress {
    // trigger is the latest state reported, while triggered stays true once the trigger has been
    // seen. ended needs started first, and withoutData is set only together with ended.
    bool started = false, ended = false, withoutData = false, triggered = false;
    VortaTriggerState trigger = VortaTriggerState_Idle;
    double percent = 0;
};

// Replays the events from index `from` onwards at every look, so no state is carried between calls
// and the same events give the same answer. Events before `from`, such as those caused by applying
// the settings, do not count.
Progress Follow(const std::vector<Event>& events, size_t from, LONG sweepLength) {
    Progress p;
    for (size_t i = from; i < events.size(); ++i) {
        const Event& e = events[i];
        // An idle report before the first non-zero state is not the end of this acquisition, and
        // only the first idle after it is taken as the end.
        if (e.id == kAcquisitionStateChanged) {
            if (e.Number(0) != 0) {
                p.started = true;
            } else if (p.started && !p.ended) {
                p.ended = true;
                // The event directly before the idle one tells whether there are data: a memory
                // status of 0 there means none will follow. The test i > from keeps the look back
                // inside this acquisition and the index valid.
                const bool memoryFirst =
                    i > from && events[i - 1].id == kUpdateAcquisitionMemoryStatus && events[i - 1].Number(0) == 0;
                p.withoutData = memoryFirst;
            }
        } else if (e.id == kTriggerStateChanged && !p.ended) {
            // Trigger changes after the end are ignored, so the progress keeps the state that
            // belongs to the sweep.
            p.trigger = VortaTriggerState(LONG(e.Number(0)));
            p.triggered = p.triggered || p.trigger == VortaTriggerState_Triggered;
        } else if (e.id == kUpdateAcquisitionMemoryStatus) {
            // The status is relative to the whole memory and is rescaled to the sweep: a status of
            // 1.5625 with 1000000 samples gives 1.5625 * 32000000 / 1000000 = 50 percent. The
            // clamp holds the figure at 100 when more than the sweep is reported, and a length of
            // 0 is never divided by.
            if (!p.ended && sweepLength > 0)
                p.percent = std::clamp(e.Number(0) * kMemorySamples / double(sweepLength), 0.0, 100.0);
        }
    }
    return p;
}

// Once the recorder is idle the percentage no longer matters, so the end comes before everything
// else. "recorded" is shown when the trigger was seen earlier but is not the current state.
// Rounding down keeps 99.9 from showing as 100%.
std::string ProgressText(const Progress& p) {
    std::ostringstream t;
    if (p.ended) return "reading the samples";
    t << (p.trigger == VortaTriggerState_Triggered ? "triggered"
          : p.triggered                            ? "recorded"
                                                   : "waiting for the trigger")
      << ", " << int(std::floor(p.percent)) << "% of the sweep";
    return t.str();
}

}  // namespace

int Acquire(Session& s, const std::string& wanted) {
    const Options& o = s.options;
    const AcquireOutput output = OutputOf(o);

    // ---- what the data go into, checked before the mainframe is touched ----
    std::unique_ptr<CFileRecording> recording;
    if (int e = output.format == "hdf5"
                    ? MakeRecording<IHdf5Recording>(CLSID_Hdf5Recording,
                                                    "HDF5 recording (Sorvane.Hdf5Recording, libHdf5Recording.so)",
                                                    &recording)
                    : MakeRecording<ICsvRecording>(CLSID_CsvRecording,
                                                   "CSV recording (Sorvane.CsvRecording, libCsvRecording.so)", &recording);
        e != kOk)
        return e;
    std::string file = output.path;
    if (os::COutputFile::KindOf(file) != os::COutputFile::Kind::Descriptor) {
        std::error_code ec;
        file = std::filesystem::absolute(output.path, ec).lexically_normal().string();
        if (ec) return Usage("cannot name the file " + output.path);
    }
    if (FAILED(recording->PutPath(file))) return Usage(recording->LastError());
    if (!o.plot.empty()) {
        if (os::COutputFile::KindOf(file) != os::COutputFile::Kind::NewFile)
            return Usage("--plot draws the picture from the file once it is written, which " + output.path +
                         " cannot give back (standard output, a pipe or a device)");
        std::string why;
        if (FAILED(os::COutputFile::Check(o.plot, &why))) return Usage(why);
        if (!LoadPlotter(&why)) {
            std::cerr << "korax3300ctl: the plot module libkorax3300ctl_plot.so cannot be loaded: " << why << "\n";
            return kNoDriver;
        }
    }
    // With the data on standard output, the program's own lines go to standard error.
    const bool dataOnStdout = os::COutputFile::KindOf(file) == os::COutputFile::Kind::Descriptor;
    std::ostream& text = dataOnStdout ? std::cerr : std::cout;

    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    // Each request below is answered within the driver's 25 s, or fails; this bounds them all.
    s.Asking(*mf, "setting up the acquisition", kSetupBound);
    // An interrupt stops the sweep on the mainframe (in the loop below) before the program ends.
    HandleInterrupt({});
    IDrvCtrlMainFrame* m = s.Mainframe();
    // The options apply to the defaults (every channel on, its range and trigger), which an
    // anonymous connection does not set.
    if (HRESULT hr = m->SetDefaultSettings(VortaGuiMode_Advanced); FAILED(hr))
        return s.Fail(Session::Failed("setting the defaults of " + mf->name, hr));
    ComPtr<IDrvCtrlRecorder> recorder;
    if (HRESULT hr = m->get_Recorder(1, recorder.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("getting the recorder of " + mf->name, hr));
    Subscription events(recorder.Get(), DIID__IDrvCtrlRecorderEvents);

    // ---- the settings ----
    std::vector<ComPtr<IDrvCtrlChannel>> channels(4);
    for (LONG n = 1; n <= 4; ++n) {
        ComPtr<IDrvCtrlChannel>& c = channels[size_t(n - 1)];
        if (HRESULT hr = recorder->get_Channel(n, c.GetAddressOf()); FAILED(hr))
            return s.Fail(Session::Failed("getting channel " + std::to_string(n), hr));
        if (!o.channels.empty()) {
            bool on = std::find(o.channels.begin(), o.channels.end(), n) != o.channels.end();
            if (HRESULT hr = c->SetScCommonSettings(0x2, VortaScMode_Differential, on ? VARIANT_TRUE : VARIANT_FALSE,
                                                    nullptr, 0, 0, 0);
                FAILED(hr))
                return s.Fail(Session::Failed("switching channel " + std::to_string(n) + (on ? " on" : " off"), hr));
        }
    }
    for (const UserScale& scale : o.scales) {
        comrt::BStr units = comrt::BStr::FromUtf8(scale.units.value_or(""));
        if (HRESULT hr = channels[size_t(scale.channel - 1)]->SetScUserScalingSettings(
                VortaScMode_Differential, 0x3 | (scale.units ? 0x4 : 0), scale.multiplier, scale.offset, units.Get());
            FAILED(hr))
            return s.Fail(Session::Failed("setting the scaling of channel " + std::to_string(scale.channel), hr));
    }
    if (o.samples || o.preTrigger) {
        LONG mask = (o.samples ? 0x1 : 0) | (o.preTrigger ? 0x2 : 0);
        if (HRESULT hr = recorder->SetSweepSettings(mask, o.samples.value_or(0), o.preTrigger.value_or(0), 0,
                                                    VortaSweepMode_PreTrigger, VARIANT_FALSE, 0, 0, 0);
            FAILED(hr))
            return s.Fail(Session::Failed("setting the sweep", hr));
    }
    if (o.rate) {
        double nearest = 0;
        auto rate = TableRate(recorder.Get(), *o.rate, &nearest);
        if (!rate) {
            std::cerr << "korax3300ctl: the recorder has no sampling frequency within 5 % of " << Number(*o.rate)
                      << " Hz; the nearest is " << Number(nearest) << " Hz\n";
            return kUsage;
        }
        if (HRESULT hr = recorder->SetTimebaseSettings(0x1, *rate, 0, VortaClockSource_Internal); FAILED(hr))
            return s.Fail(Session::Failed("setting the sampling frequency", hr));
    }
    const bool manual = o.trigger == "manual";
    if (!o.trigger.empty()) {
        // As checked with the command line.
        const LONG triggerChannel = manual ? 0 : o.triggerChannel;
        const double level = manual ? 0 : o.triggerLevel;
        const VortaTriggerDirection direction =
            !manual && o.triggerFalling ? VortaTriggerDirection_FallingEdge : VortaTriggerDirection_RisingEdge;
        if (!manual) {
            // The hardware codes a level beyond the range as the range's end: such a trigger never comes.
            ChannelUsed u;
            if (HRESULT hr = ReadChannel(channels[size_t(triggerChannel - 1)].Get(), &u); FAILED(hr))
                return s.Fail(Session::Failed("reading the range of channel " + std::to_string(triggerChannel), hr));
            const double lowest = std::min(u.actualLower, u.actualUpper), highest = std::max(u.actualLower, u.actualUpper);
            if (level < lowest || level > highest)
                return Usage("--trigger " + o.trigger + ": the level " + Number(level) + " " + u.units +
                             " lies outside the range of channel " + std::to_string(triggerChannel) + ", " +
                             Number(lowest) + " to " + Number(highest) + " " + u.units +
                             "; the signal could never reach it");
        }
        for (LONG n = 1; n <= 4; ++n) {
            bool on = n == triggerChannel;
            HRESULT hr = channels[size_t(n - 1)]->SetTriggerLevels(on ? 0x1 | 0x2 | 0x8 : 0x1,
                                                                   on ? VortaTriggerMode_Basic : VortaTriggerMode_Off,
                                                                   level, 0, direction, 0, VARIANT_FALSE, 0, 0);
            if (FAILED(hr)) return s.Fail(Session::Failed("setting the trigger of channel " + std::to_string(n), hr));
        }
    }

    // ---- what the acquisition is made with ----
    LONG length = 0, k[8] = {}, count = 0, slowLength = 0;
    double position = 0, delay = 0, slowPosition = 0, rate = 0, low = 0;
    VortaSweepMode mode{};
    VARIANT_BOOL countEnabled = VARIANT_FALSE;
    VortaClockSource source{};
    if (HRESULT hr =
            recorder->GetSweepSettings(0x3, &length, &k[0], &position, &k[1], &delay, &k[2], &mode, &k[3],
                                       &countEnabled, &k[4], &count, &k[5], &slowLength, &k[6], &slowPosition, &k[7]);
        FAILED(hr))
        return s.Fail(Session::Failed("reading the sweep", hr));
    if (HRESULT hr = recorder->GetTimebaseSettings(0x1, &rate, &k[0], &low, &k[1], &source, &k[2]); FAILED(hr))
        return s.Fail(Session::Failed("reading the sampling frequency", hr));
    std::vector<ChannelUsed> used(4);
    for (size_t i = 0; i < 4; ++i) {
        used[i].number = LONG(i + 1);
        if (HRESULT hr = ReadChannel(channels[i].Get(), &used[i]); FAILED(hr))
            return s.Fail(Session::Failed("reading the settings of channel " + std::to_string(i + 1), hr));
    }
    std::ostream& progressOut = o.json ? std::cerr : text;
    if (!o.json) {
        text << mf->name << ": " << length << " samples per channel at " << Number(rate) << " Hz, "
             << Number(position) << " % before the trigger, into " << (dataOnStdout ? output.path : file) << " ("
             << (output.format == "hdf5" ? "HDF5" : "CSV") << ")\n";
        for (const ChannelUsed& u : used) {
            text << "  " << std::left << std::setw(8) << u.name << std::setw(10) << (u.enabled ? "recording" : "off")
                 << Number(std::min(u.actualLower, u.actualUpper)) << " to "
                 << Number(std::max(u.actualLower, u.actualUpper)) << " " << u.units;
            if (u.triggerMode != VortaTriggerMode_Off)
                text << ", trigger " << TriggerModeText(u.triggerMode) << " at " << Number(u.triggerLevel) << " "
                     << u.units << " " << DirectionText(u.direction);
            text << "\n";
        }
        if (manual) text << "  manual trigger\n";
    }

    // ---- the acquisition ----
    if (HRESULT hr = m->CreateRecording(recording->Object(), VARIANT_FALSE); FAILED(hr))
        return s.Fail(Session::Failed("handing the recording to " + mf->name, hr));
    Sink& sink = events.Events();
    const size_t from = sink.Count(), monitorFrom = s.MonitorEvents().Count();
    if (Interrupted()) {
        std::cerr << "korax3300ctl: interrupted before the acquisition started on " << mf->name << "\n";
        return InterruptExit();
    }
    if (HRESULT hr = recorder->ControlAcquisition(VortaAcquisitionCommand_Run); FAILED(hr))
        return s.Fail(Session::Failed("starting the acquisition", hr));
    if (HRESULT hr = m->SimultaneousExecute(); FAILED(hr))
        return s.Fail(Session::Failed("starting the acquisition", hr));
    if (manual) {
        if (HRESULT hr = recorder->ManualTrigger(); FAILED(hr)) return s.Fail(Session::Failed("triggering", hr));
        if (HRESULT hr = m->SimultaneousExecute(); FAILED(hr)) return s.Fail(Session::Failed("triggering", hr));
    }

    const bool terminal = !o.json && isatty(dataOnStdout ? STDERR_FILENO : STDOUT_FILENO);
    std::string shown;
    auto show = [&](const std::string& line) {
        if (line == shown) return;
        shown = line;
        if (terminal)
            progressOut << "\r" << std::left << std::setw(60) << line << std::flush;
        else
            progressOut << line << std::endl;
    };
    const auto timeout =
        o.timeoutSeconds ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.timeoutSeconds))
                         : Clock::duration(kDefaultTimeout);
    auto deadline = Clock::now() + timeout;
    const auto writeWait = kWriteWait + std::chrono::seconds(length / 1000000);
    LONG written = 0;
    std::string error;
    Progress p;
    bool ended = false, gone = false;
    Step("the acquisition on " + mf->name + " did not end " +
             WithinText(std::chrono::duration_cast<std::chrono::milliseconds>(timeout + writeWait) + kAnswerBound),
         std::chrono::duration_cast<std::chrono::milliseconds>(timeout + writeWait) + kAnswerBound);
    while (true) {
        if (Interrupted()) {
            if (terminal) progressOut << "\n";
            recorder->ControlAcquisition(VortaAcquisitionCommand_Stop);
            m->SimultaneousExecute();
            std::cerr << "korax3300ctl: interrupted: the acquisition on " << mf->name << " was stopped\n";
            return InterruptExit();
        }
        written = recording->Written();
        error = recording->LastError();
        p = Follow(sink.Events(), from, length);
        if (written > 0 || !error.empty() || p.withoutData) break;
        if (p.ended && !ended) {
            // From here on the sweep is being handed over; it gets its own time.
            ended = true;
            deadline = std::max(deadline, Clock::now() + writeWait);
        }
        // A mainframe gone before its sweep was handed over can end it with no data any more.
        if (!ended && s.WentAway(mf->name, monitorFrom, 0ms)) {
            gone = true;
            break;
        }
        if (Clock::now() >= deadline) {
            if (terminal) progressOut << "\n";
            if (ended) {
                std::cerr << "korax3300ctl: the recorded sweep was not written within "
                          << Number(std::chrono::duration<double>(writeWait).count()) << " s\n";
                return kTimedOut;
            }
            std::cerr << "korax3300ctl: the sweep did not end within "
                      << Number(std::chrono::duration<double>(timeout).count()) << " s; the acquisition is stopped\n";
            recorder->ControlAcquisition(VortaAcquisitionCommand_Stop);
            m->SimultaneousExecute();
            return kTimedOut;
        }
        show(ProgressText(p));
        sink.WaitFor([](const Event&) { return true; }, sink.Count(), Clock::now() + kLook);
    }
    written = recording->Written();
    if (terminal) progressOut << "\n";
    if (written < 1) {
        error = recording->LastError();
        if (gone || s.WentAway(mf->name, monitorFrom, kGoneWait)) {
            std::cerr << "korax3300ctl: " << mf->name << " went away during the acquisition"
                      << (error.empty() ? std::string() : ": " + error) << "\n";
            return kConnectionLost;
        }
        std::cerr << "korax3300ctl: the acquisition ended without a sweep" << (error.empty() ? "" : ": " + error)
                  << "\n";
        return kFailed;
    }
    const std::string last = recording->LastFile();
    const std::string out = last.empty() ? file : last;
    const LONG rows = recording->Samples();
    std::vector<LONG> status = TriggerStatus(m);
    // The picture, from the file: a CSV file has no colours, so it is given the channels' own.
    std::string noPicture;
    if (!o.plot.empty()) {
        std::vector<uint32_t> colors;
        if (output.format == "csv")
            for (const ChannelUsed& u : used)
                if (u.enabled) colors.push_back(u.color);
        if (!DrawPicture(out, o.plot, colors, &noPicture) && noPicture.empty()) noPicture = "no reason given";
    }
    const bool drawn = !o.plot.empty() && noPicture.empty();

    if (o.json) {
        Json j = {{"name", mf->name},
                  {"file", out},
                  {"format", output.format},
                  {"picture", drawn ? Json(o.plot) : Json(nullptr)},
                  {"samples", rows},
                  {"sweepLength", length},
                  {"rate", JsonNumber(rate)},
                  {"preTrigger", JsonNumber(position)},
                  {"trigger", {{"kind", manual ? "manual" : o.trigger.empty() ? "as set" : "level"}, {"status", status}}},
                  {"channels", Json::array()}};
        for (const ChannelUsed& u : used)
            j["channels"].push_back({{"number", u.number},
                                     {"name", u.name},
                                     {"enabled", u.enabled},
                                     {"units", u.units},
                                     {"multiplier", JsonNumber(u.multiplier)},
                                     {"userOffset", JsonNumber(u.userOffset)},
                                     {"upper", JsonNumber(u.upper)},
                                     {"lower", JsonNumber(u.lower)},
                                     {"span", JsonNumber(u.span)},
                                     {"triggerMode", TriggerModeText(u.triggerMode)},
                                     {"triggerLevel", JsonNumber(u.triggerLevel)},
                                     {"triggerDirection", DirectionText(u.direction)}});
        PrintJson(j);
    } else {
        text << "wrote " << out << ": " << rows << " samples of channel";
        std::string list;
        for (const ChannelUsed& u : used)
            if (u.enabled) list += (list.empty() ? " " : ", ") + std::to_string(u.number);
        text << (std::count(list.begin(), list.end(), ',') ? "s" : "") << list;
        if (!status.empty()) {
            text << " (trigger status";
            for (LONG v : status) text << " " << v;
            text << ")";
        }
        text << "\n";
        if (drawn) text << "drew " << o.plot << "\n";
    }
    if (!o.plot.empty() && !drawn) {
        std::cerr << "korax3300ctl: the sweep is in " << out << ", but its picture could not be drawn: " << noPicture
                  << "\n";
        return kFailed;
    }
    return kOk;
}

}  // namespace korax3300ctl

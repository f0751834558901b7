// korax3300ctl acquire: one acquisition of a mainframe's recorder into a CSV file, as a client
// of the registered driver does it: log on, apply the channel, sweep, timebase and trigger
// settings through the recorder and channel objects, hand the CSV recording object (class
// CsvRecording, registered from libCsvRecording.so) to the mainframe, start, follow the
// recorder's events with a progress line, and wait for the sweep to be written.
//
// The end of an acquisition as the recorder's events tell it: AcquisitionStateChanged(0) comes
// when the device has finished, and the recorded data are handed to the recording after it; the
// CSV recording then counts the sweep it wrote, or says why it could not. An acquisition that
// ended without data (stopped, or its state could no longer be read) reports the memory status 0
// just before the idle state.
#include "korax3300ctl.h"

#include <SorvaneRecording.h>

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
// The settings an acquisition is made with: some twenty requests of a working mainframe.
constexpr std::chrono::milliseconds kSetupBound{120000};

struct ChannelUsed {
    LONG number = 0;
    bool enabled = false;
    std::string name, units;
    double multiplier = 1, userOffset = 0, upper = 0, lower = 0, span = 0;
    VortaTriggerMode triggerMode{};
    double triggerLevel = 0;
    VortaTriggerDirection direction{};
};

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
    if (HRESULT hr = c->GetScCommonSettings(0x7, &mode, &k[0], &enabled, &k[1], name.GetAddressOf(), &k[2], &c1, &k[3],
                                            &c2, &k[4], &type, &k[5]);
        FAILED(hr))
        return hr;
    u->enabled = enabled != VARIANT_FALSE;
    u->name = name.Utf8();
    if (HRESULT hr = c->GetScUserScalingSettings(VortaScMode_Differential, 0x7, &u->multiplier, &k[0], &u->userOffset,
                                                 &k[1], units.GetAddressOf(), &k[2]);
        FAILED(hr))
        return hr;
    u->units = units.Utf8();
    double actualUpper = 0, actualLower = 0, offset = 0, gain = 0;
    VARIANT_BOOL variable = VARIANT_FALSE;
    if (HRESULT hr = c->GetScInputRangeSettings(VortaScMode_Differential, 0xFF, &u->upper, &k[0], &u->lower, &k[1],
                                                &actualUpper, &k[2], &actualLower, &k[3], &u->span, &k[4], &offset,
                                                &k[5], &gain, &k[6], &variable, &k[7]);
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
    if (FAILED(r->GetTimebaseCapabilities(0x1, &type, &usage, &lower, &upper, &step, &entry, &list, &enabled)) ||
        list.vt != (VT_ARRAY | VT_R8) || !list.parray)
        return std::nullopt;
    std::optional<double> found;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(list.parray, &data))) return std::nullopt;
    const double* rates = static_cast<const double*>(data);
    for (ULONG i = 0; i < list.parray->rgsabound[0].cElements; ++i) {
        if (std::abs(rates[i] - wanted) < std::abs(*nearest - wanted)) *nearest = rates[i];
        if (std::abs(wanted - rates[i]) < 0.05 * wanted) found = rates[i];
    }
    SafeArrayUnaccessData(list.parray);
    return found;
}

// The trigger status values of the latest acquisition (request 0x30B8 to the recorder), read
// with a generic message as any client can.
std::vector<LONG> TriggerStatus(IDrvCtrlMainFrame* m) {
    std::vector<LONG> values;
    ComPtr<IDrvCtrlCommand> c;
    ComPtr<IDrvCtrlReply> r;
    if (FAILED(m->AllocateMessage(0x30B8, c.GetAddressOf())) ||
        FAILED(c->AddRoutingEntry(VortaRoutingType_Recorder, 1)) || FAILED(c->AddIntegerParameter(0)) ||
        FAILED(c->SendAndWaitForReply(r.GetAddressOf())))
        return values;
    LONG code = 0;
    if (FAILED(r->get_MessageCode(&code)) || code != 0x30B8) return values;
    for (int i = 0; i < 4; ++i) {
        LONG v = 0;
        if (FAILED(r->ReadIntegerParameter(&v))) break;
        values.push_back(v);
    }
    return values;
}

size_t DataRows(const std::string& file) {
    std::ifstream in(file);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines ? lines - 1 : 0;
}

// Where the acquisition stands, from the recorder's events so far.
struct Progress {
    bool started = false, ended = false, withoutData = false, triggered = false;
    VortaTriggerState trigger = VortaTriggerState_Idle;
    double percent = 0;
};

Progress Follow(const std::vector<Event>& events, size_t from, LONG sweepLength) {
    Progress p;
    for (size_t i = from; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.id == kAcquisitionStateChanged) {
            if (e.Number(0) != 0) {
                p.started = true;
            } else if (p.started && !p.ended) {
                p.ended = true;
                const bool memoryFirst =
                    i > from && events[i - 1].id == kUpdateAcquisitionMemoryStatus && events[i - 1].Number(0) == 0;
                p.withoutData = memoryFirst;
            }
        } else if (e.id == kTriggerStateChanged && !p.ended) {
            p.trigger = VortaTriggerState(LONG(e.Number(0)));
            p.triggered = p.triggered || p.trigger == VortaTriggerState_Triggered;
        } else if (e.id == kUpdateAcquisitionMemoryStatus) {
            if (!p.ended && sweepLength > 0)
                p.percent = std::clamp(e.Number(0) * kMemorySamples / double(sweepLength), 0.0, 100.0);
        }
    }
    return p;
}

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
    ComPtr<ICsvRecording> csv;
    if (HRESULT hr = CoCreateInstance(CLSID_CsvRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ICsvRecording,
                                      reinterpret_cast<void**>(csv.GetAddressOf()));
        FAILED(hr)) {
        std::string why = comrt::LastActivationError();
        std::cerr << "korax3300ctl: the CSV recording (Sorvane.CsvRecording, libCsvRecording.so) is not available: "
                  << (why.empty() ? comrt::MessageText(hr) : why) << " (" << HexCode(hr) << ")\n";
        return kNoDriver;
    }
    std::error_code ec;
    const std::string file = std::filesystem::absolute(o.csv, ec).lexically_normal().string();
    if (ec) return Usage("cannot name the file " + o.csv);

    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    // Each request below is answered within the driver's 25 s, or fails; this bounds them all.
    s.Asking(*mf, "setting up the acquisition", kSetupBound);
    // An interrupt stops the sweep on the mainframe (in the loop below) before the program ends.
    HandleInterrupt({});
    IDrvCtrlMainFrame* m = s.Mainframe();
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
    std::ostream& progressOut = o.json ? std::cerr : std::cout;
    if (!o.json) {
        std::cout << mf->name << ": " << length << " samples per channel at " << Number(rate) << " Hz, "
                  << Number(position) << " % before the trigger\n";
        for (const ChannelUsed& u : used) {
            std::cout << "  " << std::left << std::setw(8) << u.name << std::setw(10)
                      << (u.enabled ? "recording" : "off") << Number(u.lower * u.multiplier + u.userOffset) << " to "
                      << Number(u.upper * u.multiplier + u.userOffset) << " " << u.units;
            if (u.triggerMode != VortaTriggerMode_Off)
                std::cout << ", trigger " << TriggerModeText(u.triggerMode) << " at " << Number(u.triggerLevel) << " "
                          << u.units << " " << DirectionText(u.direction);
            std::cout << "\n";
        }
        if (manual) std::cout << "  manual trigger\n";
    }

    // ---- the acquisition ----
    comrt::BStr path = comrt::BStr::FromUtf8(file);
    ComPtr<IDispatch> recording;
    if (FAILED(csv->put_FilePath(path.Get())) || FAILED(csv->QueryInterface(IID_PPV_ARGS(recording.GetAddressOf())))) {
        std::cerr << "korax3300ctl: the CSV recording does not take the file " << file << "\n";
        return kFailed;
    }
    if (HRESULT hr = m->CreateRecording(recording.Get(), VARIANT_FALSE); FAILED(hr))
        return s.Fail(Session::Failed("handing the CSV recording to " + mf->name, hr));
    Sink& sink = events.Events();
    const size_t from = sink.Count();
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

    const bool terminal = !o.json && isatty(STDOUT_FILENO);
    std::string shown;
    auto show = [&](const std::string& text) {
        if (text == shown) return;
        shown = text;
        if (terminal)
            progressOut << "\r" << std::left << std::setw(60) << text << std::flush;
        else
            progressOut << text << std::endl;
    };
    const auto timeout =
        o.timeoutSeconds ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.timeoutSeconds))
                         : Clock::duration(kDefaultTimeout);
    auto deadline = Clock::now() + timeout;
    const auto writeWait = kWriteWait + std::chrono::seconds(length / 1000000);
    LONG written = 0;
    Progress p;
    bool ended = false;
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
        comrt::BStr error;
        csv->get_SweepsWritten(&written);
        csv->get_LastError(error.GetAddressOf());
        p = Follow(sink.Events(), from, length);
        if (written > 0 || !error.Empty() || p.withoutData) break;
        if (p.ended && !ended) {
            // From here on the sweep is being handed over; it gets its own time.
            ended = true;
            deadline = std::max(deadline, Clock::now() + writeWait);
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
    csv->get_SweepsWritten(&written);
    if (terminal) progressOut << "\n";
    comrt::BStr lastError;
    csv->get_LastError(lastError.GetAddressOf());
    if (written < 1) {
        std::cerr << "korax3300ctl: the acquisition ended without a sweep"
                  << (lastError.Empty() ? std::string() : ": " + lastError.Utf8()) << "\n";
        return s.StillAttached(*mf) ? kFailed : kConnectionLost;
    }
    comrt::BStr last;
    csv->get_LastFile(last.GetAddressOf());
    const std::string out = last.Empty() ? file : last.Utf8();
    const size_t rows = DataRows(out);
    std::vector<LONG> status = TriggerStatus(m);

    if (o.json) {
        Json j = {{"name", mf->name},
                  {"file", out},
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
        return kOk;
    }
    std::cout << "wrote " << out << ": " << rows << " samples of channel";
    std::string list;
    for (const ChannelUsed& u : used)
        if (u.enabled) list += (list.empty() ? " " : ", ") + std::to_string(u.number);
    std::cout << (std::count(list.begin(), list.end(), ',') ? "s" : "") << list;
    if (!status.empty()) {
        std::cout << " (trigger status";
        for (LONG v : status) std::cout << " " << v;
        std::cout << ")";
    }
    std::cout << "\n";
    return kOk;
}

}  // namespace korax3300ctl

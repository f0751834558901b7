// The driver objects a command works with, their events, and how failures are reported (see
// korax3300ctl.h).
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <comrt/errorinfo.h>
#include <comrt/message.h>
#include <comrt/safearray.h>
#include <os/named_mutex.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

namespace korax3300ctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr DISPID kNewMainframe = 1, kMainframeDisconnected = 2;
constexpr size_t kMaxText = 31;  // the longest text a device message carries whole
// A mainframe that failed a call and is gone leaves the monitor's list within this.
constexpr auto kGoneWait = 1s;
constexpr auto kGoneLook = 100ms;
// The machine-wide mutex of the process that owns the mainframes.
constexpr const char* kDriverMutex = "Global\\Korax3300Driver";
const HRESULT kUnreachable = HRESULT(0x81037004u);

std::string Workstation() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "korax3300ctl";
    std::string name = host;
    return name.substr(0, kMaxText);
}

// Only the first underscore splits the name: KORAX3300_IES1234567 answers to the whole of it and
// to IES1234567. The comparison is exact, case included.
bool NameMatches(const std::string& displayName, const std::string& wanted) {
    if (displayName == wanted) return true;
    size_t underscore = displayName.find('_');
    return underscore != std::string::npos && displayName.substr(underscore + 1) == wanted;
}

}  // namespace

// ---- Events ---------------------------------------------------------------------------------

std::string Event::Text(size_t i) const {
    if (i >= args.size() || args[i].vt != VT_BSTR) return "";
    return comrt::Utf16ToUtf8(comrt::View(args[i].bstrVal));
}

double Event::Number(size_t i) const {
    comrt::Variant v = i < args.size() ? args[i] : comrt::Variant();
    return SUCCEEDED(v.ChangeType(VT_R8)) ? v.dblVal : 0.0;
}

std::vector<double> Event::Numbers(size_t i) const {
    std::vector<double> out;
    if (i >= args.size() || !(args[i].vt & VT_ARRAY) || !args[i].parray) return out;
    SAFEARRAY* a = args[i].parray;
    VARTYPE vt = VARTYPE(args[i].vt & ~VT_ARRAY);
    if (vt != VT_R8 && vt != VT_I4) return out;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return out;
    for (ULONG k = 0; k < a->rgsabound[0].cElements; ++k)
        out.push_back(vt == VT_R8 ? static_cast<double*>(data)[k] : double(static_cast<LONG*>(data)[k]));
    SafeArrayUnaccessData(a);
    return out;
}

HRESULT Sink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    Event e{id, {}};
    if (params)
        for (UINT i = params->cArgs; i-- > 0;) e.args.emplace_back(params->rgvarg[i]);
    std::function<void(const Event&)> call;
    {
        std::lock_guard lock(mutex_);
        call = onEvent_;
    }
    if (call) call(e);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
    return S_OK;
}

void Sink::OnEvent(std::function<void(const Event&)> onEvent) {
    std::lock_guard lock(mutex_);
    onEvent_ = std::move(onEvent);
}

std::optional<Event> Sink::WaitFor(const std::function<bool(const Event&)>& match, size_t from,
                                   Clock::time_point deadline, size_t* at) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    cv_.wait_until(lock, deadline, [&] {
        for (size_t i = from; i < events_.size(); ++i)
            if (match(events_[i])) {
                found = events_[i];
                if (at) *at = i;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<Event> Sink::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

// Invoke only appends, so a count taken before a request marks where its events begin; pass it to
// WaitFor as from.
size_t Sink::Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// A source that does not offer these events leaves the Subscription without a cookie and reports
// nothing: the Sink then stays empty, and waits on it run to their deadline.
Subscription::Subscription(IUnknown* source, REFIID events) {
    comrt::MakeObject(sink_);
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf()))))
        return;
    if (FAILED(container->FindConnectionPoint(events, point_.GetAddressOf()))) return;
    if (FAILED(point_->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie_))) cookie_ = 0;
}

Subscription::~Subscription() {
    if (point_ && cookie_) point_->Unadvise(cookie_);
}

// ---- Session --------------------------------------------------------------------------------

Session::Session(const Options& o) : options(o) {}

// Events are cut off before the object they come from is disconnected and released, and the
// mainframe goes before the monitor.
Session::~Session() {
    mainframeEvents_.reset();
    if (mainframe_) mainframe_->Disconnect();
    mainframe_.Reset();
    monitorEvents_.reset();
    monitor_.Reset();
}

// Call it right after the failing call and on the same thread: the driver's description is taken
// from the thread's error information, which reading clears. Without one the general text for hr
// is used.
Failure Session::Failed(std::string what, HRESULT hr) {
    Failure f{std::move(what), hr, {}};
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) {
        comrt::BStr text;
        info->GetDescription(text.GetAddressOf());
        f.description = text.Utf8();
    }
    if (f.description.empty()) f.description = comrt::MessageText(hr);
    return f;
}

int Session::Fail(const Failure& f, const AttachedMainframe* mf) {
    std::cerr << "korax3300ctl: " << f.what << " failed: " << (f.description.empty() ? "no reason given" : f.description)
              << " (" << HexCode(f.hr) << ")\n";
    if (f.hr == RPC_E_TIMEOUT) return kTimedOut;
    if (f.hr == kUnreachable) return kConnectionLost;
    // Whatever the driver said, a mainframe that is gone is a lost connection.
    if (mf && !StillAttached(*mf)) {
        std::cerr << "korax3300ctl: " << mf->name << " is no longer attached\n";
        return kConnectionLost;
    }
    return kFailed;
}

void Session::Asking(const AttachedMainframe& mf, const std::string& doing, std::chrono::milliseconds bound) {
    Step(mf.name + " did not answer " + WithinText(bound) + " (" + doing + ")", bound);
}

bool Session::WentAway(const std::string& name, size_t since, std::chrono::milliseconds wait) {
    if (!monitorEvents_) return false;
    return MonitorEvents()
        .WaitFor([&](const Event& e) { return e.id == kMainframeDisconnected && NameMatches(e.Text(1), name); },
                 since, Clock::now() + wait)
        .has_value();
}

int Session::OpenMonitor() {
    Step("the Korax3300 driver did not start " + WithinText(kAnswerBound), kAnswerBound);
    HRESULT hr = CoCreateInstance(CLSID_DrvConfiguration, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvConfigurationMonitor,
                                  reinterpret_cast<void**>(monitor_.GetAddressOf()));
    if (FAILED(hr)) {
        std::string why = comrt::LastActivationError();
        if (hr == E_FAIL) {
            why = "another program owns the Korax3300 mainframes of this machine";
            os::NamedMutex::Holder holder;
            if (os::NamedMutex::FindHolder(kDriverMutex, &holder))
                why += ": " + (holder.command.empty() ? std::string("a program") : holder.command) + " (process " +
                       std::to_string(holder.pid) + ")";
        }
        std::cerr << "korax3300ctl: the Korax3300 driver is not available: " << (why.empty() ? comrt::MessageText(hr) : why)
                  << " (" << HexCode(hr) << ")\n";
        return kNoDriver;
    }
    monitorEvents_ = std::make_unique<Subscription>(monitor_.Get(), DIID__IDrvConfigurationMonitorEvents);
    return kOk;
}

std::vector<AttachedMainframe> Session::Attached(const std::string& wanted) {
    Sink& events = MonitorEvents();
    const size_t from = events.Count();
    Step("the Korax3300 driver did not report the attached mainframes " + WithinText(kAnswerBound), kAnswerBound);
    monitor_->PollForMainframes();
    // The list as the events since the poll make it.
    auto list = [&] {
        std::vector<AttachedMainframe> out;
        std::vector<Event> all = events.Events();
        for (size_t i = from; i < all.size(); ++i) {
            const Event& e = all[i];
            std::string name = e.Text(1);
            auto it = std::find_if(out.begin(), out.end(), [&](const AttachedMainframe& m) { return m.name == name; });
            if (e.id == kNewMainframe && it == out.end()) {
                size_t underscore = name.find('_');
                out.push_back({name, underscore == std::string::npos ? name : name.substr(underscore + 1)});
            } else if (e.id == kMainframeDisconnected && it != out.end()) {
                out.erase(it);
            }
        }
        return out;
    };
    auto known = [&] {
        if (wanted.empty()) return false;
        std::vector<AttachedMainframe> l = list();
        return std::any_of(l.begin(), l.end(), [&](const AttachedMainframe& m) { return NameMatches(m.name, wanted); });
    };
    // Devices the driver is still finding arrive as events: the first is given a while, and the
    // list has settled once no further one came for kQuiet.
    auto end = Clock::now() + kSettleBound;
    for (size_t seen = events.Count(); Clock::now() < end && !known();) {
        auto quiet = seen == from ? kFirstArrival : kQuiet;
        // Any event after the ones seen ends the wait at once.
        if (!events.WaitFor([](const Event&) { return true; }, seen, std::min(end, Clock::now() + quiet))) break;
        seen = events.Count();
    }
    return list();
}

std::optional<AttachedMainframe> Session::Find(const std::string& wanted) {
    for (const AttachedMainframe& m : Attached(wanted))
        if (NameMatches(m.name, wanted)) return m;
    return std::nullopt;
}

bool Session::StillAttached(const AttachedMainframe& mf) {
    auto end = Clock::now() + kGoneWait;
    for (;;) {
        Sink& events = MonitorEvents();
        const size_t from = events.Count();
        monitor_->PollForMainframes();  // reports the attached ones before it returns
        std::vector<Event> all = events.Events();
        bool listed = false;
        for (size_t i = from; i < all.size(); ++i)
            listed = listed || (all[i].id == kNewMainframe && all[i].Text(1) == mf.name);
        if (!listed) return false;
        if (Clock::now() >= end) return true;
        std::this_thread::sleep_for(kGoneLook);
    }
}

HRESULT Session::Connect(const AttachedMainframe& mf, Failure* failure) {
    HRESULT hr = CoCreateInstance(CLSID_DrvMainFrame, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvCtrlMainFrame,
                                  reinterpret_cast<void**>(mainframe_.GetAddressOf()));
    if (FAILED(hr)) {
        *failure = Failed("creating the mainframe object", hr);
        return hr;
    }
    mainframeEvents_ = std::make_unique<Subscription>(mainframe_.Get(), DIID__IDrvCtrlMainFrameEvents);
    std::string workstation = options.user.empty() ? "" : Workstation();
    comrt::BStr parameters = comrt::BStr::FromUtf8(mf.name), user = comrt::BStr::FromUtf8(options.user),
                station = comrt::BStr::FromUtf8(workstation),
                secret = comrt::BStr::FromUtf8(options.password.value_or(""));
    Asking(mf, "logging on");
    hr = mainframe_->Connect(VortaConnectionType_USB, parameters.Get(), user.Get(), station.Get(), secret.Get());
    if (FAILED(hr)) {
        *failure = Failed("logging on to " + mf.name + (options.user.empty() ? "" : " as " + options.user), hr);
        mainframeEvents_.reset();
        mainframe_.Reset();
    }
    return hr;
}

}  // namespace korax3300ctl

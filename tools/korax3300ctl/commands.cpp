// The commands of korax3300ctl (see korax3300ctl.h and --help).
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <comrt/memstream.h>

#include <pugixml.hpp>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace korax3300ctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr DISPID kNewMainframe = 1, kMainframeDisconnected = 2, kMainframeOccupied = 3, kMainframeFree = 4;
constexpr DISPID kFanInfoUpdate = 16, kTemperatureUpdate = 17;
// The mainframe object polls the status about five seconds after it connected.
constexpr auto kStatusWait = 30s;
constexpr auto kProgressEvery = 100ms;
constexpr auto kLook = 50ms;
// A load whose completion has not moved for this long is not going on.
constexpr auto kLoadStall = 120s;

// The widths are minimums filled with zeros: 3, 7, 42 gives "3.07.00042", and a build above 99999
// simply gets longer. Three ints of at most 11 characters each, two dots and the terminator need
// 36 bytes, so the buffer cannot truncate.
std::string Version(LONG major, LONG minor, LONG build) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%02d.%05d", int(major), int(minor), int(build));
    return text;
}

// Who has a mainframe connected, as the monitor reports it. The two strings are of interest only
// while held is true.
struct Holder {
    bool held = false;
    std::string user, workstation;
};

// Asks the monitor, so it needs OpenMonitor but no connection to the mainframe. *h is overwritten
// even when the call fails; the caller has to look at the result before it uses the fields.
HRESULT HolderOf(Session& s, const AttachedMainframe& mf, Holder* h) {
    comrt::BStr user, workstation, name = comrt::BStr::FromUtf8(mf.name);
    VARIANT_BOOL held = VARIANT_FALSE;
    HRESULT hr = s.Monitor()->RequestConnectionStatus(name.Get(), user.GetAddressOf(), workstation.GetAddressOf(), &held);
    h->held = held != VARIANT_FALSE;
    h->user = user.Utf8();
    h->workstation = workstation.Utf8();
    return hr;
}

// An empty user on a held mainframe means an anonymous connection, so the text becomes, for
// instance, "(anonymous) on LAB2".
std::string HolderText(const Holder& h) {
    if (!h.held) return "free";
    return (h.user.empty() ? std::string("(anonymous)") : h.user) + " on " + h.workstation;
}

void PutHolder(const Holder& h, Json& j) {
    j["held"] = h.held;
    j["user"] = h.user;
    j["workstation"] = h.workstation;
}

}  // namespace

// ---- finding and connecting ---------------------------------------------------------------

std::optional<AttachedMainframe> Named(Session& s, const std::string& name, int* exit) {
    // *exit is written only on the paths that return no mainframe. Callers test the optional first
    // and use *exit only when it is empty.
    if (int e = s.OpenMonitor(); e != kOk) {
        *exit = e;
        return std::nullopt;
    }
    auto mf = s.Find(name);
    // The user may have typed the serial number, so later driver calls and messages take the name
    // from this result and not from the command line.
    if (!mf) {
        std::cerr << "korax3300ctl: no attached Korax3300 mainframe is named " << name
                  << " (korax3300ctl list shows the attached ones)\n";
        *exit = kNoMainframe;
    }
    return mf;
}

int Connected(Session& s, const AttachedMainframe& mf) {
    Failure f;
    if (SUCCEEDED(s.Connect(mf, &f))) return kOk;
    return s.Fail(f, &mf);
}

// ---- list, watch ----------------------------------------------------------------------------

// What list says of one mainframe.
struct ListState {
    enum Kind { Free, Held, Unreachable, NotAsked } kind = NotAsked;
    Holder holder;
    std::string reason;
    const char* Name() const {
        static const char* const names[] = {"free", "held", "unreachable", "not asked"};
        return names[kind];
    }
    std::string Text() const {
        if (kind == Free || kind == Held) return HolderText(holder);
        return std::string(Name()) + ": " + reason;
    }
};

int List(Session& s) {
    if (int e = s.OpenMonitor(); e != kOk) return e;
    std::vector<AttachedMainframe> all = s.Attached();
    // Each mainframe is asked in turn (the driver answers one such question at a time), for
    // kListAskBound each; the first that does not answer in time keeps the driver busy, so the
    // ones after it are not asked.
    std::vector<ListState> states(all.size());
    int exit = kOk;
    std::string stuckOn;  // the mainframe whose question is still under way
    for (size_t i = 0; i < all.size(); ++i) {
        ListState& st = states[i];
        if (!stuckOn.empty()) {
            st.reason = "the driver is still waiting for " + stuckOn;
            continue;
        }
        s.Asking(all[i], "asking who holds it");  // a backstop: Bounded gives up far sooner
        auto holder = std::make_shared<Holder>();
        auto result = std::make_shared<HRESULT>(S_OK);
        auto failure = std::make_shared<Failure>();
        Session* session = &s;
        AttachedMainframe mf = all[i];
        if (!Bounded([=] {
                *result = HolderOf(*session, mf, holder.get());
                if (FAILED(*result)) *failure = Session::Failed("", *result);
            },
                     kListAskBound)) {
            st.kind = ListState::Unreachable;
            st.reason = "no answer " + WithinText(kListAskBound);
            stuckOn = all[i].name;
            if (exit == kOk) exit = kTimedOut;
            continue;
        }
        if (FAILED(*result)) {
            st.kind = ListState::Unreachable;
            st.reason = (failure->description.empty() ? std::string("no reason given") : failure->description) + " (" +
                        HexCode(*result) + ")";
            if (exit == kOk) exit = *result == RPC_E_TIMEOUT ? kTimedOut : kConnectionLost;
            continue;
        }
        st.holder = *holder;
        st.kind = holder->held ? ListState::Held : ListState::Free;
    }
    if (s.options.json) {
        Json list = Json::array();
        for (size_t i = 0; i < all.size(); ++i) {
            const ListState& st = states[i];
            Json j = {{"name", all[i].name}, {"serial", all[i].serial}, {"state", st.Name()}};
            if (st.kind == ListState::Free || st.kind == ListState::Held) {
                PutHolder(st.holder, j);
            } else {
                j["held"] = nullptr;
                j["reason"] = st.reason;
            }
            list.push_back(std::move(j));
        }
        PrintJson(list);
    } else if (all.empty()) {
        std::cout << "no Korax3300 mainframe is attached\n";
    } else {
        std::cout << std::left << std::setw(24) << "NAME" << std::setw(14) << "SERIAL" << "STATE\n";
        for (size_t i = 0; i < all.size(); ++i)
            std::cout << std::setw(24) << all[i].name << std::setw(14) << all[i].serial << states[i].Text() << "\n";
    }
    for (size_t i = 0; i < all.size(); ++i)
        if (states[i].kind == ListState::Unreachable)
            std::cerr << "korax3300ctl: " << all[i].name << " is unreachable: " << states[i].reason << "\n";
    // A question still under way inside the driver cannot be called back.
    if (!stuckOn.empty()) ExitNow(exit);
    return exit;
}

int Watch(Session& s) {
    if (int e = s.OpenMonitor(); e != kOk) return e;
    // The sink calls print on driver threads until the session unsubscribes it.
    static std::mutex out;
    auto print = [&s](const Event& e) {
        std::string text, kind;
        Json j;
        switch (e.id) {
        case kNewMainframe: kind = "attached"; break;
        case kMainframeDisconnected: kind = "detached"; break;
        case kMainframeOccupied: kind = "held"; break;
        case kMainframeFree: kind = "free"; break;
        default: return;
        }
        j["event"] = kind;
        j["name"] = e.Text(1);
        text = kind + " " + e.Text(1);
        if (e.id == kMainframeOccupied) {
            j["user"] = e.Text(2);
            j["workstation"] = e.Text(3);
            text += " by " + (e.Text(2).empty() ? std::string("(anonymous)") : e.Text(2)) + " on " + e.Text(3);
        }
        std::lock_guard lock(out);
        if (s.options.json)
            PrintJson(j, /*oneLine=*/true);
        else
            std::cout << text << std::endl;
    };
    // Until interrupted, which is how a watch ends: SIGINT and SIGTERM end it normally.
    HandleInterrupt({});
    s.MonitorEvents().OnEvent(print);
    Step("the Korax3300 driver did not report the attached mainframes " + WithinText(kAnswerBound), kAnswerBound);
    s.Monitor()->PollForMainframes();
    Step({}, {});
    while (!Interrupted()) std::this_thread::sleep_for(kLook);
    return kOk;
}

// ---- info -----------------------------------------------------------------------------------

int Info(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    comrt::BStr name = comrt::BStr::FromUtf8(mf->name), xml, type;
    s.Asking(*mf, "reading its information");
    if (HRESULT hr = s.Monitor()->RequestMainFrameInfo(name.Get(), 1, xml.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("reading the information of " + mf->name, hr), &*mf);
    LONG major = 0, minor = 0, build = 0;
    s.Asking(*mf, "reading its firmware version");
    if (HRESULT hr = s.Monitor()->RequestFirmwareVersion(name.Get(), &major, &minor, &build); FAILED(hr))
        return s.Fail(Session::Failed("reading the firmware version of " + mf->name, hr), &*mf);
    s.Asking(*mf, "reading its type");
    if (HRESULT hr = s.Monitor()->RequestMainframeType(name.Get(), type.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("reading the type of " + mf->name, hr), &*mf);
    Holder holder;
    s.Asking(*mf, "asking who holds it");
    if (HRESULT hr = HolderOf(s, *mf, &holder); FAILED(hr))
        return s.Fail(Session::Failed("reading the connection status of " + mf->name, hr), &*mf);
    std::string version = Version(major, minor, build);
    if (s.options.json) {
        Json j = {{"name", mf->name},
                  {"serial", mf->serial},
                  {"type", type.Utf8()},
                  {"firmware", version},
                  {"firmwareVersion", {{"major", major}, {"minor", minor}, {"build", build}}}};
        PutHolder(holder, j);
        j["xml"] = xml.Utf8();
        PrintJson(j);
        return kOk;
    }
    std::cout << "Name:       " << mf->name << "\n"
              << "Serial:     " << mf->serial << "\n"
              << "Type:       " << type.Utf8() << "\n"
              << "Firmware:   " << version << "\n"
              << "Connection: " << HolderText(holder) << "\n\n"
              << PrettyXml(xml.Utf8());
    return kOk;
}

// ---- status ---------------------------------------------------------------------------------

int Status(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    // The wait below is bounded itself; this bound only backs it up.
    const std::chrono::milliseconds statusBound = kStatusWait + 5s;
    Step(mf->name + " sent no status report " + WithinText(statusBound), statusBound);
    auto deadline = Clock::now() + kStatusWait;
    auto temps = s.MainframeEvents().WaitFor([](const Event& e) { return e.id == kTemperatureUpdate; }, 0, deadline);
    auto fans = s.MainframeEvents().WaitFor([](const Event& e) { return e.id == kFanInfoUpdate; }, 0,
                                            temps ? Clock::now() + 1s : deadline);
    if (!temps && !fans) {
        std::cerr << "korax3300ctl: " << mf->name << " reported no temperatures or fans "
                  << WithinText(std::chrono::duration_cast<std::chrono::milliseconds>(kStatusWait)) << "\n";
        return kTimedOut;
    }
    std::vector<double> slot, element, current, target, warning, shutdown, id, speed, max, min;
    if (temps) {
        slot = temps->Numbers(1), element = temps->Numbers(2), current = temps->Numbers(3);
        target = temps->Numbers(4), warning = temps->Numbers(5), shutdown = temps->Numbers(6);
    }
    if (fans) id = fans->Numbers(1), speed = fans->Numbers(2), max = fans->Numbers(3), min = fans->Numbers(4);
    auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : 0.0; };
    if (s.options.json) {
        Json j = {{"name", mf->name}, {"temperatures", Json::array()}, {"fans", Json::array()}};
        for (size_t i = 0; i < current.size(); ++i)
            j["temperatures"].push_back({{"slot", JsonNumber(at(slot, i))},
                                         {"element", JsonNumber(at(element, i))},
                                         {"current", JsonNumber(at(current, i))},
                                         {"target", JsonNumber(at(target, i))},
                                         {"warning", JsonNumber(at(warning, i))},
                                         {"shutdown", JsonNumber(at(shutdown, i))}});
        for (size_t i = 0; i < id.size(); ++i)
            j["fans"].push_back({{"id", JsonNumber(id[i])},
                                 {"speed", JsonNumber(at(speed, i))},
                                 {"max", JsonNumber(at(max, i))},
                                 {"min", JsonNumber(at(min, i))}});
        PrintJson(j);
        return kOk;
    }
    std::cout << mf->name << "\nTemperatures (degrees Celsius):\n";
    for (size_t i = 0; i < current.size(); ++i)
        std::cout << "  element " << Number(at(element, i)) << " of slot " << Number(at(slot, i)) << ": "
                  << Number(at(current, i)) << "  (target " << Number(at(target, i)) << ", warning "
                  << Number(at(warning, i)) << ", shut down at " << Number(at(shutdown, i)) << ")\n";
    std::cout << "Fans (rpm):\n";
    for (size_t i = 0; i < id.size(); ++i)
        std::cout << "  fan " << Number(id[i]) << ": " << Number(at(speed, i)) << "  (" << Number(at(min, i))
                  << " to " << Number(at(max, i)) << ")\n";
    return kOk;
}

// ---- settings -------------------------------------------------------------------------------

namespace {

// One setting as read. bit selects the same setting in the group's capability call, conflict is
// the number the driver returned next to the value, and secret makes Settings print asterisks
// instead of the value.
struct Item {
    std::string name;
    LONG bit;
    comrt::Variant value;
    LONG conflict = 0;
    bool secret = false;
};

// What the driver says about one setting. The contents mean something only if the capability call
// succeeded.
struct Capability {
    VortaSettingType type{};
    VortaSettingUsage usage{};
    comrt::Variant lower, upper;
};

using CapabilityCall = std::function<HRESULT(LONG, Capability*)>;

// capabilities captures the raw IDrvCtrlMainFrame pointer without owning it, so a group may be
// used only while the session keeps its mainframe object.
struct Group {
    std::string name;
    std::vector<Item> items;
    CapabilityCall capabilities;
};

const char* UsageText(VortaSettingUsage u) {
    switch (u) {
    case VortaSettingUsage_Selectable: return "selectable";
    case VortaSettingUsage_Fixed: return "fixed";
    case VortaSettingUsage_NotSupported: return "not supported";
    case VortaSettingUsage_SelectableWhenIdle: return "selectable when idle";
    }
    // Reached when the driver delivers a number outside the enumerators above.
    return "?";
}

const char* TypeText(VortaSettingType t) {
    switch (t) {
    case VortaSettingType_I4: return "integer";
    case VortaSettingType_R8: return "real";
    case VortaSettingType_BSTR: return "text";
    case VortaSettingType_BOOL: return "boolean";
    default: return "other";
    }
}

// Text and booleans are handled before the numeric conversion: as a number, VARIANT_TRUE is -1,
// which would print as "-1" rather than "true".
std::string ValueText(const comrt::Variant& v) {
    if (v.vt == VT_BSTR) return comrt::Utf16ToUtf8(comrt::View(v.bstrVal));
    if (v.vt == VT_BOOL) return v.boolVal ? "true" : "false";
    // Converts a copy, so the caller's variant keeps its type. An integer 2024 becomes 2024.0 and
    // prints as "2024"; a value that cannot be converted gives an empty text.
    comrt::Variant d = v;
    if (SUCCEEDED(d.ChangeType(VT_R8))) return Number(d.dblVal);
    return "";
}

Json ValueJson(const comrt::Variant& v) {
    if (v.vt == VT_BSTR) return ValueText(v);
    if (v.vt == VT_BOOL) return v.boolVal != VARIANT_FALSE;
    comrt::Variant d = v;
    if (v.vt == VT_EMPTY || FAILED(d.ChangeType(VT_R8))) return nullptr;
    return JsonNumber(d.dblVal);
}

comrt::Variant Str(BSTR b) { return comrt::Variant::Str(comrt::View(b)); }

// Reads every group, each as a step of its own (`asking` names it); the first failure is
// returned with what failed.
HRESULT ReadGroups(IDrvCtrlMainFrame* m, const std::function<void(const std::string&)>& asking,
                   std::vector<Group>* groups, std::string* failed) {
    using V = comrt::Variant;
    auto caps = [](auto call) -> CapabilityCall {
        return [call](LONG bit, Capability* c) {
            VortaEntryType entry{};
            comrt::Variant step, list, enabled;
            return call(bit, &c->type, &c->usage, &c->lower, &c->upper, &step, &entry, &list, &enabled);
        };
    };
    HRESULT hr;
    {
        comrt::BStr name, password;
        LONG year = 0, day = 0, k[5] = {};
        double time = 0;
        asking("reading its common settings");
        hr = m->GetCommonSettings(0xFFFF, name.GetAddressOf(), &k[0], &year, &k[1], &day, &k[2], &time, &k[3],
                                  password.GetAddressOf(), &k[4]);
        if (FAILED(hr)) return *failed = "common", hr;
        groups->push_back({"Common",
                           {{"Name", 0x1, Str(name.Get()), k[0]},
                            {"Year", 0x2, V::I4(year), k[1]},
                            {"Day", 0x4, V::I4(day), k[2]},
                            {"Time", 0x8, V::R8(time), k[3]},
                            {"Password", 0x20, V(), k[4], true}},
                           caps([m](LONG bit, auto... a) { return m->GetCommonCapabilities(bit, a...); })});
    }
    {
        comrt::BStr name, ip, mask, gateway, mac;
        VARIANT_BOOL dhcp = VARIANT_FALSE;
        LONG k[6] = {};
        asking("reading its network settings");
        hr = m->GetNetworkSettings(0xFFFF, name.GetAddressOf(), &k[0], &dhcp, &k[1], ip.GetAddressOf(), &k[2],
                                   mask.GetAddressOf(), &k[3], gateway.GetAddressOf(), &k[4], mac.GetAddressOf(), &k[5]);
        if (FAILED(hr)) return *failed = "network", hr;
        groups->push_back({"Network",
                           {{"NetworkName", 0x1, Str(name.Get()), k[0]},
                            {"UseDHCP", 0x2, V::Bool(dhcp), k[1]},
                            {"IPAddress", 0x4, Str(ip.Get()), k[2]},
                            {"IpMask", 0x8, Str(mask.Get()), k[3]},
                            {"DefaultGateway", 0x10, Str(gateway.Get()), k[4]},
                            {"MacAddress", 0x20, Str(mac.Get()), k[5]}},
                           caps([m](LONG bit, auto... a) { return m->GetNetworkCapabilities(bit, a...); })});
    }
    {
        comrt::BStr units;
        double us = 0, cs = 0, co = 0;
        LONG k[4] = {};
        asking("reading its external clock settings");
        hr = m->GetExtClockSettings(VortaExtClockSelect_A, 0xFFFF, units.GetAddressOf(), &k[0], &us, &k[1], &cs, &k[2],
                                    &co, &k[3]);
        if (FAILED(hr)) return *failed = "external clock", hr;
        groups->push_back({"ExtClock",
                           {{"UnitsName", 0x1, Str(units.Get()), k[0]},
                            {"UnitsScaling", 0x2, V::R8(us), k[1]},
                            {"ClockScaling", 0x4, V::R8(cs), k[2]},
                            {"ClockOffset", 0x8, V::R8(co), k[3]}},
                           caps([m](LONG bit, auto... a) {
                               return m->GetExtClockCapabilities(VortaExtClockSelect_A, bit, a...);
                           })});
    }
    {
        VortaMasterTmbMode mode{};
        VortaMasterTmbSyncSource source{};
        VortaMasterTmbSyncStatus status{};
        VortaMasterSlaveMode ms{};
        LONG k[4] = {};
        asking("reading its master timebase settings");
        hr = m->GetMasterTmbSettings(0xFFFF, &mode, &k[0], &source, &k[1], &status, &k[2], &ms, &k[3]);
        if (FAILED(hr)) return *failed = "master timebase", hr;
        groups->push_back({"MasterTmb",
                           {{"Mode", 0x1, V::I4(mode), k[0]},
                            {"SyncSource", 0x2, V::I4(source), k[1]},
                            {"SyncStatus", 0x4, V::I4(status), k[2]},
                            {"MasterSlaveMode", 0x8, V::I4(ms), k[3]}},
                           caps([m](LONG bit, auto... a) { return m->GetMasterTmbCapabilities(bit, a...); })});
    }
    {
        comrt::BStr name, serial, type, version;
        LONG k[4] = {};
        asking("reading its information settings");
        hr = m->GetInfoSettings(-1, name.GetAddressOf(), &k[0], serial.GetAddressOf(), &k[1], type.GetAddressOf(),
                                &k[2], version.GetAddressOf(), &k[3]);
        if (FAILED(hr)) return *failed = "information", hr;
        groups->push_back({"Info",
                           {{"PhysicalName", 0x1, Str(name.Get()), k[0]},
                            {"SerialNumber", 0x2, Str(serial.Get()), k[1]},
                            {"Type", 0x4, Str(type.Get()), k[2]},
                            {"SoftwareVersion", 0x8, Str(version.Get()), k[3]}},
                           caps([m](LONG bit, auto... a) { return m->GetInfoCapabilities(bit, a...); })});
    }
    {
        VortaDiskLocation location{};
        VortaDiskUsage usage{};
        comrt::BStr base;
        LONG index = 0, k[8] = {};
        VortaLocalDiskStatus s1{}, s2{};
        double z1 = 0, z2 = 0;
        asking("reading its disk settings");
        hr = m->GetDiskSettings(0xFFFF, &location, &k[0], &usage, &k[1], base.GetAddressOf(), &k[2], &index, &k[3],
                                &s1, &k[4], &s2, &k[5], &z1, &k[6], &z2, &k[7]);
        if (FAILED(hr)) return *failed = "disk", hr;
        groups->push_back({"Disk",
                           {{"DiskLocation", 0x1, V::I4(location), k[0]},
                            {"DiskUsage", 0x2, V::I4(usage), k[1]},
                            {"RecordingBaseName", 0x4, Str(base.Get()), k[2]},
                            {"RecordingIndex", 0x8, V::I4(index), k[3]},
                            {"DiskStatus1", 0x10, V::I4(s1), k[4]},
                            {"DiskStatus2", 0x20, V::I4(s2), k[5]},
                            {"TotalLocalDiskSize1", 0x40, V::R8(z1), k[6]},
                            {"TotalLocalDiskSize2", 0x80, V::R8(z2), k[7]}},
                           caps([m](LONG bit, auto... a) { return m->GetDiskCapabilities(bit, a...); })});
    }
    {
        VortaExternalTriggerInMode in{};
        VortaExternalTriggerOutMode out{};
        VortaAlarmOutMode alarm{};
        VortaExternalQualifierInMode qual{};
        LONG k[4] = {};
        asking("reading its trigger settings");
        hr = m->GetTriggerIOSettings(0xFFFF, &in, &k[0], &out, &k[1], &alarm, &k[2], &qual, &k[3]);
        if (FAILED(hr)) return *failed = "trigger", hr;
        groups->push_back({"TriggerIO",
                           {{"ExtTrigInMode", 0x1, V::I4(in), k[0]},
                            {"ExtTrigOutMode", 0x2, V::I4(out), k[1]},
                            {"AlarmMode", 0x4, V::I4(alarm), k[2]},
                            {"QualInMode", 0x8, V::I4(qual), k[3]}},
                           caps([m](LONG bit, auto... a) { return m->GetTriggerIOCapabilities(bit, a...); })});
    }
    {
        VARIANT_BOOL power = VARIANT_FALSE, charge = VARIANT_FALSE;
        LONG k[2] = {};
        asking("reading its battery settings");
        hr = m->GetBatteryPowerSettings(0xFFFF, &power, &k[0], &charge, &k[1]);
        if (FAILED(hr)) return *failed = "battery", hr;
        groups->push_back({"BatteryPower",
                           {{"AutoPowerEnabled", 0x1, V::Bool(power), k[0]},
                            {"AutoChargeEnabled", 0x2, V::Bool(charge), k[1]}},
                           caps([m](LONG bit, auto... a) { return m->GetBatteryPowerCapabilities(bit, a...); })});
    }
    return S_OK;
}

}  // namespace

int Settings(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    std::vector<Group> groups;
    std::string failed;
    auto asking = [&](const std::string& doing) { s.Asking(*mf, doing); };
    if (HRESULT hr = ReadGroups(s.Mainframe(), asking, &groups, &failed); FAILED(hr))
        return s.Fail(Session::Failed("reading the " + failed + " settings of " + mf->name, hr), &*mf);
    Json j = {{"name", mf->name}};
    if (!s.options.json) std::cout << mf->name << "\n";
    for (const Group& g : groups) {
        Json& group = j[g.name] = Json::object();
        if (!s.options.json) std::cout << "\n" << g.name << "\n";
        for (size_t i = 0; i < g.items.size(); ++i) {
            const Item& item = g.items[i];
            Capability c;
            bool described = SUCCEEDED(g.capabilities(item.bit, &c));
            // A secret is never shown.
            std::string value = item.secret ? "********" : ValueText(item.value);
            if (s.options.json) {
                Json& it = group[item.name] = {{"value", item.secret ? Json("********") : ValueJson(item.value)},
                                               {"conflict", item.conflict}};
                if (described) {
                    it["type"] = TypeText(c.type);
                    it["usage"] = UsageText(c.usage);
                    it["lower"] = ValueJson(c.lower);
                    it["upper"] = ValueJson(c.upper);
                }
            } else {
                std::cout << "  " << std::left << std::setw(22) << item.name << std::setw(26) << value;
                if (described)
                    std::cout << UsageText(c.usage) << ", " << TypeText(c.type)
                              << (c.usage == VortaSettingUsage_NotSupported
                                      ? std::string()
                                      : " " + ValueText(c.lower) + " to " + ValueText(c.upper));
                if (item.conflict) std::cout << "  (conflict " << item.conflict << ")";
                std::cout << "\n";
            }
        }
    }
    if (s.options.json) PrintJson(j);
    return kOk;
}

// ---- load -----------------------------------------------------------------------------------

int Load(Session& s, const std::string& wanted, const std::string& file) {
    const std::vector<uint8_t>& image = s.options.image;  // read and checked with the command line
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    ComPtr<IImageLoader> loader;
    ComPtr<IImageLoaderProgress> progress;
    s.Mainframe()->QueryInterface(IID_IImageLoader, reinterpret_cast<void**>(loader.GetAddressOf()));
    s.Mainframe()->QueryInterface(IID_IImageLoaderProgress, reinterpret_cast<void**>(progress.GetAddressOf()));
    ComPtr<IStream> stream;
    if (!loader || !progress || FAILED(comrt::CreateMemoryStream(image, stream.GetAddressOf()))) {
        std::cerr << "korax3300ctl: the mainframe object offers no image loader\n";
        return kFailed;
    }
    // An interrupt stops the upload through the driver: the mainframe object logs off between
    // two blocks, the next block fails, and the mainframe keeps the firmware it has (an image
    // takes effect only whole, at the next reboot).
    HandleInterrupt([mainframe = ComPtr<IDrvCtrlMainFrame>(s.Mainframe())] { mainframe->Disconnect(); });
    // The load runs on a thread of its own (as the upgrade program's workers do); this one shows
    // the completion.
    std::atomic<bool> done{false};
    HRESULT result = S_OK;
    Failure failure;
    std::thread worker([&] {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<IImageLoaderProgress> unused;
        result = loader->LoadModuleImage(0, 0, 0, 0, 0, stream.Get(), unused.GetAddressOf());
        if (FAILED(result)) failure = Session::Failed("loading " + file + " into " + mf->name, result);
        if (SUCCEEDED(init)) CoUninitialize();
        done = true;
    });
    std::ostream& progressOut = s.options.json ? std::cerr : std::cout;
    const bool terminal = isatty(s.options.json ? STDERR_FILENO : STDOUT_FILENO);
    LONG shown = -1;
    auto show = [&](LONG percent) {
        if (percent == shown) return;
        shown = percent;
        // Each block is answered within the driver's 25 s; a completion that stands still for
        // longer than kLoadStall means the load is not going on.
        Step("the load into " + mf->name + " made no progress " + WithinText(kLoadStall), kLoadStall);
        if (terminal) {
            int width = 40, filled = int(percent) * width / 100;
            progressOut << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(width - filled), ' ') << "] "
                        << std::setw(3) << percent << "%" << std::flush;
        } else {
            progressOut << percent << "%" << std::endl;
        }
    };
    show(0);
    while (!done) {
        LONG v = 0;
        if (progress->get_Completion(&v) == S_OK) show(v);
        std::this_thread::sleep_for(kProgressEvery);
    }
    worker.join();
    HandleInterrupt({});  // lets the mainframe object go with the session
    if (terminal) progressOut << "\n";
    if (FAILED(result) && Interrupted()) {
        std::cerr << "korax3300ctl: interrupted: the load into " << mf->name << " was stopped at " << shown
                  << "%; the mainframe keeps its previous firmware\n";
        return InterruptExit();
    }
    if (FAILED(result)) return s.Fail(failure, &*mf);
    show(100);
    if (s.options.json) {
        PrintJson({{"name", mf->name}, {"file", file}, {"bytes", image.size()}, {"loaded", true}});
    } else {
        if (terminal) std::cout << "\n";
        std::cout << "loaded " << image.size() << " bytes into " << mf->name << std::endl;
    }
    return kOk;
}

// ---- reboot ---------------------------------------------------------------------------------

int Reboot(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    Sink& events = s.MonitorEvents();
    size_t from = events.Count();
    comrt::BStr name = comrt::BStr::FromUtf8(mf->name), secret = comrt::BStr::FromUtf8(s.options.password.value_or(""));
    s.Asking(*mf, "being asked to restart");
    if (HRESULT hr = s.Monitor()->Reboot(name.Get(), secret.Get()); FAILED(hr))
        return s.Fail(Session::Failed("rebooting " + mf->name, hr), &*mf);
    Json j = {{"name", mf->name}, {"requested", true}};
    if (!s.options.waitSeconds) {
        if (s.options.json)
            PrintJson(j);
        else
            std::cout << "reboot of " << mf->name << " requested\n";
        return kOk;
    }
    // The value was checked: at most an hour, so its milliseconds fit.
    const auto wait = std::chrono::milliseconds(int64_t(*s.options.waitSeconds * 1000));
    Step(mf->name + " did not come back " + WithinText(wait), wait + kAnswerBound);
    auto deadline = Clock::now() + wait;
    // Only an announcement after the detach is the mainframe coming back: the monitor's first
    // announcement of it may arrive late, after the reboot was sent.
    size_t goneAt = 0;
    auto gone = events.WaitFor(
        [&](const Event& e) { return e.id == kMainframeDisconnected && e.Text(1) == mf->name; }, from, deadline,
        &goneAt);
    auto back = gone ? events.WaitFor([&](const Event& e) { return e.id == kNewMainframe && e.Text(1) == mf->name; },
                                      goneAt + 1, deadline)
                     : std::nullopt;
    if (!back) {
        std::cerr << "korax3300ctl: " << mf->name << (gone ? " did not come back " : " did not restart ")
                  << WithinText(wait) << "\n";
        return kTimedOut;
    }
    LONG major = 0, minor = 0, build = 0;
    s.Asking(*mf, "reading its firmware version");
    if (HRESULT hr = s.Monitor()->RequestFirmwareVersion(name.Get(), &major, &minor, &build); FAILED(hr))
        return s.Fail(Session::Failed("reading the firmware version of " + mf->name, hr), &*mf);
    if (s.options.json) {
        j["back"] = true;
        j["firmware"] = Version(major, minor, build);
        PrintJson(j);
    } else {
        std::cout << mf->name << " is back with firmware " << Version(major, minor, build) << "\n";
    }
    return kOk;
}

// ---- output ---------------------------------------------------------------------------------

std::string Number(double v) {
    std::ostringstream out;
    // Ten significant digits without trailing zeros: 36.50 prints as "36.5". Ten are also enough
    // for any 32-bit integer, so 2147483647 comes out whole and not in exponent form.
    out << std::setprecision(10) << v;
    return out.str();
}

Json JsonNumber(double v) {
    if (!std::isfinite(v)) return nullptr;
    if (v == std::floor(v) && std::abs(v) < 9.0e15) return int64_t(v);
    return v;
}

void PrintJson(const Json& j, bool oneLine, std::ostream& out) {
    out << j.dump(oneLine ? -1 : 2, ' ', false, Json::error_handler_t::replace) << std::endl;
}

std::string HexCode(HRESULT hr) {
    char text[16];
    // HRESULT is signed and failures are negative; the cast gives the usual eight digits, such as
    // 0x80004005 for E_FAIL.
    std::snprintf(text, sizeof text, "0x%08X", uint32_t(hr));
    return text;
}

std::string PrettyXml(const std::string& xml) {
    // Looks only for a "?>" that starts at index 64 or before, so one further on in the document
    // is not taken for the end of the header. In <?xml version="1.0"?><a/> it is at index 19, and
    // the header is the first 21 characters.
    size_t body = xml.rfind("?>", 64);
    std::string header = body == std::string::npos ? "" : xml.substr(0, body + 2);
    pugi::xml_document doc;
    // Text that does not parse is returned as it came, so the user still sees what the mainframe
    // sent.
    if (!doc.load_buffer(xml.data() + header.size(), xml.size() - header.size())) return xml + "\n";
    std::ostringstream out;
    if (!header.empty()) out << header << "\n";
    // The header was written above from the original text; the flag stops pugixml from adding a
    // declaration of its own.
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

}  // namespace korax3300ctl

// The commands of korax3300ctl (see korax3300ctl.h and --help).
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <comrt/memstream.h>

#include <pugixml.hpp>

#include <unistd.h>

#include <atomic>
#include <csignal>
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

std::string Version(LONG major, LONG minor, LONG build) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%02d.%05d", int(major), int(minor), int(build));
    return text;
}

struct Holder {
    bool held = false;
    std::string user, workstation;
};

HRESULT HolderOf(Session& s, const AttachedMainframe& mf, Holder* h) {
    comrt::BStr user, workstation, name = comrt::BStr::FromUtf8(mf.name);
    VARIANT_BOOL held = VARIANT_FALSE;
    HRESULT hr = s.Monitor()->RequestConnectionStatus(name.Get(), user.GetAddressOf(), workstation.GetAddressOf(), &held);
    h->held = held != VARIANT_FALSE;
    h->user = user.Utf8();
    h->workstation = workstation.Utf8();
    return hr;
}

std::string HolderText(const Holder& h) {
    if (!h.held) return "free";
    return (h.user.empty() ? std::string("(anonymous)") : h.user) + " on " + h.workstation;
}

std::string HolderJson(const Holder& h) {
    return "\"held\": " + std::string(h.held ? "true" : "false") + ", \"user\": " + JsonString(h.user) +
           ", \"workstation\": " + JsonString(h.workstation);
}

}  // namespace

// ---- finding and connecting ---------------------------------------------------------------

std::optional<AttachedMainframe> Named(Session& s, const std::string& name, int* exit) {
    if (int e = s.OpenMonitor(); e != kOk) {
        *exit = e;
        return std::nullopt;
    }
    auto mf = s.Find(name);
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
    return s.Fail(f);
}

// ---- list, watch ----------------------------------------------------------------------------

int List(Session& s) {
    if (int e = s.OpenMonitor(); e != kOk) return e;
    std::vector<AttachedMainframe> all = s.Attached();
    std::vector<Holder> holders(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        if (HRESULT hr = HolderOf(s, all[i], &holders[i]); FAILED(hr))
            holders[i] = {false, "", "(not reachable: " + HexCode(hr) + ")"};
    if (s.options.json) {
        std::cout << "[";
        for (size_t i = 0; i < all.size(); ++i)
            std::cout << (i ? ",\n " : "\n ") << "{\"name\": " << JsonString(all[i].name)
                      << ", \"serial\": " << JsonString(all[i].serial) << ", " << HolderJson(holders[i]) << "}";
        std::cout << (all.empty() ? "]\n" : "\n]\n");
        return kOk;
    }
    if (all.empty()) {
        std::cout << "no Korax3300 mainframe is attached\n";
        return kOk;
    }
    std::cout << std::left << std::setw(24) << "NAME" << std::setw(14) << "SERIAL" << "HOLDER\n";
    for (size_t i = 0; i < all.size(); ++i)
        std::cout << std::setw(24) << all[i].name << std::setw(14) << all[i].serial << HolderText(holders[i]) << "\n";
    return kOk;
}

namespace {
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }
}  // namespace

int Watch(Session& s) {
    if (int e = s.OpenMonitor(); e != kOk) return e;
    std::mutex out;
    auto print = [&out, &s](const Event& e) {
        std::string text;
        switch (e.id) {
        case kNewMainframe: text = "attached " + e.Text(1); break;
        case kMainframeDisconnected: text = "detached " + e.Text(1); break;
        case kMainframeOccupied:
            text = "held " + e.Text(1) + " by " + (e.Text(2).empty() ? std::string("(anonymous)") : e.Text(2)) +
                   " on " + e.Text(3);
            break;
        case kMainframeFree: text = "free " + e.Text(1); break;
        default: return;
        }
        std::lock_guard lock(out);
        if (s.options.json)
            std::cout << "{\"event\": " << JsonString(text.substr(0, text.find(' ')))
                      << ", \"name\": " << JsonString(e.Text(1)) << "}" << std::endl;
        else
            std::cout << text << std::endl;
    };
    s.MonitorEvents().onEvent = print;
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    s.Monitor()->PollForMainframes();
    while (!g_interrupted) std::this_thread::sleep_for(50ms);
    s.MonitorEvents().onEvent = nullptr;
    return kOk;
}

// ---- info -----------------------------------------------------------------------------------

int Info(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    comrt::BStr name = comrt::BStr::FromUtf8(mf->name), xml, type;
    if (HRESULT hr = s.Monitor()->RequestMainFrameInfo(name.Get(), 1, xml.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("reading the information of " + mf->name, hr));
    LONG major = 0, minor = 0, build = 0;
    if (HRESULT hr = s.Monitor()->RequestFirmwareVersion(name.Get(), &major, &minor, &build); FAILED(hr))
        return s.Fail(Session::Failed("reading the firmware version of " + mf->name, hr));
    if (HRESULT hr = s.Monitor()->RequestMainframeType(name.Get(), type.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("reading the type of " + mf->name, hr));
    Holder holder;
    if (HRESULT hr = HolderOf(s, *mf, &holder); FAILED(hr))
        return s.Fail(Session::Failed("reading the connection status of " + mf->name, hr));
    std::string version = Version(major, minor, build);
    if (s.options.json) {
        std::cout << "{\"name\": " << JsonString(mf->name) << ", \"serial\": " << JsonString(mf->serial)
                  << ", \"type\": " << JsonString(type.Utf8()) << ", \"firmware\": " << JsonString(version)
                  << ", \"firmwareVersion\": {\"major\": " << major << ", \"minor\": " << minor
                  << ", \"build\": " << build << "}, " << HolderJson(holder) << ", \"xml\": " << JsonString(xml.Utf8())
                  << "}\n";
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
    auto deadline = Clock::now() + kStatusWait;
    auto temps = s.MainframeEvents().WaitFor([](const Event& e) { return e.id == kTemperatureUpdate; }, 0, deadline);
    auto fans = s.MainframeEvents().WaitFor([](const Event& e) { return e.id == kFanInfoUpdate; }, 0,
                                            temps ? Clock::now() + 1s : deadline);
    if (!temps && !fans) {
        std::cerr << "korax3300ctl: " << mf->name << " reported no temperatures or fans within "
                  << std::chrono::duration_cast<std::chrono::seconds>(kStatusWait).count() << " s\n";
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
        std::cout << "{\"name\": " << JsonString(mf->name) << ", \"temperatures\": [";
        for (size_t i = 0; i < current.size(); ++i)
            std::cout << (i ? ", " : "") << "{\"slot\": " << Number(at(slot, i)) << ", \"element\": "
                      << Number(at(element, i)) << ", \"current\": " << Number(at(current, i)) << ", \"target\": "
                      << Number(at(target, i)) << ", \"warning\": " << Number(at(warning, i)) << ", \"shutdown\": "
                      << Number(at(shutdown, i)) << "}";
        std::cout << "], \"fans\": [";
        for (size_t i = 0; i < id.size(); ++i)
            std::cout << (i ? ", " : "") << "{\"id\": " << Number(id[i]) << ", \"speed\": " << Number(at(speed, i))
                      << ", \"max\": " << Number(at(max, i)) << ", \"min\": " << Number(at(min, i)) << "}";
        std::cout << "]}\n";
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

struct Item {
    std::string name;
    LONG bit;
    comrt::Variant value;
    LONG conflict = 0;
    bool secret = false;
};

struct Capability {
    VortaSettingType type{};
    VortaSettingUsage usage{};
    comrt::Variant lower, upper;
};

using CapabilityCall = std::function<HRESULT(LONG, Capability*)>;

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

std::string ValueText(const comrt::Variant& v) {
    if (v.vt == VT_BSTR) return comrt::Utf16ToUtf8(comrt::View(v.bstrVal));
    if (v.vt == VT_BOOL) return v.boolVal ? "true" : "false";
    comrt::Variant d = v;
    if (SUCCEEDED(d.ChangeType(VT_R8))) return Number(d.dblVal);
    return "";
}

std::string ValueJson(const comrt::Variant& v) {
    if (v.vt == VT_BSTR) return JsonString(ValueText(v));
    if (v.vt == VT_EMPTY) return "null";
    return ValueText(v);
}

comrt::Variant Str(BSTR b) { return comrt::Variant::Str(comrt::View(b)); }

// Reads every group; the first failure is returned with what failed.
HRESULT ReadGroups(IDrvCtrlMainFrame* m, std::vector<Group>* groups, std::string* failed) {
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
    if (HRESULT hr = ReadGroups(s.Mainframe(), &groups, &failed); FAILED(hr))
        return s.Fail(Session::Failed("reading the " + failed + " settings of " + mf->name, hr));
    if (s.options.json) std::cout << "{\"name\": " << JsonString(mf->name);
    else std::cout << mf->name << "\n";
    for (const Group& g : groups) {
        if (s.options.json) std::cout << ",\n \"" << g.name << "\": {";
        else std::cout << "\n" << g.name << "\n";
        for (size_t i = 0; i < g.items.size(); ++i) {
            const Item& item = g.items[i];
            Capability c;
            bool described = SUCCEEDED(g.capabilities(item.bit, &c));
            // A secret is never shown.
            std::string value = item.secret ? "********" : ValueText(item.value);
            if (s.options.json) {
                std::cout << (i ? ", " : "") << "\"" << item.name << "\": {\"value\": "
                          << (item.secret ? "\"********\"" : ValueJson(item.value)) << ", \"conflict\": " << item.conflict;
                if (described)
                    std::cout << ", \"type\": " << JsonString(TypeText(c.type)) << ", \"usage\": "
                              << JsonString(UsageText(c.usage)) << ", \"lower\": " << ValueJson(c.lower)
                              << ", \"upper\": " << ValueJson(c.upper);
                std::cout << "}";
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
        if (s.options.json) std::cout << "}";
    }
    if (s.options.json) std::cout << "\n}\n";
    return kOk;
}

// ---- load -----------------------------------------------------------------------------------

int Load(Session& s, const std::string& wanted, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "korax3300ctl: cannot open " << file << "\n";
        return kUsage;
    }
    std::vector<BYTE> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
        std::cerr << "korax3300ctl: " << file << " is empty\n";
        return kUsage;
    }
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
    bool terminal = isatty(STDOUT_FILENO);
    LONG shown = -1;
    auto show = [&](LONG percent) {
        if (percent == shown) return;
        shown = percent;
        if (terminal) {
            int width = 40, filled = int(percent) * width / 100;
            std::cout << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(width - filled), ' ') << "] "
                      << std::setw(3) << percent << "%" << std::flush;
        } else {
            std::cout << percent << "%" << std::endl;
        }
    };
    show(0);
    while (!done) {
        LONG v = 0;
        if (progress->get_Completion(&v) == S_OK) show(v);
        std::this_thread::sleep_for(kProgressEvery);
    }
    worker.join();
    if (FAILED(result)) {
        if (terminal) std::cout << "\n";
        int code = s.Fail(failure);
        // A mainframe that is gone is a lost connection, whatever the load reported.
        if (code == kFailed && !s.Find(mf->name)) return kConnectionLost;
        return code;
    }
    show(100);
    if (terminal) std::cout << "\n";
    std::cout << "loaded " << image.size() << " bytes into " << mf->name << std::endl;
    return kOk;
}

// ---- reboot ---------------------------------------------------------------------------------

int Reboot(Session& s, const std::string& wanted) {
    int exit = kOk;
    auto mf = Named(s, wanted, &exit);
    if (!mf) return exit;
    std::string password;
    Failure f;
    if (FAILED(s.Password(&password, &f))) {
        s.Fail(f);
        return kUsage;
    }
    Sink& events = s.MonitorEvents();
    size_t from = events.Count();
    comrt::BStr name = comrt::BStr::FromUtf8(mf->name), secret = comrt::BStr::FromUtf8(password);
    if (HRESULT hr = s.Monitor()->Reboot(name.Get(), secret.Get()); FAILED(hr))
        return s.Fail(Session::Failed("rebooting " + mf->name, hr));
    if (!s.options.waitSeconds) {
        std::cout << "reboot of " << mf->name << " requested\n";
        return kOk;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(*s.options.waitSeconds * 1000));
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
        std::cerr << "korax3300ctl: " << mf->name << (gone ? " did not come back" : " did not restart") << " within "
                  << *s.options.waitSeconds << " s\n";
        return kTimedOut;
    }
    LONG major = 0, minor = 0, build = 0;
    if (HRESULT hr = s.Monitor()->RequestFirmwareVersion(name.Get(), &major, &minor, &build); FAILED(hr))
        return s.Fail(Session::Failed("reading the firmware version of " + mf->name, hr));
    std::cout << mf->name << " is back with firmware " << Version(major, minor, build) << "\n";
    return kOk;
}

// ---- output ---------------------------------------------------------------------------------

std::string Number(double v) {
    std::ostringstream out;
    out << std::setprecision(10) << v;
    return out.str();
}

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", uint32_t(hr));
    return text;
}

std::string PrettyXml(const std::string& xml) {
    size_t body = xml.rfind("?>", 64);
    std::string header = body == std::string::npos ? "" : xml.substr(0, body + 2);
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data() + header.size(), xml.size() - header.size())) return xml + "\n";
    std::ostringstream out;
    if (!header.empty()) out << header << "\n";
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

}  // namespace korax3300ctl

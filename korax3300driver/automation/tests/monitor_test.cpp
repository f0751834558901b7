// The configuration monitor as a careful client needs it: its questions about a mainframe send
// only the requests their answers need and change nothing on the device (only a log-on that
// names its holder takes the mainframe), and its device watch reports every arrival and
// departure exactly once, in order, however many build up while a client's event handler is
// slow, and then falls idle.
#include "connected_mainframe.h"

#include <gtest/gtest.h>

#include "patience.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace korax3300_test {
namespace {

constexpr DISPID kNewMainframe = 1, kMainframeDisconnected = 2, kMainframeOccupied = 3, kMainframeFree = 4;
constexpr uint32_t kLogOn = 0x105C, kLogOff = 0x107D, kClose = 0xFFFF, kReadInfo = 0x1089, kReadTrigger = 0x1099,
                   kWriteTrigger = 0x203A;

using Counts = std::map<uint32_t, size_t>;

// What arrived between two looks at the device's request counters.
Counts Difference(const Counts& before, const Counts& after) {
    Counts d;
    for (const auto& [code, n] : after) {
        auto it = before.find(code);
        size_t was = it == before.end() ? 0 : it->second;
        if (n > was) d[code] = n - was;
    }
    return d;
}

std::string Show(const Counts& c) {
    std::ostringstream s;
    for (const auto& [code, n] : c) s << std::hex << "0x" << code << std::dec << " x" << n << "  ";
    return s.str();
}

std::vector<int32_t> Trigger(Mainframes& mf) {
    auto s = mf.Status(0);
    return {s.trigger[0], s.trigger[1], s.trigger[2], s.trigger[3]};
}

TEST(Monitor, QuestionsSendOnlyWhatTheyReportAndChangeNothing) {
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Subscription events(monitor.Get(), DIID__IDrvConfigurationMonitorEvents);
    Mainframes mf({Mainframe()});
    const std::string display = mf.DisplayName(0), serial = display.substr(display.find('_') + 1);
    ASSERT_TRUE(WaitAttached(monitor.Get(), serial));

    // A technician's trigger settings, written by a client that connects without naming itself.
    {
        auto writer = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->Connect(VortaConnectionType_USB, Text(serial).Get(), Text("").Get(), Text("").Get(),
                                  Text("").Get()),
                  S_OK);
        ComPtr<IDrvCtrlCommand> write;
        ASSERT_EQ(writer->AllocateMessage(LONG(kWriteTrigger), write.GetAddressOf()), S_OK);
        for (LONG v : {15, 2, 1, 0, 0}) ASSERT_EQ(write->AddIntegerParameter(v), S_OK);
        ComPtr<IDrvCtrlReply> reply;
        ASSERT_EQ(write->SendAndWaitForReply(reply.GetAddressOf()), S_OK);
        ASSERT_EQ(writer->Disconnect(), S_OK);
    }
    ASSERT_EQ(Trigger(mf), (std::vector<int32_t>{2, 1, 0, 0}));

    const size_t from = events.Sink().Count();
    const Counts before = mf.Status(0).requestsSeen;
    comrt::BStr xml, type, user, workstation;
    LONG major = 0, minor = 0, build = 0;
    VARIANT_BOOL compatible = VARIANT_FALSE, held = VARIANT_TRUE;
    ASSERT_EQ(monitor->RequestMainFrameInfo(Text(serial).Get(), 1, xml.GetAddressOf()), S_OK);
    ASSERT_EQ(monitor->RequestFirmwareVersion(Text(display).Get(), &major, &minor, &build), S_OK);
    ASSERT_EQ(monitor->RequestMainframeType(Text(serial).Get(), type.GetAddressOf()), S_OK);
    ASSERT_EQ(monitor->CompatibleVersions(Text(serial).Get(), &compatible), S_OK);
    ASSERT_EQ(monitor->RequestConnectionStatus(Text(serial).Get(), user.GetAddressOf(), workstation.GetAddressOf(),
                                               &held),
              S_OK);
    EXPECT_NE(xml.Utf8().find("<SerialNumber>" + serial + "</SerialNumber>"), std::string::npos);
    EXPECT_EQ(held, VARIANT_FALSE);

    // Five questions: five log-ons, log-offs and closes, and one information read for each of
    // the four that report information. Nothing is written, no settings are asked for.
    const Counts sent = Difference(before, mf.Status(0).requestsSeen);
    EXPECT_EQ(sent, (Counts{{kReadInfo, 4}, {kLogOn, 5}, {kLogOff, 5}, {kClose, 5}})) << Show(sent);
    EXPECT_EQ(Trigger(mf), (std::vector<int32_t>{2, 1, 0, 0})) << "the device's settings as they were";
    std::vector<Event> seen = events.Sink().Events();
    for (size_t i = from; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i].id != kMainframeOccupied && seen[i].id != kMainframeFree) << "event " << seen[i].id;

    // A log-on that names its holder takes the mainframe: announced, set to the defaults.
    auto holder = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(holder);
    const Counts beforeNamed = mf.Status(0).requestsSeen;
    ASSERT_EQ(holder->Connect(VortaConnectionType_USB, Text(display).Get(), Text("Upgrader").Get(),
                              Text("Bench").Get(), Text("quilt7182").Get()),
              S_OK);
    EXPECT_TRUE(events.Sink().WaitFor(
        [&](const Event& e) { return e.id == kMainframeOccupied && e.Text(0) == display && e.Text(2) == "Upgrader"; },
        from));
    EXPECT_EQ(Trigger(mf), (std::vector<int32_t>{1, 0, 0, 0})) << "the defaults, written";
    const Counts named = Difference(beforeNamed, mf.Status(0).requestsSeen);
    EXPECT_EQ(named.count(kWriteTrigger), 1u) << Show(named);
    EXPECT_GE(named.count(kReadTrigger), 1u) << "all settings asked for: " << Show(named);
    size_t beforeFree = events.Sink().Count();
    ASSERT_EQ(holder->Disconnect(), S_OK);
    EXPECT_TRUE(events.Sink().WaitFor([&](const Event& e) { return e.id == kMainframeFree && e.Text(0) == display; },
                                      beforeFree));
}

TEST(Monitor, AQuestionTheMainframeDoesNotAnswerSaysSo) {
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Mainframes mf({Mainframe([](auto& c) { c.droppedCodes = {kReadInfo}; })});
    const std::string display = mf.DisplayName(0), serial = display.substr(display.find('_') + 1);
    ASSERT_TRUE(WaitAttached(monitor.Get(), serial));
    LONG major = 0, minor = 0, build = 0;
    // The device's 25 s pass; the log-off behind the unanswered read fails too, and says nothing.
    EXPECT_EQ(monitor->RequestFirmwareVersion(Text(serial).Get(), &major, &minor, &build), RPC_E_TIMEOUT);
    EXPECT_EQ(ErrorDescription(), "The mainframe did not answer request 0x1089 within 25 s.");
    EXPECT_EQ(mf.Status(0).requestsSeen[kLogOff], 0u) << "not sent to a mainframe that does not answer";
}

// A sink whose handler takes 2 s at the first event of each burst, as a slow client's does.
class SlowSink final : public comrt::Object<SlowSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // The arguments arrive last first; Name is the second one declared in every event.
        std::string name = params && params->cArgs >= 2 && params->rgvarg[params->cArgs - 2].vt == VT_BSTR
                               ? comrt::Utf16ToUtf8(comrt::View(params->rgvarg[params->cArgs - 2].bstrVal))
                               : "";
        bool block;
        {
            std::lock_guard lock(mutex_);
            if (!ours_.count(name)) return S_OK;
            seen_[name].push_back(id);
            block = std::exchange(armed_, false);
            if (block) blocked_ = true;
            cv_.notify_all();
        }
        if (block) std::this_thread::sleep_for(std::chrono::seconds(2));
        return S_OK;
    }
    void Watch(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        ours_.insert(names.begin(), names.end());
    }
    void Arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        blocked_ = false;
    }
    // Until the handler has begun its slow call.
    bool WaitBlocking() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, korax_test::kPatience, [&] { return blocked_; });
    }
    std::map<std::string, std::vector<DISPID>> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool WaitSeen(const std::map<std::string, std::vector<DISPID>>& want) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, korax_test::kPatience, [&] {
            for (const auto& [name, ids] : want)
                if (seen_[name].size() < ids.size()) return false;
            return true;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> ours_;
    std::map<std::string, std::vector<DISPID>> seen_;
    bool armed_ = false, blocked_ = false;
};

// The CPU time (user and system, in clock ticks) the process's thread of that name has used.
long ThreadTicks(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long ticks = -1;
    while (dirent* e = readdir(tasks)) {
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // After the name in parentheses: state is field 3; utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int f = 3; f < 14; ++f) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        ticks = utime + stime;
    }
    closedir(tasks);
    return ticks;
}

TEST(Monitor, EveryChangeOnceInOrderWhileTheSinkIsSlowThenIdle) {
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    std::vector<korax3300sim::MainframeConfig> configs = {
        Mainframe(), Mainframe(), Mainframe([](auto& c) { c.attached = false; }),
        Mainframe([](auto& c) { c.attached = false; })};
    std::vector<std::string> n;
    for (const auto& c : configs) n.push_back(c.model + "_" + c.serial);
    // Advised before the mainframes appear: the watch itself announces the first two.
    ComPtr<SlowSink> sink;
    ASSERT_EQ(comrt::MakeObject(sink), S_OK);
    sink->Watch(n);
    DWORD cookie = 0;
    ASSERT_EQ(Advise(monitor.Get(), DIID__IDrvConfigurationMonitorEvents, static_cast<IDispatch*>(sink.Get()), &cookie),
              S_OK);
    Mainframes mf(std::move(configs));
    ASSERT_TRUE(sink->WaitSeen({{n[0], {kNewMainframe}}, {n[1], {kNewMainframe}}}));
    auto change = [&](std::vector<std::pair<size_t, bool>> steps) {
        for (auto [index, attach] : steps) ASSERT_EQ(attach ? mf.Sim().Attach(index) : mf.Sim().Detach(index), "");
    };

    constexpr DISPID N = kNewMainframe, D = kMainframeDisconnected, F = kMainframeFree;
    // Each burst: the first change holds the sink for 2 s, the rest of the burst builds up
    // meanwhile: a replug, arrivals and departures, several in one round.
    sink->Arm();
    ASSERT_EQ(mf.Sim().Detach(0), "");
    ASSERT_TRUE(sink->WaitBlocking());
    change({{2, true}, {3, true}, {1, false}, {0, true}});
    std::map<std::string, std::vector<DISPID>> want = {
        {n[0], {N, D, F, N}}, {n[1], {N, D, F}}, {n[2], {N}}, {n[3], {N}}};
    ASSERT_TRUE(sink->WaitSeen(want));

    sink->Arm();
    ASSERT_EQ(mf.Sim().Detach(2), "");
    ASSERT_TRUE(sink->WaitBlocking());
    change({{3, false}, {1, true}, {0, false}});
    want = {{n[0], {N, D, F, N, D, F}}, {n[1], {N, D, F, N}}, {n[2], {N, D, F}}, {n[3], {N, D, F}}};
    ASSERT_TRUE(sink->WaitSeen(want));

    // Idle afterwards: over a few seconds the watch thread uses next to no CPU (one that spins
    // uses all it gets), and nothing more is announced.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long start = ThreadTicks("CfgMoni");
    ASSERT_GE(start, 0) << "the device watch thread";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long used = ThreadTicks("CfgMoni") - start;
    EXPECT_LT(used, ticksPerSecond / 2) << used << " ticks of CPU in 3 s";
    EXPECT_EQ(sink->Seen(), want) << "each change exactly once, in order";
    Unadvise(monitor.Get(), DIID__IDrvConfigurationMonitorEvents, cookie);
}

}  // namespace
}  // namespace korax3300_test

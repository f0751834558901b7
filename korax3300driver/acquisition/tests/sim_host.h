// The fixture of the acquisition tests against the simulated mainframe: a private simbus folder,
// lock folder, registry and log folder; korax3300-sim in-process; and CTestHost, the smallest
// mainframe a recorder needs (CRecorderHost): a root dispatcher, a logged-on link, the
// information settings of request 0x1089, and a record of what the recorder reported.
#pragma once

#include "acquisition/recorder.h"
#include "acquisition/recorder_host.h"
#include "transport/driver_log.h"
#include "transport/mf_communication.h"
#include "transport/settings_reply.h"
#include "transport/usb_device_list.h"

#include <korax3300sim/simulator.h>

#include <comrt/bstr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korax3300::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for cond, polling, up to a bound generous enough for a loaded machine.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    // The limit becomes a deadline once, on the steady clock, so a change of the system time can
    // neither shorten nor stretch the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: cond may have become true during the last 5 ms sleep, and
    // with a limit of 0 the loop body may never run.
    return cond();
}

class CTestRoot : public CDispatcher {
public:
    CTestRoot() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnBroadcast(uint32_t) override {}
};

class CTestHost final : public CRecorderHost, public CMessageSender {
public:
    CTestHost() : root_(RefPtr<CTestRoot>::Adopt(new CTestRoot)) {
        Route().Init({{DestMainframe, 0}});
        Route().SetDepth(2);
    }
    ~CTestHost() { Disconnect(); }

    // Makes the link over the root dispatcher, connects it by name, and hands it to the sender
    // before the log-on request, which needs a link to travel on. If connecting fails, the link
    // stays in link_ without reaching the sender, and Disconnect still clears it.
    HRESULT Connect(const char* name) {
        link_ = std::make_unique<CMfCommunication>(root_.Get());
        if (HRESULT hr = link_->Connect(kConnectionTypeUsb, name); FAILED(hr)) return hr;
        SetLink(link_.get());
        CMessage logOn(0x105C);
        for (const char16_t* s : {u"", u"", u"", u"Korax3300"}) logOn.AddString(s);
        CReply reply;
        return Request(logOn, &reply);
    }
    void Disconnect() {
        // The sender lets go of the link before it is closed and freed, so no dangling pointer
        // stays behind. A second call finds link_ empty and skips the close, which lets the
        // destructor follow an explicit Disconnect.
        SetLink(nullptr);
        if (link_) link_->Disconnect();
        link_.reset();
    }

    // Only a counter: reaching 0 deletes nothing, because the fixture owns the host through a
    // unique_ptr.
    void AddRef() override { ++refs; }
    void Release() override { --refs; }
    const CRoutingTable& HostRoute() const override { return Route(); }
    CMfCommunication* HostLink() const override { return Link(); }
    CDispatcher& HostDispatcher() override { return *root_; }

    HRESULT GetInfoSettings(LONG mask, BSTR* p, VARIANT_BOOL* pc, BSTR* s, VARIANT_BOOL* sc, BSTR* t,
                            VARIANT_BOOL* tc, BSTR* v, VARIANT_BOOL* vc) override {
        CMessage m(0x1089);
        m.AddInt(1);
        CSettingsReply reply{uint32_t(mask)};
        if (HRESULT hr = Request(m, &reply); FAILED(hr)) return hr;
        // A caller may pass null for a string it does not want; ReadSetting then writes to one of
        // these spares, which are freed on return. The VARIANT_BOOL pointers get no such spare and
        // go through as given.
        comrt::BStr ignored[4];
        reply.ReadSetting(0x1, p ? p : ignored[0].GetAddressOf(), pc);
        reply.ReadSetting(0x2, s ? s : ignored[1].GetAddressOf(), sc);
        reply.ReadSetting(0x4, t ? t : ignored[2].GetAddressOf(), tc);
        return reply.ReadSetting(0x8, v ? v : ignored[3].GetAddressOf(), vc);
    }
    HRESULT SetInfoSettings(LONG, BSTR, BSTR, BSTR, BSTR) override { return S_OK; }
    std::string StoredSerialNumber() const override { return "IES0000001"; }

    void ReportAcquisitionStart(int32_t, int32_t, double) override { ++starts; }
    void ReportAcquisitionDuration(int64_t ms) override { lastDuration = ms; }
    void ReportAcquisitionTimes(double) override {}

    std::atomic<int> refs{0};
    std::atomic<int> starts{0};
    // Starts at -1, so a test can tell a reported duration of 0 ms from none reported.
    std::atomic<int64_t> lastDuration{-1};

private:
    RefPtr<CTestRoot> root_;
    std::unique_ptr<CMfCommunication> link_;
};

// A private bus, lock folder, registry and log; the simulator with one mainframe; a host
// logged on to it.
class SimulatorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/acquisition-sim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bus_ = (dir_ / "bus").string();
        fs::create_directories(dir_ / "lock");
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", bus_.c_str(), 1);
        setenv("KORAX_LOCK_DIR", (dir_ / "lock").c_str(), 1);
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        LogReset((dir_ / "lib" / "libKorax3300Driver.so").string(), (dir_ / "log").string());
        SetDebugMask(0);
    }
    void TearDown() override {
        // The recorder was built on a reference to the host, so it goes first. The host then
        // disconnects while the simulator is still running, and the folder is removed last, after
        // the log in it is closed.
        recorder_.reset();
        host_.reset();
        if (sim_) sim_->Stop();
        sim_.reset();
        CUSBDeviceList::Unload();
        LogClose();
        LogReset("", "");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the simulator with one mainframe changed by `configure`, connects and makes the recorder.
    void Start(const std::function<void(korax3300sim::MainframeConfig&)>& configure = {}) {
        korax3300sim::SimulatorOptions o;
        o.folder = bus_;
        korax3300sim::MainframeConfig c;
        if (configure) configure(c);
        o.mainframes.push_back(c);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
        list_ = CUSBDeviceList::Load();
        ASSERT_TRUE(list_->EnsureKitInitialised());
        // An initialised kit does not mean that the mainframe is listed yet, so this polls until
        // exactly one is attached, taking the list's lock for each count.
        ASSERT_TRUE(WaitFor([&] {
            auto lock = list_->LockList();
            return list_->Attached().size() == 1;
        }));
        host_ = std::make_unique<CTestHost>();
        ASSERT_EQ(host_->Connect("IES0000001"), S_OK);
        recorder_ = std::make_unique<CRecorder>(*host_);
    }

    korax3300sim::RecorderStatus Device() {
        korax3300sim::RecorderStatus s;
        EXPECT_EQ(sim_->Recorder(0, &s), "");
        return s;
    }

    fs::path dir_;
    std::string bus_;
    std::unique_ptr<korax3300sim::Simulator> sim_;
    CUSBDeviceList* list_ = nullptr;
    std::unique_ptr<CTestHost> host_;
    std::unique_ptr<CRecorder> recorder_;
};

}  // namespace korax3300::testing

// The acquisition layer under the real mainframe (CMainframe) against korax3300-sim: the log-on's
// defaults reach the recorder and channels of the device, and an acquisition started through the
// mainframe's SimultaneousExecute and followed by its poll thread ends in a CSV file that holds
// exactly the generated samples of every enabled channel.
#include "acquisition/channel.h"
#include "csv_recording.h"
#include "mainframe/mainframe.h"
#include "sim_host.h"

#include <fstream>
#include <sstream>

namespace korax3300 {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Runs a whole acquisition through CMainframe against a simulated device. StartDevice brings up
// the simulator and waits until the device list shows it; the test then logs on, sets a short
// sweep, disables one channel, attaches a CSV recording and starts. From there the mainframe's
// poll thread does the work, and the test only waits for the written sweep. The expected file is
// rebuilt from the simulator's seed, so the whole text can be compared.
class UnderMainframe : public testing::SimulatorFixture {
protected:
    void TearDown() override {
        // Still null if the test failed before creating it. Otherwise the mainframe is
        // disconnected and released while the base fixture is still set up.
        if (mainframe_) {
            mainframe_->Disconnect();
            mainframe_->Release();
        }
        SimulatorFixture::TearDown();
    }
    void StartDevice(uint32_t seed) {
        korax3300sim::SimulatorOptions o;
        o.folder = bus_;
        korax3300sim::MainframeConfig c;
        c.acquisition.seed = seed;
        o.mainframes.push_back(c);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
        list_ = CUSBDeviceList::Load();
        ASSERT_TRUE(list_->EnsureKitInitialised());
        // The device appears in the list some time after the simulator starts, so this polls. The
        // list is locked while its size is read.
        ASSERT_TRUE(WaitFor([&] {
            auto lock = list_->LockList();
            return list_->Attached().size() == 1;
        }));
    }
    std::string Log() {
        std::ifstream in(dir_ / "log" / "Korax3300Driver0.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    CMainframe* mainframe_ = nullptr;
};

TEST_F(UnderMainframe, LogOnDefaultsAndAnAcquisitionToCsv) {
    StartDevice(21);
    mainframe_ = CMainframe::GetOrCreateMainframe("IES0000001");
    ASSERT_NE(mainframe_, nullptr);
    // A log-on that names its workstation takes the mainframe: defaults, poll thread.
    ASSERT_EQ(mainframe_->Connect(8, "IES0000001", u"", u"Bench", u""), S_OK);
    korax3300sim::RecorderStatus d = Device();
    EXPECT_EQ(d.postTriggerCount, 80003);
    EXPECT_EQ(d.channels[0].triggerModeCode, 1);
    EXPECT_EQ(d.channels[3].filterType, 5);

    CRecorder* recorder = nullptr;
    ASSERT_EQ(mainframe_->Recorder(1, &recorder), S_OK);
    ASSERT_EQ(recorder->SetSweepSettings(0x3, 600, 50, 0, VortaSweepMode_PreTrigger, 1, 1, 2500, 20), S_OK);
    comrt::BStr name(u"Ch 02");
    ASSERT_EQ(recorder->ChannelAt(1).SetScCommonSettings(0x2, VortaScMode(0), 0, name.Get(), 0, 0, 0), S_OK);

    ComPtr<ICsvRecording> csv;
    ASSERT_EQ(csvrec::CreateCsvRecording(nullptr, IID_PPV_ARGS(csv.GetAddressOf())), S_OK);
    comrt::BStr path = comrt::BStr::FromUtf8((dir_ / "mf.csv").string());
    ASSERT_EQ(csv->put_FilePath(path.Get()), S_OK);
    ComPtr<IDispatch> asDispatch;
    ASSERT_EQ(csv->QueryInterface(IID_PPV_ARGS(asDispatch.GetAddressOf())), S_OK);
    ASSERT_EQ(mainframe_->CreateRecording(asDispatch.Get()), S_OK);

    ASSERT_EQ(recorder->ControlAcquisition(VortaAcquisitionCommand_Run), S_OK);
    ASSERT_EQ(mainframe_->SimultaneousExecute(), S_OK);
    // The mainframe's poll thread follows the acquisition to its hand-over.
    ASSERT_TRUE(WaitFor([&] {
        LONG n = 0;
        csv->get_SweepsWritten(&n);
        return n == 1;
    }, 60s)) << Log();

    std::vector<csvrec::SweepColumn> columns;
    for (uint32_t c : {1u, 3u, 4u}) {
        csvrec::SweepColumn col;
        col.name = "Ch 0" + std::to_string(c);
        col.units = "V";
        col.y0 = 0.001 * 10;
        col.yStep = 10.0 / 30000.0;
        for (uint64_t k = 0; k < 600; ++k) col.samples.push_back(korax3300sim::SampleValue(21, c, k));
        columns.push_back(std::move(col));
    }
    double interval = 1e-8, pre = (600 - 1) * interval - (PostTriggerCount(600, 50) - 1) * interval;
    std::ifstream in(dir_ / "mf.csv");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), csvrec::FormatSweep(0, interval, pre, 600, columns));
}

}  // namespace
}  // namespace korax3300

// Firmware image loading through IImageLoader, as the upgrade program does it: the module and
// image description, a load that leaves the exact image on the mainframe whatever it takes of
// each block, the completion seen from another thread, the wait hint, a mainframe that takes
// nothing, a cable pulled during the load, and the reboot that brings the mainframe back with
// the image's version.
#include "driver_client.h"
#include "image_stream.h"

#include <comrt/memstream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korax3300_test {
namespace {

// Runs the driver's image loader against a simulated mainframe and compares what the loader
// reports with what the simulator says it received. Every test first calls Start, which builds the
// simulator with that test's settings, creates the driver object and connects. The loader and
// progress interfaces come from that same object, so the connection made through one serves the
// others. Image builds the record stream, Load sends it, and mf_->Status shows the mainframe's
// side. The last test goes on past the load and follows the mainframe through a reboot.
constexpr DISPID kNewMainframe = 1, kMainframeDisconnected = 2;

std::vector<uint8_t> Image(size_t bytes, korax3300sim::FirmwareVersion version) {
    return korax_test::ImageRecordStream(bytes, version.Packed());
}

ComPtr<IStream> Stream(const std::vector<uint8_t>& bytes) {
    ComPtr<IStream> s;
    EXPECT_EQ(comrt::CreateMemoryStream(bytes, s.GetAddressOf()), S_OK);
    return s;
}

class ImageLoading : public ::testing::Test {
protected:
    // The change is applied to the simulator's settings before the mainframe exists, so it must be
    // passed here and cannot be made by a later call.
    void Start(std::function<void(korax3300sim::MainframeConfig&)> change = {}) {
        mf_ = std::make_unique<Mainframes>(std::vector{Mainframe(std::move(change))});
        mainframe_ = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
        ASSERT_TRUE(mainframe_);
        loader_ = As<IImageLoader>(mainframe_);
        progress_ = As<IImageLoaderProgress>(mainframe_);
        ASSERT_TRUE(loader_ && progress_);
        // Connecting is tried repeatedly until it succeeds, so a mainframe that is not yet ready
        // does not fail the test.
        ASSERT_TRUE(Eventually([&] {
            return mainframe_->Connect(VortaConnectionType_USB, Text(mf_->DisplayName(0)).Get(), Text("Upgrader").Get(),
                                       Text("Upgrader").Get(), Text("quilt7182").Get()) == S_OK;
        }));
    }
    void TearDown() override {
        // The object is missing if Start failed early, hence the check. The driver disconnects
        // while the simulator still exists, and the simulator goes last.
        if (mainframe_) mainframe_->Disconnect();
        mainframe_.Reset();
        mf_.reset();
    }
    // The version numbers are the 3.1.7 that the tests also write into the image. The progress
    // object handed back is dropped, because the tests read the completion through progress_,
    // which exists before the load starts.
    HRESULT Load(const std::vector<uint8_t>& image) {
        ComPtr<IImageLoaderProgress> ignored;
        return loader_->LoadModuleImage(0, 0, 3, 1, 7, Stream(image).Get(), ignored.GetAddressOf());
    }

    std::unique_ptr<Mainframes> mf_;
    ComPtr<IDrvCtrlMainFrame> mainframe_;
    ComPtr<IImageLoader> loader_;
    ComPtr<IImageLoaderProgress> progress_;
};

TEST_F(ImageLoading, OneModuleWithTwoImagesAtTheCurrentVersion) {
    Start();
    comrt::BStr type;
    LONG modules = 0, images = 0;
    ASSERT_EQ(loader_->GetMainframeInfo(type.GetAddressOf(), &modules), S_OK);
    EXPECT_EQ(type.Utf8(), "KORAX3300");
    EXPECT_EQ(modules, 1);
    // The index 5 lies beyond the single module reported above, yet the count is still 2.
    ASSERT_EQ(loader_->GetModuleImageCount(5, &images), S_OK);
    EXPECT_EQ(images, 2);
    // The third row asks for an image past the two that exist: the call still succeeds, with an
    // empty name and version 0.0.0.
    struct Case {
        LONG image;
        const char* name;
        std::vector<LONG> version;
    } cases[] = {{0, "Final", {2, 10, 100}}, {1, "Fallback", {2, 10, 100}}, {2, "", {0, 0, 0}}};
    for (const Case& c : cases) {
        comrt::BStr slot, module, name;
        // Starting at 9 proves that the call writes the zeros expected for the missing image.
        LONG v[3] = {9, 9, 9};
        ASSERT_EQ(loader_->GetModuleInfo(0, c.image, slot.GetAddressOf(), module.GetAddressOf(), name.GetAddressOf(),
                                         &v[0], &v[1], &v[2]),
                  S_OK);
        EXPECT_EQ(slot.Utf8(), "USB");
        EXPECT_EQ(module.Utf8(), "KORAX3300");
        EXPECT_EQ(name.Utf8(), c.name);
        EXPECT_EQ(std::vector<LONG>(v, v + 3), c.version) << c.image;
    }
}

TEST_F(ImageLoading, TheMainframeHoldsTheExactImageWhateverItTakesOfEachBlock) {
    Start();
    // 964 data bytes and 36 header bytes make 1000, the size the block counts below are worked out
    // from.
    std::vector<uint8_t> image = Image(1000 - 36, {3, 1, 7});
    ASSERT_EQ(image.size(), 1000u);
    // The last number of a list goes on applying to later blocks. With "392,392,100" the blocks
    // start at 0, 392, 784, 884 and 984, which makes five; with "300" they start at 0, 300, 600
    // and 900.
    struct Case {
        const char* take;
        size_t blocks;
    } cases[] = {
        {"392", 3},          // blocks at 0, 392 and 784, the last padded
        {"300", 4},          // every block taken short
        {"392,392,100", 5},  // only the last taken short: its rest is sent again, twice
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mf_->Sim().Set(0, "take", c.take), "");
        // The block counter runs on from case to case, so only the difference belongs to this
        // load.
        size_t before = mf_->Status(0).firmwareBlocks;
        std::atomic<bool> done{false};
        std::vector<LONG> seen;
        // Only the watcher writes to seen, and this thread reads it after the join, so the vector
        // needs no lock. The flag is shared while both run and has to be atomic.
        std::thread watcher([&] {
            while (!done) {
                LONG v = -1;
                if (progress_->get_Completion(&v) == S_OK) seen.push_back(v);
                std::this_thread::yield();
            }
        });
        HRESULT hr = Load(image);
        // The watcher is stopped and joined before the result is asserted. A failed ASSERT returns
        // from the test, and destroying a thread that is still joinable would end the whole
        // program.
        done = true;
        watcher.join();
        ASSERT_EQ(hr, S_OK) << c.take;
        korax3300sim::MainframeStatus s = mf_->Status(0);
        EXPECT_EQ(s.uploadState, "complete") << c.take;
        EXPECT_EQ(s.pendingImage, image) << c.take;
        EXPECT_EQ(s.firmwareBlocks - before, c.blocks) << c.take;
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "the completion only rises";
        LONG last = -1;
        progress_->get_Completion(&last);
        // A finished load leaves the completion strictly between 0 and 100; it does not reach 100
        // by itself.
        EXPECT_GT(last, 0) << c.take;
        EXPECT_LT(last, 100) << c.take;
        EXPECT_EQ(s.completion, last) << "the mainframe heard the same completion";
    }
}

TEST_F(ImageLoading, TheWaitHintMakesTheLoaderWait) {
    Start([](auto& c) { c.waitHint = 6000000; });  // 1000 ms per block
    auto start = std::chrono::steady_clock::now();
    // The image is 136 bytes and fits in one block of 392, so a single wait of 1000 ms is the
    // least the load can take.
    ASSERT_EQ(Load(Image(100, {3, 1, 7})), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(ImageLoading, AMainframeThatTakesNothingEndsTheLoad) {
    Start([](auto& c) { c.takeBytes = 0; });
    // With no bytes taken the position never advances, so the load has to end with an error
    // instead of sending the same block for ever.
    EXPECT_EQ(Load(Image(500, {3, 1, 7})), HRESULT(0x81063604));
    EXPECT_NE(ErrorDescription().find("no bytes"), std::string::npos) << ErrorDescription();
}

TEST_F(ImageLoading, APulledCableEndsTheLoadLongBeforeTheReplyTimeOut) {
    Start([](auto& c) { c.disconnectAfterBlocks = 3; });
    auto start = std::chrono::steady_clock::now();
    // The image is 7876 bytes, at least 21 blocks of 392, so the cut after three blocks falls well
    // inside the load.
    EXPECT_EQ(Load(Image(392 * 20, {3, 1, 7})), E_FAIL);
    // The request fails as the connection ends, not after the 25 s reply time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ImageLoading, RebootBringsTheMainframeBackWithTheImagesVersion) {
    Start();
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Subscription events(monitor.Get(), DIID__IDrvConfigurationMonitorEvents);
    // The serial is what follows the first underscore of the display name: "A_12" would give "12".
    // The monitor's events carry the whole name, while its version request takes the serial.
    std::string display = mf_->DisplayName(0), serial = display.substr(display.find('_') + 1);
    ASSERT_TRUE(WaitAttached(monitor.Get(), serial));
    ASSERT_EQ(Load(Image(2000, {3, 1, 7})), S_OK);
    ASSERT_EQ(mainframe_->Disconnect(), S_OK);

    // Counted before the reboot is asked for, so events fired during the call are found and the
    // first attachment is not mistaken for the return.
    size_t from = events.Sink().Count();
    // As the upgrade program names it: its mainframe box's entry text.
    ASSERT_EQ(monitor->Reboot(Text(display + " ( " + display + " )").Get(), Text("quilt7182").Get()), S_OK);
    auto gone = events.Sink().WaitFor([&](const Event& e) { return e.id == kMainframeDisconnected && e.Text(1) == display; },
                                      from);
    ASSERT_TRUE(gone) << "the mainframe detaches";
    auto back = events.Sink().WaitFor([&](const Event& e) { return e.id == kNewMainframe && e.Text(1) == display; },
                                      from);
    ASSERT_TRUE(back) << "and comes back";
    LONG v[3] = {};
    // The version is asked for repeatedly, since the mainframe may not answer as soon as its
    // return is announced.
    ASSERT_TRUE(Eventually([&] { return monitor->RequestFirmwareVersion(Text(serial).Get(), &v[0], &v[1], &v[2]) == S_OK; }));
    EXPECT_EQ(std::vector<LONG>(v, v + 3), std::vector<LONG>({3, 1, 7}));
}

}  // namespace
}  // namespace korax3300_test

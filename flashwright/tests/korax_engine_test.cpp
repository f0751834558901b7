// The upgrade engine through the registered Korax3300 driver against korax3300-sim: the log-on
// attempt orders with the driver's own password setting, Minimum Mode, an upgrade whose bytes
// reach the mainframe as decoded, the KORAX3300 failure box, and the reboot wait that ends
// only on the awaited name.
#include "korax_fixture.h"
#include "scripted_ui.h"
#include "upgrade_engine.h"

namespace flashwright::test {
namespace {

constexpr uint32_t kLogOnRequest = 0x105C;

class KoraxEngineTest : public KoraxSimTest {
protected:
    void SetUp() override {
        const fs::path& folder = ProcessFolder();
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", (folder / "bus").c_str(), 1);
        setenv("KORAX_LOCK_DIR", (folder / "lock").c_str(), 1);
        unsetenv("KORAX3300_UPGRADER_PASSWORD");
        KoraxSimTest::SetUp();
        for (const char* library : {SORVANE_DRIVER_LIBRARY, KORAX3300_DRIVER_LIBRARY}) {
            HMODULE server = LoadLibraryW(comrt::Utf8ToUtf16(library).c_str());
            ASSERT_NE(server, nullptr) << library;
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK) << library;
        }
        UsePasswords(kAgreedPassword, kAgreedPassword);
        package_ = Pack("korax.sesw", {{"images.ini", KoraxIni("2.11.200")}, {"fw/final.bin", RawImage()}});
    }
    void TearDown() override {
        engine.reset();
        KoraxSimTest::TearDown();
    }

    // Loads the package and waits until the simulated mainframe `index` is in the box.
    CUpgradeEngine& Load(const std::string& package, UpgradeOptions options = {.hideNonExist = true}) {
        engine = std::make_unique<CUpgradeEngine>(ui, options);
        EXPECT_TRUE(engine->LoadPackage(package));
        for (const std::string& serial : serials) {
            const std::string entry = Entry(serial);
            EXPECT_TRUE(ui.WaitForMainframes(
                [&](const auto& entries) { return std::find(entries.begin(), entries.end(), entry) != entries.end(); },
                kWaitMs))
                << entry;
        }
        return *engine;
    }

    size_t LogOnRequests(size_t index) { return Status(index).requestsSeen[kLogOnRequest]; }

    std::string package_;
    CScriptedUi ui;
    std::unique_ptr<CUpgradeEngine> engine;
};

TEST_F(KoraxEngineTest, LogOnAttemptOrders) {
    struct Case {
        const char* what;
        std::string driverPassword;  // the driver's setting for the user "Upgrader"
        std::vector<std::optional<std::string>> typed;
        bool loggedOn;
        size_t upgraderLogOns;  // log-on requests with the upgrader account that reached the mainframe
        int passwordDialogs;
    } cases[] = {
        {"the first attempt: both settings agree", kAgreedPassword, {}, true, 1, 0},
        {"only the derived password (the SystemType in lower case)", "korax3300", {}, true, 2, 0},
        {"only the typed password", "typed one", {std::string("typed one")}, true, 4, 1},
        {"the password dialog cancelled", "typed one", {std::nullopt}, false, 3, 1},
    };
    StartSimulator(ProcessFolder() / "bus", {{}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsePasswords(kAgreedPassword, c.driverPassword);
        ui.passwords.assign(c.typed.begin(), c.typed.end());
        ui.passwordDialogs = 0;
        CUpgradeEngine& e = Load(package_);
        // Every connect that reaches the mainframe logs on once; the anonymous information
        // request of the log-on sequence is one more.
        const size_t before = LogOnRequests(0);
        EXPECT_EQ(e.MainframeSelected(Entry(serials[0])), c.loggedOn);
        EXPECT_EQ(LogOnRequests(0) - before, c.upgraderLogOns + 1);
        EXPECT_EQ(ui.passwordDialogs, c.passwordDialogs);
        EXPECT_EQ(Status(0).loggedOn, c.loggedOn);
        if (c.loggedOn) {
            EXPECT_EQ(Status(0).user, "Upgrader");
            ASSERT_EQ(e.Rows().size(), 2u);  // one module, images Final and Fallback
            EXPECT_EQ(e.Rows()[0].imageName, "Final");
            EXPECT_EQ(e.Rows()[0].currentVersion.Text(), "2.10.0100");
            EXPECT_TRUE(e.Rows()[0].program);
            EXPECT_FALSE(e.Rows()[1].image);
        }
        engine.reset();  // disconnects
    }
}

TEST_F(KoraxEngineTest, MinimumModeIsAnObrion) {
    StartSimulator(ProcessFolder() / "bus", {{}});
    // A typed entry naming Minimum Mode: the mainframe side of the type check is an Obrion, so
    // a KORAX3300 package refuses it (the driver of any other package is the network one).
    CUpgradeEngine& e = Load(package_);
    EXPECT_FALSE(e.MainframeBoxLeft("KORAX3300_" + serials[0] + " Minimum Mode"));
    EXPECT_TRUE(e.MinimumMode());
    EXPECT_TRUE(ui.HasMessage("Cannot upgrade a Obrion mainframe"));
    EXPECT_FALSE(Status(0).loggedOn);  // a failed check resets the connection
    EXPECT_TRUE(e.MainframeBoxLeft("KORAX3300_" + serials[0]));
    EXPECT_FALSE(e.MinimumMode());
}

TEST_F(KoraxEngineTest, UpgradeSendsTheDecodedImageAndAFailureShowsTheBox) {
    StartSimulator(ProcessFolder() / "bus", {{}, [](auto& c) { c.disconnectAfterBlocks = 3; }});
    CUpgradeEngine& e = Load(package_);
    ASSERT_TRUE(e.MainframeSelected(Entry(serials[0])));
    e.StartUpgrade();
    ASSERT_TRUE(ui.Pump(
        e, [&] { return !e.UpgradeRunning(); }, kWaitMs));
    EXPECT_EQ(e.Rows()[0].status, SlotStatus::Finished);
    EXPECT_EQ(ui.StatusText(), "READY - click Finish to close this program and reboot the Korax3300");
    ComPtr<CStreamOnBytes> decoded;
    ASSERT_EQ(e.Rows()[0].image->OpenDecodedImage(decoded), S_OK);
    const korax3300sim::MainframeStatus loaded = Status(0);
    EXPECT_EQ(loaded.uploadState, "complete");
    EXPECT_EQ(loaded.pendingImage, std::vector<uint8_t>(decoded->Bytes(), decoded->Bytes() + decoded->Size()));
    // Finish reboots a KORAX3300 without waiting; it comes back with the image's version.
    e.Finish();
    EXPECT_EQ(ui.installingDialogs, 0);
    EXPECT_EQ(ui.EndResult(), kDialogCancel);
    EXPECT_TRUE(Eventually([&] {
        const auto s = Status(0);
        return s.reboots == 1 && s.attached && s.config.version.Text() == "2.11.00200";
    }));

    // The second mainframe's cable is pulled during the upload: its row fails, and the failure
    // box of a KORAX3300 tells how to recover; the dialog ends with 1023.
    CScriptedUi failing;
    CUpgradeEngine f(failing, {.hideNonExist = true});
    ASSERT_TRUE(f.LoadPackage(package_));
    ASSERT_TRUE(f.MainframeSelected(Entry(serials[1])));
    f.StartUpgrade();
    ASSERT_TRUE(failing.Pump(
        f, [&] { return !f.UpgradeRunning(); }, kWaitMs));
    EXPECT_EQ(f.Rows()[0].status, SlotStatus::Failed);
    EXPECT_TRUE(f.UpgradeFailed());
    ASSERT_FALSE(failing.messages.empty());
    EXPECT_EQ(failing.messages.back().caption, "Firmware Upgrade Failure");
    EXPECT_NE(failing.messages.back().text.find("put it into Minimum Mode"), std::string::npos);
    // and what the driver said about the failed load.
    EXPECT_NE(failing.messages.back().text.find("\n\nThe driver reports: "), std::string::npos)
        << failing.messages.back().text;
    EXPECT_NE(f.Rows()[0].failureReason.find("mainframe"), std::string::npos) << f.Rows()[0].failureReason;
    EXPECT_EQ(failing.EndResult(), kDialogFailure);
}

TEST_F(KoraxEngineTest, RebootWaitEndsOnlyOnTheAwaitedName) {
    // The upgraded mainframe stays away until the test attaches it again.
    StartSimulator(ProcessFolder() / "bus", {[](auto& c) { c.rebootDelayMs = 600000; }, {}});
    CUpgradeEngine& e = Load(package_);
    ASSERT_TRUE(e.MainframeSelected(Entry(serials[0])));
    e.StartUpgrade();
    ASSERT_TRUE(ui.Pump(
        e, [&] { return !e.UpgradeRunning(); }, kWaitMs));
    bool other = true, awaited = false;
    ui.installing = [&](IRebootWait& wait) {
        EXPECT_EQ(wait.Start(), S_OK);
        EXPECT_TRUE(Eventually([&] { return Status(0).rebooting; }));
        // The other mainframe goes and comes back: announced, but it is not the awaited one.
        ui.ClearMainframes();
        EXPECT_EQ(sim->Detach(1), "");
        EXPECT_EQ(sim->Attach(1), "");
        const std::string second = Entry(serials[1]);
        EXPECT_TRUE(ui.WaitForMainframes(
            [&](const auto& entries) { return std::find(entries.begin(), entries.end(), second) != entries.end(); },
            kWaitMs));
        other = wait.HasReturned();
        EXPECT_EQ(sim->Attach(0), "");
        awaited = wait.WaitForReturn(kWaitMs);
        return awaited;
    };
    // Loading a package again resets with the reboot wait.
    e.LoadPackage(package_);
    EXPECT_EQ(ui.installingDialogs, 1);
    EXPECT_FALSE(other);
    EXPECT_TRUE(awaited);
}

}  // namespace
}  // namespace flashwright::test

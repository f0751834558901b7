// flashwright --batch run as a user runs it, through the registered Korax3300 driver against
// simulated mainframes: two mainframes upgraded and checked after their reboot with the bytes
// each received, a cable pulled during one upload, a downgrade refused, the typed password.
#include "firmware_package.h"
#include "korax_fixture.h"

namespace flashwright::test {
namespace {

// Runs the flashwright program as a child process against simulated mainframes and judges each run
// from three sides: exit code and error text, the JSON report, and the state the simulators
// report. Before every test the drivers are registered, a matching password pair is set and a
// package is packed. A test then starts its simulators on the shared bus directory, calls the
// batch helper one or more times, and reads the simulators' status afterwards. The simulators
// outlive a single run, so a second run in the same test meets the state the first one left.
class KoraxBatchTest : public KoraxSimTest {
protected:
    void SetUp() override {
        KoraxSimTest::SetUp();
        bus_ = dir_ / "bus";
        // The mode is replaced rather than added to, so group and others end up with no access
        // whatever the umask allowed.
        for (const fs::path& p : {bus_, dir_ / "lock", dir_ / "nobus"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        }
        // Registered by regsvr as a child: the driver never loads into this process, whose USB
        // kit would otherwise hold the simulated devices.
        const RunResult r = RunProgram(REGSVR, {SORVANE_DRIVER_LIBRARY, KORAX3300_DRIVER_LIBRARY}, {},
                                       {{"KORAX3300_USB", "simbus"},
                                        {"KORAX3300_SIMBUS", (dir_ / "nobus").string()},
                                        {"KORAX_LOCK_DIR", (dir_ / "lock").string()}});
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without
        // registered drivers.
        ASSERT_EQ(r.exitCode, 0) << r.errors;
        UsePasswords(kAgreedPassword, kAgreedPassword);
        package_ = Pack("korax.sesw", {{"images.ini", KoraxIni("2.11.200")}, {"fw/final.bin", RawImage()}});
    }

    // The old report is deleted first, so a run that writes none cannot pass on the previous run's
    // file. `input` becomes the child's standard input.
    RunResult Batch(std::vector<std::string> args, const std::string& input = "") {
        // Shared by all tests of this process: with the pid it gives each run its own instance
        // name, such as fwbatch.4711.0 and then fwbatch.4711.1.
        static std::atomic<int> n{0};
        std::vector<std::string> all = {"--batch", package_, "--json", Path("report.json")};
        all.insert(all.end(), args.begin(), args.end());
        fs::remove(Path("report.json"));
        return RunProgram(FLASHWRIGHT_PROGRAM, all, {},
                          {{"KORAX3300_USB", "simbus"},
                           {"KORAX3300_SIMBUS", bus_.string()},
                           {"KORAX_LOCK_DIR", (dir_ / "lock").string()},
                           {"KORAX3300_UPGRADER_PASSWORD", ""},
                           {"FLASHWRIGHT_INSTANCE", "fwbatch." + std::to_string(getpid()) + "." + std::to_string(n++)},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}},
                          &input, true);
    }

    // The expected bytes come from the package's own decoder, so comparing with them proves the
    // transfer, not the decoding. EXPECT is used because ASSERT needs a function returning void.
    // The bytes are copied out before the stream is released.
    std::vector<uint8_t> DecodedImage() {
        CFirmwarePackage package;
        EXPECT_EQ(package.Open(package_), S_OK);
        auto image = package.FindImage("KORAX3300.Final");
        ComPtr<CStreamOnBytes> stream;
        EXPECT_EQ(image->OpenDecodedImage(stream), S_OK);
        return std::vector<uint8_t>(stream->Bytes(), stream->Bytes() + stream->Size());
    }

    // Must be the directory given to StartSimulator as well, since Batch points the child's driver
    // at it.
    fs::path bus_;
    std::string package_;
};

TEST_F(KoraxBatchTest, TwoMainframesGetTheDecodedImageAndReportItsVersionAfterTheirReboot) {
    StartSimulator(bus_, {{}, {}});
    // Without the reboot the images stay where the simulators keep what they received.
    RunResult run = Batch({"--all", "--no-reboot"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const std::vector<uint8_t> decoded = DecodedImage();
    for (size_t i = 0; i < 2; ++i) {
        const korax3300sim::MainframeStatus s = Status(i);
        EXPECT_EQ(s.uploadState, "complete") << i;
        EXPECT_EQ(s.pendingImage, decoded) << i;
        EXPECT_EQ(s.reboots, 0u);
    }
    run = Batch({"--all"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    for (size_t i = 0; i < 2; ++i) {
        const korax3300sim::MainframeStatus s = Status(i);
        // The first run left this count at 0, so the 1 belongs to the second run alone.
        EXPECT_EQ(s.reboots, 1u) << i;
        // The package's 2.11.200 is padded to five digits here and to four in flashwright's own
        // texts: 00200 and 0200.
        EXPECT_EQ(s.config.version.Text(), "2.11.00200") << i;
        EXPECT_EQ(s.uploadBytes, 0u);  // the reboot took the image in
        EXPECT_NE(run.errors.find(Entry(serials[i]) + ": upgraded"), std::string::npos) << run.errors;
    }
    const std::string report = ReadText(Path("report.json"));
    EXPECT_NE(report.find("\"exitCode\": 0"), std::string::npos);
    size_t checked = 0;
    // The search resumes one character past each match; without the ++at it would find the same
    // entry forever.
    for (size_t at = 0; (at = report.find("\"newVersion\": \"2.11.0200\", \"versionAfter\": \"2.11.0200\", \"result\": "
                                          "\"upgraded\"",
                                          at)) != std::string::npos;
         ++at)
        ++checked;
    EXPECT_EQ(checked, 2u) << report;
    EXPECT_EQ(report.find(kAgreedPassword), std::string::npos);
}

TEST_F(KoraxBatchTest, APulledCableFailsThatMainframeAndTheOtherFinishes) {
    StartSimulator(bus_, {[](auto& c) { c.disconnectAfterBlocks = 3; }, {}});
    const RunResult run = Batch({"--all"});
    // One failed mainframe is enough for exit code 1, although the other was upgraded.
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    EXPECT_NE(run.errors.find(Entry(serials[0]) + ": failed (an upload failed; A failure occured"), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("USB KORAX3300.Final: 2.10.0100 -> 2.11.0200, failed"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(Entry(serials[1]) + ": upgraded"), std::string::npos) << run.errors;
    EXPECT_EQ(Status(0).config.version.Text(), "2.10.00100");  // not rebooted after the failure
    EXPECT_EQ(Status(1).config.version.Text(), "2.11.00200");
    const std::string report = ReadText(Path("report.json"));
    EXPECT_NE(report.find("\"exitCode\": 1"), std::string::npos);
    EXPECT_NE(report.find("\"result\": \"failed\", \"reason\": \"the load of this image failed\""), std::string::npos)
        << report;
}

TEST_F(KoraxBatchTest, ADowngradeIsRefusedEvenWhenAllowed) {
    StartSimulator(bus_, {[](auto& c) { c.version = {3, 0, 0}; }});
    // Both rounds meet the same running simulator, and the flag must change neither the exit code
    // nor the message.
    for (const std::vector<std::string>& flags : {std::vector<std::string>{}, {"--allow-downgrade"}}) {
        const RunResult run = Batch(flags);
        EXPECT_EQ(run.exitCode, 4) << run.errors;
        EXPECT_NE(run.errors.find(Entry(serials[0]) + ": refused (You cannot downgrade the firmware of the KORAX3300 "
                                                      "(USB KORAX3300.Final from 3.00 to 2.11.0200))"),
                  std::string::npos)
            << run.errors;
        // The refusal comes before any firmware block is sent.
        EXPECT_EQ(Status(0).firmwareBlocks, 0u);
    }
}

TEST_F(KoraxBatchTest, ATypedPasswordFromStandardInput) {
    // Replaces the matching pair from SetUp with two that differ, so the run without a typed
    // password is refused.
    UsePasswords("not the driver's", "typed secret");
    StartSimulator(bus_, {{}});
    RunResult run = Batch({});
    EXPECT_EQ(run.exitCode, 4) << run.errors;
    EXPECT_NE(run.errors.find(Entry(serials[0]) + ": skipped (the mainframe refused the upgrader account"),
              std::string::npos)
        << run.errors;
    run = Batch({"--password-stdin"}, "typed secret\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(Status(0).config.version.Text(), "2.11.00200");
    // The typed password must appear neither in the error output nor in the report, which is the
    // second run's.
    EXPECT_EQ(run.errors.find("typed secret"), std::string::npos);
    EXPECT_EQ(ReadText(Path("report.json")).find("typed secret"), std::string::npos);
}

}  // namespace
}  // namespace flashwright::test

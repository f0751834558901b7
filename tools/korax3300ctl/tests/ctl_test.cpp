// korax3300ctl against a simulated mainframe: every command with its output for people and as
// JSON, and the failures with their exit codes: an unknown mainframe, a pulled cable, a
// mainframe that does not come back, a refused log-on, another program holding the mainframes
// (named), no driver, interrupts of load and acquire, and a wrong command line. Acquisitions into
// CSV and HDF5 files read back and compared with the simulator's generator, their pictures looked
// at, and their failures timed.
#include "ctl_fixture.h"

#include <korax3300sim/acquisition.h>

#include <gtest/gtest.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>

#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace ctl_test;
using Json = nlohmann::json;

bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond); }

// The rows share one simulated mainframe and run in order, so state carries over. The load has to
// come before the reboot with --wait, because the version that reboot reports comes from the
// loaded image. The reboot without --wait stands last, as nothing waits for the mainframe to
// return after it.
TEST_F(Korax3300Ctl, EveryCommandAgainstASimulatedMainframe) {
    StartSimulator({Mainframe("IES2000001")});
    // The second argument packs the image's version: 7 in the upper half, 3 in the second byte and
    // 1 in the lowest, which the reboot row reads back as 3.01.00007. The first is the size of the
    // content; the file is 36 bytes larger, hence the 5036 bytes in the load row.
    std::string image = ImageFile(5000, (7u << 16) | (3u << 8) | 1u);
    struct Case {
        std::string arguments;
        // Each entry is a fragment that must occur somewhere in standard output, so a command may
        // print more than is listed. A trailing newline in a fragment also pins the end of its
        // line.
        std::vector<std::string> output;
    } cases[] = {
        {"list", {"STATE\n", "KORAX3300_IES2000001    IES2000001    free\n"}},
        {"info IES2000001",
         {"Type:       KORAX3300\n", "Firmware:   2.10.00100\n", "Connection: free\n", "\n  <MainFrame>\n",
          "    <SerialNumber>IES2000001</SerialNumber>\n"}},
        {"status IES2000001", {"Temperatures (degrees Celsius):", "element 2 of slot 0: 45", "fan 1: 3000"}},
        {"settings IES2000001", {"Common\n", "Password              ********", "TriggerIO\n", "ExtTrigInMode         1"}},
        {"load IES2000001 " + image, {"0%\n", "100%\n", "loaded 5036 bytes into KORAX3300_IES2000001\n"}},
        {"reboot IES2000001 --wait 60", {"KORAX3300_IES2000001 is back with firmware 3.01.00007\n"}},
        {"reboot IES2000001", {"reboot of KORAX3300_IES2000001 requested\n"}},
    };
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, kOk) << c.arguments << "\n" << r.err;
        for (const std::string& part : c.output) EXPECT_TRUE(Has(r.out, part)) << c.arguments << ": " << part << "\n" << r.out;
        // Both streams of every command are searched, not just those of settings, so a password
        // that slips into an error message or a status line fails here too.
        EXPECT_FALSE(Has(r.out + r.err, "Pelmo2741")) << "the password is never shown";
    }
}

// Every command's JSON form, read back as JSON.
TEST_F(Korax3300Ctl, EveryCommandHasAJsonForm) {
    StartSimulator({Mainframe("IES2000011")});
    // A content of 1000 bytes gives the 1036 expected under /bytes, and the version word is the
    // one the reboot row expects as 3.01.00007.
    std::string image = ImageFile(1000, (7u << 16) | (3u << 8) | 1u);
    struct Case {
        std::string arguments;
        std::vector<std::pair<std::string, Json>> members;  // JSON pointer, value
    } cases[] = {
        {"--json list",
         {{"/0/name", "KORAX3300_IES2000011"}, {"/0/serial", "IES2000011"}, {"/0/state", "free"}, {"/0/held", false}}},
        {"--json info KORAX3300_IES2000011",
         {{"/firmware", "2.10.00100"}, {"/firmwareVersion/build", 100}, {"/type", "KORAX3300"}, {"/held", false}}},
        {"--json status IES2000011", {{"/temperatures/0/current", 41}, {"/temperatures/1/current", 45}, {"/fans/1/speed", 2940}}},
        {"--json settings IES2000011",
         {{"/Common/Password/value", "********"}, {"/TriggerIO/ExtTrigInMode/value", 1},
          {"/TriggerIO/ExtTrigInMode/usage", "selectable when idle"}}},
        {"--json load IES2000011 " + image, {{"/name", "KORAX3300_IES2000011"}, {"/bytes", 1036}, {"/loaded", true}}},
        {"--json reboot IES2000011 --wait 60", {{"/requested", true}, {"/back", true}, {"/firmware", "3.01.00007"}}},
        {"--json send IES2000011 0x1F00 --string I --int 7 --read si",
         {{"/code", 0x1F00}, {"/error", false}, {"/parameters/1/integer", 7}}},
        {"--json send IES2000011 0x1F00 --int 1 --wait 0", {{"/sent", 0x1F00}}},
    };
    // As in the test for people's output, the rows build on each other: the reboot row sees the
    // firmware that the load row before it delivered.
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, kOk) << c.arguments << "\n" << r.err;
        // With exceptions switched off a parse error gives a discarded value instead of a throw,
        // so the assertion below can show the text that was not JSON. Text after the first value
        // is a parse error as well.
        Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(j.is_discarded()) << c.arguments << " writes one JSON value:\n" << r.out;
        for (const auto& [pointer, value] : c.members) {
            // A number in a pointer is an array index counted from 0, so /fans/1/speed is the
            // speed of the second fan in the list.
            const Json::json_pointer at(pointer);
            // The path is looked up with contains first because at() throws on a missing member. A
            // missing member is compared as null, which equals none of the expected values, so it
            // shows up as an ordinary mismatch.
            EXPECT_EQ(j.contains(at) ? j.at(at) : Json(), value) << c.arguments << " " << pointer << "\n" << r.out;
        }
    }
}

// Faults stay set in the simulator once a row has asked for them. The rows that run without a
// fault on a mainframe therefore come before the one that breaks it, and the later rows use the
// other two mainframes.
TEST_F(Korax3300Ctl, FailuresHaveTheirExitCodes) {
    // A reboot delay of 600000 ms is ten minutes, far beyond the --wait 2 of the reboot row, so
    // that row times out however slow the machine is.
    StartSimulator({Mainframe("IES2000002"), Mainframe("IES2000003", [](auto& c) { c.rebootDelayMs = 600000; }),
                    Mainframe("IES2000013")});
    // The image is 11760 bytes of content, long enough that the disconnect set for the load row
    // falls in the middle of the upload and not after its end.
    std::string image = ImageFile(392 * 30, 0x10203);
    fs::path password = dir_ / "password";
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before a command reads it.
    std::ofstream(password) << "not-the-one\n";
    struct Case {
        std::string arguments;
        // Runs just before the row's command, to set a fault in the simulator. An empty function
        // tests as false and is skipped; calling it would throw std::bad_function_call.
        std::function<void()> before;
        int exit;
        std::string err;
    } cases[] = {
        {"info IES9999999", {}, kNoMainframe, "no attached Korax3300 mainframe is named IES9999999"},
        {"--user alice --password-file '" + password.string() + "' status IES2000002", {}, kFailed,
         "logging on to KORAX3300_IES2000002 as alice failed: This user may not log on to this mainframe. (0x81063602)"},
        {"load IES2000002 " + image, [this] { ASSERT_EQ(sim_->Set(0, "disconnect-after", "3"), ""); },
         kConnectionLost, "loading"},
        {"reboot IES2000003 --wait 2", {}, kTimedOut, "KORAX3300_IES2000003 did not come back within 2 s"},
        // The driver's own time-out (25 s) is a time-out.
        {"status IES2000013", [this] { ASSERT_EQ(sim_->Set(2, "drop", "0x105C"), ""); }, kTimedOut,
         "logging on to KORAX3300_IES2000013 failed: "},
    };
    for (const Case& c : cases) {
        if (c.before) c.before();
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.arguments << "\n" << r.err;
    }

    // An unknown name fails once the list of attached mainframes has settled, not after a fixed
    // wait (the list settles within 5 s; this allows for a loaded machine).
    Outcome unknown = Ctl("status IES9999998");
    // The bound on the next line works out to 5 s * 4 + 20 s = 40 s, so it catches a command that
    // hangs, not one that is merely slow.
    EXPECT_EQ(unknown.exit, kNoMainframe);
    EXPECT_LT(unknown.took, 5s * 4 + 20s);

    // Without the driver registered.
    Outcome unregistered = Shell("COMRT_REGISTRY='" + (dir_ / "empty").string() + "' '" + KORAX3300CTL + "' list");
    // COMRT_REGISTRY is set for this one command only and names a path this test never fills. The
    // remaining environment stays as it is, so the failure comes from the registry alone.
    EXPECT_EQ(unregistered.exit, kNoDriver) << unregistered.err;
    EXPECT_TRUE(Has(unregistered.err, "the Korax3300 driver is not available")) << unregistered.err;
}

// The same password is given through a pipe and through a file, each with a line end that must not
// count as part of it. The wrong password shows that the log-on really checks what was read, and
// giving both sources at once is refused as a usage error.
TEST_F(Korax3300Ctl, PasswordsComeFromStandardInputOrAFile) {
    StartSimulator({Mainframe("IES2000004")});
    fs::path file = dir_ / "password";
    std::ofstream(file) << "quilt7182\n";
    struct Case {
        std::string command;
        int exit;
    } cases[] = {
        {"printf 'quilt7182\\n' | '" + std::string(KORAX3300CTL) + "' --user Upgrader --password-stdin settings IES2000004",
         kOk},
        {"'" + std::string(KORAX3300CTL) + "' --user Upgrader --password-file '" + file.string() + "' settings IES2000004",
         kOk},
        {"printf 'wrong\\n' | '" + std::string(KORAX3300CTL) + "' --user Upgrader --password-stdin settings IES2000004",
         kFailed},
        {"'" + std::string(KORAX3300CTL) + "' --password-stdin --password-file x list", kUsage},
    };
    // Shell is used in place of Ctl because the rows need a pipe into the program's standard
    // input.
    for (const Case& c : cases) {
        Outcome r = Shell(c.command);
        EXPECT_EQ(r.exit, c.exit) << c.command << "\n" << r.err;
        // This also holds for the rows that fail, where an error text might otherwise quote what
        // it was given.
        EXPECT_FALSE(Has(r.out + r.err, "quilt7182"));
    }
}

TEST_F(Korax3300Ctl, WatchReportsChangesUntilInterruptedAndHoldsTheMainframes) {
    // The second mainframe starts detached, so that attaching it later is a change that happens
    // while watch runs. The first is there from the start and must be reported too.
    StartSimulator({Mainframe("IES2000005"), Mainframe("IES2000006", [](auto& c) { c.attached = false; })});
    // Spawn returns while the program still runs. Its second argument is the name under which
    // Output and Errors find what the program has written so far, and the process id is needed for
    // the ownership message and the signals below.
    pid_t pid = Spawn("watch", "watch");
    // Waiting for the first report before changing anything makes sure the watch is running. Each
    // later change is likewise awaited before the next, so that every event is seen by itself.
    EXPECT_TRUE(WaitUntil([&] { return Has(Output("watch"), "attached KORAX3300_IES2000005\n"); })) << Output("watch");
    ASSERT_EQ(sim_->Attach(1), "");
    EXPECT_TRUE(WaitUntil([&] { return Has(Output("watch"), "attached KORAX3300_IES2000006\n"); })) << Output("watch");
    ASSERT_EQ(sim_->Detach(0), "");
    EXPECT_TRUE(WaitUntil([&] { return Has(Output("watch"), "detached KORAX3300_IES2000005\n"); })) << Output("watch");

    // While watch runs, it is the program that owns the mainframes, and the others say so.
    Outcome other = Ctl("list");
    // A driver held by another program gives the same exit code as a missing driver, so only the
    // message tells the two apart.
    EXPECT_EQ(other.exit, kNoDriver);
    EXPECT_TRUE(Has(other.err, "another program owns the Korax3300 mainframes of this machine: korax3300ctl (process " +
                                   std::to_string(pid) + ")"))
        << other.err;

    // The watch has to live until the ownership check above is done, since it is this process that
    // holds the mainframes. It must also have ended before the next one is spawned, which would
    // otherwise be refused for the same reason.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(Wait(pid), kOk) << "a watch ends on SIGINT by itself\n" << Errors("watch");

    // As JSON: one object per line (the driver may announce a mainframe twice at its start: once
    // to the poll, once from its device watch).
    pid = Spawn("--json watch", "json");
    // A line end in the output means that at least one whole object has been written, so SIGTERM
    // cannot arrive before there is anything to parse.
    EXPECT_TRUE(WaitUntil([&] { return Has(Output("json"), "\n"); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // SIGTERM ends a watch with success just as SIGINT does, whereas an interrupted load returns
    // 128 plus the signal.
    EXPECT_EQ(Wait(pid), kOk);
    std::istringstream lines(Output("json"));
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        Json j = Json::parse(line, nullptr, false);
        // A line that does not parse gives a discarded value, which is not an object, so this one
        // check covers broken JSON as well as a wrong type.
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_EQ(j["event"], "attached");
        // IES2000005 was detached in the first half of the test and stays so, which leaves
        // IES2000006 as the one name that may appear, even when it is announced twice.
        EXPECT_EQ(j["name"], "KORAX3300_IES2000006");
    }
    // Without this an empty output would pass, because the loop above would check nothing.
    EXPECT_GE(count, 1u);
}

// SIGINT during a load stops the upload through the driver: the mainframe logs off, keeps its
// firmware, and the program says so; during an acquisition the sweep is stopped on the device.
TEST_F(Korax3300Ctl, InterruptsStopALoadAndAnAcquisitionOnTheMainframe) {
    StartSimulator({Mainframe("IES2000012", [](auto& c) {
        c.replyDelayMs = 20;  // a long upload
        c.acquisition.triggerDelayMs.reset();  // a sweep that waits for its trigger
    })});
    // The content is 784000 bytes. Together with the 20 ms before each reply, this keeps the
    // upload going long enough for a signal to land in the middle of it.
    std::string image = ImageFile(392 * 2000, (7u << 16) | (3u << 8) | 1u);
    // Reads the simulator's count of firmware blocks. Status returns an empty string on success; a
    // failure counts as 0 blocks, so the polling below simply goes on.
    auto blocks = [&] {
        korax3300sim::MainframeStatus st;
        return sim_->Status(0, &st).empty() ? st.firmwareBlocks : 0;
    };
    // Both signals are tried on the same mainframe. The second round therefore also shows that an
    // interrupted load leaves it able to log on and take another one.
    for (int sig : {SIGINT, SIGTERM}) {
        // The count is taken before the program starts and the wait is for five blocks more,
        // because the counter may still hold the blocks of the previous round. Waiting for a fixed
        // number could end before the second upload has begun.
        const size_t before = blocks();
        pid_t pid = Spawn("load IES2000012 " + image, "load");
        ASSERT_TRUE(WaitUntil([&] { return blocks() >= before + 5; })) << "the upload is under way";
        ASSERT_EQ(kill(pid, sig), 0);
        // The exit code follows the shell's convention for signals: 128 + 2 = 130 for SIGINT and
        // 128 + 15 = 143 for SIGTERM.
        EXPECT_EQ(Wait(pid), 128 + sig) << Errors("load");
        EXPECT_TRUE(Has(Errors("load"), "interrupted: the load into KORAX3300_IES2000012 was stopped at ")) << Errors("load");
        EXPECT_TRUE(Has(Errors("load"), "the mainframe keeps its previous firmware")) << Errors("load");
        korax3300sim::MainframeStatus st;
        ASSERT_EQ(sim_->Status(0, &st), "");
        EXPECT_FALSE(st.loggedOn) << "logged off";
        // Three things show that the upload had no effect: it is not complete, no image is
        // pending, and the version is still the one the mainframe started with, not the image's
        // 3.01.00007.
        EXPECT_NE(st.uploadState, "complete");
        EXPECT_TRUE(st.pendingImage.empty()) << "no image takes effect at the next reboot";
        EXPECT_EQ(st.config.version.Text(), "2.10.00100");
    }

    pid_t pid = Spawn("acquire IES2000012 --samples 1000 --csv '" + (dir_ / "sweep.csv").string() + "'", "acquire");
    // State 0 is the idle recorder. The signal is held back until the recorder has left it, since
    // an interrupt before the sweep starts would not show that the device gets stopped.
    ASSERT_TRUE(WaitUntil([&] {
        korax3300sim::RecorderStatus r;
        return sim_->Recorder(0, &r).empty() && r.state != 0;
    })) << Errors("acquire");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(Wait(pid), kInterrupted) << Errors("acquire");
    EXPECT_TRUE(Has(Errors("acquire"), "interrupted: the acquisition on KORAX3300_IES2000012 was stopped"));
    // The recorder is asked again after the program has ended, so the result reflects what the
    // program did to the device and not just what it printed.
    korax3300sim::RecorderStatus r;
    ASSERT_EQ(sim_->Recorder(0, &r), "");
    EXPECT_EQ(r.state, 0) << "the sweep was stopped on the device";
}

// The fragments are looked for one by one, so their order and the layout between them are free. An
// option, command or exit status that is renamed must be changed here and in the help together.
TEST_F(Korax3300Ctl, HelpNamesTheCommandsAndTheExitCodes) {
    Outcome r = Ctl("--help");
    EXPECT_EQ(r.exit, kOk);
    for (const char* part : {"list", "watch", "info NAME", "status NAME", "settings NAME", "load NAME FILE",
                             "reboot NAME", "acquire NAME --out FILE", "--format csv|hdf5", "--plot PICTURE.png",
                             "--csv FILE", "--scale CH:MULTIPLIER", "plot FILE PICTURE.png", "send NAME CODE",
                             "--route DEST,INDEX", "--json", "--password-stdin", "JSON forms (--json):",
                             "one object per line", "Bounds:", "each mainframe is asked for at most 8 s", "Exit status:",
                             "6    what was waited for", "130  interrupted by SIGINT, 143 by SIGTERM"})
        EXPECT_TRUE(Has(r.out, part)) << part;
}

// The CSV file an acquisition wrote: its header and its columns of numbers (time first).
struct Csv {
    // The cells of the first line, in file order. The index of a name here is the index of its
    // numbers in columns.
    std::vector<std::string> header;
    // One vector for each header cell, with the values from the top of the file to its bottom. The
    // vectors differ in length when a row is short, so check a column's size before indexing it.
    std::vector<std::vector<double>> columns;
};
// Splits lines at commas with no regard for quotes, which is enough for the plain numbers and
// names written here. The first line sets the number of columns; an empty file gives an empty
// header and no columns.
Csv ReadCsv(const fs::path& p) {
    Csv csv;
    std::istringstream in(Read(p));
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        std::istringstream cells(line);
        std::vector<std::string> row;
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(cell);
        if (first) {
            csv.header = row;
            csv.columns.resize(row.size());
            continue;
        }
        // Cells beyond the header are ignored and missing ones leave their column shorter. A cell
        // that does not start with a number makes std::stod throw, which fails the test.
        for (size_t i = 0; i < row.size() && i < csv.columns.size(); ++i) csv.columns[i].push_back(std::stod(row[i]));
    }
    return csv;
}

TEST_F(Korax3300Ctl, AcquireWritesTheGeneratedSamplesOfTheEnabledChannels) {
    // The simulator and the comparison below use the same seed, so SampleValue can compute what
    // every sample in the file has to be.
    constexpr uint32_t kSeed = 33;
    StartSimulator({Mainframe("IES2000007", [](auto& c) { c.acquisition.seed = kSeed; })});
    fs::path file = dir_ / "sweep.csv";
    Outcome r = Ctl("acquire IES2000007 --channels 1,3 --samples 600 --rate 1e6 --trigger manual --csv '" +
                    file.string() + "'");
    // The exit code is asserted, not just expected, because everything after it reads the file or
    // the device state this command leaves behind.
    ASSERT_EQ(r.exit, kOk) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "600 samples per channel at 1000000 Hz, 20 % before the trigger")) << r.out;
    EXPECT_TRUE(Has(r.out, "% of the sweep")) << "a progress line\n" << r.out;
    EXPECT_TRUE(Has(r.out, "wrote " + file.string() + ": 600 samples of channels 1, 3 (trigger status 1 1 0 1)"))
        << r.out;

    // The output above shows what the program claims; the recorder's state shows what reached the
    // device, so a setting that is printed but never sent is caught here.
    korax3300sim::RecorderStatus device;
    ASSERT_EQ(sim_->Recorder(0, &device), "");
    EXPECT_EQ(device.sweepLength, 600);
    EXPECT_EQ(device.divider, 100) << "1 MHz";
    EXPECT_EQ(std::vector<bool>({device.channels[0].enabled, device.channels[1].enabled, device.channels[2].enabled,
                                 device.channels[3].enabled}),
              std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(device.channels[0].triggerModeCode, 0) << "a manual trigger switches the level triggers off";

    Csv csv = ReadCsv(file);
    // The header is asserted because the columns are indexed by number below. Channels 2 and 4 are
    // not recorded and get no column, so channel 3 sits in column 2.
    ASSERT_EQ(csv.header, (std::vector<std::string>{"Time (s)", "Ch 01 (V)", "Ch 03 (V)"}));
    ASSERT_EQ(csv.columns[0].size(), 600u);
    // Y0 and YStep of a +-10 V range: 0.001 and 1/30000 of its half span.
    const double y0 = 0.001 * 10, step = 10.0 / 30000.0;
    // Pairs a column of the file with the channel whose samples it holds. As an example of the
    // scaling, a raw value of 3000 becomes 0.01 + 3000 * 10 / 30000 = 1.01 V.
    for (auto [column, channel] : {std::pair{1, 1u}, std::pair{2, 3u}}) {
        ASSERT_EQ(csv.columns[size_t(column)].size(), 600u);
        // The tolerance of 1e-9 V is far below one raw step of about 0.00033 V, so a sample that
        // is off by a single count or shifted by one place fails. The assertion stops at the first
        // mismatch and does not report hundreds.
        for (uint64_t k = 0; k < 600; ++k)
            ASSERT_NEAR(csv.columns[size_t(column)][k], y0 + korax3300sim::SampleValue(kSeed, channel, k) * step, 1e-9)
                << "channel " << channel << " sample " << k;
    }
    // 20 % of 600 samples is 120, so sample 120 has time 0 and the ones before it have negative
    // times. The next sample follows one period later, 1 / 1e6 Hz = 1e-6 s.
    EXPECT_NEAR(csv.columns[0][120], 0.0, 1e-12) << "the trigger lies 20 % into the sweep";
    EXPECT_NEAR(csv.columns[0][121] - csv.columns[0][120], 1e-6, 1e-12);

    // As JSON: the channel settings and the trigger status values used.
    Outcome j = Ctl("--json acquire IES2000007 --samples 200 --trigger 2:0.5:falling --csv '" +
                    (dir_ / "level.csv").string() + "'");
    ASSERT_EQ(j.exit, kOk) << j.out << j.err;
    // Parsing the whole of standard output as one value also proves that no progress line got in
    // between.
    Json result = Json::parse(j.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << j.out;
    EXPECT_EQ(result["samples"], 200);
    // The nested braces become a JSON object because each inner list is a pair that starts with a
    // string; the four numbers become an array.
    EXPECT_EQ(result["trigger"], Json({{"kind", "level"}, {"status", {1, 1, 0, 1}}}));
    // The list counts from 0, so channel 2 is entry 1.
    const Json& ch2 = result["channels"][1];
    // value() returns null for a key that is absent, so a missing member is reported under its own
    // name. The whole table is checked even after a mismatch.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"number", 2},
                                                                             {"name", "Ch 02"},
                                                                             {"enabled", true},
                                                                             {"units", "V"},
                                                                             {"triggerMode", "basic"},
                                                                             {"triggerLevel", 0.5},
                                                                             {"triggerDirection", "falling"},
                                                                             {"upper", 10},
                                                                             {"lower", -10},
                                                                             {"span", 20}})
        EXPECT_EQ(ch2.value(key, Json()), value) << key;
    EXPECT_TRUE(Has(j.err, "% of the sweep")) << "progress goes to standard error beside JSON";
    ASSERT_EQ(sim_->Recorder(0, &device), "");
    // The device's codes for what the command line calls basic and falling; the manual trigger
    // earlier in this test left mode code 0 on channel 1.
    EXPECT_EQ(device.channels[1].triggerModeCode, 1);
    EXPECT_EQ(device.channels[1].direction, 1);
}

TEST_F(Korax3300Ctl, AcquireFailuresHaveTheirExitCodes) {
    // With no trigger delay the simulated trigger never arrives by itself. The row with --timeout
    // 2 depends on that, since otherwise its sweep would end normally.
    StartSimulator({Mainframe("IES2000008", [](auto& c) { c.acquisition.triggerDelayMs.reset(); })});
    // The output file that nearly all rows share. It is left out where its absence is the error
    // under test, and where acquire's options are given to another command.
    const std::string csv = " --csv '" + (dir_ / "x.csv").string() + "'";
    struct Case {
        std::string arguments;
        int exit;
        std::string err;
    } cases[] = {
        {"acquire IES9999999" + csv, kNoMainframe, "no attached Korax3300 mainframe is named IES9999999"},
        {"acquire IES2000008", kUsage, "acquire needs --out FILE (or --csv FILE)"},
        {"acquire IES2000008 --samples 50" + csv, kUsage,
         "--samples takes 100 to 32000000 samples, a whole number; \"50\" is outside that range"},
        {"acquire IES2000008 --channels 1,5" + csv, kUsage, "each channel of --channels takes 1 to 4"},
        {"acquire IES2000008 --trigger 9:1" + csv, kUsage, "the trigger's channel CH takes 1 to 4"},
        {"acquire IES2000008 --pre-trigger 101" + csv, kUsage, "--pre-trigger takes 0 to 100 percent"},
        {"list --samples 100", kUsage, "are options of acquire"},
        {"acquire IES2000008 --rate 33e6" + csv, kUsage, "no sampling frequency within 5 % of 33000000 Hz"},
        // The simulated trigger never comes without a manual one.
        {"acquire IES2000008 --samples 100 --timeout 2" + csv, kTimedOut, "the sweep did not end within 2 s"},
    };
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.arguments << "\n" << r.err;
    }
    korax3300sim::RecorderStatus device;
    // The last row did start a sweep and gave up on it after 2 s. An idle recorder afterwards
    // shows that the program stopped the sweep before it exited and did not leave the device
    // waiting for a trigger.
    ASSERT_EQ(sim_->Recorder(0, &device), "");
    EXPECT_EQ(device.state, 0) << "the acquisition that timed out was stopped";

    // Without the CSV recording registered.
    Outcome setup = Shell("COMRT_REGISTRY='" + (dir_ / "driver-only").string() + "' '" + REGSVR + "' '" +
                          SORVANE_DRIVER_PATH + "' '" + KORAX3300_DRIVER_PATH + "'");
    // A second registry receives the two driver libraries but not the CSV recording. The
    // registration itself must succeed, or the acquire below would fail for want of the driver and
    // prove nothing about the recording.
    ASSERT_EQ(setup.exit, 0) << setup.err;
    Outcome r = Shell("COMRT_REGISTRY='" + (dir_ / "driver-only").string() + "' '" + KORAX3300CTL +
                      "' acquire IES2000008" + csv);
    // A missing recording component shares its exit code with a missing driver, which is why the
    // message has to name the component and its library.
    EXPECT_EQ(r.exit, kNoDriver) << r.err;
    EXPECT_TRUE(Has(r.err, "the CSV recording (Sorvane.CsvRecording, libCsvRecording.so) is not available")) << r.err;
}

// The rows cover how requests are built and how replies are shown. The code may be decimal, 7936
// being 0x1F00. Three bytes travel as the word 00000003 for their count and then 0A0B0C00, filled
// up to a whole word. Of 20 extended elements the first 16 are printed, followed by dots.
TEST_F(Korax3300Ctl, SendShowsTheReply) {
    StartSimulator({Mainframe("IES2000009")});
    struct Case {
        std::string arguments;
        // A reply that is an error still gets printed in full on standard output, but the command
        // then ends with kFailed, as the 0x1ABC row shows.
        int exit;
        std::vector<std::string> output;
    } cases[] = {
        {"send IES2000009 0x1F00 --route recorder,1 --route channel,2 --string IIDS --int -5 --bool true "
         "--double 2.5 --string hello --read siibds",
         kOk,
         {"reply 0x1F00\n", "parameter 1: text \"channel 2\"\n", "parameter 2: integer -5 (0xFFFFFFFB)\n",
          "parameter 3: integer -1 (0xFFFFFFFF)\n", "parameter 4: boolean true\n" /* the double's first half */,
          "parameter 5: double"}},
        {"send IES2000009 7936 --string B --bytes 0A0B0C",
         kOk,
         {"parameters (32-bit words): 00096D00 61006900 6E006600 72006100 6D006500", "00000003 0A0B0C00"}},
        {"send IES2000009 0x1F01 --route 1,1 --int 3 --int 20",
         kOk,
         {"extended data: type 3, 20 elements: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ...\n"}},
        {"send IES2000009 0x1F01 --route recorder,1 --route channel,4 --int 8 --int 2",
         kOk,
         {"extended data: type 8, 2 elements: \"0\" \"1\"\n"}},
        {"send IES2000009 0x1ABC --read is",
         kFailed,
         {"reply 0x4001 (an error reply)\n", "parameter 1: integer 6844 (0x00001ABC)\n",
          "parameter 2: text \"unknown request\"\n"}},
        {"send IES2000009 0x2035 --route recorder,1 --route channel,1 --int 103 --double 4.5 --wait 0",
         kOk,
         {"sent 0x2035 to KORAX3300_IES2000009\n"}},
    };
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.out << r.err;
        for (const std::string& part : c.output)
            EXPECT_TRUE(Has(r.out, part)) << c.arguments << ": " << part << "\n" << r.out;
    }
    // The last row used --wait 0, so the program may end before the mainframe has handled the
    // message, and its effect has to be polled for. The integer 103 is the index and 4.5 the value
    // stored there; entry 0 is channel 1.
    EXPECT_TRUE(WaitUntil([&] {
        korax3300sim::RecorderStatus d;
        return sim_->Recorder(0, &d).empty() && d.channels[0].calValues[103] == 4.5;
    })) << "sent without waiting, kept by channel 1";

    // Mistakes that the program finds in its command line end with kUsage, while those the driver
    // refuses end with kFailed and show the driver's code. The text of 34 characters exceeds the
    // limit of 31, and the last row asks for six routing steps.
    struct Failing {
        std::string arguments;
        int exit;
        std::string err;
    } failures[] = {
        {"send IES2000009 0xFFFF", kUsage, "0xFFFF would close the connection"},
        {"send IES2000009 0x1F00 --route shelf,1", kUsage, "the routing step's DEST"},
        {"send IES2000009 0x1F00 --bytes ABC", kUsage, "--bytes takes pairs of hexadecimal digits"},
        {"send IES2000009 0x1F00 --wait 30000", kUsage, "--wait takes 0 to 25000 ms"},
        {"send IES2000009 0x1F00 --read x", kUsage, "--read takes the letters i, b, d and s"},
        {"send IES2000009 0x1F00 --string 0123456789012345678901234567890123", kFailed,
         "A text parameter of a device message carries at most 31 characters and no zero character. (0x81063611)"},
        {"send IES2000009 0x1F00 --route 1,1 --route 3,1 --route 3,1 --route 3,1 --route 3,1 --route 3,1", kFailed,
         "(0x81063610)"},
    };
    for (const Failing& c : failures) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, c.exit) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.arguments << "\n" << r.err;
    }

    // No reply: the program says so when its wait runs out, without waiting for the driver's 25 s.
    ASSERT_EQ(sim_->Set(0, "drop", "0x1F00"), "");
    // The simulator now drops 0x1F00 requests, which is why this comes after the rows that need
    // replies to them. The quoted empty string reaches the program as an argument of its own.
    Outcome lost = Ctl("send IES2000009 0x1F00 --string '' --wait 500");
    EXPECT_EQ(lost.exit, kTimedOut) << lost.out << lost.err;
    EXPECT_TRUE(Has(lost.err, "KORAX3300_IES2000009 sent no reply within 500 ms")) << lost.err;
}

TEST_F(Korax3300Ctl, ListAndInfoLeaveTheMainframesSettingsAlone) {
    StartSimulator({Mainframe("IES2000010")});
    // Puts trigger values on the mainframe that differ from its defaults, so that a command which
    // writes the defaults becomes visible.
    ASSERT_EQ(Ctl("send IES2000010 0x203A --int 15 --int 2 --int 1 --int 0 --int 0").exit, kOk);
    // Reads the four trigger values back from the simulator, past the program under test. It uses
    // EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    auto trigger = [this] {
        korax3300sim::MainframeStatus st;
        EXPECT_EQ(sim_->Status(0, &st), "");
        return std::vector<int32_t>(st.trigger, st.trigger + 4);
    };
    // Confirms that the send arrived: 2, 1, 0, 0 are the integers after the leading 15. Were they
    // not in place, the comparisons in the loop could not show that anything was preserved.
    ASSERT_EQ(trigger(), (std::vector<int32_t>{2, 1, 0, 0}));
    for (const char* command : {"list", "info IES2000010"}) {
        Outcome r = Ctl(command);
        EXPECT_EQ(r.exit, kOk) << command << "\n" << r.err;
        EXPECT_EQ(trigger(), (std::vector<int32_t>{2, 1, 0, 0})) << command << " wrote the defaults";
    }
    korax3300sim::MainframeStatus st;
    ASSERT_EQ(sim_->Status(0, &st), "");
    // The counts cover the whole test, so 0x203A is allowed on account of the send above; a
    // rewrite of the trigger by list or info is caught by the comparison in the loop. Any code
    // outside this set fails, including new requests that list or info might start to make.
    for (const auto& [code, n] : st.requestsSeen)
        EXPECT_TRUE(code == 0x105C || code == 0x107D || code == 0xFFFF || code == 0x1089 || code == 0x203A)
            << "request " << std::hex << code << " sent " << std::dec << n << " times";
}

TEST_F(Korax3300Ctl, FailuresNameTheirCause) {
    // Each failure has a mainframe of its own: index 0 refuses the user Upgrader whatever the
    // password, and index 1 loses its connection.
    StartSimulator({Mainframe("IES2000011", [](auto& c) { c.refusedUsers = {"Upgrader"}; }),
                    Mainframe("IES2000012")});
    fs::path password = dir_ / "password";
    std::ofstream(password) << "quilt7182\n";
    Outcome refused = Ctl("--user Upgrader --password-file '" + password.string() + "' status IES2000011");
    // The mainframe's own error number is carried in the low half of the code the user sees:
    // 0x4003 becomes 0x81004003.
    EXPECT_EQ(refused.exit, kFailed) << refused.err;
    EXPECT_TRUE(Has(refused.err, "logging on to KORAX3300_IES2000011 as Upgrader failed: The mainframe refused request "
                                 "0x105C with error 0x4003 (\"user refused\"). (0x81004003)"))
        << refused.err;

    // The cable pulled after three blocks: the next block, or the completion message after the
    // third, finds the mainframe gone.
    ASSERT_EQ(sim_->Set(1, "disconnect-after", "3"), "");
    Outcome pulled = Ctl("load IES2000012 " + ImageFile(392 * 30, 0x10203));
    EXPECT_EQ(pulled.exit, kConnectionLost) << pulled.err;
    // Which request notices the lost connection depends on timing, so any one of the three
    // messages will do. The exit code has no such freedom and must be kConnectionLost.
    bool named = false;
    // Neighbouring string literals are joined by the language, so this list has three causes
    // although it spans more pieces. A comma inserted between the pieces of one cause would split
    // it and make the check too weak.
    for (const char* cause : {"failed: The mainframe went away during request 0x", "failed: The connection to the "
                              "mainframe ended during request 0x", "could not be sent: the USB connection to the "
                              "mainframe is lost. (0x80004005)"})
        named = named || Has(pulled.err, cause);
    EXPECT_TRUE(named) << pulled.err;
}

TEST_F(Korax3300Ctl, AMainframeThatStopsAnsweringMidLoadEndsTheLoadWithinItsBound) {
    // 200 ms between blocks, so that the load is under way when the mainframe stops answering.
    StartSimulator({Mainframe("IES2000013", [](auto& c) { c.waitHint = 6000 * 200; })});
    std::string image = ImageFile(392 * 60, 0x10203);
    // Ctl returns only when the program has ended, so it runs on a second thread while this one
    // makes the mainframe fall silent. If an assertion leaves the test early, the destructor of
    // the future still waits for the load to end, so image, which the lambda uses by reference,
    // stays alive.
    auto load = std::async(std::launch::async, [&] { return Ctl("load IES2000013 " + image); });
    // Three blocks received means that the log-on is over and the upload itself is running, so the
    // silence that follows hits the load and not its preparations.
    ASSERT_TRUE(Eventually([&] {
        korax3300sim::MainframeStatus st;
        return sim_->Status(0, &st).empty() && st.firmwareBlocks >= 3;
    }));
    // It still takes requests, but answers none of those the load and the poll thread send.
    ASSERT_EQ(sim_->Set(0, "drop", "0x1075,0x4075,0x1090,0x107D,0xFFFF"), "");
    // The clock and the request counts are taken right after the mainframe falls silent; both
    // checks below measure from here. A block may already have been on its way at that moment,
    // which the count allows for.
    const auto stalled = std::chrono::steady_clock::now();
    korax3300sim::MainframeStatus before;
    ASSERT_EQ(sim_->Status(0, &before), "");
    // The driver's bound: one reply time-out (25 s) for the request in flight, then every request
    // behind it fails at once and the connection is closed without waiting for the mainframe.
    constexpr auto kBound = 25s + 5s;
    // The wait is limited to 25 + 5 + 60 = 90 s, where the last 60 s are allowance for a slow
    // machine. The status is checked before get(), which would block without limit.
    ASSERT_EQ(load.wait_for(kBound + 60s), std::future_status::ready) << "the load, the log-off and the disconnect end";
    Outcome r = load.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, kBound + 60s);
    // This time-out inside the driver during a load surfaces as kFailed, not as kTimedOut, and the
    // message names the request that was left unanswered.
    EXPECT_EQ(r.exit, kFailed) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "failed: The mainframe did not answer request 0x1075 within 25 s. (0x80004005)")) << r.err;
    // After the block that went unanswered (and one that may have been on its way), nothing
    // reached the device: the log-off and the poll thread's requests failed at once, and the
    // connection was closed without a close message it would not answer.
    korax3300sim::MainframeStatus after;
    ASSERT_EQ(sim_->Status(0, &after), "");
    for (const auto& [code, n] : after.requestsSeen) {
        // A code that had not been seen before the stall has no entry, and at() would throw for
        // it, so it counts from 0. For example, 12 block requests before and 14 after give 2, the
        // most that is allowed.
        size_t more = n - (before.requestsSeen.count(code) ? before.requestsSeen.at(code) : 0);
        if (code == 0x1075 || code == 0x4075) EXPECT_LE(more, 2u) << std::hex << code;
        else EXPECT_EQ(more, 0u) << "request " << std::hex << code << " was sent to a mainframe that answers nothing";
    }
}

// The pixels of a picture that have exactly the colour 0xRRGGBB (traces are drawn without
// antialiasing, in the channels' colours).
size_t Pixels(const QImage& image, uint32_t rgb) {
    // QImage::pixel returns 0xAARRGGBB, and the mask removes the alpha byte: opaque red,
    // 0xFFFF0000, matches 0xFF0000. The comparison adds 1 for each match.
    size_t n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == rgb;
    return n;
}

// Channels 1 and 3 in their default colours, the trigger instant marked, and no other channel.
void ExpectPictureOfChannels1And3(const fs::path& png) {
    QImage image(QString::fromStdString(png.string()));
    // A failed assertion leaves only this helper, not the test that called it; the test is still
    // marked as failed but goes on with its next line.
    ASSERT_FALSE(image.isNull()) << png;
    EXPECT_EQ(image.width(), 1280);
    EXPECT_EQ(image.height(), 720);
    // The lower bounds are far below what a trace across a picture 1280 pixels wide should cover,
    // so small changes in layout do not break them. The zeros for the channels that did not record
    // are exact.
    EXPECT_GT(Pixels(image, 0xFF0000), 500u) << "channel 1, red";
    EXPECT_GT(Pixels(image, 0xFFFF00), 500u) << "channel 3, yellow";
    EXPECT_EQ(Pixels(image, 0x00FFFF), 0u) << "channel 2 did not record";
    EXPECT_EQ(Pixels(image, 0x00FF00), 0u) << "channel 4 did not record";
    EXPECT_GT(Pixels(image, 0xE0E0E0), 50u) << "the trigger's line";
}

TEST_F(Korax3300Ctl, AcquireIntoHdf5HoldsTheGeneratedSamplesAndDrawsThem) {
    constexpr uint32_t kSeed = 41;
    // 300000 / 65536 is about 4.6, so the data fills four chunks and part of a fifth, which covers
    // both the chunk borders and an incomplete last chunk. The number is repeated in the command
    // line below and both must change together.
    constexpr size_t kSamples = 300000;  // more than four of the file's chunks of 65536
    StartSimulator({Mainframe("IES2000010", [](auto& c) { c.acquisition.seed = kSeed; })});
    const fs::path h5 = dir_ / "sweep.h5", png = dir_ / "sweep.png";
    Outcome r = Ctl("acquire IES2000010 --channels 1,3 --samples 300000 --rate 1e6 --trigger manual --out '" +
                    h5.string() + "' --plot '" + png.string() + "'");
    ASSERT_EQ(r.exit, kOk) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "into " + h5.string() + " (HDF5)")) << r.out;
    EXPECT_TRUE(Has(r.out, "wrote " + h5.string() + ": 300000 samples of channels 1, 3")) << r.out;
    EXPECT_TRUE(Has(r.out, "drew " + png.string())) << r.out;

    // Read back with the HDF5 library: the generator's samples, raw, with the scaling beside them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t f = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Each recorded channel is a dataset of its own, named after its number, and is compared in
    // full with the generator.
    for (uint32_t channel : {1u, 3u}) {
        const std::string name = "ch" + std::to_string(channel);
        hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
        ASSERT_GE(d, 0) << name;
        // H5S_ALL reads the entire dataset into this buffer whatever the buffer's size, so the
        // length is asserted to be kSamples before H5Dread is called.
        std::vector<int16_t> samples(kSamples + 1, 0);
        hid_t space = H5Dget_space(d);
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space, &n, nullptr);
        ASSERT_EQ(n, kSamples);
        ASSERT_GE(H5Dread(d, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples.data()), 0);
        for (uint64_t k = 0; k < kSamples; ++k)
            ASSERT_EQ(samples[k], korax3300sim::SampleValue(kSeed, channel, k)) << name << " sample " << k;
        // Both start at 0, so an attribute that cannot be opened or read leaves a value that fails
        // the comparison below.
        double offset = 0, step = 0;
        hid_t a = H5Aopen(d, "offset", H5P_DEFAULT);
        H5Aread(a, H5T_NATIVE_DOUBLE, &offset);
        H5Aclose(a);
        a = H5Aopen(d, "step", H5P_DEFAULT);
        H5Aread(a, H5T_NATIVE_DOUBLE, &step);
        H5Aclose(a);
        EXPECT_DOUBLE_EQ(offset, 0.001 * 10) << "Y0 and YStep of a +-10 V range";
        EXPECT_DOUBLE_EQ(step, 10.0 / 30000.0);
        H5Sclose(space);
        H5Dclose(d);
    }
    // H5Lexists gives a positive number for a link that exists, 0 for one that does not, and a
    // negative one on an error. Channel 2 was not enabled and must have no dataset.
    EXPECT_LE(H5Lexists(f, "ch2", H5P_DEFAULT), 0);
    double rate = 0;
    // The sampling rate belongs to the whole sweep and is an attribute of the file's root, while
    // offset and step belong to the datasets of their channels.
    hid_t a = H5Aopen(f, "sample_rate", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &rate);
    H5Aclose(a);
    EXPECT_DOUBLE_EQ(rate, 1e6);
    // The HDF5 library keeps a file open until every object in it is closed, so the datasets,
    // dataspaces and attributes above are closed first. After this the plot command opens the file
    // by itself.
    H5Fclose(f);

    ExpectPictureOfChannels1And3(png);
    // The plot command draws the same picture from the file.
    const fs::path again = dir_ / "again.png";
    Outcome p = Ctl("plot '" + h5.string() + "' '" + again.string() + "'");
    ASSERT_EQ(p.exit, kOk) << p.err;
    // QImage compares the picture's content, not its file. A picture that failed to load cannot
    // slip through as equal, because the check above already requires the first one to load.
    EXPECT_TRUE(QImage(QString::fromStdString(again.string())) == QImage(QString::fromStdString(png.string())));

    // And a CSV file: its channels named "Ch NN" keep their channels' colours.
    const fs::path csv = dir_ / "sweep.csv", fromCsv = dir_ / "csv.png";
    r = Ctl("acquire IES2000010 --channels 1,3 --samples 2000 --rate 1e6 --trigger manual --format csv --out '" +
            csv.string() + "'");
    ASSERT_EQ(r.exit, kOk) << r.err;
    p = Ctl("--json plot '" + csv.string() + "' '" + fromCsv.string() + "'");
    ASSERT_EQ(p.exit, kOk) << p.err;
    // The path is matched together with its key and the space after the colon, so the check
    // depends on how the JSON is laid out and not only on its values.
    EXPECT_TRUE(Has(p.out, "\"picture\": \"" + fromCsv.string() + "\"")) << p.out;
    ExpectPictureOfChannels1And3(fromCsv);
}

TEST_F(Korax3300Ctl, AcquireIntoStandardOutput) {
    StartSimulator({Mainframe("IES2000011")});
    // Both ways of naming standard output must behave alike: the samples go there and the messages
    // move to standard error.
    for (const char* target : {"-", "/dev/stdout"}) {
        Outcome r = Ctl(std::string("acquire IES2000011 --channels 2 --samples 100 --trigger manual --out ") + target);
        ASSERT_EQ(r.exit, kOk) << target << "\n" << r.err;
        // rfind with position 0 tests whether the text begins with the header, so a message
        // printed ahead of the data fails.
        EXPECT_EQ(r.out.rfind("Time (s),Ch 02 (V)\n", 0), 0u) << target << ": only the data on standard output\n"
                                                              << r.out.substr(0, 200);
        // One header line and 100 sample lines make 101 line ends; a message mixed into the data
        // or a missing last line end would change the count.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 101) << target;
        EXPECT_TRUE(Has(r.err, std::string("wrote ") + target + ": 100 samples of channel 2")) << r.err;
        EXPECT_TRUE(Has(r.err, "samples per channel")) << "the program's own lines on standard error";
    }
    struct stat st;
    // lstat looks at the link itself, whereas stat would follow it. A program that wrote a new
    // file and renamed it over the target would have replaced the link with a regular file.
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdout is written through, never replaced";
}

TEST_F(Korax3300Ctl, AcquireChecksItsFilesAndTriggerBeforeTheSweep) {
    StartSimulator({Mainframe("IES2000012")});
    // An existing folder for the row that names it as the output file.
    fs::create_directory(dir_ / "folder");
    const std::string out = " --out '" + (dir_ / "x.csv").string() + "'";
    struct Case {
        std::string arguments;
        std::string err;
        bool connects;  // the check needs the channel's range from the mainframe
    } cases[] = {
        {" --out /nonexistent/x.csv", "cannot write /nonexistent/x.csv: its folder /nonexistent", false},
        {" --out '" + (dir_ / "folder").string() + "'", "it is a folder", false},
        {" --format xml" + out, "--format takes csv or hdf5: xml", false},
        {" --csv a.csv --out b.csv", "--csv FILE is --format csv --out FILE", false},
        {" --out - --plot '" + (dir_ / "p.png").string() + "'", "--plot draws the picture from the file", false},
        {out + " --plot /nonexistent/p.png", "cannot write /nonexistent/p.png", false},
        {" --json --out -", "--out - writes the data to standard output", false},
        {" --scale 1:0" + out, "--scale takes CH:MULTIPLIER[:OFFSET[:UNITS]]", false},
        {" --trigger 1:15" + out, "--trigger 1:15: the level 15 V lies outside the range of channel 1, -10 to 10 V",
         true},
    };
    for (const Case& c : cases) {
        // The unusual length 12345 serves as a mark: if it turns up in the recorder, the command's
        // settings reached the device before the command was refused.
        Outcome r = Ctl("acquire IES2000012 --samples 12345" + c.arguments);
        EXPECT_EQ(r.exit, kUsage) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.arguments << "\n" << r.err;
        korax3300sim::RecorderStatus device;
        ASSERT_EQ(sim_->Recorder(0, &device), "");
        // The simulator serves all rows, so its count of sweeps has to stay 0 throughout; a sweep
        // started by one row would show in every later one too.
        EXPECT_EQ(device.sweeps, 0u) << c.arguments << ": no acquisition ran";
        // The level check needs the channel's range, which is read from the mainframe, so for that
        // row only the absence of a sweep is required.
        if (!c.connects) {
            EXPECT_NE(device.sweepLength, 12345) << c.arguments << ": refused before the mainframe";
        }
    }
    // Several rows name this file and are refused for another reason, so finding it would mean
    // that an output was created before the checks were finished.
    EXPECT_FALSE(fs::exists(dir_ / "x.csv"));

    // With a user scaling the range is in the channel's own units, and so is the trigger level.
    Outcome r = Ctl("acquire IES2000012 --samples 200 --scale 1:2:1:kV --trigger 1:15 --out '" +
                    (dir_ / "scaled.csv").string() + "'");
    ASSERT_EQ(r.exit, kOk) << r.out << r.err;
    // The scaling multiplies by 2 and adds 1: -10 V becomes -19 kV and 10 V becomes 21 kV. A level
    // of 15 kV stands for (15 - 1) / 2 = 7 V at the input and is accepted, though a plain 15 V was
    // refused above. Channel 2 has no scaling and keeps its range.
    EXPECT_TRUE(Has(r.out, "Ch 01   recording -19 to 21 kV, trigger basic at 15 kV rising")) << r.out;
    EXPECT_TRUE(Has(r.out, "Ch 02   recording -10 to 10 V")) << r.out;
    EXPECT_EQ(Read(dir_ / "scaled.csv").rfind("Time (s),Ch 01 (kV),Ch 02 (V)", 0), 0u);
}

TEST_F(Korax3300Ctl, AcquireFailuresEndPromptlyAndSayWhy) {
    struct Case {
        const char* what;
        std::string arguments;
        // The first sets a fault before the program starts; the second acts once the program
        // reports that it is waiting for the trigger. A row uses one of them and leaves the other
        // empty.
        std::function<void(korax3300sim::Simulator&)> before, during;
        int exit;
        std::string err;
        double bound;  // seconds from the start, or from `during`; it used to take 61 s and 18 s
    } cases[] = {
        {"a trigger status read answered with an error", "--trigger manual",
         [](auto& s) { s.Set(0, "error", "0x30B8:0x4002"); }, {}, kFailed,
         "the acquisition ended without a sweep: sweep 1 failed: reading the trigger status (request 0x30B8): "
         "the mainframe answered with the error reply 0x4002 (0x81004002)",
         30},
        {"a write position read answered with an error", "--trigger manual",
         [](auto& s) { s.Set(0, "error", "0x1034:0x4002"); }, {}, kFailed,
         "reading the write position of channel 1 (request 0x1034)", 30},
        {"the cable pulled while the trigger is awaited", "", {}, [](auto& s) { s.Detach(0); }, kConnectionLost,
         "KORAX3300_IES2000013 went away during the acquisition", 12},
        {"the cable pulled during the sample read", "--trigger manual",
         [](auto& s) { s.Set(0, "pull-at", "0x1034:3"); }, {}, kConnectionLost,
         "KORAX3300_IES2000013 went away during the acquisition: sweep 1 failed: reading the samples of channel 1",
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault set for one row must not reach the next, so each row gets a new simulator. The
        // old one is stopped first; in the first round there is none yet.
        if (sim_) sim_->Stop();
        // The trigger never comes by itself, so the row without --trigger manual stays in its wait
        // until the cable is pulled. The other rows trigger by hand and get as far as the reads
        // that are made to fail.
        StartSimulator({Mainframe("IES2000013", [](auto& m) { m.acquisition.triggerDelayMs.reset(); })});
        if (c.before) c.before(*sim_);
        auto since = std::chrono::steady_clock::now();
        // Start is used instead of Ctl because it returns while the program runs, which leaves
        // room to pull the cable in the middle.
        Running ctl = Start("acquire IES2000013 --samples 1000 " + c.arguments + " --out '" +
                            (dir_ / "failed.csv").string() + "'");
        if (c.during) {
            ASSERT_TRUE(Eventually([&] { return Has(Read(ctl.out), "waiting for the trigger"); })) << Read(ctl.err);
            // The clock starts again at the moment of the fault, so the time for starting up and
            // connecting does not count against the bound.
            since = std::chrono::steady_clock::now();
            c.during(*sim_);
        }
        double seconds = 0;
        // Wait measures from the given moment to the end of the program and hands the time back
        // through its last argument.
        Outcome r = Wait(ctl, since, &seconds);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
        EXPECT_LT(seconds, c.bound);
        // A failed acquisition must leave no file behind, neither an empty one nor one with part
        // of the samples, since a later reader could take it for a complete sweep.
        EXPECT_FALSE(fs::exists(dir_ / "failed.csv"));
    }
}

TEST_F(Korax3300Ctl, SendWithoutAWaitShowsTheDriversEmptyReply) {
    // The driver's own 25 s decide: what the user sees of a lost reply is its empty reply.
    StartSimulator({Mainframe("IES2000014")});
    // The request reaches the simulator and is then left without a reply.
    ASSERT_EQ(sim_->Set(0, "drop", "0x1F00"), "");
    // No --wait is given, so this command takes the full 25 s. It ends with the same exit code as
    // a --wait that runs out, but the message differs, because here an empty reply cannot tell a
    // time-out from a closed connection.
    Outcome r = Ctl("send IES2000014 0x1F00 --string ''");
    EXPECT_EQ(r.exit, kTimedOut) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "KORAX3300_IES2000014 sent no reply (the device's 25 s passed, or the connection closed)"))
        << r.err;
}

}  // namespace

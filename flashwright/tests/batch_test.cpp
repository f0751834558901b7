// The batch mode in-process against the network driver double: choosing mainframes, parallel
// sessions, each question answered by a flag or refusing its mainframe, results and exit codes,
// the report, the dry run, the phases' bounds and the history.
#include "batch_mode.h"
#include "batch_report.h"
#include "engine_fixture.h"
#include "upgrade_history.h"

#include "patience.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <cstring>
#include <sstream>
#include <thread>

namespace flashwright::test {
namespace {

using json = nlohmann::ordered_json;

// Runs whole batch sessions inside the test process against a simulated driver, then checks what
// they print, report, record and do to the mainframes. Each BatchTest case puts mainframes on
// `net`, calls Batch with its extra arguments and compares the returned Outcome with the double's
// own records of loads, reboots and connections. Batch always passes package_, so a case that
// needs other rules replaces it before the call. Cases with a table clear `net` at the start of
// each row. The last two tests need no driver: they check argument parsing, the ranking of exit
// codes and the escaping of texts for JSON.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

class BatchTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // CPU.Boot is offered at 1.5, the version AddMainframe gives every mainframe, so with this
        // package CPU.Main alone decides what happens: 1.0 is upgraded to 2.0.7, 2.0.7 is up to
        // date and 3.0 is a downgrade.
        package_ = Package(
            "[Info]\nSystemType=Castrel\nVersion=2\n[CPU.Main]\nVersion=2.0.7\nFile=fw.hex\n"
            "[CPU.Boot]\nVersion=1.5\nFile=fw.hex\n",
            {{"fw.hex", kHex}});
    }

    void AddMainframe(const std::string& address, const std::string& name, const std::string& main = "1.0",
                      const std::function<void(netdouble::Mainframe&)>& change = {}) {
        netdouble::Mainframe m = Mainframe(address, name, {{{"CPU", "Main", main}, {"CPU", "Boot", "1.5"}}});
        // Made on the local copy before the mainframe is added, so a session never meets it
        // without its password, failure or hang.
        if (change) change(m);
        net->AddMainframe(m);
    }

    struct Outcome {
        int code;
        std::string out, err;
        json report;
        // The report's entry of a mainframe (null when it has none).
        json Mainframe(const std::string& entry) const {
            // This method is const, so operator[] cannot create a missing key: a report that is an
            // object must hold "mainframes", and each of those an "entry".
            if (report.is_object())
                for (const json& m : report["mainframes"])
                    if (m["entry"] == entry) return m;
            return nullptr;
        }
    };
    // Runs one batch as the command line would: the arguments go through the real parser, then the
    // bounds are shortened, then RunBatch works on streams held in memory. Arguments the parser
    // does not accept give code -1 with its error in `err`, and nothing is run.
    Outcome Batch(std::vector<std::string> args, const std::string& input = "",
                  const std::function<void(BatchOptions&)>& change = {}) {
        // The fixed --json stands before the case's own arguments, so a case can name another
        // target, as the test of the report on standard output does with "--json -".
        std::vector<std::string> all = {"flashwright", "--batch", package_, "--json", Path("report.json")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<const char*> argv;
        // The pointers lead into the strings of `all`, which must not change from here on.
        for (const std::string& a : all) argv.push_back(a.c_str());
        BatchOptions options;
        std::string error;
        if (!ParseBatchArguments(static_cast<int>(argv.size()), argv.data(), &options, &error))
            return {-1, "", error, nullptr};
        // Set after parsing, so a --settle among the arguments has no effect here; the default of
        // 5000 ms would slow every case. `change` runs last and can override these values.
        options.bounds.settleMs = 200;
        options.bounds.discoveryMs = 2000;
        options.bounds.installingTicks = installingTicks;
        if (change) change(options);
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        std::FILE* out = open_memstream(&outText, &outSize);
        std::FILE* err = open_memstream(&errText, &errSize);
        std::istringstream in(input);
        // Otherwise a run that writes no report would be judged by the report of the run before
        // it.
        fs::remove(Path("report.json"));
        BatchIo io;
        io.out = out;
        io.err = err;
        io.in = &in;
        const int code = RunBatch(options, io);
        // open_memstream brings the pointer and the size up to date only on a flush or close, so
        // both streams are closed before the texts are copied. The buffers then belong to this
        // function and are freed below.
        std::fclose(out);
        std::fclose(err);
        // Parsed without exceptions: an unparsable report becomes a discarded value, for which
        // is_object() is false.
        Outcome o{code, std::string(outText, outSize), std::string(errText, errSize),
                  json::parse(ReadText(Path("report.json")), nullptr, false)};
        std::free(outText);
        std::free(errText);
        return o;
    }

    // Every line of the history must be readable here. A test that damages the file has to call
    // ReadHistory itself.
    std::vector<HistoryEntry> History() {
        std::vector<HistoryEntry> attempts;
        size_t skipped = 0;
        std::string error;
        EXPECT_EQ(ReadHistory(HistoryPath(), &attempts, &skipped, &error), S_OK) << error;
        EXPECT_EQ(skipped, 0u);
        return attempts;
    }

    std::string package_;
    // The number of one-second ticks a session waits for a rebooted mainframe. The default equals
    // kInstallingTicks; a case that expects a mainframe to stay away lowers it so as not to wait
    // two minutes.
    int installingTicks = 121;
};

TEST_F(BatchTest, UpgradesMainframesSideBySideAndChecksThemAfterTheirReboot) {
    AddMainframe("10.0.0.5", "CAS-1");
    AddMainframe("10.0.0.6", "CAS-2", "1.0", [](auto& m) { m.loadMs = 50; });
    net->LoadsMeet(2);  // each load waits until both have started: they run side by side
    const Outcome o = Batch({"--all"});
    EXPECT_EQ(o.code, kBatchExitOk) << o.out << o.err;
    EXPECT_EQ(net->MostConnectedAtOnce(), 2);
    const auto reboots = net->Reboots();
    // Compared as sets because the sessions run in parallel and either mainframe may reboot first.
    EXPECT_EQ(std::set<std::string>(reboots.begin(), reboots.end()), (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
    for (const char* address : {"10.0.0.5", "10.0.0.6"}) {
        const netdouble::Mainframe m = net->Get(address);
        // modules[0][0] is the CPU.Main that AddMainframe put first in the first slot. The
        // package's "2.0.7" reads 2.00.0007 once Text() has padded it.
        EXPECT_EQ(CImageVersion(m.modules[0][0].major, m.modules[0][0].minor, m.modules[0][0].build).Text(),
                  "2.00.0007");
    }
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): upgraded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Slot 1 CPU.Main: 1.00 -> 2.00.0007, upgraded, reports 2.00.0007 after the reboot"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("10.0.0.6 ( CAS-2 ): uploading"), std::string::npos) << o.out;  // plain progress lines
    // The report: per mainframe and image, the old and new version, the result and the reason.
    ASSERT_TRUE(o.report.is_object());
    EXPECT_EQ(o.report["exitCode"], 0);
    EXPECT_EQ(o.report["state"], "done");
    const json m = o.Mainframe("10.0.0.5 ( CAS-1 )");
    ASSERT_TRUE(m.is_object()) << o.report.dump(2);
    EXPECT_EQ(m["result"], "upgraded");
    EXPECT_EQ(m["rebooted"], true);
    EXPECT_GT(m["uploadBoundSeconds"].get<int>(), 0);
    // ordered_json compares objects as ordered lists, so this fixes the order of the keys as well
    // as their values, and fails when a key is added.
    EXPECT_EQ(m["images"][0],
              (json{{"slot", "Slot 1"}, {"moduleType", "CPU"}, {"image", "Main"}, {"file", "fw.hex"},
                    {"oldVersion", "1.00"}, {"newVersion", "2.00.0007"}, {"versionAfter", "2.00.0007"},
                    {"result", "upgraded"}, {"reason", ""}}));
    EXPECT_EQ(m["images"][1]["result"], "up to date");
    // The run's bound is the sum of the bounds of its phases, each printed.
    const json& b = o.report["bounds"];
    // The phases of a single mainframe count twice although the two sessions ran side by side: the
    // run's bound is a plain sum over the mainframes. The upload bounds are added one by one
    // because each mainframe reports its own.
    const double sum = b["settleSeconds"].get<double>() + b["discoverySeconds"].get<double>() +
                       2 * (b["logOnSeconds"].get<double>() + b["rebootSeconds"].get<double>() +
                            b["verifySeconds"].get<double>() + b["teardownSeconds"].get<double>()) +
                       o.Mainframe("10.0.0.5 ( CAS-1 )")["uploadBoundSeconds"].get<double>() +
                       o.Mainframe("10.0.0.6 ( CAS-2 )")["uploadBoundSeconds"].get<double>();
    EXPECT_NEAR(b["runSeconds"].get<double>(), sum, 2.0);
    // Null because no --timeout was given.
    EXPECT_TRUE(b["timeoutSeconds"].is_null());
    EXPECT_EQ(o.report.dump().find("upgrader"), std::string::npos);  // no password in the report
    // Each mainframe is one attempt in the history: its upload's start and its end.
    const std::vector<HistoryEntry> history = History();
    ASSERT_EQ(history.size(), 2u);
    for (const HistoryEntry& e : history) {
        EXPECT_EQ(e.event, kHistoryEnded);
        EXPECT_EQ(e.mode, "batch");
        EXPECT_EQ(e.mainframe.result, "upgraded");
        EXPECT_EQ(e.mainframe.images[0].oldVersion, "1.00");
        EXPECT_EQ(e.mainframe.images[0].newVersion, "2.00.0007");
    }
    EXPECT_EQ(ReadText(HistoryPath()).find("upgrader"), std::string::npos);
}

TEST_F(BatchTest, EachQuestionIsAFlagOrARefusal) {
    struct Case {
        const char* what;
        std::string main;  // the mainframe's CPU.Main version
        std::string password;
        std::vector<std::string> args;
        std::string input;
        int code;
        // Looked for directly after "address ( name ): ", so it may be just the beginning of the
        // printed line.
        const char* result;
        // Stands for the reboot too: a row expects either both a load and a reboot or neither.
        bool loaded;
    } cases[] = {
        {"a downgrade without --allow-downgrade",
         "3.0",
         "upgrader",
         {},
         "",
         kBatchExitRefused,
         "refused (the downgrade of Slot 1 CPU.Main from 3.00 to 2.00.0007 was not confirmed)",
         false},
        {"a downgrade with --allow-downgrade", "3.0", "upgrader", {"--allow-downgrade"}, "", kBatchExitOk, "upgraded", true},
        {"a password needed, none given", "1.0", "lab pass", {}, "", kBatchExitPassword, "password missing", false},
        {"a password needed and given",
         "1.0",
         "lab pass",
         {"--password-stdin"},
         "lab pass\n",
         kBatchExitOk,
         "upgraded",
         true},
        {"a wrong password given",
         "1.0",
         "lab pass",
         {"--password-stdin"},
         "other\n",
         kBatchExitPassword,
         "password refused (the mainframe did not accept the log-on with the password given",
         false},
        {"already up to date", "2.0.7", "upgrader", {}, "", kBatchExitOk, "up to date", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        // The password of the first rows is accepted without one being given. The other one has to
        // arrive through --password-stdin, which is what separates "password missing" from
        // "password refused".
        AddMainframe("10.0.0.5", "CAS-1", c.main, [&](auto& m) { m.password = c.password; });
        const Outcome o = Batch(c.args, c.input);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        EXPECT_NE(o.out.find(std::string("10.0.0.5 ( CAS-1 ): ") + c.result), std::string::npos) << o.out;
        EXPECT_EQ(net->Loads().empty(), !c.loaded);
        EXPECT_EQ(net->Reboots().empty(), !c.loaded);
        // Checked in every row, also where the password was read from the input: neither the
        // output nor the report may repeat it.
        EXPECT_EQ(o.out.find("lab pass"), std::string::npos);
        EXPECT_EQ(o.report.dump().find("lab pass"), std::string::npos);
    }
}

TEST_F(BatchTest, ResultsSayWhatHappenedToEachMainframe) {
    struct Case {
        const char* what;
        // Called after net->Clear(), so each row starts from an empty network and adds just the
        // mainframes it needs.
        std::function<void()> script;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"one upload fails, the other mainframe finishes",
         [&] {
             // {0, 0} is the position of slot and image, here CPU.Main, the one image this package
             // has to load. The other mainframe must still finish, while the exit code tells of
             // the failure.
             AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.failing = {{0, 0}}; });
             AddMainframe("10.0.0.6", "CAS-2");
         },
         {"--all"},
         kBatchExitFailed,
         {"10.0.0.5 ( CAS-1 ): upload failed (an image's load failed)", "CPU.Main: 1.00 -> 2.00.0007, failed",
          "10.0.0.6 ( CAS-2 ): upgraded"}},
        {"a mainframe that does not come back",
         [&] { AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.comesBack = false; }); },
         {},
         kBatchExitFailed,
         {"10.0.0.5 ( CAS-1 ): verification failed (the mainframe did not come back within 1 s of its reboot)"}},
        {"a named mainframe not found says what was found; the other is chosen by its name",
         [&] { AddMainframe("10.0.0.5", "CAS-1"); },
         {"--mainframe", "cas-1", "--mainframe", "10.9.9.9"},
         kBatchExitUnreachable,
         {"10.0.0.5 ( CAS-1 ): upgraded", "10.9.9.9: unreachable (not found:", "found: 10.0.0.5 ( CAS-1 )"}},
        {"several mainframes without a choice", [&] {
             AddMainframe("10.0.0.5", "CAS-1");
             AddMainframe("10.0.0.6", "CAS-2");
         }, {}, kBatchExitNotStarted, {}},
        {"no mainframe", [] {}, {"--all"}, kBatchExitNotStarted, {}},
        {"not rebooted: loaded, reboot pending, never the package's versions",
         [&] { AddMainframe("10.0.0.5", "CAS-1"); },
         {"--no-reboot"},
         kBatchExitRebootPending,
         {"10.0.0.5 ( CAS-1 ): loaded, reboot pending (loaded, reboot pending, not verified",
          "CPU.Main: 1.00 -> 2.00.0007, loaded"}},
    };
    // One tick is one second, hence "within 1 s" in the row whose mainframe stays away. The
    // mainframes that do return must manage it within that second as well.
    installingTicks = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        c.script();
        const Outcome o = Batch(c.args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        for (const std::string& line : c.lines) EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
        EXPECT_EQ(o.out.find("has the package's versions"), std::string::npos);
        // A run that never started leaves its reason on standard error, as there are no mainframe
        // lines to carry it, but it still writes a report with the exit code.
        if (c.code == kBatchExitNotStarted) {
            EXPECT_TRUE(net->Loads().empty());
            EXPECT_FALSE(o.err.empty());
        }
        ASSERT_TRUE(o.report.is_object());
        EXPECT_EQ(o.report["exitCode"], c.code);
    }
    // Holds only while the --no-reboot row stays last, since earlier rows do reboot mainframes.
    // Put new rows before it.
    EXPECT_TRUE(net->Reboots().empty());  // the last case: --no-reboot
}

TEST_F(BatchTest, ADriverWithOneConnectionMakesTheSessionsTakeTurns) {
    net->OneConnectionAtATime(true);
    // The second mainframe logs on first and its plan fails (the package has no DSP family)
    // while it holds the connection, which it lets go slowly: the first must get it after.
    net->AddMainframe(Mainframe("10.0.0.6", "CAS-2", {{{"DSP", "Code", "1.0"}}}));
    net->Update("10.0.0.6", [](auto& m) { m.disconnectMs = 300; });
    AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.firstConnectWaitsForOther = true; });
    const Outcome o = Batch({"--all"});
    // The refused mainframe decides the exit code although the other one was upgraded.
    EXPECT_EQ(o.code, kBatchExitRefused) << o.out << o.err;
    EXPECT_EQ(net->MostConnectedAtOnce(), 1);
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): upgraded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("10.0.0.6 ( CAS-2 ): refused (Couldn't find an image for module DSP"), std::string::npos)
        << o.out;
    // Proves that this session really met the busy driver. Without the check the test would also
    // pass if the two sessions had merely run one after the other.
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): waiting for the driver's connection"), std::string::npos) << o.out;
    // A session that ended in a refusal must give up its connection too, or the driver's only one
    // would stay taken.
    EXPECT_EQ(net->ConnectedNow(), 0);
}

TEST_F(BatchTest, OnceTheDriverRefusedAConnectTheSessionsWaitForTheirTurnWithoutTrying) {
    net->OneConnectionAtATime(true);
    for (int i = 1; i <= 4; ++i)
        AddMainframe("10.0.0." + std::to_string(i), "CAS-" + std::to_string(i), "1.0", [](auto& m) { m.loadMs = 50; });
    const Outcome o = Batch({"--all"});
    EXPECT_EQ(o.code, kBatchExitOk) << o.out << o.err;
    EXPECT_EQ(net->MostConnectedAtOnce(), 1);
    // Each mainframe connected twice (log-on, versions after the reboot); a refusal came at most
    // once per mainframe, before the sessions knew the driver allows one connection.
    std::map<std::string, int> accepted, refused;
    // Picks the map by the outcome of the attempt, then counts under the address connected to.
    for (const netdouble::ConnectAttempt& a : net->Attempts()) ++(a.accepted ? accepted : refused)[a.parameters];
    for (int i = 1; i <= 4; ++i) {
        const std::string address = "10.0.0." + std::to_string(i);
        // operator[] makes a zero entry for an address without attempts, so a mainframe never
        // reached fails here as 0 against 2.
        EXPECT_EQ(accepted[address], 2) << address;
        // An upper limit and not an exact count: how many sessions learn of the single connection
        // by being refused depends on the timing of the threads.
        EXPECT_LE(refused[address], 1) << address;
    }
}

TEST_F(BatchTest, OnceMessagesAndRefusalsAreEachMainframesOwn) {
    // Message 3 is a "once" message: each mainframe's report carries it. The second mainframe
    // is refused by DoNotUpgradeFrom: its images are not loaded because it was refused, not
    // because the package had none for them.
    package_ = Package(
        "[Info]\nSystemType=Castrel\nVersion=2\n[CPU.Main]\nVersion=2.0.7\nFile=fw.hex\n"
        "[CPU.Boot]\nVersion=1.6\nFile=fw.hex\n[DoNotUpgradeFrom]\nCount=1\nVersion1=3.1\n"
        "[VersionCheck1]\nCPU.Main=LT (2.0); Message(3)\n[Messages]\n3=once; \"Read the notes\"\n",
        {{"fw.hex", kHex}});
    // CPU.Main 1.0 is below 2.0, so the rule "LT (2.0)" runs Message(3) for this mainframe and the
    // next. With one set of marks for the whole process, only the first of them would get the
    // note.
    AddMainframe("10.0.0.5", "CAS-1");
    AddMainframe("10.0.0.6", "CAS-2");
    AddMainframe("10.0.0.7", "CAS-3", "1.0", [](auto& m) {
        // Read as protocol 3, 1. The package's entry 3.1 names no build, so it matches whatever
        // the build is.
        m.configurationXml = "<Configuration><CommunicationProtocolVersion>3.1</CommunicationProtocolVersion></Configuration>";
    });
    const Outcome o = Batch({"--all"});
    EXPECT_EQ(o.code, kBatchExitRefused) << o.out << o.err;
    for (const char* entry : {"10.0.0.5 ( CAS-1 )", "10.0.0.6 ( CAS-2 )"}) {
        const json m = o.Mainframe(entry);
        EXPECT_EQ(m["result"], "upgraded") << entry;
        EXPECT_NE(m["notes"].dump().find("Read the notes"), std::string::npos) << m.dump(2);
    }
    const json refused = o.Mainframe("10.0.0.7 ( CAS-3 )");
    EXPECT_EQ(refused["result"], "refused");
    EXPECT_NE(refused["reason"].get<std::string>().find("DoNotUpgradeFrom"), std::string::npos);
    // Two, because this package offers CPU.Boot at 1.6 against the mainframe's 1.5: both images
    // were due, and both must give the refusal as their reason.
    ASSERT_EQ(refused["images"].size(), 2u);
    for (const json& image : refused["images"]) {
        EXPECT_EQ(image["result"], "not loaded") << image.dump();
        EXPECT_EQ(image["reason"], "the mainframe was refused") << image.dump();
        // The version the package offers is still reported, which shows that an image had been
        // found for the module.
        EXPECT_FALSE(image["newVersion"].get<std::string>().empty());
    }
}

TEST_F(BatchTest, ADryRunPlansAndPrintsButLoadsAndRebootsNothing) {
    AddMainframe("10.0.0.5", "CAS-1");
    // Already at the package's version, so even a dry run must say "up to date" and not "would
    // upgrade".
    AddMainframe("10.0.0.6", "CAS-2", "2.0.7");
    const Outcome o = Batch({"--all", "--dry-run"});
    EXPECT_EQ(o.code, kBatchExitOk) << o.out << o.err;
    EXPECT_TRUE(net->Loads().empty());
    EXPECT_TRUE(net->Reboots().empty());
    // A dry run still connects to read the versions, so it has to disconnect as well.
    EXPECT_EQ(net->ConnectedNow(), 0);
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): would upgrade (1 image would be loaded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Slot 1 CPU.Main: 1.00 -> 2.00.0007, would upgrade"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("10.0.0.6 ( CAS-2 ): up to date"), std::string::npos) << o.out;
    EXPECT_EQ(o.report["dryRun"], true);
    EXPECT_EQ(o.Mainframe("10.0.0.5 ( CAS-1 )")["images"][0]["result"], "would upgrade");
    EXPECT_FALSE(fs::exists(HistoryPath()));  // nothing was attempted
}

TEST_F(BatchTest, TheReportOnStandardOutputStandsAlone) {
    AddMainframe("10.0.0.5", "CAS-1");
    const Outcome o = Batch({"--json", "-"});
    EXPECT_EQ(o.code, kBatchExitOk) << o.err;
    // The whole output is parsed at once: a single progress line in it would make the result a
    // discarded value and not an object.
    const json report = json::parse(o.out, nullptr, false);  // nothing but the report
    ASSERT_TRUE(report.is_object()) << o.out;
    EXPECT_EQ(report["mainframes"][0]["result"], "upgraded");
    EXPECT_NE(o.err.find("10.0.0.5 ( CAS-1 ): upgraded"), std::string::npos) << o.err;  // progress and summary
    // "-" must be taken as standard output, not as the name of a file.
    EXPECT_FALSE(fs::exists(Path("-")));
}

TEST_F(BatchTest, APhaseThatHangsIsGivenUpAtItsBound) {
    struct Case {
        const char* what;
        std::function<void(BatchOptions&)> change;
        const char* reason;
    } cases[] = {
        {"the log-on's bound", [](BatchOptions& o) { o.bounds.logOnMs = 300; }, "its log-on did not end within"},
        {"the run's --timeout", [](BatchOptions& o) { o.timeoutMs = 500; }, "the run's --timeout of 0.5 s ran out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.hangs = true; });
        fs::remove(Path("report.json"));  // the last case's report must not let this hang go
        // The hang is let go only once the report says the mainframe was given up: the bound,
        // not the release, ended its wait.
        std::thread release([&] {
            korax_test::WaitUntil([&] {
                // Read while the batch is still running, so the file may be missing or half
                // written. The parse does not throw then, and the next poll tries again.
                const json r = json::parse(ReadText(Path("report.json")), nullptr, false);
                // The size is tested before the first element is read, as a const array must not
                // be indexed past its end.
                return r.is_object() && r["mainframes"].size() == 1 && r["mainframes"][0]["result"] == "timed out";
            });
            net->ReleaseHangs();
        });
        const Outcome o = Batch({}, "", c.change);
        // Joined before the checks: the thread works on the fixture by reference, and destroying a
        // std::thread that is still joinable ends the process.
        release.join();
        EXPECT_EQ(o.code, kBatchExitUnreachable) << o.out << o.err;
        const json m = o.Mainframe("10.0.0.5 ( CAS-1 )");
        EXPECT_EQ(m["result"], "timed out");
        EXPECT_EQ(m["phase"], "log-on");
        EXPECT_NE(m["reason"].get<std::string>().find(c.reason), std::string::npos) << m.dump(2);
        EXPECT_TRUE(net->Loads().empty());
        // The history file is not removed between the rows, so the last entry is the one that
        // belongs to this row.
        EXPECT_EQ(History().back().mainframe.result, "timed out");
    }
}

TEST_F(BatchTest, TheHistoryKeepsEveryAttemptAndSkipsACutLine) {
    AddMainframe("10.0.0.5", "CAS-1");
    ASSERT_EQ(Batch({}).code, kBatchExitOk);
    // A crash while a line was written leaves it cut; the next run appends after it.
    {
        std::ofstream cut(HistoryPath(), std::ios::app | std::ios::binary);
        // Written without a line end, so the next run has to begin a line of its own. Joined to
        // this remainder, its first record would be lost as well.
        cut << "{\"time\": \"2025-01-01T00:00:00Z\", \"attempt\": \"x\", \"ev";
    }
    // The simulated mainframe kept the version loaded by the first run, so this one finds nothing
    // to load but still counts as an attempt.
    ASSERT_EQ(Batch({}).code, kBatchExitOk);  // up to date now
    std::vector<HistoryEntry> attempts;
    size_t skipped = 0;
    std::string error;
    // Called directly because History() fails on any skipped line, and here exactly one is
    // expected.
    ASSERT_EQ(ReadHistory(HistoryPath(), &attempts, &skipped, &error), S_OK);
    EXPECT_EQ(skipped, 1u);
    ASSERT_EQ(attempts.size(), 2u) << ReadText(HistoryPath());
    EXPECT_EQ(attempts[0].mainframe.result, "upgraded");
    EXPECT_EQ(attempts[1].mainframe.result, "up to date");
    EXPECT_NE(attempts[0].attempt, attempts[1].attempt);
}

TEST(BatchArguments, Parse) {
    const fs::path dir = fs::temp_directory_path();
    const std::string folder = dir.string();
    struct Case {
        std::vector<const char*> args;
        bool ok;
        std::string error;
    } cases[] = {
        {{"fw", "--batch", "p.sesw", "--mainframe", "A", "--mainframe", "B", "--json", "r.json", "--no-reboot"},
         true,
         ""},
        {{"fw", "-batch", "p.sesw", "--all", "--allow-downgrade", "--password-stdin", "--dry-run", "--settle", "2.5",
          "--timeout", "600", "--json", "-"},
         true,
         ""},
        {{"fw", "--batch"}, false, "--batch needs a package"},
        {{"fw", "--batch", "p.sesw", "--mainframe"}, false, "--mainframe needs a mainframe's serial number"},
        {{"fw", "--batch", "p.sesw", "--mainframe", ""}, false, "--mainframe needs a mainframe's serial number"},
        {{"fw", "--batch", "p.sesw", "--all", "--mainframe", "A"}, false, "--all and --mainframe exclude each other"},
        {{"fw", "--batch", "p.sesw", "--fast"}, false, "unknown argument --fast"},
        {{"fw", "--batch", "p.sesw", "extra"}, false, "unknown argument extra"},
        {{"fw", "--batch", "p.sesw", "--settle", "soon"}, false, "--settle soon: not a number of seconds"},
        {{"fw", "--batch", "p.sesw", "--timeout", "0"}, false, "--timeout needs more than 0 seconds"},
        {{"fw", "--batch", "p.sesw", "--json", ""}, false, "--json needs a file name"},
        {{"fw", "--batch", "p.sesw", "--json", folder.c_str()}, false, "--json " + folder + ": is a folder"},
        {{"fw", "--batch", "p.sesw", "--json", "/nonexistent/r.json"},
         false,
         "--json /nonexistent/r.json: the folder /nonexistent does not exist"},
    };
    for (const Case& c : cases) {
        BatchOptions o;
        std::string error;
        EXPECT_EQ(ParseBatchArguments(static_cast<int>(c.args.size()), c.args.data(), &o, &error), c.ok) << error;
        // Only the beginning is compared, so a row may leave out the rest of a long message. For
        // the rows that succeed the expected text is empty and this line checks nothing.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
    BatchOptions o;
    std::string error;
    const char* args[] = {"fw", "--batch", "p.sesw", "--mainframe", "A", "--mainframe", "B", "--settle", "2.5",
                          "--require-signature"};
    // The table looks at the return value and the error alone; this call checks what is stored in
    // the options. The 10 must follow the length of `args`.
    ASSERT_TRUE(ParseBatchArguments(10, args, &o, &error));
    EXPECT_EQ(o.package, "p.sesw");
    EXPECT_EQ(o.mainframes, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o.bounds.settleMs, 2500u);
    EXPECT_TRUE(o.requireSignature);
    EXPECT_FALSE(BatchOptions().requireSignature);  // unsigned packages go on as before
    EXPECT_EQ(BatchOptions().bounds.settleMs, 5000u);  // the documented default
    // Nine leaves out the last argument, which makes no difference to whether this is a batch
    // command line.
    EXPECT_TRUE(IsBatchCommandLine(9, args));
    // An export command also names a package, but without --batch it must not be taken for a batch
    // run.
    EXPECT_FALSE(IsBatchCommandLine(3, std::array<const char*, 3>{"fw", "p.sesw", "-exportbinary=X"}.data()));
}

TEST(BatchReport, ExitCodeOfSeveralResultsAndTextsThatAreNotUtf8) {
    auto code = [](std::vector<std::string> results, bool written = true) {
        std::vector<MainframeOutcome> m(results.size());
        // Only the result text is filled in, so the exit code has to follow from that text and
        // from `written`.
        for (size_t i = 0; i < results.size(); ++i) m[i].result = results[i];
        return BatchExitCodeOf(m, written);
    };
    // The gravest result decides, whatever its place in the list. These checks rank them upwards:
    // done, reboot pending, refused, password, unreachable, interrupted. A report that was not
    // written outranks an interruption, and a failed upload or verification outranks both that and
    // a refused package.
    EXPECT_EQ(code({"upgraded", "up to date"}), kBatchExitOk);
    EXPECT_EQ(code({"would upgrade"}), kBatchExitOk);
    EXPECT_EQ(code({"upgraded", "loaded, reboot pending"}), kBatchExitRebootPending);
    EXPECT_EQ(code({"refused", "loaded, reboot pending"}), kBatchExitRefused);
    EXPECT_EQ(code({"refused", "password missing"}), kBatchExitPassword);
    EXPECT_EQ(code({"password refused", "timed out"}), kBatchExitUnreachable);
    EXPECT_EQ(code({"unreachable", "interrupted"}), kBatchExitInterrupted);
    EXPECT_EQ(code({"interrupted"}, false), kBatchExitReport);
    EXPECT_EQ(code({"upgraded", "verification failed", "interrupted"}, false), kBatchExitFailed);
    EXPECT_EQ(code({"upgraded"}, false), kBatchExitReport);
    EXPECT_EQ(code({"package refused", "interrupted", "refused"}), kBatchExitPackageRefused);
    EXPECT_EQ(code({"package refused", "upload failed"}), kBatchExitFailed);

    struct Case {
        std::string in, out;
    } texts[] = {
        {"plain.sesw", "plain.sesw"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin1-\xE9.sesw", "latin1-\\xE9.sesw"},
        {"cut-\xE2\x82", "cut-\\xE2\\x82"},
        {"overlong-\xC0\xAF", "overlong-\\xC0\\xAF"},
        {"surrogate-\xED\xA0\x80", "surrogate-\\xED\\xA0\\x80"},
    };
    // Well-formed sequences of two to four bytes stay as they are; any other byte becomes a
    // visible \xHH. In the "cut-" row the third byte of the character is missing, so both bytes
    // left are escaped one by one.
    for (const Case& t : texts) EXPECT_EQ(JsonText(t.in), t.out) << t.in;
    BatchReport report;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "f" of "firmware" would become part of \xFF.
    report.package = "/lab/\xFF" "firmware.sesw";
    const json parsed = json::parse(BatchReportJson(report));
    EXPECT_EQ(parsed["package"], "/lab/\\xFFfirmware.sesw");
    // A report whose run has not ended has no exit code yet, and null keeps that apart from the 0
    // of a success.
    EXPECT_TRUE(parsed["exitCode"].is_null());
}

}  // namespace
}  // namespace flashwright::test

// The batch mode in-process against the network driver double: choosing mainframes, parallel
// sessions, each question answered by a flag or refusing its mainframe, failures, reboot and
// the check after it, the report and the exit code.
#include "batch_mode.h"
#include "engine_fixture.h"

#include <array>
#include <cstring>
#include <sstream>

namespace flashwright::test {
namespace {

// Runs the batch mode inside the test process against simulated mainframes and checks the exit
// code, the printed lines, the JSON report and the loads and reboots that the driver double
// recorded. The fixture packs an upgrade package, AddMainframe puts devices on the double, and
// Batch parses an argument list, runs it and gathers the results into an Outcome. A test must
// prepare the double before it calls Batch, because the run works on the state held in the
// fixture's shared net object. Argument parsing is also tested alone, without the fixture.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

class BatchTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The package's CPU.Main 2.0.7 is newer than the 1.0 that AddMainframe gives by default,
        // while CPU.Boot is 1.5 on both sides. A default run therefore upgrades one image and
        // reports the other as up to date.
        package_ = Package(
            "[Info]\nSystemType=Castrel\nVersion=2\n[CPU.Main]\nVersion=2.0.7\nFile=fw.hex\n"
            "[CPU.Boot]\nVersion=1.5\nFile=fw.hex\n",
            {{"fw.hex", kHex}});
    }

    // Adds a mainframe with a single slot whose CPU module has Main at index 0 and Boot at index
    // 1; tests use these indexes, as in modules[0][0] for Main. The change callback runs before
    // the mainframe is handed to the double, so a test can alter its fields first.
    void AddMainframe(const std::string& address, const std::string& name, const std::string& main = "1.0",
                      const std::function<void(netdouble::Mainframe&)>& change = {}) {
        netdouble::Mainframe m = Mainframe(address, name, {{{"CPU", "Main", main}, {"CPU", "Boot", "1.5"}}});
        if (change) change(m);
        net->AddMainframe(m);
    }

    // The code is RunBatch's exit code, or -1 when the arguments did not parse and nothing ran;
    // err then holds the parser's message instead of captured output.
    struct Outcome {
        int code;
        std::string out, err, json;
    };
    // Puts the program name, --batch and the package before the caller's arguments and a --json
    // path after them, parses the result as the program would, and runs it with input in place of
    // standard input.
    Outcome Batch(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> all = {"flashwright", "--batch", package_};
        all.insert(all.end(), args.begin(), args.end());
        const std::string json = Path("report.json");
        all.push_back("--json");
        all.push_back(json);
        std::vector<const char*> argv;
        // The argv entries point into the strings of all, so all must not grow or change between
        // here and the parse.
        for (const std::string& a : all) argv.push_back(a.c_str());
        BatchOptions options;
        std::string error;
        if (!ParseBatchArguments(static_cast<int>(argv.size()), argv.data(), &options, &error))
            return {-1, "", error, ""};
        options.quietMs = 200;
        options.discoveryMs = 2000;
        // Taken from the fixture, so a test can shorten the wait for a rebooting mainframe before
        // it calls Batch.
        options.installingTicks = installingTicks;
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        std::FILE* out = open_memstream(&outText, &outSize);
        std::FILE* err = open_memstream(&errText, &errSize);
        std::istringstream in(input);
        // A fixture may run several batches with the same report path. Removing the old report
        // keeps a run that writes none from being judged by the one before it.
        fs::remove(json);
        const int code = RunBatch(options, {out, err, &in, false});
        // The buffers and sizes of open_memstream are only up to date after a flush or close, so
        // both streams are closed before the texts are read.
        std::fclose(out);
        std::fclose(err);
        Outcome o{code, std::string(outText, outSize), std::string(errText, errSize), ReadText(json)};
        // The memory streams leave their buffers to the caller. The Outcome already has its own
        // copies, so they can be freed here.
        std::free(outText);
        std::free(errText);
        return o;
    }

    std::string package_;
    int installingTicks = 121;
};

TEST_F(BatchTest, UpgradesMainframesSideBySideAndChecksThemAfterTheirReboot) {
    AddMainframe("10.0.0.5", "CAS-1");
    AddMainframe("10.0.0.6", "CAS-2", "1.0", [](auto& m) { m.loadMs = 50; });
    net->LoadsMeet(2);  // each load waits until both have started: they run side by side
    const Outcome o = Batch({"--all"});
    EXPECT_EQ(o.code, kBatchExitOk) << o.out << o.err;
    // Confirms from the double's side that both sessions held a connection at the same time, which
    // the output alone would not prove.
    EXPECT_EQ(net->MostConnectedAtOnce(), 2);
    const auto reboots = net->Reboots();
    // Compared as sets, because the sessions run in parallel and either mainframe may reboot
    // first.
    EXPECT_EQ(std::set<std::string>(reboots.begin(), reboots.end()), (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
    for (const char* address : {"10.0.0.5", "10.0.0.6"}) {
        const netdouble::Mainframe m = net->Get(address);
        // Reads the version from the double itself, not from the program's report. The package's
        // 2.0.7 is shown as 2.00.0007: two digits for the minor number and four for the build.
        EXPECT_EQ(CImageVersion(m.modules[0][0].major, m.modules[0][0].minor, m.modules[0][0].build).Text(),
                  "2.00.0007");
    }
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): upgraded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Slot 1 CPU.Main: 1.00 -> 2.00.0007, upgraded, reports 2.00.0007 after the reboot"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("10.0.0.6 ( CAS-2 ): uploading"), std::string::npos) << o.out;  // plain progress lines
    // The report: per mainframe and image, the old and new version, the result and the reason.
    EXPECT_NE(o.json.find("\"exitCode\": 0"), std::string::npos) << o.json;
    EXPECT_NE(o.json.find("{\"slot\": \"Slot 1\", \"moduleType\": \"CPU\", \"image\": \"Main\", \"oldVersion\": "
                          "\"1.00\", \"newVersion\": \"2.00.0007\", \"versionAfter\": \"2.00.0007\", \"result\": "
                          "\"upgraded\", \"reason\": \"\"}"),
              std::string::npos)
        << o.json;
    // Boot is listed although nothing was loaded for it: 1.5 on the mainframe equals 1.5 in the
    // package, so old, new and final version are the same 1.05.
    EXPECT_NE(o.json.find("\"image\": \"Boot\", \"oldVersion\": \"1.05\", \"newVersion\": \"1.05\", \"versionAfter\": "
                          "\"1.05\", \"result\": \"up to date\""),
              std::string::npos)
        << o.json;
    EXPECT_EQ(o.json.find("upgrader"), std::string::npos);  // no password in the report
}

// Batch mode cannot ask, so a question without a matching flag ends that mainframe's upgrade. A
// missing password gives "skipped" and a wrong one "refused", but both end with the refused exit
// code. A mainframe that already has 2.0.7 counts as success without a load.
TEST_F(BatchTest, EachQuestionIsAFlagOrARefusal) {
    struct Case {
        const char* what;
        std::string main;  // the mainframe's CPU.Main version
        std::string password;
        std::vector<std::string> args;
        std::string input;
        int code;
        const char* result;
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
        {"a downgrade with --allow-downgrade",
         "3.0",
         "upgrader",
         {"--allow-downgrade"},
         "",
         kBatchExitOk,
         "upgraded",
         true},
        {"a password needed, none given", "1.0", "lab pass", {}, "", kBatchExitRefused, "skipped", false},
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
         kBatchExitRefused,
         "refused (the mainframe did not accept the log-on with the password given)",
         false},
        {"already up to date", "2.0.7", "upgrader", {}, "", kBatchExitOk, "up to date", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clear must also forget the recorded loads and reboots: the case after a successful
        // upgrade expects both lists to be empty.
        net->Clear();
        AddMainframe("10.0.0.5", "CAS-1", c.main, [&](auto& m) { m.password = c.password; });
        const Outcome o = Batch(c.args, c.input);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        // The expected result has to follow the mainframe's name directly, so the text of another
        // line or a later reason cannot satisfy the check.
        EXPECT_NE(o.out.find(std::string("10.0.0.5 ( CAS-1 ): ") + c.result), std::string::npos) << o.out;
        // A refused, skipped or current mainframe must be left untouched, so loads and reboots are
        // expected together or not at all.
        EXPECT_EQ(net->Loads().empty(), !c.loaded);
        EXPECT_EQ(net->Reboots().empty(), !c.loaded);
        // The password must not be echoed, whether it was accepted, rejected or never given.
        EXPECT_EQ(o.out.find("lab pass"), std::string::npos);
    }
}

// One failure decides the exit code but does not stop the other mainframes. Each case's script
// fills the double, and each text in lines must appear somewhere in the output.
TEST_F(BatchTest, FailuresSayWhichMainframeAndWhy) {
    struct Case {
        const char* what;
        std::function<void()> script;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"one upload fails, the other mainframe finishes",
         [&] {
             // The pair {0, 0} picks the first slot's first image, CPU.Main, which is the one the
             // package would upgrade.
             AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.failing = {{0, 0}}; });
             AddMainframe("10.0.0.6", "CAS-2");
         },
         {"--all"},
         kBatchExitFailed,
         {"10.0.0.5 ( CAS-1 ): failed (an upload failed)", "CPU.Main: 1.00 -> 2.00.0007, failed",
          "10.0.0.6 ( CAS-2 ): upgraded"}},
        {"a mainframe that does not come back",
         [&] { AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.comesBack = false; }); },
         {},
         kBatchExitFailed,
         {"10.0.0.5 ( CAS-1 ): failed (the mainframe did not come back within 1 s of its reboot)"}},
        {"a named mainframe not found; the other is chosen by its name",
         [&] { AddMainframe("10.0.0.5", "CAS-1"); },
         {"--mainframe", "cas-1", "--mainframe", "10.9.9.9"},
         kBatchExitFailed,
         {"10.0.0.5 ( CAS-1 ): upgraded", "10.9.9.9: not found"}},
        {"several mainframes without a choice",
         [&] {
             // With two mainframes found and neither --all nor --mainframe given, the run must not
             // choose by itself, so it ends before any load.
             AddMainframe("10.0.0.5", "CAS-1");
             AddMainframe("10.0.0.6", "CAS-2");
         },
         {},
         kBatchExitNotStarted,
         {}},
        {"no mainframe", [] {}, {"--all"}, kBatchExitNotStarted, {}},
        {"not rebooted",
         [&] { AddMainframe("10.0.0.5", "CAS-1"); },
         {"--no-reboot"},
         kBatchExitOk,
         {"10.0.0.5 ( CAS-1 ): upgraded (not rebooted", "CPU.Main: 1.00 -> 2.00.0007, loaded"}},
    };
    // Keeps the case of the lost mainframe short. The value shows up in its expected message,
    // which says 1 s.
    installingTicks = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        c.script();
        const Outcome o = Batch(c.args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        for (const std::string& line : c.lines) EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
        // A run that never started explains itself on the error stream, not in the normal output,
        // and must not have loaded anything.
        if (c.code == kBatchExitNotStarted) {
            EXPECT_TRUE(net->Loads().empty());
            EXPECT_FALSE(o.err.empty());
        }
    }
    EXPECT_TRUE(net->Reboots().empty());  // the last case: --no-reboot
}

TEST_F(BatchTest, ADriverWithOneConnectionMakesTheSessionsTakeTurns) {
    net->OneConnectionAtATime(true);
    // The second mainframe logs on first and its plan fails (the package has no DSP family)
    // while it holds the connection, which it lets go slowly: the first must get it after.
    net->AddMainframe(Mainframe("10.0.0.6", "CAS-2", {{{"DSP", "Code", "1.0"}}}));
    // This mainframe is built directly because AddMainframe gives CPU images only; its slow
    // disconnect is therefore set afterwards through Update.
    net->Update("10.0.0.6", [](auto& m) { m.disconnectMs = 300; });
    // Holds back this session's first connect until the other one has connected. That fixes the
    // order, so the "waiting for the driver's connection" line is sure to be provoked.
    AddMainframe("10.0.0.5", "CAS-1", "1.0", [](auto& m) { m.firstConnectWaitsForOther = true; });
    const Outcome o = Batch({"--all"});
    // One mainframe is upgraded and one refused; the refusal decides the exit code for the whole
    // run.
    EXPECT_EQ(o.code, kBatchExitRefused) << o.out << o.err;
    EXPECT_EQ(net->MostConnectedAtOnce(), 1);
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): upgraded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("10.0.0.6 ( CAS-2 ): refused (Couldn't find an image for module DSP"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("10.0.0.5 ( CAS-1 ): waiting for the driver's connection"), std::string::npos) << o.out;
    // The refused session must give its connection back too, or the other session could never have
    // taken its turn.
    EXPECT_EQ(net->ConnectedNow(), 0);
}

// The error column is compared as a beginning only, so the parser may add more text after it. A
// single dash before batch is accepted like two, and --mainframe may be repeated.
TEST(BatchArguments, Parse) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        const char* error;
    } cases[] = {
        {{"fw", "--batch", "p.sesw", "--mainframe", "A", "--mainframe", "B", "--json", "r.json", "--no-reboot"},
         true,
         ""},
        {{"fw", "-batch", "p.sesw", "--all", "--allow-downgrade", "--password-stdin"}, true, ""},
        {{"fw", "--batch"}, false, "--batch needs a package"},
        {{"fw", "--batch", "p.sesw", "--mainframe"}, false, "--mainframe needs a mainframe's name or address"},
        {{"fw", "--batch", "p.sesw", "--all", "--mainframe", "A"}, false, "--all and --mainframe exclude each other"},
        {{"fw", "--batch", "p.sesw", "--fast"}, false, "unknown argument --fast"},
        {{"fw", "--batch", "p.sesw", "extra"}, false, "unknown argument extra"},
    };
    for (const Case& c : cases) {
        BatchOptions o;
        std::string error;
        EXPECT_EQ(ParseBatchArguments(static_cast<int>(c.args.size()), c.args.data(), &o, &error), c.ok) << error;
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
    }
    BatchOptions o;
    std::string error;
    const char* args[] = {"fw", "--batch", "p.sesw", "--mainframe", "A", "--mainframe", "B", "--json", "r.json"};
    ASSERT_TRUE(ParseBatchArguments(9, args, &o, &error));
    EXPECT_EQ(o.package, "p.sesw");
    // Repeated --mainframe values are collected in the order given; a later one does not replace
    // an earlier one.
    EXPECT_EQ(o.mainframes, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o.json, "r.json");
    EXPECT_TRUE(IsBatchCommandLine(9, args));
    // An ordinary command line with a package and an export option must not be taken for a batch
    // run. The temporary array lives until the call has returned.
    EXPECT_FALSE(IsBatchCommandLine(3, std::array<const char*, 3>{"fw", "p.sesw", "-exportbinary=X"}.data()));
}

}  // namespace
}  // namespace flashwright::test

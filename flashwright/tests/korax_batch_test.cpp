// flashwright --batch run as a lab script runs it, through the registered Korax3300 driver
// against simulated mainframes: a table of faults, each checked by the exit code, the report's
// result and reason per mainframe and the mainframe's true version; the bytes two mainframes
// received; the history over two runs and one killed in the middle.
#include "firmware_package.h"
#include "korax_fixture.h"

#include "patience.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

namespace flashwright::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A program run as a child whose output (standard output and error together) is read while it
// runs, so a test can act on what it says, signal it and wait for its end.
class CChild {
public:
    // `prepare` runs in the child before exec (async-signal-safe calls only).
    CChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& input, const std::function<void()>& prepare = {}) {
        // The strings live in `all` and `env` until execve, since argv and envp hold only pointers
        // into them. Pointers are taken after the last insert, because a growing vector would move
        // short strings and leave them dangling.
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // Both arrays are built before the fork: the test process may have other threads, and a
        // child forked from one thread must not allocate, as another thread could have held the
        // heap's lock at that moment.
        std::vector<char*> argv, envp;
        for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        // Taken before the fork, so the elapsed time includes the program's own start.
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output and error share one pipe, so Said finds a text whichever of the two
            // the program wrote it to.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // Without this the child would hold a write end of its own standard input and could
            // wait for an end of file that never comes.
            close(in[1]);
            close(out[0]);
            // Runs after the redirection and right before execve. What it sets must survive the
            // exec, as resource limits and ignored signals do; signal handlers would not.
            if (prepare) prepare();
            execve(program.c_str(), argv.data(), envp.data());
            // _exit, not exit: the copy of the test process must not run its exit handlers or
            // flush its stdio buffers a second time. 127 is the shell's code for a command that
            // could not be run.
            _exit(127);
        }
        close(in[0]);
        // The parent has to drop its write end, or the reader would never see the end of the pipe
        // and the join in Wait would hang.
        close(out[1]);
        (void)!write(in[1], input.data(), input.size());
        // Ends the child's standard input after the given text; with an empty `input` the child
        // reads end of file at once.
        close(in[1]);
        // The descriptor is captured by value because `out` is gone when the constructor returns;
        // from here on the thread owns it and closes it. The captured `this` ties the object to
        // its address, which is why StartBatch hands it out in a unique_ptr.
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            // Ends at 0 (the writers have closed the pipe) or at -1 (an error). The lock is taken
            // after read returns, so Said and Output are not held up while the child is silent.
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
    // A failed ASSERT leaves a test early, so a child may still be running here. It is killed and
    // reaped, and the reader joined through Wait: destroying a joinable std::thread would end the
    // whole test program.
    ~CChild() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    // Searches everything said since the start, so a text that arrived split over two reads is
    // found too, and so is one said long before the call.
    bool Said(const std::string& text) {
        std::lock_guard lock(mutex_);
        return output_.find(text) != std::string::npos;
    }
    // Succeeds at once if the text has already been said; to wait for a second occurrence of the
    // same text this is of no use.
    bool WaitForOutput(const std::string& text) {
        return korax_test::WaitUntil([&] { return Said(text); });
    }
    // For use before Wait: once the child is reaped, its process number may be given to another
    // process.
    void Signal(int signal) { kill(pid_, signal); }
    // The exit code (128 + the signal for a child a signal ended).
    int Wait() {
        // A child can be reaped only once, so later calls, among them the destructor's check, rely
        // on the stored code. A child ended by SIGKILL (9) gives 128 + 9 = 137.
        if (!waited_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Measured before the join, so that draining the last output does not count as run
            // time.
            elapsed_ = std::chrono::duration<double>(Clock::now() - start_).count();
            waited_ = true;
            // After the join the output is complete, so a test that calls Output or Said after
            // Wait sees the last line as well.
            if (reader_.joinable()) reader_.join();
        }
        return code_;
    }
    // Returns a copy made under the lock, because the reader may append while the caller still
    // looks at the text.
    std::string Output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Stays 0 until Wait has returned.
    double ElapsedSeconds() const { return elapsed_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    int code_ = -1;
    double elapsed_ = 0;
    Clock::time_point start_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

// A raw image of `size` bytes: 4000 bytes are eleven 392-byte blocks.
std::string RawImageOf(size_t size) {
    std::string bytes(size, '\0');
    // 7 is odd, so the pattern runs through 256 different values before it repeats, and since 392
    // is no multiple of 256, neighbouring blocks start differently: block 0 with 3, block 1 with
    // (392 * 7 + 3) & 0xFF = 187.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

// Each test gets its own simulator bus, lock folder and state folder below `dir_`, and runs
// flashwright as a child that learns of them through its environment. Results are read from three
// sides: the child's output, its JSON report and the simulator's status.
class KoraxBatchTest : public KoraxSimTest {
protected:
    void SetUp() override {
        KoraxSimTest::SetUp();
        bus_ = dir_ / "bus";
        // `replace` sets the mode to exactly 0700, whatever the umask left on the new folders.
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
        // A fatal failure in SetUp keeps googletest from running the test body, so no test runs
        // against a driver that was not registered.
        ASSERT_EQ(r.exitCode, 0) << r.errors;
        // The default for every case: both sides agree on the password. A case that needs another
        // pair or another package replaces these in its `prepare`, which runs later.
        UsePasswords(kAgreedPassword, kAgreedPassword);
        UsePackage(RawImage());
    }

    void UsePackage(const std::string& image, const std::string& file = "fw/final.bin") {
        // Counts over the whole process, so a second package in the same test gets a file name of
        // its own; StartBatch takes the one made last.
        static int n = 0;
        std::string ini = KoraxIni("2.11.200");
        // 12 is the length of "fw/final.bin". The ini must name the file under which the image is
        // packed, as with "fw/final.hex" in the CorruptImage case.
        if (file != "fw/final.bin") ini.replace(ini.find("fw/final.bin"), 12, file);
        package_ = Pack("korax" + std::to_string(n++) + ".sesw", {{"images.ini", ini}, {file, image}});
    }

    std::vector<std::string> Environment() {
        // Together with the process number this gives each child its own instance name, the first
        // call ending in ".0" and the next in ".1".
        static std::atomic<int> n{0};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // The tester's own session must not leak in: a password set in the shell would
            // otherwise reach the MissingPassword case, and the display variables would tie the
            // run to a desktop.
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "KORAX3300_UPGRADER_PASSWORD")
                env.push_back(entry);
        }
        // The state folder stays the same for the runs of one test, so a later run finds the
        // history and the driver log of an earlier one.
        for (const std::string& e :
             {std::string("KORAX3300_USB=simbus"), "KORAX3300_SIMBUS=" + bus_.string(), "KORAX_LOCK_DIR=" + (dir_ / "lock").string(),
              "XDG_STATE_HOME=" + (dir_ / "state").string(),
              "FLASHWRIGHT_INSTANCE=fwbatch." + std::to_string(getpid()) + "." + std::to_string(n++)})
            env.push_back(e);
        return env;
    }

    std::unique_ptr<CChild> StartBatch(std::vector<std::string> args, const std::string& input = "",
                                       const std::function<void()>& prepare = {}, bool report = true) {
        std::vector<std::string> all = {"--batch", package_};
        // Comes before the case's arguments, so ReportFolderMissing can name another report path
        // after this one.
        if (report) all.insert(all.end(), {"--json", Path("report.json")});
        all.insert(all.end(), args.begin(), args.end());
        // Keeps Report from reading the report of an earlier run in the same test when the new run
        // writes none.
        fs::remove(Path("report.json"));
        return std::make_unique<CChild>(FLASHWRIGHT_PROGRAM, all, Environment(), input, prepare);
    }

    // With exceptions switched off, text that is not JSON gives a discarded value whose
    // is_object() is false; callers test that before they look inside.
    json Report() { return json::parse(ReadText(Path("report.json")), nullptr, false); }
    // Matches by the entry's text or by the serial number, so a mainframe is found whichever of
    // the two the report has for it.
    json MainframeOf(const json& report, const std::string& serial) {
        if (report.is_object())
            for (const json& m : report["mainframes"])
                if (m["entry"] == Entry(serial) || m["serial"] == serial) return m;
        // A JSON null, for which the caller's is_object() check fails with a readable message.
        return nullptr;
    }

    // Decodes the current package in the test process, as the reference for the bytes a simulator
    // received. The bytes are copied out because the stream is released on return.
    std::vector<uint8_t> DecodedImage() {
        CFirmwarePackage package;
        EXPECT_EQ(package.Open(package_), S_OK);
        auto image = package.FindImage("KORAX3300.Final");
        ComPtr<CStreamOnBytes> stream;
        EXPECT_EQ(image->OpenDecodedImage(stream), S_OK);
        return std::vector<uint8_t>(stream->Bytes(), stream->Bytes() + stream->Size());
    }

    size_t Seen(size_t index, uint32_t code) {
        // A copy, so the iterator below stays valid while it is used; a code not seen yet counts
        // as 0.
        const auto seen = Status(index).requestsSeen;
        const auto it = seen.find(code);
        return it == seen.end() ? 0 : it->second;
    }

    fs::path bus_;
    std::string package_;
};

// ---- The table of faults ----

struct Expected {
    // Empty: the report and the output are not checked for this mainframe, only its version, as
    // for one that the run was not asked to touch.
    std::string result;
    std::string reason;   // a part of the reason
    std::string version;  // the mainframe's firmware after the run; empty: not checked
};

// Declared ahead because the two types need each other: Fault's functions take the fixture, and
// the fixture is parameterised by Fault.
class KoraxBatchFaultTest;
using Case = KoraxBatchFaultTest;

// One row of the table. An empty function or vector means that step is skipped, and an empty
// function within `mainframes` is a mainframe left as the simulator makes it: {{}} is one such
// mainframe, {{}, {}} are two.
struct Fault {
    const char* name;
    // Mainframes with their changes (each gets a fresh serial number).
    std::vector<std::function<void(korax3300sim::MainframeConfig&)>> mainframes;
    std::function<void(Case&)> prepare;  // before the run: package, passwords
    std::function<std::vector<std::string>(Case&)> args;
    std::string input;
    std::function<void(Case&, CChild&)> during;  // while the run goes on
    // Compared with the child's exit code and, if there is a report, with its exitCode.
    int code;
    std::vector<Expected> expected;  // per mainframe, in the simulator's order
    std::function<void(Case&, CChild&)> check = {};  // more checks after the run
};

// Test names in ctest's list: the case's name, not its bytes.
void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.name;
}

// The form of the simulator's version text, with five digits in the last part: {2, 10, 100} reads
// "2.10.00100". The program's output and report write the same version with four, "2.10.0100", so
// the two forms cannot be swapped in the checks.
constexpr const char* kOld = "2.10.00100";
constexpr const char* kNew = "2.11.00200";

const uint32_t kLogOn = 0x105C;

// The cases are lambdas outside the class, so the protected members they use are made public here.
class KoraxBatchFaultTest : public KoraxBatchTest, public ::testing::WithParamInterface<Fault> {
public:
    // What the cases reach of the fixture.
    using KoraxBatchTest::DecodedImage;
    using KoraxBatchTest::Seen;
    using KoraxBatchTest::Status;
    using KoraxBatchTest::UsePackage;
    using KoraxBatchTest::UsePasswords;
    using KoraxBatchTest::serials;
    using KoraxBatchTest::sim;
    std::string ReportPath() { return Path("report.json"); }
};

// Has the signature of Fault::args, so a row can name it directly.
std::vector<std::string> All(Case&) {
    return {"--all"};
}

// An upload of 200 blocks whose replies each wait 50 ms: long enough to be in flight when a
// signal comes, whatever the machine's load.
void SlowUpload(korax3300sim::MainframeConfig& c) {
    // At one reply per block, 200 * 50 ms make an upload of at least 10 s.
    c.replyDelayMs = 50;
}
void BigImage(Case& t) {
    // 78400 bytes, which fill 200 blocks without a remainder.
    t.UsePackage(RawImageOf(200 * 392));
}
void WhenUploading(Case& t) {
    // Two blocks received prove that the upload itself is under way, not just the log-on before
    // it.
    ASSERT_TRUE(korax_test::WaitUntil([&] { return t.Status(0).firmwareBlocks >= 2; }));
}

// Rows go by position: name, mainframes, prepare, args, input, during, code, expected, check. The
// exit codes they pin down: 0 upgraded or dry run, 1 upload failed, 4 refused, 6 report folder
// missing, 7 password missing or refused, 8 unreachable or timed out, 9 reboot pending, 10
// interrupted.
const Fault kFaults[] = {
    {"LogOnDropped",
     {[](auto& c) { c.droppedCodes = {kLogOn}; }},
     {},
     {},
     "",
     {},
     8,
     {{"timed out", "did not answer the log-on within the driver's time-out", kOld}}},
    {"ReplyDelayedPastTheTimeOut",
     {[](auto& c) { c.replyDelayMs = 26000; }},
     {},
     {},
     "",
     {},
     8,
     {{"timed out", "did not answer the log-on within the driver's time-out", kOld}}},
    {"DetachedDuringTheLogOn",
     {[](auto& c) { c.replyDelayMs = 2000; }},
     {},
     {},
     "",
     [](Case& t, CChild& run) {
         // The mainframe's first log-on request is in flight (its reply waits 2 s).
         ASSERT_TRUE(korax_test::WaitUntil([&] { return t.Seen(0, kLogOn) > 0; }));
         // Detach, Attach and Update return an error text; empty means it worked.
         EXPECT_EQ(t.sim->Detach(0), "");
         (void)run;
     },
     8,
     {{"unreachable", "cannot be reached", kOld}}},
    {"WrongPassword",
     {{}},
     [](Case& t) { t.UsePasswords("not the driver's", "typed secret"); },
     [](Case&) { return std::vector<std::string>{"--password-stdin"}; },
     "a wrong one\n",
     {},
     7,
     {{"password refused", "did not accept the log-on with the password given", kOld}}},
    {"MissingPassword",
     {{}},
     [](Case& t) { t.UsePasswords("not the driver's", "typed secret"); },
     {},
     "",
     {},
     7,
     {{"password missing", "give its password with --password-stdin", kOld}}},
    {"TypedPassword",
     {{}},
     [](Case& t) { t.UsePasswords("not the driver's", "typed secret"); },
     [](Case&) { return std::vector<std::string>{"--password-stdin"}; },
     "typed secret\n",
     {},
     0,
     {{"upgraded", "", kNew}},
     [](Case& t, CChild& run) {
         // A typed password may show up neither on the screen nor in the report.
         EXPECT_EQ(run.Output().find("typed secret"), std::string::npos);
         EXPECT_EQ(ReadText(t.ReportPath()).find("typed secret"), std::string::npos);
     }},
    {"CorruptImage",
     {{}},
     [](Case& t) { t.UsePackage(":0400000001\r\n", "fw/final.hex"); },
     {},
     "",
     {},
     4,
     {{"refused", "the image KORAX3300.Final (fw/final.hex) cannot be decoded: fw/final.hex (Intel HEX): line 1", kOld}},
     [](Case& t, CChild& run) {
         // The image fails to decode before the upload, so no block was sent.
         EXPECT_EQ(t.Status(0).firmwareBlocks, 0u);
         EXPECT_EQ(run.Output().find("Minimum Mode"), std::string::npos);
     }},
    {"LateAnnouncement",
     {{}, [](auto& c) { c.attached = false; }},
     {},
     [](Case&) { return std::vector<std::string>{"--all", "--settle", "15"}; },
     "",
     [](Case& t, CChild& run) {
         // Makes sure that the search has begun, so that the second mainframe really arrives
         // during it and not before.
         ASSERT_TRUE(run.WaitForOutput("looking for mainframes"));
         // Later than the earlier discovery's quiet second, well within the settle time.
         std::this_thread::sleep_for(std::chrono::milliseconds(1600));
         EXPECT_EQ(t.sim->Attach(1), "");
     },
     0,
     {{"upgraded", "", kNew}, {"upgraded", "", kNew}}},
    {"LateNamedMainframeIsWaitedForNotAskedFor",
     {{}, [](auto& c) { c.attached = false; }},
     {},
     [](Case& t) {
         return std::vector<std::string>{"--mainframe", "KORAX3300_" + t.serials[0], "--mainframe",
                                         "KORAX3300_" + t.serials[1], "--settle", "15"};
     },
     "",
     [](Case& t, CChild& run) {
         ASSERT_TRUE(run.WaitForOutput("looking for mainframes"));
         // The first is found alone for a while; the second comes within the settle time.
         std::this_thread::sleep_for(std::chrono::milliseconds(1600));
         EXPECT_EQ(t.sim->Attach(1), "");
     },
     0,
     {{"upgraded", "", kNew}, {"upgraded", "", kNew}},
     [](Case& t, CChild&) {
         // Named by their texts, neither was asked for its serial number, and each mainframe saw
         // two log-ons: the upgrade's (whose object answers the information request) and the
         // one after its reboot.
         const json report = json::parse(ReadText(t.ReportPath()));
         for (const json& found : report["found"]) EXPECT_EQ(found["serial"], "") << found.dump();
         for (size_t i = 0; i < 2; ++i) {
             EXPECT_EQ(t.Seen(i, kLogOn), 2u) << i;
             EXPECT_EQ(report["mainframes"][i]["serial"], t.serials[i]);
         }
     }},
    {"SerialNumberAsMainframe",
     {{}, {}},
     {},
     [](Case& t) {
         return std::vector<std::string>{"--mainframe", t.serials[1]};
     },
     "",
     {},
     0,
     {{"", "", kOld}, {"upgraded", "", kNew}},
     [](Case& t, CChild&) {
                  const json report = json::parse(ReadText(t.ReportPath()));
         // The mainframe that was not named gets no entry at all, and the row expects its version
         // unchanged.
         ASSERT_EQ(report["mainframes"].size(), 1u);
         EXPECT_EQ(report["mainframes"][0]["serial"], t.serials[1]);
     }},
    {"UnknownSerialNumberSaysWhatWasFound",
     {{}},
     {},
     [](Case&) { return std::vector<std::string>{"--mainframe", "IES0000000"}; },
     "",
     {},
     8,
     {{"", "", kOld}},
     [](Case& t, CChild&) {
                  const json report = json::parse(ReadText(t.ReportPath()));
         ASSERT_EQ(report["mainframes"].size(), 1u);
         const json& m = report["mainframes"][0];
         // Checked here and not through the row, because the entry belongs to the number asked
         // for, which matches no simulated mainframe.
         EXPECT_EQ(m["result"], "unreachable");
         const std::string reason = m["reason"];
         EXPECT_NE(reason.find("not found"), std::string::npos) << reason;
         EXPECT_NE(reason.find("found: KORAX3300_" + t.serials[0] + " ( KORAX3300_" + t.serials[0] + " ) [serial " +
                               t.serials[0] + "]"),
                   std::string::npos)
             << reason;
     }},
    {"NoReboot",
     {{}},
     {},
     [](Case&) { return std::vector<std::string>{"--no-reboot"}; },
     "",
     {},
     9,
     {{"loaded, reboot pending", "loaded, reboot pending, not verified", kOld}},
     [](Case& t, CChild& run) {
                  const korax3300sim::MainframeStatus s = t.Status(0);
         EXPECT_EQ(s.uploadState, "complete");
         // Byte for byte what the package decodes to. It can be compared because no reboot has
         // taken the image in.
         EXPECT_EQ(s.pendingImage, t.DecodedImage());
         EXPECT_EQ(s.reboots, 0u);
         // Without a reboot the new version cannot be confirmed, so the run must not speak of it.
         EXPECT_EQ(run.Output().find("package's versions"), std::string::npos);
     }},
    {"DryRun",
     {{}},
     {},
     [](Case&) { return std::vector<std::string>{"--dry-run"}; },
     "",
     {},
     0,
     {{"would upgrade", "1 image would be loaded", kOld}},
     [](Case& t, CChild& run) {
                  EXPECT_EQ(t.Status(0).firmwareBlocks, 0u);
         EXPECT_EQ(t.Status(0).reboots, 0u);
         EXPECT_NE(run.Output().find("USB KORAX3300.Final: 2.10.0100 -> 2.11.0200, would upgrade"), std::string::npos);
         EXPECT_EQ(json::parse(ReadText(t.ReportPath()))["mainframes"][0]["images"][0]["result"], "would upgrade");
     }},
    {"PulledCableDuringTheUpload",
     {[](auto& c) { c.disconnectAfterBlocks = 3; }, {}},
     {},
     All,
     "",
     {},
     1,
     {{"upload failed", "an image's load failed; not rebooted. A failure occured while upgrading", kOld},
      {"upgraded", "", kNew}}},
    {"DowngradeRefusedEvenWhenAllowed",
     {[](auto& c) { c.version = {3, 0, 0}; }},
     {},
     [](Case&) { return std::vector<std::string>{"--allow-downgrade"}; },
     "",
     {},
     4,
     {{"refused", "You cannot downgrade the firmware of the KORAX3300 (USB KORAX3300.Final from 3.00 to 2.11.0200)",
       "3.00.00000"}}},
    {"SigintMidUploadLetsTheUploadEnd",
     {SlowUpload},
     BigImage,
     {},
     "",
     [](Case& t, CChild& run) {
         WhenUploading(t);
         run.Signal(SIGINT);
     },
     10,
     {{"interrupted", "interrupted by SIGINT; loaded, reboot pending, not verified", kOld}},
     [](Case& t, CChild&) {
                  EXPECT_EQ(t.Status(0).uploadState, "complete");  // the upload in flight ended
         EXPECT_EQ(t.Status(0).reboots, 0u);              // no reboot was started after the signal
     }},
    {"SecondSigtermEndsAtOnce",
     {SlowUpload},
     BigImage,
     {},
     "",
     [](Case& t, CChild& run) {
         WhenUploading(t);
         run.Signal(SIGTERM);
         // Waiting for the answer to the first signal keeps the two apart: equal signals that are
         // still pending merge into one, and the run would then see a single SIGTERM.
         ASSERT_TRUE(run.WaitForOutput("a second signal ends at once"));
         run.Signal(SIGTERM);
     },
     10,
     {{"interrupted", "its upload was cut short", kOld}},
     [](Case& t, CChild&) {
         EXPECT_NE(t.Status(0).uploadState, "complete");
     }},
    {"ReportFolderMissing",
     {{}},
     {},
     [](Case&) { return std::vector<std::string>{"--json", "/nonexistent/folder/r.json"}; },
     "",
     {},
     6,
     {{"", "", kOld}},
     [](Case& t, CChild& run) {
         // The folder is checked before anything is loaded, so a run that could not report leaves
         // the mainframe alone.
         EXPECT_EQ(t.Status(0).firmwareBlocks, 0u);
         EXPECT_TRUE(run.Said("the folder /nonexistent/folder does not exist"));
     }},
};

// The order matters: the simulator is up and `prepare` done before the child starts, `during` acts
// while it runs, and the checks begin after Wait, when output and report are final.
TEST_P(KoraxBatchFaultTest, ResultExitCodeAndTrueVersion) {
    const Fault& fault = GetParam();
    std::vector<std::function<void(korax3300sim::MainframeConfig&)>> changes = fault.mainframes;
    StartSimulator(bus_, changes);
    if (fault.prepare) fault.prepare(*this);
    std::unique_ptr<CChild> run = StartBatch(fault.args ? fault.args(*this) : std::vector<std::string>{}, fault.input);
    if (fault.during) fault.during(*this, *run);
    const int code = run->Wait();
    const std::string output = run->Output();
    EXPECT_EQ(code, fault.code) << output;
    const json report = Report();
    for (size_t i = 0; i < fault.expected.size(); ++i) {
        const Expected& e = fault.expected[i];
        SCOPED_TRACE("mainframe " + std::to_string(i));
        if (!e.version.empty()) {
            // Read from the simulator, not from the report, so a report that claims too much is
            // caught.
            EXPECT_EQ(Status(i).config.version.Text(), e.version);
        }
        if (e.result.empty()) continue;
        const json m = MainframeOf(report, serials[i]);
        ASSERT_TRUE(m.is_object()) << output << "\n" << report.dump(2);
        EXPECT_EQ(m["result"], e.result) << m.dump(2);
        // An empty expected reason is found in any text, so such rows leave the reason open.
        EXPECT_NE(m["reason"].get<std::string>().find(e.reason), std::string::npos) << m.dump(2);
        EXPECT_NE(output.find(Entry(serials[i]) + ": " + e.result), std::string::npos) << output;
    }
    // A run that ended before writing a report has nothing to compare here.
    if (report.is_object()) {
        EXPECT_EQ(report["exitCode"], fault.code);
        // No run outlasts the sum of its phases' bounds (the report's runSeconds).
        EXPECT_LT(run->ElapsedSeconds(), report["bounds"]["runSeconds"].get<double>());
        EXPECT_EQ(report.dump().find(kAgreedPassword), std::string::npos);
    }
    if (fault.check) fault.check(*this, *run);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, KoraxBatchFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The rest ----

TEST_F(KoraxBatchTest, APackageForAnotherSystemSaysWhichDriverIsMissing) {
    // Only the Korax3300 driver is installed: a Castrel package needs the network driver.
    StartSimulator(bus_, {{}});
    package_ = Pack("castrel.sesw", {{"images.ini", KoraxIni("2.11.200", "Castrel")}, {"fw/final.bin", RawImage()}});
    std::unique_ptr<CChild> run = StartBatch({});
    EXPECT_EQ(run->Wait(), 5) << run->Output();
    EXPECT_TRUE(run->Said("the family's network driver (class DrvConfigurationMonitor), is not installed"))
        << run->Output();
    // The message must name the missing driver and not send the user after another cause.
    EXPECT_FALSE(run->Said("Sorvane is still running")) << run->Output();
    EXPECT_EQ(Report()["exitCode"], 5);
    EXPECT_EQ(Status(0).firmwareBlocks, 0u);
}

TEST_F(KoraxBatchTest, AKilledSimulatorIsUnreachable) {
    // The simulator as a program of its own, killed while the batch logs on to it: its socket
    // is left behind as by a crash, and its connection ends without a detach.
    const std::string serial = NextSerial();
    // The reply delay of 2 s is the window in which the kill below has to land, after ": logging
    // on" and before the answer.
    CChild simulator(KORAX3300_SIM, {"--simbus", bus_.string(), "--serial", serial, "--reply-delay", "2000"},
                     Environment(), "");
    ASSERT_TRUE(simulator.WaitForOutput("ready")) << simulator.Output();
    std::unique_ptr<CChild> run = StartBatch({});
    ASSERT_TRUE(run->WaitForOutput(": logging on")) << run->Output();
    simulator.Signal(SIGKILL);
    EXPECT_EQ(simulator.Wait(), 128 + SIGKILL);
    EXPECT_EQ(run->Wait(), 8) << run->Output();
    const json m = MainframeOf(Report(), serial);
    ASSERT_TRUE(m.is_object()) << run->Output();
    // Either result will do; both go with exit code 8, as in the table.
    EXPECT_TRUE(m["result"] == "unreachable" || m["result"] == "timed out") << m.dump(2);
    EXPECT_EQ(m["phase"], "log-on");
    EXPECT_EQ(m["images"].size(), 0u);  // never logged on: nothing was planned, nothing loaded
}

TEST_F(KoraxBatchTest, TwoMainframesGetTheDecodedImageAndReportItsVersionAfterTheirRebootOneObjectEach) {
    StartSimulator(bus_, {{}, {}});
    // Without the reboot the images stay where the simulators keep what they received.
    std::unique_ptr<CChild> run = StartBatch({"--all", "--no-reboot"});
    ASSERT_EQ(run->Wait(), 9) << run->Output();
    const std::vector<uint8_t> decoded = DecodedImage();
    for (size_t i = 0; i < 2; ++i) {
        const korax3300sim::MainframeStatus s = Status(i);
        EXPECT_EQ(s.uploadState, "complete") << i;
        EXPECT_EQ(s.pendingImage, decoded) << i;
        EXPECT_EQ(s.reboots, 0u);
    }
    const fs::path driverLog = dir_ / "state" / "Tarkon" / "Sorvane" / "Diagnostics" / "Korax3300Driver0.log";
    // The log's size after the first run, so that only the second run's objects are counted below.
    // This relies on the log growing by appending.
    const size_t logged = fs::exists(driverLog) ? fs::file_size(driverLog) : 0;
    run = StartBatch({"--all"});
    ASSERT_EQ(run->Wait(), 0) << run->Output();
    // The two take turns for the driver's one connection, each with one mainframe object from
    // its log-on to its end: the driver made and destroyed one per mainframe (each destroyed
    // object holds the driver's registry for a second).
    std::map<std::string, int> made, destroyed;
    std::istringstream entries(ReadText(driverLog).substr(logged));
    for (std::string line; std::getline(entries, line);) {
        for (const std::string& serial : serials) {
            // A serial number without a line stays absent from the map and is read as 0 in the
            // checks below, which then fail.
            if (line.find("Mainframe object KORAX3300_" + serial + " made") != std::string::npos) ++made[serial];
            if (line.find("Mainframe object KORAX3300_" + serial + " leaves the registry") != std::string::npos)
                ++destroyed[serial];
        }
    }
    const json report = Report();
    for (size_t i = 0; i < 2; ++i) {
        const korax3300sim::MainframeStatus s = Status(i);
        EXPECT_EQ(s.reboots, 1u) << i;
        EXPECT_EQ(s.config.version.Text(), kNew) << i;
        EXPECT_EQ(s.uploadBytes, 0u);  // the reboot took the image in
        const json m = MainframeOf(report, serials[i]);
        EXPECT_EQ(m["result"], "upgraded");
        EXPECT_EQ(m["serial"], serials[i]);
        EXPECT_EQ(m["images"][0]["newVersion"], "2.11.0200");
        EXPECT_EQ(m["images"][0]["versionAfter"], "2.11.0200");
        EXPECT_EQ(m["images"][0]["result"], "upgraded");
        EXPECT_EQ(made[serials[i]], 1) << i;
        EXPECT_EQ(destroyed[serials[i]], 1) << i;
    }
}

TEST_F(KoraxBatchTest, TheReportThatCannotBeWrittenHasItsOwnCodeAndTheMainframeItsTrueResult) {
    // A file size limit stands for a full disk: the first report fits, the one with the
    // mainframe's result does not (write fails with EFBIG, as with ENOSPC).
    StartSimulator(bus_, {{}});
    std::unique_ptr<CChild> probe = StartBatch({"--dry-run"});
    ASSERT_EQ(probe->Wait(), 0) << probe->Output();
    const size_t whole = fs::file_size(Path("report.json"));
    // Half of a measured report, not a fixed number, so the limit follows when the report's format
    // grows.
    const rlim_t limit = static_cast<rlim_t>(whole / 2);
    std::unique_ptr<CChild> run = StartBatch({}, "", [limit] {
        // By default SIGXFSZ would kill the program at the limit; ignored, it lets write return an
        // error. Both this and the limit carry over through execve.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fsize);
    });
    EXPECT_EQ(run->Wait(), 11) << run->Output();
    EXPECT_TRUE(run->Said("the report cannot be written"));
    EXPECT_TRUE(run->Said(Entry(serials[0]) + ": upgraded")) << run->Output();
    // The failed report changes the exit code, not the upgrade: the mainframe runs the new
    // version.
    EXPECT_EQ(Status(0).config.version.Text(), kNew);
}

TEST_F(KoraxBatchTest, TheHistorySurvivesTwoRunsAndOneKilledDuringItsUpload) {
    StartSimulator(bus_, {{}});
    std::unique_ptr<CChild> run = StartBatch({});
    ASSERT_EQ(run->Wait(), 0) << run->Output();

    // The second run is killed while it uploads; its report is there, as of its last rewrite.
    ASSERT_EQ(sim->Update(0, [](auto& c) {
        c.version = {2, 10, 100};
        c.replyDelayMs = 50;
    }), "");
    UsePackage(RawImageOf(200 * 392));
    // The counter may still hold the blocks of the first run, so the wait below asks for two more
    // than now instead of two in all.
    const size_t blocks = Status(0).firmwareBlocks;
    run = StartBatch({});
    ASSERT_TRUE(korax_test::WaitUntil([&] { return Status(0).firmwareBlocks >= blocks + 2; }));
    run->Signal(SIGKILL);
    EXPECT_EQ(run->Wait(), 128 + SIGKILL);
    const json killed = Report();
    // The kill came at an arbitrary moment, yet the report must still be whole JSON.
    ASSERT_TRUE(killed.is_object());
    EXPECT_EQ(killed["state"], "running");
    EXPECT_EQ(killed["mainframes"][0]["result"], "pending");

    // The killed run never rebooted the mainframe, so it still has the old version and the third
    // run upgrades it, now without the delay.
    ASSERT_EQ(sim->Update(0, [](auto& c) { c.replyDelayMs = 0; }), "");
    run = StartBatch({});
    ASSERT_EQ(run->Wait(), 0) << run->Output();

    CChild text(FLASHWRIGHT_PROGRAM, {"--history"}, Environment(), "");
    ASSERT_EQ(text.Wait(), 0) << text.Output();
    const std::string lines = text.Output();
    const size_t first = lines.find(": upgraded");
    const size_t cut = lines.find(": no end recorded (the program ended during the upload)");
    ASSERT_NE(first, std::string::npos) << lines;
    ASSERT_NE(cut, std::string::npos) << lines;
    // The text lists the oldest attempt first: upgraded, cut short, and then, searched from the
    // cut onwards, upgraded again.
    EXPECT_LT(first, cut);
    EXPECT_NE(lines.find(": upgraded", cut), std::string::npos) << lines;
    EXPECT_NE(lines.find("[" + serials[0] + "]"), std::string::npos) << lines;

    CChild asJson(FLASHWRIGHT_PROGRAM, {"--history", "--json"}, Environment(), "");
    ASSERT_EQ(asJson.Wait(), 0);
    const json history = json::parse(asJson.Output());
    // One entry per attempt, not per event: an attempt that ended shows as "ended", the killed one
    // stays at "started" with its image still "uploading".
    ASSERT_EQ(history.size(), 3u) << history.dump(2);
    EXPECT_EQ(history[0]["event"], "ended");
    EXPECT_EQ(history[1]["event"], "started");
    EXPECT_EQ(history[1]["images"][0]["result"], "uploading");
    EXPECT_EQ(history[2]["result"], "upgraded");
    for (const json& attempt : history) {
        EXPECT_EQ(attempt["mainframe"], Entry(serials[0]));
        EXPECT_EQ(attempt["serial"], serials[0]);
        // Holds for all three attempts because Update set the version back before the second and
        // the kill kept it there for the third.
        EXPECT_EQ(attempt["images"][0]["oldVersion"], "2.10.0100");
        EXPECT_EQ(attempt["images"][0]["newVersion"], "2.11.0200");
    }
    EXPECT_EQ(ReadText(dir_ / "state" / "flashwright" / "history.jsonl").find(kAgreedPassword), std::string::npos);
}

}  // namespace
}  // namespace flashwright::test

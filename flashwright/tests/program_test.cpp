// The flashwright program run as a user runs it, without a display: the three exports on
// packages holding every image kind, where the file goes, the messages and exit codes of the
// failures, and the single-instance guard with activation of the running instance.
#include "firmware_package.h"
#include "flashwright_app.h"
#include "image_export.h"
#include "image_fixtures.h"
#include "package_fixture.h"

#include <sys/mman.h>
#include <atomic>
#include <csignal>

namespace flashwright::test {
namespace {

// Starts the built program as a child process and judges it by its exit code, its error text and
// the files found afterwards in the test folder. The fixture packs the input files into a package
// and gives each test its own instance name, which the child receives through its environment, so
// a start meets a running instance where a test has set one up. Expected bytes are written out by
// hand, except for the segmented export, which is compared with the stream decoded in this
// process. The instance tests turn the roles round: the test process is the first instance and
// launches the child from inside its dialog callback. The last test drives the activation server
// directly, without a child.
const std::string kHex = ":0400100001020304E2\r\n:02200000AABB79\r\n:00000001FF\r\n";  // 0x1000 and 0x2000

class ProgramTest : public PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        static std::atomic<int> counter{0};
        // The process id separates test programs running at the same time, and the counter, shared
        // by all tests of this process, separates the tests within one. With a shared name, one
        // test's start could meet another's instance and end as a second start.
        instance_ = "fwtest." + std::to_string(getpid()) + "." + std::to_string(counter++);
    }

    RunResult Flashwright(const std::vector<std::string>& args, const std::string& cwd = {},
                          std::map<std::string, std::string> env = {}) {
        // emplace leaves a key that is already present alone, so a value passed in by a test wins
        // over these defaults. env is taken by value, so the additions stay within this call.
        env.emplace("FLASHWRIGHT_INSTANCE", instance_);
        env.emplace("DISPLAY", "");
        env.emplace("WAYLAND_DISPLAY", "");
        return RunProgram(FLASHWRIGHT_PROGRAM, args, cwd, env);
    }
    // The program started by a shell after the shell commands `setup` (limits, umask, traps).
    RunResult FlashwrightAfter(const std::string& setup, const std::vector<std::string>& args) {
        // After -c and its script, sh takes the next argument as $0 and the rest as $@, so the
        // program's path and arguments need no quoting in the script. The exec puts the program in
        // the shell's place: limits, umask and ignored signals carry over, and a fatal signal hits
        // the process that was started, not a child of the shell.
        std::vector<std::string> shell = {"-c", setup + "\nexec \"$0\" \"$@\"", FLASHWRIGHT_PROGRAM};
        shell.insert(shell.end(), args.begin(), args.end());
        return RunProgram("/bin/sh", shell, {},
                          {{"FLASHWRIGHT_INSTANCE", instance_}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    }

    std::string StandardPackage(const std::string& name) {
        // Two sections of 3 and 4 bytes: the odd length of the first shows whether swapping
        // restarts at each section.
        const Bytes coff = BuildCoff(false, {{".text", 0x100, {1, 2, 3}}, {".data", 0x400, {4, 5, 6, 7}}}, 0x100);
        const Bytes ti = BuildCoff(true, {{"text", 0x8000, {8, 9}, 0x20}}, 0x8000);
        // The contents with zero bytes are built with an explicit length, as a plain literal would
        // end at the first zero. The broken files are broken in one place each: bad.hex announces
        // 4 data bytes but its line stops after one, and bad.ace announces 0x64 = 100 bytes where
        // 10 follow. Both can be packed, so the failure appears when the image is decoded.
        return Pack(
            name,
            {{"images.ini",
              "[Info]\nSystemType=Korax3300\n"
              "[CPU.Hex]\nVersion=1.2.345\nFile=BOOT/app.hex\n"
              "[CPU.Srec]\nVersion=1.2.345\nFile=fw.mcs\n"
              "[CPU.Coff]\nVersion=1.2.345\nFile=VxWorks\n"
              "[CPU.Ti]\nVersion=1.2.345\nFile=dsp.out\n"
              "[CPU.Raw]\nVersion=1.2.345\nFile=fw.bin\n"
              "[CPU.Ace]\nVersion=1.2.345\nFile=fw.ace\n"
              "[CPU.Broken]\nVersion=1\nFile=bad.hex\n"
              "[CPU.BadAce]\nVersion=1\nFile=bad.ace\n"
              "[CPU.Tight]\nVersion=1\nFile=fw.bin\nMaxSize=40\n"  // decodes to 44 bytes
              "[My Image]\nVersion=1\nFile=fw.bin\n"},
             {"BOOT/app.hex", kHex},
             {"fw.mcs", "S1070000AABBCCDD00\nS9030000FC\n"},
             {"VxWorks", std::string(coff.begin(), coff.end())},
             {"dsp.out", std::string(ti.begin(), ti.end())},
             {"fw.bin", "\x01\x02\x03\x04\x05"},
             {"fw.ace", std::string("\x01\0\0\0\0\0\0\0\x03\0\0\0\x11\x22\x33\0\0\0\0\xAA\xAA\x55\x55\0\0\0\0", 27)},
             {"bad.hex", ":0400000001\n"},
             {"bad.ace", std::string("\x01\0\0\0\0\x01\0\0\x64\0\0\0", 12) + std::string(10, 'x')}});
    }

    std::string instance_;
};

TEST_F(ProgramTest, ExportsEveryImageKind) {
    const std::string package = StandardPackage("pkg.sesw");
    CFirmwarePackage reader;  // the decoded streams, as the package gives them in-process
    ASSERT_EQ(reader.Open(package), S_OK);
    struct Case {
        const char* image;
        Bytes loadData;
        // An odd last byte of a record stays where it is: 1 2 3 | 4 5 6 7 becomes 2 1 3 | 5 4 7 6,
        // whereas pairing across the records would give 2 1 4 3 6 5 7. The raw file's 5 bytes are
        // padded with zeros to 8 before swapping, so its 5 changes places with a padding byte.
        Bytes swapped;  // pairs exchanged within each load record
    } cases[] = {
        {"CPU.Hex", {1, 2, 3, 4, 0xAA, 0xBB}, {2, 1, 4, 3, 0xBB, 0xAA}},  // records at 0x1000 and 0x2000
        {"CPU.Srec", {0xAA, 0xBB, 0xCC, 0xDD}, {0xBB, 0xAA, 0xDD, 0xCC}},
        {"CPU.Coff", {1, 2, 3, 4, 5, 6, 7}, {2, 1, 3, 5, 4, 7, 6}},  // 3 bytes, then 4
        {"CPU.Ti", {8, 9}, {9, 8}},
        {"CPU.Raw", {1, 2, 3, 4, 5, 0, 0, 0}, {2, 1, 4, 3, 0, 5, 0, 0}},
        {"CPU.Ace", {0x11, 0x22, 0x33}, {0x22, 0x11, 0x33}},
        {"CPU.Tight", {1, 2, 3, 4, 5, 0, 0, 0}, {2, 1, 4, 3, 0, 5, 0, 0}},  // a stream above MaxSize
    };
    for (const Case& c : cases) {
        // All three exports of an image write to this same name, so each result has to be read
        // before the next run replaces it.
        const fs::path out = dir_ / (std::string(c.image) + ".bin");
        RunResult r = Flashwright({package, std::string("-exportbinary=") + c.image});
        ASSERT_EQ(r.exitCode, 0) << c.image << ": " << r.errors;
        EXPECT_EQ(ToBytes(ReadText(out)), c.loadData) << c.image;

        r = Flashwright({package, std::string("-EXPORTBINARY_BE=") + c.image});  // options in any case
        ASSERT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(ToBytes(ReadText(out)), c.swapped) << c.image;

        // Here the option comes before the package, which must work as well as the other order.
        r = Flashwright({"-exportsegmented=" + std::string(c.image), package});
        ASSERT_EQ(r.exitCode, 0) << r.errors;
        auto image = reader.FindImage(c.image);
        ASSERT_NE(image, nullptr);
        ComPtr<CStreamOnBytes> stream;
        ASSERT_EQ(image->OpenDecodedImage(stream), S_OK);
        EXPECT_EQ(ToBytes(ReadText(out)), Bytes(stream->Bytes(), stream->Bytes() + stream->Size())) << c.image;
        // The size the image reports must agree with the stream actually written, not just with
        // the stream read in this process.
        EXPECT_EQ(fs::file_size(out), image->DecodedSize()) << c.image;
    }
}

TEST_F(ProgramTest, WritesBesideThePackageOrInTheCurrentFolder) {
    fs::create_directories(dir_ / "fw" / "work");
    // The package path is absolute here and the child gets no working folder, so the output can
    // land in fw only by following the package.
    const std::string package = StandardPackage("fw/pkg.sesw");
    RunResult r = Flashwright({package, "-exportbinary=CPU.Srec"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(fs::exists(dir_ / "fw" / "CPU.Srec.bin"));

    r = Flashwright({"pkg.sesw", "-exportbinary=CPU.Raw"}, (dir_ / "fw").string());
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(fs::exists(dir_ / "fw" / "CPU.Raw.bin"));

    // The working folder is fw/work but the file is expected in fw, which tells the package's
    // folder from the current one. The lower-case name must still find the section CPU.Hex.
    r = Flashwright({"../pkg.sesw", "-exportbinary=cpu.hex"}, (dir_ / "fw" / "work").string());
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(fs::exists(dir_ / "fw" / "cpu.hex.bin"));  // the name as given

    r = Flashwright({package, "-exportbinary=My Image"});  // a name with a space, one argument
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    // The 5 stored bytes are padded to 8.
    EXPECT_EQ(fs::file_size(dir_ / "fw" / "My Image.bin"), 8u);
}

TEST_F(ProgramTest, TakesTheFirstExportInItsOrder) {
    const std::string package = StandardPackage("pkg.sesw");
    // The command line names the segmented export first, yet the swapped bytes are expected: the
    // program's own order of the options decides, not their position. The two exports of this
    // image differ in content, so the bytes show which one ran.
    const RunResult r = Flashwright({package, "-exportsegmented=CPU.Raw", "-exportbinary_be=CPU.Raw"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(ToBytes(ReadText(dir_ / "CPU.Raw.bin")), (Bytes{2, 1, 4, 3, 0, 5, 0, 0}));
}

TEST_F(ProgramTest, SaysWhatWentWrong) {
    const std::string package = StandardPackage("pkg.sesw");
    // A folder occupies the output name, so the image decodes but its file cannot be put in place.
    fs::create_directories(dir_ / "CPU.Coff.bin");  // the output cannot be created
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        // Each of these must occur somewhere in the error text; the rest of the wording is left
        // free.
        std::vector<std::string> texts;
    } cases[] = {
        {"no such package",
         {Path("nothing.sesw"), "-exportbinary=CPU.Hex"},
         {},
         1,
         {"File not found or VSS support not installed", "nothing.sesw"}},
        {"storage library not registered",
         {package, "-exportbinary=CPU.Hex"},
         {{"COMRT_REGISTRY", Path("empty")}},
         1,
         {"File not found or VSS support not installed", "not registered"}},
        {"no such image", {package, "-exportbinary=CPU.None"}, {}, 1, {"No image with this name", "CPU.None"}},
        {"no image name", {package, "-exportbinary"}, {}, 1, {"No image with this name"}},
        {"image that cannot be decoded",
         {package, "-exportsegmented=CPU.Broken"},
         {},
         1,
         {"No image with this name", "bad.hex", "line 1"}},
        {"stored stream with a record past its end",
         {package, "-exportbinary=CPU.BadAce"},
         {},
         1,
         {"No image with this name", "bad.ace", "offset 0"}},
        {"output folder in the way", {package, "-exportbinary=CPU.Coff"}, {}, 1, {"Cannot create", "CPU.Coff.bin"}},
        {"no export option", {package}, {}, 2, {"-exportbinary=IMAGE"}},
        {"export option without a package", {"-exportbinary=CPU.Hex"}, {}, 2, {"-exportbinary=IMAGE"}},
    };
    for (const Case& c : cases) {
        const RunResult r = Flashwright(c.args, {}, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.errors;
        for (const std::string& text : c.texts)
            EXPECT_NE(r.errors.find(text), std::string::npos) << c.what << ": " << r.errors;
    }
    // A failed export must not leave an empty or partial file. CPU.Coff.bin is left out because
    // the folder made above stands there.
    EXPECT_FALSE(fs::exists(dir_ / "CPU.None.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "CPU.Broken.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "CPU.BadAce.bin"));
}

// The output name is the image name as given, which the package's sections must match: a name
// that would put the file into another folder is refused before anything is read.
TEST_F(ProgramTest, RefusesImageNamesThatLeaveTheFolder) {
    fs::create_directories(dir_ / "in");
    // The sections carry exactly the names asked for, so a refusal cannot come from a failed
    // lookup. The package lies one level down, so a file written to its parent folder would still
    // be inside dir_, where the scan below finds it.
    const std::string package = Pack("in/p.sesw", {{"images.ini",
                                                    "[../K.Evil]\nVersion=1\nFile=fw.sym\n"
                                                    "[..\\K.Evil]\nVersion=1\nFile=fw.sym\n"
                                                    "[..]\nVersion=1\nFile=fw.sym\n"
                                                    "[in/K]\nVersion=1\nFile=fw.sym\n"},
                                                   {"fw.sym", "abcd"}});
    for (const char* name : {"../K.Evil", "..\\K.Evil", "..", "in/K"}) {
        const RunResult r = Flashwright({package, std::string("-exportbinary=") + name});
        EXPECT_EQ(r.exitCode, kExitFailed) << name << ": " << r.errors;
        EXPECT_NE(r.errors.find(std::string("\"") + name + "\""), std::string::npos) << name << ": " << r.errors;
    }
    // The scan is recursive because an escaped file could land above or below the package's
    // folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(entry.path().extension(), ".bin") << entry.path();
}

// At every moment the output's name holds the old file or the whole new one: the export is
// written beside it under another name and renamed over it. The file size limit of the shell
// (ulimit -f) stops the writing half-way: by its signal, as a kill would, or, with the signal
// ignored, by a failing write, as a full disk would.
TEST_F(ProgramTest, ReplacesTheOutputWholeOrNotAtAll) {
    // The length needs no padding, so a complete export equals this string byte for byte. It is
    // also far above the shell's limit: 16 blocks of 512 bytes are 8 KiB, so writing 64 KiB must
    // break off.
    std::string big(65536, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const std::string package =
        Pack("pkg.sesw", {{"images.ini", "[CPU.Big]\nVersion=1\nFile=big.bin\n"}, {"big.bin", big}});
    // The victim is the target of the planted link; its text changes if the export writes through
    // the link instead of replacing it.
    const fs::path out = dir_ / "CPU.Big.bin", victim = dir_ / "victim";
    enum Before { Nothing, OldFile, Link };
    enum After { None, Old, New };
    const std::string oldBytes = "the previous export";
    struct Case {
        const char* what;
        Before before;
        const char* setup;
        int exitCode;
        After after;
        // The expected mode is 0666 less the umask: 022 leaves 0644 and 027 leaves 0640. A new
        // file therefore follows the umask of the run, not the mode of the file it replaces.
        unsigned mode;  // of the new file; 0: not checked
    } cases[] = {
        {"killed while writing, no file before", Nothing, "ulimit -f 16", 128 + SIGXFSZ, None, 0},
        {"killed while writing, a file before", OldFile, "ulimit -f 16", 128 + SIGXFSZ, Old, 0},
        {"a write fails half-way", OldFile, "trap '' XFSZ; ulimit -f 16", kExitFailed, Old, 0},
        {"a link planted at the name", Link, "umask 022", kExitOk, New, 0644},
        {"an old file replaced", OldFile, "umask 027", kExitOk, New, 0640},
    };
    for (const Case& c : cases) {
        // This removes a link itself, not its target, and clears the previous case's result;
        // create_symlink would throw if the name were still taken.
        fs::remove(out);
        WriteText(victim, "not to be touched");
        if (c.before == OldFile) WriteText(out, oldBytes);
        if (c.before == Link) fs::create_symlink(victim, out);
        const RunResult r = FlashwrightAfter(c.setup, {package, "-exportbinary=CPU.Big"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.errors;
        EXPECT_EQ(ReadText(victim), "not to be touched") << c.what;
        if (c.after == None) {
            // symlink_status does not follow links, so a dangling link at the name would count as
            // existing too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << c.what;
        } else if (c.after == Old) {
            const std::string now = ReadText(out);
            EXPECT_TRUE(now == oldBytes) << c.what << ": " << now.size() << " bytes";
        } else {
            // Following the link would report the victim, itself a regular file, so the entry at
            // the name is examined instead.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out))) << c.what;
            EXPECT_TRUE(ReadText(out) == big) << c.what;  // 64 KiB: not printed
            EXPECT_EQ(static_cast<unsigned>(fs::status(out).permissions()), c.mode) << c.what;
        }
        // An export that ends by itself leaves no temporary file behind; a killed one may.
        std::vector<fs::path> left;
        // The paths are collected first and deleted afterwards, so the folder does not change
        // while it is being iterated.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != "CPU.Big.bin" && name.find("CPU.Big") != std::string::npos) left.push_back(entry.path());
        }
        for (const fs::path& path : left) {
            EXPECT_EQ(r.exitCode, 128 + SIGXFSZ) << c.what << ": " << path << " left behind";
            // Removed so that the next case is not blamed for this one's leftover.
            fs::remove(path);
        }
    }
}

// The test process is the first instance: its start-up runs without an export, and its dialog
// stand-in starts the second instance while it "shows".
class FirstInstanceUi final : public IStartupUi {
public:
    explicit FirstInstanceUi(std::function<int(CFlashwrightApp&)> dialog) : dialog_(std::move(dialog)) {}
    void ShowInformation(const std::string&, const std::string&) override {}
    void ShowWarning(const std::string&) override {}
    // The callback gets the running app, so a test can act while this process holds the instance;
    // its result is handed back as the dialog's.
    int RunMainDialog(CFlashwrightApp& app, const CCommandLine&) override { return dialog_(app); }

private:
    std::function<int(CFlashwrightApp&)> dialog_;
};

TEST_F(ProgramTest, SecondStartActivatesTheFirstAndEnds) {
    std::atomic<int> activations{0};
    RunResult second;
    // InitInstance calls this through RunMainDialog. Publishing has to come before the second
    // start, which otherwise finds nothing to activate. Flashwright blocks until the child has
    // ended, so the activation arrives while this thread waits, and the counter is atomic.
    FirstInstanceUi ui([&](CFlashwrightApp& app) {
        EXPECT_EQ(app.PublishMainWindow([&] { ++activations; }), S_OK);
        // The package was never created. The expected code is still the one for a running
        // instance, so the guard must act before the package is opened.
        second = Flashwright({Path("pkg.sesw"), "-exportbinary=CPU.Hex"});
        return 0;
    });
    // The same name reaches the child through FLASHWRIGHT_INSTANCE; with different names the two
    // would not see each other.
    CFlashwrightApp app(instance_);
    const char* argv[] = {"flashwright"};
    EXPECT_EQ(app.InitInstance(1, argv, ui), 0);
    // Gives up the instance; the last start of this test depends on it having happened.
    app.ExitInstance();
    EXPECT_EQ(second.exitCode, kExitAlreadyRunning) << second.errors;
    EXPECT_NE(second.errors.find("brought to the front"), std::string::npos) << second.errors;
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(fs::exists(dir_ / "CPU.Hex.bin"));  // the second start exported nothing

    // Once the first has ended, a new start is the instance again.
    const RunResult again = Flashwright({"-exportbinary=CPU.Hex"});
    // Without a package there is nothing to export, so this code shows that the start got past the
    // guard and on to the point where a dialog would be needed.
    EXPECT_EQ(again.exitCode, kExitNoDialog) << again.errors;
}

TEST_F(ProgramTest, SecondStartDuringAnExportEndsWithoutActivating) {
    RunResult second;
    FirstInstanceUi ui([&](CFlashwrightApp&) {  // nothing published: the memory holds 0
        second = Flashwright({});
        return 0;
    });
    CFlashwrightApp app(instance_);
    const char* argv[] = {"flashwright"};
    app.InitInstance(1, argv, ui);
    EXPECT_EQ(second.exitCode, kExitAlreadyRunning) << second.errors;
    // The start still ends as a second one, but must not claim an activation that did not take
    // place.
    EXPECT_EQ(second.errors.find("brought to the front"), std::string::npos) << second.errors;
}

// The memory exists but belongs to another user: the start warns and ends.
TEST_F(ProgramTest, AnInstanceOfAnotherUserIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "making an object owned by another user needs root";
    const std::string object = os::SingleInstanceMemory::ObjectName(instance_);
    // O_EXCL makes the call fail if the object already exists, so the test cannot take over and
    // then delete one it did not make.
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    const RunResult r = Flashwright({Path("pkg.sesw"), "-exportbinary=CPU.Hex"});
    // A shared memory object outlives the process that made it, so it is removed before the
    // results are checked. Between its creation and here there are no fatal assertions that could
    // skip this.
    shm_unlink(object.c_str());
    EXPECT_EQ(r.exitCode, kExitAlreadyRunning) << r.errors;
    EXPECT_NE(r.errors.find(CFlashwrightApp::kOtherUserText), std::string::npos) << r.errors;
}

TEST(ActivationServer, AnswersOnlyUnderItsOwnToken) {
    const std::string name = "fwact." + std::to_string(getpid());
    std::atomic<int> activations{0};
    CActivationServer server;
    ASSERT_EQ(server.Start(name, [&] { ++activations; }), S_OK);
    // The refused second Start must leave the first one working: the next line still expects an
    // answer, and the final count shows whose callback ran.
    EXPECT_EQ(server.Start(name, [] {}), E_UNEXPECTED);
    EXPECT_TRUE(ActivateInstance(name, CActivationServer::Token()));
    // Zero is what the shared memory holds before a window is published, so it must not pass as a
    // token.
    EXPECT_FALSE(ActivateInstance(name, 0));
    EXPECT_FALSE(ActivateInstance(name, CActivationServer::Token() + 1));  // a stale token leads nowhere
    EXPECT_FALSE(ActivateInstance(name + "x", CActivationServer::Token()));
    server.Stop();
    EXPECT_FALSE(ActivateInstance(name, CActivationServer::Token()));
    // Only the one accepted request reached the callback; the refused ones and the one after Stop
    // did not.
    EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace flashwright::test

// The recording objects' common part, with a file format of the test's own that records what it
// is told: the description a sweep's format gets from the entries, the calls it gets and on which
// thread, the calls a sweep entry refuses, the outcome (SweepsWritten, LastFile, LastError with
// the first reason), the queue's bound on memory, and the file names of later sweeps.
#include "recording_object.h"
#include "driver_calls.h"
#include "recording_writer.h"

#include <SorvaneRecording.h>

#include <comrt/bstr.h>

#include <patience.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace recording {
namespace {

namespace fs = std::filesystem;
using testing::CDriverCalls;

// What the format was told, by every sweep of the test.
struct Log {
    // Guards the lists and the gate below, which the writer thread and the test thread both use;
    // changed is its condition variable.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<SweepDescription> begun;
    std::vector<std::thread::id> threads;
    std::vector<int16_t> firstSamples;  // the first sample of each piece
    // What the next format does.
    std::string failBegin, failSamples;
    bool gate = false;  // Samples waits while it is closed
    // Atomic because the driver thread counts accepted pieces without taking the lock.
    std::atomic<int> accepted{0}, maxQueued{0};

    // Takes the lock itself, so a caller must not hold it: std::mutex is not recursive. Each call
    // adds one entry to calls and one to threads, and wakes a test waiting in Told.
    void Add(std::string call) {
        std::lock_guard l(lock);
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
};
// A FormatFactory is a plain function pointer and can carry no state, so the formats reach the
// running test's log through this global.
Log* g_log = nullptr;

class CFakeFormat final : public CSweepFormat {
public:
    HRESULT Begin(const SweepDescription& d, std::string* why) override {
        // Logged before the lock is taken below, and before the chosen failure, so a Begin that
        // fails is in the log too.
        g_log->Add("Begin " + d.path);
        std::lock_guard l(g_log->lock);
        g_log->begun.push_back(d);
        if (g_log->failBegin.empty()) return S_OK;
        *why = g_log->failBegin;
        return E_FAIL;
    }
    HRESULT Samples(size_t channel, uint64_t first, std::span<const int16_t> s, std::string* why) override {
        {
            // The inner block ends this lock before Add takes it again.
            std::unique_lock l(g_log->lock);
            // Holds up the writer thread while the gate is closed, so its queue fills behind this
            // call.
            g_log->changed.wait(l, [] { return !g_log->gate; });
            // Pieces the driver had accepted less those already written, taken before this one is
            // added, so the piece in hand counts as unwritten. With 16 accepted and 3 written it
            // gives 13; the largest value seen is kept.
            g_log->maxQueued =
                std::max(g_log->maxQueued.load(), g_log->accepted.load() - int(g_log->firstSamples.size()));
            g_log->firstSamples.push_back(s.empty() ? 0 : s[0]);
        }
        // The channel is the index into the description's channels, so channel number 2 is logged
        // as "Samples 1". The entry is made before a chosen failure is returned.
        g_log->Add("Samples " + std::to_string(channel) + " " + std::to_string(first) + " " + std::to_string(s.size()));
        if (g_log->failSamples.empty()) return S_OK;
        *why = g_log->failSamples;
        return E_FAIL;
    }
    HRESULT Finish(std::string*) override {
        g_log->Add("Finish");
        return S_OK;
    }
    void Abandon() override { g_log->Add("Abandon"); }
};

// A new format for every sweep, all of them writing to the one log.
std::unique_ptr<CSweepFormat> MakeFake() {
    return std::make_unique<CFakeFormat>();
}

class Recording : public ::testing::Test {
protected:
    // The log is set before the recording exists, and the directory is made before FilePath is
    // set, because a path where no file can be written is refused.
    void SetUp() override {
        g_log = &log_;
        std::string tmpl = (fs::temp_directory_path() / "recording-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real name
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(
            CreateFileRecording<ICsvRecording>(&MakeFake, "TestWriter", nullptr, IID_PPV_ARGS(file_.GetAddressOf())),
            S_OK);
        comrt::BStr path = comrt::BStr::FromUtf8((dir_ / "run.dat").string());
        ASSERT_EQ(file_->put_FilePath(path.Get()), S_OK);
        driver_ = std::make_unique<CDriverCalls>(file_.Get());
        // The order gives the numbers: this entry is channel 1 and the next is channel 2.
        driver_->AddChannel({u"Ch 1", u"Ch 01", u"V", 0.5, 0.25, 0x0000FF, 0xFFFF00});
        driver_->AddChannel({u"Ch 2", u"Ch 02", u"mV", 0, 2, 0xFFFF00, 0x00FF00});
    }
    // The order matters: formats on the writer thread log through g_log, so it is cleared only
    // after the recording's release has joined that thread, and the directory goes last. A test
    // that has already released driver_ and file_ passes through here unharmed.
    void TearDown() override {
        driver_.reset();
        file_.Reset();  // the writer is joined here
        g_log = nullptr;
        fs::remove_all(dir_);
    }
    // Reads any of the recording's string properties, chosen by a pointer to its getter.
    std::string Text(HRESULT (ICsvRecording::*get)(BSTR*)) {
        comrt::BStr b;
        EXPECT_EQ((file_.Get()->*get)(b.GetAddressOf()), S_OK);
        return b.Utf8();
    }
    LONG Written() {
        // Starts at -1 so that a getter that sets nothing is not taken for a count of 0.
        LONG n = -1;
        EXPECT_EQ(file_->get_SweepsWritten(&n), S_OK);
        return n;
    }
    // Waits until the format was told `call` (the writer runs on its own).
    bool Told(const std::string& call) {
        // Searches everything logged so far, so a call made before the wait counts as well. A test
        // that waits for the same call twice must clear the log in between. Returns false when the
        // patience runs out.
        std::unique_lock l(log_.lock);
        return log_.changed.wait_for(l, korax_test::kPatience, [&] {
            return std::find(log_.calls.begin(), log_.calls.end(), call) != log_.calls.end();
        });
    }
    // Returns a copy made under the lock, so the caller can examine it while the writer goes on
    // logging.
    std::vector<std::string> Calls() {
        std::lock_guard l(log_.lock);
        return log_.calls;
    }

    Log log_;
    fs::path dir_;
    ComPtr<ICsvRecording> file_;
    std::unique_ptr<CDriverCalls> driver_;
};

TEST_F(Recording, TheFormatGetsTheEntriesAndTheSamplesOnTheWriterThread) {
    std::vector<int16_t> ch1(250), ch2(250);
    // Values follow the sample's position, negated for channel 2, so the first value of a piece
    // shows both its channel and its offset: -100 can only be channel 2 from sample 100.
    for (int i = 0; i < 250; ++i) ch1[size_t(i)] = int16_t(i), ch2[size_t(i)] = int16_t(-i);
    ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(250, 0.001, 0.05);
    // 250 samples in pieces of at most 100 make three calls, of 100, 100 and 50.
    ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 2, ch2, 100), S_OK) << "channels in any order";
    ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 1, ch1, 250), S_OK);
    ASSERT_EQ(sweep->Complete(), S_OK);
    sweep.Reset();
    // Complete only hands the sweep over; the count changes later, on the writer thread, so the
    // test has to wait for it before reading the other results.
    ASSERT_TRUE(korax_test::WaitUntil([&] { return Written() == 1; })) << Text(&ICsvRecording::get_LastError);
    EXPECT_EQ(Text(&ICsvRecording::get_LastFile), (dir_ / "run.dat").string());
    EXPECT_EQ(Text(&ICsvRecording::get_LastError), "");
    LONG samples = 0;
    EXPECT_EQ(file_->get_LastSampleCount(&samples), S_OK);
    // Samples per channel, not the 500 of both channels together.
    EXPECT_EQ(samples, 250);

    const std::string begin = "Begin " + (dir_ / "run.dat").string();
    // Channel 2 was streamed first and has index 1, so its three pieces come before the single
    // piece of channel 1.
    EXPECT_EQ(Calls(), (std::vector<std::string>{begin, "Samples 1 0 100", "Samples 1 100 100", "Samples 1 200 50",
                                                 "Samples 0 0 250", "Finish"}));
    // Taken only after Calls() above has returned, since that locks the same mutex.
    std::lock_guard l(log_.lock);
    for (std::thread::id t : log_.threads) EXPECT_NE(t, std::this_thread::get_id()) << "never the caller's thread";
    EXPECT_EQ(log_.firstSamples, (std::vector<int16_t>{0, -100, -200, 0}));
    ASSERT_EQ(log_.begun.size(), 1u);
    const SweepDescription& d = log_.begun[0];
    EXPECT_EQ(d.mainframeName, "Bench 3");
    EXPECT_EQ(d.mainframeSerial, "IES1234567");
    EXPECT_EQ(d.connection, "USB");
    EXPECT_TRUE(d.hasStartTime);
    // 31 days of January and 29 of February, as CDriverCalls set it.
    EXPECT_EQ(d.startDayOfYear, 60);
    EXPECT_EQ(d.recorderName, "Recorder A");
    EXPECT_DOUBLE_EQ(d.recorderPreTriggerTime / d.sweepDuration, 0.25);
    EXPECT_EQ(d.count, 250u);
    EXPECT_DOUBLE_EQ(d.interval, 0.001);
    EXPECT_DOUBLE_EQ(d.preTriggerTime, 0.05);
    EXPECT_EQ(d.sweepNumber, 7);
    // The last four arguments CDriverCalls::Sweep gives to SetSweepValues, in their order.
    EXPECT_EQ(d.triggerStatus, (std::array<LONG, 4>{1, 1, 0, 1}));
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_EQ(d.channels[1].number, 2);
    EXPECT_EQ(d.channels[1].name, "Ch 02");
    EXPECT_EQ(d.channels[1].physicalName, "Ch 2");
    EXPECT_EQ(d.channels[1].units, "mV");
    EXPECT_DOUBLE_EQ(d.channels[1].yStep, 2);
    EXPECT_EQ(d.channels[1].primaryColor, 0xFFFF00u);
    EXPECT_EQ(d.channels[0].serialNumber, "AMP0000001");
}

// The cases run in order on one sweep of 10 samples per channel, and each builds on the state left
// by those before. After pieces at 0 and 4, channel 1 expects sample 8 next; four more from there
// would end at 12, past the count. Refused calls leave that position alone, which is why the piece
// at 4 still succeeds after a gap and a repeat.
TEST_F(Recording, ASweepEntryRefusesWhatBreaksItsContract) {
    ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(10, 0.001, 0);
    ComPtr<IRecordingSweepStream> stream;
    ASSERT_EQ(sweep->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf())), S_OK);
    const std::vector<int16_t> four{1, 2, 3, 4};
    // The second value is a plain 32-bit integer instead of an array of 16-bit samples.
    comrt::Variant piece = testing::Samples(four), wrong = comrt::Variant::I4(3);
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
    } cases[] = {
        {"first piece", [&] { return stream->AddChannelSamples(1, 0, piece); }, S_OK},
        {"a gap", [&] { return stream->AddChannelSamples(1, 5, piece); }, E_INVALIDARG},
        {"a piece again", [&] { return stream->AddChannelSamples(1, 0, piece); }, E_INVALIDARG},
        {"next piece", [&] { return stream->AddChannelSamples(1, 4, piece); }, S_OK},
        {"past the count", [&] { return stream->AddChannelSamples(1, 8, piece); }, E_INVALIDARG},
        {"no such channel", [&] { return stream->AddChannelSamples(3, 0, piece); }, E_INVALIDARG},
        {"not 16-bit samples", [&] { return stream->AddChannelSamples(2, 0, wrong); }, E_INVALIDARG},
        {"a whole array", [&] { return sweep->AddChannelData(2, piece); }, S_OK},
        {"a second array", [&] { return sweep->AddChannelData(2, piece); }, E_INVALIDARG},
        {"another format", [&] { return sweep->SetDataFormat(7); }, E_INVALIDARG},
        {"complete", [&] { return sweep->Complete(); }, S_OK},
        {"after the end", [&] { return stream->AddChannelSamples(1, 8, piece); }, E_UNEXPECTED},
        {"complete twice", [&] { return sweep->Complete(); }, E_UNEXPECTED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_TRUE(Told("Finish"));
    // Begin, two pieces of channel 1, the array of channel 2, and Finish.
    EXPECT_EQ(Calls().size(), 5u) << "refused calls reach no format";
}

// Each case makes one sweep fail in its own way on the same recording. The expected texts differ
// from case to case, so a message left by an earlier case cannot satisfy a later one.
TEST_F(Recording, EveryFailureReachesLastErrorWithItsFirstReason) {
    struct Case {
        const char* what;
        std::string failBegin, failSamples;
        std::function<void(IRecordingSweepEntry*)> driver;
        std::string error;
        std::vector<std::string> tail;  // the format's last calls
    } cases[] = {
        {"the driver fails the hand-over",
         "",
         "",
         [](IRecordingSweepEntry* s) {
             ComPtr<IRecordingSweepStream> stream;
             s->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf()));
             EXPECT_EQ(CDriverCalls::Stream(s, 1, std::vector<int16_t>(4), 4), S_OK);
             comrt::BStr why(u"reading the samples of channel 2: no reply");
             // The code passed here must appear in hexadecimal at the end of LastError, after the
             // driver's text.
             EXPECT_EQ(stream->Fail(LONG(0x8001011F), why.Get()), S_OK);
         },
         "sweep 1 failed: reading the samples of channel 2: no reply (0x8001011F)",
         {"Samples 0 0 4", "Abandon"}},
        {"the driver lets the sweep go unfinished",
         "",
         "",
         [](IRecordingSweepEntry* s) { EXPECT_EQ(CDriverCalls::Stream(s, 1, std::vector<int16_t>(4), 4), S_OK); },
         "ended without being completed",
         {"Samples 0 0 4", "Abandon"}},
        {"the file cannot be made: the driver's later calls fail, the first reason stays",
         "no room on the disk",
         "",
         [](IRecordingSweepEntry* s) {
             ComPtr<IRecordingSweepStream> stream;
             s->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf()));
             const std::vector<int16_t> one{1};
             comrt::Variant v = testing::Samples(one);
             HRESULT hr = S_OK;
             // Begin fails on the writer thread, so the first calls may still succeed. One-sample
             // pieces go on until the failure comes back; the limit equals the sweep's count, so
             // no piece is refused for lying past the end.
             for (LONG i = 0; i < 1000000 && hr == S_OK; ++i) hr = stream->AddChannelSamples(1, i, v);
             EXPECT_EQ(hr, E_FAIL) << "the driver stops reading samples nobody can keep";
             comrt::BStr why(u"the recording refused the samples of channel 1");
             // This second reason must not replace the one from Begin, which is the text expected
             // below.
             stream->Fail(E_FAIL, why.Get());
         },
         "no room on the disk",
         {"Abandon"}},
        {"a write fails",
         "",
         "the disk is full",
         [](IRecordingSweepEntry* s) {
             // Refused or not: the writer may have failed the samples before the call returns.
             (void)CDriverCalls::Stream(s, 1, std::vector<int16_t>(4), 4);
             (void)s->Complete();
         },
         "the disk is full",
         {"Samples 0 0 4", "Abandon"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(log_.lock);
            // Without this, Told would find the Abandon of the case before and the count of
            // Abandon calls would grow with each case.
            log_.calls.clear();
            log_.failBegin = c.failBegin, log_.failSamples = c.failSamples;
        }
        // Far more samples than the four that three of the cases send, and as many as the loop of
        // the third case may need.
        ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(1000000, 0.001, 0);
        c.driver(sweep.Get());
        // Releases the test's reference to the sweep entry. For the case that neither completes
        // nor fails its sweep, this is what ends it.
        sweep.Reset();
        ASSERT_TRUE(Told("Abandon"));
        // The writer records the reason just after it abandons the file.
        EXPECT_TRUE(korax_test::WaitUntil(
            [&] { return Text(&ICsvRecording::get_LastError).find(c.error) != std::string::npos; }))
            << Text(&ICsvRecording::get_LastError);
        std::vector<std::string> calls = Calls();
        // Keeps the iterator arithmetic below within the list.
        ASSERT_GE(calls.size(), c.tail.size());
        // Only the last calls are compared, which leaves out the Begin entry and its path.
        EXPECT_EQ(std::vector<std::string>(calls.end() - long(c.tail.size()), calls.end()), c.tail);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Abandon"), 1) << "abandoned once";
        // A failed sweep is not counted, so this stays 0 through all the cases.
        EXPECT_EQ(Written(), 0);
    }

    // A path where nothing can be written is refused when it is set, saying why.
    comrt::BStr bad = comrt::BStr::FromUtf8((dir_ / "missing" / "x.dat").string());
    // The directory "missing" was never made, hence ENOENT, already when the property is set and
    // before any sweep.
    EXPECT_EQ(file_->put_FilePath(bad.Get()), HRESULT_FROM_ERRNO(ENOENT));
    EXPECT_NE(Text(&ICsvRecording::get_LastError).find("missing"), std::string::npos);
    EXPECT_EQ(Text(&ICsvRecording::get_FilePath), (dir_ / "run.dat").string()) << "the old path stays";
}

TEST_F(Recording, ASweepHandedOverFasterThanItIsWrittenWaitsForRoom) {
    // 40 MiB in pieces of 1 MiB while the format writes nothing: the queue holds 16 MiB at most.
    constexpr size_t kPiece = 512 * 1024, kPieces = 80;
    {
        std::lock_guard l(log_.lock);
        // Closed before the sweep starts, so no piece can be written until the test opens it.
        log_.gate = true;
    }
    ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(LONG(kPiece * kPieces), 0.001, 0);
    // On a thread of its own, because AddChannelSamples blocks once the queue is full and this
    // thread has to be free to open the gate.
    std::thread driver([&] {
        ComPtr<IRecordingSweepStream> stream;
        sweep->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf()));
        std::vector<int16_t> piece(kPiece, 5);
        comrt::Variant v = testing::Samples(piece);
        for (size_t i = 0; i < kPieces; ++i) {
            EXPECT_EQ(stream->AddChannelSamples(1, LONG(i * kPiece), v), S_OK);
            // Counted only once the call has returned, so a piece still waiting for room is not
            // included.
            ++log_.accepted;
        }
        EXPECT_EQ(sweep->Complete(), S_OK);
    });
    // Opened once the hand-over is under way, as a file that falls behind catches up.
    ASSERT_TRUE(korax_test::WaitUntil([&] { return log_.accepted.load() > 10; }));
    {
        std::lock_guard l(log_.lock);
        log_.gate = false;
    }
    // The format sleeps on this condition variable, and while it is held no other call is logged
    // that would wake it.
    log_.changed.notify_all();
    driver.join();
    ASSERT_TRUE(Told("Finish"));
    // In bytes, at two per sample: the bound is 16 MiB plus one piece of 1 MiB, so a maximum of 17
    // pieces passes and 18 would fail.
    EXPECT_LE(size_t(log_.maxQueued.load()) * kPiece * 2, kMaxQueuedBytes + kPiece * 2)
        << "pieces accepted but not yet written never hold more than the queue's bound";
    // The sweep counts as written once Finish has returned.
    EXPECT_TRUE(korax_test::WaitUntil([&] { return Written() == 1; })) << Written();
}

// Once the sweep, the driver's entries and the recording are all let go, the writer has run its
// queue and been joined. The log can therefore be read at once, without Told; it belongs to the
// fixture and outlives the recording.
TEST_F(Recording, AReleasedRecordingStillWritesWhatWasHandedOver) {
    ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(4, 0.001, 0);
    ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 1, std::vector<int16_t>(4), 4), S_OK);
    ASSERT_EQ(sweep->Complete(), S_OK);
    sweep.Reset();
    driver_.reset();
    file_.Reset();
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back(), "Finish");
}

// Tests the writer alone, with a limit of 200 ms in place of the default 60 seconds.
TEST(RecordingWriter, GivesUpWhenTheWriterFinishesNothing) {
    CRecordingWriter writer("TestWriter", std::chrono::milliseconds(200));
    std::mutex gate;
    std::unique_lock hold(gate);
    // The test holds the gate, so this task blocks on the writer thread. It keeps its 8 MiB of the
    // queue while it runs, because Run takes a task off only when it is done.
    ASSERT_TRUE(writer.Post([&] { std::lock_guard l(gate); }, kMaxQueuedBytes / 2));
    // 8 MiB and 8 MiB make exactly 16 MiB, and only a sum above the bound has to wait.
    ASSERT_TRUE(writer.Post([] {}, kMaxQueuedBytes / 2)) << "room for it behind the first";
    // One byte more exceeds the bound; the number of tasks does not fall within 200 ms, so Post
    // returns false and queues nothing.
    EXPECT_FALSE(writer.Post([] {}, 1)) << "no room, and nothing finished within the limit";
    hold.unlock();
}

// The number goes before the last dot of the file name only: a dot in a directory name does not
// count, nor does one that begins the file name. The first sweep keeps the path as it is, and so
// do targets written in place, whatever k is.
TEST(RecordingFiles, LaterSweepsGetANumberBeforeTheExtension) {
    struct Case {
        const char* path;
        long k;
        const char* name;
    } cases[] = {
        {"/d/run.csv", 1, "/d/run.csv"},
        {"/d/run.csv", 2, "/d/run-2.csv"},
        {"/d.x/run", 3, "/d.x/run-3"},
        {"/d/.hidden", 2, "/d/.hidden-2"},
        {"", 2, ""},
        {"-", 2, "-"},  // standard output takes every sweep
        {"/dev/null", 3, "/dev/null"},
    };
    for (const Case& c : cases) EXPECT_EQ(SweepFileName(c.path, c.k), c.name) << c.path;
}

}  // namespace
}  // namespace recording

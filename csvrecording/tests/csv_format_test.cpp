// The CSV recording's text and files: rows as printf writes them with empty cells where a column
// ends; a sweep streamed in pieces (channels one after another, rows crossing the blocks in which
// they are written) gives the same file as the whole sweep in memory, into every kind of target;
// a file that cannot be made leaves nothing and says why.
#include "csv_recording.h"
#include "driver_calls.h"

#include <comrt/bstr.h>

#include <patience.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace csvrec {
namespace {

namespace fs = std::filesystem;
using recording::testing::CDriverCalls;

// Checks the CSV text against literal strings, then uses FormatSweep, checked that way, as the
// reference for files written through the recording object. CsvFiles gives each test a fresh
// folder, Open makes a recording aimed at a path, and the driver calls hand it a sweep. The result
// may come after Complete returns, so a test must wait with Outcome before it looks at counts,
// errors or files.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CsvText, HeaderAndScaledRows) {
    // The last case takes both ends of the code range: 1/3 + 32767/3000 = 11.25566667 and 1/3 -
    // 32768/3000 = -10.58933333.
    struct Case {
        const char* what;
        std::vector<SweepColumn> columns;
        size_t rows;
        std::string text;
    } cases[] = {
        {"two channels, scaled, time from the trigger",
         {{"Ch 01", "V", 0.5, 0.25, {0, 4, -4}}, {"Ch 03", "mV", 0, 2, {1, 2, 3}}},
         3,
         "Time (s),Ch 01 (V),Ch 03 (mV)\n-0.002,0.5,2\n-0.001,1.5,4\n0,-0.5,6\n"},
        {"a name with a comma is quoted", {{"a,\"b\"", "V", 0, 1, {7}}}, 1, "Time (s),\"a,\"\"b\"\" (V)\"\n-0.002,7\n"},
        {"a short column leaves empty cells", {{"x", "V", 0, 1, {1}}}, 2, "Time (s),x (V)\n-0.002,1\n-0.001,\n"},
        {"no channels: times only", {}, 1, "Time (s)\n-0.002\n"},
        {"ten significant digits, extreme codes",
         {{"y", "V", 1.0 / 3, 10.0 / 30000, {32767, -32768}}},
         2,
         "Time (s),y (V)\n-0.002,11.25566667\n-0.001,-10.58933333\n"},
    };
    // Start 0, interval 0.001 and pre-trigger 0.002 put the first row at -0.002 and the third at
    // 0.
    for (const Case& c : cases) EXPECT_EQ(FormatSweep(0, 0.001, 0.002, c.rows, c.columns), c.text) << c.what;
}

class CsvFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the
        // folder's name.
        std::string tmpl = (fs::temp_directory_path() / "csv-recording-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A recording writing to `path`, with three channel entries (channel 2 gets no samples).
    void Open(const std::string& path) {
        // Open runs once per target within a test. The driver calls are built on the old
        // recording, so they go before it.
        driver_.reset();
        csv_.Reset();
        ASSERT_EQ(CreateCsvRecording(nullptr, IID_PPV_ARGS(csv_.GetAddressOf())), S_OK);
        comrt::BStr p = comrt::BStr::FromUtf8(path);
        ASSERT_EQ(csv_->put_FilePath(p.Get()), S_OK) << Text(&ICsvRecording::get_LastError);
        driver_ = std::make_unique<CDriverCalls>(csv_.Get());
        driver_->AddChannel({u"Ch 1", u"Ch 01", u"V", 0.01, 1.0 / 3000});
        driver_->AddChannel({u"Ch 2", u"Ch 02", u"V", 0, 1});
        driver_->AddChannel({u"Ch 3", u"Pressure", u"bar", -1, 0.5});
    }
    std::string Text(HRESULT (ICsvRecording::*get)(BSTR*)) {
        comrt::BStr b;
        EXPECT_EQ((csv_.Get()->*get)(b.GetAddressOf()), S_OK);
        return b.Utf8();
    }
    // True does not mean success: an error text ends the wait too, so that a failure shows without
    // running into the time limit. Callers check the error or the count afterwards.
    bool Outcome(LONG written) {
        return korax_test::WaitUntil([&] {
            LONG n = 0;
            csv_->get_SweepsWritten(&n);
            return n == written || !Text(&ICsvRecording::get_LastError).empty();
        });
    }

    fs::path dir_;
    ComPtr<ICsvRecording> csv_;
    // Declared after csv_ and so destroyed before it, the same order as in Open.
    std::unique_ptr<CDriverCalls> driver_;
};

TEST_F(CsvFiles, AStreamedSweepIsTheWholeSweepInEveryKindOfTarget) {
    constexpr LONG kCount = 70001;  // rows cross the blocks of 32768 the file is written in
    std::vector<int16_t> ch1(kCount), ch3(kCount);
    // Both sequences wrap and pass through all 65536 codes: i = 4681 gives 32767 in ch1 and i =
    // 4682 gives -32762.
    for (LONG i = 0; i < kCount; ++i) ch1[size_t(i)] = int16_t(i * 7), ch3[size_t(i)] = int16_t(30000 - i);
    const std::string expected = FormatSweep(
        0, 1e-6, 0.02, size_t(kCount), {{"Ch 01", "V", 0.01, 1.0 / 3000, ch1}, {"Pressure", "bar", -1, 0.5, ch3}});

    std::ofstream(dir_ / "old.csv") << "an old file";
    std::ofstream(dir_ / "target.csv") << "the file a link names";
    fs::create_symlink(dir_ / "target.csv", dir_ / "link.csv");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        fs::path path, result;
        bool pipe;
    } cases[] = {
        {"a new file", dir_ / "new.csv", dir_ / "new.csv", false},
        {"an old file replaced", dir_ / "old.csv", dir_ / "old.csv", false},
        {"a link: the file it names is written", dir_ / "link.csv", dir_ / "target.csv", false},
        {"a pipe", dir_ / "fifo", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.path.string());
        std::string piped;
        std::thread reader;
        // A pipe needs someone reading while it is written, so the reader starts before the sweep
        // and collects text until the writing end closes.
        if (c.pipe) reader = std::thread([&] { piped = Read(c.path); });
        ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(kCount, 1e-6, 0.02);
        // Channel 3 takes the first region of the scratch file, yet the expected text has channel
        // 1 in the first column.
        ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 3, ch3, 0x10000), S_OK) << "the later channel first";
        ASSERT_EQ(sweep->AddChannelData(1, recording::testing::Samples(ch1)), S_OK) << "one whole array";
        ASSERT_EQ(sweep->Complete(), S_OK);
        sweep.Reset();
        ASSERT_TRUE(Outcome(1)) << Text(&ICsvRecording::get_LastError);
        EXPECT_EQ(Text(&ICsvRecording::get_LastError), "");
        EXPECT_EQ(Text(&ICsvRecording::get_LastFile), c.path.string());
        // The reader thread fills piped, so it must have ended before the comparison.
        if (reader.joinable()) reader.join();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 70001 rows.
        EXPECT_TRUE(c.pipe ? piped == expected : Read(c.result) == expected);
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link.csv", "new.csv", "old.csv", "target.csv"}))
        << "no temporary or scratch file stays";
}

TEST_F(CsvFiles, AFileThatCannotBeMadeLeavesNothingAndSaysWhy) {
    fs::create_directory(dir_ / "gone");
    Open((dir_ / "gone" / "x.csv").string());
    fs::remove(dir_ / "gone");  // after FilePath was checked
    ComPtr<IRecordingSweepEntry> sweep = driver_->Sweep(10, 1e-6, 0);
    (void)CDriverCalls::Stream(sweep.Get(), 1, std::vector<int16_t>(10), 10);
    (void)sweep->Complete();
    sweep.Reset();
    // No sweep can be counted here, so it is the error text that ends this wait.
    ASSERT_TRUE(Outcome(1));
    // Starts at -1 so that a getter that stores nothing cannot pass for a count of 0.
    LONG n = -1;
    csv_->get_SweepsWritten(&n);
    EXPECT_EQ(n, 0);
    EXPECT_NE(
        Text(&ICsvRecording::get_LastError).find("cannot create a file beside " + (dir_ / "gone" / "x.csv").string()),
        std::string::npos)
        << Text(&ICsvRecording::get_LastError);
    // The subfolder was removed above, so anything found here was left by the recording.
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace csvrec

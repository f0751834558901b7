// The CSV recording object: the text of a sweep, the file names of later sweeps, and the entry
// tree as a driver fills it (channel numbering, completion, a sweep that never completes).
#include "csv_recording.h"

#include <comrt/bstr.h>
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace csvrec {
namespace {

namespace fs = std::filesystem;

// Checks the CSV recording at two levels. The text functions FormatSweep and SweepFileName are run
// over tables, without files. The object is then driven through its interfaces as a driver would:
// the fixture walks from recording to mainframe, recorder and channel entries, and each test takes
// a sweep entry, sets its values, adds data and calls Complete, which writes the file. Results are
// read back from a temporary folder and from the object's LastFile and LastError.
TEST(CsvText, HeaderAndScaledRows) {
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
    };
    // In the first row, the row times are k * 0.001 - 0.002, giving -0.002, -0.001 and 0. A cell
    // is y0 + sample * yStep: for Ch 01, 0.5 + 4 * 0.25 is 1.5 and 0.5 - 4 * 0.25 is -0.5.
    for (const Case& c : cases) EXPECT_EQ(FormatSweep(0, 0.001, 0.002, c.rows, c.columns), c.text) << c.what;
}

TEST(CsvText, LaterSweepsGetANumberBeforeTheExtension) {
    struct Case {
        const char* path;
        long k;
        const char* name;
    } cases[] = {
        {"/d/run.csv", 1, "/d/run.csv"}, {"/d/run.csv", 2, "/d/run-2.csv"}, {"/d.x/run", 3, "/d.x/run-3"},
        {"/d/.hidden", 2, "/d/.hidden-2"}, {"", 2, ""},
    };
    // Sweep 1 keeps the path as given. Only a dot inside the last path component starts an
    // extension, so the one in /d.x is ignored, and a leading dot as in .hidden does not count
    // either.
    for (const Case& c : cases) EXPECT_EQ(SweepFileName(c.path, c.k), c.name) << c.path;
}

class CsvObject : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/csv-recording-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(CreateCsvRecording(nullptr, IID_PPV_ARGS(csv_.GetAddressOf())), S_OK);
        // Both interfaces belong to one object: csv_ sets the path and reads the results, while
        // recording_ leads to the entries that a driver fills.
        ASSERT_EQ(csv_->QueryInterface(IID_PPV_ARGS(recording_.GetAddressOf())), S_OK);
        comrt::BStr path = comrt::BStr::FromUtf8((dir_ / "sweep.csv").string());
        ASSERT_EQ(csv_->put_FilePath(path.Get()), S_OK);
        comrt::BStr mf(u"KORAX3300_IES1");
        ASSERT_EQ(recording_->MainframeEntry(mf.Get(), mainframe_.GetAddressOf()), S_OK);
        comrt::BStr rec(u"Recorder A");
        ASSERT_EQ(mainframe_->RecorderEntry(rec.Get(), recorder_.GetAddressOf()), S_OK);
        // The order of entry matters: AddChannelData addresses channels by position from 1, so Ch
        // 2 becomes channel 2. The local pointer is released after each pass, and the recorder
        // entry goes on knowing the channel.
        for (const char16_t* name : {u"Ch 1", u"Ch 2"}) {
            ComPtr<IRecordingChannelEntry> ch;
            comrt::BStr n(name);
            ASSERT_EQ(recorder_->ChannelEntry(n.Get(), ch.GetAddressOf()), S_OK);
            // Differs from the entry's own name, so the headers prove that the name set here is
            // the one written.
            comrt::BStr shown(std::u16string(u"Shown ") + name), units(u"V");
            ch->SetName(shown.Get());
            ch->SetUnits(units.Get());
            ch->SetVerticalScaling(0, 0.5);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    static comrt::Variant Samples(std::vector<int16_t> v) {
        comrt::Variant out;
        out.vt = VT_ARRAY | VT_I2;
        out.parray = SafeArrayCreateVector(VT_I2, 0, ULONG(v.size()));
        void* data;
        SafeArrayAccessData(out.parray, &data);
        std::copy(v.begin(), v.end(), static_cast<int16_t*>(data));
        // Ends the lock taken by SafeArrayAccessData; a SAFEARRAY that is still locked cannot be
        // destroyed.
        SafeArrayUnaccessData(out.parray);
        return out;
    }
    // A missing file gives empty text, so the comparison fails with a readable difference.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Takes a pointer to the getter, so one helper serves both LastFile and LastError.
    std::string Text(HRESULT (ICsvRecording::*get)(BSTR*)) {
        comrt::BStr b;
        EXPECT_EQ((csv_.Get()->*get)(b.GetAddressOf()), S_OK);
        return b.Utf8();
    }

    fs::path dir_;
    ComPtr<ICsvRecording> csv_;
    ComPtr<IRecording> recording_;
    ComPtr<IRecordingMainframeEntry> mainframe_;
    ComPtr<IRecordingRecorderEntry> recorder_;
};

TEST_F(CsvObject, EachCompletedSweepIsAFile) {
    for (int sweep = 1; sweep <= 2; ++sweep) {
        ComPtr<IRecordingSweepEntry> s;
        ASSERT_EQ(recorder_->SweepEntry(s.GetAddressOf()), S_OK);
        ASSERT_EQ(s->SetSweepValues(0, 0.5, 2, sweep - 1, 0, 1, 1, 0, 1), S_OK);
        ASSERT_EQ(s->SetDataFormat(0x20001), S_OK);
        // With the scaling 0 and 0.5 from SetUp, samples 2 and 4 become 1 and 2 in the first file,
        // and 2 and 8 become 1 and 4 in the second. Channel 1 gets no data and therefore no
        // column.
        EXPECT_EQ(s->AddChannelData(2, Samples({2, int16_t(4 * sweep)})), S_OK) << "channel 2 only";
        // A refused channel must not spoil the sweep: Complete still succeeds and writes channel
        // 2.
        EXPECT_EQ(s->AddChannelData(3, Samples({1})), E_INVALIDARG) << "no third channel entry";
        ASSERT_EQ(s->Complete(), S_OK);
    }
    EXPECT_EQ(Read(dir_ / "sweep.csv"), "Time (s),Shown Ch 2 (V)\n0,1\n0.5,2\n");
    EXPECT_EQ(Read(dir_ / "sweep-2.csv"), "Time (s),Shown Ch 2 (V)\n0,1\n0.5,4\n");
    LONG n = 0;
    EXPECT_EQ(csv_->get_SweepsWritten(&n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(Text(&ICsvRecording::get_LastFile), (dir_ / "sweep-2.csv").string());
    EXPECT_FALSE(fs::exists(dir_ / "sweep.csv.part"));
}

TEST_F(CsvObject, FailuresAreReported) {
    {
        // The inner scope matters: leaving it releases the sweep entry without Complete, and that
        // release is what sets LastError.
        ComPtr<IRecordingSweepEntry> s;
        ASSERT_EQ(recorder_->SweepEntry(s.GetAddressOf()), S_OK);
        ASSERT_EQ(s->SetSweepValues(0, 0.5, 1, 0, 0, 0, 0, 0, 0), S_OK);
        EXPECT_EQ(s->SetDataFormat(7), E_INVALIDARG);
        // A plain number where an array of samples is expected.
        comrt::Variant wrong = comrt::Variant::I4(3);
        EXPECT_EQ(s->AddChannelData(1, wrong), E_INVALIDARG);
    }
    EXPECT_NE(Text(&ICsvRecording::get_LastError).find("without being completed"), std::string::npos)
        << "a sweep released without Complete is reported";
    EXPECT_FALSE(fs::exists(dir_ / "sweep.csv"));

    comrt::BStr bad = comrt::BStr::FromUtf8((dir_ / "missing" / "x.csv").string());
    // The path is accepted although its folder does not exist; the failure appears only when
    // Complete tries to write the file.
    ASSERT_EQ(csv_->put_FilePath(bad.Get()), S_OK);
    ComPtr<IRecordingSweepEntry> s;
    ASSERT_EQ(recorder_->SweepEntry(s.GetAddressOf()), S_OK);
    ASSERT_EQ(s->SetSweepValues(0, 0.5, 1, 0, 0, 0, 0, 0, 0), S_OK);
    EXPECT_EQ(s->Complete(), E_FAIL);
    EXPECT_NE(Text(&ICsvRecording::get_LastError).find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace csvrec

// The HDF5 recording's files read back with the HDF5 library: a sweep streamed in pieces that
// cross the chunks (and ends in an edge chunk) holds exactly the samples given, in chunked,
// shuffled and deflated datasets with the scaling and the description as attributes; a target
// written in place gets the same file; h5py reads volts and seconds from the attributes alone.
#include "driver_calls.h"
#include "hdf5_recording.h"

#include <comrt/bstr.h>

#include <patience.h>

#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hdf5rec {
namespace {

namespace fs = std::filesystem;
using recording::testing::CDriverCalls;

// What a reader sees of one attribute, as text (strings) or a number.
std::string StringAttribute(hid_t at, const char* name) {
    hid_t a = H5Aopen(at, name, H5P_DEFAULT);
    if (a < 0) return "(missing)";
    hid_t type = H5Aget_type(a);
    std::string out;
    if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
        char* text = nullptr;
        hid_t memory = H5Tcopy(H5T_C_S1);
        H5Tset_size(memory, H5T_VARIABLE);
        H5Tset_cset(memory, H5T_CSET_UTF8);
        if (H5Aread(a, memory, &text) >= 0 && text) out = text;
        if (text) H5free_memory(text);
        H5Tclose(memory);
    } else {
        out = "(not a text)";
    }
    H5Tclose(type);
    H5Aclose(a);
    return out;
}

double NumberAttribute(hid_t at, const char* name) {
    double v = -1e300;
    hid_t a = H5Aopen(at, name, H5P_DEFAULT);
    if (a < 0) return v;
    H5Aread(a, H5T_NATIVE_DOUBLE, &v);
    H5Aclose(a);
    return v;
}

std::vector<int16_t> ReadSamples(hid_t file, const char* name) {
    hid_t d = H5Dopen2(file, name, H5P_DEFAULT);
    if (d < 0) return {};
    hid_t space = H5Dget_space(d);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    std::vector<int16_t> v(n);
    if (n) H5Dread(d, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Sclose(space);
    H5Dclose(d);
    return v;
}

std::vector<int16_t> Pattern(size_t n, int channel) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t((i * 37 + size_t(channel) * 1000) % 60001) - 30000;
    return v;
}

class Hdf5Files : public ::testing::Test {
protected:
    static constexpr LONG kCount = 300001;  // four whole chunks of 65536 and an edge chunk

    void SetUp() override {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        std::string tmpl = (fs::temp_directory_path() / "hdf5-recording-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A sweep of channels 1 and 3 (channel 2 has an entry but no samples) into `path`, the way
    // the driver hands it over: channel 1 in pieces of the device's chunk size plus some.
    void Record(const std::string& path) {
        ComPtr<IHdf5Recording> h5;
        ASSERT_EQ(CreateHdf5Recording(nullptr, IID_PPV_ARGS(h5.GetAddressOf())), S_OK);
        comrt::BStr p = comrt::BStr::FromUtf8(path);
        ASSERT_EQ(h5->put_FilePath(p.Get()), S_OK);
        {
            CDriverCalls driver(h5.Get());
            driver.AddChannel({u"Ch 1", u"Ch 01", u"V", 0.01, 1.0 / 3000, 0x0000FF, 0x00FF00});
            driver.AddChannel({u"Ch 2", u"Ch 02", u"V", 0, 1});
            driver.AddChannel({u"Ch 3", u"Pressure", u"bar", -1, 0.5, 0x00FFFF, 0xFF0000});
            ComPtr<IRecordingSweepEntry> sweep = driver.Sweep(kCount, 1e-6, 0.06);
            ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 1, Pattern(kCount, 1), 70001), S_OK);
            ASSERT_EQ(CDriverCalls::Stream(sweep.Get(), 3, Pattern(kCount, 3), kCount), S_OK);
            ASSERT_EQ(sweep->Complete(), S_OK);
        }
        ASSERT_TRUE(korax_test::WaitUntil([&] {
            LONG n = 0;
            comrt::BStr error;
            h5->get_SweepsWritten(&n);
            h5->get_LastError(error.GetAddressOf());
            EXPECT_TRUE(error.Empty()) << error.Utf8();
            return n == 1 || !error.Empty();
        }));
    }

    // Everything a reader needs is in the file.
    void Check(const fs::path& file) {
        hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(f, 0) << file;
        EXPECT_EQ(ReadSamples(f, "ch1"), Pattern(kCount, 1));
        EXPECT_EQ(ReadSamples(f, "ch3"), Pattern(kCount, 3));
        EXPECT_LT(H5Lexists(f, "ch2", H5P_DEFAULT), 1) << "a channel without samples has no dataset";

        struct Text {
            const char* object;
            const char* name;
            std::string value;
        } texts[] = {
            {"/", "file_format", "Sorvane.Hdf5Recording 1"},
            {"/", "start_time", "2024-02-29T01:02:03.250Z"},
            {"/", "mainframe_serial", "IES1234567"},
            {"/", "mainframe_name", "Bench 3"},
            {"/", "recorder_name", "Recorder A"},
            {"/ch1", "name", "Ch 01"},
            {"/ch1", "unit", "V"},
            {"/ch1", "color", "#ff0000"},
            {"/ch3", "name", "Pressure"},
            {"/ch3", "unit", "bar"},
            {"/ch3", "color", "#ffff00"},
            {"/ch3", "physical_name", "Ch 3"},
        };
        for (const Text& t : texts) {
            hid_t o = H5Oopen(f, t.object, H5P_DEFAULT);
            EXPECT_EQ(StringAttribute(o, t.name), t.value) << t.object << " " << t.name;
            H5Oclose(o);
        }
        struct Number {
            const char* object;
            const char* name;
            double value;
        } numbers[] = {
            {"/", "sample_rate", 1e6},   {"/", "sample_interval", 1e-6},   {"/", "sample_count", kCount},
            {"/", "trigger_time", 0.06}, {"/", "pre_trigger_percent", 25}, {"/", "sweep_number", 7},
            {"/ch1", "offset", 0.01},    {"/ch1", "step", 1.0 / 3000},     {"/ch3", "offset", -1},
            {"/ch3", "step", 0.5},       {"/ch3", "channel_number", 3},
        };
        for (const Number& n : numbers) {
            hid_t o = H5Oopen(f, n.object, H5P_DEFAULT);
            EXPECT_DOUBLE_EQ(NumberAttribute(o, n.name), n.value) << n.object << " " << n.name;
            H5Oclose(o);
        }

        // Chunked, with the filters every reader has: shuffle, then deflate.
        hid_t d = H5Dopen2(f, "ch1", H5P_DEFAULT);
        hid_t create = H5Dget_create_plist(d);
        hsize_t chunk = 0;
        EXPECT_EQ(H5Pget_chunk(create, 1, &chunk), 1);
        EXPECT_EQ(chunk, kChunkSamples);
        ASSERT_EQ(H5Pget_nfilters(create), 2);
        unsigned flags = 0;
        size_t n = 0;
        EXPECT_EQ(H5Pget_filter2(create, 0, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_SHUFFLE);
        n = 0;
        EXPECT_EQ(H5Pget_filter2(create, 1, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
        EXPECT_LT(H5Dget_storage_size(d), hsize_t(kCount) * 2) << "compressed";
        H5Pclose(create);
        H5Dclose(d);
        H5Fclose(f);
    }

    fs::path dir_;
};

TEST_F(Hdf5Files, AStreamedSweepReadsBackWholeWithItsDescription) {
    Record((dir_ / "run.h5").string());
    Check(dir_ / "run.h5");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file stays";
}

TEST_F(Hdf5Files, ATargetWrittenInPlaceGetsTheSameFile) {
    // A pipe by its descriptor's name: HDF5 writes its file out of order, so it is made apart
    // and copied into the pipe whole.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string piped;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, size_t(n));
    });
    Record("/dev/fd/" + std::to_string(p[1]));
    close(p[1]);
    reader.join();
    close(p[0]);
    std::ofstream(dir_ / "piped.h5", std::ios::binary) << piped;
    Check(dir_ / "piped.h5");
}

TEST_F(Hdf5Files, H5pyReadsVoltsAndSecondsFromTheAttributes) {
    // Debian's python3-h5py is a module of Debian's Python, which another python3 on the PATH
    // (a pyenv's) does not see.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (std::system((python + " -c 'import h5py' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-h5py is not installed";
    Record((dir_ / "run.h5").string());
    // What the README tells a user to write.
    const std::string script =
        "import h5py, numpy as np, sys\n"
        "f = h5py.File(sys.argv[1], 'r')\n"
        "d = f['ch3']\n"
        "volts = d.attrs['offset'] + d.attrs['step'] * d[:]\n"
        "t = np.arange(len(d)) * f.attrs['sample_interval'] - f.attrs['trigger_time']\n"
        "print(len(d), d.attrs['unit'], repr(round(float(volts[1]), 6)), repr(round(float(t[0]), 9)),\n"
        "      f.attrs['channel_names'][1], f.attrs['start_time'])\n";
    std::ofstream(dir_ / "read.py") << script;
    const std::string command = python + " '" + (dir_ / "read.py").string() + "' '" + (dir_ / "run.h5").string() +
                                "' > '" + (dir_ / "out").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir_ / "out");
    std::string line;
    std::getline(in, line);
    // Sample 1 of channel 3 is code -26963: -1 + 0.5 * -26963 bar; sample 0 lies 0.06 s before the trigger.
    ASSERT_EQ(Pattern(kCount, 3)[1], -26963);
    EXPECT_EQ(line, std::to_string(kCount) + " bar -13482.5 -0.06 Pressure 2024-02-29T01:02:03.250Z");
}

TEST(Hdf5Texts, ColoursAndTimes) {
    EXPECT_EQ(ColorText(0x0000FF), "#ff0000");
    EXPECT_EQ(ColorText(0x80FF00), "#00ff80");
    EXPECT_EQ(StartTimeText(2024, 60, 3723.25), "2024-02-29T01:02:03.250Z");
    EXPECT_EQ(StartTimeText(2023, 365, 86399.9994), "2023-12-31T23:59:59.999Z");
    EXPECT_EQ(DateText(45351.5), "2024-02-29");
    EXPECT_EQ(DateText(0), "");
}

}  // namespace
}  // namespace hdf5rec

// The picture of a sweep: each channel's pixels lie where its samples are, in its colour (the
// file's, the one given, or the default of a "Ch NN" column), the trigger's line at time 0; CSV
// and HDF5 files made here, small; files that are not recordings are refused with the reason.
#include "plot_data.h"
#include "plot_image.h"

#include <QGuiApplication>

#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <fstream>

namespace plot {
namespace {

namespace fs = std::filesystem;

class Picture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Fonts need an application object; the offscreen platform needs no display.
        static int argc = 3;
        static char name[] = "plot_test", option[] = "-platform", platform[] = "offscreen";
        static char* argv[] = {name, option, platform, nullptr};
        static QGuiApplication app(argc, argv);
    }
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "plot-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Draws `file` into a 640 x 400 picture.
    QImage Draw(const fs::path& file, std::vector<uint32_t> colors = {}) {
        std::string why;
        EXPECT_TRUE(ReadPlotData(file.string(), size_t(PlotArea(kSize).width()), colors, &data_, &why)) << why;
        return DrawPlot(data_, kSize, &g_);
    }
    // Whether the pixels around (x, y) hold the colour.
    static bool Near(const QImage& image, int x, int y, uint32_t rgb) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if ((image.pixel(x + dx, y + dy) & 0xFFFFFF) == rgb) return true;
        return false;
    }

    static constexpr QSize kSize{640, 400};
    fs::path dir_;
    PlotData data_;
    PlotGeometry g_;
};

TEST_F(Picture, ChannelsOfACsvFileLieWhereTheirSamplesAre) {
    // 1 ms before the trigger, 3 ms after; "Ch 01" at +5 V, "Pressure" at -5 bar.
    std::ofstream csv(dir_ / "run.csv");
    csv << "Time (s),Ch 01 (V),Pressure (bar)\n";
    for (int i = 0; i <= 4000; ++i) csv << (i - 1000) * 1e-6 << ",5," << (i % 2 ? -5 : -4.5) << "\n";
    csv.close();
    QImage image = Draw(dir_ / "run.csv");
    EXPECT_EQ(image.size(), kSize);
    EXPECT_EQ(data_.samples, 4001u);
    EXPECT_DOUBLE_EQ(data_.t0, -0.001);
    EXPECT_DOUBLE_EQ(data_.t1, 0.003);
    for (double t : {-0.0009, 0.001, 0.0029}) {
        EXPECT_TRUE(Near(image, g_.X(t), g_.Y(5), 0xFF0000)) << "Ch 01 keeps channel 1's red, at " << t;
        EXPECT_TRUE(Near(image, g_.X(t), g_.Y(-5), 0x00FFFF)) << "the second column's default colour";
        EXPECT_TRUE(Near(image, g_.X(t), g_.Y(-4.5), 0x00FFFF)) << "its column spans both values";
    }
    int red = 0;
    for (int y = g_.Y(0); y <= g_.area.bottom(); ++y)
        for (int x = g_.area.left(); x <= g_.area.right(); ++x) red += (image.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
    EXPECT_EQ(red, 0) << "no red below 0 V";
    int marked = 0;
    for (int y = g_.area.top() + 20; y < g_.area.bottom(); ++y)
        marked += (image.pixel(g_.X(0), y) & 0xFFFFFF) == 0xE0E0E0;
    EXPECT_GT(marked, g_.area.height() / 4) << "the trigger's dashed line at time 0";

    // Colours given for the channels replace the file's.
    image = Draw(dir_ / "run.csv", {0x00FF00, 0xFF00FF});
    EXPECT_TRUE(Near(image, g_.X(0.001), g_.Y(5), 0x00FF00));
    EXPECT_TRUE(Near(image, g_.X(0.001), g_.Y(-5), 0xFF00FF));
}

TEST_F(Picture, AnHdf5FileGivesItsScalingTimingAndColours) {
    // 1000 codes rising by 1, 0.01 V each, one every ms, the trigger at 0.5 s.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t f = H5Fcreate((dir_ / "run.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    auto real = [](hid_t at, const char* name, double v) {
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t a = H5Acreate2(at, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, H5T_NATIVE_DOUBLE, &v);
        H5Aclose(a);
        H5Sclose(space);
    };
    auto texts = [](hid_t at, const char* name, std::vector<const char*> v, bool scalar) {
        hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        hsize_t n = v.size();
        hid_t space = scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr);
        hid_t a = H5Acreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, type, v.data());
        H5Aclose(a);
        H5Sclose(space);
        H5Tclose(type);
    };
    real(f, "sample_interval", 1e-3);
    real(f, "trigger_time", 0.5);
    texts(f, "channel_datasets", {"ch2"}, false);
    hsize_t n = 1000;
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t d = H5Dcreate2(f, "ch2", H5T_STD_I16LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<int16_t> codes(1000);
    for (int i = 0; i < 1000; ++i) codes[size_t(i)] = int16_t(i);
    H5Dwrite(d, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, codes.data());
    real(d, "offset", 0);
    real(d, "step", 0.01);
    texts(d, "unit", {"V"}, true);
    texts(d, "name", {"ramp"}, true);
    texts(d, "color", {"#00ff80"}, true);
    H5Dclose(d);
    H5Sclose(space);
    H5Fclose(f);

    QImage image = Draw(dir_ / "run.h5");
    ASSERT_EQ(data_.traces.size(), 1u);
    EXPECT_EQ(data_.traces[0].name, "ramp");
    EXPECT_DOUBLE_EQ(data_.t0, -0.5);
    EXPECT_DOUBLE_EQ(data_.t1, 0.499);
    for (int i : {0, 250, 500, 999})
        EXPECT_TRUE(Near(image, g_.X(i * 1e-3 - 0.5), g_.Y(i * 0.01), 0x00FF80)) << "sample " << i;
}

TEST_F(Picture, FilesThatAreNotRecordingsAreRefused) {
    std::ofstream(dir_ / "other.csv") << "a,b\n1,2\n";
    std::ofstream(dir_ / "empty.csv");
    struct Case {
        fs::path file;
        std::string why;
    } cases[] = {
        {dir_ / "other.csv", "is not a recording's CSV file"},
        {dir_ / "empty.csv", "is empty"},
        {dir_ / "missing.csv", "cannot open"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ReadPlotData(c.file.string(), 100, {}, &data_, &why)) << c.file;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace plot

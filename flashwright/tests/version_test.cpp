// CImageVersion: parsing, text, order and packing.
#include "image_version.h"

#include <gtest/gtest.h>

namespace flashwright {
namespace {

// Checks the three-number version type from text to value and back, then its order and its packed
// 32-bit form. Parsing accepts any text: numbers that can't be read become 0. Shown text pads the
// minor number to two digits and the build to four, and leaves out a build of 0.
TEST(ImageVersion, ParsesAndShows) {
    struct Case {
        const char* text;
        int32_t major, minor, build;
        const char* shown;
    } cases[] = {
        {"1.2.345", 1, 2, 345, "1.02.0345"},
        {"3.1", 3, 1, 0, "3.01"},
        {"2", 2, 0, 0, "2.00"},
        {".5", 0, 0, 0, "0.00"},
        {"", 0, 0, 0, "0.00"},
        {"abc", 0, 0, 0, "0.00"},
        {"1.02.0003", 1, 2, 3, "1.02.0003"},
        {"10.0.12345", 10, 0, 12345, "10.00.12345"},
        {"4.1.7.9", 4, 1, 7, "4.01.0007"},  // only three numbers
        {"1..5", 1, 0, 0, "1.00"},          // a dot at the start of the rest ends it
        {"1.x.5", 1, 0, 5, "1.00.0005"},
        {"  7.3", 7, 3, 0, "7.03"},  // leading blanks, as atoi
        {"-1.2", -1, 2, 0, "-1.02"},
        {"2.00.5319 beta", 2, 0, 5319, "2.00.5319"},
        {"99999999999.1", 2147483647, 1, 0, "2147483647.01"},  // saturated
    };
    for (const Case& c : cases) {
        const CImageVersion v = CImageVersion::FromText(c.text);
        EXPECT_EQ(v.Major(), c.major) << c.text;
        EXPECT_EQ(v.Minor(), c.minor) << c.text;
        EXPECT_EQ(v.Build(), c.build) << c.text;
        EXPECT_EQ(v.Text(), c.shown) << c.text;
    }
    EXPECT_EQ(CImageVersion().Text(), "0.00");
}

TEST(ImageVersion, OrdersByMajorMinorBuild) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"1.9.999", "1.10.0"}, {"1.2.3", "1.2.4"}, {"1.2", "1.2.1"}, {"0.99.9999", "1.0"}, {"-1.5", "0.0"},
    };
    for (const Case& c : cases) {
        // Text order would put "1.10.0" before "1.9.999"; the numbers decide, so minor 10 is above
        // 9 whatever the builds are.
        const CImageVersion a = CImageVersion::FromText(c.lower), b = CImageVersion::FromText(c.higher);
        EXPECT_LT(a, b) << c.lower << " < " << c.higher;
        EXPECT_GT(b, a);
        EXPECT_NE(a, b);
    }
    // Padding is lost in parsing, so differently written texts can be equal versions.
    EXPECT_EQ(CImageVersion::FromText("1.02.0003"), CImageVersion::FromText("1.2.3"));
    EXPECT_EQ(CImageVersion::FromText("2"), CImageVersion(2, 0, 0));
}

TEST(ImageVersion, Packs) {
    struct Case {
        int32_t major, minor, build;
        uint32_t packed;
    } cases[] = {
        {1, 2, 345, 0x01590102},       {0, 0, 0, 0},
        {255, 255, 65535, 0xFFFFFFFF}, {0x123, 0x456, 0x12345, 0x23452356},  // bits above the fields are lost
        {-1, 0, 0, 0x0000FF00},
    };
    // The build takes the upper 16 bits, the major number the next 8 and the minor the lowest 8.
    // For 1.2.345, 345 is 0x159, which gives 0x0159, 01, 02. A major of -1 keeps only its low
    // byte, 0xFF.
    for (const Case& c : cases) EXPECT_EQ(CImageVersion(c.major, c.minor, c.build).Packed(), c.packed) << c.major;
}

}  // namespace
}  // namespace flashwright

// The private-profile reading rules, as tables of tricky inputs with the fault each catches.
#include "os/profile.h"
#include "os/temp_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace std::string_literals;

// Each row is read through both the string form and the buffer form. Both expect the same text, so
// an expected value must stay under 256 bytes, the size of the buffer in the test body.
struct TextCase {
    const char* what;  // the fault the case catches
    // Rows with NUL bytes need the s suffix on their literal. Conversion from a plain literal
    // stops at the first NUL, so the UTF-16 row would shrink to three bytes and the "NUL ends the
    // text" row would pass without testing anything.
    std::string ini;
    const char* section;
    const char* key;
    const char* def;
    std::string expected;
};

class ProfileText : public testing::TestWithParam<TextCase> {};

TEST_P(ProfileText, ReadsAsWindowsDoes) {
    const TextCase& c = GetParam();
    os::ProfileFile file;
    file.Parse(c.ini);
    EXPECT_EQ(file.GetString(c.section, c.key, c.def), c.expected) << c.what;
    // The buffer form gives the same text and its length.
    char buffer[256];
    // The returned length leaves out the closing NUL, so "Korax3300" gives 9.
    const DWORD n = file.GetStringBuffer(c.section, c.key, c.def, buffer, sizeof buffer);
    // Building the string from n rather than up to the NUL makes a wrong length fail even when the
    // text in the buffer is right.
    EXPECT_EQ(std::string(buffer, n), c.expected) << c.what;
    EXPECT_EQ(buffer[n], '\0');
}

// Several rows work in pairs. With X=1 in [A] and X=9, Z=3 in a later [a], X must read 1 and Z
// must read 3, so the two sections merge and the earlier key wins. Blanks are trimmed before
// quotes are removed, which is why the blanks inside " a b " survive. In the UTF-16LE row the
// bytes FC 00 are one character and come back as the two UTF-8 bytes C3 BC. Test names carry only
// the row index, since GoogleTest allows no blanks or punctuation there.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileText,
    testing::Values(
        TextCase{"plain key", "[Info]\nSystemType=Korax3300\n", "Info", "SystemType", "", "Korax3300"},
        TextCase{"case of section and key ignored", "[INFO]\nsystemtype=X\n", "Info", "SystemType", "", "X"},
        TextCase{"blanks around names and value trimmed", "  [ Info ]  \n \t Key  =   v a l \t \n", "Info",
                 "Key", "", "v a l"},
        TextCase{"query names trimmed too", "[Info]\nKey=v\n", " Info ", " Key", "", "v"},
        TextCase{"CR of CR LF not part of the value", "[Info]\r\nKey=v\r\nNext=w\r\n", "Info", "Key", "", "v"},
        TextCase{"UTF-8 mark not glued to the first section", "\xEF\xBB\xBF[Info]\nKey=v\n", "Info", "Key", "",
                 "v"},
        TextCase{"comment line is no key", "[Info]\n;Key=c\n  ; Key=d\nKey=v\n", "Info", "Key", "", "v"},
        TextCase{"no comment after a value", "[Info]\nKey=1 ; note\n", "Info", "Key", "", "1 ; note"},
        TextCase{"first line of a key wins", "[Info]\nKey=a\nKEY=b\n", "Info", "Key", "", "a"},
        TextCase{"repeated section keeps its first key", "[A]\nX=1\n[B]\nY=2\n[a]\nX=9\nZ=3\n", "A", "X", "",
                 "1"},
        TextCase{"repeated section adds its later keys", "[A]\nX=1\n[B]\nY=2\n[a]\nX=9\nZ=3\n", "A", "Z", "",
                 "3"},
        TextCase{"key of another section not found", "[A]\nX=1\n[B]\n", "B", "X", "dflt", "dflt"},
        TextCase{"missing section gives the default", "[A]\nX=1\n", "Nope", "X", "dflt", "dflt"},
        TextCase{"default loses trailing blanks", "", "A", "X", "dflt  \t", "dflt"},
        TextCase{"default keeps leading blanks", "", "A", "X", "  dflt", "  dflt"},
        TextCase{"double quotes removed, blanks inside kept", "[S]\nK = \" a b \" \n", "S", "K", "", " a b "},
        TextCase{"single quotes removed", "[S]\nK='x'\n", "S", "K", "", "x"},
        TextCase{"unmatched quote kept", "[S]\nK=\"abc\n", "S", "K", "", "\"abc"},
        TextCase{"mixed quotes kept", "[S]\nK=\"abc'\n", "S", "K", "", "\"abc'"},
        TextCase{"lone quote kept", "[S]\nK=\"\n", "S", "K", "", "\""},
        TextCase{"empty quotes give an empty value, not the default", "[S]\nK=\"\"\n", "S", "K", "d", ""},
        TextCase{"empty value is found", "[S]\nK=\n", "S", "K", "d", ""},
        TextCase{"line without '=' is a key with no value", "[S]\nflag\n", "S", "flag", "d", ""},
        TextCase{"lines before the first section belong to none", "K=v\n[S]\n", "S", "K", "d", "d"},
        TextCase{"value splits at the first '='", "[S]\nK=a=b\n", "S", "K", "", "a=b"},
        TextCase{"text after ']' ignored", "[S] junk\nK=v\n", "S", "K", "", "v"},
        TextCase{"header without ']' names the rest", "[S\nK=v\n", "S", "K", "", "v"},
        TextCase{"last line without a line end", "[S]\nK=v", "S", "K", "", "v"},
        TextCase{"NUL ends the text", "[S]\nK=v\0[T]\nK=w\n"s, "T", "K", "d", "d"},
        TextCase{"UTF-16LE file converted",
                 "\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0\xFC\0\r\0\n\0"s, "S", "K", "", "\xC3\xBC"},
        TextCase{"section names with dots", "[MOD.App]\nVersion=1.2.345\n", "mod.app", "version", "",
                 "1.2.345"}),
    [](const testing::TestParamInfo<TextCase>& info) { return "case" + std::to_string(info.index); });

struct IntCase {
    const char* what;
    const char* value;  // nullptr: key missing
    // Signed, so that the row for "-5" can expect -5.
    INT expected;
};

class ProfileInt : public testing::TestWithParam<IntCase> {};

// The default of 10000 differs from every number written in the rows, so a result of 10000 can
// only mean that the default was used.
TEST_P(ProfileInt, ReadsTheLeadingNumber) {
    const IntCase& c = GetParam();
    os::ProfileFile file;
    // A null value leaves the key out, while "" writes "WriteSpeed=" with nothing after it. The
    // null check must come first, because building a std::string from a null pointer is undefined.
    file.Parse(c.value != nullptr ? "[Info]\nWriteSpeed=" + std::string(c.value) + "\n" : "[Info]\n");
    EXPECT_EQ(file.GetInt("Info", "WriteSpeed", 10000), c.expected) << c.what;
}

// Empty and non-numeric values part ways here: "" and a pair of quotes give 10000, but "abc" gives
// 0. Reading stops at the first character that does not fit, so "1.5" gives 1. The last row is
// 2^32 + 1, which keeps only its low 32 bits and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileInt,
    testing::Values(IntCase{"missing key gives the default", nullptr, 10000},
                    IntCase{"empty value gives the default", "", 10000},
                    IntCase{"empty quotes give the default", "\"\"", 10000},
                    IntCase{"plain number", "2500", 2500},
                    IntCase{"zero is a value, not missing", "0", 0},
                    IntCase{"digits then text", "102abc", 102},
                    IntCase{"text is 0, not the default", "abc", 0},
                    IntCase{"negative stays negative", "-5", -5},
                    IntCase{"plus sign", "+7", 7},
                    IntCase{"hexadecimal prefix", "0x10", 16},
                    IntCase{"fraction cut", "1.5", 1},
                    IntCase{"quoted number", "\"12\"", 12},
                    IntCase{"wraps at 32 bits", "4294967297", 1}),
    [](const testing::TestParamInfo<IntCase>& info) { return "case" + std::to_string(info.index); });

// A list is names that each end in a NUL, then one more NUL. If everything fits, the count leaves
// out only that last NUL: 5 + 8 = 13 for "Info" and "Mod.App". If the list is cut, the count is
// size - 2, so 13 bytes return 11.
struct ListCase {
    const char* what;
    DWORD size;
    // Must be exactly size bytes long, closing NULs included, because the whole buffer is
    // compared.
    std::string buffer;  // the bytes the buffer holds afterwards
    DWORD returned;
};

class ProfileSectionList : public testing::TestWithParam<ListCase> {};

TEST_P(ProfileSectionList, FollowsTheBufferRule) {
    const ListCase& c = GetParam();
    os::ProfileFile file;
    // [info] repeats [Info] in another case and [] has no name, so only Info and Mod.App may be
    // listed.
    file.Parse("[Info]\nA=1\n[Mod.App]\nVersion=1\n[info]\nB=2\n[]\nC=3\n");
    // The extra byte also keeps data() pointing at real storage when size is 0, so that row tests
    // the size and not a null pointer.
    std::string buffer(c.size + 1, '#');  // one guard byte past the buffer
    EXPECT_EQ(file.GetSectionNamesBuffer(buffer.data(), c.size), c.returned) << c.what;
    EXPECT_EQ(buffer.substr(0, c.size), c.buffer) << c.what;
    EXPECT_EQ(buffer[c.size], '#') << c.what << ": wrote past the buffer";
}

// At size 6, "Info" and its NUL fit, but the closing NUL takes the last byte and nothing of
// "Mod.App" is listed. The count is then 4, not 5, because the list was cut.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileSectionList,
    testing::Values(ListCase{"all names fit; repeated and empty names not listed", 14,
                             "Info\0Mod.App\0\0"s, 13},
                    ListCase{"one byte short: last name cut, two NULs", 13, "Info\0Mod.Ap\0\0"s, 11},
                    ListCase{"first name cut", 5, "Inf\0\0"s, 3},
                    ListCase{"exactly the first name and its NUL", 6, "Info\0\0"s, 4},
                    ListCase{"room for the two NULs only", 2, "\0\0"s, 0},
                    ListCase{"one byte", 1, "\0"s, 0},
                    ListCase{"no buffer", 0, ""s, 0}),
    [](const testing::TestParamInfo<ListCase>& info) { return "case" + std::to_string(info.index); });

TEST(ProfileLists, VectorFormsFollowTheSameRule) {
    os::ProfileFile file;
    file.Parse("[Info]\nA=1\nb=2\na=3\n;c=4\nflag\n=x\n[Mod.App]\n[INFO]\nD=5\n");
    EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"Info", "Mod.App"}));
    // Of 12 bytes two go to the closing NULs. The ten left hold "Info", its NUL and the five
    // characters "Mod.A".
    EXPECT_EQ(file.SectionNames(12), (std::vector<std::string>{"Info", "Mod.A"}));
    // The key a=3 repeats A and is dropped, the comment and the nameless "=x" are not keys, and D
    // comes from the later [INFO]. Keys keep their file order and first spelling.
    EXPECT_EQ(file.KeyNames("info"), (std::vector<std::string>{"A", "b", "flag", "D"}));
    EXPECT_TRUE(file.KeyNames("none").empty());
    EXPECT_TRUE(file.HasSection("MOD.APP"));
    // Section names match whole, so the start of "Mod.App" is not enough.
    EXPECT_FALSE(file.HasSection("Mod"));
}

TEST(ProfileLists, FiveThousandByteSectionListIsCutAtTheLimit) {
    // images.ini of a large package: 300 section names of 22 bytes do not fit 5000 bytes.
    std::string ini;
    // Starting at 100000 keeps each number at six digits, so every name has the same length and
    // the cut can be worked out.
    for (int i = 0; i < 300; ++i)
        ini += "[Module" + std::to_string(100000 + i) + ".Image.bin]\nFile=x\n";
    os::ProfileFile file;
    file.Parse(ini);
    std::vector<char> buffer(5000);
    // A result of size - 2 is how a caller learns that the list was cut.
    EXPECT_EQ(file.GetSectionNamesBuffer(buffer.data(), 5000), 4998u);
    EXPECT_EQ(buffer[4998], '\0');
    EXPECT_EQ(buffer[4999], '\0');
    const auto names = file.SectionNames(5000);
    // Each name takes 23 bytes with its NUL, and 217 * 23 = 4991 leaves 7 of the 4998 usable
    // bytes. This is an ASSERT because the next lines index up to names[217].
    ASSERT_EQ(names.size(), 218u);  // 217 whole names with their NULs, then 7 bytes of the next
    EXPECT_EQ(names[216], "Module100216.Image.bin");
    EXPECT_EQ(names[217], "Module1");
}

TEST(ProfileLimits, LongValueIsCutToTheBuffer) {
    os::ProfileFile file;
    file.Parse("[S]\nK=0123456789\nU=a\xC3\xA9z\n");
    char buffer[5];
    // A single value ends in one NUL, so a cut returns size - 1, unlike the size - 2 of the lists.
    EXPECT_EQ(file.GetStringBuffer("S", "K", "", buffer, 5), 4u);
    EXPECT_STREQ(buffer, "0123");
    EXPECT_EQ(file.GetString("S", "K", "", 5), "0123");
    EXPECT_EQ(file.GetString("S", "K", "", 0), "");
    // A cut inside a UTF-8 character moves before it.
    EXPECT_EQ(file.GetString("S", "U", "", 3), "a");
    // Three bytes of text fit, which is just "a" and the two-byte character. With size 3 only the
    // first of those two bytes would fit, so the whole character goes.
    EXPECT_EQ(file.GetString("S", "U", "", 4), "a\xC3\xA9");
    // The default is cut by the same rule.
    EXPECT_EQ(file.GetString("S", "none", "defaults", 4), "def");
}

TEST(ProfileFiles, FreeFunctionsReadTheFile) {
    std::string path;
    ASSERT_EQ(os::CreateTempFile("profile", &path), S_OK);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first read.
    std::ofstream(path, std::ios::binary) << "[Info]\r\nSystemType=Korax3300\r\nWriteSpeed=0\r\n[Mod.App]\r\n";
    char buffer[1000];
    EXPECT_EQ(os::GetPrivateProfileString("info", "systemtype", "", buffer, 1000, path.c_str()), 9u);
    EXPECT_STREQ(buffer, "Korax3300");
    // A stored 0 must not be taken for a missing key, which would give 10000.
    EXPECT_EQ(os::GetPrivateProfileInt("Info", "WriteSpeed", 10000, path.c_str()), 0u);
    EXPECT_EQ(os::GetPrivateProfileInt("Info", "Timeout", 60, path.c_str()), 60u);
    EXPECT_EQ(os::GetPrivateProfileSectionNames(buffer, 1000, path.c_str()), 13u);
    EXPECT_EQ(std::string(buffer, 14), "Info\0Mod.App\0\0"s);
    // A null section lists the sections, a null key the keys.
    EXPECT_EQ(os::GetPrivateProfileString(nullptr, nullptr, "", buffer, 1000, path.c_str()), 13u);
    // Each of the two key names is 10 characters and a NUL, so 2 * 11 = 22. The comparison below
    // takes 23 bytes to cover the closing NUL too.
    EXPECT_EQ(os::GetPrivateProfileString("Info", nullptr, "", buffer, 1000, path.c_str()), 22u);
    EXPECT_EQ(std::string(buffer, 23), "SystemType\0WriteSpeed\0\0"s);
    // From here on the path names no file, which sets up the missing-file checks.
    unlink(path.c_str());

    // A missing file gives the defaults and an error from Load.
    EXPECT_EQ(os::GetPrivateProfileString("Info", "SystemType", "none", buffer, 1000, path.c_str()), 4u);
    EXPECT_STREQ(buffer, "none");
    os::ProfileFile file;
    // After the failed Load the object can still be queried and behaves as an empty profile.
    EXPECT_EQ(file.Load(path), HRESULT_FROM_ERRNO(ENOENT));
    EXPECT_EQ(file.GetInt("Info", "WriteSpeed", 10000), 10000);
    EXPECT_TRUE(file.SectionNames().empty());
}

TEST(ProfileFiles, ReloadReplacesTheOldContent) {
    os::ProfileFile file;
    file.Parse("[A]\nX=1\n");
    file.Parse("[B]\nY=2\n");
    // A second Parse starts afresh; merging would leave [A] visible.
    EXPECT_FALSE(file.HasSection("A"));
    EXPECT_EQ(file.GetString("B", "Y"), "2");
    // The parsed content must survive the move; only the new object is read afterwards.
    os::ProfileFile moved = std::move(file);
    EXPECT_EQ(moved.GetString("B", "Y"), "2");
}

}  // namespace

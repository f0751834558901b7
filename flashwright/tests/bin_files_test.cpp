// The BinFiles output: file names, the files' bytes, and the first failure stopping the output
// with its message.
#include "bin_files.h"
#include "package_fixture.h"

#include <os/module.h>

#include <algorithm>

namespace flashwright::test {
namespace {

// Checks how the images of a package are written out as .bin files: the name built from section
// and version, the bytes, and the stop at the first failure. The table-driven test packs a small
// package for each case, lets WriteBinFiles fill an emptied output folder and compares the folder,
// the messages passed to the callback and the result code. File contents are compared with the
// decoded stream the package itself gives for the same image. Separate tests cover an output
// folder that does not exist and the default folder.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

// Dots in the section become underscores. The minor number is padded to two digits and the build
// to four, so 1.2.345 gives 1_02_0345, while a version of just 2 gives 2_00 with no build part.
TEST(BinFiles, NamesAreSectionVersionWithUnderscores) {
    const struct {
        const char* section;
        const char* version;
        const char* name;
    } cases[] = {
        {"CPU.Main", "1.2.345", "CPU_Main_Version_1_02_0345.bin"},
        {"IO.Boot", "2", "IO_Boot_Version_2_00.bin"},
        {"A.b.c", "10.1.7", "A_b_c_Version_10_01_0007.bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BinFileName(c.section, CImageVersion::FromText(c.version)), c.name) << c.section;
}

// Images are written in the order of images.ini, and files written before a failure stay. A
// section without a File entry is passed over without a message. The 44 bytes in the size message
// are the decoded stream: 12 for the Load header, 8 of data and 12 each for Version and End.
TEST_F(PackageTest, WritesEachImageSectionUntilTheFirstFailure) {
    const struct {
        const char* what;
        std::string ini;
        std::vector<std::string> written;  // in the output folder, in this order
        std::string message;               // the one error shown; empty for none
    } cases[] = {
        {"two images",
         "[CPU.Main]\nVersion=1.2.345\nFile=CPU/main.hex\n[IO.Boot]\nVersion=2\nFile=boot.bin\n[NoImage]\nVersion=1\n",
         {"CPU_Main_Version_1_02_0345.bin", "IO_Boot_Version_2_00.bin"},
         ""},
        {"too large stops",
         "[CPU.Main]\nVersion=1.0\nFile=CPU/main.hex\nMaxSize=10\n[IO.Boot]\nVersion=2\nFile=boot.bin\n",
         {},
         "Image\r\nCPU/main.hex\r\nis too large. Image = 44 bytes, maximum = 10 bytes"},
        {"unreadable stops",
         "[IO.Boot]\nVersion=2\nFile=boot.bin\n[CPU.Bad]\nVersion=1.0\nFile=CPU/"
         "bad.hex\n[CPU.Main]\nVersion=1\nFile=CPU/main.hex\n",
         {"IO_Boot_Version_2_00.bin"},
         "Cannot read CPU/bad.hex"},
        {"a name that leaves the folder",
         "[../IO.Boot]\nVersion=2\nFile=boot.bin\n",
         {},
         "The image name \"../IO.Boot\" cannot name a file: it contains \"/\""},
    };
    for (const auto& c : cases) {
        const std::string package = Pack("bin.sesw", {{"images.ini", c.ini},
                                                      {"CPU/main.hex", kHex},
                                                      {"CPU/bad.hex", ":0400000001020304F2\r\n"},
                                                      {"boot.bin", "raw"}});
        const fs::path out = dir_ / "out";
        // Files left by the previous case would otherwise be counted as written by this one.
        fs::remove_all(out);
        fs::create_directories(out);
        CFirmwarePackage p;
        ASSERT_EQ(p.Open(package), S_OK);
        std::vector<std::string> messages;
        const HRESULT hr = WriteBinFiles(p, out.string(), [&](const std::string& m) { messages.push_back(m); });
        EXPECT_EQ(SUCCEEDED(hr), c.message.empty()) << c.what;
        // A failure must be told exactly once and a success not at all, so the whole list is
        // compared, not just its last entry.
        EXPECT_EQ(messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
            << c.what;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted. The expected lists
        // must therefore be in alphabetical order too.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.written) << c.what;
        // This is the folder above the output folder, where a section name beginning with "../"
        // must not have placed a file.
        EXPECT_FALSE(fs::exists(dir_ / "IO_Boot_Version_2_00.bin")) << c.what;

        // Each file is the image's whole decoded record stream.
        for (const std::string& name : c.written) {
            // Underscores cannot be turned back into dots in general, so the part before
            // "_Version_" is only used to tell the two known sections apart.
            const std::string section = name.substr(0, name.find("_Version_"));
            auto image = p.FindImage(section == "CPU_Main" ? "CPU.Main" : "IO.Boot");
            ComPtr<CStreamOnBytes> stream;
            ASSERT_EQ(image->OpenDecodedImage(stream), S_OK);
            // For boot.bin the file is longer than its source: 3 bytes are padded to 4, and with
            // the 12-byte Load header and 24 bytes of Version and End the result is 40 bytes.
            EXPECT_EQ(ReadText(out / name), std::string(reinterpret_cast<const char*>(stream->Bytes()), stream->Size()))
                << name;
        }
    }
}

TEST_F(PackageTest, AFileThatCannotBeCreatedIsSaidAndStops) {
    CFirmwarePackage p;
    ASSERT_EQ(p.Open(Pack("bin.sesw", {{"images.ini", "[IO.Boot]\nVersion=2\nFile=boot.bin\n"}, {"boot.bin", "raw"}})),
              S_OK);
    std::vector<std::string> messages;
    // The folder is deliberately not created; WriteBinFiles is expected to fail there and not to
    // make it.
    const std::string missing = (dir_ / "no such folder").string();
    EXPECT_TRUE(FAILED(WriteBinFiles(p, missing, [&](const std::string& m) { messages.push_back(m); })));
    ASSERT_EQ(messages.size(), 1u);
    // A search with rfind at position 0 tests the beginning only, which leaves the reason after
    // the path free to differ between systems.
    EXPECT_EQ(messages[0].rfind("Cannot create " + missing + "/IO_Boot_Version_2_00.bin", 0), 0u) << messages[0];
}

TEST(BinFiles, FolderIsTheProgramsWhenWritable) {
    // The test program's own folder (a build tree) is writable.
    std::string self;
    ASSERT_EQ(os::GetExecutablePath(&self), S_OK);
    EXPECT_EQ(BinFilesFolder(), fs::path(self).parent_path().string());
}

}  // namespace
}  // namespace flashwright::test

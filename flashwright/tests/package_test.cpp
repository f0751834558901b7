// CFirmwarePackage, CIniFile and CImageFile on packages built by vsstool and read through the
// storage library: images.ini defaults, image sections, the File key, the do-not-upgrade-from
// list, every image kind decoded from a package, and the decode lock.
#include "firmware_package.h"
#include "image_fixtures.h"
#include "package_fixture.h"

#include <thread>

namespace flashwright::test {
namespace {

// Two Intel HEX data records of four bytes each, at addresses 0 and 4, then the end record. The
// addresses touch, so the bytes 1 to 8 decode to one contiguous block, which
// ImagesOutliveTheirPackage expects as a single record.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

std::string AsText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Returns the decoded bytes as a copy, so the result stays valid after the stream is released. A
// failed decode is recorded as a test failure without stopping the test, and a null stream gives
// an empty vector for the caller to compare.
Bytes Decoded(const CImageFile& image) {
    ComPtr<CStreamOnBytes> s;
    std::string error;
    EXPECT_EQ(image.OpenDecodedImage(s, &error), S_OK) << error;
    return s ? Bytes(s->Bytes(), s->Bytes() + s->Size()) : Bytes{};
}

// The split is at the first '/', and a backslash counts only when the key has no '/': "A\B/c.hex"
// therefore gives the storage "A\B". A separator in first place makes no storage, and "/A\b" does
// not fall back to its backslash but stays whole as a stream name. A key that ends in the
// separator gives an empty stream name.
TEST(FileKey, SplitsOneStorageLevel) {
    struct Case {
        const char* file;
        const char* storage;
        const char* stream;
    } cases[] = {
        {"BOOT/app.out", "BOOT", "app.out"},
        {"BOOT\\app.out", "BOOT", "app.out"},
        {"A/B/c.hex", "A", "B/c.hex"},
        {"A\\B/c.hex", "A\\B", "c.hex"},
        {"/c.hex", "", "/c.hex"},
        {"\\c.hex", "", "\\c.hex"},
        {"/A\\b", "", "/A\\b"},
        {"plain.bin", "", "plain.bin"},
        {"S/", "S", ""},
    };
    for (const Case& c : cases) {
        const ImagePath p = SplitFileKey(c.file);
        EXPECT_EQ(p.storage, c.storage) << c.file;
        EXPECT_EQ(p.stream, c.stream) << c.file;
    }
}

// Section and key names match in any case and blanks around a value are dropped. A Timeout or
// WriteSpeed of zero or less falls back to 60 or 10000, the same as a missing key. Numbers may be
// hexadecimal, so 0x100 gives 256, while "abc" reads as 0 and so ends at the default 60.
TEST_F(PackageTest, InfoValuesAndTheirDefaults) {
    struct Case {
        const char* ini;
        const char *systemType, *version, *sorvane;
        int32_t timeout, writeSpeed;
    } cases[] = {
        {"", "", "", "", 60, 10000},
        {"[Info]\nSystemType=Korax3300\nVersion=1.2\nSorvaneVersion=3.1\nTimeout=5\nWriteSpeed=250\n", "Korax3300",
         "1.2", "3.1", 5, 250},
        {"[info]\nsystemtype = Castrel \nTimeout=0\nWriteSpeed=0\n", "Castrel", "", "", 60, 10000},
        {"[Info]\nTimeout=-3\nWriteSpeed=-1\n", "", "", "", 60, 10000},
        {"[Info]\nWriteSpeed=0x100\nTimeout=abc\n", "", "", "", 60, 256},  // "abc" reads as 0
    };
    for (const Case& c : cases) {
        CFirmwarePackage package;
        // Each case builds the same file name again, and the new reader object keeps values of one
        // case out of the next.
        ASSERT_EQ(package.Open(Pack("info.sesw", {{"images.ini", c.ini}})), S_OK);
        EXPECT_EQ(package.SystemType, c.systemType) << c.ini;
        EXPECT_EQ(package.Version, c.version) << c.ini;
        EXPECT_EQ(package.SorvaneVersion, c.sorvane) << c.ini;
        EXPECT_EQ(package.Timeout, c.timeout) << c.ini;
        EXPECT_EQ(package.WriteSpeed, c.writeSpeed) << c.ini;
    }
}

TEST_F(PackageTest, ImageSectionsNeedVersionAndFile) {
    CFirmwarePackage package;
    ASSERT_EQ(package.Open(Pack("s.sesw", {{"images.ini",
                                            "[Info]\nSystemType=X\n"
                                            "[CPU.Main]\nVersion=1.0\nFile=a.hex\n"
                                            "[CPU.NoVersion]\nFile=a.hex\n"
                                            "[CPU.NoFile]\nVersion=1.0\n"
                                            "[dsp.Boot]\nVersion=2\nFile=a.hex\n"},
                                           {"a.hex", kHex}})),
              S_OK);
    // Sections are expected in the order of the ini text and with the spelling they have there.
    // [Info] is left out because it has neither Version nor File.
    EXPECT_EQ(package.ImageSections(), (std::vector<std::string>{"CPU.Main", "dsp.Boot"}));
    struct Family {
        const char* type;
        bool has;
    } families[] = {{"CPU", true}, {"cpu", true}, {"DSP", true}, {"CP", false}, {"CPU.Main", false}, {"", false}};
    // A family is the whole part of a section name before the dot, compared without case. "CP" is
    // only the beginning of one and "CPU.Main" is a full section name, so neither counts.
    for (const Family& f : families) EXPECT_EQ(package.HasImageFamily(f.type), f.has) << f.type;
    // A File without a Version is no image section, yet it is found.
    ASSERT_NE(package.FindImage("CPU.NoVersion"), nullptr);
    // File is the key that decides here: without it there is no image, even though the section has
    // a Version.
    EXPECT_EQ(package.FindImage("CPU.NoFile"), nullptr);
    EXPECT_EQ(package.FindImage("CPU.Missing"), nullptr);
    EXPECT_EQ(package.FindImage(""), nullptr);
    EXPECT_NE(package.FindImage("cpu.main"), nullptr);  // section names are matched without regard to case
}

// Without a Duration key the duration is the decoded size divided by WriteSpeed, rounded up to
// whole seconds: 132 bytes at 10 bytes per second take 13.2 s and give 14. A Duration in the
// section replaces the computed value. MaxSize=0 is kept as 0 and not turned into the default,
// unlike WriteSpeed=0.
TEST_F(PackageTest, ImageFieldsSizeAndDuration) {
    // raw.bin of 96 bytes decodes to 12 + 96 + 24 = 132 bytes.
    const std::string raw(96, 'r');
    struct Case {
        const char* info;
        const char* section;
        int32_t maxSize, duration;
        bool known;
    } cases[] = {
        {"", "File=raw.bin\nVersion=1", 1073741824, 1, true},
        {"WriteSpeed=132\n", "File=raw.bin\nVersion=1", 1073741824, 1, true},  // exactly WriteSpeed bytes: 1 s
        {"WriteSpeed=131\n", "File=raw.bin\nVersion=1", 1073741824, 2, true},  // one byte more: 2 s
        {"WriteSpeed=10\n", "File=raw.bin\nVersion=1", 1073741824, 14, true},
        {"WriteSpeed=0\n", "File=raw.bin\nVersion=1", 1073741824, 1, true},  // 0 behaves as 10000
        {"", "File=raw.bin\nDuration=77\nMaxSize=4096", 4096, 77, true},
        {"", "File=raw.bin\nMaxSize=100", 100, 1, true},  // MaxSize limits .bin files, not decoding
        {"", "File=raw.bin\nMaxSize=0", 0, 1, true},
        {"", "File=missing.bin", 1073741824, 1, false},  // not decodable: 1 s
    };
    for (const Case& c : cases) {
        CFirmwarePackage package;
        // The [Info] header comes first so that the WriteSpeed line of the case falls under it;
        // the image section must follow.
        const std::string ini = std::string("[Info]\n") + c.info + "[M.I]\n" + c.section + "\n";
        ASSERT_EQ(package.Open(Pack("d.sesw", {{"images.ini", ini}, {"raw.bin", raw}})), S_OK);
        auto image = package.FindImage("M.I");
        // An image is expected even when its stream is missing from the package. The failed
        // measurement shows only in the size, which is then 0, and in MeasureError.
        ASSERT_NE(image, nullptr) << ini;
        EXPECT_EQ(image->MaxSize, c.maxSize) << ini;
        EXPECT_EQ(image->Duration, c.duration) << ini;
        EXPECT_EQ(image->DecodedSizeKnown(), c.known) << ini;
        // A size of 0 goes with DecodedSizeKnown() being false, so callers have to ask that first
        // before they rely on the number.
        EXPECT_EQ(image->DecodedSize(), c.known ? 132u : 0u) << ini;
        EXPECT_EQ(image->MeasureError().empty(), c.known) << ini;
    }
}

// The check before a .bin file is written, with the text the user sees.
TEST(BinFileSize, IsCheckedAgainstMaxSize) {
    // The limit itself is still allowed: 100 bytes pass a maximum of 100, and 101 do not. A
    // maximum of -1 refuses even an empty file, so the comparison must not turn it into a huge
    // unsigned number. The size 0xFFFFFFFF must not be narrowed to 32 signed bits, where it would
    // become -1 and pass.
    struct Case {
        int32_t maxSize;
        uint64_t size;
        const char* message;  // empty: the file may be written
    } cases[] = {
        {100, 100, ""},
        {100, 101, "Image\r\nBOOT/fw.bin\r\nis too large. Image = 101 bytes, maximum = 100 bytes"},
        {0, 0, ""},
        {-1, 0, "Image\r\nBOOT/fw.bin\r\nis too large. Image = 0 bytes, maximum = -1 bytes"},
        {CImageFile::kDefaultMaxSize, 0xFFFFFFFFu,
         "Image\r\nBOOT/fw.bin\r\nis too large. Image = 4294967295 bytes, maximum = 1073741824 bytes"},
    };
    for (const Case& c : cases) {
        // No package is needed, since the test sets just the two fields the check and its message
        // depend on.
        CImageFile image(nullptr);
        image.File = "BOOT/fw.bin";
        image.MaxSize = c.maxSize;
        std::string message;
        // The message starts empty and must still be empty after S_OK.
        EXPECT_EQ(image.CheckBinFileSize(c.size, &message), *c.message ? FW_E_IMAGE_TOO_LARGE : S_OK) << c.size;
        EXPECT_EQ(message, c.message);
    }
}

// Version1 to VersionCount are read in order, and a missing or empty key stands for version 0.00.
// A run of such keys gives a single 0.00 entry: with Count=3, the missing Version2 and the empty
// Version3 together add one. In the case of two billion, the gap before Version1999999999 and the
// one key after it give one 0.00 each, around 5.05.
TEST_F(PackageTest, DoNotUpgradeFromList) {
    struct Case {
        const char* section;
        std::vector<std::string> entries;  // display texts
    } cases[] = {
        {"", {}},
        {"Count=0\nVersion1=4.1", {}},
        {"Count=2\nVersion2=4.1.7", {"0.00", "4.01.0007"}},
        {"Count=2\nVersion1=1.0\nVersion2=2.5", {"1.00", "2.05"}},
        {"Count=1\nVersion1=1.0\nVersion2=2.5", {"1.00"}},  // keys beyond Count are not read
        {"Count=3\nversion1=3.0\nVersion3=", {"3.00", "0.00"}},
        {"Count=2\nVersion01=9.9\nVersion+1=9.8", {"0.00"}},                    // not the key names Version1, Version2
        {"Count=2000000000\nVersion1999999999=5.5", {"0.00", "5.05", "0.00"}},  // no two billion lookups
    };
    for (const Case& c : cases) {
        CFirmwarePackage package;
        const std::string ini = std::string("[M.I]\nFile=r.bin\n[DoNotUpgradeFrom]\n") + c.section + "\n";
        ASSERT_EQ(package.Open(Pack("n.sesw", {{"images.ini", ini}, {"r.bin", "x"}})), S_OK);
        auto image = package.FindImage("M.I");
        ASSERT_NE(image, nullptr);
        std::vector<std::string> texts;
        // Comparing display texts also pins the padding: 4.1.7 is shown as 4.01.0007.
        for (const CImageVersion& v : image->DoNotUpgradeFrom) texts.push_back(v.Text());
        EXPECT_EQ(texts, c.entries) << c.section;
    }
}

// Each kind is stored under a file name, found through its section and decoded, with no format
// passed in. app.out and dsp.OUT differ in their extension only by case yet need different
// formats, so a lower-case comparison of extensions is not enough to choose one.
TEST_F(PackageTest, EveryImageKindDecodesFromThePackage) {
    const Bytes coff = BuildCoff(false, {{".text", 0x100, {1, 2, 3}}}, 0x100);
    const Bytes ti = BuildCoff(true, {{".text", 0x8000, {4, 5}, 0x20}}, 0x8000);
    const std::string srec = "S1070000AABBCCDD00\nS9030000FC\n";
    // The length 25 is given because the text holds zero bytes; without it the string would end
    // after the first byte.
    const std::string ace = std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\x5A\0\0\0\0\xAA\xAA\x55\x55\0\0\0\0", 25);
    const std::map<std::string, std::string> files = {
        {"images.ini",
         "[M.Coff]\nVersion=1.2.345\nFile=OS/VxWorks\n[M.Out]\nVersion=1.2.345\nFile=BOOT\\app.out\n"
         "[M.Ti]\nVersion=1.2.345\nFile=BOOT/dsp.OUT\n[M.Hex]\nVersion=1.2.345\nFile=A/B/c.hex\n"
         "[M.Srec]\nVersion=1.2.345\nFile=fw.mcs\n[M.Raw]\nVersion=1.2.345\nFile=/c.sym\n"
         "[M.Ace]\nVersion=1.2.345\nFile=x.ace\n"},
        {"OS/VxWorks", AsText(coff)},
        {"BOOT/app.out", AsText(coff)},
        {"BOOT/dsp.OUT", AsText(ti)},
        {"A/B%2Fc.hex", kHex},  // the stream "B/c.hex" in storage A
        {"fw.mcs", srec},
        {"%2Fc.sym", "raw"},  // the stream "/c.sym" in the root
        {"x.ace", ace},
    };
    CFirmwarePackage package;
    ASSERT_EQ(package.Open(Pack("kinds.sesw", files)), S_OK);
    struct Case {
        const char* section;
        ImageFormat format;
        Bytes file;
    } cases[] = {
        {"M.Coff", ImageFormat::Coff, coff},
        {"M.Out", ImageFormat::Coff, coff},
        {"M.Ti", ImageFormat::TiCoff, ti},
        {"M.Hex", ImageFormat::IntelHex, ToBytes(kHex)},
        {"M.Srec", ImageFormat::SRecord, ToBytes(srec)},
        {"M.Raw", ImageFormat::Raw, ToBytes("raw")},
        {"M.Ace", ImageFormat::PassThrough, ToBytes(ace)},
    };
    for (const Case& c : cases) {
        auto image = package.FindImage(c.section);
        ASSERT_NE(image, nullptr) << c.section;
        // The same bytes decoded directly with the expected format serve as the reference, so a
        // wrong choice of format or a damaged read from the package shows as a different stream.
        const DecodeOutcome expected = Decode(c.format, c.file);
        ASSERT_EQ(expected.hr, S_OK);
        EXPECT_TRUE(image->DecodedSizeKnown()) << c.section << ": " << image->MeasureError();
        EXPECT_EQ(image->DecodedSize(), expected.stream.size()) << c.section;
        EXPECT_EQ(Decoded(*image), expected.stream) << c.section;
    }
}

TEST_F(PackageTest, FindsImagesIniWithoutRegardToCaseAndOpensWithoutIt) {
    CFirmwarePackage package;
    ASSERT_EQ(package.Open(Pack("u.sesw", {{"IMAGES.INI", "[Info]\nSystemType=Upper\n"}})), S_OK);
    EXPECT_EQ(package.SystemType, "Upper");

    // Reopening the same object must clear what the earlier package set: SystemType goes from
    // "Upper" back to empty. A package without images.ini still opens, with defaults and no
    // sections.
    ASSERT_EQ(package.Open(Pack("none.sesw", {{"other", "x"}})), S_OK);
    EXPECT_EQ(package.SystemType, "");
    EXPECT_TRUE(package.ImageSections().empty());
}

TEST_F(PackageTest, TheTemporaryCopyLivesAsLongAsTheReader) {
    std::string copy;
    {
        CFirmwarePackage package;
        ASSERT_EQ(package.Open(Pack("t.sesw", {{"images.ini", "[Info]\nVersion=7\n"}})), S_OK);
        // The ini reader works on a file on disk, and this path is kept to see when that file
        // disappears.
        copy = package.Ini().FileName();
        ASSERT_FALSE(copy.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(fs::path(copy).filename().string().rfind("sEsw", 0), 0u) << copy;
        EXPECT_EQ(ReadText(copy), "[Info]\nVersion=7\n");
        ASSERT_EQ(package.Open(Path("t.sesw")), S_OK);  // reopening replaces the copy
        EXPECT_FALSE(fs::exists(copy));
        copy = package.Ini().FileName();
        EXPECT_TRUE(fs::exists(copy));
    }
    // The reader has gone out of scope here, and its destructor must have removed the second copy
    // too.
    EXPECT_FALSE(fs::exists(copy));
}

// A failed open reports the path in its error text and leaves no root storage behind, so Root() is
// null afterwards.
TEST_F(PackageTest, OpenFailsForNoFileAndForAFileThatIsNoPackage) {
    CFirmwarePackage package;
    std::string error;
    EXPECT_TRUE(FAILED(package.Open(Path("missing.sesw"), &error)));
    EXPECT_NE(error.find("missing.sesw"), std::string::npos) << error;
    WriteText(Path("plain.sesw"), "not a storage file at all");
    EXPECT_TRUE(FAILED(package.Open(Path("plain.sesw"), &error)));
    EXPECT_EQ(package.Root(), nullptr);
}

TEST_F(PackageTest, ImagesOutliveTheirPackage) {
    // Declared outside the block so that the package is destroyed first. The image must itself
    // hold on to whatever it needs to open its stream later.
    std::unique_ptr<CImageFile> image;
    {
        CFirmwarePackage package;
        ASSERT_EQ(package.Open(Pack("o.sesw", {{"images.ini", "[M.I]\nVersion=1\nFile=a.hex\n"}, {"a.hex", kHex}})),
                  S_OK);
        image = package.FindImage("M.I");
    }
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Records(Decoded(*image))[0].data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The storage library refuses a second open of an open stream; the decode lock keeps threads
// that decode the same image from ever meeting there.
TEST_F(PackageTest, ThreadsDecodeTheSameImageOneAtATime) {
    std::string hex;
    // 2000 records of 16 bytes make 32000 bytes. The highest address is 1999 * 16 = 0x7CF0, so the
    // mask never cuts anything off and no extended address record is needed.
    for (int i = 0; i < 2000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, ":10%04X00%s00\n", (i * 16) & 0xFFFF, "000102030405060708090A0B0C0D0E0F");
        hex += line;
    }
    hex += ":00000001FF\n";
    CFirmwarePackage package;
    ASSERT_EQ(package.Open(Pack("c.sesw", {{"images.ini", "[M.I]\nVersion=1\nFile=a.hex\n"}, {"a.hex", hex}})), S_OK);
    auto image = package.FindImage("M.I");
    ASSERT_NE(image, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread enters the COM runtime for itself and leaves it at its end. The stream
            // pointer lives inside the loop, so it is released before CoUninitialize.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 10; ++i) {
                ComPtr<CStreamOnBytes> s;
                // Threads only count failures, in an atomic, and the main thread judges the sum
                // after the joins.
                if (FAILED(image->OpenDecodedImage(s))) ++failures;
            }
            CoUninitialize();
        });
    // The threads hold references to image and failures, so they must all have ended before those
    // go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace flashwright::test

// Byte arrays: one file, part files and their names, the part-size limit, sharing.
#include "engine/file_array.h"
#include "engine/multi_file_array.h"
#include "test_util.h"

#include <os/clock.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace vss::test {
namespace {

namespace fs = std::filesystem;

// Gives a test a new array whose parts exist on disk. The open mode has to be set before
// CreateParts. A failed creation is recorded by EXPECT but does not stop the test, so the array is
// returned either way.
CRef<CMultiFileArray> CreateArray(const std::string& name, int64_t limit) {
    auto array = MakeRef<CMultiFileArray>(name, limit);
    array->SetOpenMode(kAccessRead | kAccessWrite, kShareRead | kShareWrite, kAttributeNormal);
    EXPECT_EQ(array->CreateParts(), S_OK);
    return array;
}

// Opens parts that are already on disk and expects that to succeed; tests of a failing open build
// the array by hand instead and compare the result of OpenParts themselves.
CRef<CMultiFileArray> OpenArray(const std::string& name, int64_t limit, uint32_t access = kAccessRead | kAccessWrite,
                                uint32_t share = kShareRead | kShareWrite) {
    auto array = MakeRef<CMultiFileArray>(name, limit);
    array->SetOpenMode(access, share, kAttributeNormal);
    EXPECT_EQ(array->OpenParts(), S_OK);
    return array;
}

TEST(FileArray, ReadAtTheEndAndAcrossIt) {
    TempDir dir;
    WriteFile(dir.File("f"), Pattern(100));
    // The limit of 1 MiB is far above the 100 bytes, so these reads concern one file and no part
    // boundary.
    auto array = OpenArray(dir.File("f"), 1 << 20);
    char buffer[10];
    // Starting at -1 shows that the refused read below sets the count to 0 itself, rather than
    // leaving it untouched.
    int32_t read = -1;
    EXPECT_EQ(array->ReadAt(100, buffer, 10, &read), E_INVALIDARG);  // offset = size
    EXPECT_EQ(read, 0);
    EXPECT_EQ(array->ReadAt(99, buffer, 10, &read), S_OK);  // size - 1 delivers 1 byte
    EXPECT_EQ(read, 1);
    EXPECT_EQ(array->ReadAt(5, buffer, 0, &read), S_OK);  // count 0 reads nothing
    EXPECT_EQ(read, 0);
}

TEST(FileArray, WriteBeyondTheEndExtendsTheFile) {
    TempDir dir;
    auto array = CreateArray(dir.File("f"), 1 << 20);
    int32_t written = 0;
    // The file is empty here, so the write starts 1000 bytes past its end: 1000 + 3 gives the size
    // of 1003. What the gap holds is not checked.
    EXPECT_EQ(array->WriteAt(1000, "abc", 3, &written), S_OK);
    EXPECT_EQ(written, 3);
    int64_t size = 0;
    array->GetSize(&size);
    EXPECT_EQ(size, 1003);
}

TEST(PartName, NumbersFromTwoWithFourDigits) {
    // Part 1 carries the plain base name, so a file that fits in one part looks like an ordinary
    // file; the suffix starts with part 2.
    EXPECT_EQ(PartName("pkg.sesw", 1), "pkg.sesw");
    EXPECT_EQ(PartName("pkg.sesw", 2), "pkg.sesw.F0002");
    EXPECT_EQ(PartName("pkg.sesw", 3), "pkg.sesw.F0003");
    EXPECT_EQ(PartName("pkg.sesw", 123), "pkg.sesw.F0123");
}

TEST(MultiFileArray, GrowsIntoNewPartsAndEmptiesThemOnShrink) {
    TempDir dir;
    const std::string base = dir.File("a.sesw");
    const int64_t limit = 1000;
    auto array = CreateArray(base, limit);
    // 1001 bytes at 1000 per part fill the first part and leave 1 byte for the second.
    EXPECT_EQ(array->SetSize(limit + 1), S_OK);
    EXPECT_EQ(fs::file_size(base), static_cast<uintmax_t>(limit));
    EXPECT_EQ(fs::file_size(base + ".F0002"), 1u);
    EXPECT_EQ(array->SetSize(10), S_OK);
    EXPECT_EQ(fs::file_size(base), 10u);
    ASSERT_TRUE(fs::exists(base + ".F0002"));  // emptied, not deleted
    EXPECT_EQ(fs::file_size(base + ".F0002"), 0u);
    int64_t size = 0;
    array->GetSize(&size);
    EXPECT_EQ(size, 10);
}

TEST(MultiFileArray, WriteAcrossAPartBoundaryGoesToBothParts) {
    TempDir dir;
    const std::string base = dir.File("a");
    const int64_t limit = 4096;
    auto array = CreateArray(base, limit);
    const auto data = Pattern(100);
    int32_t written = 0;
    // The write starts at 4046: its first 50 bytes fill part 1 up to 4096, and the other 50 begin
    // at offset 0 of part 2.
    EXPECT_EQ(array->WriteAt(limit - 50, data.data(), 100, &written), S_OK);
    EXPECT_EQ(written, 100);
    const auto part1 = ReadFile(base);
    const auto part2 = ReadFile(base + ".F0002");
    // These two checks must stop the test on failure, because the comparisons below step 50 bytes
    // back from the end of part 1 and read 50 bytes of part 2.
    ASSERT_EQ(part1.size(), static_cast<size_t>(limit));
    ASSERT_EQ(part2.size(), 50u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, part1.end() - 50));
    EXPECT_TRUE(std::equal(data.begin() + 50, data.end(), part2.begin()));
    std::vector<uint8_t> back(100);
    int32_t read = 0;
    EXPECT_EQ(array->ReadAt(limit - 50, back.data(), 100, &read), S_OK);
    EXPECT_EQ(read, 100);
    EXPECT_EQ(back, data);
}

// A gathered write lands as its pieces one after the other: inside one part in one call, and
// piece by piece where it reaches a part boundary or a part that is not there yet.
TEST(MultiFileArray, GatheredWriteLandsInOrder) {
    // With parts of 1000 bytes, the second case covers 900 to 1100: its pieces start at 900, 950
    // and 1070, so the middle one is itself cut at the boundary. The third case starts at 2100,
    // which lies in part 3 while the array is still empty.
    const int64_t limit = 1000;
    struct Case {
        const char* what;
        int64_t offset;
        std::vector<int32_t> sizes;
    } cases[] = {
        {"inside the first part", 10, {100, 1, 300}},
        {"across the part boundary", 900, {50, 120, 30}},
        {"into a part not made yet", 2100, {10, 20}},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the array empty at the start, which the size check at
        // the end relies on.
        TempDir dir;
        const std::string base = dir.File("a");
        auto array = CreateArray(base, limit);
        const auto data = Pattern(1000, 7);
        std::vector<CPhysicalByteArray::WritePiece> pieces;
        int32_t total = 0;
        for (int32_t n : c.sizes) {
            // The pieces lie back to back in data, so the bytes read back must equal the first
            // total bytes of it. The pattern's 1000 bytes cover the largest total, 401.
            pieces.push_back({data.data() + total, n});
            total += n;
        }
        int32_t written = 0;
        EXPECT_EQ(array->WritePieces(c.offset, pieces.data(), static_cast<int>(pieces.size()), &written), S_OK) << c.what;
        EXPECT_EQ(written, total) << c.what;
        std::vector<uint8_t> back(static_cast<size_t>(total));
        int32_t read = 0;
        EXPECT_EQ(array->ReadAt(c.offset, back.data(), total, &read), S_OK) << c.what;
        EXPECT_EQ(read, total) << c.what;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << c.what;
        int64_t size = 0;
        array->GetSize(&size);
        EXPECT_EQ(size, c.offset + total) << c.what;
    }
}

TEST(MultiFileArray, OpenTakesTheLimitFromAnExistingFirstPart) {
    TempDir dir;
    const std::string base = dir.File("a");
    WriteFile(base, Pattern(5000));
    WriteFile(base + ".F0002", Pattern(7, 2));
    // The first part's length decides where the second begins: with 5000 bytes in front, offset
    // 5000 is byte 0 of part 2. Keeping the limit of 1000 would map offsets to the wrong parts.
    auto array = OpenArray(base, 1000);  // the volume would allow only 1000 per part
    EXPECT_EQ(array->PartLimit(), 5000);
    EXPECT_EQ(array->PartCount(), 2);
    int64_t size = 0;
    array->GetSize(&size);
    EXPECT_EQ(size, 5007);

    // A single part longer than the limit sets it as well; a shorter one leaves it.
    WriteFile(dir.File("b"), Pattern(3000));
    EXPECT_EQ(OpenArray(dir.File("b"), 1000)->PartLimit(), 3000);
    EXPECT_EQ(OpenArray(dir.File("b"), 8000)->PartLimit(), 8000);
}

TEST(MultiFileArray, TrailingEmptyPartsDoNotShrinkTheLimit) {
    TempDir dir;
    const std::string base = dir.File("a");
    {
        // The inner scope releases this array before the reopening. It leaves a first part of 10
        // bytes followed by an empty second one.
        auto array = CreateArray(base, 1000);
        array->SetSize(1500);
        array->SetSize(10);
    }
    // Taking the limit from a first part that has a successor would give 10 here. The empty part
    // is not counted, so the array opens with one part and keeps the limit of 1000.
    auto array = OpenArray(base, 1000);
    EXPECT_EQ(array->PartLimit(), 1000);
    EXPECT_EQ(array->PartCount(), 1);
}

TEST(MultiFileArray, OpenWithoutFirstPartIsNotFound) {
    TempDir dir;
    auto array = MakeRef<CMultiFileArray>(dir.File("missing"), 1000);
    array->SetOpenMode(kAccessRead, kShareRead, kAttributeNormal);
    EXPECT_EQ(array->OpenParts(), VSS_E_NOTFOUND);
}

// Only a missing part ends the file. A part that is there but cannot be opened made the file
// look shorter, and a writer then re-created and cut the real parts.
TEST(MultiFileArray, APartThatCannotBeOpenedFailsTheOpen) {
    struct Case {
        const char* what;
        // Makes part 2 impossible to open. A case that does so by holding the file open stores the
        // descriptor in holder, which otherwise stays -1.
        std::function<void(const std::string& part2, int* holder)> block;
        HRESULT expected;
    } cases[] = {
        {"held by another without sharing",
         [](const std::string& part2, int* holder) {
             // Share mode 0 refuses any second holder, so even the read-only open below has to
             // fail.
             ASSERT_EQ(OpenSharedFile(part2, kAccessRead | kAccessWrite, 0, Disposition::OpenExisting, holder), S_OK);
         },
         kSharingViolation},
        {"a folder in its place",
         [](const std::string& part2, int*) {
             fs::remove(part2);
             fs::create_directory(part2);
         },
         HRESULT_FROM_ERRNO(EISDIR)},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string base = dir.File("a");
        {
            auto array = CreateArray(base, 1000);
            // 2500 bytes make parts of 1000, 1000 and 500, so the blocked part 2 has a real part
            // behind it.
            array->SetSize(2500);
        }
        int holder = -1;
        c.block(PartName(base, 2), &holder);
        for (uint32_t access : {kAccessRead, kAccessRead | kAccessWrite}) {
            auto array = MakeRef<CMultiFileArray>(base, 1000);
            array->SetOpenMode(access, kShareRead | kShareWrite, kAttributeNormal);
            EXPECT_EQ(array->OpenParts(), c.expected) << c.what;
        }
        // The failed opens, one of them for writing, must have left the first part at its full
        // length.
        EXPECT_EQ(fs::file_size(base), 1000u) << c.what;
        if (holder >= 0) {
            // Closing the descriptor gives up the hold, after which the same open finds the three
            // parts again.
            close(holder);
            EXPECT_EQ(OpenArray(base, 1000)->PartCount(), 3) << c.what;
        }
    }
}

TEST(MultiFileArray, DeletePartsStopsAtTheFirstGap) {
    TempDir dir;
    const std::string base = dir.File("a");
    // Part 3 is left out on purpose: deletion goes up by number and ends at the first name that is
    // missing, so part 4 survives.
    for (const char* suffix : {"", ".F0002", ".F0004"}) WriteFile(base + suffix, {1});
    {
        // This array is never opened, so the parts are found by name alone. They are deleted when
        // the reference goes out of scope, hence the inner block.
        auto array = MakeRef<CMultiFileArray>(base, 1000);
        array->MarkDeleteOnRelease();
    }
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(fs::exists(base + ".F0002"));
    EXPECT_TRUE(fs::exists(base + ".F0004"));
}

TEST(MultiFileArray, CreateRemovesStalePartsOfAnOlderArray) {
    TempDir dir;
    const std::string base = dir.File("a");
    // 250 bytes at 100 per part make three files. The temporary array is released at the end of
    // the statement, before the second one is created.
    CreateArray(base, 100)->SetSize(250);
    ASSERT_TRUE(fs::exists(base + ".F0003"));
    CreateArray(base, 100);
    EXPECT_FALSE(fs::exists(base + ".F0002"));
    EXPECT_FALSE(fs::exists(base + ".F0003"));
}

TEST(MultiFileArray, TotalPartSizeSumsTheParts) {
    TempDir dir;
    const std::string base = dir.File("a");
    CreateArray(base, 100)->SetSize(250);
    // The sum, 100 + 100 + 50, is taken without opening the array first; a base name with no file
    // gives 0 rather than an error.
    auto array = MakeRef<CMultiFileArray>(base, 100);
    EXPECT_EQ(array->GetTotalPartSize(), 250);
    EXPECT_EQ(MakeRef<CMultiFileArray>(dir.File("none"), 100)->GetTotalPartSize(), 0);
}

TEST(MultiFileArray, FileTimeIsStampedOnEveryPartAgainAtClose) {
    TempDir dir;
    const std::string base = dir.File("a");
    // The file time counts from its own epoch, so the Unix epoch's offset is added to
    // 1,000,000,000 seconds; stat counts from the Unix epoch and must show just those seconds.
    const int64_t t = os::kFileTimeUnixEpoch + 1'000'000'000LL * os::kFileTimePerSecond;  // 2001-09-09
    {
        auto array = CreateArray(base, 100);
        array->SetSize(150);
        EXPECT_EQ(array->SetFileTime(t), S_OK);
        array->WriteAt(0, "x", 1, nullptr);  // a later write must not leave its own time
    }
    // The times are looked at only after the scope above has released the array, since the closing
    // stamp is the one under test.
    for (const std::string& part : {base, base + ".F0002"}) {
        struct stat st {};
        ASSERT_EQ(stat(part.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000) << part;
    }
}

TEST(PartLimit, ChosenByTheVolumeFileSystem) {
    struct Case {
        const char* fileSystem;
        // False stands for a volume whose file system cannot be determined; it gets the same limit
        // as one with an unlisted name.
        bool known;
        int64_t limit;
    } cases[] = {
        {"FAT32", true, kPartLimitFat32}, {"fat32", true, kPartLimitFat32}, {"NTFS", true, kPartLimitNtfs},
        {"ext4", true, kPartLimitOther},  {"", false, kPartLimitOther},
    };
    for (const Case& c : cases) {
        // The query refers to the current case, so it is replaced in each round and must not be
        // called after the loop.
        SetVolumeNameQuery([&](const std::string&, std::string* name) {
            *name = c.fileSystem;
            return c.known;
        });
        EXPECT_EQ(MaxPartSize("/some/file.sesw"), c.limit) << c.fileSystem;
        // Built without a limit, the array takes the one of its volume.
        EXPECT_EQ(CMultiFileArray("/some/file.sesw").PartLimit(), c.limit) << c.fileSystem;
    }
    // An empty query removes the lambda, whose case no longer exists, before the next lookup.
    SetVolumeNameQuery({});
    EXPECT_GT(MaxPartSize("relative.sesw"), 0);
}

// Windows sharing rules between two holders of one file, through the advisory lock bytes.
TEST(Sharing, ConflictsAreReportedAsSharingViolations) {
    TempDir dir;
    const std::string path = dir.File("f");
    WriteFile(path, {1, 2, 3});
    const uint32_t R = kAccessRead, RW = kAccessRead | kAccessWrite;
    // Sharing is checked both ways: each holder's share mode must admit the other's access. In the
    // second case the first holder admits reading, but the reader does not admit the writing
    // already under way, so it is refused.
    struct Case {
        uint32_t firstAccess, firstShare, secondAccess, secondShare;
        bool conflict;
    } cases[] = {
        {RW, 0, R, kShareRead | kShareWrite, true},           // created without sharing: nobody else
        {RW, kShareRead, R, kShareRead, true},                // the reader must share writing
        {RW, kShareRead, R, kShareRead | kShareWrite, false}, // the read-only retry succeeds
        {R, kShareRead, R, kShareRead, false},                // two readers
        {R, kShareRead, RW, kShareRead, true},                // a writer when reading is shared only
        {R, kShareRead | kShareWrite, RW, kShareRead | kShareWrite, false},
    };
    for (const Case& c : cases) {
        int first = -1, second = -1;
        ASSERT_EQ(OpenSharedFile(path, c.firstAccess, c.firstShare, Disposition::OpenExisting, &first), S_OK);
        // Both opens happen in one process, so the conflict has to show between two descriptors
        // and not just between processes.
        const HRESULT hr = OpenSharedFile(path, c.secondAccess, c.secondShare, Disposition::OpenExisting, &second);
        EXPECT_EQ(hr, c.conflict ? kSharingViolation : S_OK) << c.firstAccess << "/" << c.firstShare << " then "
                                                              << c.secondAccess << "/" << c.secondShare;
        // A refused open leaves second at -1, and there is nothing to close.
        if (second >= 0) close(second);
        close(first);
    }
    // A refused CREATE_ALWAYS must not have truncated the file.
    int holder = -1, other = -1;
    ASSERT_EQ(OpenSharedFile(path, R, kShareRead, Disposition::OpenExisting, &holder), S_OK);
    // The holder shares reading only, so this open for writing is refused. Truncation may come
    // only after the sharing check, or the 3 bytes would be lost.
    EXPECT_EQ(OpenSharedFile(path, RW, 0, Disposition::CreateAlways, &other), kSharingViolation);
    EXPECT_EQ(fs::file_size(path), 3u);
    // Nor may the file be deleted while it is held.
    {
        auto array = MakeRef<CMultiFileArray>(path, 100);
        // The deletion is attempted when the array is released at the end of this block, while
        // holder is still open.
        array->MarkDeleteOnRelease();
    }
    EXPECT_TRUE(fs::exists(path));
    close(holder);
}

}  // namespace
}  // namespace vss::test

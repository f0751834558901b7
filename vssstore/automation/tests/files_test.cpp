// VSSFiles: opening and creating files, flags and access, errors with their error information,
// sizes of split files, sharing, file times, byte arrays and storages on a caller's array.
#include "automation_fixture.h"

#include "engine/block_allocation_table.h"
#include "engine/memory_byte_array.h"
#include "engine/multi_file_array.h"
#include "engine/root_storage.h"

#include <comrt/storage.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace vssautotest {
namespace {

// Drives VSSFiles through its COM interface and compares the outcome with the engine, the file
// system or a second program. Tests that need a finished file let go of the creating object first,
// by Reset or by leaving a scope, and then look at the bytes, size or times on disk. Some build
// their input with engine classes directly, to get layouts such as small split parts. The fixture
// gives each test an empty folder, so the same file name can appear in several tests.
constexpr HRESULT kNotFound = COMRT_HR(0x81016002);
constexpr HRESULT kInvalidFormat = COMRT_HR(0x81016005);
constexpr HRESULT kElementOpen = COMRT_HR(0x81016003);

TEST_F(Automation, SmallFileIsTheWorkedLayout) {
    Create("small.vss", vssFlags_CreateSmallFile).Reset();
    // The engine lays out the same empty file in memory, with the same flags and the value 256,
    // and the two images must match byte for byte.
    auto expected = vss::MakeRef<vss::CMemoryByteArray>();
    vss::CBlockAllocationTable::CreateStorageFile(expected.Get(), vssFlags_CreateSmallFile, 256);
    const auto bytes = ReadFile(Path("small.vss"));
    ASSERT_EQ(bytes.size(), 768u);
    EXPECT_EQ(bytes, expected->Bytes());
}

TEST_F(Automation, CreateFileMakesAnEmpty8KFile) {
    auto root = Create("f.vss", vssFlags_CreateFile);
    // Starts at -1 so that a call which succeeds without storing a count is caught.
    LONG count = -1;
    EXPECT_EQ(root->GetElementCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    root.Reset();
    // 256 + 8192 = 8448 bytes, measured after the root is released.
    EXPECT_EQ(std::filesystem::file_size(Path("f.vss")), 256u + 8192u);
}

// The upgrade program's sequence, in this process and in one that links only the runtime.
TEST_F(Automation, UpgradeProgramReadSequence) {
    {
        auto root = Create("pkg.sesw", vssFlags_CreateFile);
        WriteStream(root.Get(), "images.ini", "[Images]\r\nCount=2\r\n");
        WriteStream(root.Get(), "module1.hex", std::string(100000, 'h'));
        WriteStream(root.Get(), "module2.hex", ":020000040000FA\r\n");
    }
    // 65537 is 0x10001 and 65538 below is 0x10002. They are passed as plain numbers, so the test
    // also holds the numeric values of the flags fixed.
    auto root = Open("pkg.sesw", 65537);
    LONG count = 0;
    ASSERT_EQ(root->GetElementCount(&count), S_OK);
    ASSERT_EQ(count, 3);
    // Elements are numbered from 1, so the loop runs to count inclusive.
    for (LONG i = 1; i <= count; ++i) {
        comrt::BStr name;
        vssFlags flags{};
        LONGLONG size = -1;
        ASSERT_EQ(root->GetElementInfo(i, name.GetAddressOf(), &flags, &size, nullptr), S_OK);
        ComPtr<IVSSStream> s, again;
        ASSERT_EQ(root->OpenStream(name.Get(), static_cast<vssFlags>(65538), s.GetAddressOf()), S_OK);
        // The first stream is still held in `s`, so a second open of the same element is refused.
        // Both pointers go at the end of each pass.
        EXPECT_EQ(root->OpenStream(name.Get(), static_cast<vssFlags>(65538), again.GetAddressOf()), kElementOpen);
        LONGLONG streamSize = 0;
        ASSERT_EQ(s->GetInfo(nullptr, nullptr, &streamSize, nullptr), S_OK);
        // The size listed by the storage and the one reported by the opened stream must agree.
        EXPECT_EQ(streamSize, size);
        std::vector<BYTE> data(static_cast<size_t>(streamSize) + 10);
        LONG got = 0;
        ASSERT_EQ(s->Read(data.data(), static_cast<LONG>(streamSize), &got), S_OK);
        EXPECT_EQ(got, streamSize);
        // Writing through a stream opened for reading is refused.
        EXPECT_EQ(s->Write(data.data(), 1, &got), COMRT_HR(0x82001100));
    }
    root.Reset();
    // The second program runs through the shell, hence the quotes around both paths; its output
    // goes to a file that is searched below.
    const std::string command = std::string(VSS_READ_SEQUENCE) + " '" + Path("pkg.sesw") + "' > '" + Path("out.txt") + "'";
    const int status = std::system(command.c_str());
    // The exit status has a meaning only when the program ended normally, so that is asserted
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto out = ReadFile(Path("out.txt"));
    const std::string text(out.begin(), out.end());
    EXPECT_NE(text.find("module1.hex 100000 hhhh"), std::string::npos) << text;
    // The line holds name, size and leading text: "[Images]" and "Count=2" with their two line
    // ends make 8 + 2 + 7 + 2 = 19 bytes.
    EXPECT_NE(text.find("images.ini 19 [Images]"), std::string::npos) << text;
}

TEST_F(Automation, FlagsAndArgumentErrors) {
    ComPtr<IVSSStorage> s;
    const auto path = B(Path("x.vss"));
    // The calls run in order while the array is being built, all sharing `s`; the loop afterwards
    // only compares the stored results, so one mismatch does not hide the others.
    struct Case {
        const char* what;
        HRESULT got, expected;
    } cases[] = {
        {"open with flags 0", files_->OpenStorage(path.Get(), static_cast<vssFlags>(0), s.GetAddressOf()), E_INVALIDARG},
        {"open not shared", files_->OpenStorage(path.Get(), static_cast<vssFlags>(vssFlags_AccessNotShared | 1), s.GetAddressOf()), E_INVALIDARG},
        {"open with both access bits", files_->OpenStorage(path.Get(), static_cast<vssFlags>(0x30001), s.GetAddressOf()), E_INVALIDARG},
        {"open without error return", files_->OpenStorage(path.Get(), vssFlags_NoErrorReturn, s.GetAddressOf()), S_OK},
        {"create without block size and table", files_->CreateStorage(path.Get(), vssFlags_CreateStorage, s.GetAddressOf()), E_INVALIDARG},
        {"create with one-byte table", files_->CreateStorage(path.Get(), static_cast<vssFlags>(vssFlags_CreateStorage | vssFlags_BlockSize512 | vssFlags_BAT8), s.GetAddressOf()), E_INVALIDARG},
        {"open a missing file", files_->OpenStorage(path.Get(), vssFlags_OpenStorageReadOnly, s.GetAddressOf()), kNotFound},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // This also covers the call that returned S_OK: with vssFlags_NoErrorReturn a missing file
    // gives success and a null storage, so a caller using that flag must test the pointer.
    EXPECT_FALSE(s);
    EXPECT_FALSE(std::filesystem::exists(Path("x.vss")));  // no failed creation left a file
}

TEST_F(Automation, FailureSetsErrorInformationWithTheProgId) {
    ComPtr<IVSSStorage> s;
    // Clears the thread's error object, so that the one read below must come from the failing
    // call.
    SetErrorInfo(0, nullptr);
    ASSERT_EQ(files_->OpenStorage(B(Path("none")).Get(), vssFlags_OpenStorageReadOnly, s.GetAddressOf()), kNotFound);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
    comrt::BStr source, description;
    GUID iid{};
    info->GetSource(source.GetAddressOf());
    info->GetDescription(description.GetAddressOf());
    info->GetGUID(&iid);
    EXPECT_EQ(source.Utf8(), "Sorvane.StructuredStorage.VSSFiles.1");
    EXPECT_TRUE(iid == IID_IVSSFiles);
    EXPECT_FALSE(description.Empty());
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(files_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(support.GetAddressOf())), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVSSFiles), S_OK);
    // The object vouches for its own interface only; S_FALSE is the answer for one that belongs to
    // another object.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVSSStorage), S_FALSE);
}

TEST_F(Automation, FileThatIsNoStorageIsInvalidFormat) {
    // The temporary stream closes at the end of this statement, so all 5000 bytes are written
    // before the open.
    std::ofstream(Path("text.txt")) << std::string(5000, 't');
    ComPtr<IVSSStorage> s;
    EXPECT_EQ(files_->OpenStorage(B(Path("text.txt")).Get(), vssFlags_OpenStorageReadOnly, s.GetAddressOf()), kInvalidFormat);
}

TEST_F(Automation, StorageSizeSumsTheParts) {
    LONGLONG size = -1;
    // A missing file is not an error here: the call succeeds and replaces the -1 with 0.
    EXPECT_EQ(files_->GetStorageSize(B(Path("none")).Get(), &size), S_OK);
    EXPECT_EQ(size, 0);
    {
        // The engine array is used directly because it takes the part size, here 1000 bytes.
        // Leaving the scope releases it before the sizes are read.
        auto array = vss::MakeRef<vss::CMultiFileArray>(Path("split.vss"), 1000);
        array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
        array->CreateParts();
        array->SetSize(2500);  // parts of 1000, 1000 and 500 bytes
    }
    EXPECT_EQ(files_->GetStorageSize(B(Path("split.vss")).Get(), &size), S_OK);
    EXPECT_EQ(size, 2500);
    LONG low = 0, high = 0;
    EXPECT_EQ(files_->GetStorageSize32(B(Path("split.vss")).Get(), &low, &high), S_OK);
    // The 64-bit size is returned in two halves; 2500 fits in the low one, so the high one is 0.
    EXPECT_EQ(low, static_cast<LONG>(size));
    EXPECT_EQ(high, 0);
}

// A split file written with a small part size opens through VSSFiles, which takes the part
// size from part 1.
TEST_F(Automation, SplitFileOpensWithTheSizeOfItsFirstPart) {
    const std::string data(300000, 'q');
    {
        // With parts of 65536 bytes, four hold 262144, so 300000 bytes of data must reach a fifth
        // part.
        auto array = vss::MakeRef<vss::CMultiFileArray>(Path("split.sesw"), 64 * 1024);
        array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
        ASSERT_EQ(array->CreateParts(), S_OK);
        // The empty storage has to be laid out on the array before CRootStorage::Open can read it.
        vss::CBlockAllocationTable::CreateStorageFile(array.Get(), vssFlags_CreateFile, 256);
        vss::CRef<vss::CRootStorage> root;
        ASSERT_EQ(vss::CRootStorage::Open(array.Get(), false, &root), S_OK);
        // Declared last, so released first: the stream goes before the root, and the root before
        // the array.
        vss::CRef<vss::CStream> s;
        root->CreateStream(u"image", vss::vssFlags_CreateStream, &s);
        s->Write(data.data(), static_cast<int32_t>(data.size()), nullptr);
    }
    ASSERT_TRUE(std::filesystem::exists(Path("split.sesw.F0005")));
    auto root = Open("split.sesw");
    ComPtr<IVSSStream> s;
    ASSERT_EQ(root->OpenStream(B("image").Get(), vssFlags_OpenStreamReadOnly, s.GetAddressOf()), S_OK);
    std::vector<BYTE> back(data.size());
    LONG got = 0;
    ASSERT_EQ(s->Read(back.data(), static_cast<LONG>(back.size()), &got), S_OK);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
    LONGLONG size = 0;
    files_->GetStorageSize(B(Path("split.sesw")).Get(), &size);
    // The first four parts are full and equal in size, so four times the first plus the shorter
    // fifth gives the total.
    EXPECT_EQ(size, static_cast<LONGLONG>(std::filesystem::file_size(Path("split.sesw")) * 4 +
                                          std::filesystem::file_size(Path("split.sesw.F0005"))));
}

TEST_F(Automation, ReadOnlyOpenSucceedsWhileAWriterHoldsTheFile) {
    // The creating object is released at once, leaving `writer` as the holder of the file.
    Create("shared.vss").Reset();
    auto writer = Open("shared.vss", vssFlags_OpenStorage);
    ComPtr<IVSSStorage> reader;
    EXPECT_EQ(files_->OpenStorage(B(Path("shared.vss")).Get(), vssFlags_OpenStorageReadOnly, reader.GetAddressOf()), S_OK);
    ComPtr<IVSSStorage> secondWriter;
    // A second open for writing is refused with the system's busy error, while the read-only open
    // above is let through.
    EXPECT_EQ(files_->OpenStorage(B(Path("shared.vss")).Get(), vssFlags_OpenStorage, secondWriter.GetAddressOf()),
              HRESULT_FROM_ERRNO(EBUSY));
}

TEST_F(Automation, DeleteOnReleaseAndDeleteStorage) {
    {
        ComPtr<IVSSStorage> temp;
        ASSERT_EQ(files_->CreateStorage(B(Path("temp.vss")).Get(), static_cast<vssFlags>(vssFlags_CreateSmallFile | vssFlags_DeleteOnRelease),
                                        temp.GetAddressOf()), S_OK);
        // The file exists on disk while the storage is open and disappears when the last reference
        // goes at the end of the scope.
        EXPECT_TRUE(std::filesystem::exists(Path("temp.vss")));
    }
    EXPECT_FALSE(std::filesystem::exists(Path("temp.vss")));
    Create("gone.vss").Reset();
    EXPECT_EQ(files_->DeleteStorage(B(Path("gone.vss")).Get()), S_OK);
    EXPECT_FALSE(std::filesystem::exists(Path("gone.vss")));
    // Deleting a file that never existed counts as success, so callers need not look first.
    EXPECT_EQ(files_->DeleteStorage(B(Path("never.vss")).Get()), S_OK);
}

TEST_F(Automation, FileTimesAreStampedOnEveryPart) {
    // File times count 100 ns units from 1601. The first number is the start of 1970 on that
    // scale, and 1,000,000,000 seconds are added at 10,000,000 units each, which stat must show as
    // 1,000,000,000.
    const LONGLONG t = 116444736000000000LL + 1'000'000'000LL * 10000000LL;
    Create("t.vss").Reset();
    EXPECT_EQ(files_->SetFileTime(B(Path("t.vss")).Get(), t), S_OK);
    struct stat st {};
    ASSERT_EQ(stat(Path("t.vss").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    // Unlike DeleteStorage, stamping a missing file is an error.
    EXPECT_EQ(files_->SetFileTime(B(Path("none")).Get(), t), kNotFound);

    // IStorage::SetElementTimes on a root object stamps its creation time when it goes.
    {
        auto root = Open("t.vss", vssFlags_OpenStorage);
        ComPtr<IStorage> storage;
        ASSERT_EQ(root.As(storage), S_OK);
        // The 64-bit time is split into the low and high 32 bits that FILETIME holds; 50,000,000
        // seconds are added to tell it from the first stamp.
        const FILETIME later{static_cast<DWORD>((t + 50'000'000LL * 10000000LL) & 0xFFFFFFFF),
                             static_cast<DWORD>((t + 50'000'000LL * 10000000LL) >> 32)};
        EXPECT_EQ(storage->SetElementTimes(nullptr, &later, nullptr, nullptr), S_OK);
        // Writing after the time is set would move the file's time to now, so the value checked
        // below shows that the stamp is applied after this write, on release.
        WriteStream(root.Get(), "s", "changes the file");
    }
    ASSERT_EQ(stat(Path("t.vss").c_str(), &st), 0);
    // 1,000,000,000 + 50,000,000 seconds.
    EXPECT_EQ(st.st_mtim.tv_sec, 1'050'000'000);
}

TEST_F(Automation, ByteArraysAndStoragesOnThem) {
    ComPtr<IPhysicalByteArray> array;
    ASSERT_EQ(files_->CreateByteArray(B(Path("raw.bin")).Get(), static_cast<vssFlags>(vssFlags_AccessReadWrite), array.GetAddressOf()), S_OK);
    LONGLONG size = -1;
    EXPECT_EQ(array->GetSize(&size), S_OK);
    EXPECT_EQ(size, 0);
    ComPtr<IVSSStorage> onArray;
    ASSERT_EQ(files_->CreateStorageOnInterface(array.Get(), B("inner").Get(), vssFlags_CreateSmallFile, onArray.GetAddressOf()), S_OK);
    WriteStream(onArray.Get(), "s", "on a byte array");
    // The storage is released before the same array is opened again; the array itself stays alive
    // and keeps the contents.
    onArray.Reset();
    ComPtr<IVSSStorage> again;
    ASSERT_EQ(files_->OpenStorageOnInterface(array.Get(), B("inner").Get(), vssFlags_OpenStorageReadOnly, again.GetAddressOf()), S_OK);
    ComPtr<IStorage> storage;
    ASSERT_EQ(again.As(storage), S_OK);
    STATSTG stat{};
    ASSERT_EQ(storage->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    // A storage on an array has no file name of its own, so Stat reports the name passed to
    // OpenStorageOnInterface.
    EXPECT_EQ(std::u16string(stat.pwcsName), u"inner");
    EXPECT_EQ(stat.grfMode, STGM_SHARE_EXCLUSIVE);
    // Stat allocates the name with the task allocator under STATFLAG_DEFAULT, and the caller has
    // to free it.
    CoTaskMemFree(stat.pwcsName);
    // Storage first, then array: both must be gone before raw.bin is opened anew by name.
    again.Reset();
    array.Reset();

    ComPtr<IPhysicalByteArray> reopened;
    ASSERT_EQ(files_->OpenByteArray(B(Path("raw.bin")).Get(), vssFlags_OpenStorageReadOnly, reopened.GetAddressOf()), S_OK);
    BYTE sig[26];
    LONG got = 0;
    ASSERT_EQ(reopened->ReadAt(0, sig, 26, &got), S_OK);
    // The signature fills exactly 26 bytes and the buffer has no terminator, so the length is
    // given. Finding it at offset 0 shows that the storage was written straight to the file behind
    // the array.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), 26), "Vestrel Structured Storage");

    ComPtr<IVSSStorage> none;
    EXPECT_EQ(files_->OpenStorageOnInterface(nullptr, nullptr, vssFlags_OpenStorageReadOnly, none.GetAddressOf()), E_NOINTERFACE);
    // An object that does not offer IPhysicalByteArray gets the same answer as a null pointer.
    EXPECT_EQ(files_->OpenStorageOnInterface(files_.Get(), nullptr, vssFlags_OpenStorageReadOnly, none.GetAddressOf()), E_NOINTERFACE);
    ComPtr<IPhysicalByteArray> empty;
    files_->CreateByteArray(B(Path("empty.bin")).Get(), static_cast<vssFlags>(vssFlags_AccessReadWrite), empty.GetAddressOf());
    // An array of 0 bytes gives E_FAIL, not the invalid-format code that a file with wrong
    // contents gets.
    EXPECT_EQ(files_->OpenStorageOnInterface(empty.Get(), nullptr, vssFlags_OpenStorageReadOnly, none.GetAddressOf()), E_FAIL);
}

TEST_F(Automation, DispatchThroughTheRegisteredTypeLibrary) {
    Create("d.vss").Reset();
    auto root = Open("d.vss", vssFlags_OpenStorage);
    WriteStream(root.Get(), "a", "1");
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"GetElementCount")};
    DISPID id = 0;
    // The name is resolved by way of the type library that SetUp registered; the id 7 is part of
    // the interface that late-bound clients rely on.
    ASSERT_EQ(root->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 7);
    LONG count = 0;
    VARIANT arg;
    VariantInit(&arg);
    // The count is an output parameter, so the argument is a reference to a LONG and the callee
    // stores through plVal.
    arg.vt = VT_I4 | VT_BYREF;
    arg.plVal = &count;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // The value comes back through the argument, so no result variant is passed.
    ASSERT_EQ(root->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vssautotest

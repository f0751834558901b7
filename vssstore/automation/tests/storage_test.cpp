// Storage and stream objects: IVSSStorage and IVSSStream over the engine, IStorage and IStream
// for the system's callers, the free-threaded marshaler, and object lifetimes.
#include "automation_fixture.h"

#include <comrt/marshal.h>

namespace vssautotest {
namespace {

constexpr HRESULT kBadIndex = COMRT_HR(0x81016004);

TEST_F(Automation, StorageMethodRules) {
    auto root = Create("s.vss");
    ComPtr<IVSSStream> s;
    EXPECT_EQ(root->CreateStream(B("x").Get(), static_cast<vssFlags>(131073), s.GetAddressOf()), E_INVALIDARG);
    EXPECT_EQ(root->CreateStream(nullptr, vssFlags_CreateStream, s.GetAddressOf()), COMRT_HR(0x82001001));
    EXPECT_EQ(root->CreateStream(nullptr, static_cast<vssFlags>(vssFlags_CreateStream | vssFlags_NoErrorReturn), s.GetAddressOf()), S_OK);
    EXPECT_FALSE(s);
    EXPECT_EQ(root->GetElementCount(nullptr), E_POINTER);
    comrt::BStr name;
    EXPECT_EQ(root->GetElementInfo(1, name.GetAddressOf(), nullptr, nullptr, nullptr), kBadIndex);
    EXPECT_NE(name.Get(), nullptr);  // an empty string, not null
    EXPECT_TRUE(name.Empty());
    comrt::BStr rootName;
    vssFlags flags{};
    ASSERT_EQ(root->GetInfo(rootName.GetAddressOf(), &flags), S_OK);
    EXPECT_EQ(rootName.Utf8(), "$Root$");
    EXPECT_EQ(flags & vssFlags_AccessMask, vssFlags_AccessReadWrite);
}

TEST_F(Automation, SeekOriginsOfBothStreamInterfaces) {
    auto root = Create("s.vss");
    WriteStream(root.Get(), "s", std::string(100, 'x'));
    ComPtr<IVSSStream> s;
    ASSERT_EQ(root->OpenStream(B("s").Get(), vssFlags_OpenStream, s.GetAddressOf()), S_OK);
    LONGLONG pos = -1;
    EXPECT_EQ(s->Seek(10, vssSeekFlags_End, &pos), S_OK);
    EXPECT_EQ(pos, 90);
    EXPECT_EQ(s->Seek(5, static_cast<vssSeekFlags>(3), &pos), S_OK);  // unknown origin: unchanged
    EXPECT_EQ(pos, 90);
    ComPtr<IStream> stream;
    ASSERT_EQ(s.As(stream), S_OK);
    ULARGE_INTEGER newPos{};
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{1}, 3, &newPos), E_INVALIDARG);
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{20}, STREAM_SEEK_SET, &newPos), S_OK);
    EXPECT_EQ(newPos.QuadPart, 20u);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), u"s");
    EXPECT_EQ(st.cbSize.QuadPart, 100u);
    EXPECT_EQ(st.grfMode, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    CoTaskMemFree(st.pwcsName);
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
}

TEST_F(Automation, IStorageCallsMapOntoTheStorage) {
    auto root = Create("s.vss");
    ComPtr<IStorage> storage;
    ASSERT_EQ(root.As(storage), S_OK);
    EXPECT_EQ(storage->DestroyElement(u"missing"), S_OK);
    ComPtr<IStorage> empty;
    ASSERT_EQ(storage->CreateStorage(u"empty", STGM_READWRITE, 0, 0, empty.GetAddressOf()), S_OK);
    auto other = Create("other.vss");
    ComPtr<IStorage> otherStorage;
    ASSERT_EQ(other.As(otherStorage), S_OK);
    EXPECT_EQ(empty->CopyTo(0, nullptr, nullptr, otherStorage.Get()), E_NOTIMPL);
    EXPECT_EQ(storage->EnumElements(0, nullptr, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(storage->Revert(), E_NOTIMPL);
    EXPECT_EQ(storage->Commit(0), S_OK);
    STATSTG st{};
    ASSERT_EQ(storage->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.grfMode, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    EXPECT_EQ(st.cbSize.QuadPart, 768u + 512u);  // the file's size: header, table, one directory block
}

TEST_F(Automation, CopyToCopiesAWholeTree) {
    {
        auto root = Create("src.vss");
        WriteStream(root.Get(), "images.ini", "[Images]");
        ComPtr<IVSSStorage> sub;
        ASSERT_EQ(root->CreateStorage(B("sub").Get(), vssFlags_CreateStorage, sub.GetAddressOf()), S_OK);
        WriteStream(sub.Get(), "image", std::string(70000, 'i'));
    }
    auto src = Open("src.vss");
    auto dst = Create("dst.vss");
    ComPtr<IStorage> srcStorage, dstStorage;
    ASSERT_EQ(src.As(srcStorage), S_OK);
    ASSERT_EQ(dst.As(dstStorage), S_OK);
    EXPECT_EQ(srcStorage->CopyTo(0, nullptr, nullptr, dstStorage.Get()), E_NOTIMPL);
    ComPtr<IVSSStorage> sub;
    ASSERT_EQ(dst->OpenStorage(B("sub").Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf()), S_OK);
    ComPtr<IVSSStream> image;
    ASSERT_EQ(sub->OpenStream(B("image").Get(), vssFlags_OpenStreamReadOnly, image.GetAddressOf()), S_OK);
    LONGLONG size = 0;
    image->GetInfo(nullptr, nullptr, &size, nullptr);
    EXPECT_EQ(size, 70000);
}

TEST_F(Automation, ObjectsAreFreeThreadedAndOutliveTheirParents) {
    auto root = Create("s.vss");
    ComPtr<IVSSStream> s;
    ASSERT_EQ(root->CreateStream(B("late").Get(), vssFlags_CreateStream, s.GetAddressOf()), S_OK);
    ComPtr<IMarshal> marshal;
    EXPECT_EQ(root.As(marshal), S_OK);
    EXPECT_EQ(s.As(marshal), S_OK);
    EXPECT_EQ(files_.As(marshal), E_NOINTERFACE);
    root.Reset();  // the stream keeps the file open
    LONG n = 0;
    ASSERT_EQ(s->Write(reinterpret_cast<BYTE*>(const_cast<char*>("still here")), 10, &n), S_OK);
    s.Reset();
    auto again = Open("s.vss");
    ComPtr<IVSSStream> back;
    ASSERT_EQ(again->OpenStream(B("late").Get(), vssFlags_OpenStreamReadOnly, back.GetAddressOf()), S_OK);
    LONGLONG size = 0;
    back->GetInfo(nullptr, nullptr, &size, nullptr);
    EXPECT_EQ(size, 10);
}

TEST_F(Automation, StorageOnAStreamAndProperties) {
    {
        auto root = Create("n.vss");
        ComPtr<IVSSStorage> nested;
        ASSERT_EQ(root->CreateStorage(B("n").Get(), vssFlags_CreateStorageOnStream, nested.GetAddressOf()), S_OK);
        WriteStream(nested.Get(), "inner", "nested data");
        BYTE props[24];
        for (int i = 0; i < 24; ++i) props[i] = static_cast<BYTE>(100 + i);
        nested.Reset();
        ASSERT_EQ(root->SetElementProperties(1, 77, props), S_OK);
    }
    auto root = Open("n.vss");
    LONG id = 0;
    BYTE props[24] = {};
    ASSERT_EQ(root->GetElementProperties(1, &id, props), S_OK);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(props[23], 123);
    ComPtr<IVSSStream> raw;
    ASSERT_EQ(root->OpenStream(B("n").Get(), vssFlags_OpenStreamReadOnly, raw.GetAddressOf()), S_OK);
    BYTE sig[26];
    LONG got = 0;
    raw->Read(sig, 26, &got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), 26), "Vestrel Structured Storage");
    raw.Reset();
    ComPtr<IVSSStorage> nested;
    ASSERT_EQ(root->OpenStorage(B("n").Get(), vssFlags_OpenStorageReadOnly, nested.GetAddressOf()), S_OK);
    LONG count = 0;
    nested->GetElementCount(&count);
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vssautotest

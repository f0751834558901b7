// Storage and stream objects: IVSSStorage and IVSSStream over the engine, IStorage and IStream
// for the system's callers, the free-threaded marshaler, and object lifetimes.
#include "automation_fixture.h"

#include <comrt/marshal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vssautotest {
namespace {

// These tests drive the automation objects through their COM interfaces, checking result codes,
// output pointers and what ends up in the file. The fixture's Create and Open hand out a root
// IVSSStorage; the tests reach IStorage, IStream and IMarshal from these objects by As. Where a
// test checks stored data, it first releases the objects that wrote it, by the end of a scope or
// by Reset, and then opens the file again, so that order must stay. The last test adds threads and
// checks each stream against values computed from its name.
constexpr HRESULT kBadIndex = COMRT_HR(0x81016004);

// Pins the failure rules: which result a bad argument gives, and what the outputs hold afterwards.
TEST_F(Automation, StorageMethodRules) {
    auto root = Create("s.vss");
    ComPtr<IVSSStream> s;
    EXPECT_EQ(root->CreateStream(B("x").Get(), static_cast<vssFlags>(131073), s.GetAddressOf()), E_INVALIDARG);
    EXPECT_EQ(root->CreateStream(nullptr, vssFlags_CreateStream, s.GetAddressOf()), COMRT_HR(0x82001001));
    // The same null name as in the call before, but with vssFlags_NoErrorReturn the failure comes
    // back as S_OK. The null stream pointer is then the caller's only sign that nothing was
    // created.
    EXPECT_EQ(root->CreateStream(nullptr, static_cast<vssFlags>(vssFlags_CreateStream | vssFlags_NoErrorReturn), s.GetAddressOf()), S_OK);
    EXPECT_FALSE(s);
    EXPECT_EQ(root->GetElementCount(nullptr), E_POINTER);
    comrt::BStr name;
    // Element indexes start at 1, so in a root with no elements even 1 is out of range.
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
    // With vssSeekFlags_End a positive offset counts back from the end: 100 - 10 = 90.
    EXPECT_EQ(s->Seek(10, vssSeekFlags_End, &pos), S_OK);
    EXPECT_EQ(pos, 90);
    EXPECT_EQ(s->Seek(5, static_cast<vssSeekFlags>(3), &pos), S_OK);  // unknown origin: unchanged
    EXPECT_EQ(pos, 90);
    ComPtr<IStream> stream;
    ASSERT_EQ(s.As(stream), S_OK);
    ULARGE_INTEGER newPos{};
    // Origin 3 is an error here, although IVSSStream::Seek accepted it just above and left the
    // position alone. The two interfaces differ on purpose of this test, so shared seek code must
    // keep both answers.
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{1}, 3, &newPos), E_INVALIDARG);
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{20}, STREAM_SEEK_SET, &newPos), S_OK);
    EXPECT_EQ(newPos.QuadPart, 20u);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), u"s");
    EXPECT_EQ(st.cbSize.QuadPart, 100u);
    EXPECT_EQ(st.grfMode, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    // Stat allocates the name with the task allocator and the caller owns it.
    CoTaskMemFree(st.pwcsName);
    // Starts as a non-null value so that the check below proves Clone clears its output even
    // though it fails.
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
}

TEST_F(Automation, IStorageCallsMapOntoTheStorage) {
    auto root = Create("s.vss");
    ComPtr<IStorage> storage;
    ASSERT_EQ(root.As(storage), S_OK);
    // Destroying an element that does not exist counts as success.
    EXPECT_EQ(storage->DestroyElement(u"missing"), S_OK);
    ComPtr<IStorage> empty;
    ASSERT_EQ(storage->CreateStorage(u"empty", STGM_READWRITE, 0, 0, empty.GetAddressOf()), S_OK);
    auto other = Create("other.vss");
    ComPtr<IStorage> otherStorage;
    ASSERT_EQ(other.As(otherStorage), S_OK);
    // Even a storage with nothing in it answers E_NOTIMPL from CopyTo, so callers cannot take that
    // result as a sign of how much was copied.
    EXPECT_EQ(empty->CopyTo(0, nullptr, nullptr, otherStorage.Get()), E_NOTIMPL);
    EXPECT_EQ(storage->EnumElements(0, nullptr, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(storage->Revert(), E_NOTIMPL);
    EXPECT_EQ(storage->Commit(0), S_OK);
    STATSTG st{};
    // STATFLAG_NONAME leaves the name null, so there is nothing to free.
    ASSERT_EQ(storage->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.grfMode, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    // 768 + 512 = 1280 bytes, with the element "empty" already created: its record fits in the one
    // directory block.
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
    // The result is E_NOTIMPL although the tree does get copied; the checks below find the nested
    // stream in the destination. A change that returned early with this code would pass this line
    // and fail those.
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
    // Storages and streams hand out a marshaler, while the VSSFiles object has none to give.
    EXPECT_EQ(files_.As(marshal), E_NOINTERFACE);
    root.Reset();  // the stream keeps the file open
    LONG n = 0;
    ASSERT_EQ(s->Write(reinterpret_cast<BYTE*>(const_cast<char*>("still here")), 10, &n), S_OK);
    // This was the last object on the file, so releasing it closes the file before it is opened
    // again.
    s.Reset();
    auto again = Open("s.vss");
    ComPtr<IVSSStream> back;
    ASSERT_EQ(again->OpenStream(B("late").Get(), vssFlags_OpenStreamReadOnly, back.GetAddressOf()), S_OK);
    LONGLONG size = 0;
    back->GetInfo(nullptr, nullptr, &size, nullptr);
    EXPECT_EQ(size, 10);
}

// A storage made with vssFlags_CreateStorageOnStream lives inside a stream of the outer file. The
// same element can therefore be opened as a stream, which shows the nested file's own signature,
// or as a storage, which shows its elements.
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
    // The last of the 24 bytes was written as 100 + 23 = 123, so the whole block came back and not
    // just its start.
    EXPECT_EQ(props[23], 123);
    ComPtr<IVSSStream> raw;
    ASSERT_EQ(root->OpenStream(B("n").Get(), vssFlags_OpenStreamReadOnly, raw.GetAddressOf()), S_OK);
    BYTE sig[26];
    LONG got = 0;
    raw->Read(sig, 26, &got);
    // The buffer has no terminator, so the string is built with its length of 26.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), 26), "Vestrel Structured Storage");
    // An open stream refuses a second open, so the raw view is released before the same element is
    // opened as a storage.
    raw.Reset();
    ComPtr<IVSSStorage> nested;
    ASSERT_EQ(root->OpenStorage(B("n").Get(), vssFlags_OpenStorageReadOnly, nested.GetAddressOf()), S_OK);
    LONG count = 0;
    nested->GetElementCount(&count);
    EXPECT_EQ(count, 1);
}

// Threads write their own streams of one file through the objects, in the root and in a storage
// that all of them share, while another thread flushes both over and over. The file opened again
// reports every stream's last size and properties and holds its data.
TEST_F(Automation, ThreadsWritingBesideFlushesLeaveEveryRecordOnFile) {
    constexpr int kThreads = 6;
    constexpr int kStreams = 25;
    // Sizes run from 1 to 5000, so no stream is empty. For t = 1, k = 1: 7919 + 104729 = 112648,
    // the remainder by 5000 is 2648, and the size is 2649.
    auto sizeOf = [](int t, int k) { return static_cast<LONG>(1 + (t * 7919 + k * 104729) % 5000); };
    // at * 13 alone repeats every 256 bytes in a BYTE. The at / 251 term shifts the pattern
    // slowly, so data displaced by a multiple of 256 bytes within a stream is noticed.
    auto byteOf = [](int t, int k, LONG at) { return static_cast<BYTE>(t * 31 + k * 7 + at * 13 + at / 251); };
    auto propsOf = [](int t, int k, BYTE props[24]) {
        for (int i = 0; i < 24; ++i) props[i] = static_cast<BYTE>(t * 16 + k + i);
    };
    auto nameOf = [](int t, int k) {
        char text[32];
        std::snprintf(text, sizeof text, "t%d.%d", t, k);
        return std::string(text);
    };
    {
        auto root = Create("threads.vss");
        ComPtr<IVSSStorage> sub;
        ASSERT_EQ(root->CreateStorage(B("sub").Get(), vssFlags_CreateStorage, sub.GetAddressOf()), S_OK);
        // Plain pointers without references: root and sub outlive the threads because both joins
        // come before the end of this scope.
        IVSSStorage* const targets[2] = {root.Get(), sub.Get()};
        std::atomic<int> running{kThreads};
        std::thread flusher([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            // Keeps flushing as long as a writer is still counted, so flushes fall between and
            // beside the writes.
            while (running.load() > 0)
                for (IVSSStorage* storage : targets) EXPECT_EQ(storage->Flush(), S_OK);
            CoUninitialize();
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
                for (int k = 0; k < kStreams; ++k) {
                    ComPtr<IVSSStream> s;
                    // Streams alternate between the two storages: an even t + k goes to the root,
                    // an odd one to sub. Writer 3 puts its stream 4 into sub, since 7 % 2 = 1.
                    ASSERT_EQ(targets[(t + k) % 2]->CreateStream(B(nameOf(t, k)).Get(), vssFlags_CreateStream, s.GetAddressOf()), S_OK);
                    std::vector<BYTE> data(static_cast<size_t>(sizeOf(t, k)));
                    for (LONG at = 0; at < sizeOf(t, k); ++at) data[static_cast<size_t>(at)] = byteOf(t, k, at);
                    for (LONG at = 0; at < sizeOf(t, k);) {
                        // Pieces of 1 to 400 bytes, cut to what is left, make the writes start at
                        // uneven offsets. For t = 2 the first piece is 3 bytes, and the next, at
                        // offset 3, is 1 + (111 + 2) % 400 = 114.
                        const LONG piece = std::min<LONG>(1 + (at * 37 + t) % 400, sizeOf(t, k) - at);
                        LONG n = 0;
                        ASSERT_EQ(s->Write(data.data() + at, piece, &n), S_OK);
                        at += piece;
                    }
                    BYTE props[24];
                    propsOf(t, k, props);
                    // The id is unique because k stays below 1000. The bytes alone are not: t = 0,
                    // k = 16 and t = 1, k = 0 give the same pattern.
                    ASSERT_EQ(s->SetProperties(1000 * t + k, props), S_OK);
                }
                running.fetch_sub(1);
                CoUninitialize();
            });
        for (auto& w : writers) w.join();
        // A failed ASSERT leaves a writer's lambda before it counts itself out. Without this store
        // the flusher would then loop forever and its join would never return.
        running = 0;
        flusher.join();
    }
    auto root = Open("threads.vss");
    ComPtr<IVSSStorage> sub;
    ASSERT_EQ(root->OpenStorage(B("sub").Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf()), S_OK);
    IVSSStorage* const targets[2] = {root.Get(), sub.Get()};
    int seen = 0;
    for (int which = 0; which < 2; ++which) {
        LONG count = 0;
        ASSERT_EQ(targets[which]->GetElementCount(&count), S_OK);
        for (LONG i = 1; i <= count; ++i) {
            BSTR bname = nullptr;
            vssFlags flags{};
            LONGLONG size = -1;
            ASSERT_EQ(targets[which]->GetElementInfo(i, &bname, &flags, &size, nullptr), S_OK);
            const std::string name = comrt::Utf16ToUtf8(comrt::View(bname));
            // Freed before the continue and the ASSERTs below, which would otherwise leak it.
            SysFreeString(bname);
            // The root lists the shared storage among its streams; it has no numbers in its name
            // to check.
            if (name == "sub") continue;
            int t = -1, k = -1;
            ASSERT_EQ(std::sscanf(name.c_str(), "t%d.%d", &t, &k), 2) << name;
            // The name tells which storage the stream was created in, so a record that landed in
            // the other directory shows up here.
            EXPECT_EQ((t + k) % 2, which) << name;
            EXPECT_EQ(size, sizeOf(t, k)) << name;
            LONG id = 0;
            BYTE props[24] = {}, want[24];
            ASSERT_EQ(targets[which]->GetElementProperties(i, &id, props), S_OK);
            propsOf(t, k, want);
            EXPECT_EQ(id, 1000 * t + k) << name;
            EXPECT_EQ(std::memcmp(props, want, 24), 0) << name;
            ComPtr<IVSSStream> s;
            ASSERT_EQ(targets[which]->OpenStream(B(name).Get(), vssFlags_OpenStreamReadOnly, s.GetAddressOf()), S_OK);
            // Eight bytes more than expected, so a stream that came back too long gives a larger
            // n. Reading past the end is still S_OK, with the shorter count.
            std::vector<BYTE> back(static_cast<size_t>(sizeOf(t, k)) + 8);
            LONG n = 0;
            ASSERT_EQ(s->Read(back.data(), static_cast<LONG>(back.size()), &n), S_OK);
            EXPECT_EQ(n, sizeOf(t, k)) << name;
            bool same = n == sizeOf(t, k);
            for (LONG at = 0; same && at < n; ++at) same = back[static_cast<size_t>(at)] == byteOf(t, k, at);
            EXPECT_TRUE(same) << name;
            ++seen;
        }
    }
    // The loops check only what the directories list, so a lost record shows only in this total: 6
    // * 25 = 150, 75 in each storage.
    EXPECT_EQ(seen, kThreads * kStreams);
}

}  // namespace
}  // namespace vssautotest

// Element objects of one file used from many threads at once. Every thread creates, writes,
// sizes, labels, closes and destroys its own streams in storages that all threads share (the
// root, a storage and a storage on a stream), while another thread keeps writing those
// storages' directories. Whatever the interleaving, the file reopened afterwards must hold every
// stream with its last size, data and properties, as the directories report them.
#include "test_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vss::test {
namespace {

constexpr int kWriters = 8;
constexpr int kRounds = 40;
constexpr int kTargets = 3;  // 0 the root, 1 the storage "sub", 2 the storage on a stream "nest"

// A small, well-mixed number for thread t, round r and a purpose k.
uint32_t Mix(int t, int r, int k) {
    uint32_t x = static_cast<uint32_t>(t) * 0x9E3779B1u ^ static_cast<uint32_t>(r) * 0x85EBCA77u ^ static_cast<uint32_t>(k) * 0xC2B2AE3Du;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x;
}

std::u16string StreamName(int t, int r) {
    char text[32];
    std::snprintf(text, sizeof text, "w%d.%d", t, r);
    return std::u16string(text, text + std::strlen(text));
}

std::array<uint8_t, kPropertyBytes> PropertiesOf(uint32_t seed) {
    std::array<uint8_t, kPropertyBytes> p{};
    for (int i = 0; i < kPropertyBytes; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 31u + static_cast<uint32_t>(i));
    return p;
}

// What one stream must hold when the file is opened again.
struct Expected {
    int target = 0;
    int64_t size = 0;
    uint32_t seed = 0;
    bool destroyed = false;
};

// The file of a run: in memory, or split over part files of 64 KiB.
class File {
public:
    explicit File(bool split) : split_(split) {
        if (!split_) {
            array_ = CRef<CPhysicalByteArray>(NewMemoryFile().Get());
            return;
        }
        auto array = MakeRef<CMultiFileArray>(dir_.File("threads.vss"), kPart);
        array->SetOpenMode(kAccessRead | kAccessWrite, 0, kAttributeNormal);
        EXPECT_EQ(array->CreateParts(), S_OK);
        EXPECT_EQ(CBlockAllocationTable::CreateStorageFile(array.Get(), vssFlags_CreateSmallFile, kHeaderSize), S_OK);
        array_ = CRef<CPhysicalByteArray>(array.Get());
    }
    CRef<CPhysicalByteArray> Array() { return array_; }
    // The array to check the file on: a split file is opened anew from its parts, for reading.
    CRef<CPhysicalByteArray> Reopened() {
        if (!split_) return array_;
        array_.Reset();
        auto array = MakeRef<CMultiFileArray>(dir_.File("threads.vss"), kPart);
        array->SetOpenMode(kAccessRead, kShareRead, kAttributeNormal);
        EXPECT_EQ(array->OpenParts(), S_OK);
        EXPECT_GT(array->PartCount(), 1);
        return CRef<CPhysicalByteArray>(array.Get());
    }

private:
    static constexpr int64_t kPart = 64 * 1024;
    TempDir dir_;
    bool split_;
    CRef<CPhysicalByteArray> array_;
};

// One writer: kRounds streams, each written in small pieces of varying length, sometimes cut
// shorter, labelled with properties and closed; every fifth round destroys an earlier stream.
void Writer(int t, CStorage* const targets[kTargets], std::map<std::u16string, Expected>* expected, std::mutex* expectedLock) {
    for (int r = 0; r < kRounds; ++r) {
        const std::u16string name = StreamName(t, r);
        Expected e;
        e.target = (t + r) % kTargets;
        e.seed = static_cast<uint32_t>(t * 1000 + r + 1);
        CStorage* storage = targets[e.target];
        CRef<CStream> s;
        ASSERT_EQ(storage->CreateStream(name.c_str(), vssFlags_CreateStream, &s), S_OK);
        const auto data = Pattern(1 + Mix(t, r, 0) % 6000, e.seed);
        for (size_t at = 0; at < data.size();) {
            const auto piece = static_cast<int32_t>(std::min<size_t>(1 + Mix(t, r, static_cast<int>(at) + 1) % 700, data.size() - at));
            int32_t n = 0;
            ASSERT_EQ(s->Write(data.data() + at, piece, &n), S_OK);
            ASSERT_EQ(n, piece);
            at += static_cast<size_t>(piece);
        }
        e.size = static_cast<int64_t>(data.size());
        if (r % 4 == 3) {
            e.size /= 2;
            ASSERT_EQ(s->SetSize(e.size), S_OK);
        }
        const auto props = PropertiesOf(e.seed);
        ASSERT_EQ(s->SetProperties(static_cast<int32_t>(e.seed), props.data()), S_OK);
        s.Reset();
        {
            std::lock_guard guard(*expectedLock);
            (*expected)[name] = e;
        }
        if (r % 5 == 4) {
            const std::u16string victim = StreamName(t, r - 2);
            Expected* gone = nullptr;
            {
                std::lock_guard guard(*expectedLock);
                gone = &(*expected)[victim];
            }
            ASSERT_EQ(targets[gone->target]->DestroyElement(victim.c_str()), S_OK);
            std::lock_guard guard(*expectedLock);
            gone->destroyed = true;
        }
    }
}

// Checks every element of `storage` against what the writers left there.
void CheckStorage(CStorage& storage, int target, const std::map<std::u16string, Expected>& expected, int extraChildren) {
    int live = 0;
    for (const auto& [name, e] : expected)
        if (e.target == target && !e.destroyed) ++live;
    int32_t count = -1;
    ASSERT_EQ(storage.GetElementCount(&count), S_OK);
    EXPECT_EQ(count, live + extraChildren) << "target " << target;
    int checked = 0;
    for (int32_t i = 1; i <= count; ++i) {
        std::u16string name;
        int32_t flags = 0;
        int64_t size = -1;
        ASSERT_EQ(storage.GetElementInfo(i, &name, &flags, &size, nullptr), S_OK);
        const auto it = expected.find(name);
        if (it == expected.end()) continue;  // "sub" and "nest" in the root
        const Expected& e = it->second;
        const std::string what(name.begin(), name.end());
        EXPECT_FALSE(e.destroyed) << what;
        EXPECT_EQ(e.target, target) << what;
        EXPECT_EQ(size, e.size) << what;
        EXPECT_EQ(flags & vssFlags_TypeMask, vssFlags_TypeStream) << what;
        int32_t id = 0;
        std::array<uint8_t, kPropertyBytes> props{};
        ASSERT_EQ(storage.GetElementProperties(i, &id, props.data()), S_OK);
        EXPECT_EQ(id, static_cast<int32_t>(e.seed)) << what;
        EXPECT_EQ(props, PropertiesOf(e.seed)) << what;
        CRef<CStream> s;
        ASSERT_EQ(storage.OpenStream(name.c_str(), vssFlags_OpenStreamReadOnly, &s), S_OK) << what;
        std::vector<uint8_t> back(static_cast<size_t>(e.size) + 16);
        int32_t n = -1;
        ASSERT_EQ(s->Read(back.data(), static_cast<int32_t>(back.size()), &n), S_OK) << what;
        EXPECT_EQ(n, e.size) << what;
        back.resize(static_cast<size_t>(std::max(n, 0)));
        EXPECT_TRUE(back == Pattern(static_cast<size_t>(e.size), e.seed)) << what;
        ++checked;
    }
    EXPECT_EQ(checked, live) << "target " << target;
}

void RunSharedStorages(bool split) {
    File file(split);
    std::map<std::u16string, Expected> expected;
    std::mutex expectedLock;
    {
        auto root = OpenRoot(file.Array().Get());
        CRef<CStorage> sub, nest;
        ASSERT_EQ(root->CreateStorage(u"sub", vssFlags_CreateStorage, &sub), S_OK);
        ASSERT_EQ(root->CreateStorage(u"nest", vssFlags_CreateStorageOnStream, &nest), S_OK);
        CStorage* const targets[kTargets] = {root.Get(), sub.Get(), nest.Get()};
        std::atomic<int> running{kWriters};
        // Writes the shared directories over and over while the writers work, and reads every
        // child's information meanwhile.
        std::thread flusher([&] {
            while (running.load() > 0) {
                for (CStorage* storage : targets) {
                    EXPECT_EQ(storage->Flush(), S_OK);
                    int32_t count = 0;
                    storage->GetElementCount(&count);
                    for (int32_t i = 1; i <= count; ++i) storage->GetElementInfo(i, nullptr, nullptr, nullptr, nullptr);
                }
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t)
            writers.emplace_back([&, t] {
                Writer(t, targets, &expected, &expectedLock);
                running.fetch_sub(1);
            });
        for (auto& w : writers) w.join();
        flusher.join();
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(kWriters * kRounds));
    auto again = file.Reopened();
    auto root = OpenRoot(again.Get(), true);
    CheckStorage(*root, 0, expected, 2);
    CRef<CStorage> sub, nest;
    ASSERT_EQ(root->OpenStorage(u"sub", vssFlags_OpenStorageReadOnly, &sub), S_OK);
    CheckStorage(*sub, 1, expected, 0);
    ASSERT_EQ(root->OpenStorage(u"nest", vssFlags_OpenStorageReadOnly, &nest), S_OK);
    CheckStorage(*nest, 2, expected, 0);
    EXPECT_GE(root->Table()->CountFreeBlocks(), 0);
}

TEST(Concurrency, StreamsOfSharedStoragesKeepTheirLastSizeDataAndPropertiesInMemory) {
    for (int run = 0; run < 3; ++run) RunSharedStorages(false);
}

TEST(Concurrency, StreamsOfSharedStoragesKeepTheirLastSizeDataAndPropertiesInASplitFile) {
    RunSharedStorages(true);
}

}  // namespace
}  // namespace vss::test

// Damaged files: every case must end in a clean error (or fewer children), never a crash or a
// hang, and must leave the tree usable.
#include "test_util.h"

namespace vss::test {
namespace {

// A sound file with one storage "g" holding stream "s" of 2000 bytes (4 blocks), and an empty
// storage on a stream "n".
std::vector<uint8_t> SoundFile() {
    auto file = NewMemoryFile();
    {
        auto root = OpenRoot(file.Get());
        CRef<CStorage> g;
        root->CreateStorage(u"g", vssFlags_CreateStorage, &g);
        CRef<CStream> s;
        g->CreateStream(u"s", vssFlags_CreateStream, &s);
        const auto data = Pattern(2000);
        s->Write(data.data(), 2000, nullptr);
        CRef<CStorage> n;
        root->CreateStorage(u"n", vssFlags_CreateStorageOnStream, &n);
    }
    return file->Bytes();
}

// The first four are byte offsets into the image, while sFirst is a block number and has to be
// converted before it can address bytes.
struct Layout {
    size_t rootDir;    // offset of the root directory's block
    size_t gRecord;    // offset of g's record
    size_t gDir;       // offset of g's directory block
    size_t sRecord;    // offset of s's record
    int64_t sFirst;    // first block of s
};

// Block n starts at 256 + (n - 1) * 512, and a record keeps its first block at offset 80 and its
// size at 88. Each directory here has one child, so the child's record starts where the directory
// block does. This holds only for an image from SoundFile that is not yet damaged, so the offsets
// must be taken before any change.
Layout Locate(const std::vector<uint8_t>& f) {
    Layout l{};
    const int64_t rootFirst = GetLE64(f.data() + 64 + 80);
    l.rootDir = static_cast<size_t>(256 + (rootFirst - 1) * 512);
    l.gRecord = l.rootDir;
    l.gDir = static_cast<size_t>(256 + (GetLE64(f.data() + l.gRecord + 80) - 1) * 512);
    l.sRecord = l.gDir;
    l.sFirst = GetLE64(f.data() + l.sRecord + 80);
    return l;
}

// This works while the table is the single block at 256, that is for k from 0 to 127; a larger k
// would overwrite the blocks behind it.
void SetEntry(std::vector<uint8_t>& f, int64_t k, int32_t v) { PutLE32(f.data() + 256 + 4 * k, v); }

// Opens the file and walks it: every element, every stream read whole. Returns the first error.
HRESULT Walk(CStorage& storage, int depth = 0) {
    // A directory that cannot be read shows up here and possibly as a lower count, so its error
    // has to be picked up before the children are visited.
    HRESULT first = storage.DirectoryError();
    int32_t count = 0;
    storage.GetElementCount(&count);
    // The depth limit ends the walk when a damaged storage contains itself.
    for (int32_t i = 1; i <= count && depth < 8; ++i) {
        std::u16string name;
        int32_t flags = 0;
        storage.GetElementInfo(i, &name, &flags, nullptr, nullptr);
        HRESULT hr = S_OK;
        if (flags & vssFlags_TypeStorage) {
            CRef<CStorage> sub;
            hr = storage.OpenStorage(name.c_str(), vssFlags_OpenStorageReadOnly, &sub);
            if (SUCCEEDED(hr)) hr = Walk(*sub, depth + 1);
        } else {
            CRef<CStream> s;
            hr = storage.OpenStream(name.c_str(), vssFlags_OpenStreamReadOnly, &s);
            std::vector<uint8_t> buffer(4096);
            // The guard allows at most 10000 reads of 4096 bytes, about 40 MB, so a looping chain
            // that keeps delivering data cannot hang the test.
            for (int guard = 0; SUCCEEDED(hr) && guard < 10000; ++guard) {
                int32_t n = 0;
                hr = s->Read(buffer.data(), 4096, &n);
                if (n == 0) break;
            }
        }
        // Later errors do not replace the first one, but the remaining children are still visited,
        // which shows that one bad element leaves the others usable.
        if (SUCCEEDED(first)) first = hr;
    }
    return first;
}

TEST(Damaged, EachDamageEndsInACleanError) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
        HRESULT expected;
    } cases[] = {
        {"nothing damaged", [](auto&, auto&) {}, S_OK},
        {"stream chain loops back to its first block",
         [](auto& f, auto& l) {
             SetEntry(f, l.sFirst + 3, static_cast<int32_t>(l.sFirst));
             PutLE64(f.data() + l.sRecord + 88, 1 << 30);
         },
         VSS_E_INVALIDFORMAT},
        {"stream starts outside the table", [](auto& f, auto& l) { PutLE64(f.data() + l.sRecord + 80, 1 << 20); }, VSS_E_INVALIDFORMAT},
        {"stream chain runs into a negative entry", [](auto& f, auto& l) { SetEntry(f, l.sFirst + 1, -5); }, VSS_E_INVALIDFORMAT},
        {"stream with a negative size", [](auto& f, auto& l) { PutLE64(f.data() + l.sRecord + 88, -100); }, VSS_E_INVALIDFORMAT},
        {"stream larger than its chain",
         [](auto& f, auto& l) { PutLE64(f.data() + l.sRecord + 88, int64_t{1} << 40); }, VSS_E_INVALIDFORMAT},
        // A chain that comes back to one of its own blocks read as repeated data of the right size.
        {"stream chain revisits its first block within its size",
         [](auto& f, auto& l) { SetEntry(f, l.sFirst + 1, static_cast<int32_t>(l.sFirst)); }, VSS_E_INVALIDFORMAT},
        {"stream chain revisits a middle block",
         [](auto& f, auto& l) { SetEntry(f, l.sFirst + 2, static_cast<int32_t>(l.sFirst + 1)); }, VSS_E_INVALIDFORMAT},
        {"stream chain ends before its size", [](auto& f, auto& l) { SetEntry(f, l.sFirst + 1, -1); }, VSS_E_INVALIDFORMAT},
        {"stream chain into blocks past the end of the file",
         [](auto& f, auto& l) { SetEntry(f, l.sFirst + 3, 100); PutLE64(f.data() + l.sRecord + 88, 100000); }, VSS_E_INVALIDFORMAT},
        {"garbage names", [](auto& f, auto& l) { for (int i = 0; i < 64; ++i) f[l.sRecord + i] = 0xA5; }, S_OK},
        {"storage directory points outside",
         [](auto& f, auto& l) { PutLE64(f.data() + l.gRecord + 80, 5000); }, VSS_E_INVALIDFORMAT},
        {"storage whose directory is its parent's",
         [](auto& f, auto& l) { PutLE64(f.data() + l.gRecord + 80, GetLE64(f.data() + 64 + 80)); }, VSS_E_INVALIDFORMAT},
        // The nested file's size is its element's: the table it would need is not made by it.
        {"storage on a stream whose size claims a PiB",
         [](auto& f, auto& l) { PutLE64(f.data() + l.rootDir + 128 + 88, int64_t{1} << 50); }, VSS_E_INVALIDFORMAT},
    };
    for (const Case& c : cases) {
        auto bytes = SoundFile();
        c.damage(bytes, Locate(bytes));
        auto file = MemoryFile(bytes);
        CRef<CRootStorage> root;
        ASSERT_EQ(CRootStorage::Open(file.Get(), true, &root), S_OK) << c.what;
        EXPECT_EQ(Walk(*root), c.expected) << c.what;
    }
}

TEST(Damaged, WritingAndDestroyingInADamagedFileStaysBounded) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
    } cases[] = {
        {"free list loops", [](auto& f, auto& l) { SetEntry(f, l.sFirst + 5, static_cast<int32_t>(l.sFirst + 4)); SetEntry(f, l.sFirst + 4, static_cast<int32_t>(l.sFirst + 5)); }},
        {"free list head is negative", [](auto& f, auto&) { SetEntry(f, 0, -5); }},
        {"stream chain loops", [](auto& f, auto& l) { SetEntry(f, l.sFirst + 3, static_cast<int32_t>(l.sFirst)); }},
        {"storage whose directory is its parent's",
         [](auto& f, auto& l) { PutLE64(f.data() + l.gRecord + 80, GetLE64(f.data() + 64 + 80)); }},
        // Four records of one storage whose directory is the root's own: followed without care,
        // destroying it would visit 4^depth storages.
        {"storage listed four times inside itself",
         [](auto& f, auto& l) {
             // The root's first block is the one that holds the record of g, so g now lists itself
             // as its own child.
             PutLE64(f.data() + l.gRecord + 80, GetLE64(f.data() + 64 + 80));
             // Four records of 128 bytes fill the block of 512 exactly.
             PutLE64(f.data() + l.gRecord + 88, 4 * 128);
             // The copies are made after both fields were changed, so all four records carry the
             // same directory and size.
             for (int i = 1; i < 4; ++i) std::memcpy(f.data() + l.gRecord + i * 128, f.data() + l.gRecord, 128);
             // The root's size has to grow as well, or the root would still list only the first of
             // the four records.
             PutLE64(f.data() + 64 + 88, 4 * 128);
         }},
    };
    for (const Case& c : cases) {
        auto bytes = SoundFile();
        c.damage(bytes, Locate(bytes));
        auto file = MemoryFile(bytes);
        auto root = OpenRoot(file.Get());
        ASSERT_TRUE(root) << c.what;
        CRef<CStream> t;
        // Errors are accepted from here on, as long as each call returns. The 100000 bytes need
        // 196 blocks, more than the 128 entries of the table, so the writer cannot get by with the
        // first few entries of the damaged free list.
        if (SUCCEEDED(root->CreateStream(u"t", vssFlags_CreateStream, &t))) {
            const auto data = Pattern(100000);
            t->Write(data.data(), 100000, nullptr);
            t.Reset();
        }
        CRef<CStorage> g;
        if (SUCCEEDED(root->OpenStorage(u"g", vssFlags_OpenStorage, &g))) {
            CRef<CStream> s;
            if (SUCCEEDED(g->OpenStream(u"s", vssFlags_OpenStream, &s))) {
                // Cutting 2000 bytes to 10 leaves one block in use, so the rest of the chain has
                // to be followed to give it back, loops included.
                s->SetSize(10);
                s->Discard(5);
                s.Reset();
            }
            g.Reset();
        }
        // The handles on g and s are released before this, so the storage is destroyed with
        // nothing open in it. The result may be an error, depending on the damage.
        root->DestroyElement(u"g");
        root.Reset();
        // Getting here is the result: a crash or an endless loop in any step above would have kept
        // the case from ending.
        SUCCEED() << c.what;
    }
}

}  // namespace
}  // namespace vss::test

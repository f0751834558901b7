// The storage tree and streams: children, opening rules, stream data, discards, nesting, and a
// file split over parts.
#include "engine/name_index.h"
#include "test_util.h"

#include <functional>
#include <map>

#include <thread>

namespace vss::test {
namespace {

// The index counts from 1. EXPECT is used because gtest's ASSERT needs a function that returns
// void; a failed call is recorded and the test goes on with whatever is in the name.
std::u16string Name(CStorage& s, int32_t index) {
    std::u16string name;
    EXPECT_EQ(s.GetElementInfo(index, &name, nullptr, nullptr, nullptr), S_OK);
    return name;
}

// Starting from -1 makes a call that fails without setting the number differ from each count the
// tests expect, 0 included.
int32_t Count(CStorage& s) {
    int32_t n = -1;
    s.GetElementCount(&n);
    return n;
}

// Follows one new child from the directory entry in memory to its bytes in the array, then checks
// that the access bits reported for a child follow whether it is open.
TEST(Tree, FirstStreamGrowsTheRootDirectory) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    EXPECT_EQ(Count(*root), 0);
    CRef<CStream> s;
    ASSERT_EQ(root->CreateStream(u"a", vssFlags_CreateStream, &s), S_OK);
    // A child record takes 128 bytes, so the first child takes the directory from 0 to 128 bytes
    // and gives it its first block.
    EXPECT_EQ(root->Entry()->Size(), 128);
    EXPECT_EQ(root->Entry()->FirstBlock(), 2);
    std::u16string name;
    int32_t flags = 0;
    int64_t size = -1;
    ASSERT_EQ(root->GetElementInfo(1, &name, &flags, &size, nullptr), S_OK);
    EXPECT_EQ(name, u"a");
    EXPECT_TRUE(flags & vssFlags_TypeStream);
    EXPECT_FALSE(flags & vssFlags_TypeStorage);
    EXPECT_EQ(flags & vssFlags_AccessMask, vssFlags_AccessReadWrite);  // open for writing now
    EXPECT_EQ(size, 0);
    // The record is on file at once, in block 2.
    EXPECT_EQ(file->Bytes()[256 + 512], 'a');
    // Letting go of the only reference closes the stream. The same element must then report no
    // access bits, which shows that these describe the open object and not the stored record.
    s.Reset();
    root->GetElementInfo(1, nullptr, &flags, nullptr, nullptr);
    EXPECT_EQ(flags & vssFlags_AccessMask, 0);
}

// Each refused call must return its own code and leave the storage as it was, because later rows
// rely on the same two elements: "s", held open, and "g", closed.
TEST(Tree, ArgumentAndStateErrors) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s, t;
    CRef<CStorage> g;
    ASSERT_EQ(root->CreateStream(u"s", vssFlags_CreateStream, &s), S_OK);
    ASSERT_EQ(root->CreateStorage(u"g", vssFlags_CreateStorage, &g), S_OK);
    // "g" has to be closed here, so that the rename rows below meet the name errors they are about
    // and not VSS_E_ELEMENTOPEN.
    g.Reset();
    // The calls run while the array is being initialized, from top to bottom, and the loop only
    // compares stored results. With two children, index 3 is the first one past the end; a row
    // that wrongly created an element would make the later index rows fail as well.
    struct Case {
        const char* what;
        HRESULT got, expected;
    } cases[] = {
        {"create stream with null name", root->CreateStream(nullptr, vssFlags_CreateStream, &t), VSS_E_NULLARGUMENT},
        {"create stream with empty name", root->CreateStream(u"", vssFlags_CreateStream, &t), VSS_E_INVALIDNAME},
        {"create stream of a taken name", root->CreateStream(u"s", vssFlags_CreateStream, &t), VSS_E_ALREADYEXISTS},
        {"create storage without result", root->CreateStorage(u"x", vssFlags_CreateStorage, nullptr), VSS_E_NULLOUTPUT},
        {"open an open stream", root->OpenStream(u"s", vssFlags_OpenStream, &t), VSS_E_ELEMENTOPEN},
        {"open a storage as stream", root->OpenStream(u"g", vssFlags_OpenStream, &t), VSS_E_NOTFOUND},
        {"open a stream as storage", root->OpenStorage(u"s", vssFlags_OpenStorage, &g), VSS_E_NOTFOUND},
        {"open a missing stream", root->OpenStream(u"none", vssFlags_OpenStream, &t), VSS_E_NOTFOUND},
        {"open a null-named stream", root->OpenStream(nullptr, vssFlags_OpenStream, &t), VSS_E_NOTFOUND},
        {"open storage with null name", root->OpenStorage(nullptr, vssFlags_OpenStorage, &g), VSS_E_NULLARGUMENT},
        {"destroy an open stream", root->DestroyElement(u"s"), VSS_E_ELEMENTOPEN},
        {"destroy a missing element", root->DestroyElement(u"none"), VSS_E_NOTFOUND},
        {"rename to a taken name", root->RenameElement(u"g", u"s"), VSS_E_ALREADYEXISTS},
        {"rename an open stream", root->RenameElement(u"s", u"q"), VSS_E_ELEMENTOPEN},
        {"rename to an empty name", root->RenameElement(u"g", u""), VSS_E_INVALIDNAME},
        {"rename to a null name", root->RenameElement(u"g", nullptr), VSS_E_NULLARGUMENT},
        {"rename a missing element", root->RenameElement(u"none", u"q"), VSS_E_NOTFOUND},
        {"info of index 0", root->GetElementInfo(0, nullptr, nullptr, nullptr, nullptr), VSS_E_BADINDEX},
        {"info of index count + 1", root->GetElementInfo(3, nullptr, nullptr, nullptr, nullptr), VSS_E_BADINDEX},
        {"properties of index 3", root->SetElementProperties(3, 1, nullptr), VSS_E_BADINDEX},
        {"count without result", root->GetElementCount(nullptr), VSS_E_NULLARGUMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    s.Reset();
    EXPECT_EQ(root->OpenStream(u"s", vssFlags_OpenStream, &t), S_OK);  // released: opens again
}

// The first block builds "g" with "s" inside and closes everything at its end. The second root
// then works from what is in the array and opens "g" read-only, though the root itself is
// writable.
TEST(Tree, ReadOnlyElementsRefuseChanges) {
    auto file = NewMemoryFile();
    {
        auto root = OpenRoot(file.Get());
        CRef<CStorage> g;
        root->CreateStorage(u"g", vssFlags_CreateStorage, &g);
        CRef<CStream> s;
        g->CreateStream(u"s", vssFlags_CreateStream, &s);
    }
    auto root = OpenRoot(file.Get());
    CRef<CStorage> g;
    ASSERT_EQ(root->OpenStorage(u"g", vssFlags_OpenStorageReadOnly, &g), S_OK);
    CRef<CStream> s;
    EXPECT_EQ(g->CreateStream(u"t", vssFlags_CreateStream, &s), VSS_E_READONLY);
    CRef<CStorage> sub;
    EXPECT_EQ(g->CreateStorage(u"t", vssFlags_CreateStorage, &sub), VSS_E_READONLY);
    // Below a read-only storage everything opens read-only, whatever the flags say.
    ASSERT_EQ(g->OpenStream(u"s", vssFlags_OpenStream, &s), S_OK);
    // The stream was opened with the flags for writing, so the refusal can only come from the
    // storage above it. GetInfo must report the reduced access too, not the access asked for.
    EXPECT_EQ(s->Write("x", 1, nullptr), VSS_E_READONLY);
    int32_t flags = 0;
    s->GetInfo(nullptr, &flags, nullptr, nullptr);
    EXPECT_EQ(flags & vssFlags_AccessMask, vssFlags_AccessReadOnly);
}

// Every change through a read-only storage or stream is refused and leaves the file as it was:
// a destroy that freed the blocks but kept the record gave the next writer two owners of one
// block.
TEST(Tree, NothingChangesThroughAReadOnlyStorage) {
    // Builds a file with two streams in "g", keeps a copy of its bytes, then tries each change in
    // two read-only settings and compares the whole array after each try.
    auto file = NewMemoryFile();
    {
        auto root = OpenRoot(file.Get());
        CRef<CStorage> g;
        root->CreateStorage(u"g", vssFlags_CreateStorage, &g);
        CRef<CStream> s;
        g->CreateStream(u"s", vssFlags_CreateStream, &s);
        const auto data = Pattern(3000);
        s->Write(data.data(), 3000, nullptr);
    }
    // The bytes not listed are zero, as the language fills the rest of an array. The lambdas hold
    // this array by reference, so it must outlive the loop that calls them.
    const uint8_t props[kPropertyBytes] = {1, 2, 3};
    struct Case {
        const char* what;
        // The call is stored and not made at once, because each row needs a freshly opened storage
        // and stream, once for each of the two settings.
        std::function<HRESULT(CStorage& g, CStream& s)> change;
    } cases[] = {
        {"DestroyElement", [](CStorage& g, CStream&) { return g.DestroyElement(u"t"); }},
        {"RenameElement", [](CStorage& g, CStream&) { return g.RenameElement(u"t", u"u"); }},
        {"SetElementProperties", [&](CStorage& g, CStream&) { return g.SetElementProperties(2, 7, props); }},
        {"SetProperties of the storage", [&](CStorage& g, CStream&) { return g.SetProperties(7, props); }},
        {"SetProperties of the stream", [&](CStorage&, CStream& s) { return s.SetProperties(7, props); }},
        {"SetSize", [](CStorage&, CStream& s) { return s.SetSize(10); }},
        {"Discard", [](CStorage&, CStream& s) { return s.Discard(600); }},
        {"Write", [](CStorage&, CStream& s) { return s.Write("x", 1, nullptr); }},
    };
    {
        // Adds "t" as the second child of "g" and closes it. The destroy, rename and index 2 rows
        // thus aim at an existing, closed element, so that a missing or open one can't be the
        // cause of their refusal.
        auto root = OpenRoot(file.Get());
        CRef<CStorage> g;
        ASSERT_EQ(root->OpenStorage(u"g", vssFlags_OpenStorage, &g), S_OK);
        CRef<CStream> t;
        ASSERT_EQ(g->CreateStream(u"t", vssFlags_CreateStream, &t), S_OK);
        t->Write("tt", 2, nullptr);
    }
    // This is a copy, taken after the scope above has closed the root, so it holds the finished
    // file that each try is measured against.
    const std::vector<uint8_t> before = file->Bytes();
    for (bool wholeFile : {false, true}) {
        for (const Case& c : cases) {
            {
                // Read-only either below a read-only open of "g" or as the whole file.
                auto root = OpenRoot(file.Get(), wholeFile);
                CRef<CStorage> g;
                ASSERT_EQ(root->OpenStorage(u"g", wholeFile ? vssFlags_OpenStorage : vssFlags_OpenStorageReadOnly, &g), S_OK);
                CRef<CStream> s;
                ASSERT_EQ(g->OpenStream(u"s", vssFlags_OpenStream, &s), S_OK);
                EXPECT_EQ(c.change(*g, *s), VSS_E_READONLY) << c.what << (wholeFile ? " (file)" : " (storage)");
                // Flushing both levels before they close brings out a change that was refused by
                // its return code but still left something marked for writing.
                g->Flush();
                root->Flush();
            }
            // A memory array takes writes even under a read-only root, so this also catches
            // changes that were only attempted.
            EXPECT_TRUE(std::equal(before.begin(), before.end(), file->Bytes().begin(), file->Bytes().end())) << c.what;
        }
    }
}

// Indexes are not stable across a destroy: the last child takes the freed place. Here "three"
// moves from index 3 to 1 while "two" stays at 2, so code that walks the children and destroys
// some must allow for the move.
TEST(Tree, DestroyMovesTheLastChildIntoTheGap) {
    auto file = NewMemoryFile();
    {
        auto root = OpenRoot(file.Get());
        // Each stream is closed at the end of its turn; DestroyElement refuses an element that is
        // still open.
        for (const char16_t* n : {u"one", u"two", u"three"}) {
            CRef<CStream> s;
            ASSERT_EQ(root->CreateStream(n, vssFlags_CreateStream, &s), S_OK);
            s->Write("data", 4, nullptr);
        }
        ASSERT_EQ(root->DestroyElement(u"one"), S_OK);
        EXPECT_EQ(Count(*root), 2);
        EXPECT_EQ(Name(*root, 1), u"three");
        EXPECT_EQ(Name(*root, 2), u"two");
    }
    auto root = OpenRoot(file.Get());  // and so it is on file
    EXPECT_EQ(Count(*root), 2);
    EXPECT_EQ(Name(*root, 1), u"three");
    // The directory shrinks with the count: two records of 128 bytes make 256, and no hole is left
    // where "one" was.
    EXPECT_EQ(root->Entry()->Size(), 2 * 128);
}

// Compares the free block count before the first child exists with the count after the destroy, so
// a block lost at some level below "g" shows as a difference.
TEST(Tree, DestroyingAStorageFreesEverythingBelowIt) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    auto* table = root->Table();
    const int64_t freeBefore = table->CountFreeBlocks();
    {
        // The inner scope closes "g" and all below it before the destroy. The tree holds a storage
        // within a storage, streams with chains of several blocks, and a nested file on a stream,
        // so the freeing has to go through each kind.
        CRef<CStorage> g, h;
        root->CreateStorage(u"g", vssFlags_CreateStorage, &g);
        g->CreateStorage(u"h", vssFlags_CreateStorage, &h);
        for (const char16_t* n : {u"a", u"b"}) {
            CRef<CStream> s;
            h->CreateStream(n, vssFlags_CreateStream, &s);
            const auto data = Pattern(5000);
            s->Write(data.data(), 5000, nullptr);
        }
        CRef<CStorage> nested;
        g->CreateStorage(u"n", vssFlags_CreateStorageOnStream, &nested);
    }
    ASSERT_EQ(root->DestroyElement(u"g"), S_OK);
    EXPECT_EQ(Count(*root), 0);
    // Every block is free again, the root directory's own one included.
    EXPECT_EQ(table->CountFreeBlocks(), freeBefore);
    EXPECT_EQ(root->Entry()->FirstBlock(), END_OF_CHAIN);
}

// Names are kept to 31 characters. A rename to 40 succeeds and is cut, and OpenStream cuts the
// name it looks for as well, so the caller's long name still finds the element.
TEST(Tree, RenameKeepsTheDataAndCutsLongNames) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    {
        CRef<CStream> s;
        root->CreateStream(u"old", vssFlags_CreateStream, &s);
        s->Write("abc", 3, nullptr);
    }
    const std::u16string longName(40, u'x');
    ASSERT_EQ(root->RenameElement(u"old", longName.c_str()), S_OK);
    EXPECT_EQ(Name(*root, 1), std::u16string(31, u'x'));
    CRef<CStream> s;
    ASSERT_EQ(root->OpenStream(longName.c_str(), vssFlags_OpenStream, &s), S_OK);  // cut the same way
    EXPECT_EQ(s->Size(), 3);
}

// One stream goes through the rules in order, and each step starts from the size and position the
// one before it left.
TEST(Stream, SeekWriteAndSizeRules) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s;
    root->CreateStream(u"s", vssFlags_CreateStream, &s);
    int64_t pos = 0;
    // Seeking past the end of an empty stream is allowed and does not change its size. The write
    // then ends at 1000 + 10 = 1010, and the gap before it gets blocks too: 1010 bytes need two
    // blocks of 512.
    ASSERT_EQ(s->Seek(1000, vssSeekFlags_Begin, &pos), S_OK);
    int32_t n = 0;
    ASSERT_EQ(s->Write("0123456789", 10, &n), S_OK);
    EXPECT_EQ(s->Size(), 1010);
    std::vector<int64_t> chain(10);
    int64_t blocks = 0;
    root->Table()->ListChain(s->Entry()->FirstBlock(), 9, chain.data(), &blocks);
    EXPECT_EQ(blocks, 2);
    s->SetSize(100);
    // The size is 100 now, so 10 back from the end is 90, and 5 on from there is 95.
    EXPECT_EQ(s->Seek(10, vssSeekFlags_End, &pos), S_OK);
    EXPECT_EQ(pos, 90);  // End counts backwards
    s->Seek(5, vssSeekFlags_Current, &pos);
    EXPECT_EQ(pos, 95);
    EXPECT_EQ(s->Seek(1, 3, &pos), S_OK);  // an unknown origin changes nothing
    EXPECT_EQ(pos, 95);
    // SetSize(0) frees the chain; the next write starts a new one.
    const int64_t freeBefore = root->Table()->CountFreeBlocks();
    // At 100 bytes the stream held a single block, so exactly one comes back to the free count.
    ASSERT_EQ(s->SetSize(0), S_OK);
    EXPECT_EQ(s->Entry()->FirstBlock(), END_OF_CHAIN);
    EXPECT_EQ(root->Table()->CountFreeBlocks(), freeBefore + 1);
    // SetSize is not relied on to move the position, which was 95; seeking to 0 makes the next
    // write begin at the start of the new chain.
    s->Seek(0, vssSeekFlags_Begin, nullptr);
    ASSERT_EQ(s->Write("z", 1, &n), S_OK);
    EXPECT_NE(s->Entry()->FirstBlock(), END_OF_CHAIN);
}

// Checks growth without writing, first from no chain and then from an existing one. 10000 / 512 is
// 19.5, rounded up to 20 blocks; 20000 / 512 is 39.1, rounded up to 40.
TEST(Stream, SetSizeGrowsAnEmptyStreamByManyBlocks) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s;
    root->CreateStream(u"s", vssFlags_CreateStream, &s);
    const int64_t freeBefore = root->Table()->CountFreeBlocks();
    ASSERT_EQ(s->SetSize(10000), S_OK);  // 20 blocks of 512
    // The limit of 49 passed to ListChain is above the longest chain expected here, 40, so the
    // count can't be cut short by it.
    std::vector<int64_t> chain(50);
    int64_t blocks = 0;
    ASSERT_EQ(root->Table()->ListChain(s->Entry()->FirstBlock(), 49, chain.data(), &blocks), S_OK);
    EXPECT_EQ(blocks, 20);
    EXPECT_EQ(root->Table()->CountFreeBlocks(), freeBefore - 20);
    ASSERT_EQ(s->SetSize(20000), S_OK);  // and on from there
    root->Table()->ListChain(s->Entry()->FirstBlock(), 49, chain.data(), &blocks);
    EXPECT_EQ(blocks, 40);
}

// Discarding gives up bytes at the front while the offsets of the rest stay as they are, so the
// size remains 1000 and byte 600 is still read at position 600.
TEST(Stream, DiscardFreesWholeBlocksAndClamps) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s;
    root->CreateStream(u"s", vssFlags_CreateStream, &s);
    const auto data = Pattern(1000);
    s->Write(data.data(), 1000, nullptr);
    const int64_t firstBefore = s->Entry()->FirstBlock();
    const int64_t freeBefore = root->Table()->CountFreeBlocks();
    // The 1000 bytes lie in two blocks. The first, bytes 0 to 511, is gone whole and is freed; the
    // second must stay because bytes 600 to 999 are in it, though its bytes 512 to 599 now count
    // as discarded.
    ASSERT_EQ(s->Discard(600), S_OK);
    EXPECT_EQ(s->Size(), 1000);
    EXPECT_EQ(s->Entry()->Discarded(), 600);
    EXPECT_NE(s->Entry()->FirstBlock(), firstBefore);
    EXPECT_EQ(root->Table()->CountFreeBlocks(), freeBefore + 1);
    uint8_t b[16];
    int32_t n = 0;
    s->Seek(600, vssSeekFlags_Begin, nullptr);
    ASSERT_EQ(s->Read(b, 16, &n), S_OK);
    EXPECT_TRUE(std::equal(b, b + 16, data.begin() + 600));
    // 599 is the last discarded byte. It still lies in a block the stream owns, so the refusal
    // must come from the discarded count and not from a missing block.
    s->Seek(599, vssSeekFlags_Begin, nullptr);
    EXPECT_EQ(s->Read(b, 1, &n), VSS_E_DISCARDED);
    // The argument is added to what is already discarded: 600 + 1000 would be 1600, so it is
    // clamped to the size.
    ASSERT_EQ(s->Discard(1000), S_OK);
    EXPECT_EQ(s->Entry()->Discarded(), 1000);  // only 400 were left
    EXPECT_EQ(s->Write("x", 1, &n), VSS_E_DISCARDED);  // the position 599 has no block any more
}

// After 600 of 1000 bytes are discarded, one block is left. A new size of 100 lies wholly within
// the discarded part, so no byte remains that the block could serve, and it has to be freed with
// the chain.
TEST(Stream, ShrinkBelowTheDiscardedCountFreesTheWholeChain) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> s;
    root->CreateStream(u"s", vssFlags_CreateStream, &s);
    const auto data = Pattern(1000);
    s->Write(data.data(), 1000, nullptr);
    s->Discard(600);
    const int64_t freeBefore = root->Table()->CountFreeBlocks();
    ASSERT_EQ(s->SetSize(100), S_OK);
    EXPECT_EQ(s->Entry()->FirstBlock(), END_OF_CHAIN);  // no dangling first block
    EXPECT_EQ(root->Table()->CountFreeBlocks(), freeBefore + 1);
}

// A second storage of a taken name is refused without the bit 0x10 and made with it. Only the
// first has a child, which is how the end of the test tells the two apart.
TEST(Tree, DuplicateStorageNamesWithBit0x10) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    {
        CRef<CStorage> a, b;
        ASSERT_EQ(root->CreateStorage(u"d", vssFlags_CreateStorage, &a), S_OK);
        CRef<CStream> marker;
        a->CreateStream(u"first", vssFlags_CreateStream, &marker);
        EXPECT_EQ(root->CreateStorage(u"d", vssFlags_CreateStorage, &b), VSS_E_ALREADYEXISTS);
        ASSERT_EQ(root->CreateStorage(u"d", vssFlags_CreateStorage | 0x10, &b), S_OK);
    }
    EXPECT_EQ(Count(*root), 2);
    CRef<CStorage> d;
    // Opening by name finds the earlier of the two, recognized by its stream "first"; both were
    // closed by the scope above, so neither is held open.
    ASSERT_EQ(root->OpenStorage(u"d", vssFlags_OpenStorage, &d), S_OK);
    EXPECT_EQ(Name(*d, 1), u"first");
}

// The name index against a plain map, with hashes that crowd a few places (names of one
// length share one), so that runs of entries wrap around the table and taking one out has to
// move others up for them to stay found.
TEST(NameIndex, FindsEveryNamePutAndNoneTakenOut) {
    NameIndex index;
    std::vector<std::u16string> names;
    // The pair of i % 9 and i / 9 is different for each i, so the 600 names are distinct. For
    // example, i = 10 gives one x and the letter b: "nxb".
    for (int i = 0; i < 600; ++i) names.push_back(u"n" + std::u16string(static_cast<size_t>(i % 9), u'x') + static_cast<char16_t>(u'a' + i / 9));
    // Names are 2 to 10 characters long, so there are just nine hashes for 600 names, from 1037 to
    // 1093. Entries with equal hashes can then be told apart only by comparing names.
    auto crowded = [](const std::u16string& name) { return uint64_t{1023} + name.size() * 7; };
    // The index is given a hash and a slot, not the name, and asks this function for the name of a
    // slot. The views point into the vector, which must not change while the index is in use.
    auto nameOf = [&](int32_t slot) -> std::u16string_view { return names[static_cast<size_t>(slot)]; };
    std::map<std::u16string, int32_t> expected;
    uint32_t state = 5;
    for (int op = 0; op < 5000; ++op) {
        // A fixed start value and wrapping unsigned arithmetic repeat the same sequence on each
        // run, so a failing step number can be reproduced. The low bits of such a generator repeat
        // after few steps, hence the shift by 8.
        state = state * 1103515245u + 12345u;
        const auto slot = static_cast<int32_t>((state >> 8) % names.size());
        const std::u16string& name = names[static_cast<size_t>(slot)];
        // Each step toggles one name: it is taken out if found and put in if not. The entry is
        // used at once, before the index changes again.
        NameIndex::Entry* e = index.Find(name, crowded(name), nameOf);
        ASSERT_EQ(e != nullptr, expected.count(name) == 1) << op;
        if (e) {
            ASSERT_EQ(e->first, expected[name]) << op;
            index.Erase(e);
            expected.erase(name);
        } else {
            index.Insert(crowded(name), slot);
            expected[name] = slot;
        }
    }
    // A last pass over all the names, present or not, finds entries that an earlier Erase made
    // unreachable and that the random steps did not visit again.
    for (size_t i = 0; i < names.size(); ++i) {
        const NameIndex::Entry* e = index.Find(names[i], crowded(names[i]), nameOf);
        EXPECT_EQ(e != nullptr, expected.count(names[i]) == 1) << i;
    }
}

TEST(Tree, PropertiesAreKeptAndWrittenAtClose) {
    auto file = NewMemoryFile();
    uint8_t props[kPropertyBytes];
    // The values rise in steps of 7, so a copy that is shifted or stops early does not compare
    // equal.
    for (int i = 0; i < kPropertyBytes; ++i) props[i] = static_cast<uint8_t>(i * 7);
    {
        auto root = OpenRoot(file.Get());
        CRef<CStream> s;
        root->CreateStream(u"s", vssFlags_CreateStream, &s);
        // The stream is closed first, so the properties are set on the element through its parent.
        // They must reach the array when the root closes, since the second root reads them from
        // there.
        s.Reset();
        ASSERT_EQ(root->SetElementProperties(1, 42, props), S_OK);
    }
    auto root = OpenRoot(file.Get());
    int32_t id = 0;
    uint8_t back[kPropertyBytes] = {};
    ASSERT_EQ(root->GetElementProperties(1, &id, back), S_OK);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(std::memcmp(back, props, kPropertyBytes), 0);
}

// Writes a leaf two levels down inside a nested file, then looks at the same element in two ways:
// as a plain stream of bytes and as a storage.
TEST(Tree, StorageOnAStreamHoldsANestedFile) {
    auto file = NewMemoryFile();
    {
        auto root = OpenRoot(file.Get());
        CRef<CStorage> n;
        ASSERT_EQ(root->CreateStorage(u"n", vssFlags_CreateStorageOnStream, &n), S_OK);
        CRef<CStorage> deeper;
        ASSERT_EQ(n->CreateStorage(u"deeper", vssFlags_CreateStorage, &deeper), S_OK);
        CRef<CStream> s;
        ASSERT_EQ(deeper->CreateStream(u"leaf", vssFlags_CreateStream, &s), S_OK);
        s->Write("leafdata", 8, nullptr);
        // While the nested storage is open its element is open too.
        CRef<CStream> raw;
        EXPECT_EQ(root->OpenStream(u"n", vssFlags_OpenStream, &raw), VSS_E_ELEMENTOPEN);
    }
    auto root = OpenRoot(file.Get());
    int32_t flags = 0;
    root->GetElementInfo(1, nullptr, &flags, nullptr, nullptr);
    EXPECT_EQ(flags & vssFlags_TypeMask, vssFlags_TypeStorageOnStream);
    CRef<CStream> raw;
    // Opened as a stream, the element gives the raw bytes of the nested file, which begins at
    // offset 0 with the signature of a storage file.
    ASSERT_EQ(root->OpenStream(u"n", vssFlags_OpenStreamReadOnly, &raw), S_OK);
    char sig[27];
    int32_t got = 0;
    raw->Read(sig, 27, &got);
    EXPECT_EQ(std::memcmp(sig, kSignature, 27), 0);
    // The raw stream is let go before the same element is opened as a storage, because an element
    // in use may refuse a second open.
    raw.Reset();
    CRef<CStorage> n, deeper;
    CRef<CStream> s;
    ASSERT_EQ(root->OpenStorage(u"n", vssFlags_OpenStorageReadOnly, &n), S_OK);
    ASSERT_EQ(n->OpenStorage(u"deeper", vssFlags_OpenStorageReadOnly, &deeper), S_OK);
    ASSERT_EQ(deeper->OpenStream(u"leaf", vssFlags_OpenStreamReadOnly, &s), S_OK);
    char leaf[8];
    s->Read(leaf, 8, &got);
    EXPECT_EQ(std::string(leaf, 8), "leafdata");
    // The nested file has a root of its own, so this shows that read-only access is carried over
    // into it from the open of its element.
    EXPECT_EQ(n->CreateStream(u"x", vssFlags_CreateStream, &s), VSS_E_READONLY);
}

// The nested open fails only after the element has been found, so whatever it took hold of by then
// must be given back.
TEST(Tree, BadNestedFileIsInvalidAndLeavesNothingOpen) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    {
        CRef<CStream> s;
        root->CreateStream(u"n", vssFlags_CreateStream, &s);
        s->Write("not a storage file", 18, nullptr);
    }
    root->GetElementInfo(1, nullptr, nullptr, nullptr, nullptr);
    // Make it claim to be a storage on a stream.
    root->ChildEntry(0)->SetFlags(vssFlags_CreateStorageOnStream);
    CRef<CStorage> n;
    EXPECT_EQ(root->OpenStorage(u"n", vssFlags_OpenStorage, &n), VSS_E_INVALIDFORMAT);
    CRef<CStream> s;
    // If the failed open had kept its hold on the element, this would return VSS_E_ELEMENTOPEN.
    EXPECT_EQ(root->OpenStream(u"n", vssFlags_OpenStream, &s), S_OK);
}

// A file split over parts of 64 KiB: a 1 MiB stream is written, closed, and read back.
TEST(Tree, SplitFileRoundTrip) {
    TempDir dir;
    const std::string path = dir.File("big.sesw");
    const int64_t limit = 64 * 1024;
    const auto data = Pattern(1 << 20, 7);
    {
        auto array = MakeRef<CMultiFileArray>(path, limit);
        // The open mode is set before the parts are created or opened, here and in the second half
        // of the test.
        array->SetOpenMode(kAccessRead | kAccessWrite, 0, kAttributeNormal);
        ASSERT_EQ(array->CreateParts(), S_OK);
        CBlockAllocationTable::CreateStorageFile(array.Get(), vssFlags_CreateFile, 256);
        auto root = OpenRoot(array.Get());
        CRef<CStream> s;
        ASSERT_EQ(root->CreateStream(u"image", vssFlags_CreateStream, &s), S_OK);
        // Pieces of 10000 bytes are no multiple of the block or part size, so writes begin and end
        // in the middle of blocks. The 105th and last piece has 8576 bytes.
        for (size_t at = 0; at < data.size(); at += 10000) {
            int32_t n = 0;
            const auto len = static_cast<int32_t>(std::min<size_t>(10000, data.size() - at));
            ASSERT_EQ(s->Write(data.data() + at, len, &n), S_OK);
        }
    }
    ASSERT_TRUE(std::filesystem::exists(path + ".F0002"));
    // The first part keeps the plain path and is filled exactly to the limit before the data goes
    // on in the next.
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(limit));
    auto array = MakeRef<CMultiFileArray>(path, 1 << 30);  // opened where parts may be larger
    array->SetOpenMode(kAccessRead, kShareRead, kAttributeNormal);
    ASSERT_EQ(array->OpenParts(), S_OK);
    // The limit of the parts found must win over the one passed in. With 1 GiB, an offset such as
    // 65536 would be looked for in the first part, when it is the first byte of the second.
    EXPECT_EQ(array->PartLimit(), limit);
    auto root = OpenRoot(array.Get(), true);
    CRef<CStream> s;
    ASSERT_EQ(root->OpenStream(u"image", vssFlags_OpenStreamReadOnly, &s), S_OK);
    std::vector<uint8_t> back(data.size());
    int32_t n = 0;
    // A single read has to collect the whole stream, which is 16 times the part limit, across the
    // parts.
    ASSERT_EQ(s->Read(back.data(), static_cast<int32_t>(back.size()), &n), S_OK);
    EXPECT_EQ(n, static_cast<int32_t>(data.size()));
    EXPECT_EQ(back, data);
}

// Writing a stream changes only that stream's blocks.
TEST(Stream, OverwriteTouchesNoOtherBytes) {
    auto file = NewMemoryFile();
    auto root = OpenRoot(file.Get());
    CRef<CStream> a, b;
    root->CreateStream(u"a", vssFlags_CreateStream, &a);
    root->CreateStream(u"b", vssFlags_CreateStream, &b);
    const auto data = Pattern(3000);
    a->Write(data.data(), 3000, nullptr);
    b->Write(data.data(), 3000, nullptr);
    // Flushing first puts changes still pending from the setup into the copy, so they are not
    // taken for effects of the overwrite.
    root->Flush();
    const auto before = file->Bytes();
    const auto other = Pattern(2000, 9);
    // Bytes 500 to 2499 lie within the 3000 already there, so the stream neither grows nor needs
    // new blocks, and its directory record and the table have no reason to change.
    a->Seek(500, vssSeekFlags_Begin, nullptr);
    ASSERT_EQ(a->Write(other.data(), 2000, nullptr), S_OK);
    std::vector<int64_t> chain(10);
    int64_t blocks = 0;
    root->Table()->ListChain(a->Entry()->FirstBlock(), 9, chain.data(), &blocks);
    const auto& after = file->Bytes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) continue;
        // Block 1 starts at byte 256, after the header: byte 768 gives 512 / 512 + 1 = 2. For a
        // header byte the division rounds toward zero and also gives 1, which is why the check
        // below asks for i >= 256 as well.
        const int64_t block = (static_cast<int64_t>(i) - 256) / 512 + 1;
        EXPECT_TRUE(i >= 256 && std::find(chain.begin(), chain.begin() + blocks, block) != chain.begin() + blocks)
            << "byte " << i << " outside stream a changed";
    }
}

}  // namespace
}  // namespace vss::test

namespace vss::test {
namespace {

// Callers on several threads use different elements of one file at the same time.
TEST(Concurrency, ThreadsWriteTheirOwnStreamsOfOneFile) {
    // Creating the streams and growing them makes the threads share the root directory and the
    // block table, though each writes only its own stream. A block given to two streams would
    // spoil the data of one.
    auto file = NewMemoryFile();
    constexpr int kThreads = 4;
    {
        auto root = OpenRoot(file.Get());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it; the
            // root is captured by reference and so must outlive the threads.
            threads.emplace_back([&, t] {
                const std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'0' + t));
                CRef<CStream> s;
                ASSERT_EQ(root->CreateStream(name.c_str(), vssFlags_CreateStream, &s), S_OK);
                // Each thread has its own seed, so data that lands in another thread's stream is
                // seen when it is read back.
                const auto data = Pattern(200000, static_cast<uint32_t>(t + 1));
                for (size_t at = 0; at < data.size(); at += 3000)
                    ASSERT_EQ(s->Write(data.data() + at, static_cast<int32_t>(std::min<size_t>(3000, data.size() - at)), nullptr), S_OK);
            });
        }
        // All threads must have ended, and so have let go of their streams, before the scope
        // closes the root.
        for (auto& th : threads) th.join();
    }
    // A new read-only root reads only what reached the array, and the expected data is made again
    // from the same seeds.
    auto root = OpenRoot(file.Get(), true);
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        CRef<CStream> s;
        ASSERT_EQ(root->OpenStream(name.c_str(), vssFlags_OpenStreamReadOnly, &s), S_OK);
        std::vector<uint8_t> back(200000);
        int32_t n = 0;
        ASSERT_EQ(s->Read(back.data(), 200000, &n), S_OK);
        EXPECT_EQ(back, Pattern(200000, static_cast<uint32_t>(t + 1))) << t;
    }
}

}  // namespace
}  // namespace vss::test

// vsstool: a package packed from a folder comes back identically through extract; ls, cat,
// info and check say what they should; damaged and missing files give their exit codes.
#include "engine/block_allocation_table.h"
#include "engine/le.h"
#include "engine/multi_file_array.h"
#include "engine/root_storage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// code is the tool's exit code, or -1 when it did not exit normally; out holds standard output and
// standard error together, so an exact comparison with out also fails on an unexpected message.
struct ToolRun {
    int code;
    std::string out;
};

class VssTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vsstool.XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the writable buffer of
        // pattern rather than a constant string.
        dir_ = mkdtemp(pattern.data());
        // An empty private registry: vsstool finds the library of its own build.
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The result is not quoted. Callers that put it into a command line add the single quotes
    // themselves.
    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    ToolRun Tool(const std::string& args) {
        // The order of the redirections matters: standard output goes to the file first, then 2>&1
        // sends standard error to the same place. The file lies in dir_ under the name "stdout",
        // so a test must not use that name for data of its own.
        const std::string command = std::string(VSSTOOL) + " " + args + " > '" + P("stdout") + "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(P("stdout"), std::ios::binary);
        // A tool killed by a signal gives -1, which matches none of the exit codes expected here.
        // The binary read keeps NUL bytes, which cat writes for a discarded front.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
    }

    static void Write(const fs::path& path, const std::string& data) {
        // The parent folders are made first because an ofstream does not create them. The
        // temporary stream is closed at the end of its statement, so the tool run next sees the
        // whole file.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // A package folder: images.ini, two image files, a subfolder with a nested image.
    void MakeFolder(const fs::path& root) {
        Write(root / "images.ini", "[Images]\r\nCount=2\r\nImage1=module1.hex\r\n");
        std::string big(200000, '\0');
        // i * 7 alone repeats after 256 bytes; i / 1000 shifts the pattern, so that blocks in the
        // wrong place show up. Byte 0 is 0, while byte 1024 is 7168 + 1, which is 1 in the low
        // eight bits. At 200000 bytes the file takes four reads of 64 KiB in pack but stays below
        // the size from which pack maps a file.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
        Write(root / "module1.hex", big);
        // An empty file becomes a stream without data, and extract must still create the file for
        // it.
        Write(root / "module2.bin", "");
        Write(root / "extra" / "deep" / "leaf.txt", "leaf");
    }

    fs::path dir_;
};

// The first loop goes from a to b and the second from b to a, so an entry that exists on one side
// alone is found either way. The ASSERT leaves this helper, not the test that called it.
void ExpectSameTree(const fs::path& a, const fs::path& b) {
    for (const auto& e : fs::recursive_directory_iterator(a)) {
        const fs::path other = b / fs::relative(e.path(), a);
        ASSERT_TRUE(fs::exists(other)) << other;
        if (e.is_regular_file()) {
            std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
            EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y))) << other;
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(b)) EXPECT_TRUE(fs::exists(a / fs::relative(e.path(), b))) << e.path();
}

TEST_F(VssTool, PackThenExtractGivesTheSameFiles) {
    MakeFolder(dir_ / "in");
    for (const char* options : {"", "--block-size 512 --table 16", "--block-size 64k"}) {
        // Both must go before each round: without --force pack refuses an existing target, and
        // extract creates its files with O_EXCL.
        fs::remove_all(dir_ / "out");
        fs::remove(P("pkg.sesw"));
        ToolRun r = Tool(std::string(options) + " pack '" + P("pkg.sesw") + "' '" + P("in") + "'");
        ASSERT_EQ(r.code, 0) << options << r.out;
        r = Tool("check '" + P("pkg.sesw") + "'");
        EXPECT_EQ(r.code, 0) << options << r.out;
        r = Tool("extract '" + P("pkg.sesw") + "' '" + P("out") + "'");
        ASSERT_EQ(r.code, 0) << options << r.out;
        ExpectSameTree(dir_ / "in", dir_ / "out");
    }
}

// The bytes pack writes for a fixed tree: block placement, table growth, directory order and
// record contents. A change of any of them changes the package files that flashing stations
// already hold, so the fingerprints below were taken from the packer as it shipped.
TEST_F(VssTool, PackWritesTheSameBytesAsBefore) {
    const fs::path in = dir_ / "tree";
    Write(in / "images.ini", "[Images]\r\nCount=1\r\n");
    // Sizes run from 0 to below 900 bytes in no simple order: file 24 has 888 bytes and file 25
    // has 925 % 900 = 25. The files with i divisible by 3, 100 of them, go to "b" and the other
    // 200 to "a".
    for (int i = 0; i < 300; ++i) {
        std::string data(static_cast<size_t>(i * 37 % 900), '\0');
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 13 + static_cast<size_t>(i));
        Write(in / (i % 3 ? "a" : "b") / ("f" + std::to_string(i)), data);
    }
    std::string big(1500000, '\0');  // large enough for pack to map it
    // After the first 64 KiB, 1434464 bytes are left for the mapped path. With the default
    // 8192-byte blocks and 4-byte entries a piece is capped at 1 MiB, giving writes of 1048576 and
    // 385888 bytes; with 256-byte blocks the piece is raised to 64 KiB, giving 22 writes. The
    // cases below thus pin both ends of MappedPiece.
    for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7 + k / 997);
    Write(in / "big.bin", big);
    Write(in / "empty", "");
    struct Case {
        const char* options;
        // Hash of the whole package file, so one changed byte anywhere, header and table included,
        // fails the case.
        uint64_t fingerprint;
    } cases[] = {
        {"--block-size 512 --table 16", 17897195338294998962ull},
        {"--block-size 256", 1994415584002834848ull},
        {"", 14671647189401133970ull},
    };
    for (const Case& c : cases) {
        fs::remove(P("pkg.vss"));
        ToolRun r = Tool(std::string(c.options) + " pack '" + P("pkg.vss") + "' '" + in.string() + "'");
        ASSERT_EQ(r.code, 0) << c.options << r.out;
        const std::string bytes = Read(P("pkg.vss"));
        uint64_t h = 14695981039346656037ull;  // FNV-1a
        // unsigned char matters: a signed char of 0x80 or more would be sign-extended and flip the
        // upper bits of h. The multiplication is meant to wrap modulo 2^64.
        for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
        EXPECT_EQ(h, c.fingerprint) << c.options << " (" << bytes.size() << " bytes)";
    }
}

// A small package built with the engine: stream "a" (2000 bytes, four 512-byte blocks),
// storage "g" with four streams, stream "z" (1000 bytes); returns where the records lie.
struct Fixture {
    // The tests damage this copy and write it to another file, so the engine never sees the change
    // being made.
    std::vector<uint8_t> bytes;
    size_t rootDir = 0;  // offset of the root directory's first block
    size_t record[3] = {};  // offsets of the records of a, g and z
    // Number of the first block of stream a, which is also the index of that block's entry in the
    // allocation table.
    int64_t aFirst = 0;
};

Fixture MakeFixture(const std::string& path) {
    {
        // The inner scope drops the array, the root and the storages before the file is read back
        // below; the offsets are taken from the closed file.
        auto array = vss::MakeRef<vss::CMultiFileArray>(path);
        array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
        EXPECT_EQ(array->CreateParts(), S_OK);
        vss::CBlockAllocationTable::CreateStorageFile(array.Get(), vss::vssFlags_CreateSmallFile, 256);
        vss::CRef<vss::CRootStorage> root;
        EXPECT_EQ(vss::CRootStorage::Open(array.Get(), false, &root), S_OK);
        auto put = [](vss::CStorage& at, const char16_t* name, size_t n, char fill) {
            vss::CRef<vss::CStream> s;
            EXPECT_EQ(at.CreateStream(name, vss::vssFlags_CreateStream, &s), S_OK);
            const std::string data(n, fill);
            s->Write(data.data(), static_cast<int32_t>(n), nullptr);
        };
        // The order a, g, z fixes the order of the records, on which record[0] to record[2] rely.
        put(*root, u"a", 2000, 'a');
        vss::CRef<vss::CStorage> g;
        EXPECT_EQ(root->CreateStorage(u"g", vss::vssFlags_CreateStorage, &g), S_OK);
        for (const char16_t* name : {u"g1", u"g2", u"g3", u"g4"}) put(*g, name, 10, 'g');
        g.Reset();
        put(*root, u"z", 1000, 'z');
    }
    Fixture f;
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    // The root's own record lies at offset 64 of the header, with its first block number at +80.
    // Blocks are numbered from 1 and start after 256 bytes: block 1 is at 256, block 3 at 256 + 2
    // * 512 = 1280.
    f.rootDir = static_cast<size_t>(256 + (vss::GetLE64(f.bytes.data() + 64 + 80) - 1) * 512);
    // A record takes 128 bytes, so four fit in one 512-byte block and these three all lie in the
    // directory's first block, with no chain to follow.
    for (size_t i = 0; i < 3; ++i) f.record[i] = f.rootDir + i * 128;
    f.aFirst = vss::GetLE64(f.bytes.data() + f.record[0] + 80);
    return f;
}

// The table starts at offset 256 with 4-byte entries, so entry 5 is at 276. An entry holds the
// number of the next block, and -1 ends the chain. The formula holds within the first table block,
// that is for k below 128.
void SetTableEntry(std::vector<uint8_t>& bytes, int64_t k, int32_t v) { vss::PutLE32(bytes.data() + 256 + 4 * k, v); }

// Extract names every element that cannot be read whole, goes on with the rest and exits 1;
// it used to exit 0 with part of the tree, or none of it, or a stream of repeated bytes.
TEST_F(VssTool, ExtractAndCatNameWhatCannotBeReadWhole) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> damage;
        const char* names;  // in the message
        // False where the root storage itself is unreadable, since then there is no element left
        // to extract.
        bool restExtracted;
    } cases[] = {
        {"file cut after its allocation table", [](Fixture& f) { f.bytes.resize(256 + 512); }, "the root storage", false},
        {"storage whose first block is 0", [](Fixture& f) { vss::PutLE64(f.bytes.data() + f.record[1] + 80, 0); },
         "storage 'g'", true},
        {"stream chain that revisits a block",
         [](Fixture& f) { SetTableEntry(f.bytes, f.aFirst + 2, static_cast<int32_t>(f.aFirst)); }, "stream 'a'", true},
        {"stream chain that ends early", [](Fixture& f) { SetTableEntry(f.bytes, f.aFirst + 1, -1); }, "stream 'a'", true},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "out");
        Fixture f = MakeFixture(P("pkg.vss"));
        // The fixture is new for each case, so damages do not add up. Stream a has four
        // consecutive blocks: the loop case points the third back to the first, so the chain would
        // go round without end; the early end leaves two blocks, 1024 of the 2000 bytes. The cut
        // file keeps 768 bytes, the header and the first block.
        c.damage(f);
        Write(dir_ / "bad.vss", std::string(f.bytes.begin(), f.bytes.end()));
        ToolRun r = Tool("extract '" + P("bad.vss") + "' '" + P("out") + "'");
        EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.names), std::string::npos) << c.what << "\n" << r.out;
        if (c.restExtracted) {
            // z comes after a and g in the directory, so finding it whole shows that extract went
            // on past the damaged element.
            EXPECT_EQ(Read(dir_ / "out" / "z"), std::string(1000, 'z')) << c.what;
        }
        // names is a plain pointer; the std::string makes this a comparison of text and not of
        // addresses.
        if (std::string(c.names) == "stream 'a'") {
            r = Tool("cat '" + P("bad.vss") + "' a");
            EXPECT_EQ(r.code, 1) << c.what;
            EXPECT_NE(r.out.find("cannot be read whole"), std::string::npos) << c.what << r.out;
            EXPECT_EQ(r.out.find(std::string(2000, 'a')), std::string::npos) << c.what;  // no repeated data
        }
    }
}

// A stream whose front was discarded comes out at its offsets: the front as a hole (zeros).
TEST_F(VssTool, ADiscardedFrontIsAHoleAndTheRestIsInPlace) {
    std::string data(3000, '\0');
    // The data has no zero byte, so zeros in the output can come from the discarded front alone.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
    // 1000 ends inside a 512-byte block, so the cut is not on a block border. 3000 discards the
    // whole stream: nothing is left to read, and the file gets its length from ftruncate alone.
    for (int64_t discard : {1000, 3000}) {
        fs::remove_all(dir_ / "out");
        {
            auto array = vss::MakeRef<vss::CMultiFileArray>(P("d.vss"));
            array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
            ASSERT_EQ(array->CreateParts(), S_OK);
            vss::CBlockAllocationTable::CreateStorageFile(array.Get(), vss::vssFlags_CreateSmallFile, 256);
            vss::CRef<vss::CRootStorage> root;
            ASSERT_EQ(vss::CRootStorage::Open(array.Get(), false, &root), S_OK);
            vss::CRef<vss::CStream> s;
            ASSERT_EQ(root->CreateStream(u"d", vss::vssFlags_CreateStream, &s), S_OK);
            s->Write(data.data(), 3000, nullptr);
            ASSERT_EQ(s->Discard(discard), S_OK);
        }
        // For 1000 this is 1000 zeros and then the 2000 bytes from data[1000], which is 'A' + 12 =
        // 'M'.
        const std::string expected = std::string(static_cast<size_t>(discard), '\0') + data.substr(static_cast<size_t>(discard));
        ToolRun r = Tool("extract '" + P("d.vss") + "' '" + P("out") + "'");
        ASSERT_EQ(r.code, 0) << discard << r.out;
        EXPECT_EQ(Read(dir_ / "out" / "d"), expected) << discard;
        // Extract makes a hole in a file, while cat writes real zeros to its output; the two take
        // different branches of CopyOut and must give the same bytes.
        r = Tool("cat '" + P("d.vss") + "' d");
        EXPECT_EQ(r.code, 0) << discard;
        EXPECT_EQ(r.out, expected) << discard;
    }
}

// Sizes near the top of int64 are checked without overflow and reported as they are.
TEST_F(VssTool, CheckReportsHugeSizesExactly) {
    Fixture f = MakeFixture(P("pkg.vss"));
    // Offset 88 of a record is the size, here that of z. Rounding it up to blocks by first adding
    // 511 would overflow int64.
    vss::PutLE64(f.bytes.data() + f.record[2] + 88, INT64_MAX);
    Write(dir_ / "huge.vss", std::string(f.bytes.begin(), f.bytes.end()));
    ToolRun r = Tool("check '" + P("huge.vss") + "'");
    EXPECT_EQ(r.code, 1) << r.out;
    // ceil((2^63 - 1) / 512) blocks
    EXPECT_NE(r.out.find("its size needs 18014398509481984"), std::string::npos) << r.out;
}

// Packs to one target at once each replace it whole: the target is always a complete package
// and no temporary file stays behind. A failed pack leaves the old package as it was.
TEST_F(VssTool, PackReplacesTheTargetWholeAndCleansUp) {
    MakeFolder(dir_ / "in");
    MakeFolder(dir_ / "in2");
    // Makes the two packages differ, so the two commands below compete with different contents for
    // one target.
    Write(dir_ / "in2" / "only-in-2", "2");
    // The target has a folder of its own, so that the listing at the end shows leftovers and none
    // of the error files.
    fs::create_directories(dir_ / "out");
    ASSERT_EQ(Tool("pack '" + P("out/pkg.vss") + "' '" + P("in") + "'").code, 0);
    for (int round = 0; round < 5; ++round) {
        const std::string a = std::string(VSSTOOL) + " --force pack '" + P("out/pkg.vss") + "' '" + P("in") + "' 2>'" + P("a.err") + "'";
        const std::string b = std::string(VSSTOOL) + " --force pack '" + P("out/pkg.vss") + "' '" + P("in2") + "' 2>'" + P("b.err") + "'";
        const std::string both = "( " + a + " & " + b + " & wait %1; r1=$?; wait %2; r2=$?; exit $((r1 + r2)) )";
        EXPECT_EQ(std::system(("sh -c \"" + both + "\"").c_str()), 0) << round << Read(dir_ / "a.err") << Read(dir_ / "b.err");
        // Whichever rename came last, the target must pass as a complete package.
        ToolRun r = Tool("check '" + P("out/pkg.vss") + "'");
        EXPECT_EQ(r.code, 0) << round << r.out;
    }
    // A pack that fails keeps the old package and leaves nothing behind: a name too long for an
    // element, and writes that the system refuses (a file-size limit, as a full disk would)
    // while pack holds the blocks of many small files in memory, written down later.
    const std::string before = Read(dir_ / "out" / "pkg.vss");
    // 40 characters are more than the 31 an element name can hold, so PackFolder stops after the
    // temporary file has been made.
    Write(dir_ / "long" / std::string(40, 'n'), "x");
    for (int i = 0; i < 400; ++i) Write(dir_ / "many" / ("f" + std::to_string(i)), std::string(100, static_cast<char>(i)));
    const struct {
        const char* what;
        std::string command;
    } failing[] = {
        {"a name too long", std::string(VSSTOOL) + " --force pack '" + P("out/pkg.vss") + "' '" + P("long") + "'"},
        {"writes refused", "sh -c \"ulimit -f 200; trap '' XFSZ; exec " + std::string(VSSTOOL) + " --force pack '" + P("out/pkg.vss") +
                               "' '" + P("many") + "'\""},
    };
    // In the second command the ignored XFSZ signal stays ignored across exec. Writes past the
    // limit then fail with an error that pack can report and clean up after, instead of the signal
    // killing it before it removes its temporary file.
    for (const auto& f : failing) {
        const int status = std::system((f.command + " 2>'" + P("err") + "'").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << f.what << ": " << status << " " << Read(dir_ / "err");
        EXPECT_EQ(Read(dir_ / "out" / "pkg.vss"), before) << f.what;
        std::vector<std::string> left;
        // Pack makes its temporary file beside the target, named after it with a suffix, so one
        // left behind would appear in this list.
        for (const auto& e : fs::directory_iterator(dir_ / "out")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"pkg.vss"}) << f.what;
    }
}

TEST_F(VssTool, ListCatAndInfo) {
    MakeFolder(dir_ / "in");
    ASSERT_EQ(Tool("pack '" + P("pkg.sesw") + "' '" + P("in") + "'").code, 0);
    ToolRun r = Tool("ls '" + P("pkg.sesw") + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("images.ini"), std::string::npos);
    EXPECT_NE(r.out.find("200000"), std::string::npos);
    EXPECT_NE(r.out.find("storage"), std::string::npos);
    // The format puts two spaces before the name and two more per level: extra is at depth 0, deep
    // at 1 and leaf.txt at 2, so 2 + 2 * 2 = 6 spaces.
    EXPECT_NE(r.out.find("      leaf.txt"), std::string::npos) << r.out;  // two levels down
    r = Tool("ls '" + P("pkg.sesw") + "' extra/deep");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("leaf.txt"), std::string::npos);
    EXPECT_EQ(r.out.find("module1"), std::string::npos);
    r = Tool("cat '" + P("pkg.sesw") + "' extra/deep/leaf.txt");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "leaf");
    r = Tool("info '" + P("pkg.sesw") + "'");
    EXPECT_EQ(r.code, 0) << r.out;
    // These two lines pin the defaults that pack uses without options, and the column spacing of
    // info.
    EXPECT_NE(r.out.find("block size      8192"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("table width     4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("free blocks"), std::string::npos);
}

TEST_F(VssTool, NamesThatAreNoFileNamesRoundTrip) {
    {
        auto array = vss::MakeRef<vss::CMultiFileArray>(P("odd.vss"));
        array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
        ASSERT_EQ(array->CreateParts(), S_OK);
        vss::CBlockAllocationTable::CreateStorageFile(array.Get(), vss::vssFlags_CreateSmallFile, 256);
        vss::CRef<vss::CRootStorage> root;
        ASSERT_EQ(vss::CRootStorage::Open(array.Get(), false, &root), S_OK);
        // A name with a path separator, the name of the parent folder, and one with the escape
        // character itself, which must be escaped too or decoding would be ambiguous.
        for (const char16_t* name : {u"a/b", u"..", u"100%"}) {
            vss::CRef<vss::CStream> s;
            ASSERT_EQ(root->CreateStream(name, vss::vssFlags_CreateStream, &s), S_OK);
            s->Write("x", 1, nullptr);
        }
    }
    ASSERT_EQ(Tool("extract '" + P("odd.vss") + "' '" + P("out") + "'").code, 0);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "a%2Fb"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "%2E%2E"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "100%25"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));  // nothing escaped the folder
    // Pack decodes the names, so a%2Fb becomes a/b again. The folder has no images.ini, which
    // gives a warning but still exit code 0.
    ASSERT_EQ(Tool("pack '" + P("again.vss") + "' '" + P("out") + "'").code, 0);
    // Cat splits its path at each slash and so cannot address a/b; that name is looked for in the
    // listing instead. There the leading space and the newline make sure that it is the whole
    // name.
    ToolRun r = Tool("cat '" + P("again.vss") + "' 100%");
    EXPECT_EQ(r.out, "x");
    r = Tool("ls '" + P("again.vss") + "'");
    EXPECT_NE(r.out.find(" a/b\n"), std::string::npos) << r.out;
}

TEST_F(VssTool, CheckSaysWhatIsWrongAndWhere) {
    MakeFolder(dir_ / "in");
    // The block size is set to 512 so that the 512 * 3 added below is exactly three blocks.
    ASSERT_EQ(Tool("--block-size 512 pack '" + P("pkg.sesw") + "' '" + P("in") + "'").code, 0);
    auto bytes = Read(P("pkg.sesw"));
    // The root directory claims three blocks more than its chain has.
    const int64_t rootFirst = vss::GetLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + 64 + 80);
    ASSERT_GT(rootFirst, 0);
    const int64_t rootSize = vss::GetLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + 64 + 88);
    // The size at +88 of the root's record grows by 1536 while the chain stays as it was, so the
    // two disagree.
    vss::PutLE64(reinterpret_cast<uint8_t*>(bytes.data()) + 64 + 88, rootSize + 512 * 3);
    Write(dir_ / "bad.sesw", bytes);
    ToolRun r = Tool("check '" + P("bad.sesw") + "'");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("root directory"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("blocks, its size needs"), std::string::npos) << r.out;
}

TEST_F(VssTool, ExitCodesForMissingAndForeignFilesAndBadUsage) {
    Write(dir_ / "text.txt", std::string(3000, 't'));
    struct Case {
        std::string args;
        // 2 stands for bad usage, 3 for a missing file or folder, and 4 for a file that is no
        // storage file. The case with --table 8 names a folder b that is not made here, yet
        // expects 2 and not 3: the options are judged before the folder is opened.
        int code;
        const char* says;
    } cases[] = {
        {"ls '" + P("missing.sesw") + "'", 3, "missing.sesw"},
        {"check '" + P("missing.sesw") + "'", 3, "missing.sesw"},
        {"ls '" + P("text.txt") + "'", 4, "not a valid VSS storage file"},
        {"check '" + P("text.txt") + "'", 4, "does not start with the signature"},
        {"info '" + P("text.txt") + "'", 4, "not a valid storage file"},
        {"frobnicate x", 2, "not a command"},
        {"--table 8 pack a b", 2, "16 or 32"},
        {"", 2, "no command"},
        {"pack '" + P("out.sesw") + "' '" + P("nofolder") + "'", 3, "is not a folder"},
    };
    for (const Case& c : cases) {
        ToolRun r = Tool(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    ToolRun help = Tool("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
}

TEST_F(VssTool, PackIntoTheFolderItselfLeavesThePackageOut) {
    MakeFolder(dir_ / "in");
    // The package and its temporary file both appear in the folder being packed. PackFolder knows
    // the folder by device and inode and leaves out those two names there.
    ASSERT_EQ(Tool("pack '" + P("in/pkg.sesw") + "' '" + P("in") + "'").code, 0);
    ToolRun r = Tool("ls '" + P("in/pkg.sesw") + "'");
    // The temporary name begins with the target's name, so this one search covers both files.
    EXPECT_EQ(r.out.find("pkg.sesw"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("module1.hex"), std::string::npos) << r.out;
}

TEST_F(VssTool, PackDoesNotReplaceAPackageUnlessForced) {
    MakeFolder(dir_ / "in");
    ASSERT_EQ(Tool("pack '" + P("pkg.sesw") + "' '" + P("in") + "'").code, 0);
    const auto before = Read(P("pkg.sesw"));
    ToolRun r = Tool("pack '" + P("pkg.sesw") + "' '" + P("in") + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("--force"), std::string::npos);
    // The refusal must come before the target is touched, hence the comparison of all its bytes
    // and not just of the exit code.
    EXPECT_EQ(Read(P("pkg.sesw")), before);
    EXPECT_EQ(Tool("--force pack '" + P("pkg.sesw") + "' '" + P("in") + "'").code, 0);
}

}  // namespace

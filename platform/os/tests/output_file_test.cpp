// COutputFile on the real file system: a new or regular target appears whole at Commit and not
// before (an abandoned one leaves the old file); targets that are not regular files (a link, a
// pipe, a descriptor) are written in place and stay what they are; Check refuses what cannot be
// written without leaving anything behind.
#include "os/output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using os::COutputFile;

// Runs COutputFile against real files, links and pipes in a temporary folder and looks at what is
// left on disk. Read returns the content of a path, or an empty string when it cannot be opened,
// so a target that does not exist yet can be compared like any other; on a named pipe it blocks
// until a writer has come and gone. Others lists what else lies in the folder, which shows up
// forgotten temporary files. An inner scope around each COutputFile matters, since its destruction
// is part of what is tested.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "outputfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // One test takes away the right to write in the folder. Without giving it back, remove_all
        // could not delete the entries in it.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    // The names in the folder other than `except`.
    std::vector<std::string> Others(const std::string& except) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != except) names.push_back(e.path().filename().string());
        return names;
    }
    fs::path dir_;
};

TEST_F(OutputFile, ARegularTargetAppearsWholeAtCommitOrNotAtAll) {
    struct Case {
        const char* what;
        bool existing, commit;
        std::string after;
    } cases[] = {
        {"new file, committed", false, true, "new data"},
        {"new file, abandoned", false, false, ""},
        {"old file replaced", true, true, "new data"},
        {"old file kept when abandoned", true, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / "run.csv";
        // The cases share one folder, so each starts by removing what the one before left;
        // removing a missing file is not an error.
        fs::remove(target);
        fs::remove(dir_ / "hardlink");
        if (c.existing) {
            std::ofstream(target) << "old";
            // The second name leads to the same inode as the target. Writing in place would change
            // what both names show, while putting a new file under the target's name leaves "old"
            // readable here.
            fs::create_hard_link(target, dir_ / "hardlink");
        }
        {
            COutputFile f;
            std::string why;
            ASSERT_EQ(f.Open(target.string(), &why), S_OK) << why;
            EXPECT_EQ(f.GetKind(), COutputFile::Kind::NewFile);
            EXPECT_NE(f.WritingPath(), target.string());
            EXPECT_EQ(f.Write(std::string_view("new "), &why), S_OK);
            EXPECT_EQ(f.Write(std::string_view("data"), &why), S_OK);
            EXPECT_EQ(Read(target), c.existing ? "old" : "") << "nothing shows before the commit";
            if (c.commit) {
                EXPECT_EQ(f.Commit(&why), S_OK) << why;
            }
        }
        EXPECT_EQ(fs::exists(target), c.existing || c.commit);
        EXPECT_EQ(Read(target), c.after);
        if (c.existing) {
            EXPECT_EQ(Read(dir_ / "hardlink"), "old") << "replaced, not overwritten";
        }
        // Only the hard link made for an existing target may remain beside run.csv, hence one
        // entry or none.
        std::vector<std::string> left = Others("run.csv");
        EXPECT_EQ(left.size(), c.existing ? 1u : 0u) << "no temporary file stays";
    }
}

TEST_F(OutputFile, OtherTargetsAreWrittenInPlace) {
    // A link to a regular file: the link stays, the file it names gets the data.
    const fs::path data = dir_ / "data.csv", link = dir_ / "latest.csv";
    // Longer than the new data, so that a missing truncation would show as a tail of old text
    // after "new".
    std::ofstream(data) << "a much longer old text";
    fs::create_symlink(data, link);
    std::string why;
    {
        COutputFile f;
        ASSERT_EQ(f.Open(link.string(), &why), S_OK) << why;
        EXPECT_EQ(f.GetKind(), COutputFile::Kind::InPlace);
        ASSERT_EQ(f.Write(std::string_view("new"), &why), S_OK);
        ASSERT_EQ(f.Commit(&why), S_OK) << why;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(data), "new");

    // A pipe (named, and a descriptor by its /dev/fd name): written as it goes, still a pipe.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a named pipe blocks until the other end is opened too, so the reader needs its own
    // thread. It finishes at end of file, which comes when the writer closes; for that reason the
    // join stands after the scope of f, and got is read only after the join.
    std::thread reader([&] { got = Read(fifo); });
    {
        COutputFile f;
        ASSERT_EQ(f.Open(fifo.string(), &why), S_OK) << why;
        EXPECT_EQ(f.GetKind(), COutputFile::Kind::InPlace);
        ASSERT_EQ(f.Write(std::string_view("through the pipe"), &why), S_OK);
        ASSERT_EQ(f.Commit(&why), S_OK);
    }
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "never replaced";

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        COutputFile f;
        ASSERT_EQ(f.Open("/dev/fd/" + std::to_string(p[1]), &why), S_OK) << why;
        EXPECT_EQ(f.GetKind(), COutputFile::Kind::Descriptor);
        ASSERT_EQ(f.Write(std::string_view("fd"), &why), S_OK);
        ASSERT_EQ(f.Commit(&why), S_OK);
    }
    EXPECT_NE(fcntl(p[1], F_GETFD), -1) << "the process's own descriptor stays open";
    // Closing the write end before the read makes a pipe that got no data report end of file
    // instead of blocking the test. The two bytes fit in the pipe's buffer, so no reader thread is
    // needed here.
    close(p[1]);
    char buf[8] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "fd");
    close(p[0]);
    EXPECT_EQ(COutputFile::KindOf("-"), COutputFile::Kind::Descriptor);
    EXPECT_EQ(COutputFile::KindOf("/dev/stdout"), COutputFile::Kind::Descriptor);
}

TEST_F(OutputFile, CheckSaysWhatCannotBeWritten) {
    fs::create_directory(dir_ / "folder");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Case {
        std::string path;
        bool ok;
        std::string why;
    } cases[] = {
        {(dir_ / "new.csv").string(), true, ""},
        {(dir_ / "missing" / "x.csv").string(), false, "its folder " + (dir_ / "missing").string()},
        {(dir_ / "folder").string(), false, "it is a folder"},
        {"-", true, ""},
        {"/dev/null", true, ""},
        {"/dev/fd/" + std::to_string(p[0]), false, "open for reading only"},
        {"/dev/fd/999", false, "descriptor 999 is not open"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(SUCCEEDED(COutputFile::Check(c.path, &why)), c.ok) << c.path << ": " << why;
        // The expected text is looked for inside the message, so the wording around it may change
        // without breaking the case.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
    close(p[0]);
    close(p[1]);
    // The folder made at the start is the one entry allowed; the successful check of new.csv must
    // not have created that file.
    EXPECT_EQ(Others("folder").size(), 0u) << "checking leaves nothing behind";
    if (geteuid() != 0) {
        // Root writes anywhere: the permission case needs an ordinary user.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        std::string why;
        EXPECT_FALSE(SUCCEEDED(COutputFile::Check((dir_ / "x.csv").string(), &why)));
        EXPECT_NE(why.find("no file can be made in"), std::string::npos) << why;
    }
}

}  // namespace

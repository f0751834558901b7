// The registry file: values and keys, case, hand edits and damage, concurrent writers, the
// files it refuses to trust (other users, modes, special files, sizes, nesting), and the
// machine-wide layer under the per-user one.
#include <comrt/registry.h>

#include "other_user.h"
#include "registry_format.h"
#include "registry_hooks.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <thread>

namespace reg = comrt::registry;
using comrt_test::ReadFile;
using comrt_test::WriteFile;

namespace {

// Drives the comrt registry through its public calls against real files in temporary folders, and
// checks both what the calls return and what is left on disk. Most tests write through reg::Edit
// or SetValue, or plant raw text with WriteFile, then read back with GetValue, Check and
// LastErrorText. Fixtures built on PrivateRegistry work on the file RegistryFile() names, while
// ScopedEnv points the library at other paths through environment variables for one scope. The
// scope chosen with SetScope outlives a test body, so tests that change it must put it back to
// kUser. Tests that need root or a second user skip themselves.
class Registry : public comrt_test::PrivateRegistry {};

TEST_F(Registry, ValuesSurviveTheRoundTripThroughTheFile) {
    // Mixes characters that would end a quoted value or its line (quote, backslash, newline),
    // control characters, a multi-byte letter and the file's own syntax marks, so a missing escape
    // on writing or reading changes the string.
    const std::string tricky = "quote \" backslash \\ newline \n tab \t bell \x07 ümlaut ] [ = ;";
    // Edit collects the changes and Commit applies them together, so one result covers them all.
    ASSERT_EQ(reg::Edit()
                  .SetValue("CLSID\\{0001}", "", "Default text")
                  .SetValue("CLSID\\{0001}\\InprocServer32", "", "/opt/lib/libx.so")
                  .SetValue("CLSID\\{0001}\\InprocServer32", "ThreadingModel", "Free")
                  .SetValue("Settings", "Tricky", tricky)
                  .SetValue("Settings", "@", "a value named @ is not the default")
                  .CreateKey("CLSID\\{0001}\\Programmable")
                  .Commit(),
              S_OK)
        << reg::LastErrorText();
    EXPECT_EQ(reg::FilePath(), RegistryFile());
    EXPECT_EQ(reg::GetValue("CLSID\\{0001}"), "Default text");
    EXPECT_EQ(reg::GetValue("CLSID\\{0001}\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(reg::GetValue("Settings", "Tricky"), tricky);
    // In the file a bare @ stands for the default value and a quoted "@" is an ordinary name. If
    // the writer left out the quotes, this value would come back as the default of Settings, which
    // the next check expects to be absent.
    EXPECT_EQ(reg::GetValue("Settings", "@"), "a value named @ is not the default");
    EXPECT_EQ(reg::GetValue("Settings"), std::nullopt);
    EXPECT_TRUE(reg::KeyExists("CLSID\\{0001}\\Programmable")) << "a key without values is kept";
    // Only direct children are listed, by name and not by full path. The vector comparison fixes
    // their order as well.
    EXPECT_EQ(reg::SubKeys("CLSID\\{0001}"), (std::vector<std::string>{"InprocServer32", "Programmable"}));

    // The file is text a person can read.
    const std::string text = ReadFile(RegistryFile());
    // The text searched for spans the header and both values, so it also fixes that the default
    // value comes right after the header, that no blanks surround the equals sign and that keys
    // keep their spelling.
    EXPECT_NE(text.find("[CLSID\\{0001}\\InprocServer32]\n@=\"/opt/lib/libx.so\"\n\"ThreadingModel\"=\"Free\"\n"),
              std::string::npos)
        << text;
}

TEST_F(Registry, KeysAndValueNamesIgnoreCase) {
    ASSERT_EQ(reg::SetValue("CLSID\\{ABCDEF}\\InprocServer32", "ThreadingModel", "Free"), S_OK);
    EXPECT_EQ(reg::GetValue("clsid\\{abcdef}\\inprocserver32", "threadingmodel"), "Free");
    // The same key and value in other spellings: this has to change the existing value from Free
    // to Both, not add a second key that differs only in case.
    ASSERT_EQ(reg::SetValue("CLSID\\{abcdef}\\INPROCSERVER32", "THREADINGMODEL", "Both"), S_OK);
    EXPECT_EQ(reg::SubKeys("CLSID"), (std::vector<std::string>{"{ABCDEF}"})) << "one key, first spelling kept";
    EXPECT_EQ(reg::GetValue("CLSID\\{ABCDEF}\\InprocServer32", "ThreadingModel"), "Both");
}

TEST_F(Registry, DeletingKeysAndValues) {
    // Sets up three shapes: A\B has a value as well as a subkey, while P and Q exist only as
    // parents of their CLSID subkeys.
    ASSERT_EQ(reg::Edit()
                  .SetValue("A\\B\\C", "v", "1")
                  .SetValue("A\\B", "w", "2")
                  .SetValue("A\\D", "x", "3")
                  .SetValue("P\\CLSID", "", "{1111}")
                  .SetValue("Q\\CLSID", "", "{2222}")
                  .Commit(),
              S_OK);
    // Changes take effect in the order they were added: once v is gone, C is empty and can be
    // deleted. With the two calls swapped, C would still hold v and would stay.
    ASSERT_EQ(reg::Edit().DeleteValue("A\\B\\C", "v").DeleteKeyIfEmpty("A\\B\\C").Commit(), S_OK);
    EXPECT_FALSE(reg::KeyExists("A\\B\\C"));
    EXPECT_TRUE(reg::KeyExists("A\\B")) << "a parent with values stays";
    ASSERT_EQ(reg::DeleteKey("A"), S_OK);
    EXPECT_FALSE(reg::KeyExists("A\\D")) << "subkeys go with their key";
    EXPECT_EQ(reg::DeleteKey("No\\Such\\Key"), S_OK) << "deleting what is not there is fine";

    // DeleteKeyIfValue compares before it deletes. P has no default value of its own, only its
    // subkey has one, so the condition fails and P stays; Q\CLSID holds exactly {2222} and goes. A
    // condition that is not met is no error.
    ASSERT_EQ(reg::Edit().DeleteKeyIfValue("P", "", "{9999}").DeleteKeyIfValue("Q\\CLSID", "", "{2222}").Commit(),
              S_OK);
    EXPECT_TRUE(reg::KeyExists("P")) << "P has no default value equal to {9999}";
    EXPECT_FALSE(reg::KeyExists("Q\\CLSID"));

    // The key is created and emptied within one edit. Removing G leaves F with nothing in it, and
    // then E, so the removal climbs to the top; in the earlier case it stopped at A\B, which still
    // had the value w.
    ASSERT_EQ(reg::Edit().SetValue("E\\F\\G", "", "x").DeleteValue("E\\F\\G", "").DeleteKeyIfEmpty("E\\F\\G").Commit(),
              S_OK);
    EXPECT_FALSE(reg::KeyExists("E")) << "empty parents go too";
}

TEST_F(Registry, BadKeyPathsAreRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(reg::SetValue("Keep", "v", "1"), S_OK);
    const std::string before = ReadFile(RegistryFile());
    // The first four paths have an empty part: the whole path, or the piece before, after or
    // between backslashes. A ] or a newline inside a name would break the [path] header line that
    // the key is stored under.
    for (const char* bad : {"", "\\A", "A\\", "A\\\\B", "A]B", "A\nB"}) {
        // The valid change comes first on purpose: if Commit applied changes one by one, Fine
        // would reach the file before the bad path was met. The byte comparison below shows that
        // an edit is applied as a whole or not at all.
        EXPECT_EQ(reg::Edit().SetValue("Fine", "v", "1").SetValue(bad, "v", "1").Commit(), E_INVALIDARG) << bad;
        EXPECT_EQ(ReadFile(RegistryFile()), before);
        std::string v;
        // Reading reports a malformed path as an invalid argument, which is different from a
        // well-formed path that is just not there.
        EXPECT_EQ(reg::ReadValue(bad, "v", &v), E_INVALIDARG) << bad;
    }
}

TEST_F(Registry, ReadsDwordsInDecimalOrHex) {
    // max is 2^32 - 1, the largest value a DWORD holds, and big is one more. Cut to 32 bits, big
    // would become 0 and neg would become 4294967295, so both have to be refused, not wrapped.
    ASSERT_EQ(reg::Edit()
                  .SetValue("N", "dec", "10")
                  .SetValue("N", "hex", "0x1F")
                  .SetValue("N", "max", "4294967295")
                  .SetValue("N", "big", "4294967296")
                  .SetValue("N", "neg", "-1")
                  .SetValue("N", "text", "ten")
                  .SetValue("N", "empty", "")
                  .Commit(),
              S_OK);
    EXPECT_EQ(reg::GetDword("N", "dec"), 10u);
    // 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(reg::GetDword("N", "hex"), 31u);
    EXPECT_EQ(reg::GetDword("N", "max"), 0xFFFFFFFFu);
    // A value that is no valid number gives the same empty result as a name that does not exist,
    // so callers cannot tell the two apart through GetDword.
    for (const char* name : {"big", "neg", "text", "empty", "missing"})
        EXPECT_EQ(reg::GetDword("N", name), std::nullopt) << name;
}

TEST_F(Registry, HandEditsWithCommentsBlanksAndCrLfAreRead) {
    // Planted as raw text because the library's own writer would not produce these forms: CR LF
    // line ends, both comment marks, blanks around headers and the equals sign, and a second
    // header for the same key in another case.
    WriteFile(RegistryFile(),
              "; written by hand\r\n"
              "# another comment\r\n"
              "\r\n"
              "  [CLSID\\{1}]  \r\n"
              "  @ = \"one\"  \r\n"
              "[clsid\\{1}]\r\n"
              "\"Second\"=\"two\"\r\n");
    EXPECT_EQ(reg::Check(), S_OK) << reg::LastErrorText();
    // The exact match shows that the trailing blanks and the carriage return did not become part
    // of the value.
    EXPECT_EQ(reg::GetValue("CLSID\\{1}"), "one");
    EXPECT_EQ(reg::GetValue("CLSID\\{1}", "second"), "two") << "a repeated section adds to its key";
}

// One malformed file: fault labels the failure messages, text is the whole content, and line is
// the number, counted from 1, that the error has to name.
struct Damage {
    const char* fault;
    std::string text;
    int line;
};

TEST_F(Registry, DamagedFilesNameTheLineAndAreNeverOverwritten) {
    const Damage cases[] = {
        {"section without ]", "[A]\n\"v\"=\"1\"\n[CLSID\n", 3},
        {"empty section", "[]\n", 1},
        {"empty name in a path", "[A\\\\B]\n", 1},
        {"value before any section", "\n@=\"x\"\n", 2},
        {"unterminated text", "[A]\n\"name\"=\"open\n", 2},
        {"text after the value", "[A]\n\"a\"=\"b\" junk\n", 2},
        {"name without value", "[A]\n\"a\"\n", 2},
        {"unquoted name", "[A]\nfoo=\"bar\"\n", 2},
        {"unquoted value", "[A]\n\"foo\"=bar\n", 2},
        {"empty value name", "[A]\n\"\"=\"x\"\n", 2},
        {"unknown escape", "[A]\n\"a\"=\"\\q\"\n", 2},
        {"short hex escape", "[A]\n\"a\"=\"\\x4\"\n", 2},
        {"backslash at the end", "[A]\n\"a\"=\"\\", 2},
        {"NUL byte", std::string("[A]\n\"a\"=\"x\0y\"\n", 14), 2},
    };
    for (const auto& c : cases) {
        WriteFile(RegistryFile(), c.text);
        EXPECT_EQ(reg::Check(), REGDB_E_INVALIDVALUE) << c.fault;
        const std::string error = reg::LastErrorText();
        EXPECT_NE(error.find("line " + std::to_string(c.line) + ":"), std::string::npos) << c.fault << ": " << error;
        EXPECT_NE(error.find(RegistryFile()), std::string::npos) << c.fault << ": " << error;
        // Nothing is salvaged from a damaged file. In the case with junk after the value, "a"="b"
        // could be read, yet the lookup still comes back empty.
        EXPECT_EQ(reg::GetValue("A", "a"), std::nullopt) << c.fault;
        // A write fails with the same code as Check. Rewriting the file from what could be parsed
        // would drop the user's damaged lines for good, so the contents must stay byte for byte.
        EXPECT_EQ(reg::SetValue("New", "v", "1"), REGDB_E_INVALIDVALUE) << c.fault;
        EXPECT_EQ(ReadFile(RegistryFile()), c.text) << c.fault << ": the damaged file was overwritten";
    }
}

TEST_F(Registry, AFileThatCannotBeReadIsAReadError) {
    // A folder in place of the file makes reading fail for root too, whereas taking away read
    // permission would not stop a test run as root.
    ASSERT_EQ(mkdir(RegistryFile().c_str(), 0700), 0);
    EXPECT_EQ(reg::Check(), REGDB_E_READREGDB);
    EXPECT_NE(reg::LastErrorText().find(RegistryFile()), std::string::npos) << reg::LastErrorText();
    EXPECT_NE(reg::SetValue("A", "v", "1"), S_OK);
}

TEST_F(Registry, WritesReplaceTheFileAndLeaveNothingBehind) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reg::SetValue("K" + std::to_string(i), "v", "x"), S_OK);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
    // directory_iterator gives names in no particular order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"})) << "no temporary files remain";

    // A change that changes nothing does not rewrite the file.
    struct stat before, after;
    ASSERT_EQ(stat(RegistryFile().c_str(), &before), 0);
    // Neither step changes anything: Absent does not exist, and K1 already holds x from the loop
    // above.
    ASSERT_EQ(reg::Edit().DeleteKey("Absent").SetValue("K1", "v", "x").Commit(), S_OK);
    ASSERT_EQ(stat(RegistryFile().c_str(), &after), 0);
    // A write puts a new file in place of the old one, which would show as a new inode number. The
    // same number means that no replacement took place.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Registry, ASymbolicLinkStaysALink) {
    const std::string target = dir_ / "real-registry";
    // The link dangles at first, since real-registry does not exist yet. The write has to create
    // the target through the link; replacing the path itself would turn the link into a regular
    // file.
    std::filesystem::create_symlink(target, RegistryFile());
    ASSERT_EQ(reg::SetValue("A", "v", "1"), S_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(RegistryFile()));
    EXPECT_NE(ReadFile(target).find("[A]"), std::string::npos);
}

TEST_F(Registry, ChangesByAnotherProcessAreSeen) {
    ASSERT_EQ(reg::SetValue("A", "v", "old"), S_OK);
    EXPECT_EQ(reg::GetValue("A", "v"), "old");  // now cached
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because a failed expectation in it would not
    // reach the parent. _exit leaves at once, without running the exit handlers and flushing the
    // output buffers inherited from the test runner.
    if (pid == 0) _exit(reg::SetValue("A", "v", "new") == S_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent has already read old, so this passes only if a read notices that the file was
    // changed from outside.
    EXPECT_EQ(reg::GetValue("A", "v"), "new");
}

TEST_F(Registry, ConcurrentWritersFromManyProcessesAndThreadsLoseNothing) {
    // 6 processes * 3 threads * 15 keys = 270 writes, each a separate commit to the same file.
    constexpr int kProcesses = 6, kThreads = 3, kKeysEach = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The threads are started only after the fork, inside the child, so no process is forked
        // while writer threads run. Each child thus competes with its own threads and with the
        // other processes at once.
        if (pid == 0) {
            bool ok = true;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&ok, p, t] {
                    for (int k = 0; k < kKeysEach; ++k) {
                        // The name is unique to process, thread and round, for example
                        // Writers\P2T1K7. No writer overwrites another's key, so an update lost
                        // between reading and replacing the file shows up as a missing key.
                        const std::string key =
                            "Writers\\P" + std::to_string(p) + "T" + std::to_string(t) + "K" + std::to_string(k);
                        if (reg::SetValue(key, "", "x") != S_OK) ok = false;
                    }
                });
            // _exit would end threads that are still writing, so all of them are joined first.
            for (auto& th : threads) th.join();
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // EXPECT, not ASSERT, so that one failed child does not keep the loop from waiting for the
        // others.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(reg::SubKeys("Writers").size(), size_t{kProcesses * kThreads * kKeysEach});
}

// Gives the permission bits with setuid, setgid and sticky, or 0 if the path cannot be examined.
// It follows symbolic links, so for a link the result is the target's mode.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file or folder that others may write to could make every program of the suite load their
// library: it is refused, with the reason, and never rewritten.
TEST_F(Registry, FilesAndFoldersOthersMayWriteAreRefused) {
    struct Case {
        const char* fault;
        mode_t fileMode, folderMode;
        const char* reason;  // empty: accepted
    };
    // 0642 gives others write without read permission, so a check of the read bit alone would miss
    // it. The sticky bit in 01777 keeps users from renaming or deleting each other's files, which
    // is why that folder is accepted although 0777 is not.
    const Case cases[] = {
        {"a file every user may write", 0666, 0700, "every user may write to it (mode 0666)"},
        {"a file every user may write but not read", 0642, 0700, "every user may write to it (mode 0642)"},
        {"a folder every user may write", 0644, 0777, "is not safe: every user may write to it (mode 0777)"},
        {"a sticky folder every user may write (as /tmp)", 0644, 01777, ""},
        {"a file others may read", 0644, 0755, ""},
        {"a read-only file", 0400, 0700, ""},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so the modes set for one cannot influence the next.
        comrt_test::TempDir dir;
        const std::string folder = dir / "reg";
        const std::string file = folder + "/registry";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string text = "[CLSID\\{1}\\InprocServer32]\n@=\"/home/other/libevil.so\"\n";
        WriteFile(file, text);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        // The modes are set with chmod because the umask would trim those passed to mkdir: under
        // 022, a folder asked for as 0777 comes out as 0755.
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        comrt_test::ScopedEnv env("COMRT_REGISTRY", file.c_str());
        if (!*c.reason) {
            EXPECT_EQ(reg::Check(), S_OK) << c.fault << ": " << reg::LastErrorText();
            EXPECT_EQ(reg::GetValue("CLSID\\{1}\\InprocServer32"), "/home/other/libevil.so") << c.fault;
            continue;
        }
        EXPECT_EQ(reg::Check(), REGDB_E_READREGDB) << c.fault;
        const std::string error = reg::LastErrorText();
        EXPECT_NE(error.find("refused the registry file " + file), std::string::npos) << c.fault << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.fault << ": " << error;
        // The refusal has to reach lookups as well: a caller that never asks Check must still not
        // be given the library path in this file.
        EXPECT_EQ(reg::GetValue("CLSID\\{1}\\InprocServer32"), std::nullopt) << c.fault;
        EXPECT_NE(reg::SetValue("A", "v", "1"), S_OK) << c.fault;
        EXPECT_EQ(ReadFile(file), text) << c.fault << ": the refused file was rewritten";
    }
}

TEST_F(Registry, ANewFileIsNotCreatedInAFolderOthersMayWrite) {
    const std::string folder = dir_ / "open";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    comrt_test::ScopedEnv env("COMRT_REGISTRY", (folder + "/registry").c_str());
    // There is no file to refuse here, so the failure is a write error, unlike the read error that
    // a bad existing file gives.
    EXPECT_EQ(reg::SetValue("A", "v", "1"), REGDB_E_WRITEREGDB);
    EXPECT_NE(reg::LastErrorText().find("its folder " + folder + " is not safe"), std::string::npos)
        << reg::LastErrorText();
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "neither the file nor its lock file was made";
}

// Files and folders owned by another user than the one running (or root), or writable through
// a group that another user is in, are refused; a file of root's is trusted by every user.
TEST_F(Registry, FilesAndFoldersAnotherUserMayChangeAreRefused) {
    korax_test::OtherUser other;
    if (!other.Available()) GTEST_SKIP() << "needs a second user: " << other.Why();
    // The other user has to pass through this folder to reach the files of the cases below.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    const std::string text = "[Settings]\n\"v\"=\"1\"\n";
    enum Group { kOwn, kOthers };  // the owner's group, or the other user's
    struct Case {
        const char* fault;
        bool fileOfOther, folderOfOther, readByOther;
        mode_t fileMode, folderMode;
        Group group;
        const char* reason;  // empty: accepted
    };
    // A group write bit alone is no ground for refusal: 0664 and 0775 pass when the group has no
    // other member and fail when it is the other user's. Each refused case has a single fault, so
    // the reason found in the message belongs to it.
    const Case cases[] = {
        {"root reads another user's file", true, false, false, 0644, 0755, kOwn, "it belongs to user"},
        {"root reads its file in another user's folder", false, true, false, 0644, 0755, kOwn, "it belongs to user"},
        {"the other user's group may write the file", false, false, false, 0664, 0755, kOthers,
         "other users may write to it through its group"},
        {"the other user's group may write the folder", false, false, false, 0644, 0775, kOthers,
         "other users may write to it through its group"},
        {"only the owner is in the group that may write", false, false, false, 0664, 0775, kOwn, ""},
        {"another user reads root's file", false, false, true, 0644, 0755, kOwn, ""},
        {"another user reads its own file in root's folder", true, false, true, 0644, 0755, kOwn, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = dir_ / ("case" + std::to_string(n++));
        const std::string file = folder + "/registry";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        WriteFile(file, text);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        // Group 0 is root's own. The choice only matters for what root owns; whatever belongs to
        // the other user also gets that user's group below.
        const gid_t group = c.group == kOthers ? other.Gid() : 0;
        ASSERT_EQ(chown(file.c_str(), c.fileOfOther ? other.Uid() : 0, c.fileOfOther ? other.Gid() : group), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOfOther ? other.Uid() : 0, c.folderOfOther ? other.Gid() : group), 0);
        comrt_test::ScopedEnv env("COMRT_REGISTRY", file.c_str());
        // Folds all the checks of a case into one number, 0 for success, because RunAs hands back
        // only an integer from code run as the other user.
        auto read = [&] {
            const HRESULT hr = reg::Check();
            // Copied before GetValue runs, so that the text examined is the one Check left.
            const std::string error = reg::LastErrorText();
            if (!*c.reason) return hr == S_OK && reg::GetValue("Settings", "v") == "1" ? 0 : 1;
            const bool says = error.find(c.reason) != std::string::npos &&
                              error.find("refused the registry file " + file) != std::string::npos;
            return hr == REGDB_E_READREGDB && says && reg::GetValue("Settings", "v") == std::nullopt ? 0 : 1;
        };
        const int result = c.readByOther ? other.RunAs(read) : read();
        // The error text is added only when read() ran directly; after RunAs, the text held here
        // need not belong to that read.
        EXPECT_EQ(result, 0) << c.fault << (c.readByOther ? "" : ": " + reg::LastErrorText());
    }
}

TEST_F(Registry, OnlyRegularFilesUpToTheSizeLimitAreRead) {
    // Opening a FIFO for reading normally blocks until a writer appears, and reading /dev/zero
    // never reaches an end. If the file type were not checked first, these cases would hang
    // instead of failing.
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir_ / "large";
    WriteFile(large, "[A]\n");
    // One byte over kMaxFileBytes is the smallest size that has to be refused.
    ASSERT_EQ(truncate(large.c_str(), off_t(reg::kMaxFileBytes) + 1), 0);  // sparse
    struct Case {
        const char* fault;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"a device that never ends", "/dev/zero", "it is not a regular file"},
        {"a FIFO nobody writes to", fifo, "it is not a regular file"},
        {"a file past the limit", large, "it is larger than the 16 MiB a registry file may have"},
        {"a folder", dir_.Path().string(), "it is not a regular file"},
    };
    for (const Case& c : cases) {
        comrt_test::ScopedEnv env("COMRT_REGISTRY", c.path.c_str());
        EXPECT_EQ(reg::Check(), REGDB_E_READREGDB) << c.fault;
        EXPECT_NE(reg::LastErrorText().find(c.reason), std::string::npos) << c.fault << ": " << reg::LastErrorText();
        EXPECT_EQ(reg::GetValue("A"), std::nullopt) << c.fault;
    }
}

TEST_F(Registry, ARewrittenFileKeepsItsModeAndANewOneIsPrivateOrFollowsTheUmask) {
    // 0400 works because a write replaces the file and does not open the old one for writing; the
    // new file then has to be given the old mode, read-only included.
    for (mode_t mode : {0600, 0640, 0644, 0400}) {
        WriteFile(RegistryFile(), "[Old]\n");
        ASSERT_EQ(chmod(RegistryFile().c_str(), mode), 0);
        // New is not in the planted text, so each pass makes a real change and causes a rewrite.
        // Without one the mode would be kept trivially.
        ASSERT_EQ(reg::SetValue("New", "v", std::to_string(mode)), S_OK) << reg::LastErrorText();
        EXPECT_EQ(ModeOf(RegistryFile()), mode) << std::oct << mode;
    }

    struct Case {
        const char* what;
        mode_t umask;
        bool perUser;
        mode_t expected;
    };
    // A new file starts from 0666 less the umask: 0666 without 022 is 0644, and without 077 it is
    // 0600. The per-user default must be 0600 even under 022, so there the umask alone does not
    // decide.
    const Case cases[] = {
        {"the per-user default", 022, true, 0600},
        {"a file named by COMRT_REGISTRY", 022, false, 0644},
        {"a file named by COMRT_REGISTRY under a strict umask", 077, false, 0600},
    };
    for (const Case& c : cases) {
        comrt_test::TempDir dir;
        // The umask belongs to the whole process. It is put back right after the write, before the
        // assertion that could leave the test early.
        const mode_t old = umask(c.umask);
        comrt_test::ScopedEnv named("COMRT_REGISTRY", c.perUser ? nullptr : (dir / "registry").c_str());
        comrt_test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path().c_str());
        const HRESULT hr = reg::SetValue("A", "v", "1");
        umask(old);
        ASSERT_EQ(hr, S_OK) << c.what << ": " << reg::LastErrorText();
        // FilePath is asked while both variables are still in force, so it names the file that was
        // just written.
        EXPECT_EQ(ModeOf(reg::FilePath()), c.expected) << c.what;
    }
}

// Nesting is bounded where the file is read, and a deep tree is freed without recursion.
TEST_F(Registry, KeysNestAtMost512Levels) {
    // Joins the given number of A parts with backslashes: deep(3) is A\A\A. It expects at least 1
    // and returns a single A for 0 as well.
    auto deep = [](size_t levels) {
        std::string path = "A";
        for (size_t i = 1; i < levels; ++i) path += "\\A";
        return path;
    };
    struct Case {
        size_t levels;
        bool accepted;
    };
    // 512 is the last depth accepted and 513 the first refused. 200000 makes a header of about
    // 400000 characters, deep enough that code recursing once per level could exhaust the stack
    // before it refuses.
    for (const Case& c : {Case{512, true}, Case{513, false}, Case{200000, false}}) {
        WriteFile(RegistryFile(), "[" + deep(c.levels) + "]\n\"v\"=\"deep\"\n");
        if (c.accepted) {
            EXPECT_EQ(reg::Check(), S_OK) << c.levels << ": " << reg::LastErrorText();
            EXPECT_EQ(reg::GetValue(deep(c.levels), "v"), "deep");
            // A key at the limit must be writable too, so whatever is read can also be saved
            // again.
            ASSERT_EQ(reg::SetValue(deep(c.levels), "w", "1"), S_OK) << reg::LastErrorText();
            continue;
        }
        EXPECT_EQ(reg::Check(), REGDB_E_INVALIDVALUE) << c.levels;
        EXPECT_NE(reg::LastErrorText().find("line 1: the key path"), std::string::npos) << reg::LastErrorText();
        EXPECT_NE(reg::LastErrorText().find("deeper than 512 levels"), std::string::npos) << reg::LastErrorText();
        // B is itself a valid key; the write fails because of what the file already holds.
        EXPECT_EQ(reg::SetValue("B", "v", "1"), REGDB_E_INVALIDVALUE);
    }
    // Clears away the refused file of the last case, so that the failure below can only come from
    // the path passed in. That makes it an invalid argument and not a damaged registry.
    std::remove(RegistryFile().c_str());
    EXPECT_EQ(reg::SetValue(deep(513), "v", "1"), E_INVALIDARG);
    EXPECT_NE(reg::LastErrorText().find("deeper than 512 levels"), std::string::npos) << reg::LastErrorText();

    // Built directly from Key objects, since neither the file nor SetValue lets a tree get this
    // deep.
    auto tree = std::make_unique<comrt::registry::detail::Key>();
    comrt::registry::detail::Key* k = tree.get();
    // Each pass adds one child and moves k down to it, giving a chain of 200000 keys in which each
    // parent owns the next through a unique_ptr. Plain destruction would nest one call per level,
    // so Key has to take its subkeys apart in a loop.
    for (int i = 0; i < 200000; ++i)
        k = k->subkeys.emplace("A", std::make_unique<comrt::registry::detail::Key>()).first->second.get();
    tree.reset();  // freed without overflowing the stack
}

TEST(RegistryLocation, DefaultsToTheUsersConfigFolder) {
    comrt_test::TempDir dir;
    // COMRT_REGISTRY takes precedence over the config folder, so it has to be unset for the
    // default path to show.
    comrt_test::ScopedEnv noOverride("COMRT_REGISTRY", nullptr);
    {
        comrt_test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path().c_str());
        EXPECT_EQ(reg::FilePath(), dir / "comrt/registry");
        ASSERT_EQ(reg::SetValue("A", "v", "1"), S_OK) << reg::LastErrorText();
        EXPECT_TRUE(std::filesystem::exists(dir / "comrt/registry")) << "the folder is created";
    }
    // With the relative path ignored, the location falls back to .config under HOME, which
    // therefore points into the temporary folder too.
    comrt_test::ScopedEnv relativeXdg("XDG_CONFIG_HOME", "relative/path");
    comrt_test::ScopedEnv home("HOME", dir.Path().c_str());
    EXPECT_EQ(reg::FilePath(), dir / ".config/comrt/registry") << "a relative XDG_CONFIG_HOME is ignored";
}

// ---- The machine-wide layer ------------------------------------------------------------------

// A per-user file over a machine-wide one, both private to the test.
class RegistryLayers : public comrt_test::PrivateRegistry {
protected:
    std::string SystemFile() const { return dir_ / "system/registry"; }
    // WriteFile needs the folder to exist before a test plants the machine-wide file in it.
    void SetUp() override { ASSERT_EQ(mkdir((dir_ / "system").c_str(), 0755), 0); }
    // The scope is kept outside the fixture. Without this, a test that ends in kSystem, or stops
    // there on a failed assertion, would make later tests skip the per-user file.
    void TearDown() override { reg::SetScope(reg::Scope::kUser); }
    // The base class is built first, so dir_ is ready here. The path must stay the same as the one
    // SystemFile() returns, or the tests would plant one file while the library reads another.
    comrt_test::ScopedEnv system_{"COMRT_SYSTEM_REGISTRY", (dir_ / "system/registry").c_str()};
};

TEST_F(RegistryLayers, ReadsSeeThePerUserLayerOverTheMachineWideOneAndWritesChangeTheirOwn) {
    const std::string machine =
        "[CLSID\\{1}\\InprocServer32]\n@=\"/usr/lib/libmachine.so\"\n\"ThreadingModel\"=\"Free\"\n"
        "[Software\\Tarkon\\Flashwright]\n\"DocumentationLink\"=\"https://docs.example\"\n\"UserName\"=\"Upgrader\"\n";
    WriteFile(SystemFile(), machine);
    // The user's layer overrides one value of {1} and leaves out its ThreadingModel, spells
    // username in another case than the machine's UserName, and adds {2}, which the machine lacks.
    ASSERT_EQ(reg::Edit()
                  .SetValue("CLSID\\{1}\\InprocServer32", "", "/home/me/build/libmine.so")
                  .SetValue("Software\\Tarkon\\Flashwright", "username", "Me")
                  .SetValue("CLSID\\{2}\\InprocServer32", "", "/home/me/build/libother.so")
                  .Commit(),
              S_OK)
        << reg::LastErrorText();
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> value;
        const char* why;
    };
    const Case cases[] = {
        {"CLSID\\{1}\\InprocServer32", "", "/home/me/build/libmine.so", "the per-user value wins"},
        {"CLSID\\{1}\\InprocServer32", "ThreadingModel", "Free", "a value only the machine has shows through"},
        {"Software\\Tarkon\\Flashwright", "UserName", "Me", "value names meet without regard to case"},
        {"Software\\Tarkon\\Flashwright", "DocumentationLink", "https://docs.example", "a machine-wide setting"},
        {"CLSID\\{2}\\InprocServer32", "", "/home/me/build/libother.so", "a key only the user has"},
    };
    for (const Case& c : cases) EXPECT_EQ(reg::GetValue(c.key, c.name), c.value) << c.why;
    // The subkeys of both layers are merged: {1} is in both files but is listed once.
    EXPECT_EQ(reg::SubKeys("CLSID"), (std::vector<std::string>{"{1}", "{2}"}));
    EXPECT_EQ(ReadFile(SystemFile()), machine) << "the per-user writes left the machine-wide file alone";

    // Deleting the user's key uncovers the machine's, which a user cannot delete.
    ASSERT_EQ(reg::DeleteKey("CLSID\\{1}"), S_OK);
    // Only the user's copy was deleted. The lookup now falls through to the machine's value, so a
    // successful DeleteKey does not mean that the key is gone from view.
    EXPECT_EQ(reg::GetValue("CLSID\\{1}\\InprocServer32"), "/usr/lib/libmachine.so");
    EXPECT_EQ(ReadFile(SystemFile()), machine);
    EXPECT_EQ(reg::LayersText(), RegistryFile() + " over the machine-wide " + SystemFile());

    // A change of either file is seen at once.
    WriteFile(SystemFile(), "[CLSID\\{3}]\n@=\"new\"\n");
    EXPECT_EQ(reg::GetValue("CLSID\\{3}"), "new");
    // {1} was left only in the machine-wide layer, and the new text there no longer has it. {2}
    // lives in the user's file and is not affected.
    EXPECT_EQ(reg::GetValue("CLSID\\{1}\\InprocServer32"), std::nullopt);
    EXPECT_EQ(reg::GetValue("CLSID\\{2}\\InprocServer32"), "/home/me/build/libother.so");
}

TEST_F(RegistryLayers, TheSystemScopeReadsAndWritesTheMachineWideLayerAlone) {
    WriteFile(RegistryFile(), "[Mine]\n\"v\"=\"user\"\n");
    const std::string user = ReadFile(RegistryFile());
    reg::SetScope(reg::Scope::kSystem);
    EXPECT_EQ(reg::WriteFilePath(), SystemFile());
    EXPECT_EQ(reg::GetValue("Mine", "v"), std::nullopt) << "the registering user's own file is not read";
    // Under 077 a new file would come out as 0600, readable by its owner alone, so the 0644
    // expected below has to be set by the library itself.
    const mode_t old = umask(077);
    const HRESULT hr = reg::Edit().SetValue("CLSID\\{1}", "", "machine").Commit();
    umask(old);
    ASSERT_EQ(hr, S_OK) << reg::LastErrorText();
    EXPECT_EQ(reg::GetValue("CLSID\\{1}"), "machine");
    EXPECT_EQ(ModeOf(SystemFile()), 0644u) << "every user must be able to read it, whatever the umask";
    EXPECT_EQ(ReadFile(RegistryFile()), user);

    reg::SetScope(reg::Scope::kUser);
    // Back in the user scope both layers count again: {1} comes from the machine-wide file and
    // Mine from the user's.
    EXPECT_EQ(reg::GetValue("CLSID\\{1}"), "machine");
    EXPECT_EQ(reg::GetValue("Mine", "v"), "user");

    // A new machine-wide file's folders are made readable by all as well.
    comrt_test::ScopedEnv deeper("COMRT_SYSTEM_REGISTRY", (dir_ / "new/comrt/registry").c_str());
    // The scope was set back to kUser above, so it has to be chosen again, or the write would go
    // to the per-user file.
    reg::SetScope(reg::Scope::kSystem);
    const mode_t strict = umask(077);
    const HRESULT made = reg::SetValue("A", "v", "1");
    umask(strict);
    ASSERT_EQ(made, S_OK) << reg::LastErrorText();
    // Neither new nor new/comrt exists beforehand. Created under this umask they would be 0700,
    // and other users could not reach the file however open its own mode is.
    EXPECT_EQ(ModeOf(dir_ / "new/comrt"), 0755u);
    EXPECT_EQ(ModeOf(dir_ / "new/comrt/registry"), 0644u);
}

// A private registry (tests, CI, the demo) sees the machine's registrations only when told to.
TEST(RegistryLayerLocation, APrivateRegistryReadsAMachineWideLayerOnlyWhenOneIsNamed) {
    comrt_test::TempDir dir;
    // A null registry or system leaves that variable unset. An empty expected path means that
    // there is no machine-wide layer at all.
    struct Case {
        const char* what;
        const char* registry;
        const char* system;
        std::string expected;
    };
    const std::string named = dir / "machine";
    // Naming a private registry switches the default machine-wide file off, so a test run does not
    // depend on what the host has registered. Naming COMRT_SYSTEM_REGISTRY brings a layer back,
    // with or without a private registry.
    const Case cases[] = {
        {"nothing named", nullptr, nullptr, reg::DefaultSystemFilePath()},
        {"a private registry alone", "/tmp/private-registry", nullptr, ""},
        {"both named", "/tmp/private-registry", named.c_str(), named},
        {"only the machine-wide one named", nullptr, named.c_str(), named},
    };
    for (const Case& c : cases) {
        comrt_test::ScopedEnv registry("COMRT_REGISTRY", c.registry);
        comrt_test::ScopedEnv system("COMRT_SYSTEM_REGISTRY", c.system);
        EXPECT_EQ(reg::SystemFilePath(), c.expected) << c.what;
    }
    // Without this, the first case would also pass with an empty default, and could not be told
    // apart from having no layer.
    EXPECT_FALSE(reg::DefaultSystemFilePath().empty());

    comrt_test::ScopedEnv registry("COMRT_REGISTRY", (dir / "registry").c_str());
    comrt_test::ScopedEnv system("COMRT_SYSTEM_REGISTRY", nullptr);
    reg::SetScope(reg::Scope::kSystem);
    const HRESULT hr = reg::SetValue("A", "v", "1");
    // Put back at once, because a plain TEST has no TearDown to do it.
    reg::SetScope(reg::Scope::kUser);
    EXPECT_EQ(hr, REGDB_E_WRITEREGDB);
    EXPECT_NE(reg::LastErrorText().find("there is no machine-wide registry"), std::string::npos) << reg::LastErrorText();
    // The write must fail outright and not fall back to the per-user file, where a registration
    // meant for all users would go unnoticed.
    EXPECT_FALSE(std::filesystem::exists(dir / "registry"));
}

// The default machine-wide file is read by every user: it and its folders must be root's, and
// only root may change it. (The default is moved to a private folder for the test.)
class DefaultSystemLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip happens before saved_ is filled, and TearDown still runs afterwards.
        if (geteuid() != 0) GTEST_SKIP() << "the machine-wide file's rules need root to set up";
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        // The old path has to be read before it is replaced on the next line; the other way round,
        // TearDown would restore the test's own path.
        saved_ = reg::DefaultSystemFilePath();
        comrt::registry::detail::SetDefaultSystemFile(file_);
    }
    void TearDown() override {
        // An empty saved_ means that SetUp stopped before it moved the default, so there is
        // nothing to restore.
        if (!saved_.empty()) comrt::registry::detail::SetDefaultSystemFile(saved_);
        reg::SetScope(reg::Scope::kUser);
    }
    // Members are initialized in the order they are declared: folder_, file_ and config_ are built
    // from dir_, so it has to stay first.
    comrt_test::TempDir dir_;
    const std::string folder_ = dir_ / "etc";
    const std::string file_ = folder_ + "/registry";
    std::string saved_;
    // Both variables have to be unset, since either one would replace or switch off the default
    // machine-wide file that these tests are about.
    comrt_test::ScopedEnv noRegistry_{"COMRT_REGISTRY", nullptr};
    comrt_test::ScopedEnv noSystem_{"COMRT_SYSTEM_REGISTRY", nullptr};
    // Keeps the per-user layer inside the temporary folder, so the real configuration of the
    // account running the test plays no part.
    comrt_test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
};

TEST_F(DefaultSystemLayer, OnlyRootsFileIsReadAndOnlyRootChangesIt) {
    korax_test::OtherUser other;
    if (!other.Available()) GTEST_SKIP() << "needs a second user: " << other.Why();
    const std::string text = "[CLSID\\{1}\\InprocServer32]\n@=\"/usr/lib/libserver.so.1\"\n";
    struct Case {
        const char* fault;
        bool fileOfOther, folderOfOther;
        mode_t fileMode;
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {"root's file", false, false, 0644, ""},
        {"another user's file", true, false, 0644, "not to root, as the machine-wide registry must"},
        {"root's file in another user's folder", false, true, 0644, "not to root, as the machine-wide registry must"},
        {"root's file every user may write", false, false, 0666, "every user may write to it"},
    };
    for (const Case& c : cases) {
        WriteFile(file_, text);
        ASSERT_EQ(chmod(file_.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(file_.c_str(), c.fileOfOther ? other.Uid() : 0, c.fileOfOther ? other.Gid() : 0), 0);
        ASSERT_EQ(chown(folder_.c_str(), c.folderOfOther ? other.Uid() : 0, c.folderOfOther ? other.Gid() : 0), 0);
        // Root and the other user read it alike: a file of the other user's is no more trusted
        // by that user than by root, since every user reads it.
        auto read = [&] {
            const HRESULT hr = reg::Check();
            if (!*c.reason) return hr == S_OK && reg::GetValue("CLSID\\{1}\\InprocServer32") ? 0 : 1;
            return hr == REGDB_E_READREGDB && reg::LastErrorText().find(c.reason) != std::string::npos ? 0 : 1;
        };
        EXPECT_EQ(read(), 0) << c.fault << " (root): " << reg::LastErrorText();
        EXPECT_EQ(other.RunAs([&] {
                      // Points the other user's per-user layer at a folder that does not exist, so
                      // the result depends on the machine-wide file alone.
                      comrt_test::ScopedEnv home("XDG_CONFIG_HOME", "/nonexistent");
                      return read();
                  }),
                  0)
            << c.fault << " (another user)";
        // Gives the folder back to root, which the part after the loop relies on as well.
        ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
    }

    // Root registers machine-wide; another user may not, even through a file it could write.
    ASSERT_EQ(chown(file_.c_str(), 0, 0), 0);
    // The last case left the file at 0666, which would make root's own write below fail.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    reg::SetScope(reg::Scope::kSystem);
    ASSERT_EQ(reg::SetValue("CLSID\\{2}", "", "by root"), S_OK) << reg::LastErrorText();
    // Taken after root's write, so the final comparison shows that the other user's attempt
    // changed nothing.
    const std::string written = ReadFile(file_);
    EXPECT_EQ(other.RunAs([&] {
                  // The scope is chosen inside the code run as the other user, so the attempt is
                  // sure to aim at the machine-wide file and not at a per-user one.
                  reg::SetScope(reg::Scope::kSystem);
                  const HRESULT hr = reg::SetValue("CLSID\\{3}", "", "by another");
                  return hr == REGDB_E_WRITEREGDB &&
                                 reg::LastErrorText().find("only root may change the machine-wide registry " +
                                                           file_) != std::string::npos
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(ReadFile(file_), written);
}

}  // namespace

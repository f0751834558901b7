// Temporary files, folders, volumes, module paths and file times on the real file system.
#include "os/file_time.h"
#include "os/folders.h"
#include "os/module.h"
#include "os/temp_file.h"
#include "os/volume.h"

#include "../src/mountinfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope of a test (nullptr unsets it).
class ScopedEnv {
public:
    // The old value is copied into old_, because the pointer from getenv may not survive the
    // setenv below. Only the pointer to the name is kept, so the name must outlive this object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty old_ means that the variable was not set, so it is removed again; a variable that
    // was set to "" gets "" back.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Gives each test a new folder of its own in dir_ and removes it with all its contents afterwards.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
        char pattern[] = "/tmp/korax-os-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

// Covers unset, trailing slash, relative and empty values. The ScopedEnv lives for one pass of the
// loop, so each case starts from the original environment.
TEST_F(FilesTest, TempFolderComesFromTmpdir) {
    struct Case {
        const char* tmpdir;
        const char* folder;
    } cases[] = {{nullptr, "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"relative", "/tmp"}, {"", "/tmp"}};
    for (const Case& c : cases) {
        ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(os::GetTempFolder(), c.folder) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

// The first call passes no descriptor and gets a closed file; the second keeps its descriptor and
// must be able to write through it. The same prefix twice must still give two names.
TEST_F(FilesTest, TempFilesAreNewPrivateAndDistinct) {
    ScopedEnv env("TMPDIR", dir_.c_str());
    std::string a, b;
    int fd = -1;
    ASSERT_EQ(os::CreateTempFile("sEsw", &a), S_OK);
    ASSERT_EQ(os::CreateTempFile("sEsw", &b, &fd), S_OK);
    EXPECT_NE(a, b);
    // rfind with position 0 matches only at the start, so this is a "begins with" check on folder
    // and prefix.
    EXPECT_EQ(a.rfind(dir_ + "/sEsw", 0), 0u) << a;
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "ini", 3), 3);
    close(fd);
    EXPECT_EQ(fs::file_size(b), 3u);

    std::string path;
    EXPECT_EQ(os::CreateTempFile("../escape", &path), E_INVALIDARG);
    EXPECT_EQ(os::CreateTempFile("x", nullptr), E_INVALIDARG);
    // A missing folder is not created; the error of the file creation comes back.
    EXPECT_EQ(os::CreateTempFile("x", &path, nullptr, dir_ + "/missing"), HRESULT_FROM_ERRNO(ENOENT));
}

// An absolute XDG_STATE_HOME wins, and an unset, empty or relative one falls back to
// ".local/state" below HOME. Trailing slashes are dropped on both ways, and a HOME of "/" must not
// give "//.local/state".
TEST_F(FilesTest, CommonAppDataFolderFollowsXdgRules) {
    struct Case {
        const char* state;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/srv/state/", "/home/u", "/srv/state"},
        {nullptr, "/home/u", "/home/u/.local/state"},
        {"relative/state", "/home/u/", "/home/u/.local/state"},  // relative XDG value ignored
        {"", "/", "/.local/state"},
    };
    for (const Case& c : cases) {
        ScopedEnv state("XDG_STATE_HOME", c.state);
        ScopedEnv home("HOME", c.home);
        std::string folder;
        EXPECT_EQ(os::GetCommonAppDataFolder(&folder), S_OK);
        EXPECT_EQ(folder, c.folder) << (c.state ? c.state : "(unset)") << " " << c.home;
    }
}

// The doubled slash and the one at the end must not count as folders with empty names.
TEST_F(FilesTest, FolderPathIsCreatedWithItsParents) {
    const std::string deep = dir_ + "/Tarkon//Sorvane/Diagnostics/";
    EXPECT_EQ(os::CreateFolderPath(deep), S_OK);
    EXPECT_TRUE(fs::is_directory(dir_ + "/Tarkon/Sorvane/Diagnostics"));
    // The parent made on the way is as private as the last folder: exactly 0700, with nothing for
    // group or others.
    EXPECT_EQ(fs::status(dir_ + "/Tarkon").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(os::CreateFolderPath(deep), S_OK) << "an existing folder is success";

    // A regular file in the way gives ENOTDIR both as a parent and as the last part. Only an
    // existing folder counts as success.
    std::ofstream(dir_ + "/file") << "x";
    EXPECT_EQ(os::CreateFolderPath(dir_ + "/file/sub"), HRESULT_FROM_ERRNO(ENOTDIR));
    EXPECT_EQ(os::CreateFolderPath(dir_ + "/file"), HRESULT_FROM_ERRNO(ENOTDIR));
    EXPECT_EQ(os::CreateFolderPath(""), E_INVALIDARG);

    // Relative paths are made below the current directory.
    const fs::path cwd = fs::current_path();
    // The current directory belongs to the whole process. It is put back before the result is
    // checked, so later tests and the removal of dir_ do not run inside it.
    fs::current_path(dir_);
    EXPECT_EQ(os::CreateFolderPath("rel/a"), S_OK);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(dir_ + "/rel/a"));
}

// The mount point is the fifth field. The type is the first field after the lone "-", and the
// number of optional fields before that varies: none, "master:1", or "shared:5 master:2". A line
// without the separator is therefore refused.
TEST(MountInfo, LinesAreParsed) {
    struct Case {
        const char* line;
        bool ok;
        const char* point;
        const char* type;
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, "/mnt2", "ext3"},
        {"25 1 0:22 / /media/USB\\040STICK rw - vfat /dev/sdb1 rw", true, "/media/USB STICK", "vfat"},
        {"25 1 0:22 / /a\\011b\\134c rw shared:5 master:2 - ntfs3 /dev/sdc1 rw", true, "/a\tb\\c", "ntfs3"},
        {"25 1 0:22 / /odd\\9x rw - tmpfs none rw", true, "/odd\\9x", "tmpfs"},  // not an escape
        {"25 1 0:22 / /broken rw no-separator", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        os::detail::Mount m;
        EXPECT_EQ(os::detail::ParseMountInfoLine(c.line, &m), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(m.point, c.point) << c.line;
            EXPECT_EQ(m.type, c.type) << c.line;
        }
    }
}

// The longest mount point that holds the path wins, and among equal ones the last in the list,
// which the kernel mounted on top. The order of the entries is thus part of the input.
TEST(MountInfo, LongestAndLastMountPointHoldsThePath) {
    const std::vector<os::detail::Mount> mounts = {
        {"/", "ext4"}, {"/media", "tmpfs"}, {"/media/usb", "vfat"}, {"/media/usb", "ntfs3"}};
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/home/u/pkg.sesw", "ext4"},
        {"/media", "tmpfs"},
        {"/media/usbx/file", "tmpfs"},  // a prefix of a name is not its folder
        {"/media/usb/pkg.sesw", "ntfs3"},  // the later mount covers the earlier
    };
    // The result is used without a null check, since the "/" entry holds each of these paths. Null
    // is the answer only when no entry fits, as in the last check.
    for (const Case& c : cases)
        EXPECT_EQ(os::detail::MountHolding(mounts, c.path)->type, c.type) << c.path;
    EXPECT_EQ(os::detail::MountHolding({{"/media", "tmpfs"}}, "/home"), nullptr);
}

// Only the FAT and NTFS drivers are mapped to other names; ext4, tmpfs and exfat pass through
// unchanged.
TEST(MountInfo, FileSystemNamesAsTheStorageLibraryComparesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"vfat", "FAT32"}, {"msdos", "FAT32"}, {"ntfs", "NTFS"}, {"ntfs3", "NTFS"},
        {"fuse.ntfs-3g", "NTFS"}, {"ext4", "ext4"}, {"tmpfs", "tmpfs"}, {"exfat", "exfat"}};
    for (const auto& [type, name] : cases)
        EXPECT_EQ(os::detail::FileSystemNameOf(type), name) << type;
}

// Uses /proc because it is a mount of its own with a known type. /proc/self is a link to the
// folder of this process, so the paths are resolved before they are matched.
TEST_F(FilesTest, VolumeOfRealPaths) {
    std::string root, name;
    EXPECT_EQ(os::GetVolumeRoot("/proc/self/status", &root), S_OK);
    EXPECT_EQ(root, "/proc");
    EXPECT_EQ(os::GetVolumeFileSystemName("/proc", &name), S_OK);
    EXPECT_EQ(name, "proc");
    EXPECT_EQ(os::GetVolumeFileSystemName("/proc/self/status", &name), S_OK);
    EXPECT_EQ(name, "proc");

    // A file still to be created is placed by its nearest existing folder.
    EXPECT_EQ(os::GetVolumeRoot("/proc/self/no/such/file.sesw", &root), S_OK);
    EXPECT_EQ(root, "/proc");

    // A relative path is taken from the current directory.
    const fs::path cwd = fs::current_path();
    fs::current_path("/proc/self");
    EXPECT_EQ(os::GetVolumeRoot("pkg.sesw", &root), S_OK);
    fs::current_path(cwd);
    EXPECT_EQ(root, "/proc");

    // Symbolic links are followed to where the data is.
    ASSERT_EQ(symlink("/proc/self", (dir_ + "/link").c_str()), 0);
    EXPECT_EQ(os::GetVolumeRoot(dir_ + "/link/status", &root), S_OK);
    EXPECT_EQ(root, "/proc");

    EXPECT_EQ(os::GetVolumeRoot("", &root), E_INVALIDARG);
    EXPECT_EQ(os::GetVolumeFileSystemName("", &name), E_INVALIDARG);
}

// Runs the octal escape through the real kernel table: the blank appears there as \040 and must be
// decoded before the path can match.
TEST_F(FilesTest, MountPointWithABlank) {
    const std::string point = dir_ + "/USB STICK";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    if (mount("none", point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN";
    std::string root, name;
    // These checks do not end the test on failure, so the umount below is reached. A folder still
    // mounted could not be removed in TearDown.
    EXPECT_EQ(os::GetVolumeRoot(point + "/pkg.sesw", &root), S_OK);
    EXPECT_EQ(root, point);
    EXPECT_EQ(os::GetVolumeFileSystemName(point, &name), S_OK);
    EXPECT_EQ(name, "tmpfs");
    umount(point.c_str());
}

// The expected file name is that of the test program, so renaming the program means changing it
// here too.
TEST(Modules, PathOfTheProgram) {
    std::string exe;
    ASSERT_EQ(os::GetExecutablePath(&exe), S_OK);
    EXPECT_EQ(fs::path(exe).filename(), "korax_os_tests");
    EXPECT_TRUE(fs::path(exe).is_absolute());
    EXPECT_EQ(os::GetExecutablePath(nullptr), E_POINTER);
}

TEST_F(FilesTest, FileTimesAreStampedAndReadBack) {
    const std::string path = dir_ + "/part.sesw";
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // This is 981173106.789 s after 1970 in units of 100 ns, counted from 1601, hence the
    // 981173106 below.
    const int64_t stamp = 126256467067890000LL;  // 2001-02-03 04:05:06.789 UTC
    EXPECT_EQ(os::SetFileTimes(fd, stamp), S_OK);
    int64_t read = 0;
    EXPECT_EQ(os::GetFileLastWriteTime(fd, &read), S_OK);
    EXPECT_EQ(read, stamp);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // One call sets both the modification and the access time.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_atim.tv_sec, 981173106);
    // The negative time goes in with an open descriptor and the good time with a closed one, so
    // each call has just one reason to fail.
    EXPECT_EQ(os::SetFileTimes(fd, -1), E_INVALIDARG);
    close(fd);
    EXPECT_EQ(os::SetFileTimes(fd, stamp), HRESULT_FROM_ERRNO(EBADF));
}

}  // namespace

// The machine-wide named mutex and the per-user single-instance memory, between real processes.
#include "os/clock.h"
#include "os/named_mutex.h"
#include "os/single_instance.h"

#include <gtest/gtest.h>

#include "patience.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Checks the named mutex and the single-instance memory inside one process and between forked
// ones. A Child runs a lambda after the fork and returns its result as the exit code; a pipe lets
// the parent wait until the child has reached a known point, such as holding its lock. The mutex
// tests work in a temporary folder passed through the environment, which forked children inherit,
// and the memory tests use a name of their own. Both fixtures clean up in TearDown, after the
// locals of the test body are gone.
constexpr uid_t kNobody = 65534;

// A child process running body; its exit code is body's result.
class Child {
public:
    explicit Child(const std::function<int()>& body, bool asOtherUser = false) {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            ready_ = fds[1];
            // Changing user needs root, so without it the child keeps the parent's user. The group
            // goes first, because after setuid the process may no longer change it.
            if (asOtherUser && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(90);
            current_ = this;
            // Ends the child without running destructors of the parent's locals, which the fork
            // copied. A copied SingleInstanceMemory that is the instance would otherwise unlink
            // the parent's object in Close. The body's own locals are already destroyed when it
            // returns.
            _exit(body());
        }
        // With the parent's write end closed, the child holds the one that counts, and WaitReady
        // sees end of file when the child ends without signalling.
        close(fds[1]);
        ready_ = fds[0];
    }
    ~Child() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal. After Wait the pid is reaped and may belong to another process, so it must
        // not be killed either.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        close(ready_);
    }
    // In the child: tells the parent that it reached a point.
    static void SignalReady() {
        const char c = 1;
        if (write(current_->ready_, &c, 1) != 1)
            _exit(91);
    }
    // In the parent: waits for SignalReady (false when the child ended first).
    bool WaitReady() {
        char c;
        return read(ready_, &c, 1) == 1;
    }
    void Kill() { kill(pid_, SIGKILL); }
    pid_t Pid() const { return pid_; }
    // Maps both kinds of ending to one number: a normal exit gives its code, a signal gives 128
    // plus its number, so SIGKILL (9) reads as 137. After Kill, which only sends the signal, this
    // call makes sure that the child is gone and its locks are released.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    bool waited_ = false;
    // Set only in the child, so that a body can call SignalReady without a reference to the Child
    // object that runs it.
    static inline Child* current_ = nullptr;
};

// A private lock folder named by KORAX_LOCK_DIR.
class NamedMutexTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korax-os-lock-XXXXXX";
        // mkdtemp replaces the X characters in pattern itself, so dir_ is taken from it only
        // afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("KORAX_LOCK_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KORAX_LOCK_DIR");
        fs::remove_all(dir_);
    }
    std::string dir_;
};

// Two spellings of one mutex must lead to one file, and different names to different files. The
// percent sign is escaped too: "a%2Fb" becomes "a%252Fb", where an unescaped sign would make it
// look like the escaped form of "a/b".
TEST_F(NamedMutexTest, NamesBecomeOneFileInTheFolder) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"Global\\Korax3300Driver", "Korax3300Driver.lock"},  // machine-wide prefix dropped
        {"Korax3300Driver", "Korax3300Driver.lock"},
        {"Local\\x", "Local%5Cx.lock"},
        {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.lock"},  // cannot leave the folder
        {"a%2Fb", "a%252Fb.lock"},                                 // escapes cannot collide
        {"..", "%2E%2E.lock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os::NamedMutex::LockFilePath(c.name), dir_ + "/" + c.file) << c.name;
}

TEST_F(NamedMutexTest, FirstCreatorHoldsItAndOthersSeeItExists) {
    os::NamedMutex first, second;
    os::NamedMutex::Status status{};
    ASSERT_EQ(first.Create("Global\\Korax3300Driver", &status), S_OK);
    EXPECT_EQ(status, os::NamedMutex::Status::Created);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_TRUE(fs::exists(dir_ + "/Korax3300Driver.lock"));

    // Create succeeds on a mutex that is already held; only the status and IsHeld tell that this
    // object does not own it.
    ASSERT_EQ(second.Create("Global\\Korax3300Driver", &status), S_OK);
    EXPECT_EQ(status, os::NamedMutex::Status::AlreadyExists);
    EXPECT_FALSE(second.IsHeld());
    EXPECT_EQ(second.Acquire(0), HRESULT_FROM_ERRNO(ETIMEDOUT));

    first.Close();
    EXPECT_EQ(second.Acquire(korax_test::kPatienceMs), S_OK);
    EXPECT_TRUE(second.IsHeld());
}

TEST_F(NamedMutexTest, AnotherProcessHoldsItUntilItDies) {
    Child holder([] {
        // FindHolder is expected to report this name as the command. Its 12 characters fit the
        // kernel's limit of 15, so it is not cut.
        prctl(PR_SET_NAME, "mutex-holder");
        os::NamedMutex mutex;
        os::NamedMutex::Status status{};
        if (mutex.Create("Global\\Korax3300Driver", &status) != S_OK || status != os::NamedMutex::Status::Created)
            return 1;
        Child::SignalReady();
        pause();  // until killed
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());

    os::NamedMutex mutex;
    os::NamedMutex::Status status{};
    ASSERT_EQ(mutex.Create("Global\\Korax3300Driver", &status), S_OK);
    EXPECT_EQ(status, os::NamedMutex::Status::AlreadyExists);
    os::NamedMutex::Holder who;
    ASSERT_TRUE(os::NamedMutex::FindHolder("Global\\Korax3300Driver", &who)) << "the holder can be named";
    EXPECT_EQ(who.pid, holder.Pid());
    EXPECT_EQ(who.command, "mutex-holder");
    EXPECT_FALSE(os::NamedMutex::FindHolder("Global\\Other", &who)) << "a mutex nobody created";
    const uint64_t start = os::GetTickCount64();
    EXPECT_EQ(mutex.Acquire(100), HRESULT_FROM_ERRNO(ETIMEDOUT));
    EXPECT_GE(os::GetTickCount64() - start, 100u);

    holder.Kill();  // the kernel releases the lock of a killed holder
    holder.Wait();
    EXPECT_FALSE(os::NamedMutex::FindHolder("Global\\Korax3300Driver", &who)) << "held by nobody";
    EXPECT_EQ(mutex.Acquire(korax_test::kPatienceMs), S_OK);
}

TEST_F(NamedMutexTest, BlockingAcquireEndsWhenTheHolderReleases) {
    Child holder([] {
        os::NamedMutex mutex;
        if (mutex.Create("shared") != S_OK || !mutex.IsHeld())
            return 1;
        Child::SignalReady();
        usleep(100 * 1000);
        mutex.Release();
        // Keeps the holder alive after its release. The test does not wait this out: the
        // destructor of holder kills the child.
        usleep(2000 * 1000);
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());
    os::NamedMutex mutex;
    ASSERT_EQ(mutex.Create("shared"), S_OK);
    EXPECT_EQ(mutex.Acquire(os::kInfinite), S_OK);
    EXPECT_TRUE(mutex.IsHeld());
}

// The link points to a file that does not exist, so a Create that followed it would make the
// target. The last check shows that nothing was made there.
TEST_F(NamedMutexTest, PlantedLinkIsRefused) {
    const std::string target = dir_ + "/target";
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/Korax3300Driver.lock").c_str()), 0);
    os::NamedMutex mutex;
    os::NamedMutex::Status status{};
    EXPECT_TRUE(FAILED(mutex.Create("Global\\Korax3300Driver", &status)));
    EXPECT_EQ(status, os::NamedMutex::Status::Failed);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_FALSE(fs::exists(target));
}

// mkdtemp makes the folder accessible to its owner only. Opening it to all users lets the other
// user reach the lock file, so the refusal comes from the file's mode 0 and not from the folder.
TEST_F(NamedMutexTest, LockFileThatMayNotBeOpenedIsAccessDenied) {
    // A lock file of another user that this user may not read; as root, the check runs in a
    // child that has become another user.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const std::string path = dir_ + "/Korax3300Driver.lock";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0);
    close(fd);
    Child other(
        [] {
            os::NamedMutex mutex;
            os::NamedMutex::Status status{};
            const HRESULT hr = mutex.Create("Global\\Korax3300Driver", &status);
            return hr == E_ACCESSDENIED && status == os::NamedMutex::Status::AccessDenied ? 0 : 1;
        },
        /*asOtherUser=*/true);
    EXPECT_EQ(other.Wait(), 0);
}

// A private name per test; objects left behind are removed.
class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test runs going on at the same time apart, and the test's name keeps the
        // tests of one run apart.
        name_ = "KoraxOsTest-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Usually the instance has already unlinked its object in Close and this call finds nothing.
    // It matters after a killed child or a planted object.
    void TearDown() override { shm_unlink(os::SingleInstanceMemory::ObjectName(name_).c_str()); }
    bool ObjectExists() const {
        return fs::exists("/dev/shm" + os::SingleInstanceMemory::ObjectName(name_));
    }
    std::string name_;
};

TEST_F(SingleInstanceTest, ObjectNameIsPerUserAndSafe) {
    const std::string uid = std::to_string(geteuid());
    EXPECT_EQ(os::SingleInstanceMemory::ObjectName("Flashwright"), "/Flashwright." + uid);
    EXPECT_EQ(os::SingleInstanceMemory::ObjectName("a/../b"), "/a%2F%2E%2E%2Fb." + uid);
}

TEST_F(SingleInstanceTest, SecondStartSeesTheFirstAndItsValue) {
    os::SingleInstanceMemory first;
    os::SingleInstanceMemory::Status status{};
    ASSERT_EQ(first.Create(name_, &status), S_OK);
    EXPECT_EQ(status, os::SingleInstanceMemory::Status::Created);
    EXPECT_TRUE(first.IsInstance());
    EXPECT_EQ(first.Read(), 0u);
    first.Write(0x00C0FFEEu);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + os::SingleInstanceMemory::ObjectName(name_)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4);

    const std::string name = name_;
    // The child inherits the descriptor of first, but Create opens the object anew. flock belongs
    // to the open file description, so the non-blocking lock fails against first as it would from
    // an unrelated process. The child's memory is not the instance, and its Close leaves the
    // object linked.
    Child second([name] {
        os::SingleInstanceMemory memory;
        os::SingleInstanceMemory::Status s{};
        if (memory.Create(name, &s) != S_OK || s != os::SingleInstanceMemory::Status::AlreadyExists)
            return 1;
        if (memory.IsInstance() || memory.Read() != 0x00C0FFEEu)
            return 2;
        memory.Write(7);  // the second start may write, and the first sees it
        return 0;
    });
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Read(), 7u);
    EXPECT_TRUE(ObjectExists()) << "a second start must not remove the first one's object";

    first.Close();
    EXPECT_FALSE(ObjectExists());
    os::SingleInstanceMemory third;
    ASSERT_EQ(third.Create(name_, &status), S_OK);
    EXPECT_EQ(status, os::SingleInstanceMemory::Status::Created);
}

// SIGKILL skips Close, so the object stays linked with 1234 in it while the kernel drops the lock.
// The next Create finds the name taken, gets the lock, sees that the name still leads to this
// object and resets the value to 0. It reports Created although the object is an old one.
TEST_F(SingleInstanceTest, CrashedFirstInstanceIsTakenOver) {
    const std::string name = name_;
    Child crashed([name] {
        os::SingleInstanceMemory memory;
        os::SingleInstanceMemory::Status s{};
        if (memory.Create(name, &s) != S_OK || s != os::SingleInstanceMemory::Status::Created)
            return 1;
        memory.Write(1234);
        Child::SignalReady();
        pause();
        return 0;
    });
    ASSERT_TRUE(crashed.WaitReady());
    {
        os::SingleInstanceMemory memory;
        os::SingleInstanceMemory::Status s{};
        ASSERT_EQ(memory.Create(name_, &s), S_OK);
        EXPECT_EQ(s, os::SingleInstanceMemory::Status::AlreadyExists);
        EXPECT_EQ(memory.Read(), 1234u);
    }
    crashed.Kill();
    crashed.Wait();
    ASSERT_TRUE(ObjectExists()) << "a killed instance leaves its object behind";

    os::SingleInstanceMemory next;
    os::SingleInstanceMemory::Status s{};
    ASSERT_EQ(next.Create(name_, &s), S_OK);
    EXPECT_EQ(s, os::SingleInstanceMemory::Status::Created);
    EXPECT_TRUE(next.IsInstance());
    EXPECT_EQ(next.Read(), 0u) << "the dead instance's value must not be taken for a live one";
}

TEST_F(SingleInstanceTest, ObjectOfAnotherUserIsRefused) {
    // Someone else's object under this user's name. Root may open any object, so ownership is
    // what is checked; without root, a mode that denies this user gives EACCES.
    const std::string object = os::SingleInstanceMemory::ObjectName(name_);
    const int fd = shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Without root the object stays this user's own, and its mode 0 makes the second shm_open in
    // Create fail with EACCES. As root that open succeeds, and Create refuses because the owner,
    // 65534, is not the effective user 0.
    if (geteuid() == 0) {
        ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);
    }
    close(fd);

    os::SingleInstanceMemory memory;
    os::SingleInstanceMemory::Status s{};
    EXPECT_EQ(memory.Create(name_, &s), E_ACCESSDENIED);
    EXPECT_EQ(s, os::SingleInstanceMemory::Status::AccessDenied);
    EXPECT_FALSE(memory.IsMapped());
    EXPECT_TRUE(ObjectExists()) << "another user's object is left alone";
}

// The object name ends in the effective user id, so one name gives ".0" for the parent and
// ".65534" for the child. The two objects have separate locks, and both processes become an
// instance.
TEST_F(SingleInstanceTest, AnotherUserGetsAnInstanceOfTheirOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    os::SingleInstanceMemory mine;
    os::SingleInstanceMemory::Status s{};
    ASSERT_EQ(mine.Create(name_, &s), S_OK);
    const std::string name = name_;
    Child other(
        [name] {
            os::SingleInstanceMemory memory;
            os::SingleInstanceMemory::Status status{};
            const bool ok = memory.Create(name, &status) == S_OK &&
                            status == os::SingleInstanceMemory::Status::Created;
            return ok ? 0 : 1;  // its object goes with it
        },
        /*asOtherUser=*/true);
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_TRUE(mine.IsInstance());
}

}  // namespace

// Machine-wide named mutex as an exclusive flock on a lock file; see os/named_mutex.h.
#include "os/named_mutex.h"

#include "object_name.h"
#include "os/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace os {
namespace {

// Builds a mutex between processes from an exclusive flock on a file named after the object.
// Create opens the file and tries the lock without waiting; if another holder has it, the
// descriptor stays open for Acquire to wait on. Release gives up the lock but keeps the
// descriptor, and Close gives up both. The file itself stays on disk, so that later openers lock
// the same one.
constexpr std::string_view kGlobalPrefix = "Global\\";

bool IsAccessError(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string NamedMutex::LockFolder() {
    const char* dir = std::getenv("KORAX_LOCK_DIR");
    std::string folder = dir != nullptr && dir[0] != '\0' ? dir : "/run/lock";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string NamedMutex::LockFilePath(std::string_view name) {
    // "Global\X" and "X" therefore share one lock file.
    if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix)
        name.remove_prefix(kGlobalPrefix.size());
    return LockFolder() + "/" + detail::EncodeObjectName(name) + ".lock";
}

bool NamedMutex::FindHolder(std::string_view name, Holder* holder) {
    struct stat st {};
    const std::string path = LockFilePath(name);
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953586 0 EOF"; a waiter's line has
    // "->" after the number and is skipped.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(in >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid <= 0)
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (inode != st.st_ino || major != major(st.st_dev) || minor != minor(st.st_dev))
            continue;
        holder->pid = int(pid);
        holder->command.clear();
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, holder->command);
        return true;
    }
    return false;
}

NamedMutex::~NamedMutex() { Close(); }

HRESULT NamedMutex::Create(std::string_view name, Status* status) {
    Status dummy;
    Status& result = status != nullptr ? *status : dummy;
    result = Status::Failed;
    // An earlier mutex is given up even if the new name is then refused.
    Close();
    if (name.empty())
        return E_INVALIDARG;
    std::string path = LockFilePath(name);
    // Measures the encoded name with ".lock": 84 bytes that each become %XX give 252 + 5 = 257 and
    // are refused.
    if (path.size() - path.rfind('/') - 1 > detail::kMaxObjectFileName)
        return HRESULT_FROM_ERRNO(ENAMETOOLONG);

    // O_NONBLOCK keeps a planted FIFO from hanging the open; O_NOFOLLOW refuses a planted link.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // O_EXCL tells whether this call made the file, so that the mode is set by its creator alone.
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        fchmod(fd, 0644);  // every user must be able to open it, whatever the umask
    } else if (errno == EEXIST) {
        fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        const int err = errno;
        if (IsAccessError(err)) {
            result = Status::AccessDenied;
            return E_ACCESSDENIED;
        }
        return HRESULT_FROM_ERRNO(err);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return HRESULT_FROM_ERRNO(EINVAL);
    }
    fd_ = fd;
    path_ = std::move(path);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            // The call succeeds but the lock is not held; the caller has to use Acquire.
            result = Status::AlreadyExists;
            return S_OK;
        }
        // Taken before Close, whose system calls may change errno.
        const HRESULT hr = HRESULT_FROM_ERRNO(errno);
        Close();
        return hr;
    }
    held_ = true;
    result = Status::Created;
    return S_OK;
}

HRESULT NamedMutex::Acquire(uint32_t timeoutMs) {
    if (fd_ < 0)
        return E_HANDLE;
    // Acquiring is not counted: one Release undoes any number of calls.
    if (held_)
        return S_OK;
    if (timeoutMs == kInfinite) {
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR)
                return HRESULT_FROM_ERRNO(errno);
        }
        held_ = true;
        return S_OK;
    }
    // flock has no time-out: poll, starting fast so that a short hold costs little.
    const uint64_t start = GetTickCount64();
    uint32_t pause = 1;
    for (;;) {
        // The lock is tried before the clock is looked at, so a time-out of 0 still makes one
        // attempt.
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return S_OK;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return HRESULT_FROM_ERRNO(errno);
        const uint64_t elapsed = GetTickCount64() - start;
        if (elapsed >= timeoutMs)
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        const uint64_t left = timeoutMs - elapsed;
        // Pauses run 1, 2, 4, 8, 16, then 20 ms, and the last is cut to the time left.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(pause, left)));
        pause = std::min<uint32_t>(pause * 2, 20);
    }
}

void NamedMutex::Release() {
    if (fd_ >= 0 && held_)
        flock(fd_, LOCK_UN);
    held_ = false;
}

void NamedMutex::Close() {
    Release();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace os

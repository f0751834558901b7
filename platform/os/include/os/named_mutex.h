// NamedMutex: a machine-wide mutex known by name, such as "Global\Korax3300Driver".
//
// It is an exclusive flock on a lock file in the system lock folder (/run/lock, or the folder
// named by the environment variable KORAX_LOCK_DIR, which is how tests run in isolation). The
// kernel releases the lock when the holding process ends in any way, so a crashed holder never
// blocks the machine. The name becomes one file name: a leading "Global\" is dropped (every
// lock here is machine-wide) and every byte outside [A-Za-z0-9_-] is written as %XX, so that no
// name can reach outside the folder or collide with another name. The file is opened with
// O_NOFOLLOW, so a planted symbolic link is refused.
//
// Two uses:
//  - Create(): the Windows "create, then ask whether it already existed" pattern. The lock is
//    tried once, without waiting; the status says whether this process now holds it, another
//    holder has it (Windows: ERROR_ALREADY_EXISTS), or the lock file may not be opened
//    (Windows: ERROR_ACCESS_DENIED).
//  - Acquire(timeout) / Release(): a blocking acquire for general use.
// Holding is per object: a second NamedMutex of the same name, even in the same process, finds
// it held. One object is used by one thread at a time.
#pragma once

#include "os/timeout.h"

#include <comrt/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace os {

class NamedMutex {
public:
    enum class Status {
        Created,        // this object holds the mutex now
        AlreadyExists,  // another holder has it
        AccessDenied,   // the lock file exists but may not be opened by this user
        Failed,         // any other failure; the HRESULT says which
    };

    NamedMutex() = default;
    ~NamedMutex();  // releases and closes
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Opens (creating if needed) the lock file of `name` and tries to take it once.
    // Returns S_OK for Created and AlreadyExists (the object is then open), E_ACCESSDENIED for
    // AccessDenied, another failure code for Failed (the object stays closed).
    HRESULT Create(std::string_view name, Status* status = nullptr);

    // Waits up to timeoutMs (kInfinite waits without limit) for the mutex. S_OK when
    // held (also when this object already held it), HRESULT_FROM_ERRNO(ETIMEDOUT) on time-out,
    // E_HANDLE when not created. The wait polls, so it ends within a few milliseconds of the
    // release.
    HRESULT Acquire(uint32_t timeoutMs);
    // Gives the mutex up; the file stays open so that Acquire can take it again.
    void Release();
    // Releases and closes the lock file.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    bool IsHeld() const { return held_; }
    const std::string& Path() const { return path_; }

    // Who holds a mutex, as the kernel's list of locks (/proc/locks) names it.
    struct Holder {
        int pid = 0;
        std::string command;  // the process's command name (/proc/PID/comm); empty when unreadable
    };
    // The process holding the mutex `name` now; false when nobody holds it or the holder cannot
    // be seen (no /proc, or a process of another PID namespace).
    static bool FindHolder(std::string_view name, Holder* holder);

    // The lock folder in effect: $KORAX_LOCK_DIR when set and non-empty, else /run/lock.
    static std::string LockFolder();
    // The lock file path for a name (see above for the mapping).
    static std::string LockFilePath(std::string_view name);

private:
    int fd_ = -1;
    bool held_ = false;
    std::string path_;
};

}  // namespace os

// File times from and to FILETIME values; see os/file_time.h.
#include "os/file_time.h"

#include "os/clock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace os {

// Sets and reads the times of an open file as FILETIME counts, converting through timespec;
// setting gives access and modification time the same value, and a failed system call returns its
// errno as an HRESULT.
HRESULT SetFileTimes(int fd, int64_t fileTime) {
    if (fileTime < 0)
        return E_INVALIDARG;
    const timespec ts = FileTimeToTimespec(fileTime);
    const timespec times[2] = {ts, ts};
    if (futimens(fd, times) != 0)
        return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

HRESULT GetFileLastWriteTime(int fd, int64_t* fileTime) {
    if (fileTime == nullptr)
        return E_POINTER;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return HRESULT_FROM_ERRNO(errno);
    *fileTime = TimespecToFileTime(st.st_mtim);
    return S_OK;
}

}  // namespace os
